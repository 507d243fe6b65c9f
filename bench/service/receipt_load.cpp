// Receipts through the real service: build/ordalis on SQLite with its default settings and
// log levels, build/ordalis-ofd-sim as its OFD, point-of-sale clients over HTTP.
//
//   unshare -n sh -c 'ip link set lo up; build/bench_service_receipts [options]'
//
//   --seconds S     length of each throughput run (10)
//   --latency N     receipts of each latency run, one client (1000)
//   --registers N   registers stored for the large case (10000)
//   --journal N     journal rows stored for the large case (1000000)
//   --dir PATH      where the working folders go (/tmp); the disk under test
//
// It prints, in one run:
//   1. receipts/s, p50 and p99 at 1 and at 8 registers with 16 connections, and the service's
//      processor time per receipt; the bare SQLCipher rate of durable single-row commits
//      (WAL, synchronous=FULL) on the same disk, measured before and after the load, on
//      SQLCipher's default pages and on the service's; the ratios against the means; and,
//      for reference, the rate of SQLCipher at its defaults (rollback journal);
//   2. the latency of one client's receipts with one register and an empty journal, and
//      with N registers and N journal rows stored (filled straight into the database while
//      the service is down), and the ratio; then 8 of those registers with 16 connections,
//      against the 8 registers of the empty store;
//   3. SaveKKM of the first register against SaveKKM of the N-th.
//
// It opens sockets, so it refuses to run outside a network namespace with only loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "uDBUtils.h"

namespace {

using ordalis::bench::Connect;
using ordalis::bench::RequirePrivateNetwork;
using ordalis::bench::WaitForPort;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServicePort = 18210;
constexpr int kOfdPort = 7777;  // the service's built-in test OFD entry
constexpr const char* kAdminPin = "8462";
constexpr const char* kTestOfdUid = "4C49A0CB1DD4413387F6E6199CBB1B2A";

struct TOptions {
  double seconds = 10;
  int latency = 1000;  // enough that the 99th percentile is not two or three stray receipts
  int registers = 10000;
  long journal = 1000000;
  std::string dir = "/tmp";
};

// ---------------------------------------------------------------------------------------
// HTTP, one request per connection (the service closes after each answer)

// POSTs `body` to /<method>; the answer's body, empty when the exchange failed.
std::string Post(const std::string& method, const std::string& body) {
  int fd = Connect(kServicePort);
  if (fd < 0) return {};
  const std::string request = "POST /" + method +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

bool Succeeded(const std::string& answer) {
  return answer.find("\"response_code\": 0,") != std::string::npos;
}

std::string SaveKKMBody(std::uint32_t ofd_id) {
  return std::string("{\"pin\":\"") + kAdminPin + "\",\"ofd_id\":" + std::to_string(ofd_id) +
         ",\"ofd_uid\":\"" + kTestOfdUid + "\",\"local_name\":\"Till " + std::to_string(ofd_id) +
         "\"}";
}

std::string ReceiptBody(std::uint32_t ofd_id) {
  return std::string("{\"pin\":\"") + kAdminPin + "\",\"kkm_ofd_id\":" + std::to_string(ofd_id) +
         ",\"operation\":2,\"items\":[{\"type\":1,\"commodity\":{\"name\":\"Bread\","
         "\"section_code\":\"1\",\"measure_unit_code\":\"796\",\"quantity\":2,\"price\":1750,"
         "\"sum\":3500}}],\"payments\":[{\"type\":0,\"sum\":5000}],\"amounts\":{\"total\":3500}}";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// SaveKKM calls timed for each of the two medians.
constexpr int kSaveSamples = 24;

// Milliseconds of one SaveKKM; throws when it is refused.
double TimedSaveKKM(std::uint32_t ofd_id) {
  const auto t0 = Clock::now();
  const std::string answer = Post("SaveKKM", SaveKKMBody(ofd_id));
  const double ms = Ms(Clock::now() - t0);
  if (!Succeeded(answer)) throw std::runtime_error("SaveKKM refused: " + answer);
  return ms;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

struct TLoad {
  double rate = 0, p50 = 0, p99 = 0;
  long errors = 0;
  std::size_t count = 0;
  double cpu_ms = 0;  // processor time of the service per receipt (user + system)
};

// Processor time the process has used so far, in milliseconds (user + system).
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `clients` connections send receipts for `seconds`; client c sells on registers[c % n].
TLoad Drive(pid_t service, const std::vector<std::uint32_t>& registers, int clients,
            double seconds) {
  const double cpu_before = CpuMs(service);
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> errors{0};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string body = ReceiptBody(registers[c % registers.size()]);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!Succeeded(Post("TradeOperation", body))) {
          ++errors;
          continue;
        }
        latencies[c].push_back(Ms(Clock::now() - t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  TLoad r;
  r.count = all.size();
  r.rate = all.size() / elapsed;
  r.p50 = Percentile(all, 0.50);
  r.p99 = Percentile(all, 0.99);
  r.errors = errors;
  r.cpu_ms = all.empty() ? 0 : (CpuMs(service) - cpu_before) / static_cast<double>(all.size());
  return r;
}

// One client, `count` receipts in a row on one register.
TLoad Latency(std::uint32_t ofd_id, int count) {
  const std::string body = ReceiptBody(ofd_id);
  std::vector<double> ms;
  long errors = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (Succeeded(Post("TradeOperation", body)))
      ms.push_back(Ms(Clock::now() - t0));
    else
      ++errors;
  }
  TLoad r;
  r.count = ms.size();
  r.rate = ms.size() / std::chrono::duration<double>(Clock::now() - start).count();
  r.p50 = Percentile(ms, 0.50);
  r.p99 = Percentile(ms, 0.99);
  r.errors = errors;
  return r;
}

// ---------------------------------------------------------------------------------------
// Processes

pid_t Spawn(const std::string& dir, const std::string& program,
            const std::vector<std::string>& args, const std::string& output) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "r", stdin) || !freopen(output.c_str(), "w", stdout)) _exit(127);
    dup2(fileno(stdout), 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

// A working folder of the service with its own copy of the binary (the data folder sits
// beside the executable) and the default settings, on its own port.
std::string MakeServiceDir(const std::string& root, const char* name) {
  const std::string dir = root + "/" + name;
  fs::create_directories(dir);
  fs::copy_file(ORDALIS_BINARY, dir + "/ordalis", fs::copy_options::overwrite_existing);
  std::ofstream(dir + "/Ordalis.conf")
      << "{\"http_port\":" << kServicePort
      << ",\"log_level_to_file\":2,\"log_level_to_screen\":1,\"log_level_to_graylog\":2,"
         "\"db_driver\":\"SQLite\",\"db_host\":\"127.0.0.1\",\"db_port\":0,\"db_username\":\"\","
         "\"db_password\":\"\",\"db_name_ordalis\":\"ORDLS\"}";
  return dir;
}

pid_t StartService(const std::string& dir) {
  pid_t pid = Spawn(dir, dir + "/ordalis", {}, dir + "/console.txt");
  if (!WaitForPort(kServicePort, 60000)) {
    Stop(pid);
    throw std::runtime_error("the service in " + dir + " did not come up");
  }
  return pid;
}

std::string DatabaseFile(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir + "/Nembra")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ORDLS") && name.ends_with(".db")) return e.path().string();
  }
  throw std::runtime_error("no database in " + dir);
}

// ---------------------------------------------------------------------------------------
// SQLCipher, bare

class TDatabase {
 public:
  // The same key, page size and WAL as the service's file; synchronous=FULL makes each commit wait
  // for the disk, as the service's commits do (it syncs the log itself after each commit).
  // `journal` "DELETE" leaves SQLCipher's own rollback journal in place.
  explicit TDatabase(const std::string& file, int page_size = ordalis::kSQLitePageSize,
                     const std::string& journal = "WAL") {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      Fail("open");
    const std::string key = ordalis::SQLitePassword(file, ordalis::kDefaultSQLiteKeyConstant);
    sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
    // The service's page size unless told otherwise: its own file was made with it.
    Exec("PRAGMA cipher_page_size = " + std::to_string(page_size) + ";");
    sqlite3_busy_timeout(db_, 5000);
    for (const std::string& p :
         {std::string(ordalis::kSQLiteCacheSizeSQL), std::string("PRAGMA synchronous = FULL;"),
          "PRAGMA journal_mode = " + journal + ";"})
      Exec(p);
  }
  ~TDatabase() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql.c_str());
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(sql.c_str());
    return s;
  }
  void Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail("step");
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  // The first column of the first row of `sql`, as text.
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* s = Prepare(sql);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(s, 0);
      out.assign(static_cast<const char*>(p), sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

// Durable single-row commits per second on the disk of `dir`, in a file of `page_size` pages.
double BareCommitRate(const std::string& dir, double seconds, int page_size,
                      const std::string& journal = "WAL") {
  const std::string file = dir + "/ORDLS0V1.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix);
  TDatabase db(file, page_size, journal);
  db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v BLOB)");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t (v) VALUES (?1)");
  const std::string blob(300, 'x');
  long n = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    db.Step(insert);
    ++n;
  }
  sqlite3_finalize(insert);
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string DateText(std::time_t when, int ms) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

struct TTemplates {
  std::string kkm_object;  // a registered register's stored document
  std::string request, response;
};

TTemplates ReadTemplates(const std::string& file, std::uint32_t ofd_id) {
  TDatabase db(file);
  TTemplates t;
  // Read through the JSON, not a lookup column: the layout of older versions has none.
  sqlite3_stmt* s = db.Prepare("SELECT \"Object\" FROM \"TKKMObject\"");
  while (sqlite3_step(s) == SQLITE_ROW) {
    const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                           sqlite3_column_bytes(s, 0));
    if (nlohmann::json::parse(text).value("ofd_id", 0u) == ofd_id) t.kkm_object = text;
  }
  sqlite3_finalize(s);
  t.request = db.Scalar(
      "SELECT request_data FROM operations WHERE command = 1 AND response_data IS NOT NULL "
      "LIMIT 1");
  t.response = db.Scalar(
      "SELECT response_data FROM operations WHERE command = 1 AND response_data IS NOT NULL "
      "LIMIT 1");
  if (t.kkm_object.empty() || t.request.empty()) throw std::runtime_error("no templates");
  return t;
}

// Stores `registers` register rows (ofd_id 500000, 500001, ...) and `rows` journal rows
// spread over them, dated in the past, in the layout every version reads: the documents
// alone, as an older version left them.
void Fill(const std::string& file, const TTemplates& t, int registers, long rows) {
  TDatabase db(file);
  db.Exec("BEGIN");
  sqlite3_stmt* kkm = db.Prepare("INSERT INTO \"TKKMObject\" (\"Object\") VALUES (?1)");
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(t.kkm_object);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < registers; ++i) {
    object["ofd_id"] = 500000 + i;
    object["local_name"] = "Till " + std::to_string(500000 + i);
    const std::string text = object.dump();
    sqlite3_bind_text(kkm, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    db.Step(kkm);
    ids.push_back(std::stoll(db.Scalar("SELECT last_insert_rowid()")));
  }
  sqlite3_finalize(kkm);
  sqlite3_stmt* row = db.Prepare(
      "INSERT INTO \"operations\" (\"request_date\", \"response_date\", \"command\", "
      "\"operation\", \"req_num\", \"kkm_id\", \"fr_shift_number\", \"shift_document_number\", "
      "\"is_offline\", \"is_processed\", \"request_data\", \"response_data\") VALUES "
      "(?1, ?1, 1, 2, ?2, ?3, ?4, ?5, 0, 1, ?6, ?7)");
  const std::time_t first = std::time(nullptr) - 400L * 24 * 3600;
  std::mt19937 gen(7);
  for (long i = 0; i < rows; ++i) {
    const std::size_t r = static_cast<std::size_t>(i) % ids.size();
    const long n = i / static_cast<long>(ids.size());  // the register's n-th document
    const std::string date = DateText(first + i * 30 / std::max<long>(1, rows / 1000000),
                                      static_cast<int>(gen() % 1000));
    sqlite3_bind_text(row, 1, date.data(), static_cast<int>(date.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(row, 2, n % 65535 + 1);
    sqlite3_bind_int64(row, 3, ids[r]);
    sqlite3_bind_int64(row, 4, n / 50 + 1);
    sqlite3_bind_int64(row, 5, n % 50 + 1);
    sqlite3_bind_blob(row, 6, t.request.data(), static_cast<int>(t.request.size()), SQLITE_STATIC);
    sqlite3_bind_blob(row, 7, t.response.data(), static_cast<int>(t.response.size()),
                      SQLITE_STATIC);
    db.Step(row);
    if (i % 200000 == 199999) {
      db.Exec("COMMIT");
      db.Exec("BEGIN");
    }
  }
  sqlite3_finalize(row);
  db.Exec("COMMIT");
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--seconds")
      o.seconds = std::atof(value.c_str());
    else if (name == "--latency")
      o.latency = std::atoi(value.c_str());
    else if (name == "--registers")
      o.registers = std::max(2, std::atoi(value.c_str()));
    else if (name == "--journal")
      o.journal = std::atol(value.c_str());
    else if (name == "--dir")
      o.dir = value;
    else
      throw std::runtime_error("unknown option " + name);
  }
  return o;
}

void PrintLoad(const char* name, const TLoad& l) {
  std::printf("  %-34s %9.0f/s  p50 %7.2f ms  p99 %7.2f ms  (%zu receipts, %ld errors)\n", name,
              l.rate, l.p50, l.p99, l.count, l.errors);
}

int Run(const TOptions& o) {
  std::string root = o.dir + "/ordalis-receipts.XXXXXX";
  if (!mkdtemp(root.data())) throw std::runtime_error("cannot make a folder in " + o.dir);
  fs::create_directories(root + "/ofd");
  pid_t ofd = Spawn(root + "/ofd", OFD_SIM_BINARY, {"--port", std::to_string(kOfdPort)},
                    root + "/ofd/console.txt");
  if (!WaitForPort(kOfdPort, 20000)) throw std::runtime_error("the local OFD did not come up");

  // ---- one to eight registers, an empty journal
  const std::string small = MakeServiceDir(root, "small");
  pid_t service = StartService(small);
  const std::uint32_t first = 1001;
  std::vector<double> save_small{TimedSaveKKM(first)};
  Latency(first, 20);  // warm-up: connections in the pool, pages in the cache
  // The empty case: the warm-up's rows are all the journal holds.
  const TLoad empty = Latency(first, o.latency);
  // The bare rate on SQLCipher's own default pages and on the service's, each before and after
  // the load (a 4 KiB frame takes the disk a little longer than a 1 KiB one).
  constexpr int kDefaultPages = ordalis::kSQLiteOldPageSize, kOwnPages = ordalis::kSQLitePageSize;
  const double bare_before = BareCommitRate(small, 3, kDefaultPages);
  const double own_before = BareCommitRate(small, 3, kOwnPages);
  const TLoad one = Drive(service, {first}, 16, o.seconds);
  std::vector<std::uint32_t> eight{first};
  for (std::uint32_t id = first + 1; id < first + 8; ++id) {
    save_small.push_back(TimedSaveKKM(id));
    eight.push_back(id);
  }
  const TLoad many = Drive(service, eight, 16, o.seconds);
  // More registers for the median: one sample each is at the mercy of the machine's noise.
  for (std::uint32_t id = first + 8; id < first + kSaveSamples; ++id) {
    save_small.push_back(TimedSaveKKM(id));
  }
  const double own_after = BareCommitRate(small, 3, kOwnPages);
  const double bare_after = BareCommitRate(small, 3, kDefaultPages);
  // SQLCipher as it comes: its rollback journal, a sync of the journal and of the file per
  // commit. For reference only; the ratios above are against the log's single sync.
  const double stock = BareCommitRate(small, 3, kDefaultPages, "DELETE");
  Stop(service);
  const TTemplates templates = ReadTemplates(DatabaseFile(small), first);

  // ---- many registers and a long journal, stored while the service is down
  const std::string large = MakeServiceDir(root, "large");
  service = StartService(large);
  Stop(service);
  const auto fill_start = Clock::now();
  Fill(DatabaseFile(large), templates, o.registers - 1, o.journal);
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
  const auto start_t0 = Clock::now();
  service = StartService(large);
  const double start_s = std::chrono::duration<double>(Clock::now() - start_t0).count();
  const std::uint32_t last = 9001;
  std::vector<double> save_large;
  for (std::uint32_t id = last; id < last + kSaveSamples; ++id) {
    save_large.push_back(TimedSaveKKM(id));
  }
  Latency(last, 20);
  const TLoad full = Latency(last, o.latency);
  // Eight of the registers registered last, with all the others stored beside them.
  std::vector<std::uint32_t> eight_large;
  for (std::uint32_t id = last; id < last + 8; ++id) eight_large.push_back(id);
  const TLoad many_large = Drive(service, eight_large, 16, o.seconds);
  Stop(service);
  Stop(ofd);

  const double bare = (bare_before + bare_after) / 2, own = (own_before + own_after) / 2;
  std::printf("Receipts through build/ordalis (SQLite, default settings) and the local OFD\n");
  std::printf(
      "bare SQLCipher durable single-row commits: %.0f/s before, %.0f/s after, mean %.0f/s\n"
      "  (SQLCipher's default %d-byte pages; with the service's %d-byte pages %.0f/s, %.0f/s, "
      "mean %.0f/s)\n",
      bare_before, bare_after, bare, kDefaultPages, kOwnPages, own_before, own_after, own);
  PrintLoad("1 register, 16 connections", one);
  PrintLoad("8 registers, 16 connections", many);
  std::printf("  ratio receipts/s : bare commits/s   1 register %.3f, 8 registers %.3f\n",
              one.rate / bare, many.rate / bare);
  std::printf("    (against the bare rate with the service's pages: %.3f and %.3f)\n",
              one.rate / own, many.rate / own);
  std::printf(
      "    (SQLCipher's defaults, rollback journal and synchronous=FULL: %.0f/s; "
      "8 registers %.2f of it)\n",
      stock, many.rate / stock);
  std::printf(
      "  service processor time per receipt: 1 register %.2f ms, 8 registers %.2f ms "
      "(%u processors)\n",
      one.cpu_ms, many.cpu_ms, std::thread::hardware_concurrency());
  std::printf("\nOne client, receipts in a row\n");
  PrintLoad("1 register, empty journal", empty);
  char name[80];
  std::snprintf(name, sizeof name, "%d registers, %ld journal rows", o.registers, o.journal);
  PrintLoad(name, full);
  std::printf("  ratio large : empty   p50 %.2f, p99 %.2f\n", full.p50 / empty.p50,
              full.p99 / empty.p99);
  PrintLoad("8 of them, 16 connections", many_large);
  std::printf("  ratio against 8 registers alone: receipts/s %.2f, p99 %.2f\n",
              many_large.rate / many.rate, many_large.p99 / many.p99);
  std::printf("  (filled in %.1f s; the service came up in %.1f s after it)\n", fill_s, start_s);
  std::printf("\nSaveKKM: the 1st register %.1f ms, the %dth %.1f ms, ratio %.2f\n", save_small[0],
              o.registers, save_large[0], save_large[0] / save_small[0]);
  const double med_small = Percentile(save_small, 0.5), med_large = Percentile(save_large, 0.5);
  std::printf("  median of %d: registers 1-%d %.1f ms, %d-%d %.1f ms, ratio %.2f\n", kSaveSamples,
              kSaveSamples, med_small, o.registers, o.registers + kSaveSamples - 1, med_large,
              med_large / med_small);
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RequirePrivateNetwork(argv[0])) return 2;
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_service_receipts: %s\n", e.what());
    return 1;
  }
}
