// The shift lifecycle: opening on the first document, closing with a Z report (after an
// automatic withdrawal when the register asks for one), and the register's ZXReport.
//
// Log lines starting with "ZXReport ->" go to the default log as errors; every other line
// goes to the register's own log.
#include <cstdio>

#include "uClock.h"
#include "uKKM.h"

namespace ordalis {

namespace {

using namespace proto::message;
using proto::report::REPORT_OPERATORS;
using proto::report::REPORT_SECTIONS;
using proto::report::REPORT_X;
using proto::report::REPORT_Z;

// The command value under which section and operator reports are journaled; never sent.
constexpr int kLocalReportCommand = 128;
// OfdAccepted treats this OFD code as accepted, alongside 0.
constexpr std::uint8_t kOfdInvalidToken = 2;
// Matches the OFDResultCode that BuildZXReport leaves on failure.
constexpr std::uint8_t kNoAnswer = 255;

// The closing exists: sent, or made offline (20, or 42 with the token refused).
bool SentOrOffline(const TResultRecord& r) {
  return r.ResultCode == rcOk || r.ResultCode == rcConnectionError ||
         r.ResultCode == rcInvalidToken;
}
// An OFD code of 0 or kOfdInvalidToken counts as accepted.
bool OfdAccepted(const TResultRecord& r) {
  return r.OFDResultCode == 0 || r.OFDResultCode == kOfdInvalidToken;
}

// "yy-mm-dd hh:nn:ss" (ShortYear) or "yyyy-mm-dd hh:nn:ss".
std::string FormatShiftDate(TDateTime Value, bool ShortYear) {
  // Used only to format the shift dates in log lines.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  Value.Decode(y, mo, d, h, mi, s, ms);
  char buf[48];
  if (ShortYear)
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", y % 100, mo, d, h, mi, s);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// Any state other than ssOpened prints as Closed.
const char* ShiftStateName(TShiftState State) { return State == ssOpened ? "Opened" : "Closed"; }

// Gives the class name and message for the "[%s] %s" log formats.
TLogArgs ErrorArgs(const std::exception& e) {
  return TLogArgs{ErrorClassName(e), std::string(e.what())};
}

}  // namespace

// Always returns true, whether or not the open date changes.
bool TKKMObject::DoOpenShift() {
  WriteKKMLog("Method [DoOpenShift] for kkm_ofd_id = %d", {static_cast<std::int64_t>(ofd_id)});
  WriteKKMLog("TKKMObject.DoOpenShift current shift state: %s, shift_open_date: %s",
              {std::string(ShiftStateName(shift_state)), FormatShiftDate(shift_open_date, true)});
  ResetIdleTime(0);
  // An already opened shift keeps its open date only while that date's Ms() is nonzero; otherwise
  // the date becomes now. The log line below prints the old date, before it is replaced.
  if (shift_state == ssOpened && shift_open_date.Ms() != 0) {
    WriteKKMLog("shift_open_date NOT CHANGED!");
  } else {
    WriteKKMLog("shift_open_date changed: %s", {FormatShiftDate(shift_open_date, false)});
    shift_open_date = Now();
  }
  // An opened shift has no close time.
  shift_close_date = TDateTime();
  shift_state = ssOpened;
  return true;
}

void TKKMObject::DoCloseShift(TResultRecord& Result, TRequest& Request, TResponse& Response,
                              const TKKMOperator& KKMOperator, const TDocumentKey* Key) {
  WriteKKMLog("Method [DoCloseShift:TResultRecord] for kkm_ofd_id = %d",
              {static_cast<std::int64_t>(ofd_id)});
  Request.set_command(COMMAND_CLOSE_SHIFT);
  auto& close = Request.close_shift;
  // Saved so that a failed send can undo the close time that BuildZXReport stamps.
  const TDateTime close_before = shift_close_date;
  // The whole cash balance is withdrawn first. If that withdrawal neither went out nor was made
  // offline, the closing is not built and Result holds the withdrawal's outcome.
  if (auto_withdraw_money && cash_sum > TCurrency()) {
    Result = DoWithdrawMoney(KKMOperator);
    if (!SentOrOffline(Result)) return;
    close.set_withdraw_money(true);
  }
  close.close_time.FromDateTime(Now());
  close.SetFieldHasValue(1, true);
  close.set_printed_document_number(static_cast<std::uint64_t>(shift_document_number));
  // An operator id below 1 sends the closing as code 0, named auto_close_shift.
  if (KKMOperator.id < 1) {
    close.operator_.set_code(0);
    close.operator_.set_name("auto_close_shift");
  } else {
    close.operator_.set_code(static_cast<std::uint32_t>(KKMOperator.id));
    close.operator_.set_name(KKMOperator.name);
  }
  // Field 6 marks the closing's operator as present.
  close.SetFieldHasValue(6, true);
  close.set_fr_shift_number(static_cast<std::uint32_t>(fr_shift_number));

  // A report that could not be finished still goes with the closing: the shift must close.
  try {
    // BuildZXReport writes into Result, but SendRequest overwrites it below, so a report failure
    // does not decide the outcome.
    BuildZXReport(Result, close.z_report, REPORT_Z);
  } catch (const std::exception& e) {
    WriteKKMLog("DoCloseShift -> BuildZXReport exception: [%s] %s", ErrorArgs(e));
  }
  // Field 5 marks the Z report as present even when it was left unfinished.
  close.SetFieldHasValue(5, true);
  Request.SetFieldHasValue(3, true);
  // The exchange closes the shift together with the closing's journal row when the closing
  // exists (sent or made offline); any other result leaves the shift as it was, without the
  // closing time the report stamped.
  Result = SendRequest(Request, Response, KKMOperator, -1, 0, Key);
  if (!SentOrOffline(Result)) shift_close_date = close_before;
}

// Runs the closing with local request and response objects and returns only whether the closing
// went out or was made offline.
bool TKKMObject::DoCloseShift(const TKKMOperator& KKMOperator) {
  WriteKKMLog("Method [DoCloseShift:boolean] for kkm_ofd_id = %d",
              {static_cast<std::int64_t>(ofd_id)});
  TResultRecord result;
  TRequest request;
  TResponse response;
  DoCloseShift(result, request, response, KKMOperator);
  return SentOrOffline(result);
}

// Withdraws the whole current cash balance.
TResultRecord TKKMObject::DoWithdrawMoney(const TKKMOperator& KKMOperator) {
  WriteKKMLog("Method [DoWithdrawMoney] for kkm_ofd_id = %d", {static_cast<std::int64_t>(ofd_id)});
  return DoMoneyPlacement(proto::report::MONEY_PLACEMENT_WITHDRAWAL, cash_sum, KKMOperator);
}

TResultRecord TKKMObject::ZXReport(proto::report::TReportTypeEnum report_type,
                                   proto::report::TZXReport& report,
                                   const TKKMOperator& KKMOperator, const TDocumentKey* Key) {
  // Stays rcUnknownResult for a report type that no case handles.
  TResultRecord result = TResultRecord::Make(rcUnknownResult);
  const std::uint32_t place = GetQueueID();
  // The place is given back here, since this path returns before the end.
  if (!WaitForQueue(place)) {
    ClearQueueID(place);
    return TResultRecord::Make(rcKKMIsBusyTooLong);
  }
  const auto kkm = static_cast<std::int64_t>(ofd_id);
  TRequest request;
  TResponse response;
  try {
    switch (report_type) {
      case REPORT_Z:
        // The OFD's report replaces the caller's report only when the closing exists and the OFD
        // accepted it.
        DoCloseShift(result, request, response, KKMOperator, Key);
        if (SentOrOffline(result) && OfdAccepted(result)) {
          try {
            report = response.report.zx_report;
          } catch (const std::exception& e) {
            WriteLog("ZXReport -> DoCloseShift exception [kkm = %d]: [%s] %s",
                     {kkm, ErrorClassName(e), std::string(e.what())}, ltError);
          }
        }
        break;
      case REPORT_X: {
        request.set_command(COMMAND_REPORT);
        auto& zx = request.report.zx_report;
        BuildZXReport(result, zx, REPORT_X);
        // A report that fails to build, or a non-accepting OFD code, is not sent.
        if (result.ResultCode != rcOk || !OfdAccepted(result)) break;
        request.report.SetFieldHasValue(4, true);
        request.report.set_report(REPORT_X);
        request.report.date_time = zx.date_time;
        request.report.SetFieldHasValue(2, true);
        request.SetFieldHasValue(4, true);
        try {
          result = SendRequest(request, response, KKMOperator, -1, 0, Key);
        } catch (const EOrdalisError& e) {
          WriteLog("ZXReport -> SendRequest exception [%d]: %s",
                   {static_cast<std::int64_t>(e.Code()), e.Text()}, ltError);
          ClearQueueID(place);
          return result;
        }
        // The OFD's report is used only when the response carries it; otherwise the locally built
        // report is returned.
        if (result.OFDResultCode == 0 && response.GetFieldHasValue(4) &&
            response.report.GetFieldHasValue(2)) {
          try {
            report = response.report.zx_report;
          } catch (const std::exception& e) {
            WriteLog("ZXReport -> Assign report from RESPONSE exception [kkm = %d]: [%s] %s",
                     {kkm, ErrorClassName(e), std::string(e.what())}, ltError);
          }
        } else {
          try {
            report = zx;
          } catch (const std::exception& e) {
            WriteLog("ZXReport -> Assign report from REQUEST exception [kkm = %d]: [%s] %s",
                     {kkm, ErrorClassName(e), std::string(e.what())}, ltError);
          }
        }
        break;
      }
      case REPORT_SECTIONS:
      case REPORT_OPERATORS: {
        // Section and operator reports are journaled locally under kLocalReportCommand and are
        // never sent.
        request.set_command(static_cast<TCommandTypeEnum>(kLocalReportCommand));
        auto& zx = request.report.zx_report;
        BuildZXReport(result, zx, report_type);
        if (result.ResultCode != rcOk) {
          result.OFDResultCode = kNoAnswer;
          break;
        }
        request.report.SetFieldHasValue(4, true);
        try {
          report = zx;
        } catch (const std::exception& e) {
          WriteLog("ZXReport ->  report.Assign_2 exception: [%s] %s",
                   {ErrorClassName(e), std::string(e.what())}, ltError);
        }
        request.report.set_report(report_type);
        request.report.date_time = zx.date_time;
        request.report.SetFieldHasValue(2, true);
        request.SetFieldHasValue(4, true);
        result.OFDResultCode = 0;
        // A negative SaveRequest result turns into a DB error, even though the report was already
        // copied to the caller.
        if (SaveRequest(request, false, 0, Key) < 0) {
          result = TResultRecord::Make(rcDBError);
          result.OFDResultCode = kNoAnswer;
        }
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The result still says unknown_result when the error came out of the report's own
    // computation; the error's code tells the caller more than that.
    if (result.ResultCode == rcOk || result.ResultCode == rcUnknownResult) {
      // An EOrdalisError carrying a positive code passes that code on; any other error becomes
      // rcUnknownResult.
      const auto* coded = dynamic_cast<const EOrdalisError*>(&e);
      const int code = coded != nullptr && coded->Code() > 0 ? coded->Code() : rcUnknownResult;
      result.ResultCode = static_cast<TResultCode>(code);
      result.ResultText = ResultCodeName(code);
    }
    WriteKKMLog("TKKMObject.ZXReport exception: [%s] %s", ErrorArgs(e));
  }
  // Every path that does not return earlier gives the place back here, after an error too.
  ClearQueueID(place);
  return result;
}

}  // namespace ordalis
