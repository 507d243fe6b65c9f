// The fiscal operation handlers: TradeOperation, MoneyPlacement and ZXReport. Each admits
// the register for the caller, lets the register do the work, answers with a body built on
// the main thread, and prints the document after answering.
#include <cmath>

#include "proto_message.h"
#include "uClock.h"
#include "uGraphics_CustomReport.h"
#include "uGraphics_Ticket.h"
#include "uGraphics_ZXReport.h"
#include "uJson.h"
#include "uKKM.h"
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPrinting.h"

namespace ordalis {

namespace {

// Used with SetFieldHasValue in TradeOperation, which marks the ticket as present only after
// BuildTicketRequest has filled it without throwing.
constexpr int kRequestTicket = 2;  // TRequest field number of `ticket`

// The largest amount in whole units the service takes (the JSON amounts' limit).
constexpr double kMaxAmountUnits = 9.2e14;

// The code an answer names for an error: its own when it carries one, else 4.
int CodeOf(const std::exception& e) {
  // Only an EOrdalisError with a code above zero passes its own code on. A zero or negative code,
  // or any other exception type, yields rcMethodExecutionException.
  if (const auto* err = dynamic_cast<const EOrdalisError*>(&e)) {
    if (err->Code() > 0) return err->Code();
  }
  return rcMethodExecutionException;
}

// Callers use this text both for the log line and for the answer, so both say the same thing.
std::string TextOf(const std::exception& e) {
  if (const auto* err = dynamic_cast<const EOrdalisError*>(&e)) return err->Text();
  return e.what();
}

// The three results after which a fiscal document exists (20 and 42: made offline).
bool DocumentMade(int code) {
  // Every other code is answered as a failure carrying the register's own code and text, with no
  // document body.
  return code == rcOk || code == rcConnectionError || code == rcInvalidToken;
}

// MoneyPlacement and ZXReport build a success body only when the OFD result is 0 or 2.
bool OfdAccepted(std::uint8_t code) { return code == 0 || code == 2; }

// Only rcKKMIsBusyTooLong is answered with 503. Every other failed result gets 500.
int StatusOfResult(int code) { return code == rcKKMIsBusyTooLong ? 503 : 500; }

// The API's double amount in currency: sum x 10000 rounded to the nearest integer, halves
// to even. False for a value that is not a number or beyond what an amount can carry.
bool PlacementSum(double sum, TCurrency& out) {
  // The bound is checked before multiplying so the product fits in int64: 9.2e14 x 10000 = 9.2e18,
  // just below 2^63. NaN and the infinities fail isfinite. Worked case: 12.5 gives raw 125000.
  if (!std::isfinite(sum) || std::fabs(sum) > kMaxAmountUnits) return false;
  out = TCurrency::FromRaw(static_cast<std::int64_t>(std::nearbyint(sum * 10000.0)));
  return true;
}

}  // namespace

void TOrdalisProcessor::TradeOperation(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                       THttpResponse& AResponse, const std::string&) {
  // The operator admitted by AdmitCaller is copied once, so the receipt and the register call both
  // name the same caller.
  const TKKMOperator op = AResponse.Caller;
  // Refused before the body is parsed or a register is admitted, so no register work starts while
  // the clock check fails.
  if (!IsCorrectInternalDateTime()) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidLocalDate, 500);
    return;
  }
  TSimpleTicketRequest r;
  // ReadRequest has already logged the failure and answered rcSourceObjectDeserializationError, so
  // a false return only has to stop.
  if (!ReadRequest(EventTimeStamp, AResponse, "TradeOperation", [&] { FromJson(sRequestBody, r); }))
    return;
  std::optional<TDocumentKey> key;
  // A false return ends the handler here with nothing further written. With no key, every later
  // step gets a null key.
  if (!ReadDocumentKey(EventTimeStamp, AResponse, sRequestBody, key)) return;
  // A null register ends the handler without anything written here.
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  // Checked only after admission because it needs the admitted register. When it answers, no
  // register work runs.
  if (key && AnswerRepeatedRequest(EventTimeStamp, AResponse, kkm, *key)) return;

  // The answer leaves with the register given back; the receipt is drawn and printed after.
  std::function<void(TBitmap&)> draw;
  // Filled inside the closure only when a document was made and printing was asked for; read after
  // the register work has finished.
  TPrinterEntity printer;
  // False when the wait for the stored answer failed. In that case the answer was replaced with
  // rcDBError and nothing is printed.
  const bool settled = WorkOnKKMSettlingLater(EventTimeStamp, AResponse, kkm, [&] {
    // The receipt names the operator of the access code, made now.
    r.date_time = Now();
    r.operator_ = op;

    // The register receives a COMMAND_TICKET request whose ticket is built from the parsed body.
    proto::message::TRequest request;
    request.set_command(proto::message::COMMAND_TICKET);
    try {
      BuildTicketRequest(request.ticket, r);
      request.SetFieldHasValue(kRequestTicket, true);
    } catch (const std::exception& e) {
      Log("[TradeOperation -> BuildTicketRequest] exception [%s]: %s",
          {ErrorClassName(e), TextOf(e)}, ltError);
      // On a build failure the register is given back before answering. RememberAnswer is not
      // called on this path.
      ReleaseKKM(kkm, false);
      WriteResultResponse(EventTimeStamp, &AResponse, CodeOf(e), TextOf(e), 500);
      return;
    }

    TResultRecord result;
    try {
      // The key goes to the register as a pointer, or as null when the request had none.
      result = kkm->TradeOperation(request, op, key ? &*key : nullptr);
    } catch (const std::exception& e) {
      Log("[TradeOperation -> kkm.TradeOperation] exception [%d]: %s",
          {std::int64_t{CodeOf(e)}, TextOf(e)}, ltError);
      ReleaseKKM(kkm, false);
      WriteResultResponse(EventTimeStamp, &AResponse, CodeOf(e), TextOf(e), 500);
      return;
    }

    // For a failure, the register's code and text are answered and remembered under the key, and
    // then the register is given back.
    if (!DocumentMade(result.ResultCode)) {
      WriteResultResponse(EventTimeStamp, &AResponse, result.ResultCode, result.ResultText,
                          StatusOfResult(result.ResultCode));
      RememberAnswer(*kkm, key, AResponse);
      ReleaseKKM(kkm, false);
      return;
    }
    // The success body is built from the ticket as it was sent, answered with 200, and then
    // remembered.
    WriteDataValue(EventTimeStamp, &AResponse, BuildTicketAnswer(*kkm, request.ticket), 200);
    RememberAnswer(*kkm, key, AResponse);

    // Printing needs both the request flag and a named printer on the register. The drawing holds
    // copies, so it can run after the register is released.
    if (r.is_printable && !kkm->printer.name.empty()) {
      printer = kkm->printer;
      draw = TicketDrawing(*kkm, request, false, r.image_width, kkm->GetOFD());
    }
  });
  // The drawing runs only after the register work and the wait for durability have both finished,
  // so printing cannot delay the answer.
  if (draw && settled)
    PrintLater(printer, std::move(draw), "TradeOperation graphics exception: [%s] %s");
}

void TOrdalisProcessor::MoneyPlacement(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                       THttpResponse& AResponse, const std::string&) {
  const TKKMOperator op = AResponse.Caller;
  if (!IsCorrectInternalDateTime()) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidLocalDate, 500);
    return;
  }
  TSimpleMoneyPlacementRequest r;
  if (!ReadRequest(EventTimeStamp, AResponse, "MoneyPlacement", [&] { FromJson(sRequestBody, r); }))
    return;
  std::optional<TDocumentKey> key;
  if (!ReadDocumentKey(EventTimeStamp, AResponse, sRequestBody, key)) return;
  TCurrency sum;
  // Amounts are checked before admission. A NaN or 1e15 is refused with rcInvalidFields and 400
  // without touching a register.
  if (!PlacementSum(r.sum, sum)) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return;
  }
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  if (key && AnswerRepeatedRequest(EventTimeStamp, AResponse, kkm, *key)) return;
  WorkOnKKMSettlingLater(EventTimeStamp, AResponse, kkm, [&] {
    TResultRecord result;
    try {
      result = kkm->MoneyPlacement(static_cast<proto::report::TMoneyPlacementEnum>(r.operation),
                                   sum, op, key ? &*key : nullptr);
    } catch (const std::exception& e) {
      Log("MoneyPlacement exception [%d]: %s", {std::int64_t{CodeOf(e)}, TextOf(e)}, ltError);
      ReleaseKKM(kkm, false);
      // Unlike TradeOperation, a thrown error here is answered with status 400. No answer is
      // remembered on this path.
      WriteErrorResponse(EventTimeStamp, &AResponse, CodeOf(e), 400);
      return;
    }

    // There are three outcomes. A made document that the OFD accepted gets the generic body with
    // 200. A made document that the OFD refused gets the OFD text with 500, which
    // WriteDataResponse turns into rcOperationFailed. Any other result gets the register's own
    // code.
    if (DocumentMade(result.ResultCode)) {
      if (OfdAccepted(result.OFDResultCode)) {
        WriteDataResponse(EventTimeStamp, &AResponse,
                          BuildGenericResponse(*kkm, proto::message::COMMAND_MONEY_PLACEMENT,
                                               result.ResultText, op.name),
                          200);
      } else {
        WriteDataResponse(EventTimeStamp, &AResponse, result.OFDResultText, 500);
      }
    } else {
      WriteResultResponse(EventTimeStamp, &AResponse, result.ResultCode, result.ResultText,
                          StatusOfResult(result.ResultCode));
    }
    // All three outcomes above are remembered under the key, if there is one.
    RememberAnswer(*kkm, key, AResponse);
    // Whatever the placement's result, the register's row already holds its state; only a
    // register whose state could not be written is given back without storing.
    if (kkm->StorageFailed()) ReleaseKKM(kkm, false);
  });
}

void TOrdalisProcessor::ZXReport(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                 THttpResponse& AResponse, const std::string&) {
  const TKKMOperator op = AResponse.Caller;
  if (!IsCorrectInternalDateTime()) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidLocalDate, 500);
    return;
  }
  TSimpleReportRequest r;
  if (!ReadRequest(EventTimeStamp, AResponse, "ZXReport", [&] { FromJson(sRequestBody, r); }))
    return;
  // Only types from REPORT_Z to REPORT_OPERATORS inclusive are taken. The check runs before the
  // key is read or a register is admitted.
  if (r.report_type < proto::report::REPORT_Z || r.report_type > proto::report::REPORT_OPERATORS) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return;
  }
  std::optional<TDocumentKey> key;
  if (!ReadDocumentKey(EventTimeStamp, AResponse, sRequestBody, key)) return;
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  if (key && AnswerRepeatedRequest(EventTimeStamp, AResponse, kkm, *key)) return;
  const auto report_type = static_cast<proto::report::TReportTypeEnum>(r.report_type);
  std::function<void(TBitmap&)> draw;
  TPrinterEntity printer;
  const bool settled = WorkOnKKMSettlingLater(EventTimeStamp, AResponse, kkm, [&] {
    proto::report::TZXReport report;
    TResultRecord result;
    try {
      // A thrown error is logged with the still-default result and then becomes
      // rcMethodExecutionException. It flows into the failure branch below, so it is remembered
      // like any other result.
      result = kkm->ZXReport(report_type, report, op, key ? &*key : nullptr);
    } catch (const std::exception& e) {
      Log("[%d] ZXReport exception [kkm_id: %d]: [%d %s] / [%s] %s",
          {EventTimeStamp, std::int64_t{kkm->ofd_id}, std::int64_t{result.ResultCode},
           result.ResultText, ErrorClassName(e), std::string(e.what())},
          ltError);
      result = TResultRecord::Make(rcMethodExecutionException);
    }

    if (DocumentMade(result.ResultCode) && OfdAccepted(result.OFDResultCode)) {
      // An X report takes its shift number from the register, since the shift is still open.
      if (report_type == proto::report::REPORT_X) report.set_shift_number(kkm->fr_shift_number);
      const std::string text = BuildReportResponse(*kkm, proto::message::COMMAND_REPORT, report,
                                                   static_cast<std::uint8_t>(report_type), op.name);
      // An empty body is answered with rcUnknownResult but keeps status 200, because
      // WriteErrorResponse changes only rcOk.
      if (!text.empty())
        WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
      else
        WriteErrorResponse(EventTimeStamp, &AResponse, rcUnknownResult, 200);

      if (r.is_printable && !kkm->printer.name.empty()) {
        printer = kkm->printer;
        // A register without reg_info draws with a default TRegInfo instead of failing.
        const proto::service::TRegInfo reg_info =
            kkm->reg_info ? *kkm->reg_info : proto::service::TRegInfo();
        const std::uint32_t width = r.image_width;
        // The closure captures the report, its type, the width and reg_info by value. Z and X
        // reports draw as shift reports; every other type draws as a section report.
        draw = [report, report_type, width, reg_info](TBitmap& image) {
          if (report_type == proto::report::REPORT_Z || report_type == proto::report::REPORT_X)
            DrawShiftReportImage(image, report, report_type, width, reg_info);
          else
            DrawSectionReportImage(image, report, report_type, width, reg_info);
        };
      }
    } else {
      WriteResultResponse(EventTimeStamp, &AResponse, result.ResultCode, result.ResultText,
                          StatusOfResult(result.ResultCode));
    }
    RememberAnswer(*kkm, key, AResponse);
    // The register is given back without storing only when its state could not be written.
    if (kkm->StorageFailed()) ReleaseKKM(kkm, false);
  });
  if (draw && settled) PrintLater(printer, std::move(draw), "ZXReport graphics exception: [%s] %s");
}

bool TOrdalisProcessor::WorkOnKKMSettlingLater(std::int64_t EventTimeStamp,
                                               THttpResponse& AResponse,
                                               std::unique_ptr<TKKMObject>& kkm,
                                               const std::function<void()>& Work) {
  // Filled inside the work. If the register is gone by then, the wait below runs on this default
  // value.
  TDBDurability durability;
  // Switched on before the work so that storing the register's result is settled through
  // durability instead of inside WorkOnKKM.
  kkm->SettleLater(true);
  WorkOnKKM(kkm, [&] {
    Work();
    // Taken here, the wait comes after the register is given back. A register that Work
    // gave back itself, or that an error gives back, waits for it as it is freed.
    if (kkm) durability = kkm->TakeSettleDurability();
  });
  try {
    // Waits only after WorkOnKKM has returned. A failure replaces whatever answer Work wrote with
    // rcDBError and 500, and tells the caller not to print.
    durability.Wait();
    return true;
  } catch (const std::exception& e) {
    Log("SaveResponse sync error [%s]: %s", {ErrorClassName(e), std::string(e.what())}, ltError);
    WriteResultResponse(EventTimeStamp, &AResponse, rcDBError, "Unable to save Response to DB",
                        500);
    return false;
  }
}

// The closure holds everything DrawTicketImage needs, so it draws without the register. IsCopy is
// passed through unchanged; TradeOperation passes false.
std::function<void(TBitmap&)> TOrdalisProcessor::TicketDrawing(
    const TKKMObject& kkm, const proto::message::TRequest& Request, bool IsCopy,
    std::uint32_t ImageWidth, const TOfdRecord& OFD) {
  // Copies: the register is given back before the job runs.
  const proto::service::TRegInfo reg_info =
      kkm.reg_info ? *kkm.reg_info : proto::service::TRegInfo();
  return [Request, IsCopy, ImageWidth, reg_info, vat = kkm.vat_certificate, ads = kkm.ads_info,
          OFD](TBitmap& image) {
    DrawTicketImage(image, Request, IsCopy, ImageWidth, reg_info, vat, ads, OFD);
  };
}

}  // namespace ordalis
