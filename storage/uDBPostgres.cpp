// The PostgreSQL driver over libpq. Parameters go as text, except binary large objects,
// which go in binary form (no escaping); results come back as text, BYTEA as "\x" hex.
#include <libpq-fe.h>
#include <poll.h>

#include <unordered_map>

#include "uDBDriver.h"

namespace ordalis {

namespace {

// Compared with PQftype for each result column in Execute; columns of this type come back as vBlob
// through DecodeBytea, and all other columns come back as vText.
constexpr unsigned kByteaOid = 17;
// Once the cache holds this many statements, Prepare deallocates every server-side statement of
// the connection and empties the cache before it adds the next one.
constexpr std::size_t kStatementCacheSize = 64;

struct TPGResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TPGResult = std::unique_ptr<PGresult, TPGResultDeleter>;

// Returns -1 for any character that is not a hex digit, which DecodeBytea turns into an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// BYTEA in the text result form "\x0a1b...".
std::string DecodeBytea(const char* text, int len) {
  // Values without the "\x" prefix go to libpq's unescaper; its buffer is copied into the string
  // and then released with PQfreemem.
  if (len < 2 || text[0] != '\\' || text[1] != 'x') {
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
    if (!raw) throw EDBError("unreadable BYTEA value");
    std::string out(reinterpret_cast<char*>(raw), n);
    PQfreemem(raw);
    return out;
  }
  // Each pair of hex digits after the prefix gives one byte: "\x0a1b" (len 6) gives 2 bytes, 0x0a
  // and 0x1b.
  std::string out((len - 2) / 2, '\0');
  for (int i = 2, k = 0; i + 1 < len; i += 2, ++k) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw EDBError("unreadable BYTEA value");
    out[k] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Installed as the notice processor so that server notices and warnings are dropped instead of
// being printed by libpq.
void IgnoreNotice(void*, const char*) {}

class TPGHandle final : public TDBHandle {
 public:
  // Connects with a 5-second timeout and UTF8 client encoding. A port of 0 is sent as an empty
  // string.
  explicit TPGHandle(const TDBParams& p) {
    const std::string port = p.port ? std::to_string(p.port) : std::string();
    const char* keys[] = {
        "host", "port", "dbname", "user", "password", "connect_timeout", "client_encoding",
        nullptr};
    const char* vals[] = {
        p.host.c_str(), port.c_str(), p.database.c_str(), p.user.c_str(), p.password.c_str(), "5",
        "UTF8",         nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
    // A failed connect is freed before the throw. The true flag marks the error as a lost
    // connection, like the class-08 errors in Fail.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
      if (conn_) PQfinish(conn_);
      conn_ = nullptr;
      throw EDBError("PostgreSQL connect: " + Trim(msg), true);
    }
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  }

  ~TPGHandle() override {
    if (conn_) PQfinish(conn_);
  }

  TDBDriverKind Kind() const override { return dbPostgreSQL; }

  // in_transaction is set only after the command succeeds, because Control raises through Fail
  // otherwise.
  void Begin() override {
    Control("BEGIN");
    in_transaction = true;
  }
  void Commit() override {
    Control("COMMIT");
    in_transaction = false;
  }
  // ROLLBACK is sent only inside a transaction. A failed rollback marks the handle broken instead
  // of throwing, which keeps it noexcept.
  void Rollback() noexcept override {
    if (in_transaction) {
      TPGResult res(PQexec(conn_, "ROLLBACK"));
      if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) broken = true;
    }
    in_transaction = false;
  }

  bool LooksAlive() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    // An idle link has nothing to read; data or a hang-up means the server ended it.
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    // A zero timeout makes the poll return at once; any readable event on an idle link counts as
    // dead.
    return pfd.fd >= 0 && poll(&pfd, 1, 0) == 0;
  }

  void Execute(const std::string& sql, const std::vector<TDBValue>& params,
               TDBQuery::TResult& out) override {
    TStatement* st = nullptr;
    TStatement once;
    auto it = cache_.find(sql);
    // Only SQL that KeepPrepared accepts is prepared by name and cached under its original text.
    // Other SQL is converted to $n placeholders on each call and sent with PQexecParams.
    if (it == cache_.end() && KeepPrepared(sql)) it = Prepare(sql);
    if (it != cache_.end()) {
      st = &it->second;
    } else {
      once.native = ConvertPlaceholders(sql, TPlaceholderStyle::kDollar, nullptr, &once.nparams);
      st = &once;
    }

    // texts owns the converted strings so that the pointers in values stay valid through the exec
    // call. A null pointer sends SQL NULL, so parameters the caller did not supply are NULL, and
    // extra ones are ignored.
    std::vector<std::string> texts(st->nparams);
    std::vector<const char*> values(st->nparams, nullptr);
    std::vector<int> lengths(st->nparams, 0), formats(st->nparams, 0);
    for (int i = 0; i < st->nparams && i < static_cast<int>(params.size()); ++i) {
      const TDBValue& v = params[i];
      switch (v.kind) {
        case TDBValue::vNull:
          break;
        case TDBValue::vInt:
          texts[i] = std::to_string(v.i);
          values[i] = texts[i].c_str();
          break;
        case TDBValue::vText:
          // Text parameters are read up to their terminating zero, so their length entry stays 0.
          values[i] = v.s.c_str();
          break;
        case TDBValue::vDateTime:
          texts[i] = FormatDBDateTime(TDateTime::FromMs(v.i));
          values[i] = texts[i].c_str();
          break;
        case TDBValue::vBlob:
          // Binary format with an explicit length lets bytes of any value, zero included, travel
          // without escaping.
          values[i] = v.s.data();
          lengths[i] = static_cast<int>(v.s.size());
          formats[i] = 1;
          break;
      }
    }

    TPGResult res;
    if (st == &once) {
      res.reset(PQexecParams(conn_, once.native.c_str(), once.nparams, nullptr, values.data(),
                             lengths.data(), formats.data(), 0));
    } else {
      res.reset(PQexecPrepared(conn_, st->name.c_str(), st->nparams, values.data(), lengths.data(),
                               formats.data(), 0));
    }
    // A null result, as when memory runs out, is treated as a fatal error.
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (st != &once) {
        // A table recreated under a kept statement fails once with "cached plan must not
        // change result type" (0A000) before running; prepare it again and run it then.
        const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
        // A failed kept statement is always dropped, so the next call prepares it again.
        Forget(sql);
        // replanning_ allows only one retry. TDone clears it when this scope ends, whether the
        // retry returns or throws.
        if (state && std::string_view(state) == "0A000" && !replanning_) {
          replanning_ = true;
          struct TDone {
            bool& f;
            ~TDone() { f = false; }
          } done{replanning_};
          Execute(sql, params, out);
          return;
        }
      }
      Fail(res.get());
    }
    if (status == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(res.get());
      // PQcmdTuples gives the count from the command tag ("UPDATE 3" gives "3"), and an empty
      // string for commands without one, such as BEGIN.
      out.rows_affected = (n && *n) ? std::stoll(n) : 0;
      return;
    }
    const int ncols = PQnfields(res.get()), nrows = PQntuples(res.get());
    std::vector<bool> bytea(ncols);
    for (int c = 0; c < ncols; ++c) {
      out.columns.emplace_back(PQfname(res.get(), c));
      bytea[c] = PQftype(res.get(), c) == kByteaOid;
    }
    out.rows.resize(nrows);
    for (int r = 0; r < nrows; ++r) {
      auto& row = out.rows[r];
      row.resize(ncols);
      for (int c = 0; c < ncols; ++c) {
        // NULL cells keep the state resize gave them.
        if (PQgetisnull(res.get(), r, c)) continue;
        const char* v = PQgetvalue(res.get(), r, c);
        const int len = PQgetlength(res.get(), r, c);
        if (bytea[c]) {
          row[c].kind = TDBValue::vBlob;
          row[c].s = DecodeBytea(v, len);
        } else {
          row[c].kind = TDBValue::vText;
          row[c].s.assign(v, len);
        }
      }
    }
  }

 private:
  struct TStatement {
    std::string name, native;
    int nparams = 0;
  };

  // libpq messages end in a line break and may span lines: one log line each.
  static std::string Trim(const std::string& s) {
    // Example: "ERROR: x\n  DETAIL: y\n" becomes "ERROR: x DETAIL: y". The indentation after each
    // line break is skipped, inner breaks become one space, and the final break adds nothing.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\n') {
        out += s[i];
        continue;
      }
      while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
      if (i + 1 < s.size()) out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  void Control(const char* sql) {
    TPGResult res(PQexec(conn_, sql));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) Fail(res.get());
  }

  [[noreturn]] void Fail(const PGresult* res) {
    // Falls back to the connection's message when there is no result or its message is empty.
    std::string msg = res ? PQresultErrorMessage(res) : "";
    if (msg.empty()) msg = PQerrorMessage(conn_);
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    // Class 08 is a connection exception, 57P0x an administrator shutdown.
    const bool lost =
        PQstatus(conn_) != CONNECTION_OK || (state && (std::string_view(state).starts_with("08") ||
                                                       std::string_view(state).starts_with("57P")));
    // broken and the lost flag of the EDBError are set together.
    if (lost) broken = true;
    throw EDBError("PostgreSQL: " + Trim(msg), lost);
  }

  std::unordered_map<std::string, TStatement>::iterator Prepare(const std::string& sql) {
    if (cache_.size() >= kStatementCacheSize) {
      // The result of DEALLOCATE ALL is ignored; the local cache is cleared either way.
      TPGResult r(PQexec(conn_, "DEALLOCATE ALL"));
      cache_.clear();
    }
    TStatement st;
    // Names come from a per-connection counter ("o1", "o2", ...) that is never reset, so a name is
    // not reused even after the cache is cleared.
    st.name = "o" + std::to_string(++counter_);
    st.native = ConvertPlaceholders(sql, TPlaceholderStyle::kDollar, nullptr, &st.nparams);
    TPGResult res(PQprepare(conn_, st.name.c_str(), st.native.c_str(), 0, nullptr));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) Fail(res.get());
    return cache_.emplace(sql, std::move(st)).first;
  }

  void Forget(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) return;
    // DEALLOCATE is skipped on a dead connection, but the entry is always erased.
    if (PQstatus(conn_) == CONNECTION_OK) {
      TPGResult r(PQexec(conn_, ("DEALLOCATE " + it->second.name).c_str()));
    }
    cache_.erase(it);
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, TStatement> cache_;
  unsigned counter_ = 0;
  // True only while Execute retries after a "0A000" failure.
  bool replanning_ = false;
};

}  // namespace

std::unique_ptr<TDBHandle> OpenPGHandle(const TDBParams& p) {
  // Throws EDBError from the constructor when the connection cannot be made.
  return std::make_unique<TPGHandle>(p);
}

}  // namespace ordalis
