// Running the service as a system service: SIGTERM ends it gracefully, and the systemd
// unit under packaging/ passes systemd's own check.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "e2e_util.h"
#include "proto_message.h"
#include "uJson.h"
#include "uOfdSimulator.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

std::string Post(int port, const std::string& path, const std::string& body) {
  return RawHttp("127.0.0.1", port,
                 "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                     "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
      .body;
}

// A receipt that waits in the OFD when SIGTERM arrives is still answered in full, the
// monitor ends, and the process exits 0 without taking new connections.
TEST(E2EOperations, SigtermLetsTheRequestInProgressFinish) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  const std::string dir = MakeTempDir();
  TOfdSimOptions options;
  options.port = 0;
  TOfdSimulator sim(options);
  sim.Start();

  constexpr int kPort = 18093;
  WriteSettingsWithLocalOfd(dir, sim.Port(), kPort);
  TServiceProcess service(dir);
  service.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service.Console();
  const TJson saved = TJson::parse(Post(kPort, "/SaveKKM",
                                        R"({"pin":"8462","ofd_id":7,"local_name":"Till 1",)"
                                        R"("ofd_uid":"4C49A0CB1DD4413387F6E6199CBB1B2A"})"));
  ASSERT_EQ(saved["response_code"], 0) << saved.dump();

  TOfdSimFault slow;
  slow.delay_ms = 1500;
  slow.times = 1;
  sim.SetFault(7, slow);
  const std::string body =
      R"({"pin":"8462","kkm_ofd_id":7,"operation":2,"items":[{"type":1,"commodity":)"
      R"({"name":"Bread","section_code":"1","measure_unit_code":"796","quantity":1,)"
      R"("price":10,"sum":10}}],"payments":[{"type":0,"sum":10}],"amounts":{"total":10}})";
  auto sale = std::async(std::launch::async, [&] {
    return RawHttp("127.0.0.1", kPort,
                   "POST /TradeOperation HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim.RequestCount(7, proto::message::COMMAND_TICKET) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sim.RequestCount(7, proto::message::COMMAND_TICKET), 1u);

  EXPECT_EQ(service.Stop(), 0);  // SIGTERM, then the exit status
  const THttpAnswer answer = sale.get();
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  const TJson receipt = TJson::parse(answer.body);
  EXPECT_EQ(receipt["response_code"], 0) << answer.body;
  EXPECT_FALSE(receipt["response_data"]["fiscal_id"].get<std::string>().empty());
  EXPECT_EQ(receipt["response_data"]["is_offline"], false);
  EXPECT_FALSE(WaitForPort("127.0.0.1", kPort, 100));

  const std::string log = service.Log();
  EXPECT_TRUE(std::regex_search(log, std::regex("Thread #\\d+ terminated")));
  EXPECT_NE(log.find("TOrdalisProcessor.Destroy"), std::string::npos);
  EXPECT_NE(service.Console().find("Ordalis service stoped."), std::string::npos);
  sim.Stop();
  std::filesystem::remove_all(dir);
}

// systemd-analyze checks the unit as it will be installed, with the program where the
// unit expects it replaced by the build's (the installed path does not exist here).
TEST(E2EOperations, TheSystemdUnitPassesSystemdAnalyze) {
  if (Shell("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string dir = MakeTempDir();
  std::string unit = ReadFile(std::string(ORDALIS_SOURCE_DIR) + "/packaging/ordalis.service");
  ASSERT_NE(unit.find("ExecStart=/opt/ordalis/ordalis\n"), std::string::npos);
  unit = std::regex_replace(unit, std::regex("ExecStart=/opt/ordalis/ordalis"),
                            std::string("ExecStart=") + ORDALIS_BINARY);
  WriteFile(dir + "/ordalis.service", unit);
  const std::string out = dir + "/verify.txt";
  EXPECT_EQ(Shell("cd " + dir + " && systemd-analyze verify ./ordalis.service > " + out + " 2>&1"),
            0)
      << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ordalis::e2e
