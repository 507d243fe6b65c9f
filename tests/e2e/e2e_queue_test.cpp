// The offline queue through the running service: a till that sells while the monitor sends
// a long queue waits for one document, not for the queue; documents the OFD refuses for good
// when they are sent again leave the queue, and the register list and the journal show why.
#include <thread>

#include "e2e_util.h"
#include "uJson.h"
#include "uOfdSimulator.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

constexpr int kPort = 8080;
constexpr std::uint32_t kOfdId = 7;

std::pair<int, TJson> Post(const std::string& path, const TJson& body) {
  return PostJson(kPort, path, body);
}

TJson Sale(int sum) { return CashSaleBody(kOfdId, sum); }

TJson OfflineQueue() {
  const auto [status, body] = Post("/GetKKMList", {{"pin", "8462"}});
  EXPECT_EQ(status, 200) << body.dump();
  return body["response_data"][0]["offline_queue"];
}

TEST(E2EQueue, UploadGivesWayAndRefusedDocumentsLeaveTheQueue) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  const std::string dir = MakeTempDir();
  SetDataDir(dir + "/test-logs");
  TOfdSimOptions options;
  options.port = 0;
  TOfdSimulator sim(options);
  sim.Start();
  WriteSettingsWithLocalOfd(dir, sim.Port(), kPort);
  TServiceProcess service(dir);
  service.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service.Console();
  ASSERT_EQ(
      Post("/SaveKKM",
           {{"pin", "8462"}, {"ofd_id", kOfdId}, {"ofd_uid", "4C49A0CB1DD4413387F6E6199CBB1B2A"}})
          .first,
      200);

  // The OFD goes away: forty sales are made offline.
  TOfdSimFault gone;
  gone.breakage = TOfdSimBreak::CloseWithoutAnswer;
  sim.SetFault(kOfdId, gone);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Post("/TradeOperation", Sale(10 + i)).first, 200);
  EXPECT_EQ(OfflineQueue()["count"], 40);

  // It comes back, slow. The monitor starts sending at the service's start; a till sells
  // meanwhile and gets its answer after one document, made offline behind the queue.
  TOfdSimFault slow;
  slow.delay_ms = 150;
  sim.SetFault(kOfdId, slow);
  service.Stop();
  service.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service.Console();
  for (int i = 0; i < 300 && sim.Documents(kOfdId).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(sim.Documents(kOfdId).empty());
  const auto [status, sale] = Post("/TradeOperation", Sale(99));
  EXPECT_EQ(status, 200) << sale.dump();
  EXPECT_EQ(sale["response_data"]["is_offline"], true);
  const TJson after = OfflineQueue();
  EXPECT_GT(after["count"].get<int>(), 25) << after.dump();  // the pass gave way early
  EXPECT_TRUE(after["limit"].is_string());

  // The OFD refuses every re-sent document for good: the queue empties all the same, and
  // each row shows the refusal.
  TOfdSimFault refuse;
  refuse.resend_result_code = 5;
  refuse.resend_result_text = "documents of this period are not accepted";
  sim.SetFault(kOfdId, refuse);
  service.Stop();
  service.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service.Console();
  TJson queue;
  for (int i = 0; i < 300; ++i) {
    queue = OfflineQueue();
    if (queue["count"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(queue["count"], 0) << queue.dump();
  EXPECT_EQ(queue["last_refusal"]["code"], 5) << queue.dump();
  EXPECT_EQ(queue["last_refusal"]["text"], "documents of this period are not accepted");
  const auto [listed, list] =
      Post("/GetTransactionList", {{"pin", "8462"}, {"kkm_ofd_id", kOfdId}});
  ASSERT_EQ(listed, 200);
  int refused = 0;
  for (const TJson& entry : list["response_data"])
    if (entry["ofd_result_code"] == 5) ++refused;
  EXPECT_GT(refused, 25);
  // The register is online again and sells through the OFD.
  sim.ClearFaults();
  const auto [next_status, next] = Post("/TradeOperation", Sale(5));
  EXPECT_EQ(next["response_data"]["is_offline"], false) << next.dump();
  EXPECT_NE(service.Log().find("refused by the OFD: [5] documents of this period are not accepted"),
            std::string::npos);
  EXPECT_EQ(service.Stop(), 0);
  sim.Stop();
}

}  // namespace
}  // namespace ordalis::e2e
