// The HTTP API front end: request entry, dispatcher, response writers, message files and
// the access check.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "uClock.h"
#include "uConsole.h"
#include "uDBUtils.h"
#include "uHttpServer.h"
#include "uOrdalis.h"

namespace ordalis {

namespace {

// The request number: milliseconds from 1970-01-01 00:00 to the current local time.
std::int64_t LocalMsSince1970() { return Now().Ms() - TDateTime::FromParts(1970, 1, 1).Ms(); }

// Worked case: with "//Ping//", trailing=true gives "Ping" and false gives "Ping//". A path made
// only of slashes gives "".
std::string TrimSlashes(const std::string& path, bool trailing) {
  size_t b = path.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = trailing ? path.find_last_not_of('/') + 1 : path.size();
  return path.substr(b, e - b);
}

// The query parameters in the order they were sent, as a JSON object of strings.
std::string QueryAsJson(const std::string& target) {
  // Worked case: "?a=1&b&&a=2" gives {"a":"2","b":""}. Empty parts are skipped, a later duplicate
  // overwrites, and decode_url also turns '+' into a space.
  TJson object = TJson::object();
  size_t q = target.find('?');
  if (q != std::string::npos) {
    std::stringstream parts(target.substr(q + 1));
    std::string part;
    while (std::getline(parts, part, '&')) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string name = httplib::detail::decode_url(part.substr(0, eq), true);
      std::string value =
          eq == std::string::npos ? "" : httplib::detail::decode_url(part.substr(eq + 1), true);
      object[name] = value;
    }
  }
  return DumpJson(object);
}

// Without a body, as in OnHttpError, Body stays empty and BodyTooLarge stays false.
THttpRequestView MakeView(const httplib::Request& req, const THttpBody* body = nullptr) {
  THttpRequestView v;
  v.Method = req.method;
  v.Path = req.path;
  v.Target = req.target;
  v.Host = req.get_header_value("Host");
  v.RemoteIP = req.remote_addr;
  v.AcceptLanguage = req.get_header_value("Accept-Language");
  v.HasIdempotencyKey = req.has_header("Idempotency-Key");
  v.IdempotencyKey = req.get_header_value("Idempotency-Key");
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;  // added by the library, not sent by the client
    }
    // Lines are joined with CRLF and there is no trailing separator, which is the form
    // MaskHeaderSecrets splits on.
    if (!v.RawHeaders.empty()) v.RawHeaders += "\r\n";
    v.RawHeaders += name + ": " + value;
  }
  if (body != nullptr) {
    v.Body = body->Text;
    v.BodyTooLarge = body->TooLarge;
  }
  return v;
}

// The "Name: value" header lines with the values of credentials (Authorization, cookies)
// replaced by "****".
std::string MaskHeaderSecrets(const std::string& lines) {
  static constexpr std::string_view kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                 "Set-Cookie"};
  std::string out;
  std::size_t start = 0;
  // The "<=" lets an empty input, or a trailing CRLF, still produce a final empty line. Worked
  // case: "A: 1\r\nCookie: x" gives "A: 1\r\nCookie: ****".
  while (start <= lines.size()) {
    std::size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    const std::string_view line(lines.data() + start, end - start);
    const std::size_t colon = line.find(':');
    bool secret = false;
    // Names are compared without regard to case. A line with no colon is never masked.
    for (std::string_view name : kSecret)
      secret =
          secret || (colon != std::string_view::npos && EqualNoCase(line.substr(0, colon), name));
    if (start > 0) out += "\r\n";
    if (secret)
      out.append(line.substr(0, colon)).append(": ****");
    else
      out.append(line);
    // Skips the CRLF. After the last line, start is past the size and the loop ends.
    start = end + 2;
  }
  return out;
}

std::string RequestLine(std::int64_t ts, const THttpRequestView& v) {
  // The scheme is always written as http. Only the header values are masked here.
  return FormatText("[%d] [%s] %s://%s/%s, RemoteIP: %s, Headers:%s",
                    {ts, v.Method, std::string("http"), v.Host, TrimSlashes(v.Path, false),
                     v.RemoteIP, "\r\n" + MaskHeaderSecrets(v.RawHeaders)});
}

// Writes lines of one request together, in their order.
void LogLines(const std::string& file, std::initializer_list<const std::string*> lines) {
  std::vector<std::string> texts;
  for (const std::string* line : lines) texts.push_back(*line);
  WriteLogLines(file, texts, ltInfo);
}

// A language tag usable as a file name: letters, digits and "-" only.
bool IsPlainLanguageTag(const std::string& tag) {
  // Worked case: "en-US" passes, while "en_US" and "../en" fail, so the file name cannot leave the
  // current directory.
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The message file could not be used; log lines print this class name.
class EMessageFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void TOrdalisProcessor::OnHttpRequest(const httplib::Request& req, const THttpBody& body,
                                      httplib::Response& res) {
  // The console's files are served before anything is logged or parsed.
  if (ServeConsole(req, res)) return;  // the web console's static files, not the API
  THttpResponse response;
  response.Raw = &res;
  HandleRequest(MakeView(req, &body), response);
}

void TOrdalisProcessor::OnHttpError(const httplib::Request& req, httplib::Response& res) {
  // Requests the library refused before they reached the entry (a malformed request line,
  // a method it does not route, a header or URI that is too long).
  std::int64_t ts = LocalMsSince1970();
  THttpResponse response;
  response.Raw = &res;
  response.LogFile = GetLogFileName("Ordalis");
  const std::string line = RequestLine(ts, MakeView(req));
  LogLines(response.LogFile, {&line});
  // A 413 keeps its own code. Any other refusal keeps the library's status when it is 400 or
  // above, and becomes 400 otherwise.
  if (res.status == 413)
    WriteErrorResponse(ts, &response, rcRequestBodyTooLarge, 413);
  else
    WriteErrorResponse(ts, &response, rcUnknownResult, res.status >= 400 ? res.status : 400);
}

void TOrdalisProcessor::OnHttpException(const httplib::Request&, httplib::Response& res,
                                        std::exception_ptr ep) {
  try {
    // A null pointer rethrows nothing, and the request is still answered with 500.
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    Log("HTTP Exception: [%s] %s", {ErrorClassName(e), std::string(e.what())}, ltError);
  } catch (...) {
    Log("HTTP Exception: [%s] %s", {std::string("unknown"), std::string()}, ltError);
  }
  THttpResponse response;
  response.Raw = &res;
  WriteErrorResponse(LocalMsSince1970(), &response, rcMethodExecutionException, 500);
}

void TOrdalisProcessor::HandleRequest(const THttpRequestView& v, THttpResponse& response) {
  // Extra paths are served before the meter, the log lines and the method lookup.
  if (ServeExtraPath(v, response)) return;
  const TRequestMeter meter(response);
  const std::int64_t ts = LocalMsSince1970();
  // A log file already set by the caller is kept.
  if (response.LogFile.empty()) response.LogFile = GetLogFileName("Ordalis");
  const std::string request_line = RequestLine(ts, v);

  std::string text;
  if (v.Method == "GET") {
    // If the query cannot be turned into JSON, the text is left empty instead of failing the
    // request.
    try {
      text = QueryAsJson(v.Target);
    } catch (...) {
      text.clear();
    }
  } else if (v.Method == "POST") {
    // A body over the limit is refused before any of it is logged or parsed.
    if (v.BodyTooLarge || v.Body.size() > FMaxBodySize) {
      LogLines(response.LogFile, {&request_line});
      WriteErrorResponse(ts, &response, rcRequestBodyTooLarge, 413);
      return;
    }
    text = v.Body;
  } else {
    // Methods other than GET and POST get only the request line logged and are answered with 400
    // and rcUnknownResult.
    LogLines(response.LogFile, {&request_line});
    WriteErrorResponse(ts, &response, rcUnknownResult, 400);
    return;
  }
  // The body is logged only after it passed the size check, with secrets masked.
  const std::string body_line = FormatText("[%d] RequestBody:%s", {ts, "\r\n" + MaskSecrets(text)});
  LogLines(response.LogFile, {&request_line, &body_line});

  response.ContentLanguage = v.AcceptLanguage;
  response.RemoteIP = v.RemoteIP;
  response.HasIdempotencyKey = v.HasIdempotencyKey;
  response.IdempotencyKey = v.IdempotencyKey;
  // The requested language is echoed back and also selects the message file used for every
  // envelope.
  if (!v.AcceptLanguage.empty() && response.Raw) {
    response.Raw->set_header("Content-Language", v.AcceptLanguage);
  }

  std::string access;
  try {
    // The pin key is found without regard to case. A string is used as it is, and a number by its
    // JSON text (1234 gives "1234"). Any other type, or text that does not parse, leaves the
    // access code empty.
    TJson body = ParseJsonText(text);
    if (const TJson* pin = FindKeyNoCase(body, "pin")) {
      if (pin->is_string())
        access = pin->get<std::string>();
      else if (pin->is_number())
        access = pin->dump();
    }
  } catch (...) {
    access.clear();
  }

  if (response.Raw) response.Raw->set_header("Content-Type", "application/json");
  // Worked case: "/Ping/" names "Ping".
  const std::string name = TrimSlashes(v.Path, true);
  int result = ExecuteMethod(name, ts, text, response, access);
  if (result == rcOk) return;
  // Handlers that answered return rcOk, so only an unknown method (404) or a thrown error (500) is
  // written here.
  WriteErrorResponse(ts, &response, result, result == rcMethodNotFound ? 404 : 500);
}

int TOrdalisProcessor::ExecuteMethod(const std::string& Name, std::int64_t EventTimeStamp,
                                     const std::string& sRequestBody, THttpResponse& AResponse,
                                     const std::string& AccessString) {
  const THandlerEntry* entry = nullptr;
  // A linear search; names match without regard to case.
  for (const THandlerEntry& e : FHandlers) {
    if (EqualNoCase(e.Name, Name)) {
      entry = &e;
      break;
    }
  }
  if (!entry) return rcMethodNotFound;
  // Logged under the table's spelling, whatever case the path used.
  AResponse.Operation = entry->Name;
  try {
    // Entries with Roles 0 skip the check. A refusal is answered here with 403 and reported as
    // rcOk, so HandleRequest writes nothing more.
    if (entry->Roles != 0 && !AdmitCaller(EventTimeStamp, *entry, AResponse, AccessString)) {
      WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidAccessCode, 403);
      return rcOk;
    }
    (this->*(entry->Handler))(EventTimeStamp, sRequestBody, AResponse, AccessString);
    return rcOk;
  } catch (const std::exception& e) {
    const auto* coded = dynamic_cast<const EOrdalisError*>(&e);
    int c = coded ? coded->Code() : 0;
    // Worked case: a code of 0, or one at or above kResultCodeCount, becomes
    // rcMethodExecutionException.
    int result = (c > 0 && c < kResultCodeCount) ? c : rcMethodExecutionException;
    Log("[%d] Method execution exception (\"%s\"): [%s] %s / Response: [%d] %s",
        {EventTimeStamp, Name, ErrorClassName(e), std::string(e.what()), std::int64_t{c},
         ResultCodeName(result)},
        ltError);
    return result;
  }
}

bool TOrdalisProcessor::AdmitCaller(std::int64_t EventTimeStamp, const THandlerEntry& Entry,
                                    THttpResponse& AResponse, const std::string& AccessString) {
  const std::string& address = AResponse.RemoteIP;
  const std::int64_t now = Now().Ms();
  // Checked first, so a locked-out address never reaches the operator lookup.
  if (FAccessGuard.IsLockedOut(address, now)) {
    Log("[%d] Access code not checked: %s is locked out after wrong access codes",
        {EventTimeStamp, address}, ltError);
    return false;
  }
  // An empty code gives id 0 and is not counted as a failure.
  AResponse.Caller = GetOperatorByPin(AccessString);
  if (AResponse.Caller.id != 0) {
    FAccessGuard.Succeeded(address);
  } else if (!AccessString.empty() && FAccessGuard.Failed(address, now)) {
    Log("[%d] %s is locked out for %d s after %d wrong access codes",
        {EventTimeStamp, address, std::int64_t{TAccessGuard::kLockMs / 1000},
         std::int64_t{TAccessGuard::kMaxFailures}},
        ltError);
  }
  // The caller is admitted by the role bit alone, tested against the entry's Roles mask.
  return (Entry.Roles & RoleBit(AResponse.Caller.role)) != 0;
}

TKKMOperator TOrdalisProcessor::GetOperatorByPin(const std::string& AccessString) {
  TKKMOperator op;
  // An empty code never names an operator, whatever is stored.
  if (AccessString.empty()) return op;
  TDBConnectionPtr connection = GetDBConnection();
  if (!DBOperatorGetByField(connection, op, "access_pin", AccessString, true))
    return TKKMOperator{};
  return op;
}

std::string TOrdalisProcessor::GetHTTPStatusText(int Status) {
  // The status line written by the HTTP library uses the same table (uHttpServer.cpp).
  return httplib::detail::status_message(Status);
}

std::string TOrdalisProcessor::GetResponseMessage(int Code, const std::string& Language) {
  // With no language there is no file read and the message is empty.
  if (Language.empty()) return "";
  try {
    if (!IsPlainLanguageTag(Language)) throw EMessageFileError("not a language tag: " + Language);
    std::string lower = Language;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Worked case: "EN-us" reads "./en-us.csv".
    const std::string file = "./" + lower + ".csv";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw EMessageFileError("cannot open " + file);
    const std::string code = std::to_string(Code);
    std::string line, message;
    bool first = true;
    // Lines have the form "code;message;...". The loop does not stop at a match, so the last
    // matching line wins. Worked case: for code 4, "4;Text;x" gives "Text", and "40;..." is
    // skipped.
    while (std::getline(in, line)) {
      // Those three bytes at the start of the first line are dropped so the first code can still
      // match.
      if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
      first = false;
      // Strips the CR of CRLF files so it does not end up in the message.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t sep = line.find(';');
      if (sep == std::string::npos || line.compare(0, sep, code) != 0 || sep != code.size())
        continue;
      size_t end = line.find(';', sep + 1);
      message = line.substr(sep + 1, end == std::string::npos ? std::string::npos : end - sep - 1);
    }
    return message;
  } catch (const std::exception& e) {
    Log("GetResponseMessage exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
    return "";
  }
}

void TOrdalisProcessor::WriteEnvelope(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                                      int Code, TJson Data, int Status) {
  // Without a raw response nothing is written and ResultCode keeps its value.
  if (!AResponse || !AResponse->Raw) return;
  AResponse->ResultCode = Code;
  TJson envelope = JsonObjectFor(3);
  envelope["response_code"] = Code;
  envelope["response_data"] = std::move(Data);
  envelope["message"] = GetResponseMessage(Code, AResponse->ContentLanguage);
  WriteEnvelopeText(EventTimeStamp, AResponse, DumpJson(envelope, true), Status);
}

void TOrdalisProcessor::WriteEnvelopeText(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                                          const std::string& text, int Status) {
  if (!AResponse || !AResponse->Raw) return;
  // A negative ResultCode marks an envelope stored earlier and answered again.
  if (AResponse->ResultCode < 0) {
    // A stored envelope answered again: its code counts as written now.
    try {
      AResponse->ResultCode = ParseJsonText(text).at("response_code").get<int>();
    } catch (...) {
    }
  }
  AResponse->Status = Status;
  httplib::Response& res = *AResponse->Raw;
  res.status = Status;
  // set_content sets its own Content-Type, so the one from HandleRequest is removed first to leave
  // a single header.
  res.headers.erase("Content-Type");
  res.set_content(text, "application/json");

  std::string headers;
  for (const auto& [name, value] : res.headers) {
    // The logged headers leave out content type and length, which the body line already implies.
    if (EqualNoCase(name, "Content-Type") || EqualNoCase(name, "Content-Length")) continue;
    headers += "\r\n" + name + ": " + value;
  }
  const std::string header_line =
      FormatText("[%d] ResponseHeaders [%d %s]: %s",
                 {EventTimeStamp, std::int64_t{Status}, GetHTTPStatusText(Status), headers});
  const std::string body_line =
      FormatText("[%d] ResponseBody: %s", {EventTimeStamp, "\r\n" + MaskSecrets(text)});
  LogLines(AResponse->LogFile.empty() ? GetLogFileName("Ordalis") : AResponse->LogFile,
           {&header_line, &body_line});
}

void TOrdalisProcessor::WriteDataResponse(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                                          const std::string& Data, int Status) {
  if (!AResponse) return;
  // The code follows the status: 200 gives rcOk, and anything else gives rcOperationFailed.
  const int code = Status == 200 ? rcOk : rcOperationFailed;
  TJson data;
  try {
    // Worked cases: "{\"a\":1}" is embedded as an object, "42" becomes the string "42", and an
    // empty Data fails to parse and becomes the code's name.
    TJson parsed = ParseJsonText(Data, kMaxOwnJsonDepth);
    data = (parsed.is_object() || parsed.is_array()) ? parsed : TJson(Data);
  } catch (...) {
    data = Data.empty() ? TJson(ResultCodeName(code)) : TJson(Data);
  }
  WriteEnvelope(EventTimeStamp, AResponse, code, std::move(data), Status);
}

void TOrdalisProcessor::WriteDataValue(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                                       TJson Data, int Status) {
  if (!AResponse) return;
  // Any value that is not an object or an array is dropped, and the code's name is sent instead.
  if (!Data.is_object() && !Data.is_array()) {
    WriteDataResponse(EventTimeStamp, AResponse, std::string(), Status);
    return;
  }
  WriteEnvelope(EventTimeStamp, AResponse, Status == 200 ? rcOk : rcOperationFailed,
                std::move(Data), Status);
}

void TOrdalisProcessor::WriteErrorResponse(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                                           int Code, int Status) {
  // An envelope never reports rcOk beside a failure status.
  if (Code == rcOk && Status != 200) Code = rcUnknownResult;
  WriteEnvelope(EventTimeStamp, AResponse, Code, TJson(ResultCodeName(Code)), Status);
}

void TOrdalisProcessor::WriteResultResponse(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                                            int Code, const std::string& Text, int Status) {
  // As above, rcOk with a non-200 status is answered as rcUnknownResult.
  if (Code == rcOk && Status != 200) Code = rcUnknownResult;
  WriteEnvelope(EventTimeStamp, AResponse, Code, TJson(Text), Status);
}

bool TOrdalisProcessor::ReadRequest(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                                    const char* Method, const std::function<void()>& Read) {
  try {
    // Only std::exception is caught. Any other throw leaves this function.
    Read();
    return true;
  } catch (const std::exception& e) {
    Log(std::string("TOrdalisProcessor.") + Method + " exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcSourceObjectDeserializationError, 500);
    return false;
  }
}

}  // namespace ordalis
