// Rich sample messages shared by the codec tests and benchmarks: a receipt with items,
// modifiers, taxes, payments and extensions; a Z report with every list; a registration
// data answer.
#pragma once

#include <string>

#include "proto_message.h"

namespace proto_fixtures {

using ordalis::TCurrency;

// The raw integer goes to TCurrency::FromRaw unchanged, so every amount in these fixtures is
// written in that raw form.
inline void SetMoney(proto::common::TMoney& m, std::int64_t raw) {
  m.FromCurrency(TCurrency::FromRaw(raw));
}

inline void SetDate(proto::common::TDateTime& d, int y, int mo, int day, int h, int mi, int s) {
  d.FromDateTime(ordalis::TDateTime::FromParts(y, mo, day, h, mi, s));
}

// Callers pass the tax amount already computed, usually sum * 12 / 112 with integer division; for
// example 1851750 gives 198401.
inline proto::ticket::TTax MakeTicketTax(std::int64_t raw) {
  proto::ticket::TTax t;
  t.set_tax_type(100);
  t.set_taxation_type(100);
  t.set_percent(12000);
  SetMoney(t.sum, raw);
  // Setters mark their own scalar fields, but a filled sub-message is encoded only once its
  // owner's flag is set, so each such block ends with SetFieldHasValue.
  t.SetFieldHasValue(4, true);
  t.set_is_in_total_sum(true);
  return t;
}

inline proto::common::TKeyValuePair MakePair(const std::string& k, const std::string& v) {
  proto::common::TKeyValuePair p;
  p.set_key(k);
  p.set_value(v);
  return p;
}

// A sale of `items` lines, every third with a discount and every fifth with a markup, two
// payments, a receipt-level tax and the service part the exchange adds to every request.
inline proto::message::TRequest MakeReceiptRequest(int items) {
  using namespace proto::ticket;
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  TTicketRequest& t = r.ticket;
  t.set_operation(proto::common::OPERATION_SELL);
  // The receipt time is also the end of the offline period set on the service part below.
  SetDate(t.date_time, 2024, 11, 22, 9, 5, 3);
  t.SetFieldHasValue(2, true);
  t.operator_.set_code(3);
  // Non-ASCII text gives strings whose byte length differs from their character count.
  t.operator_.set_name("Айгерім Сейтқали");
  t.SetFieldHasValue(3, true);
  t.domain.set_type(proto::common::DOMAIN_TRADING);
  t.SetFieldHasValue(4, true);
  std::int64_t total = 0;
  // For items = 3, i = 0 adds a commodity, a discount and a markup, and i = 1 and 2 add one
  // commodity each, five items in all. With items = 0 the list stays empty, so nothing is written
  // for it despite its flag, and both payments are 0.
  for (int i = 0; i < items; ++i) {
    TItem& item = t.items.emplace_back();
    item.set_type(ITEM_TYPE_COMMODITY);
    TCommodity& c = item.commodity;
    c.set_name("Товар №" + std::to_string(i + 1) + " сүт 2.5%");
    c.set_section_code(std::to_string(1 + i % 3));
    c.set_quantity(1500 + 250 * static_cast<std::uint32_t>(i));
    const std::int64_t price = 1234500 + 10000 * i;
    SetMoney(c.price, price);
    c.SetFieldHasValue(5, true);
    // Price times quantity is divided by 1000 and truncated: i = 0 gives 1234500 * 1500 / 1000 =
    // 1851750.
    const std::int64_t sum = price * (1500 + 250 * i) / 1000;
    SetMoney(c.sum, sum);
    c.SetFieldHasValue(6, true);
    // total collects each commodity sum, less 5000 per discount and plus 2500 per markup, and
    // later feeds the payments, the receipt tax and the amounts.
    total += sum;
    c.taxes.push_back(MakeTicketTax(sum * 12 / 112));
    c.SetFieldHasValue(7, true);
    c.set_barcode("4870000" + std::to_string(100000 + i));
    c.set_measure_unit_code("796");
    // Every fourth item, starting with the first, carries an auxiliary pair.
    if (i % 4 == 0) {
      c.auxiliary.push_back(MakePair("mark", "0104600439931256"));
      c.SetFieldHasValue(9, true);
    }
    // Each item kind marks a different field on TItem: 2 for a commodity, 6 for a discount and 4
    // for a markup.
    item.SetFieldHasValue(2, true);
    if (i % 3 == 0) {
      // A discount or markup follows its commodity as an item of its own.
      TItem& d = t.items.emplace_back();
      d.set_type(ITEM_TYPE_DISCOUNT);
      d.discount.set_name("Жеңілдік");
      SetMoney(d.discount.sum, 5000);
      d.discount.SetFieldHasValue(2, true);
      d.SetFieldHasValue(6, true);
      total -= 5000;
    }
    if (i % 5 == 0) {
      TItem& m = t.items.emplace_back();
      m.set_type(ITEM_TYPE_MARKUP);
      m.markup.set_name("Үстеме");
      SetMoney(m.markup.sum, 2500);
      m.markup.SetFieldHasValue(2, true);
      m.markup.taxes.push_back(MakeTicketTax(268));
      m.markup.SetFieldHasValue(3, true);
      m.SetFieldHasValue(4, true);
      total += 2500;
    }
  }
  t.SetFieldHasValue(5, true);
  TPayment& card = t.payments.emplace_back();
  card.set_type(proto::common::PAYMENT_CARD);
  // Card takes half rounded down and cash takes the rest, so the two add up to total even when
  // total is odd.
  SetMoney(card.sum, total / 2);
  card.SetFieldHasValue(2, true);
  TPayment& cash = t.payments.emplace_back();
  cash.set_type(proto::common::PAYMENT_CASH);
  SetMoney(cash.sum, total - total / 2);
  cash.SetFieldHasValue(2, true);
  t.SetFieldHasValue(6, true);
  t.taxes.push_back(MakeTicketTax(total * 12 / 112));
  t.SetFieldHasValue(7, true);
  SetMoney(t.amounts.total, total);
  t.amounts.SetFieldHasValue(1, true);
  // taken exceeds the cash share by 50000.
  SetMoney(t.amounts.taken, total - total / 2 + 50000);
  t.amounts.SetFieldHasValue(2, true);
  t.SetFieldHasValue(8, true);
  t.extension_options.set_customer_iin_or_bin("880101300123");
  t.extension_options.auxiliary.push_back(MakePair("order", "A-17"));
  t.extension_options.SetFieldHasValue(3, true);
  t.SetFieldHasValue(9, true);
  t.set_fr_shift_number(42);
  t.set_shift_document_number(17);
  // Marks the ticket; with this flag clear the encoder would write only the command.
  r.SetFieldHasValue(2, true);

  // The service part carries registration data and the offline period, and r marks it at the end.
  proto::service::TServiceRequest& s = r.service;
  s.reg_info.kkm.set_fns_kkm_id("010101234567");
  s.reg_info.kkm.set_serial_number("ORD-000123");
  s.reg_info.SetFieldHasValue(1, true);
  s.reg_info.org.set_title("ТОО «Ордалис»");
  s.reg_info.org.set_inn("123456789012");
  s.reg_info.org.set_taxation_type(100);
  s.reg_info.SetFieldHasValue(2, true);
  s.SetFieldHasValue(12, true);
  // The offline period runs from 08:00 to the receipt time.
  SetDate(s.offline_period.begin_time, 2024, 11, 22, 8, 0, 0);
  SetDate(s.offline_period.end_time, 2024, 11, 22, 9, 5, 3);
  s.offline_period.SetFieldHasValue(1, true);
  s.offline_period.SetFieldHasValue(2, true);
  s.SetFieldHasValue(4, true);
  r.SetFieldHasValue(6, true);
  return r;
}

// Count and sum of one operation kind; field 3 marks the sum sub-message.
inline proto::report::TOperation MakeOperation(proto::common::TOperationTypeEnum op,
                                               std::uint32_t count, std::int64_t raw) {
  proto::report::TOperation o;
  o.set_operation(op);
  o.set_count(count);
  SetMoney(o.sum, raw);
  o.SetFieldHasValue(3, true);
  return o;
}

inline proto::report::TNonNullableSum MakeNonNullable(proto::common::TOperationTypeEnum op,
                                                      std::int64_t raw) {
  proto::report::TNonNullableSum n;
  n.set_operation(op);
  SetMoney(n.sum, raw);
  n.SetFieldHasValue(2, true);
  return n;
}

// A Z report with every list, the annulled tickets, the shift times and the checksum.
inline proto::report::TZXReport MakeZReport() {
  using namespace proto::report;
  using proto::common::OPERATION_BUY;
  using proto::common::OPERATION_SELL;
  using proto::common::OPERATION_SELL_RETURN;
  TZXReport z;
  SetDate(z.date_time, 2024, 11, 22, 23, 59, 0);
  z.SetFieldHasValue(1, true);
  // The scalar setter marks the shift number itself, so only sub-messages and lists below need
  // SetFieldHasValue.
  z.set_shift_number(42);
  // Sections 1 and 2 sell 10 and 20 times for 1000000 and 2000000, and each has one 50000 return.
  for (int s = 1; s <= 2; ++s) {
    TSection& sec = z.sections.emplace_back();
    sec.set_section_code(std::to_string(s));
    sec.operations.push_back(MakeOperation(OPERATION_SELL, 10u * s, 1000000 * s));
    sec.operations.push_back(MakeOperation(OPERATION_SELL_RETURN, 1, 50000));
    sec.SetFieldHasValue(2, true);
  }
  z.SetFieldHasValue(3, true);
  z.operations.push_back(MakeOperation(OPERATION_SELL, 30, 3000000));
  z.operations.push_back(MakeOperation(OPERATION_BUY, 2, 120000));
  z.SetFieldHasValue(4, true);
  z.discounts.push_back(MakeOperation(OPERATION_SELL, 4, 20000));
  z.SetFieldHasValue(5, true);
  z.markups.push_back(MakeOperation(OPERATION_SELL, 1, 2500));
  z.SetFieldHasValue(6, true);
  // 2982500 is the 3000000 sold, less the 20000 of discounts, plus the 2500 markup.
  z.total_result.push_back(MakeOperation(OPERATION_SELL, 30, 2982500));
  z.SetFieldHasValue(7, true);
  TTax& tax = z.taxes.emplace_back();
  tax.set_tax_type(100);
  tax.set_percent(12000);
  TTaxOperation& to = tax.operations.emplace_back();
  to.set_operation(OPERATION_SELL);
  SetMoney(to.turnover, 2982500);
  to.SetFieldHasValue(2, true);
  // 319554 is 2982500 * 12 / 112 = 319553.57 rounded to the nearest unit, and the turnover without
  // tax is the remainder, 2982500 - 319554 = 2662946.
  SetMoney(to.sum, 319554);
  to.SetFieldHasValue(3, true);
  SetMoney(to.turnover_without_tax, 2662946);
  to.SetFieldHasValue(4, true);
  tax.SetFieldHasValue(3, true);
  z.SetFieldHasValue(8, true);
  // The closing sell total of 992982500 set further down is this opening 990000000 plus the
  // shift's 2982500.
  z.start_shift_non_nullable_sums.push_back(MakeNonNullable(OPERATION_SELL, 990000000));
  z.SetFieldHasValue(9, true);
  TTicketOperation& tk = z.ticket_operations.emplace_back();
  tk.set_operation(OPERATION_SELL);
  tk.set_tickets_total_count(1234);
  tk.set_tickets_count(30);
  SetMoney(tk.tickets_sum, 2982500);
  tk.SetFieldHasValue(4, true);
  // Cash 1982500 and card 1000000 add up to tickets_sum, 2982500.
  TPayment& p = tk.payments.emplace_back();
  p.set_payment(proto::common::PAYMENT_CASH);
  SetMoney(p.sum, 1982500);
  p.SetFieldHasValue(2, true);
  p.set_count(20);
  TPayment& p2 = tk.payments.emplace_back();
  p2.set_payment(proto::common::PAYMENT_CARD);
  SetMoney(p2.sum, 1000000);
  p2.SetFieldHasValue(2, true);
  tk.SetFieldHasValue(5, true);
  tk.set_offline_count(3);
  SetMoney(tk.discount_sum, 20000);
  tk.SetFieldHasValue(7, true);
  z.SetFieldHasValue(10, true);
  TMoneyPlacement& mp = z.money_placements.emplace_back();
  mp.set_operation(MONEY_PLACEMENT_WITHDRAWAL);
  mp.set_operations_total_count(9);
  mp.set_operations_count(1);
  SetMoney(mp.operations_sum, 500000);
  mp.SetFieldHasValue(4, true);
  z.SetFieldHasValue(11, true);
  z.annulled_tickets.set_annulled_tickets_total_count(2);
  z.annulled_tickets.set_annulled_tickets_count(1);
  z.annulled_tickets.annulled_operations.push_back(MakeOperation(OPERATION_SELL, 1, 10000));
  z.annulled_tickets.SetFieldHasValue(3, true);
  z.SetFieldHasValue(12, true);
  // The cash payments of 1982500 less the 500000 withdrawal.
  SetMoney(z.cash_sum, 1482500);
  z.SetFieldHasValue(13, true);
  SetMoney(z.revenue.sum, 1502500);
  z.revenue.SetFieldHasValue(1, true);
  z.revenue.set_is_negative(true);
  z.SetFieldHasValue(14, true);
  z.non_nullable_sums.push_back(MakeNonNullable(OPERATION_SELL, 992982500));
  z.non_nullable_sums.push_back(MakeNonNullable(OPERATION_BUY, 120000));
  z.SetFieldHasValue(15, true);
  SetDate(z.open_shift_time, 2024, 11, 22, 8, 0, 0);
  z.SetFieldHasValue(16, true);
  SetDate(z.close_shift_time, 2024, 11, 22, 23, 59, 0);
  z.SetFieldHasValue(17, true);
  z.set_checksum("0cc175b9c0f1b6a831c399e269772661");
  return z;
}

// The OFD's answer to COMMAND_INFO: registration data, bound taxation, advertisement blocks,
// the last document and extension entries, with the shift state in report.
inline proto::message::TResponse MakeRegInfoResponse() {
  proto::message::TResponse r;
  r.set_command(proto::message::COMMAND_INFO);
  r.result.set_result_code(0);
  r.result.set_result_text("ok");
  r.SetFieldHasValue(2, true);
  r.report.set_report(proto::report::REPORT_X);
  // The whole Z report is copied into the X report of this answer, and field 2 then marks it.
  r.report.zx_report = MakeZReport();
  r.report.SetFieldHasValue(2, true);
  r.SetFieldHasValue(4, true);
  proto::service::TServiceResponse& s = r.service;
  for (int i = 0; i < 2; ++i) {
    proto::common::TTicketAd& ad = s.ticket_ads.emplace_back();
    ad.info.set_type(i == 0 ? proto::common::TICKET_AD_OFD : proto::common::TICKET_AD_ORG);
    ad.info.set_version(1700000000000ull + i);
    ad.SetFieldHasValue(1, true);
    ad.set_text(i == 0 ? "Спасибо за покупку!" : "Рахмет!");
  }
  s.SetFieldHasValue(1, true);
  auto& kkm = s.reg_info.kkm;
  kkm.set_point_of_payment_number("1");
  kkm.set_terminal_number("T-77");
  kkm.set_fns_kkm_id("010101234567");
  kkm.set_serial_number("ORD-000123");
  kkm.set_kkm_id("555");
  s.reg_info.SetFieldHasValue(1, true);
  s.reg_info.pos.set_title("Дүкен №1");
  s.reg_info.pos.set_address("Алматы, Абай 1");
  s.reg_info.SetFieldHasValue(2, true);
  auto& org = s.reg_info.org;
  org.set_title("ТОО «Ордалис»");
  org.set_address("Астана");
  org.set_inn("123456789012");
  org.set_taxation_type(100);
  org.set_okved("47.11");
  // A negative tenantId exercises the encoding of a signed value.
  org.set_tenantId(-7);
  s.reg_info.SetFieldHasValue(3, true);
  s.SetFieldHasValue(2, true);
  s.binded_taxation.set_taxation_type(100);
  proto::bind_taxation::TBindedTax& bt = s.binded_taxation.taxes.emplace_back();
  bt.set_tax_type(100);
  bt.set_percent(12000);
  s.binded_taxation.SetFieldHasValue(2, true);
  s.SetFieldHasValue(3, true);
  s.last_document_info.set_fr_shift_number(42);
  // 9000000000 needs 34 bits, beyond any 32-bit field.
  s.last_document_info.set_printed_document_number(9000000000ull);
  s.SetFieldHasValue(4, true);
  s.auxiliary.push_back(MakePair("server", "ofd-1"));
  // Field number 30 is above 15, so its tag takes two bytes.
  s.SetFieldHasValue(30, true);
  r.SetFieldHasValue(6, true);
  return r;
}

}  // namespace proto_fixtures
