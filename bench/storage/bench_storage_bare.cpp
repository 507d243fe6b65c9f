// The bare driver side of the benchmark: each driver's own API, statements prepared once,
// the same texts and settings as the service's.
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "bench_storage.h"

namespace ordalis::bench {

namespace {

// Formats the time as local date and time with milliseconds, the text that SQLite and PostgreSQL
// receive. For example, a value whose last three digits are 234 ends in .234.
std::string DateText(std::int64_t unix_ms) {
  std::time_t t = unix_ms / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return buf;
}

// --- SQLCipher ------------------------------------------------------------------------

class TBareSQLite final : public TBareDriver {
 public:
  // Opens without SQLite's internal mutex and with a private cache. This connection is used by one
  // thread and shares no cache with our layer's connections.
  explicit TBareSQLite(const TBenchTarget& t) {
    sqlite3_open_v2(
        t.file.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
        nullptr);
    sqlite3_key(db_, t.key.data(), static_cast<int>(t.key.size()));
    // Waits up to 5000 ms for locks held by other connections on the same file instead of failing
    // at once.
    sqlite3_busy_timeout(db_, 5000);
    const std::string pages = "PRAGMA cipher_page_size = " + std::to_string(kSQLitePageSize) + ";";
    // Applies page size, cache size, locking, synchronous and WAL settings in this order, throwing
    // on the first failure.
    for (const char* p :
         {pages.c_str(), kSQLiteCacheSizeSQL, "PRAGMA locking_mode = NORMAL;",
          "PRAGMA synchronous = FULL;", "PRAGMA journal_mode = WAL;"}) {
      if (sqlite3_exec(db_, p, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
    }
    // The statements are prepared once and reused through reset, so each call pays only for
    // binding and stepping.
    insert_ = Prepare(
        "INSERT INTO \"operations\" (\"request_date\", \"command\", \"operation\", "
        "\"is_offline\", \"is_processed\", \"kkm_id\", \"fr_shift_number\", "
        "\"shift_document_number\", \"req_num\", \"request_data\" ) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10); ");
    key_ = Prepare("SELECT last_insert_rowid() as inserted_id;");
    update_ = Prepare("UPDATE \"TTestObject\" SET \"Object\" = ?1 WHERE \"ID\" = ?2 ;");
  }
  ~TBareSQLite() override {
    for (auto* s : {insert_, key_, update_}) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  std::int64_t InsertJournal(std::int64_t when_ms, const std::string& blob) override {
    const std::string date = DateText(when_ms);
    // SQLITE_TRANSIENT makes SQLite copy the text, since date is destroyed when the function
    // returns.
    sqlite3_bind_text(insert_, 1, date.data(), static_cast<int>(date.size()), SQLITE_TRANSIENT);
    const std::int64_t ints[] = {1, 2, 0, 0, 7, 3, 12, 100};
    // Parameters 2 to 9 take the eight integers, the same values our layer binds.
    for (int i = 0; i < 8; ++i) sqlite3_bind_int64(insert_, i + 2, ints[i]);
    sqlite3_bind_blob(insert_, 10, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) Fail();
    // The reset lets the statement run again on the next call, and every parameter is bound again
    // each time.
    sqlite3_reset(insert_);
    // last_insert_rowid reports the latest insert on this connection, which is the row just
    // written.
    if (sqlite3_step(key_) != SQLITE_ROW) Fail();
    std::int64_t id = sqlite3_column_int64(key_, 0);
    sqlite3_reset(key_);
    return id;
  }

  void UpdateObject(std::int64_t id, const std::string& json) override {
    sqlite3_bind_text(update_, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(update_, 2, id);
    if (sqlite3_step(update_) != SQLITE_DONE) Fail();
    sqlite3_reset(update_);
  }

 private:
  // Throws with SQLite's message on a preparation error, so no null statement is ever stored.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail();
    return s;
  }
  [[noreturn]] void Fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *key_ = nullptr, *update_ = nullptr;
};

// --- libpq ------------------------------------------------------------------------------

class TBarePG final : public TBareDriver {
 public:
  // The settings are passed as null-terminated key and value arrays, with client_encoding fixed to
  // UTF8.
  explicit TBarePG(const TBenchTarget& t) {
    const std::string port = std::to_string(t.port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const char* vals[] = {t.host.c_str(),     port.c_str(), t.db.c_str(), t.user.c_str(),
                          t.password.c_str(), "UTF8",       nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    // Named prepared statements belong to this session, so they are prepared once, right after
    // connecting.
    Prepare("ins",
            "INSERT INTO \"operations\" (\"request_date\", \"command\", \"operation\", "
            "\"is_offline\", \"is_processed\", \"kkm_id\", \"fr_shift_number\", "
            "\"shift_document_number\", \"req_num\", \"request_data\" ) VALUES ($1, $2, $3, $4, "
            "$5, $6, $7, $8, $9, $10); ");
    // LASTVAL returns the value most recently produced by a sequence in this session, here the new
    // row's key.
    Prepare("key", "SELECT LASTVAL() as inserted_id;");
    Prepare("upd", "UPDATE \"TTestObject\" SET \"Object\" = $1 WHERE \"ID\" = $2 ;");
  }
  ~TBarePG() override { PQfinish(conn_); }

  std::int64_t InsertJournal(std::int64_t when_ms, const std::string& blob) override {
    const std::string date = DateText(when_ms);
    // All values are text except the blob. Lengths are read only for binary parameters, so only
    // the last needs one, and format 1 sends it as raw bytes.
    const char* values[10] = {date.c_str(), "1", "2", "0", "0", "7", "3", "12", "100", blob.data()};
    int lengths[10] = {};
    int formats[10] = {};
    lengths[9] = static_cast<int>(blob.size());
    formats[9] = 1;
    Check(PQexecPrepared(conn_, "ins", 10, values, lengths, formats, 0), PGRES_COMMAND_OK);
    PGresult* r = PQexecPrepared(conn_, "key", 0, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Fail(r);
    // The result comes back as text, so the key is parsed with stoll.
    std::int64_t id = std::stoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return id;
  }

  void UpdateObject(std::int64_t id, const std::string& json) override {
    const std::string ids = std::to_string(id);
    const char* values[2] = {json.c_str(), ids.c_str()};
    // Null lengths and formats send both values as text.
    Check(PQexecPrepared(conn_, "upd", 2, values, nullptr, nullptr, 0), PGRES_COMMAND_OK);
  }

 private:
  void Prepare(const char* name, const char* sql) {
    Check(PQprepare(conn_, name, sql, 0, nullptr), PGRES_COMMAND_OK);
  }
  // Frees the result when its status matches; otherwise Fail frees it and throws.
  void Check(PGresult* r, ExecStatusType want) {
    if (PQresultStatus(r) != want) Fail(r);
    PQclear(r);
  }
  [[noreturn]] void Fail(PGresult* r) {
    // The message is copied before PQclear frees the result that holds it.
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(msg);
  }
  PGconn* conn_ = nullptr;
};

// --- MariaDB Connector/C ------------------------------------------------------------------

class TBareMySQL final : public TBareDriver {
 public:
  explicit TBareMySQL(const TBenchTarget& t) {
    m_ = mysql_init(nullptr);
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // CLIENT_FOUND_ROWS makes an UPDATE report matched rows rather than changed rows.
    if (!mysql_real_connect(m_, t.host.c_str(), t.user.c_str(), t.password.c_str(), t.db.c_str(),
                            t.port, nullptr, CLIENT_FOUND_ROWS)) {
      throw std::runtime_error(mysql_error(m_));
    }
    insert_ = Prepare(
        "INSERT INTO `operations` (`request_date`, `command`, `operation`, `is_offline`, "
        "`is_processed`, `kkm_id`, `fr_shift_number`, `shift_document_number`, `req_num`, "
        "`request_data` ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?); ");
    key_ = Prepare("SELECT LAST_INSERT_ID() as inserted_id;");
    update_ = Prepare("UPDATE `TTestObject` SET `Object` = ? WHERE `ID` = ? ;");
  }
  ~TBareMySQL() override {
    for (auto* s : {insert_, key_, update_}) mysql_stmt_close(s);
    mysql_close(m_);
  }

  std::int64_t InsertJournal(std::int64_t when_ms, const std::string& blob) override {
    MYSQL_BIND b[10];
    // Zeroing leaves fields that are never set, such as is_null, as null pointers.
    std::memset(b, 0, sizeof b);
    std::time_t t = when_ms / 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    MYSQL_TIME mt{};
    mt.year = tm.tm_year + 1900;
    mt.month = tm.tm_mon + 1;
    mt.day = tm.tm_mday;
    mt.hour = tm.tm_hour;
    mt.minute = tm.tm_min;
    mt.second = tm.tm_sec;
    // second_part is in microseconds, so 234 ms becomes 234000.
    mt.second_part = static_cast<unsigned long>(when_ms % 1000) * 1000;
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
    b[0].buffer_type = MYSQL_TYPE_DATETIME;
    b[0].buffer = &mt;
    long long ints[8] = {1, 2, 0, 0, 7, 3, 12, 100};
    for (int i = 0; i < 8; ++i) {
      b[i + 1].buffer_type = MYSQL_TYPE_LONGLONG;
      b[i + 1].buffer = &ints[i];
    }
    unsigned long len = blob.size();
    b[9].buffer_type = MYSQL_TYPE_BLOB;
    b[9].buffer = const_cast<char*>(blob.data());
    b[9].buffer_length = len;
    b[9].length = &len;
    // Parameters are bound again on every call because the bound addresses point at this call's
    // locals.
    if (mysql_stmt_bind_param(insert_, b) || mysql_stmt_execute(insert_)) Fail(insert_);

    // The key result is stored, bound, fetched and freed in that order, and the free lets key_
    // execute again on the next call.
    if (mysql_stmt_execute(key_) || mysql_stmt_store_result(key_)) Fail(key_);
    long long id = 0;
    MYSQL_BIND r{};
    r.buffer_type = MYSQL_TYPE_LONGLONG;
    r.buffer = &id;
    if (mysql_stmt_bind_result(key_, &r) || mysql_stmt_fetch(key_)) Fail(key_);
    mysql_stmt_free_result(key_);
    return id;
  }

  void UpdateObject(std::int64_t id, const std::string& json) override {
    MYSQL_BIND b[2];
    std::memset(b, 0, sizeof b);
    unsigned long len = json.size();
    b[0].buffer_type = MYSQL_TYPE_STRING;
    b[0].buffer = const_cast<char*>(json.data());
    b[0].buffer_length = len;
    b[0].length = &len;
    long long key = id;
    b[1].buffer_type = MYSQL_TYPE_LONGLONG;
    b[1].buffer = &key;
    if (mysql_stmt_bind_param(update_, b) || mysql_stmt_execute(update_)) Fail(update_);
  }

 private:
  MYSQL_STMT* Prepare(const char* sql) {
    // The statement handle is created on m_, so it runs on the same session as the insert that
    // LAST_INSERT_ID reports.
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(s, sql, std::strlen(sql))) Fail(s);
    return s;
  }
  // Throws with the given statement's error text.
  [[noreturn]] void Fail(MYSQL_STMT* s) { throw std::runtime_error(mysql_stmt_error(s)); }
  MYSQL* m_ = nullptr;
  MYSQL_STMT *insert_ = nullptr, *key_ = nullptr, *update_ = nullptr;
};

}  // namespace

// Chooses the bare driver by kind; any kind other than SQLite and PostgreSQL gets the MySQL
// driver.
std::unique_ptr<TBareDriver> OpenBare(const TBenchTarget& t) {
  switch (t.kind) {
    case dbSQLite:
      return std::make_unique<TBareSQLite>(t);
    case dbPostgreSQL:
      return std::make_unique<TBarePG>(t);
    default:
      return std::make_unique<TBareMySQL>(t);
  }
}

}  // namespace ordalis::bench
