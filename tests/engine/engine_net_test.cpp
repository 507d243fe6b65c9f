// The exchange's limits against a hostile OFD, through the real exchange and the in-process
// local OFD on 127.0.0.1: one deadline for every step, and frame sizes checked before
// anything is allocated. Each breach fails the exchange as a connection error, so the
// document goes offline, and leaves a line of its own in the register's log.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_test_util.h"
#include "test_net.h"
#include "uKKM.h"
#include "uKKM_Net.h"
#include "uOfdSimulator.h"

namespace ordalis::test {
namespace {

using namespace proto::message;
using namespace std::chrono_literals;

constexpr std::uint32_t kOfdId = 7;
constexpr std::uint32_t kToken = 16909060;

// Peak resident memory of the process so far, in bytes.
std::int64_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::int64_t{usage.ru_maxrss} * 1024;
}

// A name lookup that never answers within a test's time.
std::uint32_t HangingLookup(const std::string&) {
  std::this_thread::sleep_for(30s);
  return 0;
}

class EngineNetLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
    ASSERT_TRUE(PrepareEngineDatabase(dbSQLite));
    clock_.Set(TDateTime::FromParts(2026, 6, 1, 10, 0, 0).ToUnixMs());
    SetClock(&clock_);
    TOfdSimOptions options;
    options.port = 0;
    sim_ = std::make_unique<TOfdSimulator>(options);
    sim_->Start();
    ResetSimRegister();
  }
  void ResetSimRegister() {
    TOfdSimRegister reg = DefaultOfdSimRegister(kOfdId);
    reg.token = kToken;
    sim_->SetRegister(reg);
  }
  void TearDown() override {
    kkmnet::SetExchangeTimeLimits({});
    kkmnet::SetResolverForTests(nullptr);
    SetOfdMaxFrameBytes(0);
    if (sim_) sim_->Stop();
    SetClock(nullptr);
  }

  // A register that is online, with its own journal rows (`id`), pointed at `host`.
  std::unique_ptr<TKKMObject> Register(std::int32_t id, const std::string& host = "127.0.0.1") {
    auto kkm = std::make_unique<TKKMObject>();
    kkm->ID = id;
    kkm->ofd_id = kOfdId;
    kkm->ofd_token = kToken;
    kkm->SetDBConnectionName(kOrdalisDBConnection);
    TOfdRecord ofd;
    ofd.name = "Local OFD";
    ofd.host = Base64Encode(host);
    ofd.port = sim_->Port();
    ofd.vendorIdPrefix = "KTC";
    kkm->SetOFD(ofd);
    return kkm;
  }

  // A cash deposit of 100 through the exchange.
  static TResultRecord Deposit(TKKMObject& kkm) {
    TRequest request;
    request.set_command(COMMAND_MONEY_PLACEMENT);
    auto& placement = request.money_placement;
    placement.set_operation(proto::report::MONEY_PLACEMENT_DEPOSIT);
    placement.datetime.FromDateTime(Now());
    placement.sum.FromCurrency(TCurrency::FromUnits(100));
    for (int f : {1, 3}) placement.SetFieldHasValue(f, true);
    request.SetFieldHasValue(7, true);
    TResponse response;
    return kkm.SendRequest(request, response, TKKMOperator{}, -1, 0);
  }

  static std::vector<std::pair<std::int64_t, std::int64_t>> OfflineFlagsOfRows(std::int32_t id) {
    TDBConnectionPtr c = GetDBConnection();
    TDBQuery q(*c);
    QueryOpen(q, "SELECT * FROM `operations` WHERE `kkm_id` = " + std::to_string(id));
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    for (q.First(); !q.Eof(); q.Next())
      rows.emplace_back(q.FieldAsInt("is_offline"), q.FieldAsInt("is_processed"));
    return rows;
  }

  TManualClock clock_;
  std::unique_ptr<TOfdSimulator> sim_;
};

TEST_F(EngineNetLimits, BreachesFailTheExchangeAsConnectionErrors) {
  struct TCase {
    const char* name;
    TOfdSimFault fault;
    std::uint32_t max_frame_bytes;  // 0: the default
    std::string host;
    std::string error;  // after "OFD Connection error: " and before the end of the text
  };
  TOfdSimFault oversized;
  oversized.breakage = TOfdSimBreak::OversizedHeader;
  TOfdSimFault short_size;
  short_size.breakage = TOfdSimBreak::ShortHeaderSize;
  TOfdSimFault trickle;
  trickle.breakage = TOfdSimBreak::Trickle;
  trickle.trickle_ms = 300;  // the header alone takes 5.4 s
  const TOfdSimFault none;
  const std::vector<TCase> cases = {
      {"oversized header", oversized, 0, "127.0.0.1",
       "[EFrameSizeError] Frame size 314572800 is above the largest accepted frame of 4194304 "
       "bytes"},
      {"header size below the header", short_size, 0, "127.0.0.1",
       "[EFrameSizeError] Frame size 10 is below the header size 18"},
      {"answer above a lowered limit", none, 20, "127.0.0.1",
       "[EFrameSizeError] Frame size %d is above the largest accepted frame of 20 bytes"},
      {"trickling answer", trickle, 0, "127.0.0.1",
       "[ESocketTimeout] read: the exchange took more than 1000 ms"},
      {"name lookup that hangs", none, 0, "ofd.invalid",
       "[ESocketTimeout] resolve ofd.invalid: the exchange took more than 1000 ms"},
  };
  kkmnet::SetExchangeTimeLimits({500ms, 1000ms});
  kkmnet::SetResolverForTests(&HangingLookup);
  std::int32_t id = 0;
  for (TCase c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(GetLogFileName("kkm_7"));
    ResetSimRegister();
    c.fault.new_token = 99;  // never taken from an answer that fails
    sim_->SetFault(kOfdId, c.fault);
    SetOfdMaxFrameBytes(c.max_frame_bytes);
    std::unique_ptr<TKKMObject> kkm = Register(++id, c.host);

    const std::int64_t peak_before = PeakResidentBytes();
    const auto started = std::chrono::steady_clock::now();
    const TResultRecord r = Deposit(*kkm);
    const auto took = std::chrono::steady_clock::now() - started;

    // The size of a real answer is the simulator's; the rest of the text is fixed.
    std::string error = c.error;
    const auto at = error.find("%d");
    const auto size_at = r.ResultText.find("Frame size ");
    if (at != std::string::npos && size_at != std::string::npos) {
      const auto digits = size_at + 11;
      error.replace(at, 2, r.ResultText.substr(digits, r.ResultText.find(' ', digits) - digits));
    }
    EXPECT_EQ(r.ResultCode, rcConnectionError);
    EXPECT_EQ(r.ResultText, "OFD Connection error: " + error);
    EXPECT_EQ(r.OFDResultText, "ok(offline)");
    const std::string own_line = (error.find("[ESocketTimeout]") == 0 ? "] OFD exchange timed out: "
                                                                      : "] OFD frame refused: ") +
                                 error.substr(error.find("] ") + 2) + "\r\n";
    const std::string log = ReadWholeFile(GetLogFileName("kkm_7"));
    EXPECT_NE(log.find(own_line), std::string::npos) << log;
    EXPECT_EQ(kkm->ofd_token, kToken);
    EXPECT_TRUE(kkm->is_offline);
    EXPECT_EQ(OfflineFlagsOfRows(id), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}}));
    // Nothing of the announced size was allocated, and the slow peers got no more time than
    // the one deadline of 1 s.
    EXPECT_LT(PeakResidentBytes() - peak_before, 64 << 20);
    EXPECT_LT(took, 4s);
    kkm->SetDBConnectionName("");
  }
}

TEST_F(EngineNetLimits, AnswersWithinTheLimitsPass) {
  // An answer of exactly the largest accepted size is taken.
  SetOfdMaxFrameBytes(20);
  std::unique_ptr<TKKMObject> probe = Register(1);
  const std::string text = Deposit(*probe).ResultText;
  probe->SetDBConnectionName("");
  ASSERT_NE(text.find("Frame size "), std::string::npos) << text;
  const auto size =
      static_cast<std::uint32_t>(std::stoul(text.substr(text.find("Frame size ") + 11)));
  SetOfdMaxFrameBytes(size);
  std::unique_ptr<TKKMObject> kkm = Register(2);
  EXPECT_EQ(Deposit(*kkm).ResultCode, rcOk);

  // A slow answer that ends before the deadline is taken whole.
  kkmnet::SetExchangeTimeLimits({500ms, 3000ms});
  TOfdSimFault trickle;
  trickle.breakage = TOfdSimBreak::Trickle;
  trickle.trickle_ms = 5;
  sim_->SetFault(kOfdId, trickle);
  const TResultRecord r = Deposit(*kkm);
  EXPECT_EQ(r.ResultCode, rcOk) << r.ResultText;
  EXPECT_FALSE(kkm->is_offline);
  kkm->SetDBConnectionName("");
}

}  // namespace
}  // namespace ordalis::test
