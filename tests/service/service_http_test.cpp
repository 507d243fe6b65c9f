// The HTTP front end without sockets: requests go straight into the request entry and the
// whole answer (status, reason phrase, envelope, headers) is compared.
#include <httplib.h>

#include "service_test_util.h"
#include "uOrdalis.h"

namespace ordalis {
namespace {

using test::ReadFile;
using test::WriteFile;

using test::TAnswer;

class ServiceHttp : public test::TServiceFixture {
 protected:
  // The language argument defaults to empty, and with it the envelope's message stays empty.
  TAnswer Send(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& language = "") {
    // The fixture's own processor is used, so the handlers added by AddTestHandlers are visible to
    // every Send of the same test.
    return test::SendRequest(processor_, method, target, body, language);
  }
  // Builds the three-key envelope every answer is compared against. The message defaults to empty,
  // which is what an answer gets when no message file supplies a text.
  static TJson Envelope(int code, const TJson& data, const std::string& message = "") {
    TJson e = TJson::object();
    e["response_code"] = code;
    e["response_data"] = data;
    e["message"] = message;
    return e;
  }
  // A handler of the tests' own with the cashier-level access check.
  void AddTestHandlers() {
    // Reuses Ping under another name with kAllRoles, so only the pin check decides the answer. No
    // pin, an unknown pin or an empty pin gives 403 with code 5.
    processor_.AddHandler({"EchoCaller", kAllRoles, &TOrdalisProcessor::Ping});
    // Restricted with kAdminOnly, so the cashier's pin 1111 is refused with 403 while the
    // administrator's 8462 passes, even through the lower-case path.
    processor_.AddHandler({"AdminOnly", kAdminOnly, &TOrdalisProcessor::Ping});
  }
  // Each test builds its handlers and operators on this instance, so nothing carries over between
  // tests.
  TOrdalisProcessor processor_;
};

// Each row is one request. Path matching ignores case and stray, doubled or trailing slashes. Only
// GET and POST reach a handler; other methods get 400 with code 1, and unknown paths or prefixes
// get 404 with code 3. A pin is read from a JSON string, a JSON number or the query string. A body
// that does not parse as JSON, such as one with leading non-JSON bytes, counts as carrying no pin.
// Ping needs no pin at all.
TEST_F(ServiceHttp, EnvelopesOfTheHandlerTableAndItsFailures) {
  // Pins are chosen so that the table can tell the cashier's access apart from the
  // administrator's.
  AddOperator("Admin", "8462", lrAdministrator);
  AddOperator("Cashier", "1111", lrCashier);
  AddTestHandlers();
  struct TCase {
    const char* method;
    const char* target;
    const char* body;
    int status;
    TJson envelope;
  };
  const std::vector<TCase> cases = {
      {"GET", "/ping", "", 200, Envelope(0, "ok")},
      {"GET", "/Ping/", "", 200, Envelope(0, "ok")},
      {"POST", "//Ping//", "not json at all", 200, Envelope(0, "ok")},
      {"POST", "/Ping", "", 200, Envelope(0, "ok")},
      {"PUT", "/Ping", "{}", 400, Envelope(1, "unknown_result")},
      {"DELETE", "/Ping", "", 400, Envelope(1, "unknown_result")},
      {"HEAD", "/Ping", "", 400, Envelope(1, "unknown_result")},
      {"POST", "/NoSuchMethod", "{}", 404, Envelope(3, "method_not_found")},
      {"GET", "/api/Ping", "", 404, Envelope(3, "method_not_found")},
      {"GET", "/", "", 404, Envelope(3, "method_not_found")},
      {"POST", "/EchoCaller", "{}", 403, Envelope(5, "invalid_access_code")},
      {"POST", "/EchoCaller", "{\"pin\":\"9999\"}", 403, Envelope(5, "invalid_access_code")},
      {"POST", "/EchoCaller", "{\"pin\":\"\"}", 403, Envelope(5, "invalid_access_code")},
      {"POST", "/EchoCaller", "{\"pin\":\"1111\"}", 200, Envelope(0, "ok")},
      {"GET", "/EchoCaller?pin=1111", "", 200, Envelope(0, "ok")},
      {"POST", "/EchoCaller", "{\"pin\":1111}", 200, Envelope(0, "ok")},
      {"POST", "/EchoCaller", "\xff\xfe{\"pin\":\"1111\"}", 403,
       Envelope(5, "invalid_access_code")},
      {"POST", "/AdminOnly", "{\"pin\":\"1111\"}", 403, Envelope(5, "invalid_access_code")},
      {"POST", "/adminonly", "{\"pin\":\"8462\"}", 200, Envelope(0, "ok")},
  };
  for (const TCase& c : cases) {
    // Tags every failure with the request, because all rows share the same three expectations.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    TAnswer a = Send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.envelope);
    // The content type is JSON for every row, errors included.
    EXPECT_EQ(a.content_type, "application/json");
  }
}

// Handlers that fail: the code they carry inside the table, else 4.
class TFailingProcessor : public TOrdalisProcessor {
 public:
  // Code 200 lies outside the response-code table. The envelope falls back to code 4, while the
  // log still records the thrown 200.
  void FailWith200(std::int64_t, const std::string&, THttpResponse&, const std::string&) {
    throw EOrdalisError(200, "beyond the table");
  }
  // Code 19 lies inside the table, so the envelope carries 19 with the table's text "db_error".
  void FailWith19(std::int64_t, const std::string&, THttpResponse&, const std::string&) {
    throw EOrdalisError(19, "db_error");
  }
  // An exception that is not EOrdalisError also yields code 4, and its log line shows code 0.
  void FailPlain(std::int64_t, const std::string&, THttpResponse&, const std::string&) {
    throw std::runtime_error("plain failure");
  }
  // A data response written with a status other than 200 turns into a failure envelope, with code
  // 29 and "operation_failed", while the status stays 400.
  void DataNot200(std::int64_t ts, const std::string&, THttpResponse& r, const std::string&) {
    WriteDataResponse(ts, &r, "", 400);
  }
  // Error code 0 with status 503 becomes code 1 "unknown_result", and the 503 is kept.
  void ErrorZeroNot200(std::int64_t ts, const std::string&, THttpResponse& r, const std::string&) {
    WriteErrorResponse(ts, &r, 0, 503);
  }
  // Passes the request's "data" string straight to the writer, so the following checks see only
  // how the writer shapes data.
  void DataForms(std::int64_t ts, const std::string& body, THttpResponse& r, const std::string&) {
    WriteDataResponse(ts, &r, ParseJsonText(body)["data"].get<std::string>(), 200);
  }
};

TEST_F(ServiceHttp, HandlerFailuresAndWriterRules) {
  // A processor of its own, separate from the fixture's, so that only these six handlers exist.
  TFailingProcessor p;
  using H = TOrdalisProcessor::THandler;
  // The cast is needed because a member pointer of the derived class does not convert implicitly
  // to THandler. Access 0 lets the handlers run with a body of "{}" and no pin.
  p.AddHandler({"F200", 0, static_cast<H>(&TFailingProcessor::FailWith200)});
  p.AddHandler({"F19", 0, static_cast<H>(&TFailingProcessor::FailWith19)});
  p.AddHandler({"FPlain", 0, static_cast<H>(&TFailingProcessor::FailPlain)});
  p.AddHandler({"DataNot200", 0, static_cast<H>(&TFailingProcessor::DataNot200)});
  p.AddHandler({"ErrorZeroNot200", 0, static_cast<H>(&TFailingProcessor::ErrorZeroNot200)});
  p.AddHandler({"DataForms", 0, static_cast<H>(&TFailingProcessor::DataForms)});
  // Builds the request view by hand and reads the raw httplib response, so the status and body are
  // exactly what the writers produced.
  auto send = [&](const std::string& path, const std::string& body = "{}") {
    THttpRequestView v;
    v.Method = "POST";
    v.Path = v.Target = path;
    v.Body = body;
    httplib::Response res;
    THttpResponse response;
    // The writers fill the local httplib response through this pointer, so it has to be set before
    // HandleRequest runs.
    response.Raw = &res;
    p.HandleRequest(v, response);
    return std::pair{res.status, TJson::parse(res.body)};
  };
  EXPECT_EQ(send("/F200"), std::pair(500, Envelope(4, "method_execution_exception")));
  EXPECT_EQ(send("/F19"), std::pair(500, Envelope(19, "db_error")));
  EXPECT_EQ(send("/FPlain"), std::pair(500, Envelope(4, "method_execution_exception")));
  EXPECT_EQ(send("/DataNot200"), std::pair(400, Envelope(29, "operation_failed")));
  EXPECT_EQ(send("/ErrorZeroNot200"), std::pair(503, Envelope(1, "unknown_result")));
  // Data: objects and arrays are embedded, other JSON values and plain text stay text.
  EXPECT_EQ(send("/DataForms", R"({"data":"{\"a\":[1,2.5]}"})").second,
            Envelope(0, TJson::parse(R"({"a":[1,2.5]})")));
  EXPECT_EQ(send("/DataForms", R"({"data":"[]"})").second, Envelope(0, TJson::array()));
  // "123" is valid JSON, but as a number it stays the string "123"; only objects and arrays are
  // embedded.
  EXPECT_EQ(send("/DataForms", R"({"data":"123"})").second, Envelope(0, "123"));
  EXPECT_EQ(send("/DataForms", R"({"data":"plain text"})").second, Envelope(0, "plain text"));
  // Empty data is answered with "ok", as Ping's answer is.
  EXPECT_EQ(send("/DataForms", R"({"data":""})").second, Envelope(0, "ok"));

  // Exception lines name the exception class and the code carried, so the two failures mapped to
  // code 4 stay distinguishable in the log.
  const std::string log = OrdalisLog();
  EXPECT_NE(log.find("] Method execution exception (\"F200\"): [EOrdalisError] beyond the table / "
                     "Response: [200] method_execution_exception"),
            std::string::npos);
  EXPECT_NE(log.find("] Method execution exception (\"FPlain\"): [runtime_error] plain failure / "
                     "Response: [0] method_execution_exception"),
            std::string::npos);
}

TEST_F(ServiceHttp, MessageFileByLanguageAndContentLanguageEcho) {
  AddOperator("Cashier", "1111", lrCashier);
  AddTestHandlers();
  // Lines are code;text. Of the two lines for code 5, the later one gives the message and its
  // third field is dropped. Codes without a line, such as 15 here, add nothing.
  WriteFile("ru.csv", "0;Успешно\r\n5;первая\r\n5;Неверный код доступа;лишнее\r\n15;other\r\n");
  // Placed one directory up so that the loop below can prove that no tag reaches a file outside
  // the working directory.
  WriteFile("../evil.csv", "5;outside\n");
  // Both "RU" and "ru" find ru.csv.
  EXPECT_EQ(Send("POST", "/EchoCaller", "{}", "RU").body,
            Envelope(5, "invalid_access_code", "Неверный код доступа"));
  TAnswer ok = Send("GET", "/Ping", "", "ru");
  EXPECT_EQ(ok.body, Envelope(0, "ok", "Успешно"));
  // The tag is echoed as Content-Language.
  EXPECT_EQ(ok.content_language, "ru");
  // Tags with anything but letters, digits and "-" never name a file.
  for (const char* lang : {"../evil", "ru;q=0.9", "/etc/passwd", "ru.csv"}) {
    SCOPED_TRACE(lang);
    TAnswer a = Send("POST", "/EchoCaller", "{}", lang);
    EXPECT_EQ(a.body, Envelope(5, "invalid_access_code"));
    // A rejected tag is still echoed, while the message stays empty.
    EXPECT_EQ(a.content_language, lang);
  }
  EXPECT_EQ(Send("GET", "/Ping", "", "kk").body, Envelope(0, "ok"));  // no such file
  // The file is looked up as "./" + tag + ".csv"; a missing file is logged and the answer goes out
  // without a message.
  EXPECT_NE(
      OrdalisLog().find("GetResponseMessage exception: [EMessageFileError] cannot open ./kk.csv"),
      std::string::npos);
  // Removed by hand, since this file lies outside the test's working directory.
  std::filesystem::remove("../evil.csv");
}

TEST_F(ServiceHttp, LogLinesOfARequestWithAccessCodesMasked) {
  AddOperator("Cashier", "1111", lrCashier);
  AddTestHandlers();
  // The access code appears twice, as the caller's pin and nested inside the body, to show that
  // both are masked.
  Send("POST", "/EchoCaller", R"({"pin":"1111","operator":{"access_pin":"4321"}})");
  const std::string log = OrdalisLog();
  // Neither digit string may appear anywhere in the log, not even in the logged body.
  EXPECT_EQ(log.find("1111"), std::string::npos) << log;
  EXPECT_EQ(log.find("4321"), std::string::npos) << log;
  // The request line records the method, the full URL and the remote address, and is followed by
  // the headers.
  EXPECT_NE(
      log.find("] [POST] http://127.0.0.1:8080/EchoCaller, RemoteIP: 127.0.0.1, Headers:\r\n"),
      std::string::npos);
  EXPECT_NE(log.find("] ResponseHeaders [200 OK]: "), std::string::npos);
  EXPECT_NE(log.find("] ResponseBody: \r\n{"), std::string::npos);
}

TEST_F(ServiceHttp, VersionInfo) {
  // Needs no pin; a GET with an empty body is enough.
  TAnswer a = Send("GET", "/GetVersionInfo");
  EXPECT_EQ(a.status, 200);
  TJson expected =
      Envelope(0, TJson::parse(R"({"current":{"versionName":"1.3.70","versionCode":20241122},
      "actual":{"versionName":"","versionCode":0},"startTime":"1899-12-30T00:00:00.000"})"));
  EXPECT_EQ(a.body, expected);
}

}  // namespace
}  // namespace ordalis
