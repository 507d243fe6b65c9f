/*
 * Builds the sample documents the render tests draw: registration data, an OFD record, a VAT
 * certificate, an ad line, a sale receipt request and a Z report. Protocol messages are filled
 * with set_ calls for scalars and whole-message assignment for sums and sub-items, and every
 * assigned sub-message then gets its presence marked with SetFieldHasValue by field number. The
 * report instead is read from JSON through MessageFromJson. Money values are pairs of bills and
 * coins, and quantities are in thousandths, so the receipt's line sums follow from quantity ×
 * price / 1000.
 */
#include "render_samples.h"

#include "uProtoJson.h"

namespace ordalis::test {

namespace pt = proto::ticket;
namespace pr = proto::report;

// Bills and coins are stored apart, not as one amount: Money(22, 50) holds 22 bills and 50 coins.
proto::common::TMoney Money(std::uint64_t bills, std::uint32_t coins) {
  proto::common::TMoney m;
  m.set_bills(bills);
  m.set_coins(coins);
  return m;
}

// Goes through ordalis::TDateTime, so the parts are checked and converted there rather than set
// field by field.
void SetDate(proto::common::TDateTime& dt, int y, int mo, int d, int h, int mi, int s) {
  dt.FromDateTime(ordalis::TDateTime::FromParts(y, mo, d, h, mi, s));
}

// No presence flags are set here; the render command test marks fields 1 to 3 itself before saving
// the bytes.
proto::service::TRegInfo SampleRegInfo() {
  proto::service::TRegInfo r;
  r.kkm.set_point_of_payment_number("1");
  r.kkm.set_terminal_number("2");
  r.kkm.set_fns_kkm_id("010102360816");
  r.kkm.set_serial_number("SWK00032685");
  r.kkm.set_kkm_id("2950452963");
  r.pos.set_title("Магазин «Береке»");
  r.pos.set_address("Алматы қ., Абай даңғылы, 150");
  r.org.set_title("ЖШС «Тұрақ Сауда»");
  r.org.set_address("Алматы қ., Сәтбаев к-сі, 22");
  r.org.set_inn("180340021517");
  r.org.set_taxation_type(100);
  r.org.set_okved("47110");
  r.org.set_tenantId(7);
  return r;
}

TOfdRecord SampleOfd() {
  TOfdRecord o;
  o.uid = "0B7A7B9C1D2E3F405162738495A6B7C8";
  o.name = "АО «Казахтелеком»";
  o.consumerAddress = "https://consumer.oofd.kz";
  return o;
}

// Aggregate order is series, number, printable; the values are the same as in the render command
// test's context JSON.
TVATCertificate SampleVat() { return TVATCertificate{"60001", "1204525", true}; }

std::vector<TSimpleTicketAD> SampleAds() {
  TSimpleTicketAD ad;
  ad.Text = "Чек № ${ticket_number}. Рахмет! Спасибо за покупку!";
  return {ad};
}

namespace {
// Quantity is in thousandths: 1500 at price 150 gives sum 225, and 350 at 3200 gives 1120. Price
// and sum are assigned as whole messages, so fields 5 and 6 of the commodity and field 2 of the
// item are marked present by hand.
pt::TItem Commodity(const std::string& name, std::uint32_t quantity, proto::common::TMoney price,
                    proto::common::TMoney sum, const std::string& unit) {
  pt::TItem item;
  item.set_type(pt::ITEM_TYPE_COMMODITY);
  item.commodity.set_name(name);
  item.commodity.set_section_code("1");
  item.commodity.set_quantity(quantity);
  item.commodity.price = price;
  item.commodity.sum = sum;
  item.commodity.set_measure_unit_code(unit);
  item.commodity.SetFieldHasValue(5, true);
  item.commodity.SetFieldHasValue(6, true);
  item.SetFieldHasValue(2, true);
  return item;
}
// One type chooses both the sub-message filled (markup or discount) and the item field marked
// present (4 or 6); any type other than ITEM_TYPE_MARKUP lands in discount.
pt::TItem Modifier(pt::TItemTypeEnum type, const std::string& name, proto::common::TMoney sum) {
  pt::TItem item;
  item.set_type(type);
  pt::TModifier& m = type == pt::ITEM_TYPE_MARKUP ? item.markup : item.discount;
  m.set_name(name);
  m.sum = sum;
  m.SetFieldHasValue(2, true);
  item.SetFieldHasValue(type == pt::ITEM_TYPE_MARKUP ? 4 : 6, true);
  return item;
}
}  // namespace

// Line i gets quantity 1000 + 250·i and price and sum 100 + i; for i = 2 that is quantity 1500 at
// 102, named "Товар 3 / Тауар".
void AddCommodities(pt::TTicketRequest& ticket, int n) {
  for (int i = 0; i < n; ++i)
    ticket.items.push_back(Commodity("Товар " + std::to_string(i + 1) + " / Тауар", 1000 + i * 250,
                                     Money(100 + i), Money(100 + i), "796"));
}

proto::message::TRequest SampleTicket() {
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  pt::TTicketRequest& t = r.ticket;
  t.set_operation(proto::common::OPERATION_SELL);
  SetDate(t.date_time, 2024, 1, 15, 14, 30, 22);
  t.operator_.set_code(3);
  t.operator_.set_name("Айгүл Сәрсенова");
  t.domain.set_type(proto::common::DOMAIN_TRADING);
  for (int field : {2, 3, 4, 5, 6, 7, 8}) t.SetFieldHasValue(field, true);
  t.items.push_back(Commodity("Нан «Бородинский» қара бидай", 1500, Money(150), Money(225), "796"));
  t.items.push_back(Modifier(pt::ITEM_TYPE_DISCOUNT, "Жеңілдік 10%", Money(22, 50)));
  t.items.push_back(Commodity("Ірімшік «Российский»", 350, Money(3200), Money(1120), "116"));
  t.items.push_back(Modifier(pt::ITEM_TYPE_MARKUP, "Үстеме / Наценка", Money(50)));
  t.items.push_back(Commodity("Жеткізу қызметі", 1000, Money(3500, 50), Money(3500, 50), "5114"));
  // Built by hand because Commodity fills item.commodity, while a storno line lives in
  // storno_commodity and marks item field 3 instead of 2.
  pt::TItem storno;
  storno.set_type(pt::ITEM_TYPE_STORNO_COMMODITY);
  storno.storno_commodity.set_name("Жойылған / Сторно");
  storno.storno_commodity.set_section_code("1");
  storno.storno_commodity.set_quantity(1000);
  storno.storno_commodity.price = Money(10);
  storno.storno_commodity.sum = Money(10);
  storno.storno_commodity.SetFieldHasValue(4, true);
  storno.storno_commodity.SetFieldHasValue(5, true);
  storno.SetFieldHasValue(3, true);
  t.items.push_back(storno);
  pt::TTax tax;
  tax.set_tax_type(100);
  // Percent is scaled by 1000: 12000 is the 12 % the header describes.
  tax.set_percent(12000);
  tax.sum = Money(506, 25);
  tax.SetFieldHasValue(4, true);
  tax.set_is_in_total_sum(true);
  t.taxes.push_back(tax);
  pt::TPayment card, cash;
  card.set_type(proto::common::PAYMENT_CARD);
  card.sum = Money(3000);
  card.SetFieldHasValue(2, true);
  cash.set_type(proto::common::PAYMENT_CASH);
  cash.sum = Money(1725);
  cash.SetFieldHasValue(2, true);
  t.payments.push_back(card);
  t.payments.push_back(cash);
  // Card 3000 plus cash 1725 makes the total 4725, the sum in kCheckLink; 2000 taken against the
  // cash share of 1725 leaves the change of 275.
  t.amounts.total = Money(4725);
  t.amounts.taken = Money(2000);
  t.amounts.change = Money(275);
  t.amounts.discount.sum = Money(100);
  t.amounts.discount.set_name("Жеңілдік");
  t.amounts.discount.SetFieldHasValue(2, true);
  for (int field : {1, 2, 3, 5}) t.amounts.SetFieldHasValue(field, true);
  t.set_fr_shift_number(12);
  t.set_shift_document_number(34);
  t.set_printed_document_number_old("2950452963");
  t.set_printed_ticket(kCheckLink);
  // The register ids repeat those of SampleRegInfo and the render test's context, so every source
  // of them agrees on the picture.
  r.service.reg_info.kkm.set_serial_number("SWK00032685");
  r.service.reg_info.kkm.set_fns_kkm_id("010102360816");
  r.service.reg_info.SetFieldHasValue(1, true);
  r.service.SetFieldHasValue(12, true);
  r.SetFieldHasValue(2, true);
  r.SetFieldHasValue(6, true);
  return r;
}

pr::TZXReport SampleReport() {
  // Sums are {bills, coins}; the JSON form sets every field it names and its presence.
  static const char* const kReport = R"json({
    "date_time": {"date": {"year": 2024, "month": 1, "day": 15},
                  "time": {"hour": 23, "minute": 5, "second": 9}},
    "shift_number": 12,
    "cash_sum": {"bills": 1000, "coins": 0},
    "revenue": {"sum": {"bills": 150, "coins": 0}, "is_negative": true},
    "sectionsList": [
      {"section_code": "1", "operationsList": [
        {"operation": 2, "count": 5, "sum": {"bills": 1500, "coins": 0}},
        {"operation": 3, "count": 1, "sum": {"bills": 200, "coins": 0}}]},
      {"section_code": "2", "operationsList": [
        {"operation": 2, "count": 2, "sum": {"bills": 350, "coins": 50}}]}],
    "total_resultList": [
      {"operation": 2, "count": 7, "sum": {"bills": 1850, "coins": 50}},
      {"operation": 3, "count": 1, "sum": {"bills": 200, "coins": 0}}],
    "taxesList": [
      {"tax_type": 100, "percent": 12000, "operationsList": [
        {"operation": 2, "turnover": {"bills": 1850, "coins": 50},
         "sum": {"bills": 198, "coins": 27}}]}],
    "start_shift_non_nullable_sumsList": [
      {"operation": 2, "sum": {"bills": 125000, "coins": 0}},
      {"operation": 3, "sum": {"bills": 3200, "coins": 0}}],
    "ticket_operationsList": [
      {"operation": 2, "tickets_total_count": 90, "tickets_count": 7,
       "tickets_sum": {"bills": 1850, "coins": 50}, "paymentsList": [
         {"payment": 0, "sum": {"bills": 1200, "coins": 0}, "count": 4},
         {"payment": 1, "sum": {"bills": 650, "coins": 50}, "count": 3},
         {"payment": 3, "sum": {"bills": 0, "coins": 0}, "count": 0}]},
      {"operation": 3, "tickets_total_count": 2, "tickets_count": 1,
       "tickets_sum": {"bills": 200, "coins": 0}, "paymentsList": [
         {"payment": 0, "sum": {"bills": 200, "coins": 0}, "count": 1}]},
      {"operation": 0, "tickets_total_count": 0, "tickets_count": 0,
       "tickets_sum": {"bills": 0, "coins": 0}, "paymentsList": [
         {"payment": 0, "sum": {"bills": 999, "coins": 0}}]}],
    "non_nullable_sumsList": [
      {"operation": 2, "sum": {"bills": 126850, "coins": 50}},
      {"operation": 3, "sum": {"bills": 3400, "coins": 0}}]
  })json";
  pr::TZXReport z;
  // parse throws on malformed text; ordered_json keeps the key order written above.
  proto::MessageFromJson(z, nlohmann::ordered_json::parse(kReport));
  return z;
}

}  // namespace ordalis::test
