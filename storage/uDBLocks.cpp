// Register locks held in the database server.
//
//   PostgreSQL  session-level advisory lock on the key kRegisterLockClass * 2^32 + ofd_id;
//               advisory locks belong to one database, so other databases of the server
//               never meet them. The wait is bounded by the session's lock_timeout.
//   MySQL       named lock "ordalis.kkm.<ofd_id>.<MD5 of the database name>" (named locks are
//               server-wide, the database part keeps databases apart); GET_LOCK waits itself.
//
// The connection that takes a lock is used for nothing else while it is held. A release that
// does not succeed closes the connection instead of pooling it: the server frees a session's
// locks when the session ends, and so it does when the process dies.
#include <algorithm>
#include <cmath>

#include "uDBDriver.h"
#include "uDBUtils.h"

namespace ordalis {

namespace {

// "KKM" in the upper half of the advisory key, so that other users of advisory locks on the
// same database cannot collide with a register.
constexpr std::int64_t kRegisterLockClass = 0x4B4B4D;

constexpr const char* kMySQLLockName = "CONCAT('ordalis.kkm.', :p0, '.', MD5(DATABASE()))";

std::int64_t AdvisoryKey(std::uint32_t ofd_id) {
  return kRegisterLockClass * (std::int64_t{1} << 32) + ofd_id;
}

std::int64_t MsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

// The integer in the first row's column `name`; -1 for NULL or no row.
std::int64_t FirstInt(TDBQuery& q, const char* name) {
  if (q.RecordCount() == 0 || q.FieldIsNull(name)) return -1;
  return q.FieldAsInt(name);
}

bool TakePG(TDBConnection& c, std::uint32_t ofd_id,
            std::chrono::steady_clock::time_point deadline) {
  TDBQuery q(c);
  q.ParamInt(0, AdvisoryKey(ofd_id));
  QueryOpen(q, "SELECT CAST(pg_try_advisory_lock(CAST(:p0 AS BIGINT)) AS INTEGER) AS taken");
  if (FirstInt(q, "taken") == 1) return true;
  const std::int64_t left = MsLeft(deadline);
  if (left <= 0) return false;
  // Someone holds it: wait in the server, which wakes us the moment it is released.
  TDBQuery wait(c);
  wait.ParamText(0, std::to_string(left) + "ms");
  QueryOpen(wait, "SELECT set_config('lock_timeout', :p0, false) AS setting");
  bool taken = true;
  try {
    TDBQuery lock(c);
    lock.ParamInt(0, AdvisoryKey(ofd_id));
    QueryOpen(lock, "SELECT pg_advisory_lock(CAST(:p0 AS BIGINT)) AS taken");
  } catch (const EDBError& e) {
    if (e.ConnectionLost()) throw;
    taken = false;  // the lock_timeout passed
  }
  TDBQuery reset(c);
  QueryOpen(reset, "SELECT set_config('lock_timeout', '0', false) AS setting");
  return taken;
}

bool TakeMySQL(TDBConnection& c, std::uint32_t ofd_id,
               std::chrono::steady_clock::time_point deadline) {
  TDBQuery q(c);
  q.ParamText(0, std::to_string(ofd_id));
  // GET_LOCK takes whole seconds; the rest of the deadline is rounded down, but a wait of a
  // second at least is made when any time is left.
  const std::int64_t left = std::max<std::int64_t>(MsLeft(deadline), 0);
  q.ParamInt(1, left == 0 ? 0 : std::max<std::int64_t>(left / 1000, 1));
  QueryOpen(q, std::string("SELECT GET_LOCK(") + kMySQLLockName + ", :p1) AS taken");
  return FirstInt(q, "taken") == 1;
}

}  // namespace

TDBRegisterLock::TDBRegisterLock(TDBConnectionPtr connection, std::uint32_t ofd_id)
    : connection_(std::move(connection)), ofd_id_(ofd_id) {}

std::unique_ptr<TDBRegisterLock> TDBRegisterLock::Take(
    const std::string& ConnectionDefName, std::uint32_t ofd_id,
    std::chrono::steady_clock::time_point deadline) {
  TDBConnectionPtr connection = GetDBConnection(ConnectionDefName);
  const TDBDriverKind kind = connection->Driver();
  std::unique_ptr<TDBRegisterLock> lock(new TDBRegisterLock(std::move(connection), ofd_id));
  bool taken = false;
  try {
    taken = kind == dbPostgreSQL ? TakePG(*lock->connection_, ofd_id, deadline)
            : kind == dbMySQL    ? TakeMySQL(*lock->connection_, ofd_id, deadline)
                                 : true;
  } catch (...) {
    // Whether the server took the lock is unknown: closing the session frees it.
    lock->connection_->Discard();
    lock->held_ = false;
    throw;
  }
  lock->held_ = taken;
  if (!taken) return nullptr;
  return lock;
}

TDBRegisterLock::~TDBRegisterLock() {
  if (!held_ || !connection_ || !connection_->Connected()) return;
  bool released = false;
  try {
    TDBQuery q(*connection_);
    if (connection_->Driver() == dbPostgreSQL) {
      q.ParamInt(0, AdvisoryKey(ofd_id_));
      QueryOpen(q, "SELECT CAST(pg_advisory_unlock(CAST(:p0 AS BIGINT)) AS INTEGER) AS released");
    } else if (connection_->Driver() == dbMySQL) {
      q.ParamText(0, std::to_string(ofd_id_));
      QueryOpen(q, std::string("SELECT RELEASE_LOCK(") + kMySQLLockName + ") AS released");
    } else {
      return;
    }
    released = FirstInt(q, "released") == 1;
  } catch (...) {
    released = false;
  }
  if (!released) connection_->Discard();
}

bool DBHasRegisterLocks(const std::string& ConnectionDefName) {
  const TDBDriverKind kind = GetDBConnection(ConnectionDefName)->Driver();
  return kind == dbPostgreSQL || kind == dbMySQL;
}

}  // namespace ordalis
