// BuildZXReport: a shift report computed by the register itself from the journal rows of
// the current shift, its counters and the journal's totals of all shifts.
//
// The per-operation accumulators are fixed-point. The section and tax maps hold doubles in
// currency units: each addition is (old × 10000 + raw amount) / 10000 and each output value
// is its value × 10000 rounded half to even, so the map sums stay on the fourth decimal.
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>

#include "uClock.h"
#include "uKKM.h"

namespace ordalis {

namespace {

using namespace proto::message;
namespace pr = proto::report;
namespace pt = proto::ticket;
using proto::common::TOperationTypeEnum;
using proto::common::TPaymentTypeEnum;

// Operation index used by every per-operation array here. BuildZXReport passes only tickets whose
// operation is below this count, and the first four kTotalsColumns entries follow the same order.
constexpr int kOperations = 4;
// Payment type index for TTicketStats::payments. AddTicket skips any payment whose type is this
// value or higher.
constexpr int kPaymentTypes = 5;
// Placement index, with 0 for deposit and 1 for withdrawal, matching the last two kTotalsColumns
// entries.
constexpr int kPlacementTypes = 2;

// Selects every journal row of this register's shift, refused rows included; the row loop in
// BuildZXReport drops the refused ones itself. :p0 takes ID and :p1 the shift number.
constexpr const char* kShiftRowsSQL =
    "SELECT * FROM `operations` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1)";

// Journal rows of every shift, by command and operation, leaving out requests the OFD
// refused; 18 parameters (kkm_id, command,
// operation) in the order of the six counts.
constexpr const char* kTotalsSQL =
    "SELECT "
    "(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p0 AND `command` = :p1 AND "
    "`operation` = :p2 AND `is_refused` = 0) as OPERATION_BUY, "
    "(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p3 AND `command` = :p4 AND "
    "`operation` = :p5 AND `is_refused` = 0) as OPERATION_BUY_RETURN, "
    "(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p6 AND `command` = :p7 AND "
    "`operation` = :p8 AND `is_refused` = 0) as OPERATION_SELL, "
    "(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p9 AND `command` = :p10 AND "
    "`operation` = :p11 AND `is_refused` = 0) as OPERATION_SELL_RETURN, "
    "(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p12 AND `command` = :p13 AND "
    "`operation` = :p14 AND `is_refused` = 0) as MONEY_PLACEMENT_DEPOSIT, "
    "(SELECT count(*) FROM `operations` WHERE `kkm_id` = :p15 AND `command` = :p16 AND "
    "`operation` = :p17 AND `is_refused` = 0) as MONEY_PLACEMENT_WITHDRAWAL ";

// One counted column of kTotalsSQL: the result column alias plus the command and operation bound
// into its subquery.
struct TTotalsColumn {
  const char* alias;
  int command;
  int operation;
};
// The order must match kTotalsSQL. BuildZXReport binds three parameters per entry in this order,
// so entry i fills :p(3i) to :p(3i+2). It reads entries 0 to 3 into tickets[op] and entries 4 to 5
// into placements[m], so each operation value equals its index within its group.
constexpr TTotalsColumn kTotalsColumns[] = {
    {"OPERATION_BUY", COMMAND_TICKET, 0},
    {"OPERATION_BUY_RETURN", COMMAND_TICKET, 1},
    {"OPERATION_SELL", COMMAND_TICKET, 2},
    {"OPERATION_SELL_RETURN", COMMAND_TICKET, 3},
    {"MONEY_PLACEMENT_DEPOSIT", COMMAND_MONEY_PLACEMENT, 0},
    {"MONEY_PLACEMENT_WITHDRAWAL", COMMAND_MONEY_PLACEMENT, 1},
};

// A count with a fixed-point sum, used for operations, modifiers, totals and payments.
struct TCountSum {
  std::uint32_t count = 0;
  TCurrency sum;
};

// total_count comes from the totals query over all shifts, while count, offline_count and the sums
// come from this shift's rows only.
struct TTicketStats {
  std::uint32_t total_count = 0, count = 0, offline_count = 0;
  TCurrency sum, discount_sum, markup_sum, change_sum;
  std::array<TCountSum, kPaymentTypes> payments{};
};

// Counted like TTicketStats: total_count from all shifts, and the rest from this shift's rows.
struct TPlacementStats {
  std::uint32_t total_count = 0, count = 0, offline_count = 0;
  TCurrency sum;
};

// The sum is a double grown through Add. The count is one per commodity line, not per receipt.
struct TSectionEntry {
  std::string section_code;
  std::uint32_t count = 0;
  double sum = 0;
};

// tax_type and taxation_type hold whatever the last tax added to this percent and operation
// carried.
struct TTaxEntry {
  std::uint8_t tax_type = 0;
  std::uint8_t taxation_type = 0;
  double sum = 0, turnover = 0, turnover_without_tax = 0;
};

double Add(double Value, TCurrency Amount) {
  return (Value * TCurrency::kScale + static_cast<double>(Amount.Raw())) / TCurrency::kScale;
}

// llrint rounds in the current floating-point rounding mode. A product that lands exactly halfway,
// such as raw 20000.5, becomes 20000 under the default mode.
TCurrency OutputAmount(double Value) {
  return TCurrency::FromRaw(std::llrint(Value * TCurrency::kScale));
}

// Writes a fixed-point amount into a protocol amount through FromCurrency.
void SetMoney(proto::common::TMoney& Money, TCurrency Amount) { Money.FromCurrency(Amount); }

// Drops the milliseconds, so the checksum text changes at most once a second.
std::string FormatReportDate(TDateTime Value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  Value.Decode(y, mo, d, h, mi, s, ms);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// Each digest byte becomes two uppercase hex digits, high nibble first, so an MD5 digest of 16
// bytes gives 32 characters.
std::string Md5Upper(const std::string& Text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(Text.data(), Text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Gives the error's class name and message, in the order of the "[%s] %s" log formats.
TLogArgs ErrorArgs(const std::exception& e) {
  return TLogArgs{ErrorClassName(e), std::string(e.what())};
}

// The working data of one report.
struct TReportData {
  // All four arrays are indexed by operation. total_result counts commodity lines only, but its
  // sum is commodities plus markups minus discounts, so a heavily discounted operation can end up
  // negative.
  std::array<TCountSum, kOperations> operations{}, markups{}, discounts{}, total_result{};
  // Filled by AddTicket, except total_count, which BuildZXReport sets from the totals query.
  std::array<TTicketStats, kOperations> tickets{};
  // Filled directly by BuildZXReport's row loop and then by the totals query.
  std::array<TPlacementStats, kPlacementTypes> placements{};
  // Outer key is the section code, or "[code] name" of the operator in an operators report; inner
  // key is the operation. Both maps are ordered, so the output follows key order, then operation.
  std::map<std::string, std::map<int, TSectionEntry>> sections;
  // Outer key is the tax percent and inner key the operation, so different tax types at one
  // percent share an entry.
  std::map<std::uint32_t, std::map<int, TTaxEntry>> taxes;

  // operator[] creates a zeroed entry on first use. The type fields are then overwritten on every
  // call.
  TTaxEntry& TaxEntry(const pt::TTax& Tax, int Op) {
    TTaxEntry& entry = taxes[Tax.percent][Op];
    entry.tax_type = Tax.tax_type;
    entry.taxation_type = Tax.taxation_type;
    return entry;
  }
  // A tax of a line or of the receipt: Sign -1 takes a discount's tax back out.
  void AddTax(const pt::TTax& Tax, int Op, TCurrency Turnover, int Sign) {
    TTaxEntry& entry = TaxEntry(Tax, Op);
    const TCurrency tax = Tax.sum.ToCurrency();
    // With Sign -1 both the tax and the turnover are negated, so all three sums shrink. For
    // example, a discount of 100 with a tax of 12 adds -12 to sum, -100 to turnover and -88 to
    // turnover_without_tax.
    const TCurrency sign_tax = Sign < 0 ? -tax : tax;
    const TCurrency sign_turnover = Sign < 0 ? -Turnover : Turnover;
    entry.sum = Add(entry.sum, sign_tax);
    entry.turnover = Add(entry.turnover, sign_turnover);
    entry.turnover_without_tax = Add(entry.turnover_without_tax, sign_turnover - sign_tax);
  }
  // Counts the markup and adds it to total_result's sum, but not to its count. Each tax of the
  // markup counts the whole markup sum as turnover.
  void AddMarkup(const pt::TModifier& Markup, int Op) {
    const TCurrency sum = Markup.sum.ToCurrency();
    markups[Op].count++;
    markups[Op].sum += sum;
    total_result[Op].sum += sum;
    for (const auto& tax : Markup.taxes) AddTax(tax, Op, sum, +1);
  }
  // The mirror of AddMarkup. The discount is subtracted from total_result, and its taxes are taken
  // back out with Sign -1.
  void AddDiscount(const pt::TModifier& Discount, int Op) {
    const TCurrency sum = Discount.sum.ToCurrency();
    discounts[Op].count++;
    discounts[Op].sum += sum;
    total_result[Op].sum -= sum;
    for (const auto& tax : Discount.taxes) AddTax(tax, Op, sum, -1);
  }
  // KKM takes the log lines of a tax list that cannot be read.
  void AddTicket(const pt::TTicketRequest& Ticket, pr::TReportTypeEnum Type, TKKMObject& KKM);
};

// op indexes the arrays unchecked; BuildZXReport passes only tickets whose operation is below
// kOperations.
void TReportData::AddTicket(const pt::TTicketRequest& Ticket, pr::TReportTypeEnum Type,
                            TKKMObject& KKM) {
  const int op = Ticket.operation;
  for (const auto& item : Ticket.items) {
    switch (item.type) {
      case pt::ITEM_TYPE_COMMODITY: {
        const TCurrency sum = item.commodity.sum.ToCurrency();
        operations[op].count++;
        operations[op].sum += sum;
        total_result[op].count++;
        total_result[op].sum += sum;
        // Only the operators report groups by operator. Every other report type, Z and X included,
        // fills sections by the commodity's section code.
        const std::string key =
            Type == pr::REPORT_OPERATORS
                ? FormatText("[%d] %s", {static_cast<std::int64_t>(Ticket.operator_.code),
                                         Ticket.operator_.name})
                : item.commodity.section_code;
        TSectionEntry& section = sections[key][op];
        section.section_code = key;
        section.count++;
        section.sum = Add(section.sum, sum);
        // A failing tax list is logged and the line's sums stay counted. Taxes of this line added
        // before the failure also stay.
        try {
          for (const auto& tax : item.commodity.taxes) AddTax(tax, op, sum, +1);
        } catch (const std::exception& e) {
          KKM.WriteKKMLog("TicketItem.commodity.taxesList exception: [%s] %s", ErrorArgs(e));
        }
        break;
      }
      case pt::ITEM_TYPE_MARKUP:
        AddMarkup(item.markup, op);
        break;
      case pt::ITEM_TYPE_DISCOUNT:
        AddDiscount(item.discount, op);
        break;
      // Any other item type adds nothing.
      default:
        break;
    }
  }
  TTicketStats& stats = tickets[op];
  const auto& amounts = Ticket.amounts;
  // Amount fields 4, 5 and 3 mark the receipt-level markup, discount and change. Only
  // receipt-level modifiers reach markup_sum and discount_sum; line modifiers go only to markups
  // and discounts.
  if (amounts.GetFieldHasValue(4)) {
    AddMarkup(amounts.markup, op);
    stats.markup_sum += amounts.markup.sum.ToCurrency();
  }
  if (amounts.GetFieldHasValue(5)) {
    AddDiscount(amounts.discount, op);
    stats.discount_sum += amounts.discount.sum.ToCurrency();
  }
  // Each receipt tax counts the receipt total as its turnover.
  const TCurrency total = amounts.total.ToCurrency();
  for (const auto& tax : Ticket.taxes) AddTax(tax, op, total, +1);
  stats.count++;
  stats.sum += total;
  // Ticket field 10 being present counts the receipt as offline.
  if (Ticket.GetFieldHasValue(10)) stats.offline_count++;
  if (amounts.GetFieldHasValue(3)) stats.change_sum += amounts.change.ToCurrency();
  for (const auto& payment : Ticket.payments) {
    // Types beyond the payments array are skipped rather than indexed.
    if (payment.type >= kPaymentTypes) continue;
    stats.payments[payment.type].count++;
    stats.payments[payment.type].sum += payment.sum.ToCurrency();
  }
}

// Rebuilds the list and its presence flag Tag. The flag ends true only if at least one operation
// was written. An operation is skipped only when its count is zero and its sum is not positive.
void OutputOperations(proto::TProtoBufArray<pr::TOperation>& List, int Tag, pr::TZXReport& Report,
                      const std::array<TCountSum, kOperations>& Values) {
  List.clear();
  Report.SetFieldHasValue(Tag, false);
  for (int op = 0; op < kOperations; ++op) {
    // A negative sum with a zero count is skipped as well.
    if (Values[op].count == 0 && Values[op].sum <= TCurrency()) continue;
    pr::TOperation& entry = List.emplace_back();
    entry.set_operation(static_cast<TOperationTypeEnum>(op));
    entry.set_count(Values[op].count);
    SetMoney(entry.sum, Values[op].sum);
    entry.SetFieldHasValue(3, true);
    Report.SetFieldHasValue(Tag, true);
  }
}

// Writes one entry per operation whose running total is positive, converted through OutputAmount.
void OutputNonNullable(proto::TProtoBufArray<pr::TNonNullableSum>& List, int Tag,
                       pr::TZXReport& Report, const TSimpleNonNullableSum& Values) {
  List.clear();
  Report.SetFieldHasValue(Tag, false);
  for (int op = 0; op < kOperations; ++op) {
    // Written as a negated comparison, so a NaN total is skipped too.
    if (!(Values[op] > 0)) continue;
    pr::TNonNullableSum& entry = List.emplace_back();
    entry.set_operation(static_cast<TOperationTypeEnum>(op));
    SetMoney(entry.sum, OutputAmount(Values[op]));
    entry.SetFieldHasValue(2, true);
    Report.SetFieldHasValue(Tag, true);
  }
}

// Fills report fields 3, 8, 10 and 11 and the operation lists. Each section or tax entry of an
// operation becomes its own report element, so a section code used by two operations appears
// twice.
void OutputReport(const TReportData& Data, pr::TZXReport& Report) {
  Report.sections.clear();
  Report.SetFieldHasValue(3, false);
  for (const auto& [key, by_op] : Data.sections) {
    for (const auto& [op, entry] : by_op) {
      pr::TSection& section = Report.sections.emplace_back();
      section.set_section_code(entry.section_code);
      pr::TOperation& operation = section.operations.emplace_back();
      operation.set_operation(static_cast<TOperationTypeEnum>(op));
      operation.set_count(entry.count);
      SetMoney(operation.sum, OutputAmount(entry.sum));
      operation.SetFieldHasValue(3, true);
      section.SetFieldHasValue(2, true);
      Report.SetFieldHasValue(3, true);
    }
  }
  // Tags 4, 6, 5 and 7 are the presence flags of the four operation lists.
  OutputOperations(Report.operations, 4, Report, Data.operations);
  OutputOperations(Report.markups, 6, Report, Data.markups);
  OutputOperations(Report.discounts, 5, Report, Data.discounts);
  OutputOperations(Report.total_result, 7, Report, Data.total_result);

  Report.taxes.clear();
  Report.SetFieldHasValue(8, false);
  // Only tax_type and percent are written; the entry's taxation_type is not output.
  for (const auto& [percent, by_op] : Data.taxes) {
    for (const auto& [op, entry] : by_op) {
      pr::TTax& tax = Report.taxes.emplace_back();
      tax.set_tax_type(entry.tax_type);
      tax.set_percent(percent);
      pr::TTaxOperation& operation = tax.operations.emplace_back();
      operation.set_operation(static_cast<TOperationTypeEnum>(op));
      SetMoney(operation.turnover, OutputAmount(entry.turnover));
      SetMoney(operation.turnover_without_tax, OutputAmount(entry.turnover_without_tax));
      SetMoney(operation.sum, OutputAmount(entry.sum));
      // Fields 2, 3 and 4 mark turnover, turnover without tax and sum as present.
      for (int f : {2, 3, 4}) operation.SetFieldHasValue(f, true);
      tax.SetFieldHasValue(3, true);
      Report.SetFieldHasValue(8, true);
    }
  }

  Report.ticket_operations.clear();
  Report.SetFieldHasValue(10, false);
  // Because total_count spans all shifts, an operation used in any earlier shift appears here even
  // with no receipt in this shift.
  for (int op = 0; op < kOperations; ++op) {
    const TTicketStats& s = Data.tickets[op];
    if (s.total_count == 0 && s.count == 0 && s.sum <= TCurrency() && s.offline_count == 0)
      continue;
    pr::TTicketOperation& entry = Report.ticket_operations.emplace_back();
    entry.set_operation(static_cast<TOperationTypeEnum>(op));
    entry.set_tickets_total_count(s.total_count);
    entry.set_tickets_count(s.count);
    SetMoney(entry.tickets_sum, s.sum);
    entry.set_offline_count(s.offline_count);
    SetMoney(entry.discount_sum, s.discount_sum);
    SetMoney(entry.markup_sum, s.markup_sum);
    SetMoney(entry.change_sum, s.change_sum);
    // The four sum fields are always marked present; payments set field 5 only when at least one
    // payment type is written.
    for (int f : {4, 7, 8, 9}) entry.SetFieldHasValue(f, true);
    for (int p = 0; p < kPaymentTypes; ++p) {
      const TCountSum& pay = s.payments[p];
      if (pay.count == 0 && pay.sum <= TCurrency()) continue;
      pr::TPayment& payment = entry.payments.emplace_back();
      payment.set_payment(static_cast<TPaymentTypeEnum>(p));
      payment.set_count(pay.count);
      SetMoney(payment.sum, pay.sum);
      payment.SetFieldHasValue(2, true);
      entry.SetFieldHasValue(5, true);
    }
    Report.SetFieldHasValue(10, true);
  }

  Report.money_placements.clear();
  Report.SetFieldHasValue(11, false);
  // Filled in the same way as ticket operations. Placement index m casts straight to the placement
  // enum.
  for (int m = 0; m < kPlacementTypes; ++m) {
    const TPlacementStats& s = Data.placements[m];
    if (s.total_count == 0 && s.count == 0 && s.offline_count == 0 && s.sum <= TCurrency())
      continue;
    pr::TMoneyPlacement& entry = Report.money_placements.emplace_back();
    entry.set_operation(static_cast<pr::TMoneyPlacementEnum>(m));
    entry.set_operations_total_count(s.total_count);
    entry.set_operations_count(s.count);
    SetMoney(entry.operations_sum, s.sum);
    entry.SetFieldHasValue(4, true);
    entry.set_offline_count(s.offline_count);
    Report.SetFieldHasValue(11, true);
  }
}

}  // namespace

// OFDResultCode stays 255 on every failure and turns 0 only at the end. The header fields are
// filled before the database is touched, so a failed call still leaves them in Report.
void TKKMObject::BuildZXReport(TResultRecord& Result, pr::TZXReport& Report,
                               pr::TReportTypeEnum report_type) {
  WriteKKMLog("Method [BuildZXReport] for kkm_ofd_id = %d", {static_cast<std::int64_t>(ofd_id)});
  Result.OFDResultText.clear();
  Result.OFDResultCode = 255;
  // Report types ordered after the operators report are refused before anything changes.
  if (report_type > pr::REPORT_OPERATORS) {
    Result.ResultCode = rcInvalidReportType;
    Result.ResultText = ResultCodeName(rcInvalidReportType);
    return;
  }

  // Set before any database step, so these are updated even when building the report fails later.
  FLastShiftNumber = static_cast<std::uint32_t>(fr_shift_number);
  FLastDocumentNumber = static_cast<std::uint32_t>(shift_document_number);
  Report.set_shift_number(static_cast<std::uint32_t>(fr_shift_number));
  const TDateTime now = Now();
  // Only a Z report stamps the close time; DoCloseShift puts the old value back when the closing
  // fails.
  if (report_type == pr::REPORT_Z) shift_close_date = now;
  Report.date_time.FromDateTime(now);
  Report.open_shift_time.FromDateTime(shift_open_date);
  Report.close_shift_time.FromDateTime(shift_close_date);
  SetMoney(Report.cash_sum, cash_sum);
  // The revenue goes out as a magnitude with an is_negative flag, since FromCurrency refuses
  // negative amounts.
  SetMoney(Report.revenue.sum, revenue < TCurrency() ? -revenue : revenue);
  Report.revenue.SetFieldHasValue(1, true);
  Report.revenue.set_is_negative(revenue < TCurrency());
  // Marks the header fields filled above as present.
  for (int f : {1, 13, 14, 16, 17}) Report.SetFieldHasValue(f, true);

  TReportData data;
  if (!FDConnection) {
    Result.ResultCode = rcDBError;
    Result.ResultText.clear();
    return;
  }
  TDBQuery rows(*FDConnection);
  try {
    rows.SQL = kShiftRowsSQL;
    rows.ParamInt(0, ID);
    // Binds the shift number just copied from fr_shift_number.
    rows.ParamInt(1, Report.shift_number);
    QueryOpen(rows);
  } catch (const std::exception& e) {
    WriteKKMLog("BuildZXReport query error [%s]: %s", ErrorArgs(e));
    Result.ResultCode = rcDBError;
    Result.ResultText.clear();
    return;
  }
  // The cursor advances inside its own try block. A failing Next stops the loop, and the totals
  // and output still follow with the rows read so far.
  for (rows.First(); !rows.Eof();) {
    TRequest request;
    bool decoded = true;
    // A request the OFD refused as it was made is no document: the report leaves it out.
    const bool refused = !rows.FieldIsNull("is_refused") && rows.FieldAsInt("is_refused") != 0;
    try {
      // Refused rows are never decoded.
      if (!refused) request.LoadFromBytes(rows.FieldAsBlob("request_data"));
    } catch (const std::exception& e) {
      WriteKKMLog("BuildZXReport deserialization error [%s]: %s", ErrorArgs(e));
      decoded = false;
    }
    if (refused) decoded = false;
    if (decoded && request.AllRequiredFieldsValid()) {
      try {
        // Other commands, and operations beyond the arrays, add nothing.
        if (request.command == COMMAND_TICKET && request.ticket.operation < kOperations) {
          data.AddTicket(request.ticket, report_type, *this);
        } else if (request.command == COMMAND_MONEY_PLACEMENT &&
                   request.money_placement.operation < kPlacementTypes) {
          // Placements are counted here rather than in TReportData, because they carry a single
          // sum.
          TPlacementStats& s = data.placements[request.money_placement.operation];
          s.count++;
          s.sum += request.money_placement.sum.ToCurrency();
          if (request.money_placement.is_offline) s.offline_count++;
        }
      } catch (const std::exception& e) {
        WriteKKMLog("Main block exception: [%s] %s", ErrorArgs(e));
      }
    }
    try {
      rows.Next();
    } catch (const std::exception& e) {
      WriteKKMLog("FDQuery.Next exception: [%s] %s", ErrorArgs(e));
      break;
    }
  }

  TDBQuery totals(*FDConnection);
  try {
    totals.SQL = kTotalsSQL;
    // n runs from 0 to 17, three per column, matching :p0 to :p17.
    int n = 0;
    for (const auto& column : kTotalsColumns) {
      totals.ParamInt(n++, ID);
      totals.ParamInt(n++, column.command);
      totals.ParamInt(n++, column.operation);
    }
    QueryOpen(totals);
    // An empty result is raised as an error so that it reaches the same DB error return below.
    if (totals.Eof()) throw EDBError("The totals query returned no row");
    for (int op = 0; op < kOperations; ++op)
      data.tickets[op].total_count =
          static_cast<std::uint32_t>(totals.FieldAsInt(kTotalsColumns[op].alias));
    for (int m = 0; m < kPlacementTypes; ++m)
      data.placements[m].total_count =
          static_cast<std::uint32_t>(totals.FieldAsInt(kTotalsColumns[kOperations + m].alias));
  } catch (const std::exception& e) {
    WriteKKMLog("BuildZXReport totals query error [%s]: %s", ErrorArgs(e));
    Result.ResultCode = rcDBError;
    Result.ResultText.clear();
    return;
  }

  // Tags 15 and 9 are the presence flags of the current and start-of-shift non-nullable sums.
  OutputReport(data, Report);
  OutputNonNullable(Report.non_nullable_sums, 15, Report, non_nullable_sums);
  OutputNonNullable(Report.start_shift_non_nullable_sums, 9, Report, start_shift_non_nullable_sums);
  // The hash covers the type, register ID, shift number and the time to the second. Two reports of
  // the same type and shift made within one second get the same checksum.
  Report.set_checksum(Md5Upper(
      FormatText("REPORT / type=%d / kkm_id=%d / shift_number=%d / %s",
                 {static_cast<std::int64_t>(report_type), static_cast<std::int64_t>(ID),
                  static_cast<std::int64_t>(Report.shift_number), FormatReportDate(now)})));
  // Only this path reports success to the caller.
  Result.ResultCode = rcOk;
  Result.OFDResultCode = 0;
  Result.OFDResultText.clear();
}

}  // namespace ordalis
