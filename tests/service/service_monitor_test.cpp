// The monitor's scan of the stored registers and the clock check against the journal.
#include <chrono>
#include <thread>

#include "service_test_util.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uOrdalis.h"

namespace ordalis {
namespace {

using ServiceMonitor = test::TServiceFixture;

// A register row as a version without lookup columns wrote it: the document alone.
void StoreRegister(const std::string& json) {
  TDBConnectionPtr connection = GetDBConnection();
  TDBQuery q(*connection);
  q.SQL = "INSERT INTO `TKKMObject` (`Object`) VALUES (:p0);";
  q.ParamText(0, json);
  QueryExecSQL(q);
}

// Rows an older version left, the first two with one ofd_id, and the columns filled at start:
// the scan reads the flagged rows through their columns and still sees the duplicate.
TEST_F(ServiceMonitor, ScanCountsAllRowsAndWarnsAboutDuplicates) {
  StoreRegister(R"({"ofd_id":100,"is_offline":true,"is_invalid_token":false})");
  StoreRegister(R"({"ofd_id":100,"is_offline":true,"is_invalid_token":false})");
  StoreRegister(R"({"ofd_id":200,"is_offline":true,"is_invalid_token":true})");
  StoreRegister(R"({"ofd_id":300,"is_offline":false,"is_invalid_token":false})");
  TDBConnectionPtr connection = GetDBConnection();
  ASSERT_TRUE(CreateTableForClass(connection, "TKKMObject", true));
  TOrdalisProcessor p;
  p.CheckOfflineQueue();
  const std::string log = OrdalisLog();
  EXPECT_NE(log.find("WARNING! KKM duplicates found: id=2, ofd_id=100\r\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("ofd_id=200"), std::string::npos);
  EXPECT_NE(log.find("TOrdalisProcessor.CheckOfflineQueue: [Offline / InvalidToken]: 3 / 1\r\n"),
            std::string::npos);
}

TEST_F(ServiceMonitor, InternalDateTimeIsWrongWhileTheJournalIsAhead) {
  TManualClock clock(Now().ToUnixMs());
  SetClock(&clock);
  TOrdalisProcessor p;
  EXPECT_TRUE(p.IsCorrectInternalDateTime());
  {
    TDBConnectionPtr connection = GetDBConnection();
    TDBQuery q(*connection);
    q.ParamDateTime(0, Now().AddHours(1));
    q.SQL = "INSERT INTO `operations` (`request_date`) VALUES (:p0)";
    QueryExecSQL(q);
  }
  EXPECT_FALSE(p.IsCorrectInternalDateTime());
  clock.Advance(2 * 3600 * 1000);
  EXPECT_TRUE(p.IsCorrectInternalDateTime());
  SetClock(nullptr);
}

// The interval between passes follows the monotonic clock: the wall clock set back an hour
// does not hold the next passes up until it has caught up again.
TEST_F(ServiceMonitor, PassesGoOnAfterTheClockIsSetBack) {
  TManualClock clock(TDateTime::FromParts(2026, 6, 1, 12, 0, 0).ToUnixMs());
  SetClock(&clock);
  struct TRestoreClock {
    ~TRestoreClock() { SetClock(nullptr); }
  } restore;
  auto passes = [&] {
    const std::string log = OrdalisLog();
    int n = 0;
    for (std::size_t at = 0;
         (at = log.find("TOrdalisProcessor.CheckOfflineQueue: [Offline / InvalidToken]", at)) !=
         std::string::npos;
         ++at)
      ++n;
    return n;
  };
  // Passes come every 50 ms; 5 s is only the limit of a failing wait.
  auto wait_for_passes = [&](int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (passes() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return passes();
  };

  TOrdalisProcessor p;
  p.SetMonitorIntervalForTests(std::chrono::milliseconds(50));
  p.StartBackgroundMonitor();
  ASSERT_GE(wait_for_passes(1), 1);
  clock.Advance(-3600 * 1000);
  const int before = passes();
  EXPECT_GE(wait_for_passes(before + 2), before + 2);
}

}  // namespace
}  // namespace ordalis
