// Idempotent retries of the fiscal operations and the printing that follows an answer.
//
// A point-of-sale program that lost an answer repeats its request with the same
// Idempotency-Key header. The key is journaled with the document the first request made
// (unique per register), so the repeat finds that document — across restarts and across
// instances that share the database — and is answered with the first answer again; nothing
// new reaches the OFD or the journal. A repeat that arrives while the first request still
// runs waits for the register like any other request and then finds its answer.
#include <httplib.h>

#include "proto_message.h"
#include "uGraphicsUtils.h"
#include "uJson.h"
#include "uKKM.h"
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPrinting.h"
#include "uProtoJson.h"

namespace ordalis {

namespace {

namespace pm = proto::message;

constexpr std::size_t kMaxKeyLength = 64;
constexpr int kKKMOwnReportCommand = 128;  // section and operator reports, journaled only

// Printable ASCII, 1 to 64 characters.
bool ValidKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (char c : key) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The body as the digest sees it: parsed and written compactly, so that a retry whose
// client laid out the same JSON differently still counts as the same request.
std::string CanonicalBody(const std::string& body) {
  try {
    return DumpJson(ParseJsonText(body), false);
  } catch (...) {
    return body;
  }
}

// The document carries its own offline answer (its offline number or flag): it exists,
// it only waits for delivery.
bool MadeOffline(const pm::TRequest& r) {
  switch (r.command) {
    case pm::COMMAND_TICKET:
      return !r.ticket.printed_document_number_old.empty();
    case pm::COMMAND_MONEY_PLACEMENT:
      return r.money_placement.is_offline;
    case pm::COMMAND_REPORT:
      return r.report.is_offline;
    case pm::COMMAND_CLOSE_SHIFT:
      return r.close_shift.is_offline;
    default:
      return true;
  }
}

}  // namespace

bool TOrdalisProcessor::ReadDocumentKey(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                                        const std::string& Body, std::optional<TDocumentKey>& Key) {
  Key.reset();
  if (!AResponse.HasIdempotencyKey) return true;
  if (!ValidKey(AResponse.IdempotencyKey)) {
    Log("[%d] Idempotency-Key refused: not 1 to 64 printable characters", {EventTimeStamp},
        ltError);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return false;
  }
  Key = TDocumentKey{AResponse.IdempotencyKey, Sha256Hex(CanonicalBody(Body))};
  return true;
}

void TOrdalisProcessor::RememberAnswer(TKKMObject& kkm, const std::optional<TDocumentKey>& Key,
                                       const THttpResponse& AResponse) {
  if (!Key || kkm.GetKeyedRowID() <= 0 || AResponse.Raw == nullptr) return;
  kkm.SaveAnswer(kkm.GetKeyedRowID(), AResponse.Status, AResponse.Raw->body);
}

bool TOrdalisProcessor::AnswerRepeatedRequest(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                                              std::unique_ptr<TKKMObject>& kkm,
                                              const TDocumentKey& Key) {
  auto find = [&]() -> std::optional<TKeyedDocument> { return kkm->FindDocumentByKey(Key.key); };
  std::optional<TKeyedDocument> doc;
  try {
    doc = find();
    if (!doc) return false;
    Log("[%d] Idempotency-Key of journal row %d: repeated request", {EventTimeStamp, doc->row_id},
        ltInfo);
    if (doc->request_hash != Key.hash) {
      ReleaseKKM(kkm, false);
      WriteErrorResponse(EventTimeStamp, &AResponse, rcIdempotencyKeyMismatch, 422);
      return true;
    }
    if (doc->answer_status == 0 && !doc->is_processed && doc->is_offline) {
      // The first request ended before its answer was stored. A document that never got
      // its answer from the OFD is delivered now (with the rest of the queue before it).
      pm::TRequest request;
      pm::TResponse response;
      if (kkm->GetOperationRow(doc->row_id, request, response).ResultCode == rcOk &&
          !MadeOffline(request)) {
        kkm->CheckOfflineQueue(false);
        doc = find();
      }
    }
  } catch (const std::exception& e) {
    Log("[%d] Idempotency-Key lookup exception: [%s] %s",
        {EventTimeStamp, ErrorClassName(e), std::string(e.what())}, ltError);
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcDBError, 500);
    return true;
  }
  if (!doc) return false;

  if (doc->answer_status != 0 && !doc->answer_data.empty()) {
    WriteEnvelopeText(EventTimeStamp, &AResponse, doc->answer_data, doc->answer_status);
    ReleaseKKM(kkm, true);
    return true;
  }

  // The answer was never stored: it is made again from the journal.
  pm::TRequest request;
  pm::TResponse response;
  const TResultRecord read = kkm->GetOperationRow(doc->row_id, request, response);
  if (read.ResultCode != rcOk) {
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, read.ResultCode, 500);
    return true;
  }
  if (doc->is_refused) {
    const std::uint8_t code = static_cast<std::uint8_t>(doc->ofd_result_code & 0xFF);
    if (code == 15) {
      WriteResultResponse(EventTimeStamp, &AResponse, rcKKMIsBlocked, doc->ofd_result_text, 500);
    } else if (code == 17) {
      WriteResultResponse(EventTimeStamp, &AResponse, rcSameTaxpayerAndCustomer,
                          ResultCodeName(rcSameTaxpayerAndCustomer), 500);
    } else {
      WriteResultResponse(
          EventTimeStamp, &AResponse, rcInvalidOfdResponse,
          FormatText("OFD response: [%d] %s", {std::int64_t{code}, doc->ofd_result_text}), 500);
    }
  } else if (!doc->is_processed && !MadeOffline(request)) {
    WriteResultResponse(EventTimeStamp, &AResponse, rcConnectionError,
                        "The document is journaled and waits for delivery to the OFD; repeat "
                        "the request later with the same Idempotency-Key",
                        503);
    ReleaseKKM(kkm, true);
    return true;
  } else {
    kkm->SetLastShiftNumber(static_cast<std::uint32_t>(doc->fr_shift_number));
    kkm->SetLastDocumentNumber(static_cast<std::uint32_t>(doc->shift_document_number));
    std::string text;
    if (request.command == pm::COMMAND_TICKET) {
      text = BuildTicketResponse(*kkm, request.ticket);
    } else if (request.command == pm::COMMAND_MONEY_PLACEMENT) {
      text = BuildGenericResponse(*kkm, pm::COMMAND_MONEY_PLACEMENT,
                                  proto::MessageToJsonText(request.money_placement),
                                  request.money_placement.operator_.name);
    } else if (request.command == kKKMOwnReportCommand) {
      text = BuildReportResponse(*kkm, pm::COMMAND_REPORT, request.report.zx_report,
                                 static_cast<std::uint8_t>(request.report.report), "");
    } else {
      std::uint8_t report_type = 0;
      const proto::report::TZXReport& report = DocumentReport(request, response, report_type);
      text = BuildReportResponse(*kkm, pm::COMMAND_REPORT, report, report_type, "");
    }
    WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
  }
  // Later repeats get exactly this answer.
  if (AResponse.Raw != nullptr) kkm->SaveAnswer(doc->row_id, AResponse.Status, AResponse.Raw->body);
  ReleaseKKM(kkm, true);
  return true;
}

void TOrdalisProcessor::PrintLater(const TPrinterEntity& Printer,
                                   std::function<void(TBitmap&)> Draw,
                                   const std::string& FailureLine) {
  PrintSpooler().Enqueue(PrinterKeyOf(Printer),
                         [this, Printer, Draw = std::move(Draw), FailureLine] {
                           try {
                             TBitmap image;
                             Draw(image);
                             PrintBitmap(Printer, image);
                           } catch (const std::exception& e) {
                             Log(FailureLine, {ErrorClassName(e), std::string(e.what())}, ltInfo);
                           }
                         });
}

}  // namespace ordalis
