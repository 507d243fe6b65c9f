// The paths beside the handler table: /metrics with the request, OFD, register and queue
// figures, and /openapi.json made from the handler table and the API records.
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "proto_message.h"
#include "service_test_util.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uMetrics.h"
#include "uOfdSimulator.h"
#include "uOrdalis.h"

namespace ordalis {
namespace {

using test::SendRaw;
using test::WriteFile;

// Sends a GET with an empty body through SendRaw. The remote address defaults to loopback, and the
// address-list test passes other addresses to check who may scrape.
httplib::Response Get(TOrdalisProcessor& p, const std::string& path,
                      const std::string& remote = "127.0.0.1") {
  return SendRaw(p, "GET", path, "", "", remote);
}

// True only for a whole line of the page, never a prefix of a longer one. For "a 1\nx 10\n", "a 1"
// matches as the text's start followed by a newline, while "x 1" fails because "x 1\n" is not
// found. A last line with no trailing newline never matches.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

// Runs `command`; its exit status, or -1 when it could not run.
int RunCommand(const std::string& command, std::string* output = nullptr) {
  // Stderr is merged into the pipe so the captured output includes a tool's warnings; the promtool
  // check relies on this when it expects empty output.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  // pclose gives a wait status. A child ended by a signal maps to -1, the same as a popen that
  // failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Probes with the shell's `command -v`, so checks that need an external validator are skipped
// rather than failed when the tool is absent.
bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null") == 0;
}

class ServiceMetrics : public test::TServiceFixture {
 protected:
  void SetUp() override {
    test::TServiceFixture::SetUp();
    // Counters are cleared after the base setup, so the exact counts asserted below see only this
    // test's requests.
    MetricsReset();
  }
  void TearDown() override {
    // Puts back the real clock, since tests install a TManualClock that lives on their own stack
    // and is gone after the test.
    SetClock(nullptr);
    test::TServiceFixture::TearDown();
  }
  // Stores a register object from JSON text and returns its row id, which Journal uses as kkm_id.
  static std::int64_t StoreRegister(const std::string& json) {
    TDBConnectionPtr connection = GetDBConnection();
    const std::int64_t id = DBInsertObjectText(*connection, "TKKMObject", json);
    FreeDBConnection(connection);
    return id;
  }
  // Adds one row to the operations journal with command 1. The date, register id and the two flags
  // are bound by index to :p0..:p3.
  static void Journal(std::int64_t kkm_id, TDateTime date, int is_offline, int is_processed) {
    TDBConnectionPtr connection = GetDBConnection();
    TDBQuery q(*connection);
    q.ParamDateTime(0, date);
    q.ParamInt(1, kkm_id);
    q.ParamInt(2, is_offline);
    q.ParamInt(3, is_processed);
    q.SQL =
        "INSERT INTO `operations` (`request_date`, `kkm_id`, `is_offline`, `is_processed`, "
        "`command`) VALUES (:p0, :p1, :p2, :p3, 1)";
    QueryExecSQL(q);
  }

  TOrdalisProcessor processor_;
};

TEST_F(ServiceMetrics, RegistersAndOfflineQueuesAreReadAtScrapeTime) {
  // The manual clock starts at the current time and is installed before the journal dates are
  // taken, so every Now() below reads the same frozen instant and ages come out exact.
  TManualClock clock(Now().ToUnixMs());
  SetClock(&clock);
  const std::int64_t till7 = StoreRegister(R"({"ofd_id":7,"is_offline":true})");
  const std::int64_t till8 = StoreRegister(R"({"ofd_id":8,"is_offline":false})");
  StoreRegister(R"({"ofd_id":9,"is_offline":true})");  // flagged, but its queue is empty
  // Queued rows are unsent offline ones; a delivered offline row and an online row without
  // an answer are not in the queue.
  Journal(till7, Now().AddHours(-100), 1, 1);
  // The oldest unsent offline row for register 7 is 3 hours old, so its queue age is 3 × 3600 =
  // 10800 s. The 100-hour-old row is already processed, so it counts neither in the queue nor in
  // the age.
  Journal(till7, Now().AddHours(-3), 1, 0);
  Journal(till7, Now().AddHours(-1), 1, 0);
  // This register 8 row is online and unanswered, so no queue line appears for ofd_id 8.
  Journal(till8, Now().AddHours(-5), 0, 0);

  const httplib::Response res = Get(processor_, "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& page = res.body;
  for (const char* line : {
           "ordalis_metrics_database_up 1",
           "ordalis_registers{state=\"online\"} 1",
           "ordalis_registers{state=\"offline\"} 2",
           "ordalis_offline_queue_documents{ofd_id=\"7\"} 2",
           "ordalis_offline_queue_oldest_age_seconds{ofd_id=\"7\"} 10800",
           "ordalis_build_info{version=\"1.3.70\",version_code=\"20241122\",protocol=\"2.0.2\"} 1",
       }) {
    EXPECT_TRUE(HasLine(page, line)) << line << "\n" << page;
  }
  // Only registers with queued rows get queue lines. Register 8's only row is online, and register
  // 9 is flagged offline but has none; both still count in ordalis_registers (online 1, offline
  // 2).
  EXPECT_EQ(page.find("ofd_id=\"8\""), std::string::npos) << page;
  EXPECT_EQ(page.find("ofd_id=\"9\""), std::string::npos) << page;

  // One hour in milliseconds moves the age from 10800 to 14400, showing the age is computed at
  // each scrape.
  clock.Advance(3600 * 1000);
  EXPECT_TRUE(HasLine(Get(processor_, "/metrics").body,
                      "ordalis_offline_queue_oldest_age_seconds{ofd_id=\"7\"} 14400"));
}

TEST_F(ServiceMetrics, RequestsAreCountedByOperationAndCodeWithoutLogLines) {
  AddOperator("Cashier", "1111", lrCashier);
  struct TCase {
    const char* method;
    const char* target;
    const char* body;
  };
  // Expected outcomes: GET /Ping and POST /ping/ both count as Ping with code 0, giving 2.
  // /NoSuchMethod counts as unknown with 3, and PUT /Ping as unknown with 1. GetKKMList gives code
  // 5 without a pin and 0 with the pin in the query. GetOFDList with the cashier's pin gives 5.
  const TCase requests[] = {
      {"GET", "/Ping", ""},
      {"POST", "/ping/", ""},
      {"POST", "/NoSuchMethod", ""},
      {"PUT", "/Ping", ""},
      {"POST", "/GetKKMList", "{}"},
      {"POST", "/GetOFDList", "{\"pin\":\"1111\"}"},
      {"GET", "/GetKKMList?pin=1111", ""},
  };
  for (const TCase& r : requests) SendRaw(processor_, r.method, r.target, r.body);
  // A snapshot taken after the counted requests; the scrape and the openapi fetch below must not
  // add to it.
  const std::string log_before = OrdalisLog();

  const std::string page = Get(processor_, "/metrics").body;
  for (const char* line : {
           "ordalis_http_requests_total{operation=\"Ping\",code=\"0\"} 2",
           "ordalis_http_requests_total{operation=\"unknown\",code=\"3\"} 1",
           "ordalis_http_requests_total{operation=\"unknown\",code=\"1\"} 1",
           "ordalis_http_requests_total{operation=\"GetKKMList\",code=\"5\"} 1",
           "ordalis_http_requests_total{operation=\"GetKKMList\",code=\"0\"} 1",
           "ordalis_http_requests_total{operation=\"GetOFDList\",code=\"5\"} 1",
           "ordalis_http_request_duration_seconds_count{operation=\"Ping\"} 2",
           "ordalis_http_request_duration_seconds_bucket{operation=\"Ping\",le=\"+Inf\"} 2",
           "ordalis_database_errors_total 0",
       }) {
    EXPECT_TRUE(HasLine(page, line)) << line << "\n" << page;
  }
  Get(processor_, "/openapi.json");
  EXPECT_EQ(OrdalisLog(), log_before) << "a scrape wrote log lines";
  // The second scrape shows that the first one was not counted under an operation of its own.
  EXPECT_EQ(Get(processor_, "/metrics").body.find("operation=\"metrics\""), std::string::npos);

  if (HaveTool("promtool")) {
    const std::string file = dir_ + "/metrics.txt";
    WriteFile(file, page);
    std::string out;
    // promtool lints the exposition format. Both exit status 0 and empty output are required, so a
    // warning also fails the test.
    EXPECT_EQ(RunCommand("promtool check metrics < " + file, &out), 0) << out;
    EXPECT_EQ(out, "") << out;
  }
}

TEST_F(ServiceMetrics, OnlyGetReachesTheExtraPaths) {
  struct TCase {
    const char* method;
    const char* target;
    int status;
    TJson envelope;
  };
  const TJson not_found = {
      {"response_code", 3}, {"response_data", "method_not_found"}, {"message", ""}};
  const TJson bad_method = {
      {"response_code", 1}, {"response_data", "unknown_result"}, {"message", ""}};
  // POST to an extra path answers like an unknown method (404, code 3), while other verbs answer
  // like PUT /Ping (400, code 1). Subpaths, prefixes and other extensions are not matched.
  const TCase cases[] = {
      {"POST", "/metrics", 404, not_found},     {"POST", "/openapi.json", 404, not_found},
      {"PUT", "/metrics", 400, bad_method},     {"DELETE", "/openapi.json", 400, bad_method},
      {"GET", "/metrics/x", 404, not_found},    {"GET", "/api/metrics", 404, not_found},
      {"GET", "/openapi.yaml", 404, not_found},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const httplib::Response res = SendRaw(processor_, c.method, c.target, "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(TJson::parse(res.body), c.envelope);
  }
}

TEST_F(ServiceMetrics, TheAddressListLimitsWhoMayScrape) {
  if (!test::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace";
  WriteFile(dir_ + "/Ordalis.conf",
            R"({"db_driver": "SQLite", "metrics_addresses": ["10.1.0.0/16", "127.0.0.2"]})");
  // Create re-reads the configuration written just above. The list mixes a CIDR range and a single
  // address.
  processor_.Create();
  const TJson refused = {
      {"response_code", 5}, {"response_data", "invalid_access_code"}, {"message", ""}};
  struct TCase {
    const char* remote;
    bool allowed;
  };
  for (const TCase& c :
       {TCase{"10.1.200.3", true}, TCase{"10.2.0.1", false}, TCase{"127.0.0.2", true},
        TCase{"127.0.0.1", false}, TCase{"::1", false}}) {
    SCOPED_TRACE(c.remote);
    const httplib::Response res = Get(processor_, "/metrics", c.remote);
    if (c.allowed) {
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(res.body.find("ordalis_build_info"), std::string::npos);
    } else {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(TJson::parse(res.body), refused);
    }
  }
  // The address list restricts /metrics only; the API description stays open to any address.
  EXPECT_EQ(Get(processor_, "/openapi.json", "10.2.0.1").status, 200);
}

// Each outcome of an exchange with the local OFD, through sales on one register.
TEST_F(ServiceMetrics, OfdExchangesAreCountedByOutcome) {
  if (!test::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace";
  const char* kUid = "0123456789ABCDEF0123456789ABCDEF";
  TOfdSimOptions options;
  // Port 0 lets the simulator pick a free port, which is read back with sim.Port().
  options.port = 0;
  TOfdSimulator sim(options);
  sim.Start();
  processor_.AddOFD(kUid, "Local OFD", "127.0.0.1", sim.Port(), "KTC", "http://check.local", {});
  AddOperator("Admin", "1111", lrAdministrator);
  // Three registers, ofd_ids 7, 8 and 9, all on the same local OFD.
  for (int ofd_id : {7, 8, 9}) {
    TJson save = {{"pin", "1111"}, {"ofd_id", ofd_id}, {"ofd_uid", kUid}, {"local_name", "Till"}};
    ASSERT_EQ(SendRaw(processor_, "POST", "/SaveKKM", save.dump()).status, 200);
  }
  auto sell = [&](int ofd_id) {
    SendRaw(processor_, "POST", "/TradeOperation",
            R"({"pin":"1111","kkm_ofd_id":)" + std::to_string(ofd_id) + R"(,"operation":2,
      "items":[{"type":1,"commodity":{"name":"Bread","section_code":"1",
               "measure_unit_code":"796","quantity":1,"price":10,"sum":10}}],
      "payments":[{"type":0,"sum":10}],"amounts":{"total":10}})");
  };
  // times = 1 makes each fault apply to a single exchange for that ofd_id.
  auto fault = [&](std::uint32_t ofd_id, std::uint32_t result_code, TOfdSimBreak breakage) {
    TOfdSimFault f;
    f.result_code = result_code;
    f.breakage = breakage;
    f.times = 1;
    sim.SetFault(ofd_id, f);
  };
  // Cleared again so the counts cover only the sales, not the SaveKKM setup.
  MetricsReset();

  sell(7);
  fault(7, 99, TOfdSimBreak::None);
  sell(7);  // refused
  fault(7, 0, TOfdSimBreak::Garbage);
  sell(7);  // an answer that does not decode: the receipt goes offline
  sell(7);  // offline already: no exchange
  fault(8, 0, TOfdSimBreak::ShortHeaderSize);
  sell(8);  // a frame refused by its size: the receipt goes offline
  sim.Stop();
  // With the simulator stopped, this sale is the one "offline" outcome. The garbage answer and the
  // short header both count as invalid_answer, and the second sale on 7 makes no exchange.
  // Registers 7, 8 and 9 end offline with queues of 2, 1 and 1.
  sell(9);  // no OFD

  const std::string page = Get(processor_, "/metrics").body;
  for (const char* line : {
           "ordalis_ofd_exchanges_total{outcome=\"accepted\"} 1",
           "ordalis_ofd_exchanges_total{outcome=\"refused\"} 1",
           "ordalis_ofd_exchanges_total{outcome=\"invalid_answer\"} 2",
           "ordalis_ofd_exchanges_total{outcome=\"offline\"} 1",
           "ordalis_ofd_exchanges_total{outcome=\"timeout\"} 0",
           "ordalis_ofd_exchange_duration_seconds_count{outcome=\"accepted\"} 1",
           "ordalis_registers{state=\"offline\"} 3",
           "ordalis_offline_queue_documents{ofd_id=\"7\"} 2",
           "ordalis_offline_queue_documents{ofd_id=\"8\"} 1",
           "ordalis_offline_queue_documents{ofd_id=\"9\"} 1",
       }) {
    EXPECT_TRUE(HasLine(page, line)) << line << "\n" << page;
  }
}

TEST_F(ServiceMetrics, DatabaseErrorsAreCounted) {
  TDBConnectionPtr connection = GetDBConnection();
  TDBQuery q(*connection);
  // The failing query runs on the fixture's database outside any HTTP request, yet the scrape must
  // still see the error counted.
  EXPECT_THROW(QueryOpen(q, "SELECT * FROM `no_such_table`"), EDBError);
  EXPECT_TRUE(HasLine(Get(processor_, "/metrics").body, "ordalis_database_errors_total 1"));
}

// ---------------------------------------------------------------- the API description

TEST_F(ServiceMetrics, TheApiDescriptionCoversTheHandlerTable) {
  const httplib::Response res = Get(processor_, "/openapi.json");
  ASSERT_EQ(res.status, 200);
  const TJson doc = TJson::parse(res.body);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  std::set<std::string> paths;
  for (const auto& [path, item] : doc["paths"].items()) paths.insert(path);
  for (const TOrdalisProcessor::THandlerEntry& entry : TOrdalisProcessor::Handlers()) {
    SCOPED_TRACE(entry.Name);
    const std::string path = std::string("/") + entry.Name;
    // erase returns 0 if the path is missing. Because each listed path is removed once, the set
    // left at the end must be exactly the two extra paths.
    ASSERT_TRUE(paths.erase(path));
    for (const char* method : {"get", "post"}) {
      const TJson& op = doc["paths"][path][method];
      EXPECT_NE(op.value("summary", ""), "") << "no description of the handler";
      // Security and a 403 answer are documented exactly when the handler's entry has nonzero
      // Roles.
      EXPECT_EQ(op.contains("security"), entry.Roles != 0);
      EXPECT_EQ(op["responses"].contains("403"), entry.Roles != 0);
      EXPECT_TRUE(op["responses"].contains("200"));
    }
    // Only the POST form is expected to carry a request body.
    EXPECT_TRUE(doc["paths"][path]["post"].contains("requestBody"));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/metrics", "/openapi.json"}));

  // Records come from their field lists: every member, in the request of their handler.
  const TJson& schemas = doc["components"]["schemas"];
  std::set<std::string> members;
  for (const auto& [name, schema] : schemas["TSimpleTicketRequest"]["properties"].items())
    members.insert(name);
  std::set<std::string> fields;
  // The fold expression inserts each field's name from the record's field tuple. The schema's
  // properties must equal that set exactly, with nothing missing and nothing added.
  std::apply([&](const auto&... f) { (fields.insert(f.name), ...); },
             TSimpleTicketRequest::Fields());
  EXPECT_EQ(members, fields);
  EXPECT_EQ(doc["paths"]["/TradeOperation"]["post"]["requestBody"]["content"]["application/json"]
               ["schema"]["$ref"],
            "#/components/schemas/TSimpleTicketRequest");
  EXPECT_EQ(schemas["ResultCode"]["oneOf"].size(), static_cast<std::size_t>(kResultCodeCount));
  EXPECT_EQ(schemas["TSimpleCommodity"]["properties"]["price"]["type"], "number");
  // 4294967295 is the largest 32-bit unsigned value.
  EXPECT_EQ(schemas["TSimpleTicketRequest"]["properties"]["kkm_ofd_id"]["maximum"], 4294967295u);
  EXPECT_TRUE(schemas["TSaveKKMRequest"]["properties"].contains("ofd_uid"));
  EXPECT_FALSE(schemas["TSaveKKMRequest"]["properties"].contains("cash_sum"));

  // An optional external check of the whole document, skipped when the validator is absent.
  if (HaveTool("openapi-spec-validator")) {
    const std::string file = dir_ + "/openapi.json";
    WriteFile(file, res.body);
    std::string out;
    EXPECT_EQ(RunCommand("openapi-spec-validator " + file, &out), 0) << out;
  }
}

}  // namespace
}  // namespace ordalis
