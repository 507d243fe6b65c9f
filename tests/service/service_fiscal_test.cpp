// Fiscal operations on the service side: the receipt request as a protocol ticket, the
// answer bodies, and TradeOperation, MoneyPlacement and ZXReport against the local OFD.
#include <atomic>
#include <functional>
#include <future>

#include "proto_message.h"
#include "service_test_util.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uKKM.h"
#include "uOfdSimulator.h"
#include "uOrdalis.h"
#include "uPrinting.h"
#include "uProtoJson.h"

namespace ordalis {
namespace {

using test::SendRequest;

// Converts a number of whole units to TCurrency; the tests pass values with at most two decimals.
TCurrency Money(double units) { return TCurrency::FromDouble(units); }

// Builds one tax entry: the regime goes into taxation_type, while the rate and the sum are both
// stored as TCurrency.
TSimpleTax Tax(std::uint32_t regime, double percent, double sum) {
  TSimpleTax t;
  t.taxation_type = regime;
  t.percent = Money(percent);
  t.sum = Money(sum);
  return t;
}

// Fills every commodity field BuildTicketRequest checks (name, section, measure unit, quantity 1,
// price equal to sum), so an unmodified line passes with code 0.
TSimpleItem Commodity(const std::string& name, double sum) {
  TSimpleItem item;
  item.type = proto::ticket::ITEM_TYPE_COMMODITY;
  item.commodity.name = name;
  item.commodity.section_code = "1";
  item.commodity.measure_unit_code = "796";
  item.commodity.quantity = 1;
  item.commodity.price = Money(sum);
  item.commodity.sum = Money(sum);
  return item;
}

TSimpleItem Modifier(int type, const std::string& name, double sum) {
  TSimpleItem item;
  item.type = type;
  // Only ITEM_TYPE_MARKUP writes into the markup part; every other type, storno included, fills
  // the discount part.
  TSimpleModifier& m = type == proto::ticket::ITEM_TYPE_MARKUP ? item.markup : item.discount;
  m.name = name;
  m.sum = Money(sum);
  return item;
}

// The baseline valid receipt: the one Bread line, the single cash payment and the total all equal
// the given amount.
TSimpleTicketRequest Sale(double total) {
  TSimpleTicketRequest r;
  r.operation = proto::common::OPERATION_SELL;
  r.items = {Commodity("Bread", total)};
  r.payments = {{proto::common::PAYMENT_CASH, Money(total)}};
  r.amounts.total = Money(total);
  return r;
}

// Returns the code of the EOrdalisError thrown by BuildTicketRequest, or 0 when building succeeds;
// exceptions of other types escape and fail the test.
int BuildError(const TSimpleTicketRequest& r) {
  proto::ticket::TTicketRequest ticket;
  try {
    TOrdalisProcessor::BuildTicketRequest(ticket, r);
  } catch (const EOrdalisError& e) {
    return e.Code();
  }
  return 0;
}

TEST(ServiceFiscalTicket, RefusalsInTheirOrder) {
  struct TCase {
    const char* what;
    std::function<void(TSimpleTicketRequest&)> change;
    int code;
  };
  const int kMarkup = proto::ticket::ITEM_TYPE_MARKUP,
            kDiscount = proto::ticket::ITEM_TYPE_DISCOUNT;
  // Each case changes one thing in Sale(100). Where two problems are set together, the expected
  // code shows which check runs first: operation 4 is refused with 2 before the empty item list
  // would give 44.
  const TCase cases[] = {
      {"valid", [](TSimpleTicketRequest&) {}, 0},
      {"operation 4", [](TSimpleTicketRequest& r) { r.operation = 4; }, 2},
      {"operation 4 beats no items",
       [](TSimpleTicketRequest& r) {
         r.operation = 4;
         r.items.clear();
       },
       2},
      {"no items", [](TSimpleTicketRequest& r) { r.items.clear(); }, 44},
      {"discount only", [&](TSimpleTicketRequest& r) { r.items = {Modifier(kDiscount, "D", 1)}; },
       45},
      {"unset type", [](TSimpleTicketRequest& r) { r.items.push_back(TSimpleItem{}); }, 50},
      {"no name", [](TSimpleTicketRequest& r) { r.items[0].commodity.name.clear(); }, 46},
      {"zero quantity", [](TSimpleTicketRequest& r) { r.items[0].commodity.quantity = 0; }, 46},
      {"no unit", [](TSimpleTicketRequest& r) { r.items[0].commodity.measure_unit_code.clear(); },
       81},
      {"no section", [](TSimpleTicketRequest& r) { r.items[0].commodity.section_code.clear(); },
       82},
      {"negative price", [](TSimpleTicketRequest& r) { r.items[0].commodity.price = Money(-1); },
       53},
      {"line tax rate twice",
       [](TSimpleTicketRequest& r) {
         // Regimes 100 and 101 at the same 12 percent rate still clash with 89, so the duplicate
         // check compares rates, not regimes.
         r.items[0].commodity.taxes = {Tax(100, 12, 1), Tax(101, 12, 2)};
       },
       89},
      {"line tax rate twice, one of regime 99",
       [](TSimpleTicketRequest& r) {
         // Entries of regime 99 are skipped by the duplicate check, so the same pair builds once
         // one of them is regime 99.
         r.items[0].commodity.taxes = {Tax(100, 12, 1), Tax(99, 12, 2)};
       },
       0},
      {"line markup tax rate twice",
       [&](TSimpleTicketRequest& r) {
         TSimpleItem m = Modifier(kMarkup, "M", 1);
         m.markup.taxes = {Tax(100, 12, 1), Tax(100, 12, 1)};
         r.items.push_back(m);
       },
       89},
      {"receipt tax rate twice",
       [](TSimpleTicketRequest& r) {
         r.taxes = {Tax(100, 12, 1), Tax(100, 12, 2)};
       },
       89},
      {"receipt-level discount taxes are not checked",
       [](TSimpleTicketRequest& r) {
         r.amounts.discount.sum = Money(1);
         r.amounts.discount.taxes = {Tax(100, 12, 1), Tax(100, 12, 1)};
       },
       0},
      {"receipt and line taxes",
       [](TSimpleTicketRequest& r) {
         r.taxes = {Tax(100, 12, 1)};
         // A receipt-level tax list together with any line tax outside regime 99 gives 88; code 89
         // cannot arise here because each list holds one entry.
         r.items[0].commodity.taxes = {Tax(100, 12, 1)};
       },
       88},
      {"receipt taxes and a line tax of regime 99",
       [](TSimpleTicketRequest& r) {
         r.taxes = {Tax(100, 12, 1)};
         r.items[0].commodity.taxes = {Tax(99, 12, 1)};
       },
       0},
      {"negative total", [](TSimpleTicketRequest& r) { r.amounts.total = Money(-1); }, 52},
      // Values the protocol's fields cannot carry are refused, never wrapped.
      {"quantity beyond 32 bits of thousandths",
       [](TSimpleTicketRequest& r) { r.items[0].commodity.quantity = 5000000; }, 46},
      {"quantity that rounds to nothing",
       [](TSimpleTicketRequest& r) { r.items[0].commodity.quantity = 0.0004; }, 46},
      {"negative tax rate",
       [](TSimpleTicketRequest& r) { r.items[0].commodity.taxes = {Tax(100, -12, 1)}; }, 2},
  };
  // Quantities travel as 32-bit thousandths. 5000000 becomes 5,000,000,000, above 4,294,967,295,
  // while 0.0004 becomes 0.4, which rounds to 0; both are refused with 46, like quantity 0.
  for (const TCase& c : cases) {
    // A fresh receipt per case keeps one case's change from leaking into the next.
    TSimpleTicketRequest r = Sale(100);
    c.change(r);
    EXPECT_EQ(BuildError(r), c.code) << c.what;
  }
}

TEST(ServiceFiscalTicket, ModifierLinesFoldIntoTheirCommodity) {
  const int kMarkup = proto::ticket::ITEM_TYPE_MARKUP,
            kDiscount = proto::ticket::ITEM_TYPE_DISCOUNT;
  TSimpleTicketRequest r = Sale(100);
  r.items.push_back(Modifier(kDiscount, "First", 5));
  r.items.push_back(Modifier(kDiscount, "Second", 7));  // replaces the first
  r.items.push_back(Commodity("Milk", 50));
  r.items.push_back(Modifier(kMarkup, "Service", 3));
  r.items.push_back(Modifier(kDiscount, "Card", 2));
  r.items.push_back(Modifier(proto::ticket::ITEM_TYPE_STORNO_COMMODITY, "", 0));
  r.items.push_back(Modifier(kDiscount, "Late", 9));  // after another kind: not folded
  proto::ticket::TTicketRequest ticket;
  // Folding rules: a discount directly following another modifier of the same line replaces it; a
  // markup and a discount after Milk are both kept; the storno line is not sent; and Late, which
  // follows the storno instead of a commodity or its modifiers, is dropped rather than kept as a
  // line of its own.
  TOrdalisProcessor::BuildTicketRequest(ticket, r);

  std::vector<std::pair<int, std::string>> got;
  for (const auto& item : ticket.items) {
    if (item.type == proto::ticket::ITEM_TYPE_COMMODITY)
      got.emplace_back(item.type, item.commodity.name);
    else if (item.type == proto::ticket::ITEM_TYPE_MARKUP)
      got.emplace_back(item.type, item.markup.name);
    else
      got.emplace_back(item.type, item.discount.name);
  }
  // Five of the nine input lines remain; the type numbers are commodity 1, markup 3 and discount
  // 5.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "Bread"}, {5, "Second"}, {1, "Milk"}, {3, "Service"}, {5, "Card"}};
  EXPECT_EQ(got, expected);
  // The surviving discount carries 7, not 5 + 7 = 12, so replacing does not add the amounts
  // together.
  EXPECT_EQ(ticket.items[1].discount.sum.ToCurrency(), Money(7));
}

TEST(ServiceFiscalTicket, FieldsOfTheProtocolTicket) {
  TSimpleTicketRequest r = Sale(3500);
  r.operation = proto::common::OPERATION_BUY;
  r.date_time = TDateTime::FromParts(2024, 5, 6, 7, 8, 9);
  r.operator_.id = 12;
  r.operator_.name = "Aigerim";
  r.domain.type = 1;
  r.customer_iin_or_bin = "123456789012";
  r.auxiliary = {{"k", "v"}};
  TSimpleCommodity& c = r.items[0].commodity;
  c.quantity = 2.0625;  // 2062.5 thousandths: half to even
  c.barcode = "4870001";
  // The rate is sent in thousandths of a percent, and 12345.6 becomes 12345, so the surplus digit
  // is cut rather than rounded up; the regime-99 entry is not sent.
  c.taxes = {Tax(100, 12.3456, 375), Tax(99, 5, 1)};
  // Only the pair with both key and value set survives; an empty key or an empty value drops the
  // pair.
  c.auxiliary = {{"a", "b"}, {"", "dropped"}, {"dropped", ""}};
  // After the skips, card 3000 and cash 500 remain in order, so the second payment is 500.
  r.payments = {{proto::common::PAYMENT_CARD, Money(3000)},
                {proto::common::PAYMENT_CASH, Money(0)},  // not above zero: skipped
                {7, Money(10)},                           // unknown type: skipped
                {proto::common::PAYMENT_CASH, Money(500)}};
  r.amounts.taken = Money(600);
  // A zero markup leaves amounts field 4 unset, while the nonzero discount sets field 5 and keeps
  // its single tax.
  r.amounts.markup.sum = Money(0);
  r.amounts.discount = {"Promo", Money(100), {Tax(102, 12, 10)}, {}};
  r.taxes = {Tax(99, 12, 375)};  // regime 99: left out, so no clash with the line taxes

  proto::ticket::TTicketRequest t;
  TOrdalisProcessor::BuildTicketRequest(t, r);
  EXPECT_EQ(t.operation, proto::common::OPERATION_BUY);
  EXPECT_EQ(t.date_time.ToDateTime(), r.date_time);
  EXPECT_EQ(t.operator_.code, 12u);
  EXPECT_EQ(t.operator_.name, "Aigerim");
  // Domain type 1 maps to DOMAIN_SERVICES.
  EXPECT_EQ(t.domain.type, proto::common::DOMAIN_SERVICES);
  EXPECT_EQ(t.extension_options.customer_iin_or_bin, "123456789012");
  ASSERT_EQ(t.extension_options.auxiliary.size(), 1u);
  EXPECT_TRUE(t.GetFieldHasValue(9));
  ASSERT_EQ(t.items.size(), 1u);
  const proto::ticket::TCommodity& pc = t.items[0].commodity;
  EXPECT_EQ(pc.quantity, 2062u);
  EXPECT_EQ(pc.barcode, "4870001");
  EXPECT_FALSE(pc.GetFieldHasValue(11));  // product_id empty: not sent
  ASSERT_EQ(pc.taxes.size(), 1u);
  EXPECT_EQ(pc.taxes[0].tax_type, 100);
  EXPECT_EQ(pc.taxes[0].percent, 12345u);
  EXPECT_EQ(pc.taxes[0].sum.ToCurrency(), Money(375));
  ASSERT_EQ(pc.auxiliary.size(), 1u);
  ASSERT_EQ(t.payments.size(), 2u);
  EXPECT_EQ(t.payments[1].sum.ToCurrency(), Money(500));
  EXPECT_TRUE(t.taxes.empty());
  EXPECT_FALSE(t.GetFieldHasValue(7));
  EXPECT_EQ(t.amounts.total.ToCurrency(), Money(3500));
  EXPECT_EQ(t.amounts.taken.ToCurrency(), Money(600));
  EXPECT_FALSE(t.amounts.GetFieldHasValue(3));  // change is the register's
  EXPECT_FALSE(t.amounts.GetFieldHasValue(4));
  EXPECT_TRUE(t.amounts.GetFieldHasValue(5));
  EXPECT_EQ(t.amounts.discount.name, "Promo");
  EXPECT_EQ(t.amounts.discount.taxes.size(), 1u);
  // Everything the codec requires is there.
  proto::message::TRequest request;
  request.set_command(proto::message::COMMAND_TICKET);
  // The ticket is assigned as a plain member, so its presence flag, field 2, is set separately
  // before SaveToBytes.
  request.ticket = t;
  request.SetFieldHasValue(2, true);
  EXPECT_NO_THROW(request.SaveToBytes());
}

// A register as the builders see it, without storage.
class ServiceFiscalAnswers : public test::TServiceFixture {
 protected:
  // The two OFD entries differ from kkm_.ofd_uid only in letter case; the ticket answer shows that
  // the lookup ignores case and that the later entry wins.
  void SetUp() override {
    test::TServiceFixture::SetUp();
    kkm_.ofd_uid = "abcdef";
    kkm_.local_name = "Till 2";
    kkm_.is_offline = true;
    kkm_.shift_state = ssOpened;
    kkm_.SetLastShiftNumber(4);
    kkm_.SetLastDocumentNumber(9);
    kkm_.ads_info = {{{4, 1}, "Hello"}};
    processor_.AddOFD("ABCDEF", "First", "", 0, "KTC", "http://first", {});
    processor_.AddOFD("AbCdEf", "Second", "", 0, "KTC", "http://second", {});
  }
  TOrdalisProcessor processor_;
  TKKMObject kkm_;
};

TEST_F(ServiceFiscalAnswers, TicketAnswer) {
  proto::ticket::TTicketRequest ticket;
  TOrdalisProcessor::BuildTicketRequest(ticket, Sale(10));
  ticket.operator_.set_name("Dana");
  ticket.set_printed_document_number_old("777");
  ticket.set_printed_ticket("http://first/?i=777");
  // The answer takes its OFD name and URL from the entry matched by the register's uid, its shift
  // and document numbers and offline flag from kkm_, and its operator name from the ticket.
  TJson a = ParseJsonText(processor_.BuildTicketResponse(kkm_, ticket));
  EXPECT_EQ(a["command_type"], 1);
  EXPECT_EQ(a["fiscal_id"], "777");
  EXPECT_EQ(a["qr_code"], "http://first/?i=777");
  EXPECT_EQ(a["ofd_name"], "Second");  // the last matching entry
  EXPECT_EQ(a["ofd_url"], "http://second");
  EXPECT_EQ(a["operator_name"], "Dana");
  EXPECT_EQ(a["is_offline"], true);
  EXPECT_EQ(a["kkm_local_name"], "Till 2");
  EXPECT_EQ(a["fr_shift_number"], 4);
  EXPECT_EQ(a["shift_document_number"], 9);
  EXPECT_EQ(a["shift_state"], 1);
  EXPECT_TRUE(a["reg_info"].is_null());
  EXPECT_EQ(a["ads_info"][0]["Text"], "Hello");
  // The message rule: single fields first, then the repeated ones as "...List", nothing
  // left out for lack of presence, money as bills and coins.
  const TJson& body = a["body"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"operation",
                                             "date_time",
                                             "operator",
                                             "domain",
                                             "amounts",
                                             "extension_options",
                                             "offline_ticket_number",
                                             "printed_document_number_old",
                                             "printed_ticket",
                                             "fr_shift_number",
                                             "shift_document_number",
                                             "printed_document_number",
                                             "itemsList",
                                             "paymentsList",
                                             "taxesList",
                                             "ad_infosList"};
  EXPECT_EQ(keys, expected);
  // Money is written as bills and coins: a total of 10 gives 10 bills and 0 coins, and taken,
  // never set by Sale(10), still appears as zeros.
  EXPECT_EQ(body["amounts"]["total"], (TJson{{"bills", 10}, {"coins", 0}}));
  EXPECT_EQ(body["amounts"]["taken"], (TJson{{"bills", 0}, {"coins", 0}}));
  EXPECT_TRUE(body["date_time"]["date"].is_object());
  EXPECT_EQ(body["itemsList"][0]["commodity"]["name"], "Bread");

  // A uid matching no OFD entry yields empty name and URL instead of an error.
  kkm_.ofd_uid = "unknown";
  a = ParseJsonText(processor_.BuildTicketResponse(kkm_, ticket));
  EXPECT_EQ(a["ofd_name"], "");
  EXPECT_EQ(a["ofd_url"], "");
}

TEST_F(ServiceFiscalAnswers, GenericAndReportAnswers) {
  // The body string is parsed and nested as JSON; text that does not parse becomes null, not an
  // exception.
  TJson a = ParseJsonText(processor_.BuildGenericResponse(kkm_, 6, R"({"sum":{"bills":5}})", "Op"));
  EXPECT_EQ(a["command_type"], 6);
  EXPECT_EQ(a["operator_name"], "Op");
  EXPECT_EQ(a["body"], (TJson{{"sum", {{"bills", 5}}}}));
  a = ParseJsonText(processor_.BuildGenericResponse(kkm_, 6, "invalid_token", "Op"));
  EXPECT_TRUE(a["body"].is_null());

  proto::report::TZXReport report;
  report.set_shift_number(4);
  // Adds one ticket operation with its payments; payment field 5 is flagged present only when at
  // least one payment was given.
  auto add = [&](proto::common::TOperationTypeEnum operation,
                 std::vector<std::pair<proto::common::TPaymentTypeEnum, double>> payments) {
    proto::report::TTicketOperation op;
    op.set_operation(operation);
    for (auto [type, sum] : payments) {
      proto::report::TPayment p;
      p.set_payment(type);
      p.sum.FromCurrency(Money(sum));
      op.payments.push_back(p);
    }
    op.SetFieldHasValue(5, !op.payments.empty());
    report.ticket_operations.push_back(op);
  };
  add(proto::common::OPERATION_SELL,
      {{proto::common::PAYMENT_CASH, 100.5}, {proto::common::PAYMENT_CARD, 40}});
  add(proto::common::OPERATION_SELL_RETURN, {{proto::common::PAYMENT_CASH, 0.25}});
  add(proto::common::OPERATION_BUY, {{proto::common::PAYMENT_MOBILE, 7}});
  add(proto::common::OPERATION_BUY_RETURN, {{proto::common::PAYMENT_MOBILE, 2}});
  report.SetFieldHasValue(10, true);
  a = ParseJsonText(processor_.BuildReportResponse(kkm_, 3, report, 1, "Senior"));
  EXPECT_EQ(a["command_type"], 3);
  EXPECT_EQ(a["report_type"], 1);
  EXPECT_EQ(a["operator_name"], "Senior");
  // Sales add and sale returns subtract, while purchases subtract and purchase returns add: cash
  // 100.5 - 0.25 = 100.25, card 40, mobile -7 + 2 = -5, with zeros in the two unused slots.
  EXPECT_EQ(a["total_payments"], TJson::parse("[100.25, 40, 0, 0, -5]"));
  // kkm_ carries an ad, yet the report answer lists none, so report answers do not include ads.
  EXPECT_EQ(a["ads_info"], TJson::array());
  EXPECT_EQ(a["body"]["shift_number"], 4);
  EXPECT_EQ(a["body"]["ticket_operationsList"].size(), 4u);
}

// Registers against the local OFD through SaveKKM, then sends fiscal operations.
class ServiceFiscal : public test::TLocalOfdFixture {
 protected:
  // kOfdId is the register made through SaveKKM; kLockedId exists only as a row inserted straight
  // into storage by AdmissionRefusals.
  static constexpr std::uint32_t kOfdId = 321;
  static constexpr std::uint32_t kLockedId = 400;

  void SetUp() override {
    test::TLocalOfdFixture::SetUp();
    if (IsSkipped()) return;
    cashier_ = AddOperator("Cashier", "2222", lrCashier);
    stranger_ = AddOperator("Stranger", "3333", lrSeniorCashier);
    // Access code 1111 is the one answered as Admin. Only the cashier is bound to the register,
    // which leaves the senior-cashier stranger refused with 72.
    test::TAnswer a = Send("/SaveKKM", {{"pin", "1111"},
                                        {"ofd_id", kOfdId},
                                        {"ofd_uid", kSimUid},
                                        {"ofd_token", 555},
                                        {"local_name", "Till 1"},
                                        {"bindings", {cashier_.id}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
  }
  test::TAnswer Send(const std::string& path, const TJson& body) {
    return SendRequest(processor_, "POST", path, body.dump());
  }
  // Two units at 1750 give a total of 3500; 5000 is paid in cash, so the expected change is 1500.
  static TJson SaleBody(const char* pin, std::uint32_t ofd_id = kOfdId) {
    TJson body = TJson::parse(R"({"operation": 2,
      "items": [{"type": 1, "commodity": {"name": "Bread", "section_code": "1",
                 "measure_unit_code": "796", "quantity": 2, "price": 1750, "sum": 3500}}],
      "payments": [{"type": 0, "sum": 5000}], "amounts": {"total": 3500}})");
    body["pin"] = pin;
    body["kkm_ofd_id"] = ofd_id;
    return body;
  }
  // Loads every stored TKKMObject row and returns the one for kOfdId, or JSON null when it is
  // absent; comparing whole rows shows whether an operation changed storage.
  TJson Row() {
    TJson rows = TJson::array();
    TDBConnectionPtr connection = GetDBConnection();
    DBObjectListLoad(connection, "TKKMObject", rows, true);
    for (const TJson& row : rows)
      if (row["ofd_id"] == kOfdId) return row;
    return nullptr;
  }
  static TJson Envelope(int code, const TJson& data) {
    return {{"response_code", code}, {"response_data", data}};
  }
  // Keeps only the code and the data of an answer, so it compares equal to Envelope of the same
  // pair.
  static TJson Head(const test::TAnswer& a) {
    return {{"response_code", a.body["response_code"]}, {"response_data", a.body["response_data"]}};
  }

  TKKMOperator cashier_, stranger_;
};

TEST_F(ServiceFiscal, AdmissionRefusals) {
  struct TCase {
    const char* what;
    const char* path;
    TJson body;
    int status, code;
  };
  // The access code is checked before the register: the cashier is refused a report with 5 even on
  // a known register, which is why the report cases use 1111. A kkm_ofd_id given as a string fails
  // to read, giving 500 with 73.
  const TCase cases[] = {
      {"cashier asks for a report", "/ZXReport", {{"pin", "2222"}, {"kkm_ofd_id", kOfdId}}, 403, 5},
      {"unknown access code", "/TradeOperation", SaleBody("9999"), 403, 5},
      {"unknown register", "/TradeOperation", SaleBody("2222", 999), 400, 17},
      {"unknown register, report",
       "/ZXReport",
       {{"pin", "1111"}, {"kkm_ofd_id", 999}, {"report_type", 1}},
       400,
       17},
      // The report type is checked before the register is looked for.
      {"report type 4",
       "/ZXReport",
       {{"pin", "1111"}, {"kkm_ofd_id", 999}, {"report_type", 4}},
       400,
       2},
      {"not bound", "/TradeOperation", SaleBody("3333"), 403, 72},
      {"not bound, placement",
       "/MoneyPlacement",
       {{"pin", "3333"}, {"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 5}},
       403,
       72},
      {"body does not read", "/MoneyPlacement", {{"pin", "2222"}, {"kkm_ofd_id", "x"}}, 500, 73},
      {"locked register", "/TradeOperation", SaleBody("1111", kLockedId), 500, 68},
      {"locked register, report",
       "/ZXReport",
       {{"pin", "1111"}, {"kkm_ofd_id", kLockedId}, {"report_type", 1}},
       500,
       68},
  };
  {
    TDBConnectionPtr connection = GetDBConnection();
    // The locked register is stored with local_state 1 and no other fields; admission refuses it
    // with 68 for both receipts and reports.
    DBInsertObjectText(*connection, "TKKMObject",
                       TJson{{"ofd_id", kLockedId}, {"local_state", 1}}.dump());
    FreeDBConnection(connection);
  }
  for (const TCase& c : cases) {
    test::TAnswer a = Send(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body["response_code"], c.code) << c.what << " " << a.body.dump();
  }
  // No refusal reaches the OFD, and the empty busy list shows that none of them leaves a register
  // held.
  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_TICKET), 0u);
  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_REPORT), 0u);
  EXPECT_NE(OrdalisLog().find("TOrdalisProcessor.MoneyPlacement exception: [EJson"),
            std::string::npos);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

TEST_F(ServiceFiscal, ReceiptEndToEnd) {
  test::TAnswer a = Send("/TradeOperation", SaleBody("2222"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["response_code"], 0);
  const TJson& d = a.body["response_data"];
  EXPECT_EQ(d["command_type"], 1);
  EXPECT_EQ(d["operator_name"], "Cashier");  // the caller, whoever the body names
  EXPECT_FALSE(d["fiscal_id"].get<std::string>().empty());
  EXPECT_EQ(d["qr_code"].get<std::string>().rfind("http://check.local", 0), 0u) << d["qr_code"];
  EXPECT_EQ(d["ofd_name"], "Local OFD");
  EXPECT_EQ(d["ofd_url"], "http://check.local");
  EXPECT_EQ(d["is_offline"], false);
  EXPECT_EQ(d["kkm_local_name"], "Till 1");
  EXPECT_EQ(d["shift_state"], 1);
  EXPECT_TRUE(d["reg_info"].is_object());
  const TJson& body = d["body"];
  EXPECT_EQ(body["itemsList"][0]["commodity"]["name"], "Bread");
  // Quantity 2 is sent as 2000 thousandths.
  EXPECT_EQ(body["itemsList"][0]["commodity"]["quantity"], 2000);
  // The change is 5000 paid - 3500 total = 1500, and the cash payment is recorded as 3500, cut to
  // the total.
  EXPECT_EQ(body["amounts"]["change"], (TJson{{"bills", 1500}, {"coins", 0}}));
  EXPECT_EQ(body["paymentsList"][0]["sum"], (TJson{{"bills", 3500}, {"coins", 0}}));
  EXPECT_EQ(body["operator"]["code"], cashier_.id);
  EXPECT_EQ(d["fr_shift_number"], body["fr_shift_number"]);
  EXPECT_EQ(d["shift_document_number"], body["shift_document_number"]);
  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_TICKET), 1u);
  // The stored cash grows by the total, not by the amount handed over.
  EXPECT_EQ(Row()["cash_sum"], 3500);  // stored after the receipt
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());

  // Two receipts at the same moment on the same register both complete, one after the
  // other.
  auto sale = [this] { return Send("/TradeOperation", SaleBody("2222")).status; };
  // Both requests target the same register at once; each must still get 200, with three tickets
  // sent in all and 3 × 3500 = 10500 in cash.
  std::future<int> first = std::async(std::launch::async, sale);
  std::future<int> second = std::async(std::launch::async, sale);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_TICKET), 3u);
  EXPECT_EQ(Row()["cash_sum"], 10500);

  // The same receipt while the OFD is away is made offline and still answered.
  sim_->Stop();
  a = Send("/TradeOperation", SaleBody("2222"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["response_data"]["is_offline"], true);
  EXPECT_FALSE(a.body["response_data"]["fiscal_id"].get<std::string>().empty());
  EXPECT_EQ(Row()["cash_sum"], 14000);
}

// A receipt's answer leaves only once its last step is on disk, a wait that comes after
// the register is given back. When the log cannot be synced then, the answer is 19 and the
// register goes on with the next receipt, which counts the first one's document as well.
TEST_F(ServiceFiscal, AReceiptWhoseLastStepDoesNotReachTheDiskIsAnError) {
  std::atomic<int> syncs{0};
  // The receipt's first sync makes its journal entry durable, the second its answer.
  SetDBStatementFaultForTests([&](std::string_view sql) { return sql == "SYNC" && ++syncs == 2; });
  test::TAnswer a = Send("/TradeOperation", SaleBody("2222"));
  // The hook is cleared at once, so the second receipt and later tests sync normally.
  SetDBStatementFaultForTests(nullptr);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Head(a), Envelope(19, "Unable to save Response to DB"));
  EXPECT_NE(OrdalisLog().find("SaveResponse sync error"), std::string::npos);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
  // The OFD received the ticket even though the answer is 19.
  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_TICKET), 1u);

  a = Send("/TradeOperation", SaleBody("2222"));
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_TICKET), 2u);
  // 7000 is two receipts of 3500, so the one answered with 19 still counts.
  EXPECT_EQ(Row()["cash_sum"], 7000);
}

TEST_F(ServiceFiscal, ReceiptRefusalsKeepTheStoredRegister) {
  const TJson before = Row();
  // Built as three items, then refused by the register: one line carries a markup and a
  // discount.
  TJson body = SaleBody("2222");
  body["items"].push_back({{"type", 3}, {"markup", {{"name", "M"}, {"sum", 100}}}});
  body["items"].push_back({{"type", 5}, {"discount", {{"name", "D"}, {"sum", 50}}}});
  test::TAnswer a = Send("/TradeOperation", body);
  EXPECT_EQ(a.status, 500);
  // Code 65 comes from the register itself, after the ticket was built, and the log names
  // kkm.TradeOperation as its source.
  EXPECT_EQ(Head(a), Envelope(65, "discount_and_markup_are_mutually_exclusive"));
  EXPECT_NE(OrdalisLog().find("[TradeOperation -> kkm.TradeOperation] exception [65]: "
                              "discount_and_markup_are_mutually_exclusive"),
            std::string::npos);

  body = SaleBody("2222");
  body["items"] = {{{"type", 5}, {"discount", {{"name", "D"}, {"sum", 50}}}}};
  a = Send("/TradeOperation", body);
  EXPECT_EQ(a.status, 500);
  // A discount with no commodity is refused with 45, and an empty item list with 44, the same
  // codes BuildTicketRequest gives in the unit test.
  EXPECT_EQ(Head(a), Envelope(45, "items_list_is_empty"));
  body["items"] = TJson::array();
  a = Send("/TradeOperation", body);
  EXPECT_EQ(Head(a), Envelope(44, "items_list_undefined"));
  EXPECT_NE(OrdalisLog().find("[TradeOperation -> BuildTicketRequest] exception [EOrdalisError]: "
                              "items_list_undefined"),
            std::string::npos);

  EXPECT_EQ(sim_->RequestCount(kOfdId, proto::message::COMMAND_TICKET), 0u);
  // Neither kind of refusal sends anything to the OFD or changes the stored register.
  EXPECT_EQ(Row(), before);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

TEST_F(ServiceFiscal, MoneyPlacementAndReports) {
  test::TAnswer a = Send("/MoneyPlacement",
                         {{"pin", "2222"}, {"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", -5}});
  EXPECT_EQ(a.status, 500);
  // A negative sum is refused with 53 before the register is used.
  EXPECT_EQ(Head(a), Envelope(53, "money_value_is_negative"));

  a = Send("/MoneyPlacement",
           {{"pin", "2222"}, {"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 12.34567}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const TJson& d = a.body["response_data"];
  EXPECT_EQ(d["command_type"], 6);
  EXPECT_EQ(d["operator_name"], "Cashier");
  // 12.34567 rounds to 12.35, that is 12 bills and 35 coins, and the stored cash goes from none to
  // exactly that.
  EXPECT_EQ(d["body"]["sum"], (TJson{{"bills", 12}, {"coins", 35}}));
  EXPECT_EQ(Row()["cash_sum"], 12.35);

  a = Send("/ZXReport", {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"report_type", 1}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const TJson& r = a.body["response_data"];
  EXPECT_EQ(r["command_type"], 3);
  EXPECT_EQ(r["report_type"], 1);
  EXPECT_EQ(r["operator_name"], "Admin");
  // The report's shift number matches the one stored for the register, and total_payments has five
  // slots as in the report builder test.
  EXPECT_EQ(r["body"]["shift_number"], Row()["fr_shift_number"]);
  EXPECT_EQ(r["total_payments"].size(), 5u);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

// Printing comes after the answer: a printer that fails leaves the answer and the stored
// register as they are and is only logged. Without a print scheduler a system printer fails.
TEST_F(ServiceFiscal, PrintingFailuresAreOnlyLogged) {
  // Registering again with a printer of type 2 sets up the system printer that fails here.
  test::TAnswer a = Send("/SaveKKM", {{"pin", "1111"},
                                      {"ofd_id", kOfdId},
                                      {"ofd_uid", kSimUid},
                                      {"bindings", {cashier_.id}},
                                      {"printer", {{"name", "Office"}, {"type", 2}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  TJson body = SaleBody("2222");
  body["is_printable"] = true;
  a = Send("/TradeOperation", body);
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(Row()["cash_sum"], 3500);
  a = Send("/ZXReport",
           {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"report_type", 2}, {"is_printable", true}});
  EXPECT_EQ(a.status, 200) << a.body.dump();
  // Drain waits for the queued print jobs, so their log lines exist before the log is read.
  PrintSpooler().Drain();  // printing runs after the answer
  const std::string log = OrdalisLog();
  EXPECT_NE(log.find("TradeOperation graphics exception: ["), std::string::npos);
  EXPECT_NE(log.find("ZXReport graphics exception: ["), std::string::npos);
}

// Earlier documents: one journal entry in full, the answer of a document again, and its
// picture.
TEST_F(ServiceFiscal, EarlierDocumentsAndTheirPictures) {
  test::TAnswer sale = Send("/TradeOperation", SaleBody("2222"));
  ASSERT_EQ(sale.status, 200) << sale.body.dump();
  const TJson& made = sale.body["response_data"];
  ASSERT_EQ(Send("/ZXReport", {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"report_type", 1}}).status,
            200);
  const int shift = made["fr_shift_number"].get<int>();
  const int doc = made["shift_document_number"].get<int>();

  test::TAnswer list = Send("/GetTransactionList", {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}});
  // The receipt and the report make two entries; entry 1 is the receipt, as command 1 below
  // confirms.
  ASSERT_EQ(list.body["response_data"].size(), 2u) << list.body.dump();
  const int ticket_id = list.body["response_data"][1]["id"].get<int>();
  test::TAnswer entry = Send(
      "/GetTransaction", {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"transaction_id", ticket_id}});
  ASSERT_EQ(entry.status, 200) << entry.body.dump();
  const TJson& e = entry.body["response_data"];
  EXPECT_EQ(e["command"], 1);
  EXPECT_EQ(e["fr_shift_number"], shift);
  EXPECT_EQ(e["body"]["itemsList"].size(), 1u);
  EXPECT_EQ(e["body"]["printed_document_number_old"], made["fiscal_id"]);
  test::TAnswer missing =
      Send("/GetTransaction", {{"pin", "1111"}, {"kkm_ofd_id", kOfdId}, {"transaction_id", 9999}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body["response_code"], 43);

  test::TAnswer again = Send("/GetDocument", {{"pin", "2222"},
                                              {"kkm_ofd_id", kOfdId},
                                              {"fr_shift_number", shift},
                                              {"shift_document_number", doc}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["response_data"]["fiscal_id"], made["fiscal_id"]);
  EXPECT_EQ(again.body["response_data"]["qr_code"], made["qr_code"]);
  EXPECT_EQ(again.body["response_data"]["body"], made["body"]);
  // doc + 1 is the report made right after the receipt in the same shift, so its answer is a
  // report answer.
  test::TAnswer report = Send("/GetDocument", {{"pin", "2222"},
                                               {"kkm_ofd_id", kOfdId},
                                               {"fr_shift_number", shift},
                                               {"shift_document_number", doc + 1}});
  ASSERT_EQ(report.status, 200) << report.body.dump();
  EXPECT_EQ(report.body["response_data"]["report_type"], 1);
  EXPECT_EQ(report.body["response_data"]["body"]["shift_number"], shift);

  struct TCase {
    TJson body;
    int status, code;
  };
  // Document number 0 is refused as bad input with 400 and 2; a number absent from the shift gives
  // 500 and 37.
  const TCase refused[] = {
      {{{"fr_shift_number", shift}, {"shift_document_number", 0}}, 400, 2},
      {{{"fr_shift_number", shift}, {"shift_document_number", 77}}, 500, 37},
  };
  for (const TCase& c : refused) {
    TJson body = c.body;
    body["pin"] = "2222";
    body["kkm_ofd_id"] = kOfdId;
    test::TAnswer a = Send("/GetDocument", body);
    EXPECT_EQ(a.status, c.status) << body.dump();
    EXPECT_EQ(a.body["response_code"], c.code) << body.dump();
  }

  // The pictures come as PNG files without the envelope.
  for (int n : {doc, doc + 1}) {
    httplib::Response png = test::SendRaw(processor_, "POST", "/GetDocumentImage",
                                          TJson({{"pin", "2222"},
                                                 {"kkm_ofd_id", kOfdId},
                                                 {"fr_shift_number", shift},
                                                 {"shift_document_number", n},
                                                 {"image_width", 300}})
                                              .dump());
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.get_header_value("Content-Type"), "image/png");
    // The first eight bytes must be the standard PNG signature.
    EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  // Unlike GetDocument, zero numbers here give 500 with 37 rather than 400 with 2.
  test::TAnswer none = Send("/GetDocumentImage", {{"pin", "2222"},
                                                  {"kkm_ofd_id", kOfdId},
                                                  {"fr_shift_number", 0},
                                                  {"shift_document_number", 0}});
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body["response_code"], 37);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

}  // namespace
}  // namespace ordalis
