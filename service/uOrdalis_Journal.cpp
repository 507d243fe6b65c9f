// Looking back: journal entries and their summaries, daily log files as ZIP archives, and
// the printers a register may use.
#include <httplib.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "proto_message.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uJson.h"
#include "uKKM.h"
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPrinting.h"
#include "uUtils.h"

namespace ordalis {

namespace {

namespace pm = proto::message;

constexpr int kJournalCommands[] = {pm::COMMAND_TICKET, pm::COMMAND_CLOSE_SHIFT,
                                    pm::COMMAND_REPORT, pm::COMMAND_MONEY_PLACEMENT};

TSimpleReportTransactionResponse ReportSummary(int type, const proto::report::TZXReport& report) {
  TSimpleReportTransactionResponse r;
  r.type = type;
  r.revenue = report.revenue.sum.ToCurrency(report.revenue.is_negative);
  for (const auto& s : report.non_nullable_sums) {
    r.non_nullable_sums.push_back(
        {static_cast<std::int32_t>(s.operation),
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

}  // namespace

std::unique_ptr<TKKMObject> TOrdalisProcessor::AdmitKKM(std::int64_t EventTimeStamp,
                                                        THttpResponse& AResponse,
                                                        std::uint32_t ofd_id) {
  std::unique_ptr<TKKMObject> kkm;
  try {
    kkm = GetKKM(ofd_id);
  } catch (const EOrdalisError& e) {
    WriteErrorResponse(EventTimeStamp, &AResponse, e.Code(), 500);
    return nullptr;
  }
  if (!kkm) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidKKMCredentials, 400);
    return nullptr;
  }
  int code = 0, status = 0;
  if (kkm->local_state != lsOK) {
    code = GetResponseCodeByLocalState(kkm->local_state);
    status = 500;
  } else if (!kkm->IsReady()) {
    code = rcKKMIsNotInitialized;
    status = 500;
  } else if (!CheckKKMOwnerAndBindings(*kkm, AResponse.Caller)) {
    code = rcKKMInvalidBindings;
    status = 403;
  }
  if (status != 0) {
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, code, status);
    return nullptr;
  }
  return kkm;
}

void TOrdalisProcessor::GetTransactionList(std::int64_t EventTimeStamp,
                                           const std::string& sRequestBody,
                                           THttpResponse& AResponse, const std::string&) {
  TTransactionListRequest request;
  try {
    RunOnMainThread([&] { FromJson(sRequestBody, request); });
  } catch (const std::exception& e) {
    Log("TOrdalisProcessor.GetTransactionList exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcSourceObjectDeserializationError, 500);
    return;
  }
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
  auto whole_seconds = [](TDateTime t) { return TDateTime::FromMs(t.Ms() - ((t.Ms() % 1000) + 1000) % 1000); };

  // The texts of the filter lines, with the values bound as parameters.
  std::string in_list;
  for (int c : commands) in_list += (in_list.empty() ? "" : ",") + std::to_string(c);
  TJson entries = TJson::array();
  TDBConnectionPtr connection;
  try {
    connection = GetDBConnection();
    TDBQuery q(*connection);
    q.SQL = "SELECT * FROM `operations` WHERE (`kkm_id` = :p0)\n"
            "AND (`request_date` BETWEEN :p1 AND :p2)\n"
            "AND (`command` IN (" + in_list + "))";
    q.ParamInt(0, kkm->ID);
    q.ParamDateTime(1, whole_seconds(request.period_start));
    q.ParamDateTime(2, whole_seconds(request.period_end));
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
        entry.id = static_cast<std::int32_t>(q.FieldAsInt("ID"));
        entry.date = q.FieldAsDateTime("request_date");
        entry.command = static_cast<std::int32_t>(q.FieldAsInt("command"));
        entry.fr_shift_number = static_cast<std::int32_t>(q.FieldAsInt("fr_shift_number"));
        entry.shift_document_number =
            static_cast<std::int32_t>(q.FieldAsInt("shift_document_number"));
        entry.shift_state = kkm->shift_state;
        entry.is_offline = q.FieldAsInt("is_offline") == 1;
        entry.is_invalid_token = kkm->is_invalid_token;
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
    if (const TJson* d = FindKeyNoCase(request, "date"); d && d->is_string() &&
                                                          LooksLikeDate(d->get<std::string>()))
      date = d->get<std::string>();
    if (date.empty()) date = Now().FormatDate();
    const std::string path = FindNoCase(GetLogFileName(name, date));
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
      res->set_content(FormatText("GetLogFile exception: [%s] %s",
                                  {ErrorClassName(e), std::string(e.what())}),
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
