// Receipts, money placements, shifts and reports of the register, against the in-process
// local OFD on 127.0.0.1: the receipt computation and its refusals, the drawer and the
// revenue, opening and closing shifts (with the automatic withdrawal and the 24-hour
// limit) and the figures of the register's own reports. Sockets: private namespace only.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine_test_util.h"
#include "test_net.h"
#include "uClock.h"
#include "uKKM.h"
#include "uKKM_Net.h"
#include "uOfdSimulator.h"
#include "uProtoJson.h"

namespace ordalis::test {
namespace {

using namespace proto::message;
namespace pr = proto::report;
namespace pt = proto::ticket;
namespace pc = proto::common;

// One id serves the simulator's register, kkm_->ofd_id and every simulator query below, so they
// all refer to one register.
constexpr std::uint32_t kOfdId = 7;
// The same token is given to the simulator's register and to kkm_->ofd_token in SetUp.
constexpr std::uint32_t kToken = 16909060;
// Every EngineShift test starts its manual clock here. Later moments are written as offsets with
// AddHours, and shift open and close dates are compared against this value.
const TDateTime kT0 = TDateTime::FromParts(2026, 6, 1, 10, 0, 0);

TCurrency Cur(double v) { return TCurrency::FromDouble(v); }

// A receipt line: a commodity (sum, section), a markup or a discount.
struct TLine {
  pt::TItemTypeEnum type;
  double sum;
  std::string section = "1";
  std::uint32_t tax_percent = 0;  // thousandths of a percent; 0: no tax
  // The absolute tax amount is written as given and is never derived from the percent. For
  // example, 200 at 12000 (12%) is passed as 24.
  double tax_sum = 0;
};
TLine Goods(double sum, std::string section = "1") {
  return {pt::ITEM_TYPE_COMMODITY, sum, std::move(section)};
}
TLine Markup(double sum) { return {pt::ITEM_TYPE_MARKUP, sum}; }
TLine Discount(double sum) { return {pt::ITEM_TYPE_DISCOUNT, sum}; }

// SetTax appends one tax entry, and only for a taxed line. Its types are fixed at 100, and its
// amount is marked as present and as included in the total sum.
void SetTax(proto::TProtoBufArray<pt::TTax>& taxes, const TLine& line) {
  if (line.tax_percent == 0) return;
  pt::TTax& tax = taxes.emplace_back();
  tax.set_tax_type(100);
  tax.set_taxation_type(100);
  tax.set_percent(line.tax_percent);
  tax.sum.FromCurrency(Cur(line.tax_sum));
  tax.SetFieldHasValue(4, true);
  tax.set_is_in_total_sum(true);
}

// Receipt builds a ticket request dated by the installed clock. Commodities get quantity 1000 and
// price equal to their sum. Markups and discounts fill the matching modifier. Payments keep the
// given order and type. The amounts get no figures here: TradeOperation computes total, taken and
// change, as the tests below check.
TRequest Receipt(pc::TOperationTypeEnum op, const std::vector<TLine>& lines,
                 const std::vector<std::pair<pc::TPaymentTypeEnum, double>>& payments,
                 std::uint32_t operator_code = 1, const std::string& operator_name = "Anna") {
  TRequest r;
  r.set_command(COMMAND_TICKET);
  auto& t = r.ticket;
  t.set_operation(op);
  t.date_time.FromDateTime(Now());
  t.operator_.set_code(operator_code);
  t.operator_.set_name(operator_name);
  for (const TLine& line : lines) {
    pt::TItem& item = t.items.emplace_back();
    item.set_type(line.type);
    if (line.type == pt::ITEM_TYPE_COMMODITY) {
      item.commodity.set_section_code(line.section);
      item.commodity.set_quantity(1000);
      item.commodity.price.FromCurrency(Cur(line.sum));
      item.commodity.sum.FromCurrency(Cur(line.sum));
      for (int f : {5, 6}) item.commodity.SetFieldHasValue(f, true);
      SetTax(item.commodity.taxes, line);
      // The commodity's taxes field counts as present only when SetTax actually added an entry.
      item.commodity.SetFieldHasValue(7, line.tax_percent != 0);
      item.SetFieldHasValue(2, true);
    } else {
      // This binds a reference to whichever modifier member the line's type selects, so the code
      // below fills a markup or a discount alike.
      pt::TModifier& m = line.type == pt::ITEM_TYPE_MARKUP ? item.markup : item.discount;
      m.sum.FromCurrency(Cur(line.sum));
      m.SetFieldHasValue(2, true);
      SetTax(m.taxes, line);
      m.SetFieldHasValue(3, line.tax_percent != 0);
      // A markup and a discount mark different item fields as present, matching the member that
      // was filled.
      item.SetFieldHasValue(line.type == pt::ITEM_TYPE_MARKUP ? 4 : 6, true);
    }
  }
  for (const auto& [type, sum] : payments) {
    pt::TPayment& p = t.payments.emplace_back();
    p.set_type(type);
    p.sum.FromCurrency(Cur(sum));
    p.SetFieldHasValue(2, true);
  }
  t.amounts.SetFieldHasValue(1, true);
  for (int f : {2, 3, 4, 5, 6, 8}) t.SetFieldHasValue(f, true);
  r.SetFieldHasValue(2, true);
  return r;
}

// JournalRequests reads every journal row in ID order through the default connection and decodes
// each request_data blob. When `commands` is given, it receives each row's command column in the
// same order, so commands[i] belongs to the i-th returned request.
std::vector<TRequest> JournalRequests(std::vector<std::int64_t>* commands = nullptr) {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q, "SELECT * FROM `operations` ORDER BY `ID`");
  std::vector<TRequest> out;
  for (q.First(); !q.Eof(); q.Next()) {
    TRequest r;
    r.LoadFromBytes(q.FieldAsBlob("request_data"));
    if (commands != nullptr) commands->push_back(q.FieldAsInt("command"));
    out.push_back(std::move(r));
  }
  return out;
}

// {operation, count, sum} of a report list, for whole-list comparisons.
struct TOp {
  int operation;
  std::uint32_t count;
  double sum;
  bool operator==(const TOp&) const = default;
};
// Ops keeps the list order, so a comparison also checks the order in which the report lists
// operations.
std::vector<TOp> Ops(const proto::TProtoBufArray<pr::TOperation>& list) {
  std::vector<TOp> out;
  for (const auto& o : list) out.push_back({o.operation, o.count, o.sum.ToCurrency().ToDouble()});
  return out;
}
// gtest uses PrintTo to show a TOp readably in failure messages.
void PrintTo(const TOp& o, std::ostream* os) {
  *os << "{" << o.operation << ", " << o.count << ", " << o.sum << "}";
}

class EngineShift : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
    ASSERT_TRUE(PrepareEngineDatabase(dbSQLite));
    clock_.Set(kT0.ToUnixMs());
    SetClock(&clock_);
    // The register's log is removed first, so Log() reads only the lines written by this test.
    std::filesystem::remove(GetLogFileName("kkm_7"));
    TOfdSimOptions options;
    // Port 0 lets the simulator choose its port, which is read back with Port() when the OFD
    // record is filled below.
    options.port = 0;
    sim_ = std::make_unique<TOfdSimulator>(options);
    sim_->Start();
    TOfdSimRegister reg = DefaultOfdSimRegister(kOfdId);
    reg.token = kToken;
    sim_->SetRegister(reg);

    kkm_ = std::make_unique<TKKMObject>();
    kkm_->ID = 1;
    kkm_->ofd_id = kOfdId;
    kkm_->ofd_token = kToken;
    kkm_->reg_info = std::make_unique<proto::service::TRegInfo>();
    kkm_->reg_info->kkm.set_fns_kkm_id("000000000007");
    // This tax number is the register's own. The customer test reuses it to provoke
    // rcSameTaxpayerAndCustomer.
    kkm_->reg_info->org.set_inn("123456789012");
    kkm_->SetDBConnectionName(kOrdalisDBConnection);
    // The host goes into the record Base64-encoded. Tests that need an unreachable OFD change
    // ofd_.port and call SetOFD again.
    ofd_.host = Base64Encode("127.0.0.1");
    ofd_.port = sim_->Port();
    kkm_->SetOFD(ofd_);
  }
  // TearDown detaches the database before the register is destroyed, then stops the simulator and
  // removes the manual clock so that it does not outlive the test.
  void TearDown() override {
    if (kkm_) kkm_->SetDBConnectionName("");
    kkm_.reset();
    if (sim_) sim_->Stop();
    SetClock(nullptr);
  }
  // Trade discards the request after the call. Tests that inspect the computed receipt call
  // TradeOperation with a local request instead.
  TResultRecord Trade(TRequest request) { return kkm_->TradeOperation(request, op_); }
  // Sent returns how many requests of one command the simulator received for this register.
  std::uint32_t Sent(int command) { return sim_->RequestCount(kOfdId, command); }
  std::string Log() { return ReadWholeFile(GetLogFileName("kkm_7")); }

  TManualClock clock_;
  std::unique_ptr<TOfdSimulator> sim_;
  std::unique_ptr<TKKMObject> kkm_;
  TOfdRecord ofd_;
  // op_ is the operator passed to operations. Its id and name match Receipt's default operator
  // code and name.
  TKKMOperator op_ = [] {
    TKKMOperator op;
    op.id = 1;
    op.name = "Anna";
    return op;
  }();
};

// ---------------------------------------------------------------------------------------
// The receipt computation

TEST_F(EngineShift, CashOverTotalGivesChangeAndTheDrawerTakesTheTotal) {
  // 3500 of goods paid with 5000 in cash gives total 3500, taken 5000 and change 1500. The cash
  // payment is rewritten to 3500. The drawer, the revenue and the sell slot of the non-nullable
  // sums each grow by 3500, and this is document 1 of shift 1.
  TRequest request = Receipt(pc::OPERATION_SELL, {Goods(3500)}, {{pc::PAYMENT_CASH, 5000}});
  ASSERT_EQ(kkm_->TradeOperation(request, op_).ResultCode, rcOk);
  const auto& a = request.ticket.amounts;
  EXPECT_EQ(a.total.ToCurrency(), Cur(3500));
  EXPECT_EQ(a.taken.ToCurrency(), Cur(5000));
  EXPECT_TRUE(a.GetFieldHasValue(2));
  EXPECT_EQ(a.change.ToCurrency(), Cur(1500));
  EXPECT_TRUE(a.GetFieldHasValue(3));
  EXPECT_EQ(request.ticket.payments[0].sum.ToCurrency(), Cur(3500));
  EXPECT_EQ(request.ticket.fr_shift_number, 1u);
  EXPECT_EQ(request.ticket.shift_document_number, 1u);
  EXPECT_EQ(kkm_->cash_sum, Cur(3500));
  EXPECT_EQ(kkm_->revenue, Cur(3500));
  EXPECT_EQ(kkm_->non_nullable_sums, (TSimpleNonNullableSum{0, 0, 3500, 0}));
  // What the OFD received is the computed receipt.
  const auto last = sim_->LastRequest(kOfdId);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->request.ticket.amounts.change.ToCurrency(), Cur(1500));
}

// The two cash entries (2000 + 3000) merge into one entry placed before the card. It holds the net
// cash 3500 − 500 = 3000. Taken stays 5000, the cash handed over, and change is 5000 − 3000 =
// 2000. The drawer gains only 3000.
TEST_F(EngineShift, SeveralCashEntriesBecomeOneWithTheNetCash) {
  TRequest request =
      Receipt(pc::OPERATION_SELL, {Goods(3500)},
              {{pc::PAYMENT_CASH, 2000}, {pc::PAYMENT_CARD, 500}, {pc::PAYMENT_CASH, 3000}});
  ASSERT_EQ(kkm_->TradeOperation(request, op_).ResultCode, rcOk);
  const auto& payments = request.ticket.payments;
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(payments[0].type, pc::PAYMENT_CASH);
  EXPECT_EQ(payments[0].sum.ToCurrency(), Cur(3000));
  EXPECT_EQ(payments[1].type, pc::PAYMENT_CARD);
  EXPECT_EQ(request.ticket.amounts.taken.ToCurrency(), Cur(5000));
  EXPECT_EQ(request.ticket.amounts.change.ToCurrency(), Cur(2000));
  EXPECT_EQ(kkm_->cash_sum, Cur(3000));
}

// Each case must throw EOrdalisError with its code. After every refusal the queue must be empty
// again, which means the operation released its place even while throwing.
TEST_F(EngineShift, ReceiptRefusalsLeaveNothingSentOrJournaled) {
  struct {
    const char* name;
    pc::TOperationTypeEnum op;
    std::vector<TLine> lines;
    std::vector<std::pair<pc::TPaymentTypeEnum, double>> payments;
    int code;
  } cases[] = {
      {"card over total", pc::OPERATION_SELL, {Goods(3500)}, {{pc::PAYMENT_CARD, 4000}}, 55},
      {"paid below total",
       pc::OPERATION_SELL,
       {Goods(3500)},
       {{pc::PAYMENT_CASH, 1000}, {pc::PAYMENT_CARD, 2000}},
       57},
      {"purchase beyond the drawer",
       pc::OPERATION_BUY,
       {Goods(3500)},
       {{pc::PAYMENT_CASH, 3500}},
       58},
      {"sale return beyond the drawer",
       pc::OPERATION_SELL_RETURN,
       {Goods(3500)},
       {{pc::PAYMENT_CASH, 3500}},
       58},
      {"markup and discount on one line",
       pc::OPERATION_SELL,
       {Goods(100), Markup(5), Discount(3)},
       {{pc::PAYMENT_CASH, 200}},
       65},
      {"discount not below the goods",
       pc::OPERATION_SELL,
       {Goods(100), Discount(100)},
       {{pc::PAYMENT_CASH, 100}},
       59},
  };
  // With 1000 in the drawer, paying out 3500 for a purchase or a sale return cannot be covered.
  kkm_->cash_sum = Cur(1000);
  for (const auto& c : cases) {
    TRequest request = Receipt(c.op, c.lines, c.payments);
    try {
      kkm_->TradeOperation(request, op_);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EOrdalisError& e) {
      EXPECT_EQ(e.Code(), c.code) << c.name;
    }
    EXPECT_EQ(kkm_->GetOperationQueueLength(), 0u) << c.name;  // the place was given back
  }
  EXPECT_EQ(Sent(COMMAND_TICKET), 0u);
  EXPECT_TRUE(JournalRequests().empty());
  EXPECT_EQ(kkm_->cash_sum, Cur(1000));
  // No refused receipt consumed a document number, so the next document is still 1.
  EXPECT_EQ(kkm_->shift_document_number, 1);

  // The purchase refused above goes through as a sale.
  EXPECT_EQ(
      Trade(Receipt(pc::OPERATION_SELL, {Goods(3500)}, {{pc::PAYMENT_CASH, 3500}})).ResultCode,
      rcOk);
  // 1000 + 3500 = 4500: a sale adds its cash to the drawer.
  EXPECT_EQ(kkm_->cash_sum, Cur(4500));
}

TEST_F(EngineShift, RevenueAndDrawerPerOperation) {
  // Each receipt: 100 of goods with a 10 discount (total 90), paid 90 in cash.
  struct {
    pc::TOperationTypeEnum op;
    double cash, revenue;
  } cases[] = {
      {pc::OPERATION_SELL, 1090, 590},
      {pc::OPERATION_BUY_RETURN, 1090, 590},
      {pc::OPERATION_BUY, 910, 410},
      {pc::OPERATION_SELL_RETURN, 910, 400},  // lowered by the goods, not the total
  };
  for (const auto& c : cases) {
    kkm_->cash_sum = Cur(1000);
    kkm_->revenue = Cur(500);
    // Every slot starts at 1, so the check below shows that only the operation's own slot moves:
    // it goes from 1 to 91, which is the goods 100 less the discount 10.
    kkm_->non_nullable_sums = {1, 1, 1, 1};
    ASSERT_EQ(Trade(Receipt(c.op, {Goods(100), Discount(10)}, {{pc::PAYMENT_CASH, 90}})).ResultCode,
              rcOk);
    EXPECT_EQ(kkm_->cash_sum, Cur(c.cash)) << int(c.op);
    EXPECT_EQ(kkm_->revenue, Cur(c.revenue)) << int(c.op);
    TSimpleNonNullableSum sums{1, 1, 1, 1};
    sums[c.op] = 91;
    EXPECT_EQ(kkm_->non_nullable_sums, sums) << int(c.op);
  }
}

// The customer's number equals the organization's tax number set in SetUp, so the receipt is
// refused by exception.
TEST_F(EngineShift, CustomerWithTheRegistersOwnTaxNumberIsRefused) {
  TRequest request = Receipt(pc::OPERATION_SELL, {Goods(10)}, {{pc::PAYMENT_CASH, 10}});
  request.ticket.extension_options.set_customer_iin_or_bin("123456789012");
  request.ticket.SetFieldHasValue(9, true);
  try {
    kkm_->TradeOperation(request, op_);
    ADD_FAILURE() << "no error";
  } catch (const EOrdalisError& e) {
    EXPECT_EQ(e.Code(), rcSameTaxpayerAndCustomer);
  }
}

// ---------------------------------------------------------------------------------------
// Money placements

TEST_F(EngineShift, DepositFollowsTheProtocolAmount) {
  // 12.34567 is rounded to 12.35, both in the drawer and in the sent request. ResultText is JSON
  // in which the sum is split into bills 12 and coins 35.
  const TResultRecord r = kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_DEPOSIT, Cur(12.34567), op_);
  ASSERT_EQ(r.ResultCode, rcOk) << r.ResultText;
  EXPECT_EQ(kkm_->cash_sum, Cur(12.35));
  const auto last = sim_->LastRequest(kOfdId);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->request.money_placement.sum.ToCurrency(), Cur(12.35));
  const auto body = nlohmann::ordered_json::parse(r.ResultText);
  EXPECT_EQ(body["sum"], nlohmann::ordered_json::parse(R"({"bills":12,"coins":35})"));
  EXPECT_EQ(body["operation"], 0);
  EXPECT_EQ(body["fr_shift_number"], 1);
  EXPECT_EQ(body["printed_document_number"], 1);
  EXPECT_EQ(kkm_->shift_state, ssOpened);  // a placement opens the shift
  // The placement took document 1 and opened the shift, so the next document is 2.
  EXPECT_EQ(kkm_->shift_document_number, 2);
}

TEST_F(EngineShift, WithdrawalBeyondCashIsRefusedWithoutSending) {
  kkm_->cash_sum = Cur(100);
  // 100.01 against a drawer of 100 is refused through the result record, not by exception. Nothing
  // is sent or journaled, and the drawer is unchanged.
  const TResultRecord r = kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_WITHDRAWAL, Cur(100.01), op_);
  EXPECT_EQ(r.ResultCode, rcNotEnoughCash);
  EXPECT_EQ(r.ResultText, "not_enough_cash");
  EXPECT_EQ(r.OFDResultCode, 14);
  EXPECT_EQ(r.OFDResultText, "Protocol error: Not enough cash");
  EXPECT_EQ(Sent(COMMAND_MONEY_PLACEMENT), 0u);
  EXPECT_TRUE(JournalRequests().empty());
  EXPECT_EQ(kkm_->cash_sum, Cur(100));

  const TResultRecord negative = kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_DEPOSIT, Cur(-1), op_);
  EXPECT_EQ(negative.ResultCode, rcMoneyValueIsNegative);
  EXPECT_EQ(negative.ResultText, "money_value_is_negative");

  // Exactly the drawer's 100 is accepted and empties it, so the limit includes equality.
  EXPECT_EQ(kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_WITHDRAWAL, Cur(100), op_).ResultCode, rcOk);
  EXPECT_EQ(kkm_->cash_sum, TCurrency());
}

// ---------------------------------------------------------------------------------------
// Shifts

TEST_F(EngineShift, FirstReceiptOpensZClosesAndAdvances) {
  EXPECT_EQ(kkm_->shift_state, ssClosed);
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {Goods(300)}, {{pc::PAYMENT_CASH, 300}})).ResultCode,
            rcOk);
  EXPECT_EQ(kkm_->shift_state, ssOpened);
  EXPECT_EQ(kkm_->shift_open_date, kT0);
  // The log shows the previous opening date being replaced when the first receipt opens the shift.
  EXPECT_NE(Log().find("shift_open_date changed: 1899-12-30 00:00:00\r\n"), std::string::npos);

  clock_.Set(kT0.AddHours(2).ToUnixMs());
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {Goods(200)}, {{pc::PAYMENT_CASH, 200}})).ResultCode,
            rcOk);
  EXPECT_EQ(kkm_->shift_open_date, kT0);  // an open shift keeps its opening time
  EXPECT_NE(Log().find("shift_open_date NOT CHANGED!\r\n"), std::string::npos);

  clock_.Set(kT0.AddHours(3).ToUnixMs());
  pr::TZXReport report;
  // ZXReport is given an empty operator, yet the closing request carries the name
  // "auto_close_shift". printed_document_number is 3, coming after the two receipts numbered 1 and
  // 2.
  const TResultRecord r = kkm_->ZXReport(pr::REPORT_Z, report, TKKMOperator{});
  ASSERT_EQ(r.ResultCode, rcOk) << r.ResultText;
  EXPECT_EQ(Sent(COMMAND_CLOSE_SHIFT), 1u);
  EXPECT_EQ(report.shift_number, 1u);  // the OFD's Z report of the closed shift
  EXPECT_EQ(kkm_->shift_state, ssClosed);
  EXPECT_EQ(kkm_->fr_shift_number, 2);
  EXPECT_EQ(kkm_->shift_document_number, 1);
  EXPECT_EQ(kkm_->revenue, TCurrency());
  // The Z report clears the revenue, but the drawer keeps its 300 + 200 = 500. The start-of-shift
  // sums take over the current sell slot of 500.
  EXPECT_EQ(kkm_->cash_sum, Cur(500));  // the drawer keeps its cash
  EXPECT_EQ(kkm_->start_shift_non_nullable_sums, (TSimpleNonNullableSum{0, 0, 500, 0}));
  EXPECT_EQ(kkm_->shift_close_date, kT0.AddHours(3));

  const auto closing = sim_->LastRequest(kOfdId)->request.close_shift;
  EXPECT_EQ(closing.operator_.name, "auto_close_shift");
  EXPECT_EQ(closing.printed_document_number, 3u);
  EXPECT_EQ(closing.z_report.cash_sum.ToCurrency(), Cur(500));
  EXPECT_FALSE(closing.GetFieldHasValue(4));  // no withdrawal asked for

  // The next receipt opens shift 2 with document 1.
  TRequest next = Receipt(pc::OPERATION_SELL, {Goods(1)}, {{pc::PAYMENT_CASH, 1}});
  ASSERT_EQ(kkm_->TradeOperation(next, op_).ResultCode, rcOk);
  EXPECT_EQ(next.ticket.fr_shift_number, 2u);
  EXPECT_EQ(next.ticket.shift_document_number, 1u);
}

TEST_F(EngineShift, AutomaticWithdrawalBeforeClosing) {
  // With auto_withdraw_money set, a Z report first withdraws the whole drawer. It does so only
  // when there is cash, as the first call shows.
  kkm_->auto_withdraw_money = true;
  // Without cash nothing is withdrawn.
  pr::TZXReport report;
  ASSERT_EQ(kkm_->ZXReport(pr::REPORT_Z, report, op_).ResultCode, rcOk);
  EXPECT_EQ(Sent(COMMAND_MONEY_PLACEMENT), 0u);

  kkm_->cash_sum = Cur(250);
  ASSERT_EQ(kkm_->ZXReport(pr::REPORT_Z, report, op_).ResultCode, rcOk);
  std::vector<std::int64_t> commands;
  const auto rows = JournalRequests(&commands);
  // The journal holds the first closing, then the withdrawal of 250, then the second closing. The
  // second closing reports an empty drawer and the caller's name. Each Z report advanced the
  // shift, from 1 to 3.
  ASSERT_EQ(commands, (std::vector<std::int64_t>{2, 6, 2}));
  EXPECT_EQ(rows[1].money_placement.operation, pr::MONEY_PLACEMENT_WITHDRAWAL);
  EXPECT_EQ(rows[1].money_placement.sum.ToCurrency(), Cur(250));
  EXPECT_TRUE(rows[2].close_shift.withdraw_money);
  EXPECT_EQ(rows[2].close_shift.z_report.cash_sum.ToCurrency(), TCurrency());
  EXPECT_EQ(rows[2].close_shift.operator_.name, "Anna");
  EXPECT_EQ(kkm_->cash_sum, TCurrency());
  EXPECT_EQ(kkm_->fr_shift_number, 3);  // a Z report closes even an empty shift

  // A refused withdrawal keeps the shift open and sends no closing.
  kkm_->cash_sum = Cur(10);
  // The simulator refuses exactly one request with result code 3. That request is the withdrawal,
  // so ZXReport ends with rcInvalidOfdResponse, no third closing is sent and the shift number
  // stays 3.
  TOfdSimFault fault;
  fault.result_code = 3;
  fault.times = 1;
  sim_->SetFault(kOfdId, fault);
  const TResultRecord r = kkm_->ZXReport(pr::REPORT_Z, report, op_);
  EXPECT_EQ(r.ResultCode, rcInvalidOfdResponse);
  EXPECT_EQ(Sent(COMMAND_CLOSE_SHIFT), 2u);
  EXPECT_EQ(kkm_->fr_shift_number, 3);
}

// At exactly 24 hours after the opening, the receipt first closes the old shift and is then sent.
// It becomes document 1 of shift 2, which opens at the new time. Revenue restarts at 20, while the
// drawer holds 10 + 20 = 30.
TEST_F(EngineShift, ShiftOpenForADayClosesBeforeTheReceipt) {
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {Goods(10)}, {{pc::PAYMENT_CASH, 10}})).ResultCode,
            rcOk);
  clock_.Set(kT0.AddHours(24).ToUnixMs());
  TRequest late = Receipt(pc::OPERATION_SELL, {Goods(20)}, {{pc::PAYMENT_CASH, 20}});
  ASSERT_EQ(kkm_->TradeOperation(late, op_).ResultCode, rcOk);
  EXPECT_EQ(Sent(COMMAND_CLOSE_SHIFT), 1u);
  EXPECT_EQ(sim_->LastRequest(kOfdId)->request.command, COMMAND_TICKET);
  EXPECT_EQ(late.ticket.fr_shift_number, 2u);
  EXPECT_EQ(late.ticket.shift_document_number, 1u);
  EXPECT_EQ(kkm_->shift_open_date, kT0.AddHours(24));
  EXPECT_EQ(kkm_->revenue, Cur(20));
  EXPECT_EQ(kkm_->cash_sum, Cur(30));
}

// ---------------------------------------------------------------------------------------
// Reports

TEST_F(EngineShift, ReportFiguresFromReceiptsPlacementsAndAnOfflineReceipt) {
  // Worked figures: the deposit is 1000. Receipt 1 is A 100 − 10 + B 50 = 140, with change 60.
  // Receipt 2 is taxed A 200 − 100 = 100, paid by card. The withdrawal is 40. The offline purchase
  // is 30.
  ASSERT_EQ(kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_DEPOSIT, Cur(1000), op_).ResultCode, rcOk);
  // 100 + 50, a 10 discount on the first line, paid 200 in cash: change 60.
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {Goods(100, "A"), Discount(10), Goods(50, "B")},
                          {{pc::PAYMENT_CASH, 200}}))
                .ResultCode,
            rcOk);
  TLine taxed = Goods(200, "A");
  taxed.tax_percent = 12000;
  taxed.tax_sum = 24;
  TLine taxed_discount = Discount(100);
  taxed_discount.tax_percent = 12000;
  taxed_discount.tax_sum = 12;
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {taxed, taxed_discount}, {{pc::PAYMENT_CARD, 100}}, 2,
                          "Anna"))
                .ResultCode,
            rcOk);
  ASSERT_EQ(kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_WITHDRAWAL, Cur(40), op_).ResultCode, rcOk);
  // The OFD is unreachable for the last receipt: it is made offline.
  ofd_.port = 1;
  kkm_->SetOFD(ofd_);
  ASSERT_EQ(
      Trade(Receipt(pc::OPERATION_BUY, {Goods(30, "A")}, {{pc::PAYMENT_CASH, 30}})).ResultCode,
      rcConnectionError);

  TResultRecord r;
  pr::TZXReport report;
  kkm_->BuildZXReport(r, report, pr::REPORT_X);
  ASSERT_EQ(r.ResultCode, rcOk);
  EXPECT_EQ(r.OFDResultCode, 0);
  EXPECT_EQ(report.shift_number, 1u);
  EXPECT_EQ(report.open_shift_time.ToDateTime(), kT0);
  // Year 1970 is what the report carries for the close time while the shift is still open.
  EXPECT_EQ(report.close_shift_time.date.year, 1970u);  // an X report of an open shift
  // Sales count 3 commodity lines, 100 + 50 + 200 = 350. Discounts are 10 + 100 = 110. Total
  // results take the receipt totals, 140 + 100 = 240.
  EXPECT_EQ(Ops(report.operations), (std::vector<TOp>{{0, 1, 30}, {2, 3, 350}}));
  EXPECT_EQ(Ops(report.discounts), (std::vector<TOp>{{2, 2, 110}}));
  EXPECT_TRUE(report.markups.empty());
  EXPECT_FALSE(report.GetFieldHasValue(6));
  EXPECT_EQ(Ops(report.total_result), (std::vector<TOp>{{0, 1, 30}, {2, 3, 240}}));
  ASSERT_EQ(report.ticket_operations.size(), 2u);
  const auto& buy = report.ticket_operations[0];
  EXPECT_EQ(buy.operation, pc::OPERATION_BUY);
  EXPECT_EQ(buy.offline_count, 1u);
  const auto& sell = report.ticket_operations[1];
  EXPECT_EQ(sell.tickets_total_count, 2u);
  EXPECT_EQ(sell.tickets_count, 2u);
  EXPECT_EQ(sell.tickets_sum.ToCurrency(), Cur(240));
  EXPECT_EQ(sell.change_sum.ToCurrency(), Cur(60));
  EXPECT_EQ(sell.offline_count, 0u);
  ASSERT_EQ(sell.payments.size(), 2u);
  EXPECT_EQ(sell.payments[0].payment, pc::PAYMENT_CASH);
  EXPECT_EQ(sell.payments[0].sum.ToCurrency(), Cur(140));  // the net cash kept in the receipt
  EXPECT_EQ(sell.payments[1].payment, pc::PAYMENT_CARD);
  EXPECT_EQ(sell.payments[1].count, 1u);
  ASSERT_EQ(report.money_placements.size(), 2u);
  EXPECT_EQ(report.money_placements[0].operations_sum.ToCurrency(), Cur(1000));
  EXPECT_EQ(report.money_placements[1].operations_count, 1u);
  EXPECT_EQ(report.money_placements[1].operations_sum.ToCurrency(), Cur(40));
  // The discount's tax is taken back out of the rate's figures.
  ASSERT_EQ(report.taxes.size(), 1u);
  EXPECT_EQ(report.taxes[0].percent, 12000u);
  const auto& tax = report.taxes[0].operations[0];
  // Turnover is 200 − 100 = 100, the tax is 24 − 12 = 12, and the turnover without tax is 100 − 12
  // = 88.
  EXPECT_EQ(tax.turnover.ToCurrency(), Cur(100));
  EXPECT_EQ(tax.sum.ToCurrency(), Cur(12));
  EXPECT_EQ(tax.turnover_without_tax.ToCurrency(), Cur(88));
  // Sections: A has the three lines of A (sale and purchase apart), B one.
  ASSERT_EQ(report.sections.size(), 3u);
  EXPECT_EQ(report.sections[0].section_code, "A");
  EXPECT_EQ(Ops(report.sections[0].operations), (std::vector<TOp>{{0, 1, 30}}));
  // Sections list A's purchase and A's sales apart: the sales are 100 + 200 = 300 over two lines,
  // and B comes last.
  EXPECT_EQ(Ops(report.sections[1].operations), (std::vector<TOp>{{2, 2, 300}}));
  EXPECT_EQ(report.sections[2].section_code, "B");
  // The drawer is 1000 + 140 − 40 − 30 = 1070. The offline purchase still takes its cash out.
  EXPECT_EQ(report.cash_sum.ToCurrency(), Cur(1000 + 140 - 40 - 30));
  EXPECT_EQ(report.revenue.sum.ToCurrency(), Cur(240 - 30));
  EXPECT_FALSE(report.revenue.is_negative);
  EXPECT_EQ(report.checksum.size(), 32u);
  // The checksum depends on register, type, shift and second only.
  pr::TZXReport again;
  // The second build happens at the same clock second, so the checksum must not change.
  kkm_->BuildZXReport(r, again, pr::REPORT_X);
  EXPECT_EQ(again.checksum, report.checksum);
}

TEST_F(EngineShift, XReportIsSentAndTheEmptyShiftListsTheTotalCounts) {
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {Goods(10)}, {{pc::PAYMENT_CASH, 10}})).ResultCode,
            rcOk);
  pr::TZXReport z;
  ASSERT_EQ(kkm_->ZXReport(pr::REPORT_Z, z, op_).ResultCode, rcOk);

  pr::TZXReport report;
  // The X report is sent to the OFD as a report command and takes document 1 of the new shift 2.
  // Its operation and section lists are empty, but the sell entry keeps its total count of 1 from
  // shift 1 with a shift count of 0.
  const TResultRecord r = kkm_->ZXReport(pr::REPORT_X, report, op_);
  ASSERT_EQ(r.ResultCode, rcOk) << r.ResultText;
  EXPECT_EQ(Sent(COMMAND_REPORT), 1u);
  EXPECT_EQ(kkm_->shift_document_number, 2);  // the X report used a document number
  const auto sent = sim_->LastRequest(kOfdId)->request.report;
  EXPECT_EQ(sent.report, pr::REPORT_X);
  const auto& own = sent.zx_report;
  EXPECT_EQ(own.shift_number, 2u);
  EXPECT_TRUE(own.operations.empty());
  EXPECT_TRUE(own.sections.empty());
  ASSERT_EQ(own.ticket_operations.size(), 1u);  // sales were made, in an earlier shift
  EXPECT_EQ(own.ticket_operations[0].operation, pc::OPERATION_SELL);
  EXPECT_EQ(own.ticket_operations[0].tickets_total_count, 1u);
  EXPECT_EQ(own.ticket_operations[0].tickets_count, 0u);
  EXPECT_EQ(own.non_nullable_sums.size(), 1u);
  EXPECT_EQ(own.start_shift_non_nullable_sums.size(), 1u);
  // The Z report ran at kT0 because the clock was never advanced.
  EXPECT_EQ(own.close_shift_time.ToDateTime(), kT0);  // the shift is closed, nothing opened it
}

TEST_F(EngineShift, SectionAndOperatorReportsAreOnlyJournaled) {
  ASSERT_EQ(
      Trade(Receipt(pc::OPERATION_SELL, {Goods(10, "S1")}, {{pc::PAYMENT_CASH, 10}}, 1, "Anna"))
          .ResultCode,
      rcOk);
  ASSERT_EQ(
      Trade(Receipt(pc::OPERATION_SELL, {Goods(20, "S1")}, {{pc::PAYMENT_CASH, 20}}, 2, "Anna"))
          .ResultCode,
      rcOk);
  const auto sent_before = sim_->RequestCount(kOfdId, COMMAND_TICKET);
  pr::TZXReport sections, again, operators;
  // Section and operator reports are journaled but neither sent nor numbered. The document number
  // stays at 3, following the two receipts numbered 1 and 2.
  ASSERT_EQ(kkm_->ZXReport(pr::REPORT_SECTIONS, sections, op_).ResultCode, rcOk);
  ASSERT_EQ(kkm_->ZXReport(pr::REPORT_SECTIONS, again, op_).ResultCode, rcOk);
  const TResultRecord r = kkm_->ZXReport(pr::REPORT_OPERATORS, operators, op_);
  ASSERT_EQ(r.ResultCode, rcOk);
  EXPECT_EQ(r.OFDResultCode, 0);
  EXPECT_EQ(sim_->RequestCount(kOfdId, COMMAND_TICKET), sent_before);
  EXPECT_EQ(Sent(COMMAND_REPORT), 0u);
  EXPECT_EQ(kkm_->shift_document_number, 3);

  ASSERT_EQ(sections.sections.size(), 1u);
  EXPECT_EQ(sections.sections[0].section_code, "S1");
  EXPECT_EQ(Ops(sections.sections[0].operations), (std::vector<TOp>{{2, 2, 30}}));
  ASSERT_EQ(operators.sections.size(), 2u);
  // The operators report reuses the section list with codes formatted as "[code] name". Two codes
  // that share a name stay separate.
  EXPECT_EQ(operators.sections[0].section_code, "[1] Anna");
  EXPECT_EQ(operators.sections[1].section_code, "[2] Anna");

  std::vector<std::int64_t> commands;
  const auto rows = JournalRequests(&commands);
  // The two receipts are followed by three report rows, one for each of the three calls.
  ASSERT_EQ(commands, (std::vector<std::int64_t>{1, 1, 128, 128, 128}));
  EXPECT_EQ(rows[2].report.report, pr::REPORT_SECTIONS);
  EXPECT_EQ(rows[4].report.report, pr::REPORT_OPERATORS);
  EXPECT_EQ(kkm_->GetLastShiftNumber(), 1u);
  EXPECT_EQ(kkm_->GetLastDocumentNumber(), 3u);
  EXPECT_EQ(Log().find("UNKNOWN_COMMAND_TYPE"), std::string::npos);  // never sent
}

TEST_F(EngineShift, ReportAmountBelowZeroEndsTheXReportWithItsCode) {
  // This drawer value is set directly. The X report fails with the negative-amount code and sends
  // nothing, and the catch in ZXReport logs the exception and still gives back the queue place.
  kkm_->cash_sum = Cur(-5);  // no protocol amount can carry it
  pr::TZXReport report;
  const TResultRecord r = kkm_->ZXReport(pr::REPORT_X, report, op_);
  EXPECT_EQ(r.ResultCode, rcMoneyValueIsNegative);
  EXPECT_EQ(r.ResultText, "money_value_is_negative");
  EXPECT_EQ(Sent(COMMAND_REPORT), 0u);
  EXPECT_EQ(kkm_->GetOperationQueueLength(), 0u);
  EXPECT_NE(Log().find("TKKMObject.ZXReport exception: [EOrdalisError] "), std::string::npos);
}

TEST_F(EngineShift, BusyQueueRefusesEveryOperationWithoutSending) {
  // With a 30 ms limit and a holder that never clears, each operation times out in turn and
  // reports busy. Each gives its own place back, leaving only the holder. Nothing is journaled.
  kkm_->SetQueueWaitLimitForTests(std::chrono::milliseconds(30));
  const std::uint32_t holder = kkm_->GetQueueID();
  pr::TZXReport report;
  const TResultRecord results[] = {
      Trade(Receipt(pc::OPERATION_SELL, {Goods(10)}, {{pc::PAYMENT_CASH, 10}})),
      kkm_->MoneyPlacement(pr::MONEY_PLACEMENT_DEPOSIT, Cur(10), op_),
      kkm_->ZXReport(pr::REPORT_X, report, op_),
  };
  for (const auto& r : results) {
    EXPECT_EQ(r.ResultCode, rcKKMIsBusyTooLong);
    EXPECT_EQ(r.ResultText, "kkm_is_busy_too_long");
  }
  EXPECT_EQ(kkm_->GetOperationQueueLength(), 1u);  // only the holder is left
  kkm_->ClearQueueID(holder);
  EXPECT_TRUE(JournalRequests().empty());
}

TEST_F(EngineShift, OfflineZReportClosesLocallyWithTheRegistersOwnReport) {
  ASSERT_EQ(Trade(Receipt(pc::OPERATION_SELL, {Goods(70)}, {{pc::PAYMENT_CASH, 70}})).ResultCode,
            rcOk);
  // With the OFD unreachable, the Z report returns rcConnectionError but still closes the shift
  // locally. It fills the report from the register's own journal (the 70 sale), advances to shift
  // 2 and marks the register offline.
  ofd_.port = 1;
  kkm_->SetOFD(ofd_);
  pr::TZXReport report;
  const TResultRecord r = kkm_->ZXReport(pr::REPORT_Z, report, op_);
  EXPECT_EQ(r.ResultCode, rcConnectionError);
  EXPECT_EQ(report.shift_number, 1u);
  ASSERT_EQ(report.ticket_operations.size(), 1u);
  EXPECT_EQ(report.ticket_operations[0].tickets_sum.ToCurrency(), Cur(70));
  EXPECT_EQ(kkm_->fr_shift_number, 2);
  EXPECT_EQ(kkm_->shift_state, ssClosed);
  EXPECT_TRUE(kkm_->is_offline);
}

}  // namespace
}  // namespace ordalis::test
