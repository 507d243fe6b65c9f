// The service as a point-of-sale client meets it: first start in an empty folder, restart,
// the answers of the front end, and bad input that must not stop it.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "e2e_util.h"
#include "uDBUtils.h"
#include "uJson.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

// Returns the bare names, not the paths, of the ".db" files directly inside "Nembra". The
// directory_iterator throws if that folder does not exist.
std::vector<std::string> DatabaseFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/Nembra")) {
    if (e.path().extension() == ".db") names.push_back(e.path().filename().string());
  }
  return names;
}

TJson Envelope(int code, const TJson& data) {
  TJson e = TJson::object();
  e["response_code"] = code;
  e["response_data"] = data;
  e["message"] = "";
  return e;
}

// Opens the SQLite file inside the test process, with the default key prefix, after the service
// has stopped. Returns -1 if the database cannot be started, otherwise the number of TKKMOperator
// objects loaded.
int OperatorCount(const std::string& dir, const std::string& db_file) {
  TDBSettings db;
  db.sqlite_file = dir + "/Nembra/" + db_file;
  db.sqlite_key_constant = kDefaultSQLiteKeyPrefix;
  if (!StartOrdalisDatabase(db)) return -1;
  TJson list = TJson::array();
  TDBConnectionPtr connection = GetDBConnection();
  DBObjectListLoad(connection, "TKKMOperator", list, true);
  return static_cast<int>(list.size());
}

TEST(E2EService, FirstStartInAnEmptyFolderAndRestart) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  const std::string dir = MakeTempDir();
  // The test process's own logging goes under the temporary folder and stays off the screen.
  SetDataDir(dir + "/test-logs");
  TLogSettings quiet;
  quiet.screen = llNone;
  ApplyLogSettings(quiet);
  {
    TServiceProcess service(dir);
    // The clock starts before Start, so the measured time includes the service's wait for a peer
    // to answer.
    auto started = std::chrono::steady_clock::now();
    service.Start();
    ASSERT_TRUE(WaitForPort("127.0.0.1", 8080, 15000)) << service.Console();
    // No peer answers the settings request, so the defaults come after the 5 s wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));

    THttpAnswer ping = RawHttp("127.0.0.1", 8080, "GET /Ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ping.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(TJson::parse(ping.body), Envelope(0, "ok"));
    EXPECT_EQ(service.Stop(), 0);

    // The settings file the service writes must be readable and writable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat((dir + "/Ordalis.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    TOrdalisSettings defaults;
    defaults.SetDefaults();
    // With no peer and no file, the file must hold exactly the defaults in the indented form.
    EXPECT_EQ(ReadFile(dir + "/Ordalis.conf"), ToJson(defaults, true));

    const std::string log = service.Log();
    std::string expected_order[] = {"Default settings initiated.",
                                    "TOrdalisProcessor.Create: [GUID] = ",
                                    "isSlave = False",
                                    "Protocol version: 2.0.2",
                                    "Platform: LINUX",
                                    "OS version: Linux",
                                    "Build configuration: UNIVERSAL",
                                    "OrdalisVersionName: 1.3.70",
                                    "OrdalisVersionCode: 20241122",
                                    "TOrdalisProcessor.Create: OK",
                                    "TOrdalisProcessor.Start",
                                    "Database driver: SQLite",
                                    "PrepareDBConnection: OK",
                                    "GetDBConnection: OK",
                                    "CreateTableForClass(TKKMObject): OK",
                                    "CreateTableForClass(TKKMOperator): OK",
                                    "CheckOperationsTable: OK",
                                    "FServer prepared",
                                    "DoNotifyAboutKKMStatus(0, 255) OK",
                                    "FreeDBConnection: OK",
                                    "StartBackgroundMonitor",
                                    "Service started:",
                                    "http://127.0.0.1:8080",
                                    "TOrdalisProcessor.Destroy"};
    // Each line is searched from where the previous one was found, so the lines must appear in
    // this order. The "]: " prefix makes a match start right after a log line's header. For
    // example, if "isSlave = False" is found at 300, the search for "Protocol version" begins at
    // 300.
    size_t at = 0;
    for (const std::string& line : expected_order) {
      size_t found = log.find("]: " + line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      at = found;
    }
    EXPECT_NE(service.Console().find("Ordalis service stoped.\n"), std::string::npos);
  }
  std::vector<std::string> first = DatabaseFiles(dir);
  // Exactly one database file must exist after the first run, named "ORDLS", then digits, then
  // "V1.db".
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0], std::regex("ORDLS[0-9]+V1\\.db")));

  {
    // A second start in the same folder, this time with the settings file and database already in
    // place.
    TServiceProcess again(dir);
    again.Start();
    ASSERT_TRUE(WaitForPort("127.0.0.1", 8080, 15000)) << again.Console();
    EXPECT_EQ(again.Stop(), 0);
    EXPECT_NE(again.Log().find("isSlave = False"), std::string::npos);
  }
  // The restart found the database it made and its administrator.
  EXPECT_EQ(DatabaseFiles(dir), first);
  // A single operator means the restart reused the administrator from the first start and did not
  // add another.
  EXPECT_EQ(OperatorCount(dir, first[0]), 1);
  std::filesystem::remove_all(dir);
}

TEST(E2EService, PortZeroMeansEightyAndAnUnknownDriverStopsTheStart) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  const std::string dir = MakeTempDir();
  TOrdalisSettings s;
  s.SetDefaults();
  // A port of 0 must make the service listen on 80, which the wait below checks.
  s.http_port = 0;
  WriteFile(dir + "/Ordalis.conf", ToJson(s, true));
  {
    TServiceProcess service(dir);
    service.Start();
    ASSERT_TRUE(WaitForPort("127.0.0.1", 80, 15000)) << service.Console();
    EXPECT_EQ(RawHttp("127.0.0.1", 80, "GET /Ping HTTP/1.1\r\nHost: h\r\n\r\n").status_line,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(service.Stop(), 0);
    // The log line for the address must end in "\r\n" right after ":80".
    EXPECT_NE(service.Log().find("]: http://127.0.0.1:80\r\n"), std::string::npos);
  }
  s.db_driver = "Oracle";
  WriteFile(dir + "/Ordalis.conf", ToJson(s, true));
  // The old console file is removed so that the wait below only sees output from the run with the
  // unknown driver.
  std::filesystem::remove(dir + "/console.txt");
  {
    TServiceProcess service(dir);
    service.Start();
    // stdin is empty, so after its last line the process ends by itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 50 ms for up to 15 s. If the closing line never comes, the checks below fail
    // instead of the test hanging.
    while (service.Console().find("Ordalis service stoped.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string console = service.Console();
    EXPECT_NE(console.find("]: <Processor.Start> ERROR [EOrdalisError] : "), std::string::npos)
        << console;
    // Even with the start error, the console must still show the "Service started:" line, and
    // after it the stop line.
    EXPECT_NE(console.find("]: Service started:\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Ordalis service stoped.\n"), std::string::npos) << console;
  }
  std::filesystem::remove_all(dir);
}

class E2EFrontEnd : public ::testing::Test {
 protected:
  static constexpr int kPort = 18081;
  void SetUp() override {
    ORDALIS_REQUIRE_PRIVATE_NETWORK();
    dir_ = MakeTempDir();
    WriteQuietSettings(dir_, kPort);
    // One "code;text" line gives code 3 a Russian message for the Accept-Language check below.
    WriteFile(dir_ + "/ru.csv", "3;Метод не найден\n");
    service_ = std::make_unique<TServiceProcess>(dir_);
    service_->Start();
    ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service_->Console();
  }
  void TearDown() override {
    if (service_) service_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  THttpAnswer Send(const std::string& request) { return RawHttp("127.0.0.1", kPort, request); }
  std::string dir_;
  std::unique_ptr<TServiceProcess> service_;
};

TEST_F(E2EFrontEnd, AnswersAndBadInputKeepTheServiceServing) {
  const std::string big(10000, 'a');
  struct TCase {
    const char* name;
    std::string request;
    const char* status_line;
    TJson envelope;
  };
  // In "post invalid utf-8", Content-Length 3 covers exactly the bytes \xff, \xfe and "{". Ping
  // must still answer 200 to that body.
  const std::vector<TCase> cases = {
      {"get ping", "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", Envelope(0, "ok")},
      {"extra slashes", "GET //Ping/// HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK",
       Envelope(0, "ok")},
      {"basic authorization", "GET /Ping HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\n\r\n",
       "HTTP/1.1 200 OK", Envelope(0, "ok")},
      {"post invalid utf-8", "POST /Ping HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n\xff\xfe{",
       "HTTP/1.1 200 OK", Envelope(0, "ok")},
      {"put", "PUT /Ping HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", Envelope(1, "unknown_result")},
      {"trace", "TRACE /Ping HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
       Envelope(1, "unknown_result")},
      {"unknown method word", "BREW /Ping HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
       Envelope(1, "unknown_result")},
      {"oversized header", "GET /Ping HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", Envelope(1, "unknown_result")},
      {"unknown path", "POST /NoSuchMethod HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 404 ", Envelope(3, "method_not_found")},
      {"empty body", "POST /GetKKMList HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 403 Forbidden", Envelope(5, "invalid_access_code")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpAnswer a = Send(c.request);
    EXPECT_EQ(a.status_line, c.status_line);
    // Every answer, including errors, must carry "Connection: close" and a JSON content type.
    EXPECT_NE(a.headers.find("Connection: close"), std::string::npos) << a.headers;
    EXPECT_NE(a.headers.find("Content-Type: application/json"), std::string::npos) << a.headers;
    ASSERT_FALSE(a.body.empty());
    EXPECT_EQ(TJson::parse(a.body), c.envelope);
  }
  // With "Accept-Language: ru", the method_not_found reply (code 3) must use the text from ru.csv
  // and name its language.
  THttpAnswer ru = Send("GET /Nothing HTTP/1.1\r\nHost: h\r\nAccept-Language: ru\r\n\r\n");
  EXPECT_NE(ru.headers.find("Content-Language: ru"), std::string::npos);
  EXPECT_EQ(TJson::parse(ru.body)["message"], "Метод не найден");

  THttpAnswer version = Send("GET /GetVersionInfo HTTP/1.1\r\nHost: h\r\n\r\n");
  TJson v = TJson::parse(version.body);
  EXPECT_EQ(v["response_data"]["current"],
            TJson::parse(R"({"versionName":"1.3.70","versionCode":20241122})"));
  // startTime must be a local timestamp with milliseconds and no zone, such as
  // "2024-01-02T03:04:05.678".
  EXPECT_TRUE(std::regex_match(v["response_data"]["startTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
  // A final Ping confirms that the service is still serving after all the bad requests.
  EXPECT_EQ(Send("GET /Ping HTTP/1.1\r\nHost: h\r\n\r\n").status_line, "HTTP/1.1 200 OK");
}

// Returns only the body and drops the status line, so the callers judge results by the
// response_code in the body.
std::string Post(int port, const std::string& path, const std::string& body) {
  return RawHttp("127.0.0.1", port,
                 "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body)
      .body;
}

// The whole way of a sale: the service registers a register with the local OFD program,
// sells, closes the shift and draws the receipt again.
TEST(E2EService, ASaleThroughTheLocalOfd) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  const std::string dir = MakeTempDir();
  // The shell starts the OFD program in the background and writes its process id into sim.pid. The
  // guard below kills it when the test leaves scope, including after a failed assertion.
  ASSERT_EQ(Shell(std::string(ORDALIS_OFD_SIM_BINARY) + " --port 17777 > " + dir +
                  "/sim.txt 2>&1 & echo $! > " + dir + "/sim.pid"),
            0);
  struct TSimGuard {
    std::string pid;
    ~TSimGuard() { Shell("kill " + pid + " 2>/dev/null"); }
  } sim{ReadFile(dir + "/sim.pid")};
  ASSERT_TRUE(WaitForPort("127.0.0.1", 17777, 10000)) << ReadFile(dir + "/sim.txt");

  TOrdalisSettings settings;
  settings.SetDefaults();
  settings.http_port = 18092;
  settings.ofd_test.host = "127.0.0.1";
  settings.ofd_test.port = 17777;
  WriteFile(dir + "/Ordalis.conf", ToJson(settings, true));
  TServiceProcess service(dir);
  service.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", 18092, 15000)) << service.Console();

  // Registers register 7 with the OFD program, which must answer with the vendor id checked below.
  TJson saved = TJson::parse(Post(18092, "/SaveKKM",
                                  R"({"pin":"8462","ofd_id":7,"local_name":"Till 1",)"
                                  R"("ofd_uid":"4C49A0CB1DD4413387F6E6199CBB1B2A"})"));
  ASSERT_EQ(saved["response_code"], 0) << saved.dump();
  EXPECT_EQ(saved["response_data"]["vendor_id"], "KTC00000000000007");

  // Two loaves at 1750 make a sum of 3500, paid with 5000 in cash.
  TJson sale =
      TJson::parse(Post(18092, "/TradeOperation",
                        R"({"pin":"8462","kkm_ofd_id":7,"operation":2,)"
                        R"("items":[{"type":1,"commodity":{"name":"Bread",)"
                        R"("section_code":"1","measure_unit_code":"796","quantity":2,)"
                        R"("price":1750,"sum":3500}}],)"
                        R"("payments":[{"type":0,"sum":5000}],"amounts":{"total":3500}})"));
  ASSERT_EQ(sale["response_code"], 0) << sale.dump();
  const TJson& receipt = sale["response_data"];
  EXPECT_FALSE(receipt["fiscal_id"].get<std::string>().empty());
  // The QR text must carry the sum 3500 with two decimals.
  EXPECT_NE(receipt["qr_code"].get<std::string>().find("&s=3500.00"), std::string::npos);
  EXPECT_EQ(receipt["is_offline"], false);

  // report_type 0 must close the shift: afterwards the register must show shift number 2 and a
  // cash sum of 3500.
  TJson z =
      TJson::parse(Post(18092, "/ZXReport", R"({"pin":"8462","kkm_ofd_id":7,"report_type":0})"));
  ASSERT_EQ(z["response_code"], 0) << z.dump();
  TJson list =
      TJson::parse(Post(18092, "/GetKKMList", R"({"pin":"8462","ofd_id":7})"))["response_data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["fr_shift_number"], 2);
  EXPECT_EQ(list[0]["cash_sum"], 3500);

  // Redraws the sale as document 1 of shift 1, the shift just closed. The reply must begin with
  // the 8-byte PNG signature.
  const std::string png =
      Post(18092, "/GetDocumentImage",
           R"({"pin":"8462","kkm_ofd_id":7,"fr_shift_number":1,"shift_document_number":1})");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(service.Stop(), 0);
  const std::string sim_log = ReadFile(dir + "/sim.txt");
  // The OFD program's log must show that the register info, ticket and close-shift commands each
  // got result 0.
  for (const char* command : {"COMMAND_INFO", "COMMAND_TICKET", "COMMAND_CLOSE_SHIFT"})
    EXPECT_NE(sim_log.find(std::string(command) + " -> [0] ok"), std::string::npos) << sim_log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ordalis::e2e
