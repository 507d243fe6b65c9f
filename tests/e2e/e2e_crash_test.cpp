// The service killed while it sells: sales on several registers from several clients, the
// process killed with SIGKILL at random moments and started again on the same folder, each
// client repeating a sale that got no answer with the same Idempotency-Key. Afterwards every
// sale that was answered is in the journal once with the fiscal number it was answered
// with, no two documents of a register share a shift and document number, the registers'
// counters agree with their journals, and the local OFD holds exactly the journal's
// documents, none twice and none under a number that belongs to another.
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e_util.h"
#include "proto_message.h"
#include "uDBUtils.h"
#include "uJson.h"
#include "uOfdSimulator.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

constexpr int kPort = 8080;
constexpr int kKills = 10;
constexpr int kClients = 6;
constexpr std::uint32_t kRegisters[] = {7, 8, 9};
constexpr const char* kTestOfdUid = "4C49A0CB1DD4413387F6E6199CBB1B2A";

struct TAnswered {
  std::uint32_t ofd_id = 0;
  std::string fiscal_id;
};

struct TJournalRow {
  std::int64_t kkm_id = 0, shift = 0, document = 0, req_num = 0, command = 0;
  bool processed = false, refused = false;
  std::string key, fiscal_number;
  TCurrency cash;
};

TEST(E2ECrash, KilledWhileSellingLosesNothingAndReusesNoNumber) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  const std::string dir = MakeTempDir();
  SetDataDir(dir + "/test-logs");
  TLogSettings quiet;
  quiet.screen = llNone;
  ApplyLogSettings(quiet);

  TOfdSimOptions options;
  options.port = 0;
  TOfdSimulator sim(options);
  sim.Start();

  WriteSettingsWithLocalOfd(dir, sim.Port(), kPort);

  TServiceProcess service(dir);
  service.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service.Console();
  for (std::uint32_t id : kRegisters) {
    const auto [status, body] =
        PostJson(kPort, "/SaveKKM", {{"pin", "8462"}, {"ofd_id", id}, {"ofd_uid", kTestOfdUid}});
    ASSERT_EQ(status, 200) << body.dump();
  }

  std::mutex mutex;  // guards answered and refusals
  std::map<std::string, TAnswered> answered;
  std::map<int, int> refusals;
  std::atomic<bool> stop{false};
  std::atomic<int> interrupted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::uint32_t ofd_id = kRegisters[c % std::size(kRegisters)];
      for (int n = 0; !stop; ++n) {
        const std::string key = "client" + std::to_string(c) + "-" + std::to_string(n);
        const TJson sale = CashSaleBody(ofd_id, 10 + (c * 7 + n) % 50);
        // A sale that got no answer goes again with its key until one comes.
        for (;;) {
          const auto [status, body] = PostJson(kPort, "/TradeOperation", sale, key);
          if (status == 0) {
            ++interrupted;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            continue;
          }
          std::lock_guard lock(mutex);
          if (status == 200) {
            answered[key] = {ofd_id, body["response_data"]["fiscal_id"].get<std::string>()};
          } else {
            ++refusals[body["response_code"].get<int>()];
          }
          break;
        }
        // A till's pace rather than a flood: each register goes offline at every kill and
        // sells offline until the monitor has sent its queue, one row per 100 ms, so the
        // rate of sales bounds the queue that the check at the end must wait for.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
  }

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(150, 900);
  for (int k = 0; k < kKills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    service.Kill();
    service.Start();
    ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service.Console();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (std::thread& t : clients) t.join();

  // The monitor delivers what waits in the offline queues: its first pass runs soon after
  // the start, one row every 100 ms.
  TDBSettings db;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/Nembra"))
    if (e.path().extension() == ".db") db.sqlite_file = e.path().string();
  ASSERT_TRUE(StartOrdalisDatabase(db));
  auto queued = [] {
    TDBConnectionPtr c = GetDBConnection();
    TDBQuery q(*c);
    QueryOpen(q, "SELECT count(*) AS n FROM `operations` WHERE `is_processed` = 0");
    return q.FieldAsInt("n");
  };
  // The queues drain at the monitor's pace (one row per register every 100 ms), so a faster
  // service leaves more to send: wait while they shrink, and give up only after a minute
  // (one monitor interval) without progress, or after three minutes in all.
  const auto start = std::chrono::steady_clock::now();
  auto last_progress = start;
  std::int64_t left = queued();
  const std::int64_t queued_at_start = left;
  while (left > 0 && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(65) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(180)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::int64_t now_left = queued();
    if (now_left < left) last_progress = std::chrono::steady_clock::now();
    left = now_left;
  }
  std::cout << "[crash] offline rows after the last kill " << queued_at_start << ", sent in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s\n";
  EXPECT_EQ(service.Stop(), 0);
  sim.Stop();

  TDBConnectionPtr connection = GetDBConnection();
  std::map<std::int64_t, TJson> registers;  // by row key
  {
    TJson rows = TJson::array();
    DBObjectListLoad(connection, "TKKMObject", rows, false);
    for (const TJson& row : rows) registers[row["ID"].get<std::int64_t>()] = row;
  }
  std::vector<TJournalRow> journal;
  {
    TDBQuery q(*connection);
    QueryOpen(q, "SELECT * FROM `operations` ORDER BY `ID`");
    for (q.First(); !q.Eof(); q.Next()) {
      TJournalRow r;
      r.kkm_id = q.FieldAsInt("kkm_id");
      r.shift = q.FieldAsInt("fr_shift_number");
      r.document = q.FieldAsInt("shift_document_number");
      r.req_num = q.FieldAsInt("req_num");
      r.command = q.FieldAsInt("command");
      r.processed = q.FieldAsInt("is_processed") != 0;
      r.refused = q.FieldAsInt("is_refused") != 0;
      if (!q.FieldIsNull("idempotency_key")) r.key = q.FieldAsText("idempotency_key");
      proto::message::TRequest request;
      request.LoadFromBytes(q.FieldAsBlob("request_data"));
      r.fiscal_number = request.ticket.printed_document_number_old;
      for (const auto& p : request.ticket.payments)
        if (p.type == proto::common::PAYMENT_CASH) r.cash += p.sum.ToCurrency();
      journal.push_back(std::move(r));
    }
  }
  FreeDBConnection(connection);

  // Every answered sale once, under the fiscal number it was answered with.
  std::map<std::string, int> by_key;
  int missing = 0, duplicates = 0, wrong_number = 0, reused = 0, disagreements = 0;
  for (const TJournalRow& r : journal) ++by_key[r.key];
  for (const auto& [key, answer] : answered) {
    const auto it = by_key.find(key);
    if (it == by_key.end()) {
      ++missing;
      continue;
    }
    if (it->second > 1) ++duplicates;
    for (const TJournalRow& r : journal)
      if (r.key == key && r.fiscal_number != answer.fiscal_id) ++wrong_number;
  }
  // Numbers of documents per register, and the register's counters against its journal.
  std::map<std::int64_t, std::set<std::pair<std::int64_t, std::int64_t>>> numbers;
  std::map<std::int64_t, std::int64_t> last_req, next_doc;
  std::map<std::int64_t, TCurrency> cash;
  std::map<std::int64_t, std::set<std::int64_t>> sent;
  for (const TJournalRow& r : journal) {
    last_req[r.kkm_id] = std::max(last_req[r.kkm_id], r.req_num);
    if (r.refused) continue;
    if (!numbers[r.kkm_id].insert({r.shift, r.document}).second) ++reused;
    cash[r.kkm_id] += r.cash;
    sent[r.kkm_id].insert(r.req_num);
    if (!r.processed) ++disagreements;  // never delivered
    next_doc[r.kkm_id] = std::max(next_doc[r.kkm_id], r.document + 1);
  }
  std::size_t committed = 0;
  std::uint32_t conflicts = 0;
  for (const auto& [id, row] : registers) {
    const std::uint32_t ofd_id = row["ofd_id"].get<std::uint32_t>();
    if (row["req_num"].get<std::int64_t>() != last_req[id]) ++disagreements;
    if (row["shift_document_number"].get<std::int64_t>() != next_doc[id]) ++disagreements;
    if (TCurrency::FromDouble(row["cash_sum"].get<double>()) != cash[id]) ++disagreements;
    std::set<std::int64_t> at_ofd;
    for (const TOfdSimDocument& d : sim.Documents(ofd_id)) at_ofd.insert(d.req_num);
    if (at_ofd != sent[id] || sim.Documents(ofd_id).size() != sent[id].size()) ++disagreements;
    committed += sim.Documents(ofd_id).size();
    conflicts += sim.ConflictCount(ofd_id);
  }

  std::cout << "[crash] kills " << kKills << ", sales answered " << answered.size()
            << ", answers cut off by a kill " << interrupted << ", journal rows " << journal.size()
            << ", documents at the OFD " << committed << ", missing " << missing << ", duplicates "
            << duplicates << ", wrong numbers " << wrong_number << ", reused numbers " << reused
            << ", conflicts at the OFD " << conflicts << ", disagreements " << disagreements
            << "\n";
  for (const auto& [code, count] : refusals)
    std::cout << "[crash] refused with " << code << ": " << count << "\n";
  EXPECT_GT(answered.size(), 50u);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(wrong_number, 0);
  EXPECT_EQ(reused, 0);
  EXPECT_EQ(conflicts, 0u);
  EXPECT_EQ(disagreements, 0);
  // Every journaled sale was a keyed request whose answer reached its client.
  EXPECT_EQ(journal.size(), answered.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ordalis::e2e
