// Driver kinds, connection definitions with their pools, connections and queries.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>

#include "uDBDriver.h"
#include "uUtils.h"

namespace ordalis {

namespace {

// Kind that QuoteSQL consults for every statement; it starts as MySQL until SetCurrentDBDriver
// changes it, and is atomic so any thread may set or read it.
std::atomic<TDBDriverKind> g_current_driver{dbMySQL};

std::mutex g_fault_mutex;
TDBStatementFault g_fault;  // guarded by g_fault_mutex
// Set together with g_fault under g_fault_mutex, so CheckStatementFault can skip the lock entirely
// while no fault is installed.
std::atomic<bool> g_fault_set{false};

std::mutex g_defs_mutex;
// Connections hold their own shared_ptr to a definition, so one replaced here stays alive until
// its last connection is gone.
std::map<std::string, std::shared_ptr<TDBDefinition>> g_defs;  // guarded by g_defs_mutex

// How long a connection waits for a pooled handle when the bound is reached.
constexpr auto kPoolWait = std::chrono::seconds(20);
// A handle idle for longer than this is checked for a link the server closed before a
// connection that holds it runs its next statement (the pool checks every handle it gives).
constexpr auto kRecheckAfter = std::chrono::seconds(1);

// The old definition is retired after g_defs_mutex is released: Retire takes the definition's own
// mutex and closes its idle handles, and a close may wait on the network.
void RegisterDefinition(const std::string& name, TDBParams params) {
  auto def = std::make_shared<TDBDefinition>(std::move(params));
  std::shared_ptr<TDBDefinition> old;
  {
    std::lock_guard lock(g_defs_mutex);
    auto& slot = g_defs[name];
    old = std::move(slot);
    slot = std::move(def);
  }
  if (old) old->Retire();
}

}  // namespace

// The fault is copied under the lock and called outside it, so a fault function may itself call
// SetDBStatementFaultForTests without deadlocking.
void CheckStatementFault(std::string_view sql) {
  if (!g_fault_set.load(std::memory_order_relaxed)) return;
  TDBStatementFault fault;
  {
    std::lock_guard lock(g_fault_mutex);
    fault = g_fault;
  }
  if (fault && fault(sql)) throw EDBError("statement failed on purpose (test seam)");
}

const std::string& DBLogFileName() {
  // A function-local static, so DataBaseLogFileName runs once, on first use.
  static const std::string name = DataBaseLogFileName();
  return name;
}

// ---------------------------------------------------------------------------------------
// Driver kinds

const char* DBDriverDisplayName(TDBDriverKind kind) {
  switch (kind) {
    case dbSQLite:
      return "SQLite";
    case dbPostgreSQL:
      return "PostgreSQL";
    case dbMySQL:
      return "MySQL";
    default:
      return "unknown";
  }
}

// PostgreSQL is looked up as "PG", not by the name DBDriverDisplayName gives it; any other name
// raises EOrdalisError with rcDBError.
TDBDriverKind GetDBDriverByName(const std::string& Name) {
  if (EqualNoCase(Name, "SQLite")) return dbSQLite;
  if (EqualNoCase(Name, "PG")) return dbPostgreSQL;
  if (EqualNoCase(Name, "MySQL")) return dbMySQL;
  throw EOrdalisError(rcDBError, "Unknown DBDriverID");
}

void SetCurrentDBDriver(TDBDriverKind kind) { g_current_driver.store(kind); }
TDBDriverKind CurrentDBDriver() { return g_current_driver.load(); }

// Statements are written with backtick quoting; for every driver but MySQL each backtick becomes a
// double quote, e.g. SELECT `id` FROM `t` becomes SELECT "id" FROM "t".
std::string QuoteSQL(std::string_view sql) {
  std::string out(sql);
  if (CurrentDBDriver() != dbMySQL) std::replace(out.begin(), out.end(), '`', '"');
  return out;
}

// ---------------------------------------------------------------------------------------
// Definitions and the pool

TDBDefinition::~TDBDefinition() = default;

// Reuses the most recently released idle handle first, discarding those LooksAlive rejects; with
// none left and fewer than kMaxPooledConnections live, it reserves a slot and opens a new handle
// outside the lock, otherwise it waits.
std::unique_ptr<TDBHandle> TDBDefinition::Acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kPoolWait;
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<TDBHandle> h = std::move(idle_.back());
      idle_.pop_back();
      if (h->LooksAlive()) return h;
      // Each discarded handle frees its slot in the count.
      --live_;  // closed by h going out of scope
    }
    if (live_ < kMaxPooledConnections) break;
    // A fixed deadline keeps spurious wakeups from stretching the 20 seconds; a timeout that finds
    // an idle handle or a free slot loops once more instead of failing.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        live_ >= kMaxPooledConnections) {
      throw EDBError("no free database connection in the pool");
    }
  }
  // The slot is counted before unlocking, so concurrent callers cannot open more than the bound
  // between them.
  ++live_;
  lock.unlock();
  try {
    switch (params_.kind) {
      case dbSQLite:
        return OpenSQLiteHandle(params_);
      case dbPostgreSQL:
        return OpenPGHandle(params_);
      case dbMySQL:
        return OpenMySQLHandle(params_);
      default:
        throw EDBError("connection definition without a driver");
    }
  } catch (...) {
    // A failed open returns its slot and wakes one waiter that may now open one.
    lock.lock();
    --live_;
    cv_.notify_one();
    throw;
  }
}

// A broken handle, or any handle of a retired definition, is closed rather than pooled; a broken
// one also takes every idle handle with it, e.g. one broken plus three idle lowers live_ by 4.
void TDBDefinition::Release(std::unique_ptr<TDBHandle> handle) noexcept {
  if (!handle) return;
  std::vector<std::unique_ptr<TDBHandle>> to_close;
  {
    std::lock_guard lock(mu_);
    if (handle->broken || retired_) {
      to_close.push_back(std::move(handle));
      if (!retired_) {
        for (auto& h : idle_) to_close.push_back(std::move(h));
        idle_.clear();
      }
      live_ -= static_cast<int>(to_close.size());
    } else {
      idle_.push_back(std::move(handle));
    }
  }
  // Wakes every waiter in Acquire to look again for an idle handle or a free slot.
  cv_.notify_all();
  // Native handles close outside the lock: a close may wait on the network.
}

// Only idle handles close here; handles still held by connections are closed by Release when they
// come back, since retired_ is then set.
void TDBDefinition::Retire() noexcept {
  std::vector<std::unique_ptr<TDBHandle>> to_close;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    to_close.swap(idle_);
    live_ -= static_cast<int>(to_close.size());
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Connections

TDBConnection::TDBConnection(std::shared_ptr<TDBDefinition> def) : def_(std::move(def)) {}
TDBConnection::~TDBConnection() { Close(); }

TDBDriverKind TDBConnection::Driver() const { return def_ ? def_->Params().kind : dbUnknown; }

void TDBConnection::Open() {
  if (!handle_) handle_ = def_->Acquire();
}

// The only way statements reach a handle; it opens one on first use.
TDBHandle& TDBConnection::Handle() {
  // Inside a transaction the handle is never swapped: a statement on a fresh link would run
  // outside the transaction. A broken link fails the next statement instead.
  if (handle_ && handle_->in_transaction) {
    if (handle_->broken)
      throw EDBError("the link to the database broke inside a transaction", true);
    return *handle_;
  }
  // A connection kept across statements gives up a handle whose link broke or that the
  // server closed meanwhile, and takes a fresh one: nothing of the next statement was sent.
  if (handle_ &&
      (handle_->broken || (std::chrono::steady_clock::now() - handle_->last_used > kRecheckAfter &&
                           !handle_->LooksAlive()))) {
    // Marked broken so Release closes it, and the idle ones, instead of pooling it.
    handle_->broken = true;
    Close();
  }
  Open();
  return *handle_;
}

// An open transaction is rolled back before the handle goes back, so the pool never hands out a
// handle in mid-transaction.
void TDBConnection::Close() noexcept {
  if (!handle_) return;
  if (handle_->in_transaction) handle_->Rollback();
  def_->Release(std::move(handle_));
}

void TDBConnection::BeginTransaction() {
  if (handle_ && handle_->in_transaction) throw EDBError("a transaction is already open");
  // The test seam fails a BEGIN before the handle is touched.
  CheckStatementFault("BEGIN");
  // Goes through Handle() because no transaction is open yet, so a stale link can still be swapped
  // before BEGIN.
  Handle().Begin();
}

void TDBConnection::CommitTransaction() {
  if (!handle_ || !handle_->in_transaction) throw EDBError("no transaction is open");
  CheckStatementFault("COMMIT");
  // Uses handle_ directly, since inside a transaction the handle never changes.
  handle_->Commit();
}

std::function<void()> TDBConnection::CommitTransactionLater() {
  if (!handle_ || !handle_->in_transaction) throw EDBError("no transaction is open");
  CheckStatementFault("COMMIT");
  return handle_->CommitLater();
}

void TDBConnection::RollbackTransaction() noexcept {
  if (handle_ && handle_->in_transaction) handle_->Rollback();
}

bool TDBConnection::InTransaction() const { return handle_ && handle_->in_transaction; }

// Begins at once; the destructor rolls back unless Commit or CommitLater returned, since done_ is
// set only after they succeed.
TDBTransaction::TDBTransaction(TDBConnection& Connection) : connection_(Connection) {
  connection_.BeginTransaction();
}

TDBTransaction::~TDBTransaction() {
  if (!done_) connection_.RollbackTransaction();
}

void TDBTransaction::Commit() {
  connection_.CommitTransaction();
  done_ = true;
}

TDBDurability TDBTransaction::CommitLater() {
  TDBDurability durability(connection_.CommitTransactionLater());
  done_ = true;
  return durability;
}

// The flag is stored under the same mutex as the function, so a reader that sees it set and then
// locks finds the function.
void SetDBStatementFaultForTests(TDBStatementFault Fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault_set.store(static_cast<bool>(Fault));
  g_fault = std::move(Fault);
}

// Marks the handle broken so Release closes it and the idle ones; Close rolls back an open
// transaction first.
void TDBConnection::Discard() noexcept {
  if (!handle_) return;
  handle_->broken = true;
  Close();
}

// The definition is copied under the lock; re-registering the name later does not affect this
// connection.
TDBConnectionPtr GetDBConnection(const std::string& ConnectionDefName) {
  std::shared_ptr<TDBDefinition> def;
  {
    std::lock_guard lock(g_defs_mutex);
    auto it = g_defs.find(ConnectionDefName);
    if (it != g_defs.end()) def = it->second;
  }
  if (!def) throw EDBError("connection definition \"" + ConnectionDefName + "\" not found");
  return std::make_unique<TDBConnection>(std::move(def));
}

// On an exception the pointer is emptied with release(), so the connection's destructor does not
// run; the exception is logged and not rethrown.
void FreeDBConnection(TDBConnectionPtr& Connection) {
  try {
    if (Connection) Connection->Close();
    Connection.reset();
  } catch (const std::exception& e) {
    Connection.release();
    WriteLog("FreeDBConnection exception: [%s] %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltInfo);
  }
}

TDBDriverKind GetDBDriver(const TDBConnection* Connection) {
  return Connection ? Connection->Driver() : dbUnknown;
}

// The key comes from SQLitePassword of the file and KeyConstant; any exception is logged and
// reported as false.
bool PrepareDBConnection_SQLite(const std::string& FileName, const std::string& ConnectionDefName,
                                const std::string& KeyConstant) {
  try {
    TDBParams p;
    p.kind = dbSQLite;
    p.file = FileName;
    p.key = SQLitePassword(FileName, KeyConstant);
    RegisterDefinition(ConnectionDefName, std::move(p));
    return true;
  } catch (const std::exception& e) {
    WriteLog("PrepareDBConnection_SQLite exception: [%s] %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltError);
    return false;
  }
}

namespace {
// Shared by the PostgreSQL and MySQL entry points; fn names the public function in the log line.
bool PrepareServer(TDBDriverKind kind, const char* fn, const std::string& Database,
                   const std::string& Name, const std::string& Server, std::uint16_t Port,
                   const std::string& UserName, const std::string& Password) {
  try {
    TDBParams p;
    p.kind = kind;
    p.database = Database;
    p.host = Server;
    p.port = Port;
    p.user = UserName;
    p.password = Password;
    RegisterDefinition(Name, std::move(p));
    return true;
  } catch (const std::exception& e) {
    WriteLog(std::string(fn) + " exception: [%s] %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltError);
    return false;
  }
}
}  // namespace

bool PrepareDBConnection_PG(const std::string& Database, const std::string& ConnectionDefName,
                            const std::string& Server, std::uint16_t Port,
                            const std::string& UserName, const std::string& Password) {
  return PrepareServer(dbPostgreSQL, "PrepareDBConnection_PG", Database, ConnectionDefName, Server,
                       Port, UserName, Password);
}

bool PrepareDBConnection_MySQL(const std::string& Database, const std::string& ConnectionDefName,
                               const std::string& Server, std::uint16_t Port,
                               const std::string& UserName, const std::string& Password) {
  return PrepareServer(dbMySQL, "PrepareDBConnection_MySQL", Database, ConnectionDefName, Server,
                       Port, UserName, Password);
}

// ---------------------------------------------------------------------------------------
// Queries

void TDBQuery::SetParam(int n, TDBValue v) {
  // Parameters may be set in any order: a number past the end grows the list, leaving the gaps as
  // default values, the same value ParamNull sets; e.g. ParamInt(2, …) on an empty list makes
  // three entries.
  if (n < 0) throw EDBError("negative parameter number");
  if (static_cast<std::size_t>(n) >= params_.size()) params_.resize(n + 1);
  params_[n] = std::move(v);
}

void TDBQuery::ParamInt(int n, std::int64_t value) {
  SetParam(n, TDBValue{TDBValue::vInt, value, {}});
}
void TDBQuery::ParamText(int n, std::string value) {
  SetParam(n, TDBValue{TDBValue::vText, 0, std::move(value)});
}
void TDBQuery::ParamDateTime(int n, TDateTime value) {
  // Dates travel as milliseconds in the integer field.
  SetParam(n, TDBValue{TDBValue::vDateTime, value.Ms(), {}});
}
void TDBQuery::ParamBlob(int n, std::string bytes) {
  SetParam(n, TDBValue{TDBValue::vBlob, 0, std::move(bytes)});
}
void TDBQuery::ParamNull(int n) { SetParam(n, TDBValue{}); }

// Earlier results are cleared first, so a failing statement leaves no stale rows behind; last_used
// is set only after Execute returns and drives the idle recheck in Handle.
void TDBQuery::Run(const std::string& sql, bool want_rows) {
  CheckStatementFault(sql);
  columns_.clear();
  rows_.clear();
  pos_ = 0;
  rows_affected_ = 0;
  TResult result;
  TDBHandle& handle = conn_->Handle();
  handle.Execute(sql, params_, result);
  handle.last_used = std::chrono::steady_clock::now();
  rows_affected_ = result.rows_affected;
  if (want_rows) {
    columns_ = std::move(result.columns);
    rows_ = std::move(result.rows);
  }
}

// Looks the name up with EqualNoCase in the current row; the first matching column wins.
const TDBValue& TDBQuery::Cell(std::string_view column) const {
  if (Eof()) throw EDBError("no current row");
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (EqualNoCase(columns_[i], column)) return rows_[pos_][i];
  }
  throw EDBError("column \"" + std::string(column) + "\" not found");
}

bool TDBQuery::FieldIsNull(std::string_view column) const {
  return Cell(column).kind == TDBValue::vNull;
}

// Null reads as 0; text must parse whole, as an integer or else as a floating number truncated
// toward zero: "12.0" and "12.7" give 12, "-3.9" gives -3, "12a" raises EDBError.
std::int64_t TDBQuery::FieldAsInt(std::string_view column) const {
  const TDBValue& v = Cell(column);
  switch (v.kind) {
    case TDBValue::vNull:
      return 0;
    case TDBValue::vInt:
    case TDBValue::vDateTime:
      return v.i;
    default: {
      std::int64_t out = 0;
      const char* b = v.s.data();
      const char* e = b + v.s.size();
      auto [ptr, ec] = std::from_chars(b, e, out);
      if (ec != std::errc() || ptr != e) {
        // Integral values of floating columns ("12.0") read by their whole part.
        double d = 0;
        auto [p2, ec2] = std::from_chars(b, e, d);
        if (ec2 != std::errc() || p2 != e) {
          throw EDBError("column \"" + std::string(column) + "\" is not an integer");
        }
        out = static_cast<std::int64_t>(d);
      }
      return out;
    }
  }
}

std::string TDBQuery::FieldAsText(std::string_view column) const {
  const TDBValue& v = Cell(column);
  switch (v.kind) {
    case TDBValue::vNull:
      return std::string();
    case TDBValue::vInt:
      return std::to_string(v.i);
    case TDBValue::vDateTime:
      return FormatDBDateTime(TDateTime::FromMs(v.i));
    default:
      return v.s;
  }
}

// Null gives a default TDateTime, an integer column is refused, and text is parsed by
// ParseDBDateTime.
TDateTime TDBQuery::FieldAsDateTime(std::string_view column) const {
  const TDBValue& v = Cell(column);
  switch (v.kind) {
    case TDBValue::vNull:
      return TDateTime();
    case TDBValue::vDateTime:
      return TDateTime::FromMs(v.i);
    case TDBValue::vInt:
      throw EDBError("column \"" + std::string(column) + "\" is not a date");
    default:
      return ParseDBDateTime(v.s);
  }
}

// Rows are not kept, only the affected-row count.
void QueryExecSQL(TDBQuery& Query) { Query.Run(QuoteSQL(Query.SQL), false); }

void QueryOpen(TDBQuery& Query, const std::string& SQL) {
  Query.SQL = SQL;
  QueryOpen(Query);
}

// Replaces all parameters, binding the value at position i as parameter i through its typed
// setter; any other kind binds null.
void QueryOpen(TDBQuery& Query, const std::string& SQL, const std::vector<TDBValue>& Params) {
  Query.SQL = SQL;
  Query.ClearParams();
  for (std::size_t i = 0; i < Params.size(); ++i) {
    const TDBValue& v = Params[i];
    switch (v.kind) {
      case TDBValue::vInt:
        Query.ParamInt(static_cast<int>(i), v.i);
        break;
      case TDBValue::vText:
        Query.ParamText(static_cast<int>(i), v.s);
        break;
      case TDBValue::vDateTime:
        Query.ParamDateTime(static_cast<int>(i), TDateTime::FromMs(v.i));
        break;
      case TDBValue::vBlob:
        Query.ParamBlob(static_cast<int>(i), v.s);
        break;
      default:
        Query.ParamNull(static_cast<int>(i));
        break;
    }
  }
  QueryOpen(Query);
}

// Runs with whatever parameters are already set.
void QueryOpen(TDBQuery& Query) { Query.Run(QuoteSQL(Query.SQL), true); }

void FreeQuery(TDBQueryPtr& Query) noexcept { Query.reset(); }

void FreeQueryAndConnection(TDBQueryPtr& Query, TDBConnectionPtr& Connection) noexcept {
  // The query goes first because it reaches its handle through the connection.
  FreeQuery(Query);
  FreeDBConnection(Connection);
}

}  // namespace ordalis
