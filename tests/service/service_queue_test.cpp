// The offline queue as a till and an operator meet it: an upload gives way to a sale after
// the row in flight, documents the OFD refuses for good leave the queue with their refusal
// shown in the register list and the journal, and the processor log warns before the
// 72-hour limit.
#include <httplib.h>

#include <future>
#include <thread>

#include "service_test_util.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uOfdSimulator.h"
#include "uOrdalis.h"
#include "uPrinting.h"

namespace ordalis {
namespace {

class ServiceQueue : public test::TLocalOfdFixture {
 protected:
  static constexpr std::uint32_t kOfdId = 321;

  void SetUp() override {
    test::TLocalOfdFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Post("/SaveKKM", {{"pin", "1111"}, {"ofd_id", kOfdId}, {"ofd_uid", kSimUid}}).status,
              200);
  }
  void TearDown() override {
    processor_.WaitForUploadWorkers(true);
    SetClock(nullptr);
    test::TLocalOfdFixture::TearDown();
  }
  static TJson Sale(int sum) { return CashSale(kOfdId, sum); }
  // `n` sales made offline: the first finds the OFD gone, the rest a register offline.
  void SellOffline(int n) {
    TOfdSimFault gone;
    gone.breakage = TOfdSimBreak::CloseWithoutAnswer;
    gone.times = 1;
    sim_->SetFault(kOfdId, gone);
    for (int i = 0; i < n; ++i) {
      const test::TAnswer a = Post("/TradeOperation", Sale(10 + i));
      ASSERT_EQ(a.status, 200) << a.body.dump();
      ASSERT_EQ(a.body["response_data"]["is_offline"], true);
    }
  }
  static std::int64_t Queued() {
    TDBConnectionPtr c = GetDBConnection();
    TDBQuery q(*c);
    QueryOpen(q, "SELECT count(*) AS n FROM `operations` WHERE `is_processed` = 0");
    return q.FieldAsInt("n");
  }
  TJson ListedQueue() {
    const test::TAnswer list = Post("/GetKKMList", {{"pin", "1111"}});
    EXPECT_EQ(list.body["response_data"].size(), 1u) << list.body.dump();
    return list.body["response_data"][0]["offline_queue"];
  }
  std::string KKMLog() { return test::ReadFile(GetLogFileName("kkm_321")); }
};

// A sale arrives while the monitor sends a long queue: the upload stops after the row in
// flight, the sale is answered (made offline, behind the queue) and the rest of the queue
// waits for the next pass.
TEST_F(ServiceQueue, UploadGivesWayToASale) {
  SellOffline(30);
  TOfdSimFault slow;
  slow.delay_ms = 100;
  sim_->SetFault(kOfdId, slow);
  processor_.CheckOfflineQueue();
  for (int i = 0; i < 200 && sim_->Documents(kOfdId).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(sim_->Documents(kOfdId).empty());
  const test::TAnswer sale = Post("/TradeOperation", Sale(99));
  EXPECT_EQ(sale.status, 200) << sale.body.dump();
  EXPECT_EQ(sale.body["response_data"]["is_offline"], true);
  processor_.WaitForUploadWorkers();
  EXPECT_GT(Queued(), 20);  // the pass stopped early
  EXPECT_NE(KKMLog().find("[CheckOfflineQueue] <break>: another operation waits for the register"),
            std::string::npos);
  const TJson queue = ListedQueue();
  EXPECT_EQ(queue["count"], Queued());
  EXPECT_TRUE(queue["oldest"].is_string());
  EXPECT_TRUE(queue["limit"].is_string());
  EXPECT_TRUE(queue["last_refusal"].is_null());
}

// Re-sent documents the OFD refuses for good do not block the till: they leave the queue
// with the OFD's code and text, which the register list and the journal show.
TEST_F(ServiceQueue, RefusedResendsLeaveTheQueueAndShow) {
  SellOffline(3);
  TOfdSimFault refuse;
  refuse.resend_result_code = 5;
  refuse.resend_result_text = "document refused";
  sim_->SetFault(kOfdId, refuse);
  processor_.CheckOfflineQueue();
  processor_.WaitForUploadWorkers();
  EXPECT_EQ(Queued(), 0);
  const TJson queue = ListedQueue();
  EXPECT_EQ(queue["count"], 0);
  EXPECT_TRUE(queue["oldest"].is_null());
  EXPECT_TRUE(queue["limit"].is_null());
  EXPECT_EQ(queue["last_refusal"]["code"], 5);
  EXPECT_EQ(queue["last_refusal"]["text"], "document refused");
  const test::TAnswer list = Post("/GetTransactionList", {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}});
  ASSERT_EQ(list.body["response_data"].size(), 3u) << list.body.dump();
  for (const TJson& entry : list.body["response_data"]) {
    EXPECT_EQ(entry["ofd_result_code"], 5);
    EXPECT_EQ(entry["ofd_result_text"], "document refused");
    EXPECT_EQ(entry["is_refused"], false);  // the documents exist: the buyers have them
  }
  EXPECT_NE(KKMLog().find("CheckOfflineQueue: row 1 refused by the OFD: [5] document refused"),
            std::string::npos);
  sim_->ClearFaults();
  const test::TAnswer next = Post("/TradeOperation", Sale(5));
  EXPECT_EQ(next.body["response_data"]["is_offline"], false) << next.body.dump();
}

// The processor log warns at 24, 48 and 68 hours offline, once each.
TEST_F(ServiceQueue, WarningsBeforeTheLimit) {
  TManualClock clock(Now().ToUnixMs());
  SetClock(&clock);
  SellOffline(1);
  const TDateTime since = Now();
  TOfdSimFault gone;
  gone.breakage = TOfdSimBreak::CloseWithoutAnswer;
  sim_->SetFault(kOfdId, gone);  // the queue cannot be sent
  // The day's processor log moves with the clock: each pass is read in its own day's file.
  const std::string warning = "WARNING! KKM ofd_id=321 has been offline for more than ";
  std::vector<std::string> given;
  std::string last_warning;  // the whole line of the 68-hour warning, from its own day's file
  for (int hours : {23, 25, 26, 49, 69, 70}) {
    clock.Set(since.AddHours(hours).ToUnixMs());
    const std::size_t before = test::ReadFile(GetLogFileName("Ordalis")).size();
    processor_.CheckOfflineQueue();
    processor_.WaitForUploadWorkers();
    const std::string added = test::ReadFile(GetLogFileName("Ordalis")).substr(before);
    const std::size_t at = added.find(warning);
    given.push_back(at == std::string::npos ? "" : added.substr(at + warning.size(), 2));
    if (hours == 69) last_warning = added;
  }
  EXPECT_EQ(given, (std::vector<std::string>{"", "24", "", "48", "68", ""}));
  EXPECT_NE(last_warning.find("has been offline for more than 68 hours (since " +
                              since.FormatLog() + "): new fiscal documents are refused from " +
                              since.AddHours(72).FormatLog()),
            std::string::npos);
}

}  // namespace
}  // namespace ordalis
