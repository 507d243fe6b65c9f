// The register's OFD exchange, offline queue and registration data request, spoken
// against the in-process local OFD on 127.0.0.1 (and a small SOCKS5 relay of the test's
// own). Every case opens sockets and so runs only inside a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "test_net.h"
#include "uClock.h"
#include "uKKM.h"
#include "uKKM_Net.h"
#include "uOfdSimulator.h"

namespace ordalis::test {
namespace {

using namespace proto::message;
namespace pr = proto::report;

// Identifier of the register at the simulated OFD: it appears in each simulator frame header, is
// passed to every simulator call and ends the register's fiscal id set in SetUp.
constexpr std::uint32_t kOfdId = 7;
constexpr std::uint32_t kToken = 16909060;  // 0x01020304
// 2026-06-01 10:00:00 local (the manual clock's local time follows the process zone).
const TDateTime kT0 = TDateTime::FromParts(2026, 6, 1, 10, 0, 0);

// Renders each byte as two uppercase hex digits followed by a space, so expected strings end with
// a trailing space. The four-byte buffer holds the two digits, the space and the terminating NUL.
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
  // socket is closed without listen, so a connect to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One row of the `operations` journal, reduced to the columns the tests check; request is decoded
// from the stored request_data blob.
struct TRow {
  std::int64_t id, req_num, is_offline, is_processed, is_refused, ofd_result_code;
  TRequest request;
};

// Reads the whole journal of every register ordered by ID, so index 0 is the oldest row and back()
// the newest.
std::vector<TRow> Rows() {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q, "SELECT * FROM `operations` ORDER BY `ID`");
  std::vector<TRow> rows;
  for (q.First(); !q.Eof(); q.Next()) {
    TRow r{q.FieldAsInt("ID"),
           q.FieldAsInt("req_num"),
           q.FieldAsInt("is_offline"),
           q.FieldAsInt("is_processed"),
           q.FieldAsInt("is_refused"),
           q.FieldAsInt("ofd_result_code"),
           TRequest()};
    r.request.LoadFromBytes(q.FieldAsBlob("request_data"));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Set by a test just before CheckOfflineQueue. NoPause consumes it at the first pause it sees.
TKKMObject* g_arriving = nullptr;  // an operation that arrives during the next pause

// Installed in place of the engine's pause, so tests never sleep. When g_arriving is set, it calls
// GetQueueID on that register once and clears the pointer, so the effect lands in exactly one
// pause.
void NoPause(std::chrono::milliseconds) {
  if (g_arriving != nullptr) {
    g_arriving->GetQueueID();
    g_arriving = nullptr;
  }
}

// Each test gets a fresh engine database, a manual clock fixed at kT0, a running OFD simulator on
// an ephemeral port and one register already bound to it with kOfdId and kToken.
class EngineExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private network namespace the real loopback would be used, so the whole fixture is
    // skipped rather than failed.
    if (!InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
    ASSERT_TRUE(PrepareEngineDatabase(dbSQLite));
    clock_.Set(kT0.ToUnixMs());
    SetClock(&clock_);
    TKKMObject::SetPauseForTests(&NoPause);
    // The log is deleted so Log() sees only lines written by this test.
    std::filesystem::remove(GetLogFileName("kkm_7"));

    TOfdSimOptions options;
    // Port 0 makes the simulator take an ephemeral port; the real one is read back with Port()
    // when the OFD record is filled in.
    options.port = 0;
    options.consumer_address = "http://check.test";
    sim_ = std::make_unique<TOfdSimulator>(options);
    // Lines are guarded by the mutex because the sink is written from the simulator's side while
    // SimLines copies them from the test thread.
    sim_->SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(sim_lines_mutex_);
      sim_lines_.push_back(line);
    });
    sim_->Start();
    // Default simulator state: shift 0, closed, no cash and all non-nullable sums zero. It is
    // registered under kToken, so the register's first request is accepted.
    SetSimRegister(0, false, 0, {});

    kkm_ = std::make_unique<TKKMObject>();
    kkm_->ID = 1;
    kkm_->ofd_id = kOfdId;
    kkm_->ofd_token = kToken;
    kkm_->reg_info = std::make_unique<proto::service::TRegInfo>();
    kkm_->reg_info->kkm.set_fns_kkm_id("000000000007");
    kkm_->SetDBConnectionName(kOrdalisDBConnection);
    ofd_.name = "Local OFD";
    // The host is stored Base64-encoded. InvalidOfdRecord clears it to get rcInvalidKKMOfd.
    ofd_.host = Base64Encode("127.0.0.1");
    ofd_.port = sim_->Port();
    ofd_.vendorIdPrefix = "KTC";
    ofd_.consumerAddress = "http://check.test";
    kkm_->SetOFD(ofd_);
  }
  // The register is detached from the database connection and destroyed before the simulator
  // stops. The pause and clock hooks installed in SetUp are then removed.
  void TearDown() override {
    if (kkm_) kkm_->SetDBConnectionName("");
    kkm_.reset();
    if (sim_) sim_->Stop();
    TKKMObject::SetPauseForTests(nullptr);
    SetClock(nullptr);
  }

  // Rebuilds the simulator's view of the register from its defaults. Only the shift number, open
  // flag, cash and the four non-nullable sums vary; the token is always kToken.
  void SetSimRegister(std::uint32_t shift, bool open, double cash, std::array<double, 4> sums) {
    TOfdSimRegister reg = DefaultOfdSimRegister(kOfdId);
    reg.token = kToken;
    reg.shift_number = shift;
    reg.shift_open = open;
    reg.cash_sum = TCurrency::FromDouble(cash);
    for (int i = 0; i < 4; ++i) reg.non_nullable_sums[i] = TCurrency::FromDouble(sums[i]);
    sim_->SetRegister(reg);
  }
  // Only the port changes. The record is applied again with SetOFD, and the next send fails to
  // connect.
  void PointAtClosedPort() {
    ofd_.port = ClosedPort();
    kkm_->SetOFD(ofd_);
  }
  // Sends with an empty operator. row and num are forwarded unchanged; defaults are -1 and 0, and
  // the info requests below pass 0 and 0.
  TResultRecord Send(TRequest& request, TResponse& response, std::int32_t row = -1,
                     std::uint16_t num = 0) {
    return kkm_->SendRequest(request, response, TKKMOperator{}, row, num);
  }
  // Builds a cash sale of total through CashSale and optionally copies the answer out for the
  // caller.
  TResultRecord SendTicket(double total, TResponse* out = nullptr) {
    TRequest request = CashSale(total);
    TResponse response;
    TResultRecord r = Send(request, response);
    if (out != nullptr) *out = response;
    return r;
  }
  // Reads the register's log file, which SetUp removed.
  std::string Log() { return ReadWholeFile(GetLogFileName("kkm_7")); }
  std::vector<std::string> SimLines() {
    std::lock_guard<std::mutex> lock(sim_lines_mutex_);
    return sim_lines_;
  }

  // Installed as the engine clock in SetUp, so Now() returns whatever the tests set here.
  TManualClock clock_;
  std::unique_ptr<TOfdSimulator> sim_;
  std::mutex sim_lines_mutex_;
  std::vector<std::string> sim_lines_;
  std::unique_ptr<TKKMObject> kkm_;
  // Working copy of the OFD record: tests edit it and hand it to the register again with SetOFD.
  TOfdRecord ofd_;
};

// ---------------------------------------------------------------------------------------
// The frame and the request number

TEST(EngineFrame, HeaderBytes) {
  // Arguments appear little-endian after a fixed four-byte prefix: 118 as 76 00 00 00, id 7 as 07
  // 00 00 00, token 0x01020304 as 04 03 02 01, request number 5 as 05 00. That totals 18 bytes,
  // the header size used below.
  EXPECT_EQ(Hex(EncodeOfdFrameHeader(118, 7, 16909060, 5)),
            "A2 81 CA 00 76 00 00 00 07 00 00 00 04 03 02 01 05 00 ");
}

TEST_F(EngineExchange, RequestNumberAndHeaderAsSent) {
  struct {
    std::uint16_t before, sent;
  } cases[] = {{4, 5}, {65535, 1}, {0, 1}};
  for (const auto& c : cases) {
    kkm_->req_num = c.before;
    TRequest request;
    request.set_command(COMMAND_INFO);
    TResponse response;
    const TResultRecord r = Send(request, response, 0, 0);
    EXPECT_EQ(r.ResultCode, rcOk) << r.ResultText;
    EXPECT_EQ(r.OFDResultCode, 0);
    EXPECT_EQ(kkm_->req_num, c.sent);
    const auto last = sim_->LastRequest(kOfdId);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header.req_num, c.sent);
    EXPECT_EQ(last->header.token, kToken);
    // The size field counts the 18-byte header plus the encoded request.
    EXPECT_EQ(last->header.size, 18 + request.SaveToBytes().size());
    // The registration data and the offline period travel with the request.
    EXPECT_TRUE(last->request.GetFieldHasValue(6));
    EXPECT_EQ(last->request.service.reg_info.kkm.fns_kkm_id, "000000000007");
    // While online, the offline period's begin time is the zero date, which decodes to year 1970.
    EXPECT_EQ(last->request.service.offline_period.begin_time.date.year, 1970u);
  }
  EXPECT_TRUE(Rows().empty());  // the registration data request is never journaled
}

TEST_F(EngineExchange, OnlineReceiptRenewsTokenJournalsAndAdvances) {
  // For one answer, the simulator hands out token 99, and the register must adopt it.
  TOfdSimFault fault;
  fault.new_token = 99;
  fault.times = 1;
  sim_->SetFault(kOfdId, fault);
  TResponse response;
  const TResultRecord r = SendTicket(12.5, &response);
  EXPECT_EQ(r.ResultCode, rcOk) << r.ResultText;
  EXPECT_EQ(kkm_->ofd_token, 99u);
  EXPECT_NE(Log().find("Token updated!"), std::string::npos);
  EXPECT_FALSE(response.ticket.ticket_number.empty());
  // One receipt moves the shift document number from 1 to 2 and makes document 1 the last one.
  EXPECT_EQ(kkm_->shift_document_number, 2);
  EXPECT_EQ(kkm_->GetLastDocumentNumber(), 1u);
  EXPECT_FALSE(kkm_->is_offline);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].is_offline, 0);
  EXPECT_EQ(rows[0].is_processed, 1);
  EXPECT_EQ(rows[0].request.ticket.printed_document_number_old, response.ticket.ticket_number);

  // The next request carries the new token, which the OFD now expects. A shift open for
  // 24 hours is noticed before the receipt.
  kkm_->shift_state = ssOpened;
  // Backdating the open date by exactly 24 hours already triggers the duration check, yet the
  // receipt still succeeds.
  kkm_->shift_open_date = Now().AddHours(-24);
  EXPECT_EQ(SendTicket(1).ResultCode, rcOk);
  EXPECT_EQ(sim_->LastRequest(kOfdId)->header.token, 99u);
  EXPECT_NE(Log().find("] ShiftDurationCheck: more than 24 hours\r\n"), std::string::npos);
}

TEST_F(EngineExchange, UnreachableOfdMakesReceiptOffline) {
  PointAtClosedPort();
  // Even though the frame never arrives, the request number advances from 10 to 11 and is stored
  // in the journal row.
  kkm_->req_num = 10;
  TResponse response;
  const TResultRecord r = SendTicket(1234.5, &response);
  EXPECT_EQ(r.ResultCode, rcConnectionError);
  EXPECT_EQ(r.ResultText.rfind("OFD Connection error: [ESocketError] ", 0), 0u) << r.ResultText;
  EXPECT_EQ(r.OFDResultCode, 0);
  // A connection error still produces a receipt: the result code reports the failure while the OFD
  // text reads ok(offline).
  EXPECT_EQ(r.OFDResultText, "ok(offline)");
  // The receipt link is built locally from the consumer address: i is the offline ticket number
  // 1001, f the fiscal id, s the total with two decimals (1234.5 gives 1234.50) and t the clock
  // time kT0.
  const std::string url = "http://check.test/?&i=1001&f=000000000007&s=1234.50&t=20260601T100000";
  EXPECT_EQ(response.ticket.ticket_number, "1001");
  EXPECT_EQ(response.ticket.qr_code, url);
  EXPECT_TRUE(kkm_->is_offline);
  EXPECT_EQ(kkm_->offline_start_date, Now());
  EXPECT_EQ(kkm_->offline_ticket_number, 1001);
  EXPECT_EQ(kkm_->req_num, 11);
  EXPECT_EQ(kkm_->shift_document_number, 2);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].is_offline, 1);
  EXPECT_EQ(rows[0].is_processed, 0);
  EXPECT_EQ(rows[0].req_num, 11);
  EXPECT_EQ(rows[0].request.ticket.offline_ticket_number, 1001u);
  EXPECT_EQ(rows[0].request.ticket.printed_ticket, url);
  EXPECT_NE(Log().find("] New offline request postprocessing..."), std::string::npos);
}

// A failed registration data request neither switches the register offline nor writes a journal
// row.
TEST_F(EngineExchange, UnreachableOfdForRegistrationDataJournalsNothing) {
  PointAtClosedPort();
  const TResultRecord r = kkm_->RequestRegInfo();
  EXPECT_EQ(r.ResultCode, rcConnectionError);
  EXPECT_FALSE(kkm_->is_offline);
  EXPECT_EQ(kkm_->offline_start_date, TDateTime());
  EXPECT_TRUE(Rows().empty());
  EXPECT_NE(Log().find("[RequestRegInfo] [20]: connection_error"), std::string::npos);
}

TEST_F(EngineExchange, OfflineRegisterAnswersReceiptsLocallyButAsksForInfo) {
  // Offline for 71 hours with 1500 offline receipts made, so the next receipt is numbered 1501 and
  // never reaches the simulator.
  kkm_->is_offline = true;
  kkm_->offline_start_date = Now().AddHours(-71);
  kkm_->offline_ticket_number = 1500;
  TResponse response;
  const TResultRecord r = SendTicket(5, &response);
  EXPECT_EQ(r.ResultCode, rcOk);
  EXPECT_EQ(response.ticket.ticket_number, "1501");
  EXPECT_EQ(sim_->RequestCount(kOfdId, COMMAND_TICKET), 0u);
  EXPECT_EQ(Rows().size(), 1u);

  // The info request still goes to the OFD while offline, but the local counters are left alone
  // and the register stays offline.
  EXPECT_EQ(kkm_->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(sim_->RequestCount(kOfdId, COMMAND_INFO), 1u);
  EXPECT_NE(Log().find("Unable to update local counters while offline."), std::string::npos);
  EXPECT_TRUE(kkm_->is_offline);

  // An X report made offline is answered with the register's own report.
  TRequest report;
  report.set_command(COMMAND_REPORT);
  report.report.set_report(pr::REPORT_X);
  report.report.date_time.FromDateTime(Now());
  auto& zx = report.report.zx_report;
  zx.date_time.FromDateTime(Now());
  zx.set_shift_number(5);
  zx.cash_sum.FromCurrency(TCurrency::FromUnits(77));
  zx.revenue.sum.FromCurrency(TCurrency());
  zx.revenue.set_is_negative(false);
  // The has-value flags are set so these fields are part of the encoded request.
  for (int f : {1, 13, 14}) zx.SetFieldHasValue(f, true);
  zx.revenue.SetFieldHasValue(1, true);
  report.report.SetFieldHasValue(2, true);
  report.report.SetFieldHasValue(4, true);
  report.SetFieldHasValue(4, true);
  TResponse report_answer;
  const TResultRecord x = Send(report, report_answer);
  EXPECT_EQ(x.ResultCode, rcOk);
  EXPECT_EQ(x.OFDResultText, "ok(offline)");
  EXPECT_EQ(report_answer.report.report, pr::REPORT_X);
  EXPECT_EQ(report_answer.report.zx_report.shift_number, 5u);
  EXPECT_EQ(report_answer.report.zx_report.cash_sum.ToCurrency(), TCurrency::FromUnits(77));
  // Send marks the caller's request itself as offline, since it takes the request by reference.
  EXPECT_TRUE(report.report.is_offline);
  EXPECT_EQ(sim_->RequestCount(kOfdId, COMMAND_REPORT), 0u);
  EXPECT_EQ(Rows().size(), 2u);

  // 72 hours after the first offline request new fiscal requests are refused.
  clock_.Set(Now().AddHours(1).ToUnixMs());
  const TResultRecord refused = SendTicket(5);
  EXPECT_EQ(refused.ResultCode, rcKKMInOfflineModeTooLong);
  EXPECT_EQ(refused.ResultText, "kkm_in_offline_mode_too_long");
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(kkm_->shift_document_number, 3);
  EXPECT_NE(Log().find("] OfflineQueueDurationCheck: [18] kkm_in_offline_mode_too_long (more "
                       "than 72 hours)"),
            std::string::npos);
}

TEST_F(EngineExchange, OfdResultCodes) {
  struct {
    std::uint32_t ofd_code;
    TResultCode code;
    std::string text;
    bool offline;  // the receipt was made offline
    bool refused;  // the OFD refused it: journaled as refused, its numbers given back
  } cases[] = {
      {2, rcInvalidToken, "invalid_token", true, false},
      {17, rcSameTaxpayerAndCustomer, "same_taxpayer_and_customer", false, true},
      {5, rcInvalidOfdResponse, "OFD response: [5] refused", false, true},
      {256, rcOk, "", false, false},  // low 8 bits 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ofd_code);
    // The framework has already run SetUp once; calling it again rebuilds the journal, simulator
    // and register for each code. The closing TearDown leaves kkm_ empty, which the framework's
    // own TearDown checks before using it.
    SetUp();  // fresh journal, register and simulator
    TOfdSimFault fault;
    fault.result_code = c.ofd_code;
    fault.result_text = "refused";
    sim_->SetFault(kOfdId, fault);
    TResponse response;
    const TResultRecord r = SendTicket(3, &response);
    EXPECT_EQ(r.ResultCode, c.code);
    EXPECT_EQ(r.ResultText, c.text);
    EXPECT_EQ(kkm_->is_offline, c.offline);
    EXPECT_EQ(kkm_->is_invalid_token, c.ofd_code == 2);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].is_offline, c.offline ? 1 : 0);
    EXPECT_EQ(rows[0].is_processed, c.offline ? 0 : 1);
    EXPECT_EQ(rows[0].is_refused, c.refused ? 1 : 0);
    // A refused receipt gives back its document number (it stays 1), but req_num stays 1 because
    // the frame was sent.
    EXPECT_EQ(kkm_->shift_document_number, c.refused ? 1 : 2);
    EXPECT_EQ(kkm_->req_num, 1);  // the frame left: its number stays used
    TearDown();
  }
}

TEST_F(EngineExchange, BlockedRegisterKeepsOfdTextAndInfoBlocks) {
  TOfdSimFault fault;
  fault.result_code = 15;
  // The OFD text is trimmed of its spaces. Information blocks of type 4 are appended in order,
  // each on a new CRLF line, while the type-0 advert is left out of the text but kept, with the
  // others, in ads_info.
  fault.result_text = "  Register blocked ";
  fault.ticket_ads = {TOfdSimAd{4, 1, "Call the tax office"}, TOfdSimAd{4, 2, "Ref 12"},
                      TOfdSimAd{0, 1, "Advert"}};
  sim_->SetFault(kOfdId, fault);
  const TResultRecord r = SendTicket(3);
  const std::string text = "Register blocked\r\nCall the tax office\r\nRef 12";
  EXPECT_EQ(r.ResultCode, rcKKMIsBlocked);
  EXPECT_EQ(r.ResultText, text);
  EXPECT_EQ(r.OFDResultCode, 15);
  EXPECT_EQ(kkm_->blocked_info, text);
  EXPECT_TRUE(kkm_->is_blocked);
  EXPECT_EQ(kkm_->ads_info.size(), 3u);
  // The frame left before the refusal came: the request is journaled as refused and takes
  // no document number.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].is_refused, 1);
  EXPECT_EQ(kkm_->shift_document_number, 1);
}

TEST_F(EngineExchange, BrokenAnswersAreConnectionErrors) {
  // Each breakage applies to one answer only, so every loop pass starts from a working simulator.
  for (TOfdSimBreak b : {TOfdSimBreak::CloseWithoutAnswer, TOfdSimBreak::TruncatedFrame,
                         TOfdSimBreak::ShortHeaderSize}) {
    TOfdSimFault fault;
    fault.breakage = b;
    fault.times = 1;
    sim_->SetFault(kOfdId, fault);
    TRequest request;
    request.set_command(COMMAND_INFO);
    TResponse response;
    EXPECT_EQ(Send(request, response, 0, 0).ResultCode, rcConnectionError);
  }
  // An answer that does not decode cannot be taken either: the outcome is unknown, as when
  // the connection breaks.
  TOfdSimFault garbage;
  garbage.breakage = TOfdSimBreak::Garbage;
  garbage.times = 1;
  sim_->SetFault(kOfdId, garbage);
  TRequest request;
  request.set_command(COMMAND_INFO);
  TResponse response;
  const TResultRecord r = Send(request, response, 0, 0);
  EXPECT_EQ(r.ResultCode, rcConnectionError);
  EXPECT_EQ(r.ResultText.rfind("OFD Connection error: [EInvalidOfdAnswer] Invalid OFD answer: the "
                               "answer does not decode",
                               0),
            0u)
      << r.ResultText;
}

// An OFD record with an empty host is rejected before anything is numbered or journaled: req_num
// stays 0 and no row is written.
TEST_F(EngineExchange, InvalidOfdRecord) {
  ofd_.host.clear();
  kkm_->SetOFD(ofd_);
  const TResultRecord r = SendTicket(1);
  EXPECT_EQ(r.ResultCode, rcInvalidKKMOfd);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(kkm_->req_num, 0);
}

// ---------------------------------------------------------------------------------------
// The offline queue

TEST_F(EngineExchange, QueueIsSentOldestFirstWithStoredNumbers) {
  kkm_->is_offline = true;
  // Three offline receipts a minute apart starting at kT0, so the offline period begins at kT0 and
  // the request numbers are 1 to 3.
  for (int i = 0; i < 3; ++i) {
    clock_.Set(kT0.AddSeconds(60 * i).ToUnixMs());
    ASSERT_EQ(SendTicket(10 + i).ResultCode, rcOk);
  }
  EXPECT_EQ(kkm_->req_num, 3);
  const TDateTime started = kkm_->offline_start_date;
  EXPECT_EQ(started, kT0);

  // Re-sending the queue uses the numbers stored in the rows, so req_num and the shift document
  // number stay unchanged.
  kkm_->CheckOfflineQueue(false);
  EXPECT_FALSE(kkm_->is_offline);
  EXPECT_EQ(kkm_->offline_start_date, TDateTime());
  EXPECT_EQ(kkm_->req_num, 3);
  EXPECT_EQ(kkm_->shift_document_number, 4);  // re-sends leave the counters alone
  std::vector<std::string> sent;
  for (const std::string& line : SimLines())
    if (line.find("COMMAND_TICKET") != std::string::npos)
      sent.push_back(line.substr(line.find(" req ") + 5, 1));
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "2", "3"}));
  const auto last = sim_->LastRequest(kOfdId);
  // Queued requests carry the offline period that began with the first queued receipt.
  EXPECT_EQ(last->request.service.offline_period.begin_time.ToDateTime(), started);
  for (const TRow& row : Rows()) EXPECT_EQ(row.is_processed, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("CheckOfflineQueue rows processed: 3 / 3"), std::string::npos);
  EXPECT_NE(log.find("CheckOfflineQueue: KKM returned from offline mode."), std::string::npos);
}

TEST_F(EngineExchange, QueueStopsAtRefusalAndAtWaitingOperation) {
  kkm_->is_offline = true;
  for (int i = 0; i < 4; ++i) {
    clock_.Set(kT0.AddSeconds(60 * i).ToUnixMs());
    ASSERT_EQ(SendTicket(1).ResultCode, rcOk);
  }
  // With true only the first of the four rows is sent, and the register stays offline.
  kkm_->CheckOfflineQueue(true);  // one row only
  EXPECT_TRUE(kkm_->is_offline);
  EXPECT_NE(Log().find("CheckOfflineQueue rows processed: 1 / 4"), std::string::npos);

  // The OFD refuses the next row for good: the refusal is stored with it, it leaves the
  // queue and the rows behind it go on.
  TOfdSimFault fault;
  // The refusal is given once, so only the next row gets code 5.
  fault.result_code = 5;
  fault.result_text = "refused";
  fault.times = 1;
  sim_->SetFault(kOfdId, fault);
  kkm_->CheckOfflineQueue(false);
  EXPECT_FALSE(kkm_->is_offline);
  EXPECT_NE(Log().find("CheckOfflineQueue: row 2 refused by the OFD: [5] refused"),
            std::string::npos);
  EXPECT_NE(Log().find("CheckOfflineQueue rows processed: 3 / 3"), std::string::npos);
  std::vector<std::int64_t> processed, codes, refused;
  for (const TRow& row : Rows()) {
    processed.push_back(row.is_processed);
    codes.push_back(row.ofd_result_code);
    refused.push_back(row.is_refused);
  }
  EXPECT_EQ(processed, (std::vector<std::int64_t>{1, 1, 1, 1}));
  // Unlike an online refusal, a queued row refused by the OFD keeps is_refused at 0: the row is
  // marked processed and only its code is stored.
  EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 5, 0, 0}));
  EXPECT_EQ(refused, (std::vector<std::int64_t>{0, 0, 0, 0}));  // the documents exist

  // Another operation of the register arrives: the pass yields before its next row.
  kkm_->is_offline = true;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(SendTicket(1).ResultCode, rcOk);
  // The hook makes GetQueueID run during the pass's first pause. The pass then stops before its
  // next row, leaving the newest row unprocessed.
  g_arriving = kkm_.get();
  kkm_->CheckOfflineQueue(false);
  EXPECT_NE(Log().find("[CheckOfflineQueue] <break>: FOperationQueue.Count = 2"),
            std::string::npos);
  EXPECT_EQ(Rows().back().is_processed, 0);
}

TEST_F(EngineExchange, FailedResendLeavesRowQueued) {
  kkm_->is_offline = true;
  ASSERT_EQ(SendTicket(1).ResultCode, rcOk);
  PointAtClosedPort();
  kkm_->CheckOfflineQueue(false);
  EXPECT_TRUE(kkm_->is_offline);
  // A failed re-send consumes no request number, so req_num stays at 1.
  EXPECT_EQ(kkm_->req_num, 1);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].is_processed, 0);
  EXPECT_NE(Log().find("CheckOfflineQueue exception <SendRequest> [EOrdalisError]: OFD "
                       "Connection error: [ESocketError]"),
            std::string::npos);

  // An empty queue ends the offline state without the "rows processed" line.
  kkm_->ID = 2;
  kkm_->CheckOfflineQueue(false);
  EXPECT_FALSE(kkm_->is_offline);
}

// ---------------------------------------------------------------------------------------
// SOCKS5 relay

// One-connection SOCKS5 relay with user-name/password authentication.
class TTestRelay {
 public:
  // Listens on an ephemeral loopback port with a backlog of one and serves a single client on its
  // own thread. user and target are filled in by that thread.
  explicit TTestRelay(std::string password) : password_(std::move(password)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket wakes an accept that never got a client, so the join cannot
  // hang.
  ~TTestRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::string user, target;

 private:
  // Loops until exactly n bytes arrive. A closed connection or an error returns false.
  static bool Read(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    unsigned char g[3], a[2];
    // Accepts only greetings whose first byte is 5 and third byte is 2, the SOCKS5
    // user-name/password method. The reply 05 02 selects that method.
    if (Read(c, g, 3) && g[0] == 5 && g[2] == 2) {
      ::send(c, "\x05\x02", 2, 0);
      unsigned char len = 0;
      std::string u, p;
      // The sub-negotiation is a version byte, a user-name length and name, then a password length
      // and password.
      if (Read(c, a, 2)) {
        u.resize(a[1]);
        Read(c, u.data(), u.size());
        Read(c, &len, 1);
        p.resize(len);
        Read(c, p.data(), p.size());
      }
      // The user name is recorded even when the password is rejected, which the failing case
      // checks.
      user = u;
      if (p != password_) {
        ::send(c, "\x01\x01", 2, 0);
      } else {
        ::send(c, "\x01\x00", 2, 0);
        unsigned char req[10];
        // Only an IPv4 connect request (address type 1) is handled: four address bytes, then a
        // big-endian port, so bytes 0x1F 0x90 give 8080.
        if (Read(c, req, 10) && req[3] == 1) {
          char ip[32];
          inet_ntop(AF_INET, req + 4, ip, sizeof ip);
          const int port = (req[8] << 8) | req[9];
          target = std::string(ip) + ":" + std::to_string(port);
          const int up = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          std::memcpy(&to.sin_addr, req + 4, 4);
          to.sin_port = htons(static_cast<std::uint16_t>(port));
          ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to);
          ::send(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, 0);
          Pump(c, up);
          ::close(up);
        }
      }
    }
    ::close(c);
  }
  // Copies whatever is readable on one socket to the other. It stops when a side closes or errors,
  // or after 5 seconds without traffic. MSG_NOSIGNAL keeps a send to a closed peer from raising
  // SIGPIPE.
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (::poll(p, 2, 5000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  std::string password_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(EngineExchange, Socks5Relay) {
  struct {
    std::string password;
    TResultCode code;
  } cases[] = {{"secret", rcOk}, {"wrong", rcConnectionError}};
  for (const auto& c : cases) {
    TTestRelay relay(c.password);
    kkm_->use_software_vpn = true;
    ofd_.proxy.host = Base64Encode("127.0.0.1");
    ofd_.proxy.port = relay.Port();
    ofd_.proxy.username = Base64Encode("cashier");
    ofd_.proxy.password = Base64Encode("secret");
    kkm_->SetOFD(ofd_);
    TRequest request;
    request.set_command(COMMAND_INFO);
    TResponse response;
    const TResultRecord r = Send(request, response, 0, 0);
    EXPECT_EQ(r.ResultCode, c.code) << r.ResultText;
    EXPECT_EQ(relay.user, "cashier");
    if (c.code == rcOk) {
      EXPECT_EQ(relay.target, "127.0.0.1:" + std::to_string(sim_->Port()));
    } else {
      EXPECT_NE(r.ResultText.find("[ESocks5Error]"), std::string::npos) << r.ResultText;
    }
  }
  EXPECT_NE(Log().find("] Used SoftwareVPN!"), std::string::npos);
  // Only the accepted relay case reaches the simulator, so exactly one info request arrives.
  EXPECT_EQ(sim_->RequestCount(kOfdId, COMMAND_INFO), 1u);
}

// ---------------------------------------------------------------------------------------
// Registration data

TEST_F(EngineExchange, ClosedShiftFromOfd) {
  // With shift 41 closed at the OFD, the register expects the next one, 42. It takes the cash sum
  // of 1500 and resets its own revenue from 7 to zero.
  SetSimRegister(41, false, 1500, {0, 0, 0, 0});
  kkm_->revenue = TCurrency::FromUnits(7);
  const TResultRecord r = kkm_->RequestRegInfo();
  EXPECT_EQ(r.ResultCode, rcOk) << r.ResultText;
  EXPECT_EQ(r.OFDResultCode, 0);
  EXPECT_EQ(kkm_->shift_state, ssClosed);
  EXPECT_EQ(kkm_->fr_shift_number, 42);
  EXPECT_EQ(kkm_->cash_sum, TCurrency::FromUnits(1500));
  EXPECT_EQ(kkm_->revenue, TCurrency());
  EXPECT_EQ(kkm_->shift_close_date, kT0);
  // The serial number reported by the simulator starts with the OFD record's vendor prefix KTC and
  // is taken as vendor_id.
  EXPECT_EQ(kkm_->vendor_id, "KTC00000000000007");
  ASSERT_TRUE(kkm_->reg_info);
  EXPECT_EQ(kkm_->reg_info->kkm.serial_number, "KTC00000000000007");
  EXPECT_EQ(kkm_->local_state, lsOK);
  const std::string log = Log();
  EXPECT_NE(log.find("]: Received KKM state:\r\n"), std::string::npos);
  EXPECT_NE(log.find("]: REPORT_Z\r\n"), std::string::npos);
  EXPECT_NE(log.find("]: shift_number: 41\r\n"), std::string::npos);
  EXPECT_NE(log.find("]: cash_sum: 1500\r\n"), std::string::npos);
  EXPECT_NE(log.find("]: [2: OPERATION_SELL       ] = 0\r\n"), std::string::npos);
}

TEST_F(EngineExchange, OpenShiftFromOfd) {
  // With shift 42 open, the number is taken as is rather than plus one. The open date becomes kT0,
  // and the old close date is cleared.
  SetSimRegister(42, true, 10, {0, 0, 0, 0});
  kkm_->shift_close_date = kT0.AddDays(-1);
  EXPECT_EQ(kkm_->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(kkm_->shift_state, ssOpened);
  EXPECT_EQ(kkm_->fr_shift_number, 42);
  EXPECT_EQ(kkm_->shift_open_date, kT0);
  EXPECT_EQ(kkm_->shift_close_date, TDateTime());
}

TEST_F(EngineExchange, NonNullableSumsOnlyGrowAndConflictIsLogged) {
  SetSimRegister(3, false, 0, {0, 0, 1000, 50});
  kkm_->fr_shift_number = 4;
  // Local shift 4 is ahead of the OFD's 3. Sums merge element by element to the larger value: 900
  // versus 1000 gives 1000, and 60 versus 50 keeps 60.
  kkm_->non_nullable_sums = {0, 0, 900, 60};
  EXPECT_EQ(kkm_->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(kkm_->non_nullable_sums, (TSimpleNonNullableSum{0, 0, 1000, 60}));
  const std::string log = Log();
  EXPECT_NE(log.find("]: Local KKM state:\r\n"), std::string::npos);
  const auto locked = log.find("KKM lock state changed: 1");
  ASSERT_NE(locked, std::string::npos);
  // The conflict locks the register (state 1) and the lock is released (state 0) later in the same
  // request.
  EXPECT_NE(log.find("KKM lock state changed: 0", locked), std::string::npos);
  EXPECT_EQ(kkm_->local_state, lsOK);

  // An absurd local value is replaced.
  kkm_->non_nullable_sums[0] = 1e15;
  EXPECT_EQ(kkm_->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(kkm_->non_nullable_sums[0], 0.0);
}

TEST_F(EngineExchange, LocalClockBehindOfd) {
  SetSimRegister(41, false, 1500, {0, 0, 0, 0});
  // With the local clock one day before the OFD's time, shift and cash are not taken, while the
  // vendor id already is.
  clock_.Set(kT0.AddDays(-1).ToUnixMs());
  const TResultRecord r = kkm_->RequestRegInfo();
  EXPECT_EQ(r.ResultCode, rcInvalidLocalDate);
  EXPECT_EQ(r.ResultText, "invalid_local_date");
  EXPECT_EQ(kkm_->fr_shift_number, 1);
  EXPECT_EQ(kkm_->cash_sum, TCurrency());
  EXPECT_EQ(kkm_->vendor_id, "KTC00000000000007");
  EXPECT_NE(Log().find("TKKMObject.RequestRegInfo error: invalid_local_date"), std::string::npos);
}

TEST_F(EngineExchange, UnsentQueueSkipsConflictCheck) {
  SetSimRegister(41, false, 0, {0, 0, 1000, 0});
  kkm_->non_nullable_sums = {0, 0, 1100, 0};
  TRequest queued = CashSale(1);
  // A journaled request that is still unsent makes the register skip the local-state comparison.
  // The shift number is still taken, and the local 1100 is kept.
  ASSERT_GT(kkm_->SaveRequest(queued, true, 1), 0);
  EXPECT_EQ(kkm_->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(Log().find("Local KKM state:"), std::string::npos);
  EXPECT_EQ(kkm_->fr_shift_number, 42);
  EXPECT_EQ(kkm_->non_nullable_sums[2], 1100.0);
}

TEST_F(EngineExchange, RefusedSerialNumber) {
  // The simulator's serial starts with KTC, so a record expecting ABC rejects it and no counters
  // are taken.
  ofd_.vendorIdPrefix = "ABC";
  kkm_->SetOFD(ofd_);
  const TResultRecord r = kkm_->RequestRegInfo();
  EXPECT_EQ(r.ResultCode, rcInvalidKKMVendorId);
  EXPECT_EQ(kkm_->vendor_id, "");
  EXPECT_EQ(kkm_->fr_shift_number, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("CheckRegInfo: unknown kkm.serial_number [KTC00000000000007]"),
            std::string::npos);
  EXPECT_NE(log.find("[RequestRegInfo] CheckRegInfo [9]: invalid_kkm_vendor_id"),
            std::string::npos);
}

// The serial number rule alone needs no network.
TEST(EngineRegInfo, SerialNumberRule) {
  EngineDataDir();
  // Milliseconds from the start of 2021 to the given day, as written in the serials' 12-digit
  // tails.
  const auto ms_until = [](int y, int m, int d) {
    return TDateTime::FromParts(y, m, d).Ms() - TDateTime::FromParts(2021, 1, 1).Ms();
  };
  const auto digits = [](std::int64_t v) {
    char b[24];
    // Zero-padded 12-digit decimal, matching the tail of a 17-character serial.
    std::snprintf(b, sizeof b, "%012lld", static_cast<long long>(v));
    return std::string(b);
  };
  struct {
    std::string prefix, serial;
    bool accepted;
  } cases[] = {
      {"KTC", "ktc00000000000007", true},
      {"KTC", "KTC0000000000007", false},    // 16 characters
      {"KTC", "KTC000000000000007", false},  // 18 characters
      {"", "ANY00000000000001", true},
      {"", "ANY0000000000001", false},
      {"KTC", "MZWQ1" + digits(ms_until(2024, 7, 5) - 1), true},
      {"KTC", "MZWQ1" + digits(ms_until(2024, 7, 5)), false},
      {"KTC", "GHPN1ABCDEFGHIJKL", true},  // no date: before every limit
      {"KTC", "GHPV1" + digits(ms_until(2024, 7, 15) - 1), true},
      {"KTC", "GHPV1" + digits(ms_until(2024, 7, 15)), false},
      {"KTC", "XXXXX000000000001", false},
  };
  for (const auto& c : cases) {
    TKKMObject kkm;
    TOfdRecord ofd;
    ofd.vendorIdPrefix = c.prefix;
    kkm.SetOFD(ofd);
    proto::service::TRegInfo info;
    info.kkm.set_serial_number(c.serial);
    const TResultRecord r = kkm.CheckRegInfo(info);
    EXPECT_EQ(r.ResultCode, c.accepted ? rcOk : rcInvalidKKMVendorId) << c.serial;
    // A rejection carries only the code; the result text stays empty.
    EXPECT_EQ(r.ResultText, "");
  }
}

}  // namespace
}  // namespace ordalis::test
