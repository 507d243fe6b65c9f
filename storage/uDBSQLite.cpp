// The SQLite driver: an AES-256 encrypted file through SQLCipher.
//
// Opening a keyed connection runs the key derivation (tens of milliseconds), so handles
// live in the definition's pool. Writers of one process starve one another inside SQLite's
// own busy waits; every statement that writes therefore runs behind one process-wide lock.
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <unordered_map>

#include "uDBDriver.h"

namespace ordalis {

namespace {

std::mutex g_sqlite_write_mutex;  // held while a writing statement steps

// Prepared statements kept per handle; beyond this many the cache starts over.
constexpr std::size_t kStatementCacheSize = 64;

class TSQLiteHandle final : public TDBHandle {
 public:
  explicit TSQLiteHandle(const TDBParams& p) : file_(p.file) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    try {
      if (sqlite3_open_v2(p.file.c_str(), &db_, flags, nullptr) != SQLITE_OK) Fail("open");
      if (sqlite3_key(db_, p.key.data(), static_cast<int>(p.key.size())) != SQLITE_OK) {
        Fail("key");
      }
      // The first read decrypts page 1: a file made with another key (or no SQLite file at
      // all) fails here, before anything could be written to it.
      Exec("SELECT count(*) FROM sqlite_master;");
      sqlite3_busy_timeout(db_, 5000);
      Exec("PRAGMA cache_size = 20000;");
      Exec("PRAGMA locking_mode = NORMAL;");
      Exec("PRAGMA synchronous = FULL;");
      Exec("PRAGMA journal_mode = WAL;");
    } catch (...) {
      if (db_) sqlite3_close_v2(db_);
      throw;
    }
  }

  ~TSQLiteHandle() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st.stmt);
    if (db_) sqlite3_close_v2(db_);
  }

  TDBDriverKind Kind() const override { return dbSQLite; }

  void Execute(const std::string& sql, const std::vector<TDBValue>& params,
               TDBQuery::TResult& out) override {
    auto it = cache_.find(sql);
    const bool cache = it != cache_.end() || KeepPrepared(sql);
    sqlite3_stmt* stmt = it != cache_.end() ? it->second.stmt : Prepare(sql, cache);
    struct TReset {
      sqlite3_stmt* s;
      bool cached;
      ~TReset() {
        if (cached) {
          sqlite3_reset(s);
          sqlite3_clear_bindings(s);
        } else
          sqlite3_finalize(s);
      }
    } reset{stmt, cache};

    const int nparams = sqlite3_bind_parameter_count(stmt);
    for (int i = 0; i < nparams && i < static_cast<int>(params.size()); ++i)
      Bind(stmt, i + 1, params[i]);

    // Inside a transaction the handle already holds the write lock from Begin on.
    std::unique_lock<std::mutex> write_lock;
    if (!in_transaction && !sqlite3_stmt_readonly(stmt))
      write_lock = std::unique_lock(g_sqlite_write_mutex);

    int ncols = -1;  // known after the first step: a changed table re-prepares the statement there
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail("step");
      if (ncols < 0) {
        ncols = sqlite3_column_count(stmt);
        for (int c = 0; c < ncols; ++c) out.columns.emplace_back(sqlite3_column_name(stmt, c));
      }
      if (rc == SQLITE_DONE) break;
      auto& row = out.rows.emplace_back(ncols);
      for (int c = 0; c < ncols; ++c) Read(stmt, c, row[c]);
    }
    out.rows_affected = ncols == 0 ? sqlite3_changes(db_) : 0;
  }

  // A transaction takes the process-wide write lock for its whole length: BEGIN IMMEDIATE
  // takes the file's write lock at once, so a transaction never fails half-way on a lock
  // held by another handle of this process.
  void Begin() override {
    tx_lock_ = std::unique_lock(g_sqlite_write_mutex);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      tx_lock_.unlock();
      Fail("begin");
    }
    in_transaction = true;
  }

  void Commit() override {
    if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("commit");
    in_transaction = false;
    tx_lock_.unlock();
  }

  void Rollback() noexcept override {
    if (in_transaction && sqlite3_get_autocommit(db_) == 0 &&
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      broken = true;
    }
    in_transaction = false;
    if (tx_lock_.owns_lock()) tx_lock_.unlock();
  }

 private:
  struct TCached {
    sqlite3_stmt* stmt;
  };

  [[noreturn]] void Fail(const char* what) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    throw EDBError("SQLite " + std::string(what) + " (" + file_ + "): " + msg);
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
  std::unique_lock<std::mutex> tx_lock_;  // held from Begin to Commit or Rollback
  std::unordered_map<std::string, TCached> cache_;
};

}  // namespace

std::unique_ptr<TDBHandle> OpenSQLiteHandle(const TDBParams& p) {
  return std::make_unique<TSQLiteHandle>(p);
}

}  // namespace ordalis
