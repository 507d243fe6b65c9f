// Fiscal operations: the receipt request as a protocol ticket, and the answer bodies of
// receipts, money placements and reports (the journal API answers with the same bodies).
#include <cmath>
#include <limits>
#include <set>

#include "proto_message.h"
#include "uJson.h"
#include "uKKM.h"
#include "uOrdalis.h"
#include "uProtoJson.h"

namespace ordalis {

namespace {

using proto::ticket::TItemTypeEnum;

// Field numbers whose presence flags the ticket builder sets (see proto_ticket.h).
constexpr int kTicketDateTime = 2, kTicketOperator = 3, kTicketDomain = 4, kTicketItems = 5,
              kTicketPayments = 6, kTicketTaxes = 7, kTicketAmounts = 8, kTicketExtension = 9;
// Field numbers inside the ticket's extension options. The builder below sets these presence flags
// by number.
constexpr int kExtAuxiliary = 3, kExtCustomer = 4;
// Field numbers of the item's commodity, markup and discount members. One of them is flagged per
// item, matching the item type that is set.
constexpr int kItemCommodity = 2, kItemMarkup = 4, kItemDiscount = 6;
constexpr int kModifierSum = 2, kModifierTaxes = 3, kModifierAuxiliary = 4;
constexpr int kCommodityPrice = 5, kCommoditySum = 6, kCommodityTaxes = 7, kCommodityExcise = 8,
              kCommodityAuxiliary = 9, kCommodityLabel = 10, kCommodityProduct = 11,
              kCommodityBarcode = 12, kCommodityMeasure = 13;
// Amounts field numbers. Number 3 is never flagged here, so the builder never marks that field as
// present.
constexpr int kAmountsTotal = 1, kAmountsTaken = 2, kAmountsMarkup = 4, kAmountsDiscount = 5;
constexpr int kTaxSum = 4;
constexpr int kPaymentSum = 2;
constexpr int kOperatorName = 2;
// The report's ticket-operations list and each operation's payment list. BuildReportResponse reads
// them when either the flag is set or the list is non-empty.
constexpr int kZXTicketOperations = 10, kTicketOperationPayments = 5;

// The VAT tax type, the only one the service sends; taxation regimes it accepts.
constexpr std::uint8_t kTaxTypeVAT = 100;
// Inclusive range. Taxes outside it are skipped silently by BuildTaxes rather than refused, so
// they never count toward the distinct-rate rule.
bool AcceptedRegime(std::uint32_t taxation_type) {
  return taxation_type >= 100 && taxation_type <= 103;
}

// Every money value in the ticket goes through here. Callers still have to set the owning field's
// presence flag themselves.
void SetMoney(proto::common::TMoney& money, TCurrency amount) { money.FromCurrency(amount); }

// The taxes of one list that have an accepted regime; with CheckPercent no two of them may
// share a rate (89).
std::vector<proto::ticket::TTax> BuildTaxes(const std::vector<TSimpleTax>& taxes,
                                            bool CheckPercent) {
  std::vector<proto::ticket::TTax> out;
  std::set<std::uint32_t> rates;
  for (const TSimpleTax& t : taxes) {
    if (!AcceptedRegime(t.taxation_type)) continue;
    proto::ticket::TTax tax;
    tax.set_tax_type(kTaxTypeVAT);
    tax.set_taxation_type(static_cast<std::uint8_t>(t.taxation_type));
    // Thousandths of a percent, cut toward zero: the currency's raw value is ten thousandths.
    // A rate the protocol's field cannot carry (below 0) is refused, never wrapped.
    const std::int64_t percent = t.percent.Raw() / 10;
    if (percent < 0 || percent > std::numeric_limits<std::uint32_t>::max())
      throw EOrdalisError(rcInvalidFields);
    tax.set_percent(static_cast<std::uint32_t>(percent));
    SetMoney(tax.sum, t.sum);
    tax.SetFieldHasValue(kTaxSum, true);
    tax.set_is_in_total_sum(t.is_in_total_sum);
    // The check runs on the truncated percent, so two rates that differ only below a thousandth of
    // a percent collide. For example, raw 120000 and 120004 both give 12000, and the second one
    // throws. Without CheckPercent, duplicates pass through in input order.
    if (CheckPercent && !rates.insert(tax.percent).second) {
      throw EOrdalisError(rcTaxPercentageIsAlreadyPresent);
    }
    out.push_back(std::move(tax));
  }
  return out;
}

// Pairs with both a key and a value.
std::vector<proto::common::TKeyValuePair> BuildPairs(const std::vector<TSimplePair>& pairs) {
  std::vector<proto::common::TKeyValuePair> out;
  for (const TSimplePair& p : pairs) {
    // A pair that lacks either its key or its value is dropped without error. Receipt-level pairs
    // in BuildTicketRequest do not pass through here.
    if (p.key.empty() || p.value.empty()) continue;
    proto::common::TKeyValuePair pair;
    pair.set_key(p.key);
    pair.set_value(p.value);
    out.push_back(std::move(pair));
  }
  return out;
}

// A markup or discount. A line modifier keeps the rule of distinct tax rates and carries
// its pairs; a receipt-level one has only name, sum and taxes, whatever their rates.
proto::ticket::TModifier BuildModifier(const TSimpleModifier& m, bool line) {
  proto::ticket::TModifier out;
  out.set_name(m.name);
  SetMoney(out.sum, m.sum);
  out.SetFieldHasValue(kModifierSum, true);
  // The line flag doubles as CheckPercent. Receipt-level modifiers therefore accept repeated
  // rates, and their taxes still go through the regime filter and the percent range check.
  out.taxes = BuildTaxes(m.taxes, line);
  out.SetFieldHasValue(kModifierTaxes, !out.taxes.empty());
  // For receipt-level modifiers, auxiliary is left untouched and its presence flag is never set.
  if (line) {
    out.auxiliary = BuildPairs(m.auxiliary);
    out.SetFieldHasValue(kModifierAuxiliary, !out.auxiliary.empty());
  }
  return out;
}

// Thousandths of the unit; nearbyint rounds halves to even in the default mode. A quantity
// the protocol's field cannot carry (none left after rounding, or beyond 32 bits) is
// refused like a missing one.
std::uint32_t QuantityThousandths(double quantity) {
  // A NaN or infinite quantity becomes -1 and so fails the check below. For example, 1.5 gives
  // 1500, while 0.0004 gives 0.4, which rounds to 0 and is refused.
  const double thousandths = std::isfinite(quantity) ? std::nearbyint(quantity * 1000.0) : -1;
  if (thousandths < 1 || thousandths > std::numeric_limits<std::uint32_t>::max())
    throw EOrdalisError(rcItemCommodityUndefined);
  return static_cast<std::uint32_t>(thousandths);
}

proto::ticket::TItem BuildCommodityItem(const TSimpleCommodity& c) {
  // The checks run in a fixed order, so an item with several faults reports the first one: name or
  // quantity, then quantity range, then measure unit, then section.
  if (c.name.empty() || c.quantity <= 0) throw EOrdalisError(rcItemCommodityUndefined);
  const std::uint32_t quantity = QuantityThousandths(c.quantity);
  if (c.measure_unit_code.empty()) throw EOrdalisError(rcMeasureUnitCodeIsEmpty);
  if (c.section_code.empty()) throw EOrdalisError(rcSectionCodeIsEmpty);
  proto::ticket::TItem item;
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  proto::ticket::TCommodity& out = item.commodity;
  out.set_measure_unit_code(c.measure_unit_code);
  out.set_section_code(c.section_code);
  // Copies an optional string and flags its field only when the string is non-empty. An empty
  // label, product id, barcode or excise stamp leaves the field absent.
  auto optional = [&out](std::string& member, int number, const std::string& value) {
    if (value.empty()) return;
    member = value;
    out.SetFieldHasValue(number, true);
  };
  optional(out.physical_label, kCommodityLabel, c.physical_label);
  optional(out.product_id, kCommodityProduct, c.product_id);
  optional(out.barcode, kCommodityBarcode, c.barcode);
  optional(out.excise_stamp, kCommodityExcise, c.excise_stamp);
  out.set_name(c.name);
  SetMoney(out.price, c.price);
  out.SetFieldHasValue(kCommodityPrice, true);
  SetMoney(out.sum, c.sum);
  out.SetFieldHasValue(kCommoditySum, true);
  out.set_quantity(quantity);
  // Line taxes keep the distinct-rate rule. A repeated rate on one commodity throws out of
  // BuildTicketRequest, and no ticket is finished.
  out.taxes = BuildTaxes(c.taxes, true);
  out.SetFieldHasValue(kCommodityTaxes, !out.taxes.empty());
  out.auxiliary = BuildPairs(c.auxiliary);
  out.SetFieldHasValue(kCommodityAuxiliary, !out.auxiliary.empty());
  item.SetFieldHasValue(kItemCommodity, true);
  return item;
}

proto::ticket::TItem BuildModifierItem(const TSimpleModifier& m, bool markup) {
  // A zero or negative sum is refused with the code for its kind. BuildTicketRequest only calls
  // this for sums above zero.
  if (m.sum.Raw() <= 0) {
    throw EOrdalisError(markup ? rcItemMarkupUndefined : rcItemDiscountUndefined);
  }
  proto::ticket::TItem item;
  if (markup) {
    item.set_type(proto::ticket::ITEM_TYPE_MARKUP);
    item.markup = BuildModifier(m, true);
    item.SetFieldHasValue(kItemMarkup, true);
  } else {
    item.set_type(proto::ticket::ITEM_TYPE_DISCOUNT);
    item.discount = BuildModifier(m, true);
    item.SetFieldHasValue(kItemDiscount, true);
  }
  return item;
}

// Looks at all three members whatever the item's type, so it relies on unused members having empty
// tax lists.
bool ItemHasTaxes(const proto::ticket::TItem& item) {
  return !item.commodity.taxes.empty() || !item.markup.taxes.empty() ||
         !item.discount.taxes.empty();
}

// The register's registration data as its JSON form; null when it has none.
TJson RegInfoJson(const TKKMObject& kkm) {
  // Serialises the registration message only when one is present, so the answer's reg_info is JSON
  // null for a register without it.
  return kkm.reg_info ? TJson(proto::MessageToJson(*kkm.reg_info)) : TJson(nullptr);
}

// The fields every answer body takes from the register alike.
void FillCommon(TExtendedResponse& answer, const TKKMObject& kkm) {
  answer.is_offline = kkm.is_offline;
  answer.is_invalid_token = kkm.is_invalid_token;
  answer.kkm_local_name = kkm.local_name;
  // Shift and document counters are narrowed to 32-bit signed values for the answer body.
  answer.fr_shift_number = static_cast<std::int32_t>(kkm.GetLastShiftNumber());
  answer.shift_document_number = static_cast<std::int32_t>(kkm.GetLastDocumentNumber());
  answer.shift_state = kkm.shift_state;
  answer.reg_info = RegInfoJson(kkm);
  answer.vat_certificate = kkm.vat_certificate;
}

// Sign of a ticket operation's payments in the report's payment totals.
int PaymentSign(proto::common::TOperationTypeEnum operation) {
  // Buy and sell-return operations subtract their payments from the report totals. Every other
  // operation, including any unlisted value, adds them.
  switch (operation) {
    case proto::common::OPERATION_BUY:
    case proto::common::OPERATION_SELL_RETURN:
      return -1;
    default:
      return 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The receipt request

void TOrdalisProcessor::BuildTicketRequest(proto::ticket::TTicketRequest& ticket,
                                           const TSimpleTicketRequest& r) {
  // Only operation codes 0 to 3 are accepted. The rest of the ticket is not touched before this
  // throws.
  if (r.operation < 0 || r.operation > 3) throw EOrdalisError(rcInvalidFields);
  if (r.items.empty()) throw EOrdalisError(rcItemsListUndefined);
  // The first line must be a commodity, so every markup or discount line has a commodity before it
  // to fold into.
  if (r.items.front().type != proto::ticket::ITEM_TYPE_COMMODITY) {
    throw EOrdalisError(rcItemsListIsEmpty);
  }

  ticket.set_operation(static_cast<proto::common::TOperationTypeEnum>(r.operation));
  // The extension flag is raised by either a customer id or receipt-level pairs. It stays off when
  // both are empty.
  if (!r.customer_iin_or_bin.empty()) {
    ticket.SetFieldHasValue(kTicketExtension, true);
    ticket.extension_options.customer_iin_or_bin = r.customer_iin_or_bin;
    ticket.extension_options.SetFieldHasValue(kExtCustomer, true);
  }
  if (!r.auxiliary.empty()) {
    ticket.SetFieldHasValue(kTicketExtension, true);
    ticket.extension_options.SetFieldHasValue(kExtAuxiliary, true);
    // Unlike BuildPairs, these pairs are copied as given, empty keys or values included.
    for (const TSimplePair& p : r.auxiliary) {
      proto::common::TKeyValuePair pair;
      pair.set_key(p.key);
      pair.set_value(p.value);
      ticket.extension_options.auxiliary.push_back(std::move(pair));
    }
  }
  ticket.date_time.FromDateTime(r.date_time);
  ticket.SetFieldHasValue(kTicketDateTime, true);
  // The operator id is cast to the unsigned code field.
  ticket.operator_.set_code(static_cast<std::uint32_t>(r.operator_.id));
  ticket.operator_.set_name(r.operator_.name);
  ticket.SetFieldHasValue(kTicketOperator, true);
  ticket.domain.set_type(static_cast<proto::common::TDomainTypeEnum>(r.domain.type));
  ticket.SetFieldHasValue(kTicketDomain, true);

  // Markup and discount lines belong to the commodity before them; a later line of a kind
  // replaces an earlier one and the commodity's own.
  std::vector<TSimpleItem> items = r.items;
  // Works on a copy, so the request stays unchanged. For [C1, M, D, M2, C2], C1 takes D as its
  // discount and M2 as its markup, since M2 replaces M. The inner scan stops at C2, or at any line
  // that is neither a markup nor a discount.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].type != proto::ticket::ITEM_TYPE_COMMODITY) continue;
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[j].type == proto::ticket::ITEM_TYPE_MARKUP) {
        items[i].markup = items[j].markup;
      } else if (items[j].type == proto::ticket::ITEM_TYPE_DISCOUNT) {
        items[i].discount = items[j].discount;
      } else {
        break;
      }
    }
  }

  // Only commodities are emitted. Each one is followed by its markup, then its discount, when
  // their sums are positive. A line of unset type throws even if it was never folded.
  for (const TSimpleItem& item : items) {
    if (item.type == proto::ticket::item_type_unset) throw EOrdalisError(rcUnknownItemType);
    if (item.type != proto::ticket::ITEM_TYPE_COMMODITY) continue;  // folded above or unsent
    ticket.items.push_back(BuildCommodityItem(item.commodity));
    if (item.markup.sum.Raw() > 0) ticket.items.push_back(BuildModifierItem(item.markup, true));
    if (item.discount.sum.Raw() > 0) {
      ticket.items.push_back(BuildModifierItem(item.discount, false));
    }
  }
  ticket.SetFieldHasValue(kTicketItems, !ticket.items.empty());

  for (const TSimplePayment& p : r.payments) {
    // Payments with a type outside 0 to 4 or a sum that is not positive are dropped without error.
    // The ticket may then carry no payments, with the flag off.
    if (p.type < 0 || p.type > 4 || p.sum.Raw() <= 0) continue;
    proto::ticket::TPayment payment;
    payment.set_type(static_cast<proto::common::TPaymentTypeEnum>(p.type));
    SetMoney(payment.sum, p.sum);
    payment.SetFieldHasValue(kPaymentSum, true);
    ticket.payments.push_back(std::move(payment));
  }
  ticket.SetFieldHasValue(kTicketPayments, !ticket.payments.empty());

  ticket.taxes = BuildTaxes(r.taxes, true);
  ticket.SetFieldHasValue(kTicketTaxes, !ticket.taxes.empty());
  // Runs after the items are built. Taxes on the receipt and taxes on any line, markup or discount
  // cannot be combined.
  if (!ticket.taxes.empty()) {
    for (const proto::ticket::TItem& item : ticket.items) {
      if (ItemHasTaxes(item)) throw EOrdalisError(rcItemsTaxesAndTicketTaxesAreMutuallyExclusive);
    }
  }

  // A zero total is accepted and flagged like any other. Only a negative one is refused.
  if (r.amounts.total.Raw() < 0) throw EOrdalisError(rcAmountsTotalIsNegative);
  proto::ticket::TAmounts& amounts = ticket.amounts;
  SetMoney(amounts.total, r.amounts.total);
  amounts.SetFieldHasValue(kAmountsTotal, true);
  // Taken is sent only when positive. A zero or negative value leaves the field absent.
  if (r.amounts.taken.Raw() > 0) {
    SetMoney(amounts.taken, r.amounts.taken);
    amounts.SetFieldHasValue(kAmountsTaken, true);
  }
  // Receipt-level modifiers are built with line set to false, so they carry no pairs and may
  // repeat tax rates.
  if (r.amounts.markup.sum.Raw() > 0) {
    amounts.markup = BuildModifier(r.amounts.markup, false);
    amounts.SetFieldHasValue(kAmountsMarkup, true);
  }
  if (r.amounts.discount.sum.Raw() > 0) {
    amounts.discount = BuildModifier(r.amounts.discount, false);
    amounts.SetFieldHasValue(kAmountsDiscount, true);
  }
  // Mirrors the total's flag, which is set unconditionally above, so the amounts are always
  // flagged present.
  ticket.SetFieldHasValue(kTicketAmounts, amounts.GetFieldHasValue(kAmountsTotal));
}

// ---------------------------------------------------------------------------------------
// Answer bodies

std::string TOrdalisProcessor::BuildTicketResponse(const TKKMObject& kkm,
                                                   const proto::ticket::TTicketRequest& ticket) {
  // An answer that failed to build comes back as null JSON and turns into an empty string here.
  const TJson answer = BuildTicketAnswer(kkm, ticket);
  return answer.is_null() ? std::string() : DumpJson(answer, true);
}

TJson TOrdalisProcessor::BuildTicketAnswer(const TKKMObject& kkm,
                                           const proto::ticket::TTicketRequest& ticket) {
  // Any exception during building is logged and yields an empty JSON value instead of propagating.
  try {
    TExtendedTicketResponse answer;
    FillCommon(answer, kkm);
    answer.command_type = proto::message::COMMAND_TICKET;
    answer.operator_name = ticket.operator_.name;
    // The fiscal id is taken from the ticket's old printed document number field.
    answer.fiscal_id = ticket.printed_document_number_old;
    answer.qr_code = ticket.printed_ticket;
    answer.body = proto::MessageToJson(ticket);
    answer.ads_info = kkm.ads_info;
    // The OFD uid comparison ignores case. With no match, ofd_name and ofd_url keep their
    // defaults.
    for (const TOfdRecord& ofd : FOFDList) {
      if (!EqualNoCase(ofd.uid, kkm.ofd_uid)) continue;
      answer.ofd_name = ofd.name;  // the last matching entry wins
      answer.ofd_url = ofd.consumerAddress;
    }
    return TakeJsonObject(answer);
  } catch (const std::exception& e) {
    Log("BuildTicketResponse exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
    return {};
  }
}

std::string TOrdalisProcessor::BuildGenericResponse(const TKKMObject& kkm, std::uint8_t CommandType,
                                                    const std::string& BodyText,
                                                    const std::string& OperatorName) {
  try {
    TExtendedResponse answer;
    FillCommon(answer, kkm);
    answer.command_type = CommandType;
    answer.operator_name = OperatorName;
    answer.ads_info = kkm.ads_info;
    // A body that fails to parse does not fail the answer. Only this inner step is allowed to fall
    // back.
    try {
      answer.body = ParseJsonText(BodyText);
    } catch (...) {
      answer.body = nullptr;  // a text that is not JSON ("invalid_token") gives no body
    }
    return DumpJson(TakeJsonObject(answer), true);
  } catch (const std::exception& e) {
    Log("BuildGenericResponse exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
    return {};
  }
}

std::string TOrdalisProcessor::BuildReportResponse(const TKKMObject& kkm, std::uint8_t CommandType,
                                                   const proto::report::TZXReport& report,
                                                   std::uint8_t ReportType,
                                                   const std::string& OperatorName) {
  try {
    TExtendedReportResponse answer;
    FillCommon(answer, kkm);
    answer.command_type = CommandType;
    answer.operator_name = OperatorName;
    answer.report_type = ReportType;
    answer.body = proto::MessageToJson(report);
    // One slot per payment type, indexed by the type's value, all starting at zero. Payment types
    // past PAYMENT_MOBILE are skipped below.
    answer.total_payments.assign(5, TCurrency());
    if (report.GetFieldHasValue(kZXTicketOperations) || !report.ticket_operations.empty()) {
      for (const proto::report::TTicketOperation& op : report.ticket_operations) {
        // An operation with neither the payments flag nor any payment entries adds nothing.
        if (!op.GetFieldHasValue(kTicketOperationPayments) && op.payments.empty()) continue;
        const double sign = PaymentSign(op.operation);
        for (const proto::report::TPayment& p : op.payments) {
          if (p.payment > proto::common::PAYMENT_MOBILE) continue;
          TCurrency& total = answer.total_payments[p.payment];
          // In double precision on the fixed-point values, back to fixed point after each
          // payment, halves to even.
          const double value = static_cast<double>(total.Raw()) +
                               static_cast<double>(p.sum.ToCurrency().Raw()) * sign;
          // For example, with a total raw 10000, a buy payment raw 2500 and sign -1, the sum is
          // 7500.0, which is stored back as raw 7500.
          total = TCurrency::FromRaw(static_cast<std::int64_t>(std::nearbyint(value)));
        }
      }
    }
    return DumpJson(TakeJsonObject(answer), true);
  } catch (const std::exception& e) {
    Log("BuildReportResponse exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
    return {};
  }
}

}  // namespace ordalis
