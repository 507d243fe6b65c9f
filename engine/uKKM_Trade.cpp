// Receipts and money placements on the register: the computation the exchange runs on a new
// receipt or placement before it is sent, and the queued operations the API calls.
//
// Amounts are fixed-point (TCurrency) throughout; protocol amounts (TMoney) are read with
// ToCurrency and written with FromCurrency, which rounds to hundredths and refuses negative
// values with money_value_is_negative (53). The new counters are only computed here; the
// exchange stores them once the request is journaled.
#include <cmath>

#include "uClock.h"
#include "uKKM.h"
#include "uProtoJson.h"

namespace ordalis {

namespace {

using namespace proto::message;
using proto::common::PAYMENT_CASH;
using proto::ticket::ITEM_TYPE_COMMODITY;
using proto::ticket::ITEM_TYPE_DISCOUNT;
using proto::ticket::ITEM_TYPE_MARKUP;

constexpr std::uint8_t kOfdNotEnoughCash = 14;

// The queue place of one operation, given back on every way out (a raised error included).
class TQueuePlace {
 public:
  explicit TQueuePlace(TKKMObject& KKM) : kkm_(KKM), id_(KKM.GetQueueID()) {}
  ~TQueuePlace() { kkm_.ClearQueueID(id_); }
  TQueuePlace(const TQueuePlace&) = delete;
  TQueuePlace& operator=(const TQueuePlace&) = delete;
  bool Wait() { return kkm_.WaitForQueue(id_); }

 private:
  TKKMObject& kkm_;
  std::uint32_t id_;
};

// A non-nullable total (currency units) grown by an amount, kept to the fourth decimal.
double AddToTotal(double Total, TCurrency Amount) {
  return static_cast<double>(std::llrint(Total * TCurrency::kScale) + Amount.Raw()) /
         TCurrency::kScale;
}

// Sums of a receipt's amounts never wrap: a sum beyond what an amount can carry refuses
// the receipt with invalid_fields.
TCurrency Add(TCurrency a, TCurrency b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a.Raw(), b.Raw(), &r)) throw EOrdalisError(rcInvalidFields);
  return TCurrency::FromRaw(r);
}
TCurrency Sub(TCurrency a, TCurrency b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a.Raw(), b.Raw(), &r)) throw EOrdalisError(rcInvalidFields);
  return TCurrency::FromRaw(r);
}

// The change in fixed point, 0 when nothing is paid beyond the total. (Single precision
// would lose cents: 12000.03 paid on 3000 left 2999.9997 in the drawer.)
TCurrency ChangeOf(TCurrency Paid, TCurrency Total) {
  return Paid > Total ? Sub(Paid, Total) : TCurrency();
}

}  // namespace

TResultRecord TKKMObject::PrepareTicket(TRequest& Request, TPreparedCounters& Counters) {
  auto& ticket = Request.ticket;
  auto& amounts = ticket.amounts;
  if (ticket.GetFieldHasValue(9) && ticket.extension_options.GetFieldHasValue(4) && reg_info &&
      ticket.extension_options.customer_iin_or_bin == reg_info->org.inn)
    throw EOrdalisError(rcSameTaxpayerAndCustomer);

  ticket.date_time.FromDateTime(Now());
  ticket.SetFieldHasValue(2, true);
  ticket.set_fr_shift_number(static_cast<std::uint32_t>(fr_shift_number));
  ticket.set_shift_document_number(static_cast<std::uint32_t>(shift_document_number));

  TCurrency markup = amounts.GetFieldHasValue(4) ? amounts.markup.sum.ToCurrency() : TCurrency();
  TCurrency discount =
      amounts.GetFieldHasValue(5) ? amounts.discount.sum.ToCurrency() : TCurrency();
  if (discount < TCurrency()) throw EOrdalisError(rcDiscountSumIsNegative);
  if (markup < TCurrency()) throw EOrdalisError(rcMarkupSumIsNegative);
  if (discount > TCurrency() && markup > TCurrency())
    throw EOrdalisError(rcDiscountAndMarkupAreMutuallyExclusive);

  // One commodity line carries at most one markup and one discount item after it, so each
  // line modifier is counted once as the walk adds the line's running sums.
  TCurrency commodities, line_markup, line_discount;
  for (const auto& item : ticket.items) {
    if (item.type == ITEM_TYPE_COMMODITY) {
      commodities = Add(commodities, item.commodity.sum.ToCurrency());
      line_markup = line_discount = TCurrency();
    } else if (item.type == ITEM_TYPE_MARKUP) {
      line_markup = Add(line_markup, item.markup.sum.ToCurrency());
    } else if (item.type == ITEM_TYPE_DISCOUNT) {
      line_discount = Add(line_discount, item.discount.sum.ToCurrency());
    }
    if (line_markup > TCurrency() && line_discount > TCurrency())
      throw EOrdalisError(rcDiscountAndMarkupAreMutuallyExclusive);
    markup = Add(markup, line_markup);
    discount = Add(discount, line_discount);
  }
  if (commodities > TCurrency() && discount >= commodities)
    throw EOrdalisError(rcDiscountSumIsGreaterThanTotal);

  const TCurrency total = Add(Sub(commodities, discount), markup);
  amounts.total.FromCurrency(total);
  amounts.SetFieldHasValue(1, true);

  TCurrency cash, other;
  for (const auto& payment : ticket.payments) {
    if (payment.type == PAYMENT_CASH)
      cash = Add(cash, payment.sum.ToCurrency());
    else if (payment.type <= proto::common::PAYMENT_MOBILE)
      other = Add(other, payment.sum.ToCurrency());
  }
  if (other > total) throw EOrdalisError(rcCardSumIsGreaterThanTotal);
  const TCurrency taken = amounts.GetFieldHasValue(2) ? amounts.taken.ToCurrency() : TCurrency();
  const TCurrency received = std::max(taken, cash);
  const TCurrency paid = Add(received, other);
  if (paid < TCurrency()) throw EOrdalisError(rcPaidSumIsNegative);
  if (paid < total) throw EOrdalisError(rcPaidSumIsLessThanTotal);
  const TCurrency change = ChangeOf(paid, total);
  const TCurrency net_cash = Sub(received, change);

  // The net cash goes into one cash entry: were it written into each of several, the
  // receipt would show more cash than the drawer took. Further cash entries are dropped.
  bool cash_written = false;
  for (auto it = ticket.payments.begin(); it != ticket.payments.end();) {
    if (it->type != PAYMENT_CASH) {
      ++it;
    } else if (!cash_written) {
      it->sum.FromCurrency(net_cash);
      cash_written = true;
      ++it;
    } else {
      it = ticket.payments.erase(it);
    }
  }
  // Cash the drawer takes shows as a cash payment: a receipt paid with `taken` but without a
  // cash line gets one for the net cash, so its payments and the drawer agree.
  if (!cash_written && net_cash > TCurrency()) {
    proto::ticket::TPayment payment;
    payment.set_type(PAYMENT_CASH);
    payment.sum.FromCurrency(net_cash);
    payment.SetFieldHasValue(2, true);
    ticket.payments.push_back(std::move(payment));
    ticket.SetFieldHasValue(6, true);
  }
  amounts.taken.FromCurrency(received > TCurrency() ? received : TCurrency());
  amounts.SetFieldHasValue(2, received > TCurrency());
  amounts.change.FromCurrency(change);
  amounts.SetFieldHasValue(3, change > TCurrency());

  const auto op = static_cast<std::size_t>(ticket.operation);
  switch (ticket.operation) {
    case proto::common::OPERATION_BUY:
      if (cash_sum < net_cash) throw EOrdalisError(rcNotEnoughCash);
      Counters.cash_sum = Sub(cash_sum, net_cash);
      Counters.revenue = Sub(revenue, total);
      break;
    case proto::common::OPERATION_BUY_RETURN:
    case proto::common::OPERATION_SELL:
      Counters.cash_sum = Add(cash_sum, net_cash);
      Counters.revenue = Add(revenue, total);
      break;
    case proto::common::OPERATION_SELL_RETURN:
      if (cash_sum < net_cash) throw EOrdalisError(rcNotEnoughCash);
      Counters.cash_sum = Sub(cash_sum, net_cash);
      Counters.revenue = Sub(revenue, commodities);
      break;
    default:
      throw EOrdalisError(rcInvalidFields);
  }
  Counters.non_nullable_sums = non_nullable_sums;
  Counters.non_nullable_sums[op] = AddToTotal(non_nullable_sums[op], total);
  return TResultRecord{};
}

TResultRecord TKKMObject::PrepareMoneyPlacement(TRequest& Request, TPreparedCounters& Counters) {
  auto& placement = Request.money_placement;
  if (placement.operation != proto::report::MONEY_PLACEMENT_DEPOSIT &&
      placement.operation != proto::report::MONEY_PLACEMENT_WITHDRAWAL)
    throw EOrdalisError(rcInvalidFields);
  // The drawer follows the amount the protocol carries (rounded to hundredths).
  const TCurrency sum = placement.sum.ToCurrency();
  const bool withdrawal = placement.operation == proto::report::MONEY_PLACEMENT_WITHDRAWAL;
  if (withdrawal && sum > cash_sum) {
    TResultRecord result = TResultRecord::Make(rcNotEnoughCash);
    result.OFDResultCode = kOfdNotEnoughCash;
    result.OFDResultText = "Protocol error: Not enough cash";
    return result;
  }
  placement.datetime.FromDateTime(Now());
  placement.SetFieldHasValue(1, true);
  placement.set_fr_shift_number(static_cast<std::uint32_t>(fr_shift_number));
  placement.set_printed_document_number(static_cast<std::uint64_t>(shift_document_number));
  Counters.cash_sum = withdrawal ? cash_sum - sum : cash_sum + sum;
  return TResultRecord{};
}

TResultRecord TKKMObject::TradeOperation(TRequest& Request, const TKKMOperator& KKMOperator,
                                         const TDocumentKey* Key) {
  TQueuePlace place(*this);
  if (!place.Wait()) return TResultRecord::Make(rcKKMIsBusyTooLong);
  TResponse response;
  return SendRequest(Request, response, KKMOperator, -1, 0, Key);
}

TResultRecord TKKMObject::MoneyPlacement(proto::report::TMoneyPlacementEnum OperationType,
                                         TCurrency OperationSum, const TKKMOperator& KKMOperator,
                                         const TDocumentKey* Key) {
  TQueuePlace place(*this);
  if (!place.Wait()) return TResultRecord::Make(rcKKMIsBusyTooLong);
  return DoMoneyPlacement(OperationType, OperationSum, KKMOperator, Key);
}

TResultRecord TKKMObject::DoMoneyPlacement(proto::report::TMoneyPlacementEnum OperationType,
                                           TCurrency OperationSum, const TKKMOperator& KKMOperator,
                                           const TDocumentKey* Key) {
  TResultRecord result;
  try {
    TRequest request;
    request.set_command(COMMAND_MONEY_PLACEMENT);
    auto& placement = request.money_placement;
    placement.set_operation(OperationType);
    placement.datetime.FromDateTime(Now());
    placement.SetFieldHasValue(1, true);
    placement.sum.FromCurrency(OperationSum);
    placement.SetFieldHasValue(3, true);
    placement.operator_.set_code(static_cast<std::uint32_t>(KKMOperator.id));
    placement.operator_.set_name(KKMOperator.name);
    placement.SetFieldHasValue(7, true);
    request.SetFieldHasValue(7, true);
    TResponse response;
    result = SendRequest(request, response, KKMOperator, -1, 0, Key);
    if (result.ResultCode == rcOk || result.ResultCode == rcConnectionError)
      result.ResultText = proto::MessageToJsonText(placement);
  } catch (const EOrdalisError& e) {
    result.ResultCode = static_cast<TResultCode>(e.Code());
    result.ResultText = ResultCodeName(e.Code());
  } catch (const std::exception& e) {
    result = TResultRecord::Make(rcMethodExecutionException);
  }
  return result;
}

}  // namespace ordalis
