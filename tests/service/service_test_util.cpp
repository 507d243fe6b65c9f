/*
 * Shared helpers for the service tests. TServiceFixture runs each test in a new temporary folder
 * with its own SQLite database and a silent screen log. SendRaw and SendRequest hand a built
 * request straight to TOrdalisProcessor::HandleRequest, with no socket. TLocalOfdFixture adds a
 * local OFD simulator registered with the processor and an administrator with PIN 1111.
 */
#include "service_test_util.h"

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_bodies.h"
#include "uDBUtils.h"
#include "uUtils.h"

namespace ordalis::test {

std::string ReadFile(const std::string& path) {
  FlushLog();  // log lines reach their files on the log writer's thread
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void TServiceFixture::SetUp() {
  // mkdtemp fills in the six X's in place and creates the folder, so the template must be a
  // writable array.
  char tmpl[] = "/tmp/ordalis-service-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  old_cwd_ = std::filesystem::current_path().string();
  // Relative paths such as "Ordalis.conf" in the tests now land in this folder; TearDown goes back
  // to old_cwd_ before deleting it.
  std::filesystem::current_path(dir_);
  SetDataDir(dir_ + "/Nembra");
  TLogSettings quiet;
  quiet.screen = llNone;
  ApplyLogSettings(quiet);
  TDBSettings db;
  db.sqlite_file = dir_ + "/Nembra/test.db";
  std::filesystem::create_directories(dir_ + "/Nembra");
  ASSERT_TRUE(StartOrdalisDatabase(db));
}

void TServiceFixture::TearDown() {
  std::filesystem::current_path(old_cwd_);
  FlushLog();  // the writer may still be making this folder's files
  std::filesystem::remove_all(dir_);
}

httplib::Response SendRaw(TOrdalisProcessor& processor, const std::string& method,
                          const std::string& target, const std::string& body,
                          const std::string& language, const std::string& remote_ip) {
  THttpRequestView v;
  v.Method = method;
  v.Target = target;
  // Path drops the query string ("/GetKKMList?a=1" gives "/GetKKMList"), while Target keeps it
  // whole.
  v.Path = target.substr(0, target.find('?'));
  v.Host = "127.0.0.1:8080";
  v.RemoteIP = remote_ip;
  v.AcceptLanguage = language;
  v.Body = body;
  httplib::Response res;
  THttpResponse response;
  response.Raw = &res;
  processor.HandleRequest(v, response);
  return res;
}

TAnswer SendRequest(TOrdalisProcessor& processor, const std::string& method,
                    const std::string& target, const std::string& body,
                    const std::string& language) {
  httplib::Response res = SendRaw(processor, method, target, body, language);
  TAnswer a;
  a.status = res.status;
  // TJson::parse throws on a body that is not JSON.
  a.body = TJson::parse(res.body);
  a.content_language = res.get_header_value("Content-Language");
  a.content_type = res.get_header_value("Content-Type");
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
  return a;
}

TKKMOperator TServiceFixture::AddOperator(const std::string& name, const std::string& pin,
                                          TKKMOperatorRole role) {
  TKKMOperator op;
  op.name = name;
  op.access_pin = pin;
  op.role = role;
  TDBConnectionPtr connection = GetDBConnection();
  EXPECT_TRUE(DBOperatorSave(connection, op, true));
  return op;
}

std::unique_ptr<TOfdSimulator> StartLocalOfd(TOrdalisProcessor& processor, const char* uid) {
  TOfdSimOptions options;
  // Port 0 lets the simulator pick a free port; Port() reports it only after Start, so AddOFD
  // comes second.
  options.port = 0;
  options.consumer_address = "http://check.local";
  auto sim = std::make_unique<TOfdSimulator>(options);
  sim->Start();
  processor.AddOFD(uid, "Local OFD", "127.0.0.1", sim->Port(), "KTC", "http://check.local", {});
  return sim;
}

void TLocalOfdFixture::SetUp() {
  // A skip returns before the base SetUp, leaving dir_ empty; TearDown relies on that to skip the
  // base teardown.
  if (!InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace";
  TServiceFixture::SetUp();
  sim_ = StartLocalOfd(processor_, kSimUid);
  admin_ = AddOperator("Admin", "1111", lrAdministrator);
}

void TLocalOfdFixture::TearDown() {
  if (sim_) sim_->Stop();
  if (!dir_.empty()) TServiceFixture::TearDown();
}

TJson TLocalOfdFixture::CashSale(std::uint32_t ofd_id, double sum) {
  return test::CashSaleRequest("1111", ofd_id, sum);
}

}  // namespace ordalis::test
