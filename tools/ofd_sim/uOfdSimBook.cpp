// The simulated OFD's book of one register: shift, totals and the answers built from them.
// The arithmetic follows what the register itself computes for its counters, so that a
// register and the simulator agree after any run of documents.
#include "uOfdSimBook.h"

#include <cstdio>

#include "uClock.h"

namespace ordalis {

namespace {

using proto::common::TMoney;
using proto::common::TOperationTypeEnum;
namespace pm = proto::message;
namespace pr = proto::report;
namespace pt = proto::ticket;

// A date-time of the request, or now when it is absent or not a date.
TDateTime When(const proto::TAbstractProtoBufClass& parent, int field,
               const proto::common::TDateTime& value) {
  // An absent field means the register sent no time, so the OFD's own clock is used.
  if (!parent.GetFieldHasValue(field)) return Now();
  try {
    TDateTime t = value.ToDateTime();
    // A conversion that yields zero or fewer milliseconds is treated like a missing date.
    return t.Ms() > 0 ? t : Now();
  } catch (const std::exception&) {
    // The conversion throws on a value that is not a date; the current time is used instead.
    return Now();
  }
}

void SetMoney(TMoney& money, TCurrency amount) {
  // Negative amounts are written as zero, so callers that need a sign pass the magnitude and set
  // the sign themselves, as FillReport does for revenue.
  money.FromCurrency(amount.Raw() < 0 ? TCurrency() : amount);
}

std::optional<std::uint32_t> Hint(const proto::TAbstractProtoBufClass& parent, int field,
                                  std::uint32_t value) {
  // A zero value is treated like an absent one, so OpenShift falls back to the next number after
  // the current one.
  if (parent.GetFieldHasValue(field) && value > 0) return value;
  return std::nullopt;
}

}  // namespace

TOfdSimulator::TBook::TBook(const TOfdSimRegister& reg) : data(reg) {
  // Snapshot of the configured sums, so the first report's start-of-shift sums equal the
  // configured ones.
  start_non_nullable_sums = data.non_nullable_sums;
  // A configured shift opened or closed before the simulator heard of the register.
  if (data.shift_open) {
    // A configured open shift numbered 0 becomes shift 1, and its open time is the moment the book
    // is created.
    if (data.shift_number == 0) data.shift_number = 1;
    open_time = Now();
  } else if (data.shift_number > 0) {
    close_time = Now();
  }
}

TOfdSimRegisterState TOfdSimulator::TBook::State() const {
  TOfdSimRegisterState s;
  s.data = data;
  s.revenue = revenue;
  s.shift_open_time = open_time;
  s.shift_close_time = close_time;
  s.documents = documents;
  return s;
}

void TOfdSimulator::TBook::OpenShift(std::optional<std::uint32_t> number, TDateTime when) {
  // Does nothing while a shift is open, so every ticket in an open shift keeps adding to the same
  // tallies and its shift hint is ignored.
  if (data.shift_open) return;
  // With shift_number 5, no hint gives 6, and a hint of 9 gives 9.
  data.shift_number = number.value_or(data.shift_number + 1);
  data.shift_open = true;
  open_time = when;
  close_time = TDateTime();
  // Only per-shift values are reset; tickets_total, placements_total and ticket_seq carry on
  // across shifts.
  revenue = TCurrency();
  start_non_nullable_sums = data.non_nullable_sums;
  tickets = {};
  placements = {};
}

void TOfdSimulator::TBook::CloseShift(std::optional<std::uint32_t> number, TDateTime when) {
  // Two closings in a row: the second opens shift n+1 with zeroed tallies and closes it at once.
  if (!data.shift_open) OpenShift(number, when);  // a closing in a row closes an empty shift
  data.shift_open = false;
  close_time = when;
}

// Tickets, placements, closings and reports each add one to documents; INFO answers without
// counting. Unknown commands leave the response untouched.
void TOfdSimulator::TBook::Apply(const pm::TRequest& request, pm::TResponse& response,
                                 const std::string& consumer_address) {
  switch (request.command) {
    case pm::COMMAND_TICKET:
      Ticket(request.ticket, response, consumer_address);
      ++documents;
      break;
    case pm::COMMAND_MONEY_PLACEMENT:
      MoneyPlacement(request.money_placement);
      ++documents;
      break;
    case pm::COMMAND_CLOSE_SHIFT: {
      const pr::TCloseShiftRequest& cs = request.close_shift;
      // The shift is closed before the report is filled, so the Z report carries the close time
      // and the closed shift's tallies.
      CloseShift(Hint(cs, 3, cs.fr_shift_number), When(cs, 1, cs.close_time));
      if (cs.GetFieldHasValue(7))
        last_document_number = static_cast<std::uint32_t>(cs.printed_document_number);
      response.report.set_report(pr::REPORT_Z);
      FillReport(response.report.zx_report);
      response.report.SetFieldHasValue(2, true);
      response.SetFieldHasValue(4, true);
      // Reset only after the report is filled, so the Z report still shows the shift's revenue and
      // the next shift starts from the sums at closing. The ticket tallies stay until the next
      // OpenShift.
      revenue = TCurrency();
      start_non_nullable_sums = data.non_nullable_sums;
      ++documents;
      break;
    }
    case pm::COMMAND_REPORT: {
      const pr::TReportRequest& rr = request.report;
      // A report request without a type is answered as an X report.
      response.report.set_report(rr.GetFieldHasValue(1) ? rr.report : pr::REPORT_X);
      FillReport(response.report.zx_report);
      response.report.SetFieldHasValue(2, true);
      response.SetFieldHasValue(4, true);
      ++documents;
      break;
    }
    case pm::COMMAND_INFO: {
      response.service.reg_info = data.reg_info;
      response.service.SetFieldHasValue(2, true);
      // Answers with an X report while a shift is open and a Z report otherwise.
      response.report.set_report(data.shift_open ? pr::REPORT_X : pr::REPORT_Z);
      FillReport(response.report.zx_report);
      response.report.SetFieldHasValue(2, true);
      response.SetFieldHasValue(4, true);
      // Taken from the filled report, so a register that has never been opened reports
      // shift_number + 1 here too.
      response.service.last_document_info.set_fr_shift_number(
          response.report.zx_report.shift_number);
      response.service.last_document_info.set_printed_document_number(last_document_number);
      response.service.SetFieldHasValue(4, true);
      response.SetFieldHasValue(6, true);
      break;
    }
    default:
      break;
  }
}

void TOfdSimulator::TBook::Ticket(const pt::TTicketRequest& ticket, pm::TResponse& response,
                                  const std::string& consumer_address) {
  // A ticket that arrives while no shift is open opens one first, using the ticket's own shift
  // number and time when it has them.
  OpenShift(Hint(ticket, 14, ticket.fr_shift_number), When(ticket, 2, ticket.date_time));
  if (ticket.GetFieldHasValue(15)) last_document_number = ticket.shift_document_number;

  const int op = ticket.operation;
  const TCurrency total = ticket.amounts.total.ToCurrency();
  // An operation outside 0..3 updates no tallies but still receives a fiscal number and link
  // below.
  if (op >= 0 && op < 4) {
    TTicketTally& t = tickets[op];
    TCurrency cash;
    TCurrency lines_sum;
    for (const pt::TItem& item : ticket.items) {
      // Only items whose own payload is present are counted, so an item with a type but no body
      // adds nothing.
      if (item.type == pt::ITEM_TYPE_COMMODITY && item.GetFieldHasValue(2)) {
        ++t.lines;
        lines_sum += item.commodity.sum.ToCurrency();
      } else if (item.type == pt::ITEM_TYPE_MARKUP && item.GetFieldHasValue(4)) {
        t.markup_sum += item.markup.sum.ToCurrency();
      } else if (item.type == pt::ITEM_TYPE_DISCOUNT && item.GetFieldHasValue(6)) {
        t.discount_sum += item.discount.sum.ToCurrency();
      }
    }
    if (ticket.amounts.GetFieldHasValue(4)) t.markup_sum += ticket.amounts.markup.sum.ToCurrency();
    if (ticket.amounts.GetFieldHasValue(5))
      t.discount_sum += ticket.amounts.discount.sum.ToCurrency();
    if (ticket.amounts.GetFieldHasValue(3)) t.change_sum += ticket.amounts.change.ToCurrency();
    for (const pt::TPayment& p : ticket.payments) {
      // Payment types 5 and above are skipped, because the tallies hold five slots.
      if (p.type >= 5) continue;
      ++t.payment_count[p.type];
      t.payment_sum[p.type] += p.sum.ToCurrency();
      if (p.type == proto::common::PAYMENT_CASH) cash += p.sum.ToCurrency();
    }
    ++t.count;
    ++tickets_total[op];
    t.sum += total;
    if (ticket.GetFieldHasValue(10)) ++t.offline_count;

    t.lines_sum += lines_sum;
    // Purchases and sale returns take cash out of the register; sales and purchase returns put
    // cash in.
    switch (op) {
      case proto::common::OPERATION_BUY:
        data.cash_sum -= cash;
        revenue -= total;
        break;
      case proto::common::OPERATION_BUY_RETURN:
        data.cash_sum += cash;
        revenue += total;
        break;
      case proto::common::OPERATION_SELL:
        data.cash_sum += cash;
        revenue += total;
        break;
      case proto::common::OPERATION_SELL_RETURN:
        data.cash_sum -= cash;
        revenue -= lines_sum;
        break;
    }
    // Non-nullable sums only grow: every operation type adds its total to its own slot.
    data.non_nullable_sums[op] += total;
  }

  // Fiscal number: the register id followed by an eight-digit running number.
  ++ticket_seq;
  // With ofd_id 1234 and the seventh ticket, the number is 123400000007.
  const std::string number = std::to_string(std::uint64_t{data.ofd_id} * 100000000ULL + ticket_seq);
  const proto::common::TDateTime& dt = ticket.date_time;
  char tail[96];
  // A total of 150 bills and 5 coins gives s=150.05. snprintf truncates the tail to the buffer
  // rather than overflowing it.
  std::snprintf(tail, sizeof tail, "&s=%llu.%02u&t=%04u%02u%02uT%02u%02u%02u",
                static_cast<unsigned long long>(ticket.amounts.total.bills),
                ticket.amounts.total.coins, dt.date.year, dt.date.month, dt.date.day, dt.time.hour,
                dt.time.minute, dt.time.second);
  const std::string link =
      consumer_address + "/?&i=" + number + "&f=" + data.reg_info.kkm.fns_kkm_id + tail;
  response.ticket.set_ticket_number(number);
  response.ticket.set_qr_code(link);
  response.SetFieldHasValue(3, true);
}

void TOfdSimulator::TBook::MoneyPlacement(const pr::TMoneyPlacementRequest& placement) {
  OpenShift(Hint(placement, 5, placement.fr_shift_number), When(placement, 1, placement.datetime));
  if (placement.GetFieldHasValue(6))
    last_document_number = static_cast<std::uint32_t>(placement.printed_document_number);
  const int kind = placement.operation;
  if (kind < 0 || kind > 1) return;
  const TCurrency sum = placement.sum.ToCurrency();
  TPlacementTally& t = placements[kind];
  ++t.count;
  ++placements_total[kind];
  t.sum += sum;
  if (placement.GetFieldHasValue(4) && placement.is_offline) ++t.offline_count;
  if (kind == pr::MONEY_PLACEMENT_DEPOSIT)
    data.cash_sum += sum;
  else
    data.cash_sum -= sum;
}

// Builds the report from the current tallies without changing them, which is why Apply resets
// revenue itself after a Z report.
void TOfdSimulator::TBook::FillReport(pr::TZXReport& report) const {
  report.date_time.FromDateTime(Now());
  report.SetFieldHasValue(1, true);
  // A register never opened reports the shift it will open first.
  const bool fresh = !data.shift_open && close_time.Ms() <= 0;
  // A brand-new register with shift_number 0 reports 1. A configured closed shift 3 has a close
  // time and reports 3.
  report.set_shift_number(fresh ? data.shift_number + 1 : data.shift_number);

  for (int op = 0; op < 4; ++op) {
    const TTicketTally& t = tickets[op];
    // The operations list covers only types with commodity lines in the current shift.
    if (t.lines > 0) {
      pr::TOperation& o = report.operations.emplace_back();
      o.set_operation(static_cast<TOperationTypeEnum>(op));
      o.set_count(t.lines);
      SetMoney(o.sum, t.lines_sum);
      o.SetFieldHasValue(3, true);
      report.SetFieldHasValue(4, true);
    }
    // A type that had tickets in an earlier shift still appears, with a shift count of 0, because
    // its total count is nonzero.
    if (tickets_total[op] == 0 && t.count == 0) continue;
    pr::TTicketOperation& to = report.ticket_operations.emplace_back();
    to.set_operation(static_cast<TOperationTypeEnum>(op));
    to.set_tickets_total_count(tickets_total[op]);
    to.set_tickets_count(t.count);
    SetMoney(to.tickets_sum, t.sum);
    to.SetFieldHasValue(4, true);
    for (int p = 0; p < 5; ++p) {
      // Only payment types actually used in this shift are listed.
      if (t.payment_count[p] == 0) continue;
      pr::TPayment& pay = to.payments.emplace_back();
      pay.set_payment(static_cast<proto::common::TPaymentTypeEnum>(p));
      SetMoney(pay.sum, t.payment_sum[p]);
      pay.SetFieldHasValue(2, true);
      pay.set_count(t.payment_count[p]);
      to.SetFieldHasValue(5, true);
    }
    to.set_offline_count(t.offline_count);
    SetMoney(to.discount_sum, t.discount_sum);
    SetMoney(to.markup_sum, t.markup_sum);
    SetMoney(to.change_sum, t.change_sum);
    to.SetFieldHasValue(7, true);
    to.SetFieldHasValue(8, true);
    to.SetFieldHasValue(9, true);
    report.SetFieldHasValue(10, true);
  }
  for (int kind = 0; kind < 2; ++kind) {
    const TPlacementTally& t = placements[kind];
    // Placement kinds follow the same rule as ticket operations: a kind is listed once it has ever
    // occurred.
    if (placements_total[kind] == 0 && t.count == 0) continue;
    pr::TMoneyPlacement& mp = report.money_placements.emplace_back();
    mp.set_operation(static_cast<pr::TMoneyPlacementEnum>(kind));
    mp.set_operations_total_count(placements_total[kind]);
    mp.set_operations_count(t.count);
    SetMoney(mp.operations_sum, t.sum);
    mp.SetFieldHasValue(4, true);
    mp.set_offline_count(t.offline_count);
    report.SetFieldHasValue(11, true);
  }

  SetMoney(report.cash_sum, data.cash_sum);
  report.SetFieldHasValue(13, true);
  // Revenue is sent as a magnitude plus a flag; a revenue of -250.00 becomes sum 250.00 with
  // is_negative set.
  SetMoney(report.revenue.sum, revenue.Raw() < 0 ? -revenue : revenue);
  report.revenue.SetFieldHasValue(1, true);
  report.revenue.set_is_negative(revenue.Raw() < 0);
  report.SetFieldHasValue(14, true);

  // All four non-nullable sums are always sent, both the current ones and those at the start of
  // the shift, even when they are zero.
  for (int op = 0; op < 4; ++op) {
    pr::TNonNullableSum& now = report.non_nullable_sums.emplace_back();
    now.set_operation(static_cast<TOperationTypeEnum>(op));
    SetMoney(now.sum, data.non_nullable_sums[op]);
    now.SetFieldHasValue(2, true);
    pr::TNonNullableSum& start = report.start_shift_non_nullable_sums.emplace_back();
    start.set_operation(static_cast<TOperationTypeEnum>(op));
    SetMoney(start.sum, start_non_nullable_sums[op]);
    start.SetFieldHasValue(2, true);
  }
  report.SetFieldHasValue(9, true);
  report.SetFieldHasValue(15, true);

  if (open_time.Ms() > 0) {
    report.open_shift_time.FromDateTime(open_time);
    report.SetFieldHasValue(16, true);
  }
  // The close time is sent only for a closed shift; OpenShift also clears it when the next shift
  // opens.
  if (!data.shift_open && close_time.Ms() > 0) {
    report.close_shift_time.FromDateTime(close_time);
    report.SetFieldHasValue(17, true);
  }
}

}  // namespace ordalis
