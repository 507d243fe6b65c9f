// The registration data request: the serial number rule, the OFD's view of the register's
// state, and bringing the local counters in line with it.
#include <cctype>
#include <cmath>
#include <cstdio>

#include "uClock.h"
#include "uKKM.h"

namespace ordalis {

namespace {

using namespace proto::message;
using proto::report::TNonNullableSum;
using proto::report::TReportResponse;
using proto::report::TZXReport;

// A local non-nullable sum above this is taken as damaged and replaced by the OFD's.
constexpr double kAbsurdLocalSum = 281474976710656.0;  // 2^48

// Indexed by the report's numeric value; ReportShortName prints any value outside 0..3 as its
// number.
const char* const kReportShortNames[] = {"Z", "X", "SECTIONS", "OPERATORS"};
const char* const kOperationNames[] = {"OPERATION_BUY", "OPERATION_BUY_RETURN", "OPERATION_SELL",
                                       "OPERATION_SELL_RETURN"};

std::string ReportShortName(int report) {
  return report >= 0 && report < 4 ? kReportShortNames[report] : std::to_string(report);
}

std::string OperationName(int op) {
  std::string name = op >= 0 && op < 4 ? kOperationNames[op] : std::to_string(op);
  // Padded to 21 characters, the length of "OPERATION_SELL_RETURN", so the sum columns in the log
  // line up.
  if (name.size() < 21) name.resize(21, ' ');
  return name;
}

// "yyyy-mm-dd hh:nn:ss"
std::string FormatStateDate(TDateTime value) { return value.FormatLog().substr(0, 19); }

// The pattern "0.##": up to two decimals, none when whole.
std::string FormatAmount(double value) {
  // Rounds to two decimals, then strips trailing zeros and a bare point. For example, 12.50 gives
  // "12.5", 3.0 gives "3", and -0.001 gives "-0.00", then "-0", then "0".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

TDateTime ReportTime(const TZXReport& report, int field) {
  // A field the report does not carry yields an empty TDateTime. Field 16 selects the shift's open
  // time; any other field selects its close time.
  if (!report.GetFieldHasValue(field)) return TDateTime();
  return (field == 16 ? report.open_shift_time : report.close_shift_time).ToDateTime();
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// l := v when v is greater, or when l is absurd; local totals only grow otherwise.
void RaiseTowards(TSimpleNonNullableSum& local, const proto::TProtoBufArray<TNonNullableSum>& ofd) {
  // Operations outside the local array are skipped. With local 100 and OFD 150 the result is 150.
  // With local 200 and OFD 150 it stays 200. With local 3e14, which is above 2^48, and OFD 150 it
  // becomes 150.
  for (const TNonNullableSum& entry : ofd) {
    const auto op = static_cast<std::size_t>(entry.operation);
    if (op >= local.size()) continue;
    const double v = entry.sum.ToCurrency().ToDouble();
    if (v > local[op] || local[op] > kAbsurdLocalSum) local[op] = v;
  }
}

}  // namespace

TResultRecord TKKMObject::CheckRegInfo(const proto::service::TRegInfo& RegInfo) {
  const std::string& serial = RegInfo.kkm.serial_number;
  bool accepted = false;
  // Only 17-character serials can be accepted: a prefix and 12 digits of milliseconds. The
  // configured vendor prefix is accepted at any date; the listed prefixes are accepted only for
  // registers made before their cut-off dates.
  if (serial.size() == 17) {
    const TDateTime made = ManufactureDateOf(serial);
    accepted = StartsWithNoCase(serial, FOFD.vendorIdPrefix) ||
               (StartsWith(serial, "MZWQ1") && made < TDateTime::FromParts(2024, 7, 5)) ||
               ((StartsWith(serial, "GHPN1") || StartsWith(serial, "GHPV1")) &&
                made < TDateTime::FromParts(2024, 7, 15));
  }
  TResultRecord result;
  result.ResultCode = rcOk;
  if (!accepted) {
    WriteKKMLog("CheckRegInfo: unknown kkm.serial_number [%s]", TLogArgs{serial});
    // Only the code changes; ResultText keeps the value of a default TResultRecord.
    result.ResultCode = rcInvalidKKMVendorId;
  }
  return result;
}

void TKKMObject::LogOfdState(const TReportResponse& Report) {
  const TZXReport& zx = Report.zx_report;
  WriteKKMLog("Received KKM state:");
  WriteKKMLog("REPORT_%s", TLogArgs{ReportShortName(Report.report)});
  WriteKKMLog("shift_open_date = %s", TLogArgs{FormatStateDate(ReportTime(zx, 16))});
  if (zx.GetFieldHasValue(17))
    WriteKKMLog("shift_close_date = %s", TLogArgs{FormatStateDate(ReportTime(zx, 17))});
  WriteKKMLog("shift_number: %d", TLogArgs{static_cast<std::int64_t>(zx.shift_number)});
  WriteKKMLog("cash_sum: %s", TLogArgs{FormatAmount(zx.cash_sum.ToCurrency().ToDouble())});
  if (zx.GetFieldHasValue(15)) {
    WriteKKMLog("non_nullable_sums:");
    for (const TNonNullableSum& entry : zx.non_nullable_sums)
      WriteKKMLog("[%d: %s] = %s", TLogArgs{static_cast<std::int64_t>(entry.operation),
                                            OperationName(entry.operation),
                                            FormatAmount(entry.sum.ToCurrency().ToDouble())});
  }
}

void TKKMObject::LogLocalState() {
  WriteKKMLog("Local KKM state:");
  WriteKKMLog("REPORT_%s", TLogArgs{std::string(shift_state == ssOpened ? "X" : "Z")});
  WriteKKMLog("shift_open_date = %s", TLogArgs{FormatStateDate(shift_open_date)});
  WriteKKMLog("shift_close_date = %s", TLogArgs{FormatStateDate(shift_close_date)});
  WriteKKMLog("shift_number: %d", TLogArgs{static_cast<std::int64_t>(fr_shift_number)});
  WriteKKMLog("cash_sum: %s", TLogArgs{FormatAmount(cash_sum.ToDouble())});
  WriteKKMLog("non_nullable_sums:");
  for (int op = 0; op < 4; ++op)
    WriteKKMLog("[%d: %s] = %s", TLogArgs{static_cast<std::int64_t>(op), OperationName(op),
                                          FormatAmount(non_nullable_sums[op])});
}

TResultRecord TKKMObject::RequestRegInfo() {
  WriteKKMLog("Method [RequestRegInfo] for kkm_ofd_id = %d",
              TLogArgs{static_cast<std::int64_t>(ofd_id)});
  TResultRecord result;
  TResponse response;
  {
    TRequest request;
    request.set_command(COMMAND_INFO);
    result = SendRequest(request, response, TKKMOperator{}, 0, 0);
  }

  // Advertising data is taken before any result is checked, so a response that failed otherwise
  // still delivers it.
  TakeAdsInfo(response);

  if (result.ResultCode != rcOk) {
    WriteKKMLog("[RequestRegInfo] [%d]: %s", TLogArgs{static_cast<std::int64_t>(result.ResultCode),
                                                      ResultCodeName(result.ResultCode)});
    return result;
  }
  if (response.result.result_code != 0) {
    WriteKKMLog("[RequestRegInfo] ofd_response [%d]: %s",
                TLogArgs{static_cast<std::int64_t>(result.OFDResultCode), result.OFDResultText});
    return result;
  }

  // The OFD's result fields stay: the registration reports them to its caller.
  const TResultRecord check = CheckRegInfo(response.service.reg_info);
  result.ResultCode = check.ResultCode;
  result.ResultText = check.ResultText;
  if (result.ResultCode != rcOk) {
    WriteKKMLog(
        "[RequestRegInfo] CheckRegInfo [%d]: %s",
        TLogArgs{static_cast<std::int64_t>(result.ResultCode), ResultCodeName(result.ResultCode)});
    return result;
  }

  // The holder is created even when the response carries no registration data. It is replaced, and
  // vendor_id updated, only when both the service field and its reg_info are present.
  if (!reg_info) reg_info = std::make_unique<proto::service::TRegInfo>();
  if (response.GetFieldHasValue(6) && response.service.GetFieldHasValue(2)) {
    *reg_info = response.service.reg_info;
    vendor_id = reg_info->kkm.serial_number;
  }

  const TReportResponse& report = response.report;
  const TZXReport& zx = report.zx_report;
  LogOfdState(report);

  const TDateTime now = Now();
  // An OFD open or close time later than the local clock means the local date is wrong; the method
  // returns before any counter is touched.
  if (now < ReportTime(zx, 16) || now < ReportTime(zx, 17)) {
    result = TResultRecord::Make(rcInvalidLocalDate);
    WriteKKMLog("TKKMObject.RequestRegInfo error: " + result.ResultText);
    return result;
  }

  // The result stays successful: the check passed, but nothing is synchronised.
  if (is_offline) {
    WriteKKMLog("Unable to update local counters while offline.");
    return result;
  }

  // Counters are compared only while no offline queue has a start date.
  if (GetOfflineQueueStartDate("RequestRegInfo").Ms() <= 0) {
    bool sums_agree = true;
    if (zx.GetFieldHasValue(15)) {
      for (const TNonNullableSum& entry : zx.non_nullable_sums) {
        const auto op = static_cast<std::size_t>(entry.operation);
        const double local = op < non_nullable_sums.size() ? non_nullable_sums[op] : 0.0;
        // Raw holds the amount in ten-thousandths, so a local 12.5 must equal a Raw of 125000. An
        // operation missing locally counts as 0.
        if (local * 10000.0 != static_cast<double>(entry.sum.ToCurrency().Raw()))
          sums_agree = false;
      }
    }
    if (static_cast<std::int64_t>(zx.shift_number) > fr_shift_number || !sums_agree) {
      LogLocalState();
      // Both this state and the lsOK set below go through SetLocalState, so the log records the
      // conflict before it is cleared.
      SetLocalState(lsValuesConflict);
    }
  }
  // A conflict is only reported: the register takes the OFD's counters and stays usable.
  SetLocalState(lsOK);

  // The shift the OFD's state leaves the register in: its shift, or the next one when that
  // shift is closed. A shift behind the register's own would hand out numbers the register
  // has used already: it is logged as a conflict and nothing is taken.
  const TDateTime ofd_close = ReportTime(zx, 17);
  // For example, an OFD shift 7 that is closed gives 8. A register at shift 8 keeps its document
  // number, one at 7 restarts at 1, and one at 9 is behind and the method stops here.
  const std::int64_t ofd_shift =
      static_cast<std::int64_t>(zx.shift_number) + (ofd_close.Ms() > 0 ? 1 : 0);
  if (ofd_shift < fr_shift_number) {
    WriteKKMLog(
        "RequestRegInfo: the OFD's shift %d is behind the register's shift %d; the OFD's "
        "counters are not taken",
        TLogArgs{ofd_shift, static_cast<std::int64_t>(fr_shift_number)});
    WriteLog(
        "RequestRegInfo: kkm_ofd_id = %d, the OFD's shift %d is behind the register's "
        "shift %d; the OFD's counters are not taken",
        TLogArgs{static_cast<std::int64_t>(ofd_id), ofd_shift,
                 static_cast<std::int64_t>(fr_shift_number)},
        ltError);
    return result;
  }
  // Another shift starts its documents at 1.
  if (ofd_shift != fr_shift_number) shift_document_number = 1;

  shift_state = report.report == proto::report::REPORT_X ? ssOpened : ssClosed;
  // Together with the increment below, this leaves fr_shift_number equal to ofd_shift.
  fr_shift_number = static_cast<std::int32_t>(zx.shift_number);
  if (zx.GetFieldHasValue(16)) shift_open_date = ReportTime(zx, 16);
  shift_close_date = ofd_close;
  if (shift_close_date.Ms() > 0) ++fr_shift_number;
  cash_sum = zx.cash_sum.ToCurrency();
  // Revenue is taken only for an open shift, signed by is_negative; a closed shift starts from
  // zero.
  revenue =
      shift_state == ssOpened ? zx.revenue.sum.ToCurrency(zx.revenue.is_negative) : TCurrency();
  // Local non-nullable totals are only raised, never lowered, except where RaiseTowards finds them
  // absurd.
  if (zx.GetFieldHasValue(15)) RaiseTowards(non_nullable_sums, zx.non_nullable_sums);
  if (zx.GetFieldHasValue(9))
    RaiseTowards(start_shift_non_nullable_sums, zx.start_shift_non_nullable_sums);
  return result;
}

}  // namespace ordalis
