// The MySQL driver over MariaDB Connector/C prepared statements. The link speaks utf8mb4
// (Kazakh text needs it); affected-row counts are rows found, as on the other drivers.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>
#include <unordered_map>

#include "uDBDriver.h"

namespace ordalis {

namespace {

// When the cache already holds this many statements, Prepare closes and drops all of them before
// preparing the next one, so at most 64 stay kept per connection.
constexpr std::size_t kStatementCacheSize = 64;
// Smallest bound buffer per result column; FetchRows sizes each column to the larger of this and
// the column's max_length, plus one byte, e.g. max_length 10 gives 65 bytes and 200 gives 201.
constexpr unsigned long kMinColumnBuffer = 64;
// The character set number IsBinary requires, together with a blob type, before a column is read
// as vBlob.
constexpr unsigned kBinaryCharset = 63;

// The client library is initialised once per process, by the first handle that is built.
std::once_flag g_library_once;

// Error numbers taken to mean the link itself is gone: Fail marks the handle broken and raises
// EDBError with the lost flag for these, while any other number fails only the statement.
bool IsLinkError(unsigned err) {
  switch (err) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

// One connection: it owns the MYSQL link and a cache of prepared statements keyed by their SQL
// text, and Execute picks between a text query, a kept statement and a statement prepared for one
// call.
class TMySQLHandle final : public TDBHandle {
 public:
  // Automatic reconnect is off, so a dropped link surfaces as a link error instead of being
  // reopened under the cached statements; a failed connect closes the half-made handle and raises
  // EDBError with the lost flag.
  explicit TMySQLHandle(const TDBParams& p) {
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    m_ = mysql_init(nullptr);
    if (!m_) throw EDBError("MySQL: out of memory");
    unsigned timeout = 5;
    my_bool no = 0;
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(m_, MYSQL_OPT_RECONNECT, &no);
    if (!mysql_real_connect(m_, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                            p.database.c_str(), p.port, nullptr, CLIENT_FOUND_ROWS)) {
      // The message is copied before mysql_close frees the handle that owns it.
      std::string msg = mysql_error(m_);
      mysql_close(m_);
      m_ = nullptr;
      throw EDBError("MySQL connect: " + msg, true);
    }
  }

  // Kept statements are closed before the link they were prepared on.
  ~TMySQLHandle() override {
    for (auto& [sql, st] : cache_) CloseStatement(st);
    if (m_) mysql_close(m_);
  }

  TDBDriverKind Kind() const override { return dbMySQL; }

  // in_transaction is set only after the statement succeeded; a failed COMMIT leaves it true, so a
  // later Rollback still runs.
  void Begin() override {
    Control("START TRANSACTION");
    in_transaction = true;
  }
  void Commit() override {
    Control("COMMIT");
    in_transaction = false;
  }
  // Never throws: with no open transaction it does nothing, and a failed ROLLBACK marks the handle
  // broken instead of raising.
  void Rollback() noexcept override {
    if (in_transaction && mysql_real_query(m_, "ROLLBACK", 8) != 0) broken = true;
    in_transaction = false;
  }

  // A zero-timeout poll: an idle, healthy link has nothing to read, so a readable socket, which is
  // what a closed or reset link shows, or a poll error counts as not alive.
  bool LooksAlive() override {
    pollfd pfd{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
    return pfd.fd >= 0 && poll(&pfd, 1, 0) == 0;
  }

  void Execute(const std::string& sql, const std::vector<TDBValue>& params,
               TDBQuery::TResult& out) override {
    auto it = cache_.find(sql);
    if (it == cache_.end() && KeepPrepared(sql)) it = cache_.emplace(sql, Prepare(sql)).first;
    const bool cache = it != cache_.end();
    // The ":p" test keeps SQL that names parameters off the text path even when params is empty,
    // so Run binds those placeholders as NULL.
    if (!cache && params.empty() && sql.find(":p") == std::string::npos) {
      RunText(sql, out);  // one round trip instead of prepare, execute and close
      return;
    }
    TStatement once;
    TStatement* st = nullptr;
    if (cache) {
      st = &it->second;
    } else {
      once = Prepare(sql);
      st = &once;
    }
    // A null pointer for kept statements, which stay open in cache_; a one-call statement is
    // closed on every exit, exceptions included.
    TCloseOnce close_once{cache ? nullptr : &once};
    try {
      Run(*st, params, out);
    } catch (const EDBError& e) {
      // A kept statement that failed is dropped from the cache first, so the next call prepares it
      // again even when this error is rethrown.
      if (!cache) throw;
      Forget(sql);
      // A kept query whose table changed columns fails while its rows are read; running
      // it again on a fresh statement is safe, as it wrote nothing.
      if (e.ConnectionLost() || !(reading_rows_ || last_error_ == CR_NEW_STMT_METADATA)) throw;
      // Rows read before the failure are discarded, so the retry does not return them twice.
      out = TDBQuery::TResult{};
      TStatement fresh = Prepare(sql);
      TCloseOnce close_fresh{&fresh};
      Run(fresh, params, out);
    }
  }

 private:
  struct TStatement {
    MYSQL_STMT* stmt = nullptr;
    MYSQL_RES* meta = nullptr;  // result columns, null for statements without rows
    std::vector<int> order;     // parameter number of each "?"
  };
  // Fields are nulled after closing, so a second call on the same statement does nothing.
  static void CloseStatement(TStatement& st) {
    if (st.meta) mysql_free_result(st.meta);
    if (st.stmt) mysql_stmt_close(st.stmt);
    st.meta = nullptr;
    st.stmt = nullptr;
  }
  struct TCloseOnce {
    TStatement* s;
    ~TCloseOnce() {
      if (s) CloseStatement(*s);
    }
  };

  // The statement's error is preferred; when it reports number 0 the link's error is used. The
  // number is kept in last_error_ for Execute's retry test.
  [[noreturn]] void Fail(MYSQL_STMT* stmt) {
    unsigned err = stmt ? mysql_stmt_errno(stmt) : mysql_errno(m_);
    std::string msg = stmt ? mysql_stmt_error(stmt) : mysql_error(m_);
    if (err == 0) {
      err = mysql_errno(m_);
      msg = mysql_error(m_);
    }
    const bool lost = IsLinkError(err);
    if (lost) broken = true;
    last_error_ = err;
    throw EDBError("MySQL: " + msg, lost);
  }

  // May close and clear the whole cache, so no reference into cache_ may be held across a call;
  // Execute calls it before emplace for that reason.
  TStatement Prepare(const std::string& sql) {
    if (cache_.size() >= kStatementCacheSize) {
      for (auto& [s, st] : cache_) CloseStatement(st);
      cache_.clear();
    }
    TStatement st;
    const std::string native =
        ConvertPlaceholders(sql, TPlaceholderStyle::kQuestion, &st.order, nullptr);
    st.stmt = mysql_stmt_init(m_);
    if (!st.stmt) Fail(nullptr);
    // Fail always throws; the statement is closed here before the error leaves, as nothing else
    // owns it yet.
    if (mysql_stmt_prepare(st.stmt, native.c_str(), native.size()) != 0) {
      try {
        Fail(st.stmt);
      } catch (...) {
        mysql_stmt_close(st.stmt);
        throw;
      }
    }
    // Makes mysql_stmt_store_result fill each field's max_length, which FetchRows uses to size its
    // buffers.
    my_bool yes = 1;
    mysql_stmt_attr_set(st.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &yes);
    // Null when the statement yields no result set; Run then reports affected rows instead of
    // reading rows.
    st.meta = mysql_stmt_result_metadata(st.stmt);
    return st;
  }

  void Forget(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) return;
    CloseStatement(it->second);
    cache_.erase(it);
  }

  // The binds point into params and into local vectors, which must stay alive until execute
  // returns.
  void Run(TStatement& st, const std::vector<TDBValue>& params, TDBQuery::TResult& out) {
    MYSQL_STMT* stmt = st.stmt;
    const std::size_t n = st.order.size();
    std::vector<MYSQL_BIND> binds(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    static const TDBValue kNull;
    for (std::size_t k = 0; k < n; ++k) {
      const int idx = st.order[k];
      // A placeholder numbered past the end of params is bound as NULL, e.g. order {0, 2} with two
      // params binds params[0] and NULL.
      const TDBValue& v = idx < static_cast<int>(params.size()) ? params[idx] : kNull;
      MYSQL_BIND& b = binds[k];
      switch (v.kind) {
        case TDBValue::vNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case TDBValue::vInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<std::int64_t*>(&v.i);
          break;
        case TDBValue::vText:
        case TDBValue::vBlob:
          b.buffer_type = v.kind == TDBValue::vText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(v.s.data());
          lengths[k] = v.s.size();
          b.buffer_length = v.s.size();
          b.length = &lengths[k];
          break;
        case TDBValue::vDateTime: {
          int y, mo, d, h, mi, s, ms;
          // v.i is read as a millisecond value; second_part is in microseconds, so 250 ms becomes
          // 250000.
          TDateTime::FromMs(v.i).Decode(y, mo, d, h, mi, s, ms);
          MYSQL_TIME& t = times[k];
          t = MYSQL_TIME{};
          t.year = y;
          t.month = mo;
          t.day = d;
          t.hour = h;
          t.minute = mi;
          t.second = s;
          t.second_part = static_cast<unsigned long>(ms) * 1000;
          t.time_type = MYSQL_TIMESTAMP_DATETIME;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &t;
          break;
        }
      }
    }
    if (n && mysql_stmt_bind_param(stmt, binds.data()) != 0) Fail(stmt);
    // Cleared before execute so a failure there is never retried; set once execute succeeded and
    // rows are being stored.
    reading_rows_ = false;
    if (mysql_stmt_execute(stmt) != 0) Fail(stmt);

    MYSQL_RES* meta = st.meta;
    if (!meta) {
      out.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
      return;
    }
    // Frees the stored result on every exit, so the kept statement can run again.
    struct TFreeResult {
      MYSQL_STMT* s;
      ~TFreeResult() { mysql_stmt_free_result(s); }
    } free_result{stmt};
    reading_rows_ = true;
    if (mysql_stmt_store_result(stmt) != 0) Fail(stmt);
    FetchRows(stmt, meta, out);
  }

  void Control(const char* sql) {
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) Fail(nullptr);
  }

  // Text protocol: every value arrives as text or bytes, and NULL cells are left as the row's
  // constructor made them.
  void RunText(const std::string& sql, TDBQuery::TResult& out) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) Fail(nullptr);
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m_), mysql_free_result);
    if (!res) {
      // A null result with result columns means storing failed; with none the statement simply had
      // no rows.
      if (mysql_field_count(m_) != 0) Fail(nullptr);
      out.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
      return;
    }
    const unsigned ncols = mysql_num_fields(res.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    std::vector<bool> binary(ncols);
    for (unsigned c = 0; c < ncols; ++c) {
      out.columns.emplace_back(fields[c].name);
      binary[c] = IsBinary(fields[c]);
    }
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      auto& cells = out.rows.emplace_back(ncols);
      for (unsigned c = 0; c < ncols; ++c) {
        if (!row[c]) continue;
        cells[c].kind = binary[c] ? TDBValue::vBlob : TDBValue::vText;
        cells[c].s.assign(row[c], lengths[c]);
      }
    }
    // mysql_fetch_row returns null both at the end and on an error; the error number tells them
    // apart.
    if (mysql_errno(m_) != 0) Fail(nullptr);
  }

  // TEXT columns also report blob types, so the binary character set is what separates bytes from
  // text.
  static bool IsBinary(const MYSQL_FIELD& f) {
    return f.charsetnr == kBinaryCharset &&
           (f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_LONG_BLOB ||
            f.type == MYSQL_TYPE_MEDIUM_BLOB || f.type == MYSQL_TYPE_TINY_BLOB);
  }

  void FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, TDBQuery::TResult& out) {
    const unsigned ncols = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(ncols);
    std::vector<std::string> buffers(ncols);
    std::vector<unsigned long> lengths(ncols);
    std::vector<my_bool> nulls(ncols);
    std::vector<bool> binary(ncols);
    for (unsigned c = 0; c < ncols; ++c) {
      out.columns.emplace_back(fields[c].name);
      binary[c] = IsBinary(fields[c]);
      buffers[c].resize(std::max(fields[c].max_length, kMinColumnBuffer) + 1);
      MYSQL_BIND& b = binds[c];
      b.buffer_type = binary[c] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = buffers[c].data();
      b.buffer_length = buffers[c].size();
      b.length = &lengths[c];
      b.is_null = &nulls[c];
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) Fail(stmt);
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error; a truncated row falls through, and each value longer than its buffer
      // is read again below.
      if (rc == 1) Fail(stmt);
      auto& row = out.rows.emplace_back(ncols);
      for (unsigned c = 0; c < ncols; ++c) {
        if (nulls[c]) continue;
        TDBValue& v = row[c];
        v.kind = binary[c] ? TDBValue::vBlob : TDBValue::vText;
        // lengths holds a value's full length even when the buffer took only part of it.
        if (lengths[c] <= binds[c].buffer_length) {
          v.s.assign(buffers[c].data(), lengths[c]);
          continue;
        }
        // Longer than the buffer: read this value whole on its own.
        v.s.assign(lengths[c], '\0');
        MYSQL_BIND one{};
        unsigned long len = 0;
        one.buffer_type = binds[c].buffer_type;
        one.buffer = v.s.data();
        one.buffer_length = lengths[c];
        one.length = &len;
        // Offset 0 reads column c of the current row whole, into v.s sized to its full length.
        if (mysql_stmt_fetch_column(stmt, &one, c, 0) != 0) Fail(stmt);
      }
    }
  }

  MYSQL* m_ = nullptr;
  std::unordered_map<std::string, TStatement> cache_;
  bool reading_rows_ = false;  // the last Run got past execute into its result
  unsigned last_error_ = 0;    // error number of the last failure
};

}  // namespace

// Connects at once, so an unreachable server raises EDBError here.
std::unique_ptr<TDBHandle> OpenMySQLHandle(const TDBParams& p) {
  return std::make_unique<TMySQLHandle>(p);
}

}  // namespace ordalis
