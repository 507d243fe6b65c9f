// A fiscal document as one unit of the journal and the register's row.
//
// Whatever statement of a receipt, a money placement or a Z report fails, the register's row
// and the journal afterwards hold either no trace of the document (and the OFD never saw
// it), or the document with its numbers taken — answered, or waiting in the offline queue to
// be delivered later under the same request number. A document the OFD refuses gives its
// numbers back, while what the OFD saw (closings, the used request number, the token) stays.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "engine_test_util.h"
#include "test_net.h"
#include "uClock.h"
#include "uJson.h"
#include "uKKM.h"
#include "uOfdSimulator.h"

namespace ordalis::test {
namespace {

using namespace proto::message;
namespace pr = proto::report;

constexpr std::uint32_t kOfdId = 7;
const TDateTime kT0 = TDateTime::FromParts(2026, 6, 1, 10, 0, 0);

// The storage seam: counts statements and fails the one numbered g_fail_at.
std::atomic<int> g_statements{0};
std::atomic<int> g_fail_at{-1};

struct TJournalRow {
  std::int64_t id = 0, command = 0, shift = 0, document = 0, req_num = 0;
  bool offline = false, processed = false, refused = false;
  TRequest request;
};

class EngineDocument : public EngineDriverTest {
 protected:
  void SetUp() override {
    EngineDriverTest::SetUp();
    if (IsSkipped()) return;
    if (!InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
    clock_.Set(kT0.ToUnixMs());
    SetClock(&clock_);
    TKKMObject::SetPauseForTests([](std::chrono::milliseconds) {});
    SetDBStatementFaultForTests(
        [](std::string_view) { return ++g_statements == g_fail_at.load(); });

    TOfdSimOptions options;
    options.port = 0;
    sim_ = std::make_unique<TOfdSimulator>(options);
    sim_->Start();
    TOfdSimRegister reg = DefaultOfdSimRegister(kOfdId);
    reg.token = 1;
    sim_->SetRegister(reg);
    ofd_.host = Base64Encode("127.0.0.1");
    ofd_.port = sim_->Port();
    ofd_.vendorIdPrefix = "KTC";

    TKKMObject kkm;
    kkm.ofd_id = kOfdId;
    kkm.ofd_token = 1;
    kkm.reg_info = std::make_unique<proto::service::TRegInfo>();
    kkm.SetDBConnectionName(kOrdalisDBConnection);
    kkm.StoreRow();
    kkm.MarkStored();
    id_ = kkm.ID;
  }
  void TearDown() override {
    SetDBStatementFaultForTests(nullptr);
    g_fail_at = -1;
    if (sim_) sim_->Stop();
    TKKMObject::SetPauseForTests(nullptr);
    EngineDriverTest::TearDown();
  }

  // The register as the service takes it for a piece of work: built from its row.
  std::unique_ptr<TKKMObject> Load() {
    TJson rows = TJson::array();
    TDBConnectionPtr c = GetDBConnection();
    DBObjectListLoad(c, kKKMClassName, rows, true);
    for (const TJson& row : rows) {
      if (row["ID"].get<std::int64_t>() != id_) continue;
      auto kkm = std::make_unique<TKKMObject>();
      kkm->AssignFromJSON(row);
      kkm->MarkStored();
      kkm->SetDBConnectionName(kOrdalisDBConnection);
      kkm->SetOFD(ofd_);
      return kkm;
    }
    ADD_FAILURE() << "the register's row is gone";
    return nullptr;
  }
  // Gives the register back the way the handlers do: its row already holds what the
  // documents made; a register whose state could not be written is dropped.
  static void Release(std::unique_ptr<TKKMObject>& kkm, bool keep) {
    if (!keep || kkm->StorageFailed()) kkm->DropConnection();
    kkm.reset();
  }
  // The register's next exchange with the OFD breaks as `how` says.
  void BreakNextExchange(TOfdSimBreak how) {
    TOfdSimFault fault;
    fault.breakage = how;
    fault.times = 1;
    sim_->SetFault(kOfdId, fault);
  }
  // What the monitor does for an offline register: deliver its queue.
  void Deliver() {
    auto kkm = Load();
    if (kkm->is_offline) kkm->CheckOfflineQueue(false);
    Release(kkm, true);
  }

  std::vector<TJournalRow> Journal() {
    TDBConnectionPtr c = GetDBConnection();
    TDBQuery q(*c);
    QueryOpen(q, "SELECT * FROM `operations` ORDER BY `ID`");
    std::vector<TJournalRow> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      TJournalRow r;
      r.id = q.FieldAsInt("ID");
      r.command = q.FieldAsInt("command");
      r.shift = q.FieldAsInt("fr_shift_number");
      r.document = q.FieldAsInt("shift_document_number");
      r.req_num = q.FieldAsInt("req_num");
      r.offline = q.FieldAsInt("is_offline") != 0;
      r.processed = q.FieldAsInt("is_processed") != 0;
      r.refused = q.FieldAsInt("is_refused") != 0;
      r.request.LoadFromBytes(q.FieldAsBlob("request_data"));
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // After the queue was delivered: the journal, the register's row and the OFD agree.
  void ExpectConsistent(const std::string& where) {
    SCOPED_TRACE(where);
    auto kkm = Load();
    ASSERT_TRUE(kkm);
    EXPECT_FALSE(kkm->is_offline);
    const std::vector<TJournalRow> journal = Journal();
    std::set<std::pair<std::int64_t, std::int64_t>> numbers;
    std::set<std::int64_t> sent;
    TCurrency cash;
    std::int64_t last_req = 0, next_document = 1;
    for (const TJournalRow& r : journal) {
      last_req = std::max(last_req, r.req_num);
      if (r.refused) continue;
      EXPECT_TRUE(r.processed) << "row " << r.id << " was never delivered";
      sent.insert(r.req_num);
      if (r.command != COMMAND_CLOSE_SHIFT) {
        EXPECT_TRUE(numbers.insert({r.shift, r.document}).second)
            << "two documents numbered " << r.shift << "/" << r.document;
      }
      if (r.command == COMMAND_TICKET) {
        for (const auto& p : r.request.ticket.payments)
          if (p.type == proto::common::PAYMENT_CASH) cash += p.sum.ToCurrency();
      } else if (r.command == COMMAND_MONEY_PLACEMENT) {
        const TCurrency sum = r.request.money_placement.sum.ToCurrency();
        cash += r.request.money_placement.operation == pr::MONEY_PLACEMENT_DEPOSIT ? sum : -sum;
      }
      if (r.shift == kkm->fr_shift_number) next_document = std::max(next_document, r.document + 1);
    }
    EXPECT_EQ(kkm->req_num, last_req);
    EXPECT_EQ(kkm->shift_document_number, next_document);
    EXPECT_EQ(kkm->cash_sum, cash);
    // The OFD holds exactly the documents the journal holds, each once.
    std::set<std::int64_t> committed;
    for (const TOfdSimDocument& d : sim_->Documents(kOfdId)) committed.insert(d.req_num);
    EXPECT_EQ(committed, sent);
    EXPECT_EQ(sim_->Documents(kOfdId).size(), sent.size());
    EXPECT_EQ(sim_->ConflictCount(kOfdId), 0u);
    Release(kkm, false);
  }

  // Runs the operation once for every statement it makes, failing that statement, and
  // checks after each run that the register, the journal and the OFD agree once the queue
  // was delivered. Operation returns whether the document was made.
  void WalkStatements(const std::function<bool(TKKMObject&)>& Operation) {
    for (int n = 1;; ++n) {
      clock_.Set(clock_.NowUnixMs() + 1000);
      auto kkm = Load();
      g_statements = 0;
      g_fail_at = n;
      const bool made = Operation(*kkm);
      Release(kkm, made);
      const bool hit = g_statements >= n;
      g_fail_at = -1;
      Deliver();
      ExpectConsistent("statement " + std::to_string(n) + (hit ? " failed" : " (none failed)"));
      if (HasFailure() || !hit) {
        // Every document here takes several statements: the walk must have met them.
        EXPECT_GT(n, 4);
        break;
      }
    }
  }

  static bool Made(const TResultRecord& r) {
    return r.ResultCode == rcOk || r.ResultCode == rcConnectionError ||
           r.ResultCode == rcInvalidToken;
  }

  TManualClock clock_;
  std::unique_ptr<TOfdSimulator> sim_;
  TOfdRecord ofd_;
  std::int32_t id_ = 0;
};

TEST_P(EngineDocument, ReceiptPlacementAndClosingSurviveAFailureAtEveryStatement) {
  WalkStatements([](TKKMObject& kkm) {
    TRequest request = CashSale(100);
    return Made(kkm.TradeOperation(request, TKKMOperator{}));
  });
  WalkStatements([](TKKMObject& kkm) {
    return Made(kkm.MoneyPlacement(pr::MONEY_PLACEMENT_WITHDRAWAL, TCurrency::FromUnits(30),
                                   TKKMOperator{}));
  });
  WalkStatements([](TKKMObject& kkm) {
    kkm.auto_withdraw_money = true;  // the closing withdraws the cash first
    pr::TZXReport report;
    return Made(kkm.ZXReport(pr::REPORT_Z, report, TKKMOperator{}));
  });
}

// The answer of a committed document is lost on the way: the document waits in the queue
// and the OFD gets it again under the same number, which it knows.
TEST_P(EngineDocument, LostAnswerIsDeliveredAgainUnderItsNumber) {
  BreakNextExchange(TOfdSimBreak::CommitAndDrop);
  auto kkm = Load();
  TRequest request = CashSale(100);
  const TResultRecord r = kkm->TradeOperation(request, TKKMOperator{});
  EXPECT_EQ(r.ResultCode, rcConnectionError);
  EXPECT_TRUE(kkm->is_offline);
  EXPECT_EQ(request.ticket.printed_document_number_old, "1001");  // the offline number
  Release(kkm, true);
  Deliver();
  ExpectConsistent("after the re-send");
  EXPECT_EQ(sim_->RepeatCount(kOfdId), 1u);
}

// A receipt that needs the 24-hour closing first and is then refused: the closing and its
// withdrawal stay (the OFD has them), the receipt takes nothing, and its frame's number
// stays used. The next receipt does not close the shift again.
TEST_P(EngineDocument, RefusedReceiptKeepsTheClosingBeforeIt) {
  {
    auto kkm = Load();
    kkm->auto_withdraw_money = true;
    TRequest sale = CashSale(100);
    ASSERT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
    Release(kkm, true);
  }
  clock_.Set(kT0.AddHours(25).ToUnixMs());
  TOfdSimFault refuse;
  refuse.result_code = 5;
  refuse.result_text = "refused";
  refuse.only_command = COMMAND_TICKET;
  refuse.times = 1;
  sim_->SetFault(kOfdId, refuse);
  {
    auto kkm = Load();
    TRequest sale = CashSale(40);
    EXPECT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcInvalidOfdResponse);
    Release(kkm, false);
  }
  auto kkm = Load();
  EXPECT_EQ(kkm->fr_shift_number, 2);
  EXPECT_EQ(kkm->shift_state, ssClosed);
  EXPECT_EQ(kkm->shift_document_number, 1);
  EXPECT_EQ(kkm->cash_sum, TCurrency());
  EXPECT_EQ(kkm->req_num, 4);  // sale, withdrawal, closing, refused sale
  std::vector<std::int64_t> commands, refused;
  for (const TJournalRow& r : Journal()) {
    commands.push_back(r.command);
    refused.push_back(r.refused ? 1 : 0);
  }
  EXPECT_EQ(commands, (std::vector<std::int64_t>{COMMAND_TICKET, COMMAND_MONEY_PLACEMENT,
                                                 COMMAND_CLOSE_SHIFT, COMMAND_TICKET}));
  EXPECT_EQ(refused, (std::vector<std::int64_t>{0, 0, 0, 1}));
  TRequest sale = CashSale(40);
  ASSERT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
  EXPECT_EQ(sale.ticket.fr_shift_number, 2u);
  EXPECT_EQ(sale.ticket.shift_document_number, 1u);
  Release(kkm, true);
  ExpectConsistent("after the next sale");
}

// Refused documents move neither the drawer nor the reports.
TEST_P(EngineDocument, RefusedDocumentsMoveNothing) {
  auto kkm = Load();
  TRequest sale = CashSale(30);
  ASSERT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
  TOfdSimFault refuse;
  refuse.result_code = 5;
  refuse.times = 2;
  sim_->SetFault(kOfdId, refuse);
  TRequest refused_sale = CashSale(40);
  EXPECT_EQ(kkm->TradeOperation(refused_sale, TKKMOperator{}).ResultCode, rcInvalidOfdResponse);
  const TResultRecord placement =
      kkm->MoneyPlacement(pr::MONEY_PLACEMENT_DEPOSIT, TCurrency::FromUnits(500), TKKMOperator{});
  EXPECT_EQ(placement.ResultCode, rcInvalidOfdResponse);
  EXPECT_EQ(kkm->cash_sum, TCurrency::FromUnits(30));
  EXPECT_EQ(kkm->shift_document_number, 2);

  pr::TZXReport report;
  TResultRecord result;
  kkm->BuildZXReport(result, report, pr::REPORT_X);
  ASSERT_EQ(result.ResultCode, rcOk);
  std::uint32_t tickets = 0;
  for (const auto& op : report.ticket_operations) tickets += op.tickets_count;
  EXPECT_EQ(tickets, 1u);
  std::uint32_t placements = 0;
  for (const auto& mp : report.money_placements) placements += mp.operations_count;
  EXPECT_EQ(placements, 0u);
  Release(kkm, true);
  ExpectConsistent("after the refusals");
}

// A document answered online while an earlier one of the register still waits in the queue
// (its flag said online): the row its answer is stored with already says offline.
TEST_P(EngineDocument, AnAnswerLeavesTheRegisterOfflineWhileItsQueueHoldsOthers) {
  BreakNextExchange(TOfdSimBreak::CloseWithoutAnswer);
  auto kkm = Load();
  TRequest queued = CashSale(10);
  ASSERT_EQ(kkm->TradeOperation(queued, TKKMOperator{}).ResultCode, rcConnectionError);
  ASSERT_TRUE(kkm->is_offline);
  kkm->is_offline = false;
  TRequest sale = CashSale(20);
  ASSERT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
  EXPECT_TRUE(kkm->is_offline);
  EXPECT_FALSE(kkm->ChangedSinceStored());
  // Against the document its step stored, a change made afterwards still counts.
  kkm->cash_sum += TCurrency::FromUnits(1);
  EXPECT_TRUE(kkm->ChangedSinceStored());
  kkm->cash_sum -= TCurrency::FromUnits(1);
  EXPECT_FALSE(kkm->ChangedSinceStored());
  auto stored = Load();
  EXPECT_TRUE(stored->is_offline);
  Release(stored, false);
  Release(kkm, true);
  Deliver();
  ExpectConsistent("after the queue was delivered");
}

// A journal write that fails is an error: no fiscal number, nothing sent, nothing counted.
TEST_P(EngineDocument, FailedJournalWriteIsAnError) {
  auto kkm = Load();
  SetDBStatementFaultForTests(
      [](std::string_view sql) { return sql.find("INSERT INTO") != std::string_view::npos; });
  TRequest sale = CashSale(30);
  const TResultRecord r = kkm->TradeOperation(sale, TKKMOperator{});
  SetDBStatementFaultForTests(nullptr);
  EXPECT_EQ(r.ResultCode, rcDBError);
  EXPECT_TRUE(sale.ticket.printed_document_number_old.empty());
  EXPECT_EQ(kkm->cash_sum, TCurrency());
  EXPECT_EQ(kkm->shift_document_number, 1);
  EXPECT_EQ(kkm->req_num, 0);
  EXPECT_EQ(sim_->RequestCount(kOfdId, COMMAND_TICKET), 0u);
  EXPECT_TRUE(Journal().empty());
  Release(kkm, true);
}

// The receipt computation in fixed point: change to the cent, amounts beyond single
// precision, sums that would wrap, and cash taken without a cash line, which gets one so
// that the receipt's payments and the drawer agree.
TEST_P(EngineDocument, ReceiptAmounts) {
  struct TPay {
    int type;
    double sum;
  };
  struct TCase {
    const char* what;
    std::vector<double> lines;
    std::vector<TPay> payments;
    double taken;
    int code;
    double change, drawer, cash_line;
  };
  const TCase cases[] = {
      {"change to the cent", {3000}, {{0, 12000.03}}, 0, 0, 9000.03, 3000, 3000},
      {"beyond single precision", {9000000.01}, {{0, 9000001}}, 0, 0, 0.99, 9000000.01, 9000000.01},
      {"sums that would wrap", {9e14, 9e14, 9e14}, {{0, 9e14}}, 0, rcInvalidFields, 0, 0, 0},
      {"taken without a cash line", {3500}, {}, 5000, 0, 1500, 3500, 3500},
      {"card and taken cash", {3500}, {{1, 2000}}, 2000, 0, 500, 1500, 1500},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto kkm = Load();
    const TCurrency before = kkm->cash_sum;
    TRequest r = CashSale(1);
    auto& t = r.ticket;
    t.items.resize(1);
    t.items[0].commodity.sum.FromCurrency(TCurrency::FromDouble(c.lines[0]));
    for (std::size_t i = 1; i < c.lines.size(); ++i) {
      t.items.push_back(t.items[0]);
      t.items[i].commodity.sum.FromCurrency(TCurrency::FromDouble(c.lines[i]));
    }
    t.payments.clear();
    for (const TPay& p : c.payments) {
      auto& payment = t.payments.emplace_back();
      payment.set_type(static_cast<proto::common::TPaymentTypeEnum>(p.type));
      payment.sum.FromCurrency(TCurrency::FromDouble(p.sum));
      payment.SetFieldHasValue(2, true);
    }
    if (c.taken > 0) {
      t.amounts.taken.FromCurrency(TCurrency::FromDouble(c.taken));
      t.amounts.SetFieldHasValue(2, true);
    }
    int code = 0;
    try {
      code = kkm->TradeOperation(r, TKKMOperator{}).ResultCode;
    } catch (const EOrdalisError& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(t.amounts.change.ToCurrency(), TCurrency::FromDouble(c.change));
      EXPECT_EQ(kkm->cash_sum - before, TCurrency::FromDouble(c.drawer));
      TCurrency cash;
      for (const auto& p : t.payments)
        if (p.type == proto::common::PAYMENT_CASH) cash += p.sum.ToCurrency();
      EXPECT_EQ(cash, TCurrency::FromDouble(c.cash_line));
    } else {
      EXPECT_EQ(kkm->cash_sum, before);
    }
    Release(kkm, c.code == 0);
  }
  ExpectConsistent("after the receipts");
}

// Answers the register cannot take: the receipt is made offline as if the connection had
// broken, the token in their header is not taken, the line says why, and the row waits in
// the queue. Answers it can take but that refuse re-sent documents for good let the rows
// leave the queue with their refusal.
TEST_P(EngineDocument, AnswersThatCannotBeTaken) {
  struct TCase {
    const char* what;
    TOfdSimFault fault;
    std::string line;  // the register log's line
  };
  auto fault = [](auto change) {
    TOfdSimFault f;
    f.times = 1;
    f.only_command = COMMAND_TICKET;
    change(f);
    return f;
  };
  const TCase cases[] = {
      {"another command", fault([](TOfdSimFault& f) { f.answer_command = COMMAND_REPORT; }),
       "Invalid OFD answer: it names the command 3 instead of 1"},
      {"no fiscal number", fault([](TOfdSimFault& f) { f.drop_part = true; }),
       "Invalid OFD answer: it accepts the receipt without a fiscal number"},
      {"a new token on a broken answer", fault([](TOfdSimFault& f) {
         f.drop_part = true;
         f.new_token = 99;
       }),
       "Invalid OFD answer: it accepts the receipt without a fiscal number"},
      {"no answer after the commit",
       fault([](TOfdSimFault& f) { f.breakage = TOfdSimBreak::CommitAndDrop; }),
       "OFD Connection error: [ESocketError]"},
      {"bytes that are no answer",
       fault([](TOfdSimFault& f) { f.breakage = TOfdSimBreak::Garbage; }),
       "Invalid OFD answer: the answer does not decode"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetFault(kOfdId, c.fault);
    auto kkm = Load();
    const std::uint32_t token = kkm->ofd_token;
    TRequest sale = CashSale(10);
    const TResultRecord r = kkm->TradeOperation(sale, TKKMOperator{});
    EXPECT_EQ(r.ResultCode, rcConnectionError) << r.ResultText;
    EXPECT_TRUE(kkm->is_offline);
    EXPECT_EQ(kkm->ofd_token, token);
    EXPECT_FALSE(sale.ticket.printed_document_number_old.empty());  // the offline number
    EXPECT_NE(ReadWholeFile(GetLogFileName("kkm_7")).find(c.line), std::string::npos);
    const TJournalRow row = Journal().back();
    EXPECT_TRUE(row.offline && !row.processed && !row.refused);
    Release(kkm, true);
    sim_->ClearFaults();
    Deliver();
    ExpectConsistent(c.what);
  }
}

TEST_P(EngineDocument, ResentDocumentsRefusedForGoodLeaveTheQueue) {
  {
    auto kkm = Load();
    kkm->is_offline = true;
    for (int i = 0; i < 3; ++i) {
      TRequest sale = CashSale(10 + i);
      ASSERT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
    }
    Release(kkm, true);
  }
  TOfdSimFault refuse;
  refuse.resend_result_code = 84;
  refuse.resend_result_text = "document refused";
  refuse.times = 2;
  sim_->SetFault(kOfdId, refuse);
  Deliver();
  auto kkm = Load();
  EXPECT_FALSE(kkm->is_offline);
  std::vector<std::int64_t> processed;
  for (const TJournalRow& r : Journal()) processed.push_back(r.processed ? 1 : 0);
  EXPECT_EQ(processed, (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_EQ(sim_->Documents(kOfdId).size(), 1u);  // the third; the first two were refused
  const std::string log = ReadWholeFile(GetLogFileName("kkm_7"));
  EXPECT_NE(log.find("CheckOfflineQueue: row 1 refused by the OFD: [84] document refused"),
            std::string::npos);
  EXPECT_NE(log.find("CheckOfflineQueue rows processed: 3 / 3"), std::string::npos);
  // The next sale goes online.
  TRequest sale = CashSale(5);
  EXPECT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
  EXPECT_FALSE(kkm->is_offline);
  Release(kkm, true);
}

// A closing whose token the OFD refuses is made offline: the shift closes with the
// register's own report, and the receipts after it belong to the next shift.
TEST_P(EngineDocument, ClosingWithARefusedTokenClosesTheShift) {
  auto kkm = Load();
  TRequest sale = CashSale(10);
  ASSERT_EQ(kkm->TradeOperation(sale, TKKMOperator{}).ResultCode, rcOk);
  TOfdSimFault token;
  token.result_code = 2;
  token.times = 1;
  sim_->SetFault(kOfdId, token);
  pr::TZXReport report;
  const TResultRecord r = kkm->ZXReport(pr::REPORT_Z, report, TKKMOperator{});
  EXPECT_EQ(r.ResultCode, rcInvalidToken);
  EXPECT_EQ(kkm->shift_state, ssClosed);
  EXPECT_EQ(kkm->fr_shift_number, 2);
  EXPECT_EQ(report.shift_number, 1u);
  EXPECT_EQ(report.cash_sum.ToCurrency(), TCurrency::FromUnits(10));
  EXPECT_TRUE(kkm->is_offline);
  Release(kkm, true);
}

// The OFD's view of the shift: another shift starts the document numbers again; a shift
// behind the register's own is a conflict and changes nothing.
TEST_P(EngineDocument, RegistrationDataReconcilesTheShift) {
  auto kkm = Load();
  kkm->fr_shift_number = 5;
  kkm->shift_document_number = 7;
  kkm->shift_state = ssOpened;
  kkm->shift_open_date = kT0;
  TOfdSimRegister reg = DefaultOfdSimRegister(kOfdId);
  reg.token = 1;
  reg.shift_number = 3;
  reg.shift_open = false;
  sim_->SetRegister(reg);
  EXPECT_EQ(kkm->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(kkm->fr_shift_number, 5);
  EXPECT_EQ(kkm->shift_document_number, 7);
  EXPECT_EQ(kkm->shift_state, ssOpened);
  EXPECT_NE(ReadWholeFile(GetLogFileName("kkm_7"))
                .find("is behind the register's shift 5; the OFD's counters are not taken"),
            std::string::npos);
  reg.shift_number = 6;
  reg.shift_open = true;
  sim_->SetRegister(reg);
  EXPECT_EQ(kkm->RequestRegInfo().ResultCode, rcOk);
  EXPECT_EQ(kkm->fr_shift_number, 6);
  EXPECT_EQ(kkm->shift_document_number, 1);
  EXPECT_EQ(kkm->shift_state, ssOpened);
  Release(kkm, false);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EngineDocument, ORDALIS_ENGINE_DRIVERS);

}  // namespace
}  // namespace ordalis::test
