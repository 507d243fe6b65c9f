// Idempotent retries of the fiscal operations, and printing after the answer.
//
// A request repeated with the Idempotency-Key of an earlier one gets that request's answer
// again and makes nothing new at the OFD or in the journal; the key with another body is
// refused. The answer of a printed document leaves before the printer has it, and a slow
// printer delays neither the answer nor the register's next document.
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "proto_message.h"
#include "service_test_util.h"
#include "uDBUtils.h"
#include "uOfdSimulator.h"
#include "uOrdalis.h"
#include "uPrinting.h"

namespace ordalis {
namespace {

class ServiceRetry : public test::TLocalOfdFixture {
 protected:
  static constexpr std::uint32_t kOfdId = 321;

  void SetUp() override {
    test::TLocalOfdFixture::SetUp();
    if (IsSkipped()) return;
    const test::TAnswer a = Post("/SaveKKM", {{"pin", "1111"},
                                              {"ofd_id", kOfdId},
                                              {"ofd_uid", kSimUid},
                                              {"ofd_token", 555},
                                              {"printer", {{"name", "Slow"}, {"type", 2}}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    PrintSpooler().Drain();  // the registration sheet
  }
  void TearDown() override {
    PrintSpooler().Drain();
    SetSystemPrinting(nullptr);
    test::TLocalOfdFixture::TearDown();
  }

  struct TRaw {
    int status = 0;
    std::string body;
  };
  TRaw SendRaw(const std::string& path, const TJson& body, const char* key = nullptr) {
    THttpRequestView v;
    v.Method = "POST";
    v.Target = v.Path = path;
    v.Host = "127.0.0.1:8080";
    v.RemoteIP = "127.0.0.1";
    v.Body = body.dump();
    if (key != nullptr) {
      v.HasIdempotencyKey = true;
      v.IdempotencyKey = key;
    }
    httplib::Response res;
    THttpResponse response;
    response.Raw = &res;
    processor_.HandleRequest(v, response);
    return {res.status, res.body};
  }
  test::TAnswer Send(const std::string& path, const TJson& body, const char* key = nullptr) {
    const TRaw raw = SendRaw(path, body, key);
    test::TAnswer a;
    a.status = raw.status;
    a.body = TJson::parse(raw.body);
    return a;
  }
  static TJson SaleBody(double sum, bool printable = false) {
    TJson body = CashSale(kOfdId, sum);
    body["is_printable"] = printable;
    return body;
  }
  static std::int64_t JournalRows() {
    TDBConnectionPtr c = GetDBConnection();
    TDBQuery q(*c);
    QueryOpen(q, "SELECT count(*) AS n FROM `operations`");
    return q.FieldAsInt("n");
  }
  std::size_t Documents() const { return sim_->Documents(kOfdId).size(); }
};

TEST_F(ServiceRetry, RepeatedKeyGetsTheFirstAnswer) {
  const TRaw first = SendRaw("/TradeOperation", SaleBody(35), "sale-1");
  ASSERT_EQ(first.status, 200) << first.body;
  // The same request again, and with its JSON laid out otherwise: the same answer, byte for
  // byte, and nothing new made.
  EXPECT_EQ(SendRaw("/TradeOperation", SaleBody(35), "sale-1").body, first.body);
  TJson same = SaleBody(35);
  const TRaw reordered = SendRaw("/TradeOperation", TJson::parse(same.dump(2)), "sale-1");
  EXPECT_EQ(reordered.status, 200);
  EXPECT_EQ(reordered.body, first.body);
  EXPECT_EQ(Documents(), 1u);
  EXPECT_EQ(JournalRows(), 1);

  // Another body under the key is refused; the key belongs to its first request.
  const test::TAnswer other = Send("/TradeOperation", SaleBody(36), "sale-1");
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body["response_code"], rcIdempotencyKeyMismatch);
  EXPECT_EQ(other.body["response_data"], "idempotency_key_mismatch");

  // A key belongs to one register's journal: placements and reports keep theirs too, and a
  // request without a key is a new document every time.
  const TJson deposit = {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 50}};
  const TRaw placed = SendRaw("/MoneyPlacement", deposit, "deposit-1");
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_EQ(SendRaw("/MoneyPlacement", deposit, "deposit-1").body, placed.body);
  const TJson x = {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"report_type", 1}};
  const TRaw report = SendRaw("/ZXReport", x, "x-1");
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(SendRaw("/ZXReport", x, "x-1").body, report.body);
  EXPECT_EQ(Send("/TradeOperation", SaleBody(35)).status, 200);
  EXPECT_EQ(Documents(), 4u);
  EXPECT_EQ(JournalRows(), 4);
}

TEST_F(ServiceRetry, MalformedKeysAreRefused) {
  for (const char* key :
       {"", "tab\tinside", "0123456789012345678901234567890123456789012345678901234567890123x"}) {
    const test::TAnswer a = Send("/TradeOperation", SaleBody(35), key);
    EXPECT_EQ(a.status, 400) << key;
    EXPECT_EQ(a.body["response_code"], rcInvalidFields) << key;
  }
  EXPECT_EQ(Documents(), 0u);
}

// Two requests with one key at once: the second waits for the first and gets its answer.
TEST_F(ServiceRetry, TwoAtOnceMakeOneDocument) {
  auto send = [this] { return SendRaw("/TradeOperation", SaleBody(35), "twice"); };
  auto a = std::async(std::launch::async, send);
  auto b = std::async(std::launch::async, send);
  const TRaw ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 200) << ra.body;
  EXPECT_EQ(ra.body, rb.body);
  EXPECT_EQ(Documents(), 1u);
  EXPECT_EQ(JournalRows(), 1);
}

// The OFD commits the sale but its answer is lost: the sale is answered as made offline.
// The repeat gets that same answer; the queue later delivers the sale under its number and
// the OFD, which knows it, makes nothing new.
TEST_F(ServiceRetry, LostOfdAnswerThenRepeat) {
  TOfdSimFault drop;
  drop.breakage = TOfdSimBreak::CommitAndDrop;
  drop.times = 1;
  sim_->SetFault(kOfdId, drop);
  const TRaw first = SendRaw("/TradeOperation", SaleBody(35), "k");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(TJson::parse(first.body)["response_data"]["is_offline"], true);
  EXPECT_EQ(SendRaw("/TradeOperation", SaleBody(35), "k").body, first.body);
  processor_.CheckOfflineQueue();
  processor_.WaitForUploadWorkers();
  EXPECT_EQ(Documents(), 1u);
  EXPECT_EQ(sim_->RepeatCount(kOfdId), 1u);
  EXPECT_EQ(SendRaw("/TradeOperation", SaleBody(35), "k").body, first.body);
}

// A printer that takes its time: the answers leave while it still holds the first receipt,
// and the receipts reach it in the order they were made.
class TSlowPrinter : public ISystemPrinting {
 public:
  std::vector<std::string> Printers() override { return {"Slow"}; }
  std::string DefaultPrinter() override { return "Slow"; }
  int PageWidthDots(const std::string&) override { return 384; }
  void PrintImage(const std::string&, const TBitmap& Image, const TRect&) override {
    std::unique_lock lock(mutex_);
    heights_.push_back(Image.Height());
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitForJobs(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return heights_.size() >= n; });
  }
  std::vector<int> Heights() {
    std::lock_guard lock(mutex_);
    return heights_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<int> heights_;
};

TEST_F(ServiceRetry, SlowPrinterDelaysNoAnswer) {
  auto printer = std::make_shared<TSlowPrinter>();
  SetSystemPrinting(printer);
  ASSERT_EQ(Send("/TradeOperation", SaleBody(35, true)).status, 200);
  ASSERT_TRUE(printer->WaitForJobs(1));
  // The printer holds the first receipt; the register is free and the next sale answers.
  TJson longer = SaleBody(70, true);
  longer["items"].push_back(longer["items"][0]);
  longer["items"][1]["commodity"]["name"] = "Milk";
  longer["items"][0]["commodity"]["sum"] = 35;
  longer["items"][1]["commodity"]["sum"] = 35;
  const test::TAnswer second = Send("/TradeOperation", longer);
  EXPECT_EQ(second.status, 200) << second.body.dump();
  EXPECT_EQ(printer->Heights().size(), 1u);
  printer->Release();
  PrintSpooler().Drain();
  const std::vector<int> heights = printer->Heights();
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_LT(heights[0], heights[1]);  // the one-line receipt first, the two-line one next
}

}  // namespace
}  // namespace ordalis
