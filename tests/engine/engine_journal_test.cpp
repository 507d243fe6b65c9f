// The register's journal operations and DoInit against the three drivers.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "uClock.h"
#include "uKKM.h"

namespace ordalis::test {
namespace {

using namespace proto::message;

// Whole seconds: MySQL keeps DATETIME to the second.
constexpr std::int64_t kT0 = 1767268800000;  // 2026-01-01 12:00:00 UTC

// Only the command is set; the ticket and money-placement parts stay at their defaults unless the
// caller fills them, as the first test does to check which operation SaveRequest records.
TRequest MakeRequest(TCommandTypeEnum command) {
  TRequest r;
  r.set_command(command);
  return r;
}

// Result code 0 and the given text go into the result, and field number 2 is flagged as present;
// GetOperationData later hands this text back through result_text.
TResponse MakeResponse(TCommandTypeEnum command, const std::string& text) {
  TResponse r;
  r.set_command(command);
  r.result.set_result_code(0);
  r.result.set_result_text(text);
  r.SetFieldHasValue(2, true);
  return r;
}

// Mirrors the columns of one `operations` row that the tests check; the flags come back as
// integers 0 or 1, and response_null tells whether `response_data` is still NULL.
struct TRow {
  std::int64_t command, operation, req_num, kkm_id, fr_shift_number, shift_document_number,
      is_offline, is_processed;
  bool response_null;
  TDateTime request_date;
};

// Each call opens its own connection and selects by primary key through a bound integer parameter.
// EXPECT is used rather than ASSERT because gtest's fatal assertions only work in functions
// returning void, so a missing row still goes on to read the fields.
TRow ReadRow(std::int64_t id) {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q, "SELECT * FROM `operations` WHERE `ID` = :p0", {TDBValue{TDBValue::vInt, id, {}}});
  EXPECT_FALSE(q.Eof());
  return TRow{q.FieldAsInt("command"),         q.FieldAsInt("operation"),
              q.FieldAsInt("req_num"),         q.FieldAsInt("kkm_id"),
              q.FieldAsInt("fr_shift_number"), q.FieldAsInt("shift_document_number"),
              q.FieldAsInt("is_offline"),      q.FieldAsInt("is_processed"),
              q.FieldIsNull("response_data"),  q.FieldAsDateTime("request_date")};
}

// Counts every row of `operations`, whatever register it belongs to.
std::int64_t CountRowsOf() {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q, "SELECT COUNT(*) AS n FROM `operations`");
  return q.FieldAsInt("n");
}

// Each test runs once per database driver through EngineDriverTest and the instantiation at the
// end of the file.
class EngineJournal : public EngineDriverTest {
 protected:
  void SetUp() override {
    EngineDriverTest::SetUp();
    // When the base fixture skips the driver, nothing below runs and kkm_ stays null, which is why
    // TearDown checks it.
    if (IsSkipped()) return;
    // The clock is set before it is installed, so Now() returns kT0 from the first call and
    // request_date can be compared exactly.
    clock_.Set(kT0);
    SetClock(&clock_);
    kkm_ = std::make_unique<TKKMObject>();
    // ID 7 becomes kkm_id in every journaled row, and ofd_id 700 names the log file kkm_700 that
    // Log() reads.
    kkm_->ID = 7;
    kkm_->ofd_id = 700;
    kkm_->SetDBConnectionName(kOrdalisDBConnection);
  }
  void TearDown() override {
    if (kkm_) kkm_->SetDBConnectionName("");  // nothing to store for these tests
    kkm_.reset();
    // Drops the pause hook that the DoInit test installs, so later tests get the normal pause
    // again.
    TKKMObject::SetPauseForTests(nullptr);
    EngineDriverTest::TearDown();
  }
  std::string Log() { return ReadWholeFile(GetLogFileName("kkm_700")); }
  // Journals a request at clock time `at` (ms after kT0) for register `kkm_->ID`.
  std::int64_t Journal(std::int64_t at, TCommandTypeEnum command, bool offline) {
    // `at` may be negative, which puts a row before kT0 while it still receives a higher key than
    // the rows saved before it.
    clock_.Set(kT0 + at);
    // Every row journaled this way carries req_num 1.
    return kkm_->SaveRequest(MakeRequest(command), offline, 1);
  }

  TManualClock clock_;
  std::unique_ptr<TKKMObject> kkm_;
};

TEST_P(EngineJournal, SaveRequestWritesTheRegisterCountersAndSaveResponseCompletesTheRow) {
  // A COMMAND_SYSTEM request returns 0 and writes no row, as the count just after shows.
  EXPECT_EQ(kkm_->SaveRequest(MakeRequest(COMMAND_SYSTEM), false, 5), 0);
  EXPECT_EQ(CountRowsOf(), 0);

  // These counters are copied into each row saved afterwards; the request itself does not carry
  // them.
  kkm_->fr_shift_number = 12;
  kkm_->shift_document_number = 34;
  TRequest ticket = MakeRequest(COMMAND_TICKET);
  ticket.ticket.operation = proto::common::OPERATION_SELL_RETURN;
  // req_num 65535 is passed straight through and stored unchanged.
  const std::int64_t a = kkm_->SaveRequest(ticket, true, 65535);
  TRequest money = MakeRequest(COMMAND_MONEY_PLACEMENT);
  money.money_placement.operation = proto::report::MONEY_PLACEMENT_WITHDRAWAL;
  const std::int64_t b = kkm_->SaveRequest(money, false, 2);
  TRequest report = MakeRequest(COMMAND_REPORT);
  report.ticket.operation = proto::common::OPERATION_SELL;  // not a ticket: operation 0
  const std::int64_t c = kkm_->SaveRequest(report, false, 3);
  // Keys are positive and grow in save order: a, then b, then c.
  ASSERT_GT(a, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);

  const TRow ra = ReadRow(a);
  EXPECT_EQ(ra.command, 1);
  EXPECT_EQ(ra.operation, proto::common::OPERATION_SELL_RETURN);
  EXPECT_EQ(ra.req_num, 65535);
  EXPECT_EQ(ra.kkm_id, 7);
  EXPECT_EQ(ra.fr_shift_number, 12);
  EXPECT_EQ(ra.shift_document_number, 34);
  EXPECT_EQ(ra.is_offline, 1);
  EXPECT_EQ(ra.is_processed, 0);
  EXPECT_TRUE(ra.response_null);
  // request_date is the clock time at SaveRequest, here exactly kT0.
  EXPECT_EQ(ra.request_date, Now());
  EXPECT_EQ(ReadRow(b).operation, proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  EXPECT_EQ(ReadRow(b).is_offline, 0);
  EXPECT_EQ(ReadRow(c).operation, 0);

  // SaveResponse fills response_data and sets is_processed to 1 on an existing row.
  EXPECT_TRUE(kkm_->SaveResponse(a, MakeResponse(COMMAND_TICKET, "done")));
  EXPECT_EQ(ReadRow(a).is_processed, 1);
  EXPECT_FALSE(ReadRow(a).response_null);
  // A key past every saved row makes SaveResponse return false.
  EXPECT_FALSE(kkm_->SaveResponse(c + 1000, MakeResponse(COMMAND_TICKET, "none")));

  const std::string log = Log();
  EXPECT_NE(log.find("]: Method [SaveRequest] for kkm_ofd_id = 700\r\n"), std::string::npos);
  EXPECT_NE(log.find("]: Method [SaveResponse] for kkm_ofd_id = 700\r\n"), std::string::npos);
}

TEST_P(EngineJournal, WithoutAConnectionTheJournalFailsSoftly) {
  // Clearing the connection name leaves the register with no database, so every journal call below
  // takes its failure path.
  kkm_->SetDBConnectionName("");
  EXPECT_EQ(kkm_->SaveRequest(MakeRequest(COMMAND_TICKET), false, 1), -1);
  EXPECT_FALSE(kkm_->SaveResponse(1, MakeResponse(COMMAND_TICKET, "x")));
  // With no connection, the offline queue start is the zero date, 0 ms.
  EXPECT_EQ(kkm_->GetOfflineQueueStartDate("DoInit").Ms(), 0);
  TRequest rq;
  TResponse rs;
  // GetOperationData reports the missing connection as rcDBError rather than throwing.
  EXPECT_EQ(kkm_->GetOperationData(1, 1, rq, rs).ResultCode, rcDBError);
  const std::string log = Log();
  EXPECT_NE(log.find("]: SaveRequest insert error [EDBError]: "), std::string::npos) << log;
  EXPECT_NE(log.find("]: Method [GetOfflineQueueStartDate] [from: DoInit] for kkm_ofd_id = "
                     "700, isFDConnectionAssigned = False\r\n"),
            std::string::npos);
}

TEST_P(EngineJournal, GetOperationDataReturnsTheNewestRowOfTheDocument) {
  kkm_->fr_shift_number = 3;
  kkm_->shift_document_number = 9;
  // All rows here share shift 3 and document 9; only their times and keys differ.
  const std::int64_t older = Journal(0, COMMAND_REPORT, false);
  kkm_->SaveResponse(older, MakeResponse(COMMAND_REPORT, "older"));
  const std::int64_t newer = Journal(5000, COMMAND_TICKET, false);
  kkm_->SaveResponse(newer, MakeResponse(COMMAND_TICKET, "newer"));
  // Same numbers, an earlier time and a higher key: the time decides, not the key.
  Journal(-5000, COMMAND_CLOSE_SHIFT, false);
  // Another register's row with the same numbers.
  kkm_->ID = 8;
  // Register 8's row is the newest with these numbers, but it must be ignored.
  Journal(9000, COMMAND_MONEY_PLACEMENT, false);
  kkm_->ID = 7;

  TRequest rq;
  TResponse rs;
  // The ticket at +5000 ms wins over the report at 0 and over the close-shift row at -5000 ms,
  // even though that row has the highest key. The log counts 3 matches: register 7's three rows.
  TResultRecord r = kkm_->GetOperationData(3, 9, rq, rs);
  EXPECT_EQ(r.ResultCode, rcOk);
  EXPECT_EQ(rq.command, COMMAND_TICKET);
  EXPECT_EQ(rs.result.result_text, "newer");
  EXPECT_NE(Log().find("]: GetOperationData found operations: 3\r\n"), std::string::npos);

  // A retry in the same second as the failed attempt: the later row counts.
  kkm_->shift_document_number = 10;
  // Both rows are stamped at the same second, kT0 + 20 s. The ticket, saved second, is expected to
  // be returned.
  Journal(20000, COMMAND_REPORT, false);
  Journal(20000, COMMAND_TICKET, false);
  TRequest rq2;
  TResponse rs2;
  EXPECT_EQ(kkm_->GetOperationData(3, 10, rq2, rs2).ResultCode, rcOk);
  EXPECT_EQ(rq2.command, COMMAND_TICKET);

  TRequest rq3;
  TResponse rs3;
  r = kkm_->GetOperationData(3, 11, rq3, rs3);
  // Result code 37 is logged as operation_not_found when no row has these numbers.
  EXPECT_EQ(r.ResultCode, 37);
  EXPECT_NE(Log().find("]: GetOperationData result: operation_not_found\r\n"), std::string::npos);
}

TEST_P(EngineJournal, UnreadableStoredEncodingIsADatabaseError) {
  // A fresh register's counters are 1 and 1 (see the stored defaults in the object tests), so this
  // row is found as shift 1, document 1.
  const std::int64_t row = Journal(0, COMMAND_TICKET, false);
  kkm_->SaveResponse(row, MakeResponse(COMMAND_TICKET, "fine"));
  {
    TDBConnectionPtr c = GetDBConnection();
    TDBQuery q(*c);
    q.SQL = "UPDATE `operations` SET `request_data` = :p0 WHERE `ID` = :p1";
    q.ParamBlob(0, std::string("\x0a\xff\xff", 3));  // a length past the end
    q.ParamInt(1, row);
    QueryExecSQL(q);
  }
  TRequest rq;
  TResponse rs;
  const TResultRecord r = kkm_->GetOperationData(1, 1, rq, rs);
  // The response still decodes, but the document is not whole.
  EXPECT_EQ(r.ResultCode, rcDBError);
  // The response part is still filled from its intact blob even though the call as a whole fails.
  EXPECT_EQ(rs.result.result_text, "fine");
  const std::string log = Log();
  EXPECT_NE(log.find("]: GetOperationData error [EPBInputException]: "), std::string::npos) << log;
  EXPECT_NE(log.find("]: GetOperationData result: db_error\r\n"), std::string::npos);
}

TEST_P(EngineJournal, OfflineQueueStartIsTheOldestUnsentOfflineRowOfThisRegister) {
  // An empty journal gives the zero date.
  EXPECT_EQ(kkm_->GetOfflineQueueStartDate("SendRequest").Ms(), 0);

  // This offline row gets a response, so it counts as processed and leaves the queue.
  const std::int64_t sent = Journal(-30000, COMMAND_TICKET, true);  // delivered later
  kkm_->SaveResponse(sent, MakeResponse(COMMAND_TICKET, "late"));
  Journal(-20000, COMMAND_TICKET, false);  // online
  // Saved before the +2000 ms row, so it has the lower key but the later time; the time decides.
  Journal(10000, COMMAND_TICKET, true);
  Journal(2000, COMMAND_TICKET, true);  // the oldest queued, with the higher key
  kkm_->ID = 8;
  Journal(-40000, COMMAND_TICKET, true);  // another register's queue
  kkm_->ID = 7;

  const TDateTime expected = TDateTime::FromUnixMs(kT0 + 2000);
  // The argument only names the caller in the log line checked below.
  EXPECT_EQ(kkm_->GetOfflineQueueStartDate("RequestRegInfo"), expected);
  EXPECT_NE(Log().find("]: GetOfflineQueueStartDate [from RequestRegInfo] result: " +
                       expected.FormatLog() + "\r\n"),
            std::string::npos);
}

TEST_P(EngineJournal, DoInitSetsOfflineFromTheJournalUnlessTheOfdIsUnreachable) {
  Journal(0, COMMAND_TICKET, true);
  // Set beforehand so that any change DoInit makes to the flag can be seen.
  kkm_->is_offline = true;

  // The vector is static so that the lambda can reach it without a capture.
  static std::vector<std::int64_t> pauses;
  pauses.clear();
  // Each pause DoInit would sleep is recorded instead, so the test runs without waiting.
  TKKMObject::SetPauseForTests([](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  // The OFD cannot be reached (its host text does not even decode, so no socket is opened):
  // three attempts, offline state untouched.
  TOfdRecord unreachable;
  unreachable.host = "@";
  unreachable.port = 1;
  kkm_->SetOFD(unreachable);
  // DoInit(true) requests the registration info. Against this OFD it records three pauses, each
  // between 150 and 3500 ms and a multiple of 50. The register still ends up started and ready,
  // and is_offline reads false even though an unsent offline row exists.
  kkm_->DoInit(true);
  ASSERT_EQ(pauses.size(), 3u);
  for (std::int64_t p : pauses) {
    EXPECT_GE(p, 150);
    EXPECT_LE(p, 3500);
    EXPECT_EQ(p % 50, 0);
  }
  EXPECT_TRUE(kkm_->IsStarted());
  EXPECT_TRUE(kkm_->IsReady());
  EXPECT_FALSE(kkm_->is_offline);

  // DoInit(false) makes no attempt, since the pause count stays at 3, and it sets is_offline from
  // the unsent offline row in the journal.
  kkm_->DoInit(false);
  EXPECT_EQ(pauses.size(), 3u);
  EXPECT_TRUE(kkm_->is_offline);

  kkm_->SetLocalState(lsValuesConflict);  // a locked register keeps is_offline false
  kkm_->DoInit(false);
  EXPECT_FALSE(kkm_->is_offline);

  const std::string log = Log();
  // Each DoInit writes whether it requested the registration info, so both calls leave a line.
  EXPECT_NE(log.find("]: TKKMObject.DoInit [700], DoRequestRegInfo: True\r\n"), std::string::npos);
  EXPECT_NE(log.find("]: TKKMObject.DoInit [700], DoRequestRegInfo: False\r\n"), std::string::npos);
}

// Instantiates every test of the fixture once per driver in ORDALIS_ENGINE_DRIVERS.
INSTANTIATE_TEST_SUITE_P(Drivers, EngineJournal, ORDALIS_ENGINE_DRIVERS);

}  // namespace
}  // namespace ordalis::test
