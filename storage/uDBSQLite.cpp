// The SQLite driver: an AES-256 encrypted file through SQLCipher.
//
// Opening a keyed connection runs the key derivation (tens of milliseconds), so handles
// live in the definition's pool. Writers of one process starve one another inside SQLite's
// own busy waits; every statement that writes therefore runs behind one lock per file.
//
// Transactions of every handle of one file run on one connection of the process, the
// file's writer. A connection drops its whole page cache whenever another connection has
// written (and every page read again is decrypted again), so transactions spread over the
// pool's handles found every page cold; on the writer the pages they touch stay warm while
// the other handles read. Statements outside a transaction run on the handle's own
// connection (a key read back with last_insert_rowid() stays on the connection that wrote
// it), except reads that find the writer free: those run on the writer's warm pages, and
// give way to the own connection when they run long.
//
// Transactions that queue for the write lock share commits: one that ends while another
// waits leaves its work in the writer's open transaction (each runs inside a savepoint of
// it, so a failing one undoes only its own work) and hands the lock on; the last of such a
// batch commits for all, and every one of them learns the outcome. The lock is thus held
// for one COMMIT, and the pages that several of them change are written to the log once.
//
// Commits write the write-ahead log without waiting for the disk (synchronous = NORMAL);
// the log is synced after the write lock is given back, so the next writer works while
// this one waits for the disk. Commits are numbered in their order; one sync at a time runs
// per log (a lone commit's on its own thread, else back to back on a thread of the log's
// own) and covers every commit numbered before it started (group commit). A caller goes
// on only once its commit is on disk (or takes that wait with it, CommitLater); a commit a
// failed sync should have covered fails too.
#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "uDBDriver.h"
#include "uSQLCipherCrypto.h"
#include "uSQLiteVfs.h"

namespace ordalis {

namespace {

class TSQLiteLink;

// The transactions that one commit makes durable together. A transaction that ends while
// others wait for the write lock does not commit on its own: it leaves its work in the
// writer's open transaction, hands the lock to the next waiting transaction and waits; the
// last of them commits for all. Lives under its gate's mutex.
struct TBatch {
  std::shared_ptr<TSQLiteLink> writer;  // the connection whose transaction it is
  int parked = 0;                       // transactions waiting for its commit
  bool settled = false;                 // committed or failed; what follows is set
  std::string failure;                  // why it failed; empty when committed
  std::uint64_t number = 0;             // its number in the log's commit order
  std::condition_variable settled_cv;
};

// The write lock of one file: held while a writing statement steps, and by a transaction
// from its first statement to its end. Lockable, for statements outside transactions and
// reads on the writer; transactions take it through LockForTransaction, which may hand
// them an open batch to join instead.
class TWriteGate {
 public:
  // Transactions in one commit at most: the first of them waits for the others' work.
  static constexpr int kMaxBatch = 8;

  void lock() {
    std::unique_lock l(mu_);
    ++plain_waiting_;
    plain_cv_.wait(l, [&] { return !held_; });
    --plain_waiting_;
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    ReleaseLocked();
  }

  // A transaction's turn: the open batch it was handed to join, or nullptr when it took
  // the free lock and opens a transaction of its own.
  std::shared_ptr<TBatch> LockForTransaction() {
    std::unique_lock l(mu_);
    ++tx_waiting_;
    tx_cv_.wait(l, [&] { return handing_ || !held_; });
    --tx_waiting_;
    if (handing_) {
      handing_ = false;
      return batch_;
    }
    held_ = true;
    return nullptr;
  }

  // A transaction that ends with its work in `writer`'s open transaction: when another
  // transaction waits and the batch has room, it is parked in the batch (returned) and
  // the lock goes to the waiting one; else nullptr, and the caller commits.
  std::shared_ptr<TBatch> ParkIfWanted(const std::shared_ptr<TSQLiteLink>& writer) {
    std::lock_guard l(mu_);
    if (tx_waiting_ == 0 || (batch_ && batch_->parked + 1 >= kMaxBatch)) return nullptr;
    if (!batch_) {
      batch_ = std::make_shared<TBatch>();
      batch_->writer = writer;
    }
    ++batch_->parked;
    HandLocked();
    return batch_;
  }

  // A transaction that ends without parking (it rolled back): the lock goes on to a
  // waiting transaction when a batch is open, or is released when none is. False when a
  // batch is open and no transaction waits: the caller commits it (CommitBatch).
  bool PassOn() {
    std::lock_guard l(mu_);
    if (batch_ && tx_waiting_ == 0) return false;
    if (batch_)
      HandLocked();
    else
      ReleaseLocked();
    return true;
  }

  // The open batch, closed to newcomers: its commit is under way (nullptr when none).
  std::shared_ptr<TBatch> TakeBatch() {
    std::lock_guard l(mu_);
    return std::exchange(batch_, nullptr);
  }

  // Ends a batch taken by TakeBatch (or none) with the commit's outcome, wakes the
  // transactions parked in it and releases the lock.
  void Settle(const std::shared_ptr<TBatch>& batch, std::string failure, std::uint64_t number) {
    std::lock_guard l(mu_);
    if (batch) {
      batch->settled = true;
      batch->failure = std::move(failure);
      batch->number = number;
      batch->settled_cv.notify_all();
    }
    ReleaseLocked();
  }

  // Waits until the batch a transaction parked in is settled.
  void WaitSettled(TBatch& batch) {
    std::unique_lock l(mu_);
    batch.settled_cv.wait(l, [&] { return batch.settled; });
  }

 private:
  void HandLocked() {
    handing_ = true;
    tx_cv_.notify_one();
  }
  void ReleaseLocked() {
    held_ = false;
    if (tx_waiting_ > 0) tx_cv_.notify_one();
    if (plain_waiting_ > 0) plain_cv_.notify_one();
  }

  std::mutex mu_;  // guards what follows
  std::condition_variable plain_cv_, tx_cv_;
  bool held_ = false;
  bool handing_ = false;  // the lock is held for the next waiting transaction, to join batch_
  int plain_waiting_ = 0, tx_waiting_ = 0;
  std::shared_ptr<TBatch> batch_;  // open: its transactions' work is in the writer, uncommitted
};

// Objects kept one per file and key, each alive while a handle of that file holds it.
template <typename T>
class TPerFile {
 public:
  // The file's object; `make` makes it when there is none (under the registry's mutex).
  template <typename TMake>
  std::shared_ptr<T> Get(const TDBParams& p, TMake make) {
    std::lock_guard lock(mutex_);
    auto& slot = items_[{p.file, p.key}];
    if (auto item = slot.lock()) return item;
    std::shared_ptr<T> item = make();
    slot = item;
    return item;
  }
  // The next Get makes a new object, unless `item` is no longer the file's.
  void Forget(const TDBParams& p, const T* item) {
    std::lock_guard lock(mutex_);
    auto it = items_.find({p.file, p.key});
    if (it != items_.end() && it->second.lock().get() == item) items_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<T>> items_;
};

TPerFile<TWriteGate> g_gates;

std::shared_ptr<TWriteGate> GateOf(const TDBParams& p) {
  return g_gates.Get(p, [] { return std::make_shared<TWriteGate>(); });
}

// Prepared statements kept per connection; beyond this many the cache starts over. The
// file's writer keeps the statements of every handle's transactions and warm reads.
constexpr std::size_t kStatementCacheSize = 128;
// Steps of SQLite's machine a read may take on the writer (tens of microseconds; a lookup
// by an index takes a few hundred).
constexpr int kWarmReadBudget = 20000;

// The page size each file was found with, so that a file of an earlier version costs the
// second key derivation once per process rather than at every connection.
std::mutex g_page_sizes_mutex;
std::map<std::string, int> g_page_sizes;

// The page size to try first: the one the file was found with, else the current one (a new
// or empty file is made with it).
int PageSizeToTry(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) return kSQLitePageSize;
  std::lock_guard lock(g_page_sizes_mutex);
  const auto it = g_page_sizes.find(file);
  return it != g_page_sizes.end() ? it->second : kSQLitePageSize;
}

void RememberPageSize(const std::string& file, int page_size) {
  std::lock_guard lock(g_page_sizes_mutex);
  g_page_sizes[file] = page_size;
}

// SQLite counts every allocation under one process-wide lock unless told otherwise before
// its first use; nothing here reads those counts, and with many threads in the driver that
// lock was contended on every allocation. The page encryption routines and the file layer
// are put in place before the first connection as well.
void ConfigureSQLiteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlcipher_crypto::Install();
    SQLiteFileLayer();
  });
}

// One SQLite connection with its prepared statements.
class TSQLiteLink {
 public:
  explicit TSQLiteLink(const TDBParams& p) : file_(p.file) {
    ConfigureSQLiteOnce();
    // A file of an earlier version has the smaller pages; the first read tells, since a
    // page read at the wrong size fails its check like a wrong key does.
    const int first = PageSizeToTry(p.file);
    try {
      Open(p, first);
    } catch (const EDBError&) {
      if (!unreadable_) throw;
      Open(p, first == kSQLitePageSize ? kSQLiteOldPageSize : kSQLitePageSize);
    }
    RememberPageSize(p.file, page_size_);
    try {
      Exec(kSQLiteCacheSizeSQL);
      Exec("PRAGMA locking_mode = NORMAL;");
      Exec("PRAGMA synchronous = NORMAL;");
      Exec("PRAGMA journal_mode = WAL;");
    } catch (...) {
      sqlite3_close_v2(db_);
      throw;
    }
  }

  TSQLiteLink(const TSQLiteLink&) = delete;
  TSQLiteLink& operator=(const TSQLiteLink&) = delete;
  ~TSQLiteLink() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st.stmt);
    for (sqlite3_stmt* st : {begin_, commit_, savepoint_, release_, rollback_to_})
      sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
  }

  bool IsCached(const std::string& sql) const { return cache_.count(sql) > 0; }

  // Runs one statement. `keep` keeps it prepared. With a `gate` a statement that writes
  // takes the file's write lock for its steps; true when it did.
  bool Run(const std::string& sql, const std::vector<TDBValue>& params, TDBQuery::TResult& out,
           bool keep, TWriteGate* gate) {
    TReset reset = Statement(sql, keep);
    Bind(reset.s, params);
    std::unique_lock<TWriteGate> write_lock;
    if (gate != nullptr && !sqlite3_stmt_readonly(reset.s)) write_lock = std::unique_lock(*gate);
    if (Steps(reset.s, out) != SQLITE_DONE) Fail("step");
    return write_lock.owns_lock();
  }

  // Runs a statement that only reads; the caller holds the write lock (the connection is
  // the file's writer). False, with `out` untouched, when the statement would write or is
  // still running after about `budget` steps of SQLite's machine: the caller runs it on
  // another connection then, so that a long read never keeps the writers waiting.
  bool TryRead(const std::string& sql, const std::vector<TDBValue>& params, TDBQuery::TResult& out,
               bool keep, int budget) {
    TReset reset = Statement(sql, keep);
    if (!sqlite3_stmt_readonly(reset.s)) return false;
    Bind(reset.s, params);
    int left = budget / kProgressPeriod;
    sqlite3_progress_handler(
        db_, kProgressPeriod, [](void* p) { return --*static_cast<int*>(p) < 0 ? 1 : 0; }, &left);
    TDBQuery::TResult rows;
    const int rc = Steps(reset.s, rows);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    if (rc == SQLITE_INTERRUPT) return false;
    if (rc != SQLITE_DONE) Fail("step");
    out = std::move(rows);
    return true;
  }

  // Transaction control; the caller holds the write lock. These stay prepared: every
  // document runs them twice.
  void Begin() { Step(begin_, "BEGIN IMMEDIATE;", "begin"); }
  void Commit() { Step(commit_, "COMMIT;", "commit"); }
  // False when the connection could not leave its transaction.
  bool Rollback() noexcept {
    return sqlite3_get_autocommit(db_) != 0 ||
           sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // One transaction's part of a batch in the open transaction: begun, kept, or undone
  // (false when it could not be).
  void BeginPart() { Step(savepoint_, "SAVEPOINT ordalis_part;", "begin"); }
  void KeepPart() { Step(release_, "RELEASE ordalis_part;", "commit"); }
  bool UndoPart() noexcept {
    try {
      Step(rollback_to_, "ROLLBACK TO ordalis_part;", "rollback");
      Step(release_, "RELEASE ordalis_part;", "rollback");
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  struct TCached {
    sqlite3_stmt* stmt;
  };
  static constexpr int kProgressPeriod = 100;  // machine steps between budget checks

  // A statement prepared for one run: reset and kept, or finalized, at the end of it.
  struct TReset {
    sqlite3_stmt* s;
    bool cached;
    TReset(sqlite3_stmt* stmt, bool keep) : s(stmt), cached(keep) {}
    TReset(const TReset&) = delete;
    TReset& operator=(const TReset&) = delete;
    ~TReset() {
      if (cached) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      } else
        sqlite3_finalize(s);
    }
  };

  TReset Statement(const std::string& sql, bool keep) {
    auto it = cache_.find(sql);
    const bool cache = it != cache_.end() || keep;
    return TReset(it != cache_.end() ? it->second.stmt : Prepare(sql, cache), cache);
  }

  void Bind(sqlite3_stmt* stmt, const std::vector<TDBValue>& params) {
    const int nparams = sqlite3_bind_parameter_count(stmt);
    for (int i = 0; i < nparams && i < static_cast<int>(params.size()); ++i)
      Bind(stmt, i + 1, params[i]);
  }

  // Steps the statement to its end, filling `out`; the last step's code.
  int Steps(sqlite3_stmt* stmt, TDBQuery::TResult& out) {
    int ncols = -1;  // known after the first step: a changed table re-prepares the statement there
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return rc;
      if (ncols < 0) {
        ncols = sqlite3_column_count(stmt);
        for (int c = 0; c < ncols; ++c) out.columns.emplace_back(sqlite3_column_name(stmt, c));
      }
      if (rc == SQLITE_DONE) break;
      auto& row = out.rows.emplace_back(ncols);
      for (int c = 0; c < ncols; ++c) Read(stmt, c, row[c]);
    }
    out.rows_affected = ncols == 0 ? sqlite3_changes(db_) : 0;
    return SQLITE_DONE;
  }

  // Opens and keys the connection with pages of `page_size` bytes and reads page 1: a file
  // made with another key or page size (or no SQLite file at all) fails here, before
  // anything could be written to it.
  void Open(const TDBParams& p, int page_size) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    try {
      if (sqlite3_open_v2(p.file.c_str(), &db_, flags, SQLiteFileLayer()) != SQLITE_OK) {
        Fail("open");
      }
      if (sqlite3_key(db_, p.key.data(), static_cast<int>(p.key.size())) != SQLITE_OK) {
        Fail("key");
      }
      Exec(("PRAGMA cipher_page_size = " + std::to_string(page_size) + ";").c_str());
      // Another connection making the file has it locked for a moment.
      sqlite3_busy_timeout(db_, 5000);
      unreadable_ = false;
      if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
        unreadable_ = sqlite3_errcode(db_) == SQLITE_NOTADB;
        Fail("open");
      }
      page_size_ = page_size;
    } catch (...) {
      if (db_) sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }

  [[noreturn]] void Fail(const char* what) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    throw EDBError("SQLite " + std::string(what) + " (" + file_ + "): " + msg);
  }

  // Runs a statement without rows, prepared at its first use and kept.
  void Step(sqlite3_stmt*& stmt, const char* sql, const char* what) {
    if (!stmt && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) Fail(what);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) Fail(what);
  }

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("open");
  }

  sqlite3_stmt* Prepare(const std::string& sql, bool cache) {
    const std::string native =
        ConvertPlaceholders(sql, TPlaceholderStyle::kNumberedQuestion, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, native.c_str(), static_cast<int>(native.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      Fail("prepare");
    }
    if (!stmt) throw EDBError("SQLite prepare: empty statement");
    if (cache) {
      if (cache_.size() >= kStatementCacheSize) {
        for (auto& [s, st] : cache_) sqlite3_finalize(st.stmt);
        cache_.clear();
      }
      cache_.emplace(sql, TCached{stmt});
    }
    return stmt;
  }

  void Bind(sqlite3_stmt* stmt, int idx, const TDBValue& v) {
    int rc = SQLITE_OK;
    switch (v.kind) {
      case TDBValue::vNull:
        rc = sqlite3_bind_null(stmt, idx);
        break;
      case TDBValue::vInt:
        rc = sqlite3_bind_int64(stmt, idx, v.i);
        break;
      case TDBValue::vText:
        rc = sqlite3_bind_text(stmt, idx, v.s.data(), static_cast<int>(v.s.size()),
                               SQLITE_TRANSIENT);
        break;
      case TDBValue::vDateTime: {
        const std::string t = FormatDBDateTime(TDateTime::FromMs(v.i));
        rc = sqlite3_bind_text(stmt, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        break;
      }
      case TDBValue::vBlob:
        rc = sqlite3_bind_blob(stmt, idx, v.s.data(), static_cast<int>(v.s.size()),
                               SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) Fail("bind");
  }

  static void Read(sqlite3_stmt* stmt, int c, TDBValue& v) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL:
        v.kind = TDBValue::vNull;
        break;
      case SQLITE_INTEGER:
        v.kind = TDBValue::vInt;
        v.i = sqlite3_column_int64(stmt, c);
        break;
      case SQLITE_FLOAT: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, c));
        v.kind = TDBValue::vText;
        v.s = buf;
        break;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt, c);
        v.kind = TDBValue::vBlob;
        v.s.assign(static_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
        break;
      }
      default: {
        const unsigned char* p = sqlite3_column_text(stmt, c);
        v.kind = TDBValue::vText;
        v.s.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
        break;
      }
    }
  }

  std::string file_;
  sqlite3* db_ = nullptr;
  int page_size_ = 0;
  bool unreadable_ = false;  // the last Open failed at page 1's check (key or page size)
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* savepoint_ = nullptr;
  sqlite3_stmt* release_ = nullptr;
  sqlite3_stmt* rollback_to_ = nullptr;
  std::unordered_map<std::string, TCached> cache_;
};

// The writers, one per file and key.
TPerFile<TSQLiteLink> g_writers;

std::shared_ptr<TSQLiteLink> FileWriter(const TDBParams& p) {
  return g_writers.Get(p, [&p] { return std::make_shared<TSQLiteLink>(p); });
}

// The group commit of one write-ahead log, shared by every handle of its file. A commit
// that finds no sync running syncs at once on its own thread; commits that come while one
// runs are taken by a thread of the log's own, which starts the next sync as soon as the
// running one ends. Each sync covers every commit written before it started and wakes
// exactly the commits it covered, so no sync waits for a committer to be woken and
// scheduled before it can start.
struct TLogSync {
  // A commit waiting to be on disk (on its thread's stack while it waits).
  struct TWaiter {
    explicit TWaiter(std::uint64_t m) : mine(m) {}
    std::uint64_t mine;
    bool done = false;
    std::condition_variable woken;
  };
  explicit TLogSync(std::string log) : wal(std::move(log)) {}
  const std::string wal;
  std::atomic<std::uint64_t> written{0};  // commits numbered so far (under the write lock)
  std::mutex mutex;                       // guards what follows
  std::condition_variable wanted;         // a commit waits: wakes the syncer
  std::vector<TWaiter*> waiters;          // commits not on disk yet
  std::uint64_t synced = 0;               // commits up to this number are on disk
  std::uint64_t failed_upto = 0;          // ... and up to this one a sync failed
  std::string failure;
  bool syncing = false;  // a sync runs
  bool syncer = false;   // the syncing thread runs
};

// Makes what was committed to the log durable. A log that is gone was checkpointed into
// the file, which SQLite synced then.
void SyncLogFile(const std::string& wal) {
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw EDBError("SQLite sync (" + wal + "): " + std::strerror(errno));
  }
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw EDBError("SQLite sync (" + wal + "): " + std::strerror(err));
}

// One sync of the log, covering every commit written before it starts; `lock` holds the
// log's mutex and is released while the disk works.
void SyncOnce(TLogSync& s, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t target = s.written.load();
  s.syncing = true;
  lock.unlock();
  bool ok = true;
  std::string failure;
  try {
    CheckStatementFault("SYNC");
    SyncLogFile(s.wal);
  } catch (const std::exception& e) {
    ok = false;
    failure = e.what();
  }
  lock.lock();
  s.syncing = false;
  if (ok) {
    s.synced = std::max(s.synced, target);
  } else {
    // Whatever was written before the failure counts as lost: those commits fail too.
    s.failed_upto = std::max(s.failed_upto, s.written.load());
    s.failure = std::move(failure);
  }
  const std::uint64_t settled = std::max(s.synced, s.failed_upto);
  auto keep = std::remove_if(s.waiters.begin(), s.waiters.end(), [&](TLogSync::TWaiter* w) {
    if (w->mine > settled) return false;
    w->done = true;
    w->woken.notify_one();
    return true;
  });
  s.waiters.erase(keep, s.waiters.end());
  if (!s.waiters.empty()) s.wanted.notify_one();  // the syncer takes the commits that came
}

bool SyncPending(const TLogSync& s) { return !s.waiters.empty(); }

// The syncing thread of one log; it ends after a while without commits to sync.
void RunSyncer(std::shared_ptr<TLogSync> log) {
  constexpr auto kIdleLimit = std::chrono::seconds(2);
  TLogSync& s = *log;
  std::unique_lock lock(s.mutex);
  while (s.wanted.wait_for(lock, kIdleLimit, [&] { return SyncPending(s) && !s.syncing; })) {
    SyncOnce(s, lock);
  }
  s.syncer = false;
}

// Makes sure the log has its syncing thread, for a commit that came while a sync runs (the
// end of that sync wakes the thread); false when no thread can be started.
bool EnsureSyncer(const std::shared_ptr<TLogSync>& log) {
  if (log->syncer) return true;
  try {
    std::thread(RunSyncer, log).detach();
    log->syncer = true;
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Makes commit number `mine` durable: by the first sync that starts after it. With no
// sync running this thread runs it at once, so a lone commit waits for no other thread;
// while one runs, the log's syncing thread runs the next.
void SyncLogUpTo(const std::shared_ptr<TLogSync>& log, std::uint64_t mine) {
  TLogSync& s = *log;
  std::unique_lock lock(s.mutex);
  if (mine > std::max(s.synced, s.failed_upto)) {
    if (!s.syncing) {
      SyncOnce(s, lock);
    } else {
      TLogSync::TWaiter me{mine};
      s.waiters.push_back(&me);
      if (!EnsureSyncer(log)) {
        // No thread to be had: this commit's thread syncs once the running sync ends.
        while (!me.done) {
          if (s.syncing) {
            me.woken.wait_for(lock, std::chrono::milliseconds(1));
          } else {
            SyncOnce(s, lock);
          }
        }
      }
      me.woken.wait(lock, [&] { return me.done; });
    }
  }
  if (mine <= s.failed_upto) throw EDBError(s.failure);
}

std::mutex g_syncs_mutex;
std::map<std::string, std::shared_ptr<TLogSync>> g_syncs;

std::shared_ptr<TLogSync> LogSyncOf(const std::string& wal) {
  std::lock_guard lock(g_syncs_mutex);
  auto& slot = g_syncs[wal];
  if (!slot) slot = std::make_shared<TLogSync>(wal);
  return slot;
}

// A writer that could not leave a transaction is given up: the next transaction opens another.
void ForgetWriter(const TDBParams& p, const TSQLiteLink* writer) { g_writers.Forget(p, writer); }

class TSQLiteHandle final : public TDBHandle {
 public:
  explicit TSQLiteHandle(const TDBParams& p)
      : params_(p), sync_(LogSyncOf(p.file + "-wal")), gate_(GateOf(p)), own_(p) {}

  TDBDriverKind Kind() const override { return dbSQLite; }

  void Execute(const std::string& sql, const std::vector<TDBValue>& params,
               TDBQuery::TResult& out) override {
    if (in_transaction) {
      if (!holding_) BeginNow();
      // The writer is this handle's while the write lock is held.
      const bool keep = writer_->IsCached(sql) || KeepPrepared(sql);
      writer_->Run(sql, params, out, keep, nullptr);
      return;
    }
    const bool keep = own_.IsCached(sql) || KeepPrepared(sql);
    if (WarmRead(sql, params, out, keep)) return;
    if (own_.Run(sql, params, out, keep, gate_.get())) SyncLog();
  }

  // A transaction takes the file's write lock from its first statement to its end: BEGIN
  // IMMEDIATE takes the file's write lock at once, so a transaction never fails half-way
  // on a lock held by another handle of this process. Both wait for the first statement:
  // what the caller prepares before it is made while other writers write.
  void Begin() override { in_transaction = true; }

  // Ends with the transaction durable, or raises.
  void Commit() override {
    if (const std::uint64_t mine = CommitToLog()) SyncUpTo(mine);
  }

  // Ends with the transaction committed; the wait for the disk is the caller's.
  std::function<void()> CommitLater() override {
    const std::uint64_t mine = CommitToLog();
    if (mine == 0) return {};
    return [log = sync_, mine] { SyncLogUpTo(log, mine); };
  }

 private:
  // Commits to the log; the commit's number, whose sync makes it durable (0: nothing was
  // written). Raises when the commit failed. While other transactions wait for the lock,
  // the work stays in the writer's open transaction and the first waiting one goes on in it
  // (a batch); the last of the batch commits for all of them, and each returns once that
  // commit is made, or raises when it failed.
  std::uint64_t CommitToLog() {
    if (!holding_) {  // no statement ran: nothing to commit
      in_transaction = false;
      return 0;
    }
    if (joined_) writer_->KeepPart();  // raises with the lock held: the caller rolls back
    if (writer_->InTransaction()) {
      if (const std::shared_ptr<TBatch> batch = gate_->ParkIfWanted(writer_)) {
        Leave();
        gate_->WaitSettled(*batch);
        if (!batch->failure.empty()) throw EDBError(batch->failure);
        return batch->number;
      }
    }
    std::exception_ptr failure;
    const std::uint64_t mine = CommitBatch(gate_->TakeBatch(), &failure);
    Leave();
    if (failure) std::rethrow_exception(failure);
    return mine;
  }

 public:
  // Undoes this transaction's work only; a batch it was part of goes on without it.
  void Rollback() noexcept override {
    if (in_transaction && holding_) {
      if (joined_ && writer_->UndoPart() && writer_->InTransaction()) {
        LeaveBatch();
      } else {
        // Alone, or the batch's transaction is lost with this one: all of it is undone.
        const std::shared_ptr<TBatch> batch = gate_->TakeBatch();
        RollbackWriter();
        gate_->Settle(batch, "SQLite: the transaction was rolled back with another one", 0);
      }
    }
    Leave();
  }

 private:
  // Opens the transaction at its first statement, or joins the batch it is handed.
  void BeginNow() {
    std::shared_ptr<TBatch> batch = gate_->LockForTransaction();
    holding_ = true;
    joined_ = batch != nullptr;
    try {
      if (joined_) {
        writer_ = batch->writer;
        writer_->BeginPart();
      } else {
        // The current writer: one given up since this handle last wrote is not used again.
        writer_ = FileWriter(params_);
        writer_->Begin();
      }
    } catch (...) {
      if (joined_ && writer_->InTransaction()) {
        LeaveBatch();  // nothing of this transaction was begun
        Leave();
      } else {
        Rollback();
      }
      throw;
    }
  }

  // The batch goes on without this transaction: with the next one waiting, else it is
  // committed for the transactions parked in it.
  void LeaveBatch() noexcept {
    if (!gate_->PassOn()) CommitBatch(gate_->TakeBatch(), nullptr);
  }

  // Commits the writer's transaction: `batch`'s parked transactions and the caller's work.
  // Settles the batch and releases the lock; the commit's number, or 0 with `failure` set
  // when it failed (then everything is rolled back).
  std::uint64_t CommitBatch(const std::shared_ptr<TBatch>& batch,
                            std::exception_ptr* failure) noexcept {
    std::string text;
    try {
      writer_->Commit();
      const std::uint64_t mine = ++sync_->written;  // numbered in commit order
      gate_->Settle(batch, {}, mine);
      return mine;
    } catch (const std::exception& e) {
      text = e.what();
      if (failure != nullptr) *failure = std::current_exception();
    }
    RollbackWriter();
    gate_->Settle(batch, text, 0);
    return 0;
  }

  // Leaves the writer's transaction; a writer that cannot is given up (and this handle
  // with it).
  void RollbackWriter() noexcept {
    if (writer_->Rollback()) return;
    ForgetWriter(params_, writer_.get());
    writer_.reset();
    broken = true;
  }

  // This handle is out of the transaction (the lock is passed on or released already).
  void Leave() noexcept {
    in_transaction = false;
    holding_ = false;
    joined_ = false;
  }

  // A read that finds the write lock free runs on the file's writer, whose page cache the
  // writes keep warm; this handle's own connection would find every page cold after any
  // write and read and decrypt it again. A read that would take long goes back to the own
  // connection. Reads of the connection's own state (the key of its last insert) stay.
  bool WarmRead(const std::string& sql, const std::vector<TDBValue>& params, TDBQuery::TResult& out,
                bool keep) {
    if (!IsPlainSelect(sql)) return false;
    TSQLiteLink& writer = Writer();
    std::unique_lock lock(*gate_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return writer.TryRead(sql, params, out, keep || writer.IsCached(sql), kWarmReadBudget);
  }

  // The file's writer, taken at the first transaction or warm read.
  TSQLiteLink& Writer() {
    if (!writer_) writer_ = FileWriter(params_);
    return *writer_;
  }

  static bool IsPlainSelect(const std::string& sql) {
    const std::size_t start = sql.find_first_not_of(" \t\r\n(");
    return start != std::string::npos && sql.size() - start > 6 &&
           strncasecmp(sql.c_str() + start, "SELECT", 6) == 0 &&
           sql.find("last_insert_rowid") == std::string::npos &&
           sql.find("changes(") == std::string::npos;
  }

  void SyncLog() { SyncLogFile(sync_->wal); }

  void SyncUpTo(std::uint64_t mine) { SyncLogUpTo(sync_, mine); }

  TDBParams params_;
  std::shared_ptr<TLogSync> sync_;
  std::shared_ptr<TWriteGate> gate_;
  TSQLiteLink own_;
  std::shared_ptr<TSQLiteLink> writer_;  // taken at the first transaction or warm read
  bool holding_ = false;  // the write lock is this transaction's, from its first statement
  bool joined_ = false;   // ... handed over with a batch: its work is a part of the batch's
};

}  // namespace

std::unique_ptr<TDBHandle> OpenSQLiteHandle(const TDBParams& p) {
  return std::make_unique<TSQLiteHandle>(p);
}

}  // namespace ordalis
