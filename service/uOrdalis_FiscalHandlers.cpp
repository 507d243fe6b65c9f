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

constexpr int kRequestTicket = 2;  // TRequest field number of `ticket`

// The code an answer names for an error: its own when it carries one, else 4.
int CodeOf(const std::exception& e) {
  if (const auto* err = dynamic_cast<const EOrdalisError*>(&e)) {
    if (err->Code() > 0) return err->Code();
  }
  return rcMethodExecutionException;
}

std::string TextOf(const std::exception& e) {
  if (const auto* err = dynamic_cast<const EOrdalisError*>(&e)) return err->Text();
  return e.what();
}

// The three results after which a fiscal document exists (20 and 42: made offline).
bool DocumentMade(int code) {
  return code == rcOk || code == rcConnectionError || code == rcInvalidToken;
}

bool OfdAccepted(std::uint8_t code) { return code == 0 || code == 2; }

int StatusOfResult(int code) { return code == rcKKMIsBusyTooLong ? 503 : 500; }

// The API's double amount in currency: sum x 10000 rounded to the nearest integer, halves
// to even.
TCurrency CurrencyOfDouble(double sum) {
  return TCurrency::FromRaw(static_cast<std::int64_t>(std::nearbyint(sum * 10000.0)));
}

}  // namespace

void TOrdalisProcessor::TradeOperation(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                       THttpResponse& AResponse, const std::string&) {
  const TKKMOperator op = AResponse.Caller;
  if (!IsCorrectInternalDateTime()) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidLocalDate, 500);
    return;
  }
  TSimpleTicketRequest r;
  if (!ReadRequest(EventTimeStamp, AResponse, "TradeOperation", [&] { FromJson(sRequestBody, r); }))
    return;
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  WorkOnKKM(kkm, [&] {
    // The receipt names the operator of the access code, made now.
    r.date_time = Now();
    r.operator_ = op;

    proto::message::TRequest request;
    request.set_command(proto::message::COMMAND_TICKET);
    try {
      BuildTicketRequest(request.ticket, r);
      request.SetFieldHasValue(kRequestTicket, true);
    } catch (const std::exception& e) {
      Log("[TradeOperation -> BuildTicketRequest] exception [%s]: %s",
          {ErrorClassName(e), TextOf(e)}, ltError);
      ReleaseKKM(kkm, false);
      WriteResultResponse(EventTimeStamp, &AResponse, CodeOf(e), TextOf(e), 500);
      return;
    }

    TResultRecord result;
    try {
      result = kkm->TradeOperation(request, op);
    } catch (const std::exception& e) {
      Log("[TradeOperation -> kkm.TradeOperation] exception [%d]: %s",
          {std::int64_t{CodeOf(e)}, TextOf(e)}, ltError);
      ReleaseKKM(kkm, false);
      WriteResultResponse(EventTimeStamp, &AResponse, CodeOf(e), TextOf(e), 500);
      return;
    }

    if (!DocumentMade(result.ResultCode)) {
      ReleaseKKM(kkm, false);
      WriteResultResponse(EventTimeStamp, &AResponse, result.ResultCode, result.ResultText,
                          StatusOfResult(result.ResultCode));
      return;
    }
    std::string text;
    RunOnMainThread([&] { text = BuildTicketResponse(*kkm, request.ticket); });
    WriteDataResponse(EventTimeStamp, &AResponse, text, 200);

    if (r.is_printable && !kkm->printer.name.empty()) {
      try {
        TBitmap image;
        DrawKKMTicketImage(image, *kkm, request, false, r.image_width, kkm->GetOFD());
        PrintBitmap(kkm->printer, image);
      } catch (const std::exception& e) {
        Log("TradeOperation graphics exception: [%s] %s",
            {ErrorClassName(e), std::string(e.what())}, ltInfo);
      }
    }
  });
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
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  WorkOnKKM(kkm, [&] {
    TResultRecord result;
    try {
      result = kkm->MoneyPlacement(static_cast<proto::report::TMoneyPlacementEnum>(r.operation),
                                   CurrencyOfDouble(r.sum), op);
    } catch (const std::exception& e) {
      Log("MoneyPlacement exception [%d]: %s", {std::int64_t{CodeOf(e)}, TextOf(e)}, ltError);
      ReleaseKKM(kkm, false);
      WriteErrorResponse(EventTimeStamp, &AResponse, CodeOf(e), 400);
      return;
    }

    if (DocumentMade(result.ResultCode)) {
      if (OfdAccepted(result.OFDResultCode)) {
        std::string text;
        RunOnMainThread([&] {
          text = BuildGenericResponse(*kkm, proto::message::COMMAND_MONEY_PLACEMENT,
                                      result.ResultText, op.name);
        });
        WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
      } else {
        WriteDataResponse(EventTimeStamp, &AResponse, result.OFDResultText, 500);
      }
    } else {
      WriteResultResponse(EventTimeStamp, &AResponse, result.ResultCode, result.ResultText,
                          StatusOfResult(result.ResultCode));
    }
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
  if (r.report_type < proto::report::REPORT_Z || r.report_type > proto::report::REPORT_OPERATORS) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return;
  }
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  const auto report_type = static_cast<proto::report::TReportTypeEnum>(r.report_type);
  WorkOnKKM(kkm, [&] {
    proto::report::TZXReport report;
    TResultRecord result;
    try {
      result = kkm->ZXReport(report_type, report, op);
    } catch (const std::exception& e) {
      Log("[%d] ZXReport exception [kkm_id: %d]: [%d %s] / [%s] %s",
          {EventTimeStamp, std::int64_t{kkm->ofd_id}, std::int64_t{result.ResultCode},
           result.ResultText, ErrorClassName(e), std::string(e.what())},
          ltError);
      result = TResultRecord::Make(rcMethodExecutionException);
    }

    if (DocumentMade(result.ResultCode) && OfdAccepted(result.OFDResultCode)) {
      if (report_type == proto::report::REPORT_X) report.set_shift_number(kkm->fr_shift_number);
      std::string text;
      RunOnMainThread([&] {
        text = BuildReportResponse(*kkm, proto::message::COMMAND_REPORT, report,
                                   static_cast<std::uint8_t>(report_type), op.name);
      });
      if (!text.empty())
        WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
      else
        WriteErrorResponse(EventTimeStamp, &AResponse, rcUnknownResult, 200);

      if (r.is_printable && !kkm->printer.name.empty()) {
        try {
          TBitmap image;
          const proto::service::TRegInfo reg_info =
              kkm->reg_info ? *kkm->reg_info : proto::service::TRegInfo();
          if (report_type == proto::report::REPORT_Z || report_type == proto::report::REPORT_X)
            DrawShiftReportImage(image, report, report_type, r.image_width, reg_info);
          else
            DrawSectionReportImage(image, report, report_type, r.image_width, reg_info);
          PrintBitmap(kkm->printer, image);
        } catch (const std::exception& e) {
          Log("ZXReport graphics exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
              ltInfo);
        }
      }
    } else {
      WriteResultResponse(EventTimeStamp, &AResponse, result.ResultCode, result.ResultText,
                          StatusOfResult(result.ResultCode));
    }
  });
}

}  // namespace ordalis
