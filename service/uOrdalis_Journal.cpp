// Looking back: journal entries and their summaries, daily log files as ZIP archives, and
// the printers a register may use.
#include <httplib.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "proto_message.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uGraphicsUtils.h"
#include "uGraphics_CustomReport.h"
#include "uGraphics_Ticket.h"
#include "uGraphics_ZXReport.h"
#include "uJson.h"
#include "uKKM.h"
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPrinting.h"
#include "uProtoJson.h"
#include "uUtils.h"

namespace ordalis {

namespace {

namespace pm = proto::message;

// Field numbers of TResponse.report and of its zx_report.
constexpr int kResponseReportField = 4;
constexpr int kReportZXField = 2;

// Section and operator reports are journaled by the register under this command only.
constexpr int kKKMOwnReportCommand = 128;

constexpr int kJournalCommands[] = {pm::COMMAND_TICKET, pm::COMMAND_CLOSE_SHIFT, pm::COMMAND_REPORT,
                                    pm::COMMAND_MONEY_PLACEMENT};

TSimpleReportTransactionResponse ReportSummary(int type, const proto::report::TZXReport& report) {
  TSimpleReportTransactionResponse r;
  r.type = type;
  r.revenue = report.revenue.sum.ToCurrency(report.revenue.is_negative);
  for (const auto& s : report.non_nullable_sums) {
    r.non_nullable_sums.push_back({static_cast<std::int32_t>(s.operation),
                                   static_cast<double>(s.sum.ToCurrency().Raw()) / 10000.0});
  }
  return r;
}

// The summary of a journaled request, and for a ticket its fiscal id.
TJson RequestSummary(const pm::TRequest& request, std::string& fiscal_id) {
  switch (request.command) {
    case pm::COMMAND_TICKET: {
      TSimpleTicketTransactionResponse t;
      t.operation = static_cast<std::int32_t>(request.ticket.operation);
      for (const auto& p : request.ticket.payments)
        t.payments.push_back(static_cast<std::int32_t>(p.type));
      t.sum = request.ticket.amounts.total.ToCurrency();
      t.fiscal_id = request.ticket.printed_document_number_old;
      fiscal_id = t.fiscal_id;
      return ToJsonObject(t);
    }
    case pm::COMMAND_CLOSE_SHIFT:
      return ToJsonObject(ReportSummary(0, request.close_shift.z_report));
    case pm::COMMAND_REPORT:
      return ToJsonObject(
          ReportSummary(static_cast<int>(request.report.report), request.report.zx_report));
    case pm::COMMAND_MONEY_PLACEMENT: {
      TSimpleMoneyPlacementTransactionResponse m;
      m.operation = static_cast<std::int32_t>(request.money_placement.operation);
      m.sum = request.money_placement.sum.ToCurrency();
      return ToJsonObject(m);
    }
    default:
      return nullptr;
  }
}

// "????-??-??": ten characters with dashes at the fifth and eighth.
bool LooksLikeDate(const std::string& text) {
  return text.size() == 10 && text[4] == '-' && text[7] == '-';
}

// The file itself, or a file of the same folder whose name differs only in letter case.
std::string FindNoCase(const std::string& path) {
  namespace fs = std::filesystem;
  if (fs::exists(path)) return path;
  const fs::path p(path);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
    if (EqualNoCase(entry.path().filename().string(), p.filename().string()))
      return entry.path().string();
  }
  throw EOrdalisError(rcUnknownResult, "Cannot open file \"" + path + "\". No such file");
}

// A ZIP archive holding one file, deflated, under `name`.
std::string ZipOneFile(const std::string& name, const std::string& content) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw EOrdalisError(rcUnknownResult, zip_error_strerror(&error));
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, zip_source_free);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw EOrdalisError(rcUnknownResult, zip_error_strerror(&error));
  zip_source_t* file = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_int64_t index = file ? zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (file) zip_source_free(file);
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw EOrdalisError(rcUnknownResult, message);
  }
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  if (zip_close(archive) != 0) {
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw EOrdalisError(rcUnknownResult, message);
  }
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0)
    throw EOrdalisError(rcUnknownResult, "the archive cannot be read back");
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  if (n != static_cast<zip_int64_t>(st.size))
    throw EOrdalisError(rcUnknownResult, "the archive cannot be read back");
  return out;
}

// The full JSON form of the inner message of a journaled request, null for other commands.
TJson RequestBody(const pm::TRequest& request) {
  switch (request.command) {
    case pm::COMMAND_TICKET:
      return proto::MessageToJson(request.ticket);
    case pm::COMMAND_CLOSE_SHIFT:
      return proto::MessageToJson(request.close_shift);
    case pm::COMMAND_REPORT:
      return proto::MessageToJson(request.report);
    case pm::COMMAND_MONEY_PLACEMENT:
      return proto::MessageToJson(request.money_placement);
    default:
      return nullptr;
  }
}

// The refusal stored with a journal row, if any.
void TakeRefusal(const TDBQuery& q, TTransactionResponse& entry) {
  entry.is_refused = !q.FieldIsNull("is_refused") && q.FieldAsInt("is_refused") != 0;
  entry.ofd_result_code = q.FieldIsNull("ofd_result_code")
                              ? 0
                              : static_cast<std::uint32_t>(q.FieldAsInt("ofd_result_code"));
  entry.ofd_result_text = q.FieldIsNull("ofd_result_text") ? "" : q.FieldAsText("ofd_result_text");
}

}  // namespace

const proto::report::TZXReport& TOrdalisProcessor::DocumentReport(const pm::TRequest& request,
                                                                  const pm::TResponse& response,
                                                                  std::uint8_t& report_type) {
  if (response.GetFieldHasValue(kResponseReportField) &&
      response.report.GetFieldHasValue(kReportZXField)) {
    report_type = static_cast<std::uint8_t>(response.report.report);
    return response.report.zx_report;
  }
  if (request.command == pm::COMMAND_CLOSE_SHIFT) {
    report_type = proto::report::REPORT_Z;
    return request.close_shift.z_report;
  }
  report_type = static_cast<std::uint8_t>(request.report.report);
  return request.report.zx_report;
}

void TOrdalisProcessor::DrawKKMTicketImage(TBitmap& Image, const TKKMObject& kkm,
                                           const proto::message::TRequest& Request, bool IsCopy,
                                           std::uint32_t ImageWidth, const TOfdRecord& OFD) {
  const proto::service::TRegInfo reg_info =
      kkm.reg_info ? *kkm.reg_info : proto::service::TRegInfo();
  DrawTicketImage(Image, Request, IsCopy, ImageWidth, reg_info, kkm.vat_certificate, kkm.ads_info,
                  OFD);
}

TOfdRecord TOrdalisProcessor::OFDOfKKM(const TKKMObject& kkm) const {
  try {
    return GetOFDByUID(kkm.ofd_uid);
  } catch (...) {
    return {};  // a register whose OFD left the list goes without its name and address
  }
}

void TOrdalisProcessor::GetTransaction(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                       THttpResponse& AResponse, const std::string&) {
  TTransactionRequest request;
  if (!ReadRequest(EventTimeStamp, AResponse, "GetTransaction",
                   [&] { FromJson(sRequestBody, request); }))
    return;
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, request.kkm_ofd_id);
  if (!kkm) return;
  TTransactionResponse entry;
  TDBConnectionPtr connection;
  try {
    connection = GetDBConnection();
    TDBQuery q(*connection);
    QueryOpen(q, "SELECT * FROM `operations` WHERE (`ID` = :p0) AND (`kkm_id` = :p1)",
              {TDBValue{TDBValue::vInt, request.transaction_id, {}},
               TDBValue{TDBValue::vInt, kkm->ID, {}}});
    q.First();
    if (!q.Eof()) {
      entry.id = q.FieldAsInt("ID");
      entry.date = q.FieldAsDateTime("request_date");
      entry.command = static_cast<std::int32_t>(q.FieldAsInt("command"));
      entry.fr_shift_number = static_cast<std::int32_t>(q.FieldAsInt("fr_shift_number"));
      entry.shift_document_number =
          static_cast<std::int32_t>(q.FieldAsInt("shift_document_number"));
      entry.shift_state = kkm->shift_state;
      entry.is_offline = q.FieldAsInt("is_offline") == 1;
      entry.is_invalid_token = kkm->is_invalid_token;
      TakeRefusal(q, entry);
      try {
        pm::TRequest stored;
        stored.LoadFromBytes(q.FieldAsBlob("request_data"));
        entry.body = RequestBody(stored);
      } catch (const std::exception& e) {
        Log("GetTransaction body exception [%s]: %s", {ErrorClassName(e), std::string(e.what())},
            ltError);
        entry.body = nullptr;
      }
    }
  } catch (const std::exception& e) {
    FreeDBConnection(connection);
    Log("GetTransaction exception [%s]: %s", {ErrorClassName(e), std::string(e.what())}, ltError);
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcDBError, 500);
    return;
  }
  FreeDBConnection(connection);
  if (entry.id < 1) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcTransactionNotFound, 500);
  } else {
    std::string text;
    RunOnMainThread([&] { text = ToJson(entry, true); });
    WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
  }
  ReleaseKKM(kkm, true);
}

void TOrdalisProcessor::GetDocument(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                    THttpResponse& AResponse, const std::string&) {
  TSimpleReprintRequest r;
  if (!ReadRequest(EventTimeStamp, AResponse, "GetDocument", [&] { FromJson(sRequestBody, r); }))
    return;
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  if (r.fr_shift_number <= 0 || r.shift_document_number <= 0) {
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return;
  }
  WorkOnKKM(kkm, [&] {
    pm::TRequest request;
    pm::TResponse response;
    const TResultRecord result =
        kkm->GetOperationData(r.fr_shift_number, r.shift_document_number, request, response);
    if (result.ResultCode != rcOk) {
      WriteErrorResponse(EventTimeStamp, &AResponse, result.ResultCode, 500);
    } else if (request.command == pm::COMMAND_TICKET) {
      WriteDataValue(EventTimeStamp, &AResponse, BuildTicketAnswer(*kkm, request.ticket), 200);
      if (r.is_printable && !kkm->printer.name.empty()) {
        PrintLater(kkm->printer,
                   TicketDrawing(*kkm, request, !r.is_original, r.image_width, OFDOfKKM(*kkm)),
                   "GetDocument graphics exception: [%s] %s");
      }
    } else if (request.command == pm::COMMAND_CLOSE_SHIFT ||
               request.command == pm::COMMAND_REPORT) {
      std::uint8_t report_type = 0;
      const proto::report::TZXReport& report = DocumentReport(request, response, report_type);
      std::string text;
      RunOnMainThread(
          [&] { text = BuildReportResponse(*kkm, pm::COMMAND_REPORT, report, report_type, ""); });
      WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
      if (request.command == pm::COMMAND_REPORT && r.is_printable && !kkm->printer.name.empty()) {
        const proto::service::TRegInfo reg_info =
            kkm->reg_info ? *kkm->reg_info : proto::service::TRegInfo();
        const std::uint32_t width = r.image_width;
        PrintLater(
            kkm->printer,
            [report, report_type, width, reg_info](TBitmap& image) {
              DrawShiftReportImage(image, report, report_type, width, reg_info);
            },
            "GetDocument graphics exception: [%s] %s");
      }
    }
  });
}

void TOrdalisProcessor::GetDocumentImage(std::int64_t EventTimeStamp,
                                         const std::string& sRequestBody, THttpResponse& AResponse,
                                         const std::string&) {
  TSimpleReprintRequest r;
  if (!ReadRequest(EventTimeStamp, AResponse, "GetDocumentImage",
                   [&] { FromJson(sRequestBody, r); }))
    return;
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, r.kkm_ofd_id);
  if (!kkm) return;
  if (r.fr_shift_number < 0 || r.shift_document_number < 0) {
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return;
  }
  WorkOnKKM(kkm, [&] {
    pm::TRequest request;
    pm::TResponse response;
    const TResultRecord result =
        kkm->GetOperationData(r.fr_shift_number, r.shift_document_number, request, response);
    if (result.ResultCode != rcOk) {
      WriteErrorResponse(EventTimeStamp, &AResponse, result.ResultCode, 500);
    } else {
      const proto::service::TRegInfo reg_info =
          kkm->reg_info ? *kkm->reg_info : proto::service::TRegInfo();
      const int command = request.command;
      const char* what = command == pm::COMMAND_TICKET        ? "COMMAND_TICKET"
                         : command == pm::COMMAND_CLOSE_SHIFT ? "COMMAND_CLOSE_SHIFT"
                                                              : "COMMAND_REPORT";
      TBitmap image;
      bool drawn = false;
      int code = rcOk;
      RunOnMainThread([&] {
        try {
          if (command == pm::COMMAND_TICKET) {
            DrawKKMTicketImage(image, *kkm, request, !r.is_original, r.image_width, OFDOfKKM(*kkm));
            drawn = true;
          } else if (command == pm::COMMAND_CLOSE_SHIFT || command == pm::COMMAND_REPORT) {
            std::uint8_t report_type = 0;
            const proto::report::TZXReport& report = DocumentReport(request, response, report_type);
            DrawShiftReportImage(image, report, report_type, r.image_width, reg_info);
            drawn = true;
          } else if (command == kKKMOwnReportCommand) {
            DrawSectionReportImage(image, request.report.zx_report,
                                   static_cast<std::uint8_t>(request.report.report), r.image_width,
                                   reg_info);
            drawn = true;
          } else {
            code = rcUnknownItemType;
          }
        } catch (const std::exception& e) {
          Log(std::string("GetDocumentImage (") + what + ") exception: [%s] %s",
              {ErrorClassName(e), std::string(e.what())}, ltError);
          code = rcMethodExecutionException;
        }
      });
      if (!drawn) {
        WriteErrorResponse(EventTimeStamp, &AResponse, code, 500);
      } else {
        std::string png;
        try {
          png = EncodePng(image);
        } catch (const std::exception& e) {
          Log("GetDocumentImage PNG exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
              ltInfo);
        }
        if (httplib::Response* res = AResponse.Raw) {
          res->status = 200;
          res->headers.erase("Content-Type");
          res->set_content(png, "image/png");
        }
        AResponse.Status = 200;
      }
    }
  });
}

void TOrdalisProcessor::GetTransactionList(std::int64_t EventTimeStamp,
                                           const std::string& sRequestBody,
                                           THttpResponse& AResponse, const std::string&) {
  TTransactionListRequest request;
  if (!ReadRequest(EventTimeStamp, AResponse, "GetTransactionList",
                   [&] { FromJson(sRequestBody, request); }))
    return;
  std::unique_ptr<TKKMObject> kkm = AdmitKKM(EventTimeStamp, AResponse, request.kkm_ofd_id);
  if (!kkm) return;

  std::vector<int> commands;
  for (std::uint8_t c : request.command_type_list) {
    if (std::find(std::begin(kJournalCommands), std::end(kJournalCommands), c) !=
        std::end(kJournalCommands))
      commands.push_back(c);
  }
  if (commands.empty()) commands.assign(std::begin(kJournalCommands), std::end(kJournalCommands));
  if (!request.fiscal_id.empty() &&
      std::find(commands.begin(), commands.end(), pm::COMMAND_TICKET) == commands.end())
    commands.push_back(pm::COMMAND_TICKET);
  if (request.period_end.Ms() <= 0) request.period_end = Now();
  // The period is taken to whole seconds, its end second included whole: a document made
  // in the current second is listed.
  auto whole_seconds = [](TDateTime t) {
    return TDateTime::FromMs(t.Ms() - ((t.Ms() % 1000) + 1000) % 1000);
  };

  // The texts of the filter lines, with the values bound as parameters.
  std::string in_list;
  for (int c : commands) in_list += (in_list.empty() ? "" : ",") + std::to_string(c);
  TJson entries = TJson::array();
  TDBConnectionPtr connection;
  try {
    connection = GetDBConnection();
    TDBQuery q(*connection);
    q.SQL =
        "SELECT * FROM `operations` WHERE (`kkm_id` = :p0)\n"
        "AND (`request_date` BETWEEN :p1 AND :p2)\n"
        "AND (`command` IN (" +
        in_list + "))";
    q.ParamInt(0, kkm->ID);
    q.ParamDateTime(1, whole_seconds(request.period_start));
    q.ParamDateTime(2, whole_seconds(request.period_end).AddMs(999));
    int next = 3;
    if (request.transaction_id > 0) {
      q.SQL += "\nAND (`ID` = :p" + std::to_string(next) + ")";
      q.ParamInt(next++, request.transaction_id);
    }
    if (request.shift_number > 0) {
      q.SQL += "\nAND (`fr_shift_number` = :p" + std::to_string(next) + ")";
      q.ParamInt(next++, request.shift_number);
    }
    q.SQL += "\nORDER BY `request_date` DESC";
    QueryOpen(q);
    for (q.First(); !q.Eof(); q.Next()) {
      try {
        TTransactionResponse entry;
        entry.id = q.FieldAsInt("ID");
        entry.date = q.FieldAsDateTime("request_date");
        entry.command = static_cast<std::int32_t>(q.FieldAsInt("command"));
        entry.fr_shift_number = static_cast<std::int32_t>(q.FieldAsInt("fr_shift_number"));
        entry.shift_document_number =
            static_cast<std::int32_t>(q.FieldAsInt("shift_document_number"));
        entry.shift_state = kkm->shift_state;
        entry.is_offline = q.FieldAsInt("is_offline") == 1;
        entry.is_invalid_token = kkm->is_invalid_token;
        TakeRefusal(q, entry);
        pm::TRequest stored;
        stored.LoadFromBytes(q.FieldAsBlob("request_data"));
        std::string fiscal_id;
        entry.body = RequestSummary(stored, fiscal_id);
        if (stored.command == pm::COMMAND_TICKET && !request.fiscal_id.empty() &&
            fiscal_id != request.fiscal_id)
          continue;
        RunOnMainThread([&] { entries.push_back(ToJsonObject(entry)); });
      } catch (const std::exception& e) {
        Log("GetTransactionList exception [%s]: %s", {ErrorClassName(e), std::string(e.what())},
            ltError);
      }
    }
  } catch (const std::exception& e) {
    FreeDBConnection(connection);
    Log("GetTransactionList exception [%s]: %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcDBError, 500);
    return;
  }
  FreeDBConnection(connection);
  std::string text;
  RunOnMainThread([&] { text = DumpJson(entries, true); });
  WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
  ReleaseKKM(kkm, true);
}

void TOrdalisProcessor::GetLogFile(std::int64_t, const std::string& sRequestBody,
                                   THttpResponse& AResponse, const std::string&) {
  httplib::Response* res = AResponse.Raw;
  try {
    TJson request = ParseJsonText(sRequestBody.empty() ? "{}" : sRequestBody);
    if (!request.is_object()) throw EJsonDeserializationError("the request is not a JSON object");
    std::string name = "Ordalis";
    if (const TJson* kkm = FindKeyNoCase(request, "kkm"))
      name = "kkm_" + (kkm->is_string() ? kkm->get<std::string>() : kkm->dump());
    if (FindKeyNoCase(request, "database") != nullptr) name = "database";
    std::string date;
    if (const TJson* d = FindKeyNoCase(request, "date");
        d && d->is_string() && LooksLikeDate(d->get<std::string>()))
      date = d->get<std::string>();
    if (date.empty()) date = Now().FormatDate();
    FlushLog();  // the file holds every line logged before this request
    const std::string path = FindNoCase(LogFilePath(name, date));
    std::string content;
    {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw EOrdalisError(rcUnknownResult, "Cannot open file \"" + path + "\"");
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string file_name = std::filesystem::path(path).filename().string();
    std::string zip_name = file_name;
    if (const auto pos = zip_name.rfind(".log"); pos != std::string::npos)
      zip_name.replace(pos, 4, ".zip");
    const std::string archive = ZipOneFile(file_name, content);
    if (res) {
      res->status = 200;
      res->headers.erase("Content-Type");
      res->set_header("Content-Disposition", "attachment; filename=\"" + zip_name + "\"");
      res->set_content(archive, "application/save");
    }
    AResponse.Status = 200;
  } catch (const std::exception& e) {
    if (res) {
      res->status = 404;
      res->headers.erase("Content-Type");
      res->set_content(
          FormatText("GetLogFile exception: [%s] %s", {ErrorClassName(e), std::string(e.what())}),
          "text/plain");
    }
    AResponse.Status = 404;
  }
}

void TOrdalisProcessor::GetPrinterList(std::int64_t EventTimeStamp, const std::string&,
                                       THttpResponse& AResponse, const std::string&) {
  const std::vector<TPrinterEntity> printers = GetAvailablePrinters();
  std::string text;
  RunOnMainThread([&] { text = ToJson(printers, true); });
  WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
}

}  // namespace ordalis
