// Journal inserts/s and object updates/s through our layer and through the bare driver API,
// side by side in one run, with their ratios; and how a journal lookup by shift and document
// number scales with the journal's size (10 000, 100 000 and, with --full, 1 000 000 rows).
#include "bench_storage.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "uClock.h"
#include "uUtils.h"

namespace ordalis::bench {

// Named parameters :p0 to :p9 are bound by position in JournalInsertOurs. The bare drivers prepare
// the same column list with their own placeholder style.
const char* const kJournalInsert =
    "INSERT INTO `operations` (`request_date`, `command`, `operation`, `is_offline`, "
    "`is_processed`, `kkm_id`, `fr_shift_number`, `shift_document_number`, `req_num`, "
    "`request_data` ) VALUES (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9); ";

namespace {

// A stored object of about the size of a register's document.
class TBenchObject : public TSimpleDBClass {
 public:
  std::int64_t counter = 0;
  // The class name selects the stored table, which Setup drops and recreates under this name.
  std::string ClassName() const override { return "TTestObject"; }
  // Each update writes the ID, the counter and thirty constant string fields. The document
  // therefore has a fixed size, and the counter is the only value that changes between updates.
  nlohmann::ordered_json AsJSONObject(bool) const override {
    nlohmann::ordered_json j = {{"ID", ID}, {"counter", counter}};
    for (int i = 0; i < 30; ++i) {
      j["field_" + std::to_string(i)] = "value of the field number " + std::to_string(i);
    }
    return j;
  }
  void AssignFromJSON(const nlohmann::ordered_json&) override {}
};

// The journal's request_data payload of 300 identical bytes. Both our insert and the bare insert
// use it, so both sides write the same row size.
const std::string kBlob(300, '\x5a');

// Starts a driver from empty tables. It drops the journal and the object table, then recreates
// both, and throws if either creation fails, so no benchmark runs against a half-built schema.
void Setup(const TBenchTarget& t) {
  SetCurrentDBDriver(t.kind);
  TDBConnectionPtr c = GetDBConnection(t.def);
  for (const char* table : {"operations", "TTestObject"}) {
    TDBQuery q(*c);
    q.SQL = std::string("DROP TABLE IF EXISTS `") + table + "`";
    QueryExecSQL(q);
  }
  if (!CreateTableForClass(c, "TTestObject", false) || !CheckOperationsTable(c.get())) {
    throw std::runtime_error("cannot create the tables");
  }
}

// One operation of each kind, through our layer or bare. Each takes a connection per
// operation from the pool, as the service does.
void JournalInsertOurs(const TBenchTarget& t) {
  // A pooled connection per call, returned by FreeDBConnection at the end. The key query must run
  // on this same connection because the last inserted ID is tracked per connection.
  TDBConnectionPtr c = GetDBConnection(t.def);
  TDBQuery q(*c);
  q.SQL = kJournalInsert;
  // The ten values match the bare drivers' InsertJournal: command 1, operation 2, offline 0,
  // processed 0, register 7, shift 3, document 12, request 100. Both sides therefore insert
  // identical rows apart from the time.
  q.ParamDateTime(0, Now());
  q.ParamInt(1, 1);
  q.ParamInt(2, 2);
  q.ParamInt(3, 0);
  q.ParamInt(4, 0);
  q.ParamInt(5, 7);
  q.ParamInt(6, 3);
  q.ParamInt(7, 12);
  q.ParamInt(8, 100);
  q.ParamBlob(9, kBlob);
  QueryExecSQL(q);
  // The key query takes no parameters, so the insert's bindings are cleared before the query
  // object is reused.
  q.ClearParams();
  QueryOpen(q, LastInsertIdSQL(t.kind));
  // Reading the key makes the whole round trip part of each measured operation, and DoNotOptimize
  // keeps the read from being dropped.
  benchmark::DoNotOptimize(q.FieldAsInt("inserted_id"));
  FreeDBConnection(c);
}

// Saves a new object and returns the ID the save gives it. It is called once per side, so our
// updates and the bare updates hit different rows and never contend for one.
std::int32_t StoredObjectId(const TBenchTarget& t) {
  TBenchObject o;
  TDBConnectionPtr c = GetDBConnection(t.def);
  if (!DBObjectSave(c, &o, true)) throw std::runtime_error("cannot store the object");
  return o.ID;
}

// Runs `ours` and `bare` in alternating batches, so that the load of a shared machine falls
// on both alike. Gives operations per second of each and the client thread's CPU time per
// operation (the layer's own cost, free of the server's share of the machine).
struct TPairResult {
  double ours_rate, bare_rate, ours_cpu_us, bare_cpu_us;
};

// Counts CPU time of the calling thread only, so work done by the database server process or by
// other threads is left out.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

TPairResult Interleaved(const std::function<void()>& ours, const std::function<void()>& bare,
                        double seconds) {
  using clock = std::chrono::steady_clock;
  constexpr int kRounds = 8;
  // Each side gets kRounds batches, so the time is split into 2 * kRounds slices. With the default
  // 8 seconds a batch lasts 0.5 s and each side runs for about 4 s in all.
  const auto batch = std::chrono::duration<double>(seconds / (2 * kRounds));
  double t_ours = 0, t_bare = 0, cpu_ours = 0, cpu_bare = 0;
  long n_ours = 0, n_bare = 0;
  // Runs fn until the batch time has passed, then adds the wall time, thread CPU time and call
  // count to the given totals. The do-while calls fn at least once per batch, so the counts used
  // as divisors below are never zero.
  auto run = [&](const std::function<void()>& fn, double& total, double& cpu, long& count) {
    const auto start = clock::now();
    const double cpu_start = ThreadCpuSeconds();
    auto now = start;
    do {
      fn();
      ++count;
      now = clock::now();
    } while (now - start < batch);
    total += std::chrono::duration<double>(now - start).count();
    cpu += ThreadCpuSeconds() - cpu_start;
  };
  ours();  // warm the pool and the statement caches
  bare();
  // Even rounds run ours first and odd rounds run bare first. This way neither side always follows
  // the other and inherits its cache or server state.
  for (int r = 0; r < kRounds; ++r) {
    if (r % 2 == 0) {
      run(ours, t_ours, cpu_ours, n_ours);
      run(bare, t_bare, cpu_bare, n_bare);
    } else {
      run(bare, t_bare, cpu_bare, n_bare);
      run(ours, t_ours, cpu_ours, n_ours);
    }
  }
  // Rates are calls per wall second, and CPU is microseconds per call. For example, 0.8 s of
  // thread CPU over 4000 calls gives 200 us.
  return {n_ours / t_ours, n_bare / t_bare, cpu_ours * 1e6 / n_ours, cpu_bare * 1e6 / n_bare};
}

void PrintPair(const char* driver, const char* what, const TPairResult& r) {
  // A ratio above 1 means our layer completed more operations per second than the bare driver.
  std::printf(
      "  %-11s %-16s ours %8.0f/s  bare %8.0f/s  ratio %.2f   client CPU/op ours %6.1f us"
      "  bare %6.1f us\n",
      driver, what, r.ours_rate, r.bare_rate, r.ours_rate / r.bare_rate, r.ours_cpu_us,
      r.bare_cpu_us);
  // Flushes so each line appears before the long benchmark runs that follow.
  std::fflush(stdout);
}

void CompareWithBare(const TBenchTarget& t, double seconds) {
  // The driver is selected before the bare connection opens and before our layer's calls take
  // connections for t.def.
  SetCurrentDBDriver(t.kind);
  auto bare = OpenBare(t);
  const char* d = DBDriverDisplayName(t.kind);
  // Both sides insert into the same journal table. These rows are dropped when EnsureRows first
  // sees this definition and calls Setup.
  const TPairResult ji = Interleaved([&] { JournalInsertOurs(t); },
                                     [&] { bare->InsertJournal(NowUnixMs(), kBlob); }, seconds);
  PrintPair(d, "journal inserts", ji);
  // Separate objects, so each side keeps its own counter and writes its own row.
  TBenchObject ours_obj, bare_obj;
  ours_obj.ID = StoredObjectId(t);
  bare_obj.ID = StoredObjectId(t);
  const TPairResult ou = Interleaved(
      [&] {
        ++ours_obj.counter;
        TDBConnectionPtr c = GetDBConnection(t.def);
        if (!DBObjectUpdate(c, &ours_obj, true)) throw std::runtime_error("update failed");
      },
      [&] {
        ++bare_obj.counter;
        // The ID is removed from the JSON text and passed separately as the key of the WHERE
        // clause.
        nlohmann::ordered_json j = bare_obj.AsJSONObject(false);
        j.erase("ID");
        bare->UpdateObject(bare_obj.ID, j.dump());
      },
      seconds);
  PrintPair(d, "object updates", ou);
}

// Fills the journal to `rows` rows in one statement generated by the server: row i belongs
// to register i % 20, shift i / 10000, document (i / 20) % 500.
std::string FillSQL(TDBDriverKind kind, std::int64_t from, std::int64_t to) {
  // Uses no placeholders: the server generates every row itself, so filling a million rows costs
  // one statement rather than a million round trips.
  const std::string cols =
      "INSERT INTO `operations` (`request_date`, `command`, `operation`, `is_offline`, "
      "`is_processed`, `kkm_id`, `fr_shift_number`, `shift_document_number`, `req_num`, "
      "`request_data`) ";
  const std::string a = std::to_string(from), b = std::to_string(to);
  // Each driver gets its own row source: a recursive CTE for SQLite, generate_series for
  // PostgreSQL, and otherwise the seq_<from>_to_<to> table of MariaDB's sequence engine, where DIV
  // is integer division. All three map i to columns the same way; for example, row 12345 gets
  // register 5, shift 1 and document 117.
  switch (kind) {
    case dbSQLite:
      return cols + "WITH RECURSIVE s(i) AS (SELECT " + a + " UNION ALL SELECT i + 1 FROM s " +
             "WHERE i < " + b + ") SELECT datetime('2024-01-01', '+' || i || ' seconds'), 1, 1, " +
             "0, 1, i % 20, i / 10000, (i / 20) % 500, i % 65536, X'0A0B0C0D' FROM s";
    case dbPostgreSQL:
      return cols + "SELECT TIMESTAMP '2024-01-01' + i * INTERVAL '1 second', 1, 1, 0, 1, " +
             "i % 20, i / 10000, (i / 20) % 500, i % 65536, '\\x0a0b0c0d'::bytea " +
             "FROM generate_series(" + a + ", " + b + ") AS s(i)";
    default:
      return cols + "SELECT '2024-01-01' + INTERVAL seq SECOND, 1, 1, 0, 1, seq % 20, " +
             "seq DIV 10000, (seq DIV 20) % 500, seq % 65536, X'0A0B0C0D' FROM seq_" + a + "_to_" +
             b;
  }
}

std::map<std::string, std::int64_t> g_rows;  // journal rows per definition, -1 = not yet fresh

// Grows the journal of t->def to the requested size by adding only the missing range. For example,
// after 10 000 rows, a request for 100 000 inserts rows 10 001 to 100 000.
void EnsureRows(const TBenchTarget* t, std::int64_t rows) {
  auto it = g_rows.find(t->def);
  if (it == g_rows.end()) {
    Setup(*t);  // a fresh journal without the insert benchmark's rows
    it = g_rows.emplace(t->def, 0).first;
  }
  if (it->second >= rows) return;
  TDBConnectionPtr c = GetDBConnection(t->def);
  TDBQuery q(*c);
  q.SQL = FillSQL(t->kind, it->second + 1, rows);
  QueryExecSQL(q);
  // Refreshes the planner's statistics after the bulk insert, so lookups are planned for the
  // table's new size. MySQL's ANALYZE TABLE returns a result set, so there it is opened rather
  // than executed.
  q.SQL = t->kind == dbMySQL ? "ANALYZE TABLE `operations`" : "ANALYZE `operations`";
  if (t->kind == dbMySQL)
    QueryOpen(q);
  else
    QueryExecSQL(q);
  it->second = rows;
}

// The same lookup with the journal's indexes dropped, at the largest size: what every
// lookup would cost without them.
void DropJournalIndexes(const TBenchTarget* t) {
  TDBConnectionPtr c = GetDBConnection(t->def);
  for (const char* name :
       {"operations_document", "operations_offline_rows", "operations_offline_queue",
        "operations_request_date"}) {
    TDBQuery q(*c);
    // MySQL's form names the table and has no IF EXISTS. The other drivers' form does nothing when
    // the index is already gone.
    q.SQL = t->kind == dbMySQL ? std::string("DROP INDEX `") + name + "` ON `operations`"
                               : std::string("DROP INDEX IF EXISTS `") + name + "`";
    try {
      QueryExecSQL(q);
    } catch (const EDBError&) {
      // already dropped by an earlier call of the same benchmark
    }
  }
}

void JournalLookup(benchmark::State& state, const TBenchTarget* t) {
  // range(0) is the journal size, and range(1) is nonzero for the run without indexes. Once
  // dropped, the indexes stay dropped for the rest of the process.
  const std::int64_t rows = state.range(0);
  SetCurrentDBDriver(t->kind);
  EnsureRows(t, rows);
  if (state.range(1) != 0) DropJournalIndexes(t);
  // The fixed seed gives every run of every driver the same sequence of rows to look up.
  std::mt19937_64 rng(42);
  // Rows start at 1 because EnsureRows fills from 1, so every pick names a row that exists.
  std::uniform_int_distribution<std::int64_t> pick(1, rows);
  char sql[300];
  for (auto _ : state) {
    // Repeats the fill's mapping of row i to register, shift and document. Within one shift, i /
    // 20 takes 500 values and i % 20 takes twenty, so the three keys match exactly one row; for
    // example, i = 12345 looks up register 5, shift 1, document 117.
    const std::int64_t i = pick(rng);
    std::snprintf(sql, sizeof sql,
                  "SELECT * FROM `operations` WHERE (`kkm_id` = %lld) AND (`fr_shift_number` = "
                  "%lld) AND (`shift_document_number` = %lld) ORDER BY `request_date` DESC",
                  static_cast<long long>(i % 20), static_cast<long long>(i / 10000),
                  static_cast<long long>((i / 20) % 500));
    // A connection is taken and freed on each iteration, as the service does, so pool overhead is
    // part of the measured time.
    TDBConnectionPtr c = GetDBConnection(t->def);
    TDBQuery q(*c);
    QueryOpen(q, sql);
    // A missing row marks the run as errored, and TRatioReporter then leaves that run out of its
    // rates.
    if (q.Eof())
      state.SkipWithError("row not found");
    else
      benchmark::DoNotOptimize(q.FieldAsBlob("request_data"));
    FreeDBConnection(c);
  }
}

// Keeps each run's rate and prints the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records rates for iteration runs only, skipping aggregates, errored runs and runs with no
  // elapsed time. The console then prints all runs as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.real_accumulated_time <= 0) {
        continue;
      }
      std::string name = r.benchmark_name();
      // MinTime adds a /min_time suffix to the name. Cutting it off leaves keys such as
      // JournalLookup/SQLite/rows:10000/noindex:0, the form that main looks up.
      name = name.substr(0, name.find("/min_time"));
      // Lookups per wall second; for example, 5000 iterations in 0.5 s gives 10000/s.
      rate[name] = static_cast<double>(r.iterations) / r.real_accumulated_time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;  // runs per second by name
};

// A missing variable yields an empty string, which main treats as no server configured.
std::string EnvOr(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace
}  // namespace ordalis::bench

int main(int argc, char** argv) {
  using namespace ordalis;
  using namespace ordalis::bench;
  // --full is consumed here and never reaches benchmark::Initialize. All other arguments go to the
  // library.
  bool full = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0)
      full = true;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  // Initialize removes the flags it recognizes from the array and lowers n to match.
  benchmark::Initialize(&n, args.data());

  char tmpl[] = "/tmp/ordalis-bench-storage-XXXXXX";
  // A fresh directory per run holds the data dir and the SQLite file, and it is removed at the
  // end.
  const std::string dir = mkdtemp(tmpl);
  SetDataDir(dir);
  TLogSettings quiet;  // measure the layer, not the log sinks
  quiet.screen = quiet.file = quiet.graylog = llNone;
  ApplyLogSettings(quiet);

  std::vector<TBenchTarget> targets;
  {
    TBenchTarget t;
    t.kind = dbSQLite;
    t.def = "BenchSQLite";
    t.file = dir + "/ORDLS1700000000000V1.db";
    // t.key is what the bare SQLite connection passes to sqlite3_key. Our layer opens the same
    // file with the same key constant.
    t.key = SQLitePassword(t.file, kDefaultSQLiteKeyConstant);
    PrepareDBConnection_SQLite(t.file, t.def, kDefaultSQLiteKeyConstant);
    targets.push_back(t);
  }
  // PostgreSQL and MySQL run only when HOST and DB are set under their prefix. USER, PASSWORD and
  // PORT are read only in that case, and an unset PORT parses as 0.
  for (auto [kind, prefix] :
       {std::pair{dbPostgreSQL, "ORDALIS_TEST_PG_"}, std::pair{dbMySQL, "ORDALIS_TEST_MYSQL_"}}) {
    TBenchTarget t;
    t.kind = kind;
    t.def = std::string("Bench") + DBDriverDisplayName(kind);
    t.host = EnvOr(std::string(prefix) + "HOST");
    t.db = EnvOr(std::string(prefix) + "DB");
    if (t.host.empty() || t.db.empty()) {
      std::fprintf(stderr, "%s: no server in the environment, skipped\n",
                   DBDriverDisplayName(kind));
      continue;
    }
    t.user = EnvOr(std::string(prefix) + "USER");
    t.password = EnvOr(std::string(prefix) + "PASSWORD");
    t.port = static_cast<std::uint16_t>(std::atoi(EnvOr(std::string(prefix) + "PORT").c_str()));
    if (kind == dbPostgreSQL) {
      PrepareDBConnection_PG(t.db, t.def, t.host, t.port, t.user, t.password);
    } else {
      PrepareDBConnection_MySQL(t.db, t.def, t.host, t.port, t.user, t.password);
    }
    targets.push_back(t);
  }

  // Each target starts from empty tables before the comparisons.
  for (const TBenchTarget& t : targets) Setup(t);
  const char* driver_names[] = {"SQLite", "PostgreSQL", "MySQL"};
  // Sets the seconds per pair, which ORDALIS_BENCH_SECONDS can override. Interleaved splits this
  // time between the two sides.
  double seconds = 8;
  if (const char* s = std::getenv("ORDALIS_BENCH_SECONDS")) seconds = std::atof(s);
  std::printf("Our layer against the bare driver, interleaved, %.0f s per pair:\n", seconds);
  for (const TBenchTarget& t : targets) CompareWithBare(t, seconds);

  // Benchmarks run in registration order. For each driver, the indexed sizes run first and the run
  // without indexes runs last, after which that driver's indexes are gone.
  for (const TBenchTarget& t : targets) {
    const std::string d = driver_names[t.kind];
    auto* b = benchmark::RegisterBenchmark(("JournalLookup/" + d).c_str(), JournalLookup, &t);
    // Sizes are in ascending order, so EnsureRows only ever adds rows.
    b->Args({10000, 0})->Args({100000, 0});
    if (full) b->Args({1000000, 0});
    b->ArgNames({"rows", "noindex"})->Unit(benchmark::kMicrosecond)->MinTime(0.5);
    // Without the indexes, at the largest size (last for this driver: the indexes stay off).
    benchmark::RegisterBenchmark(("JournalLookup/" + d).c_str(), JournalLookup, &t)
        ->Args({full ? 1000000 : 100000, 1})
        ->ArgNames({"rows", "noindex"})
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
  }

  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nJournal lookup by register, shift and document number (time per lookup):\n");
  for (const TBenchTarget& t : targets) {
    const std::string d = driver_names[t.kind];
    const std::string prefix = "JournalLookup/" + d + "/rows:";
    // The time per lookup at 10 000 indexed rows is the base of each ratio.
    const double base = reporter.rate[prefix + "10000/noindex:0"];
    for (long rows : {10000L, 100000L, 1000000L}) {
      for (int noindex : {0, 1}) {
        // The map's operator[] yields 0 for runs that never happened, such as 1 000 000 rows
        // without --full or no indexes at smaller sizes. The check below skips those.
        const double r =
            reporter.rate[prefix + std::to_string(rows) + "/noindex:" + std::to_string(noindex)];
        if (r > 0 && base > 0) {
          // The factor base / r is the time per lookup relative to 10 000 rows; for example, 20 us
          // against a base of 10 us prints x2.00.
          std::printf("  %-11s %8ld rows %-16s %10.1f us  (x%.2f of 10 000 rows)\n", d.c_str(),
                      rows, noindex ? "without indexes" : "", 1e6 / r, base / r);
        }
      }
    }
  }
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
