// Internal: the native driver handles behind TDBConnection and the pooled definitions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "uDBUtils.h"

namespace ordalis {

// The test seam of SetDBStatementFaultForTests: raises EDBError when the fault says so.
void CheckStatementFault(std::string_view sql);

// True for statements worth keeping prepared per handle (data statements, not DDL).
bool IsCacheableStatement(const std::string& sql);

// One native connection (sqlite3*, PGconn*, MYSQL*) with its prepared-statement cache.
// Used by one thread at a time; moves between threads through the pool.
class TDBHandle {
 public:
  virtual ~TDBHandle() = default;
  virtual TDBDriverKind Kind() const = 0;
  // Runs `sql` (backticks already replaced, parameters written :pN) with `params` indexed
  // by N. Fills `out` (rows only when the statement returns any). Raises EDBError; a
  // connection-level failure also sets broken.
  virtual void Execute(const std::string& sql, const std::vector<TDBValue>& params,
                       TDBQuery::TResult& out) = 0;
  // A cheap check, without a round trip, before an idle handle is reused: false when the
  // server has closed the link meanwhile.
  virtual bool LooksAlive() { return true; }

  // Transaction control (BEGIN / COMMIT / ROLLBACK in the driver's own words). Begin and
  // Commit raise EDBError; Rollback never raises (a handle whose rollback failed is marked
  // broken and closed instead of pooled). While a transaction is open in_transaction is set.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  // Commits without waiting for the disk; the returned function waits (and raises when the
  // commit cannot be made durable). Empty when the commit is durable already.
  virtual std::function<void()> CommitLater() {
    Commit();
    return {};
  }
  virtual void Rollback() noexcept = 0;

  bool broken = false;
  bool in_transaction = false;
  // When the handle last ran a statement (set by TDBQuery).
  std::chrono::steady_clock::time_point last_used{};

 protected:
  // Texts that repeat are kept prepared per handle; texts with values formatted into them
  // run once and would only crowd the cache out. A data statement is kept from its second
  // run on.
  bool KeepPrepared(const std::string& sql) {
    if (!IsCacheableStatement(sql)) return false;
    if (seen_.count(sql)) return true;
    if (seen_.size() >= kSeenTexts) seen_.clear();
    seen_.insert(sql);
    return false;
  }

 private:
  static constexpr std::size_t kSeenTexts = 256;
  std::unordered_set<std::string> seen_;
};

struct TDBParams {
  TDBDriverKind kind = dbUnknown;
  std::string file;  // SQLite
  std::string key;   // SQLite password (derived, never logged)
  std::string host, user, password, database;
  std::uint16_t port = 0;
};

std::unique_ptr<TDBHandle> OpenSQLiteHandle(const TDBParams& p);
std::unique_ptr<TDBHandle> OpenPGHandle(const TDBParams& p);
std::unique_ptr<TDBHandle> OpenMySQLHandle(const TDBParams& p);

// A registered connection definition and its bounded pool of handles.
class TDBDefinition {
 public:
  explicit TDBDefinition(TDBParams params) : params_(std::move(params)) {}
  ~TDBDefinition();
  const TDBParams& Params() const { return params_; }

  // An idle handle that still looks alive, or a new one while fewer than
  // kMaxPooledConnections exist; waits for a free one otherwise. Raises EDBError.
  std::unique_ptr<TDBHandle> Acquire();
  // Back to the pool, or closed when broken (then the idle ones are dropped too: when one
  // link to the server broke, the others most likely did as well).
  void Release(std::unique_ptr<TDBHandle> handle) noexcept;
  // Closes every idle handle; handles in use are closed when released.
  void Retire() noexcept;

 private:
  const TDBParams params_;
  std::mutex mu_;
  std::condition_variable cv_;                    // signalled when live_ drops or idle_ grows
  std::vector<std::unique_ptr<TDBHandle>> idle_;  // guarded by mu_
  int live_ = 0;                                  // handles in use plus idle; guarded by mu_
  bool retired_ = false;                          // guarded by mu_
};

// Placeholder styles of the drivers: "?N" (SQLite), "$N" (PostgreSQL), "?" (MySQL).
enum class TPlaceholderStyle { kNumberedQuestion, kDollar, kQuestion };
// Rewrites :pN outside quoted texts and identifiers. `order` receives N of each
// placeholder in the order they appear; `count` the highest N + 1.
std::string ConvertPlaceholders(const std::string& sql, TPlaceholderStyle style,
                                std::vector<int>* order, int* count);

// "YYYY-MM-DD hh:nn:ss.zzz" and back; the reader takes a "T" for the blank and any number of
// fraction digits, and gives the zero date-time for an empty text.
std::string FormatDBDateTime(TDateTime value);
TDateTime ParseDBDateTime(std::string_view text);

}  // namespace ordalis
