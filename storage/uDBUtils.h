// Storage: connection definitions, the SQLite (SQLCipher), PostgreSQL and MySQL drivers,
// the query helpers, the object tables of JSON rows and the `operations` journal table.
//
// Ownership and threads
//  - A connection (TDBConnection) belongs to the one thread that took it with
//    GetDBConnection and is never shared. It takes a native handle from its definition's
//    pool on first use and gives it back when freed; a handle that saw a connection-level
//    failure is closed instead, so a server that went away and came back is reached again.
//  - Every function here may be called from any thread.
//  - SQL texts are written once with backticks around identifiers; the query helpers turn
//    them into the quote character of the process-wide current driver. Parameters are
//    written :p0, :p1, ... and bound by number.
//
// Failures
//  - The driver layer (TDBConnection, TDBQuery, QueryOpen/QueryExecSQL) raises EDBError,
//    which carries result code 19 (db_error).
//  - The object and operator operations catch every error, write their log line and return
//    false; only GetDBDriverByName and StartOrdalisDatabase raise to their caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "uMetrics.h"
#include "uOrdalisTypes.h"
#include "uResultCodes.h"
#include "uTypes.h"
#include "uValues.h"

namespace ordalis {

// ---------------------------------------------------------------------------------------
// Drivers

enum TDBDriverKind : std::uint8_t { dbSQLite = 0, dbPostgreSQL = 1, dbMySQL = 2, dbUnknown = 3 };

// "SQLite", "PostgreSQL", "MySQL", "unknown": the names of the start-up line.
const char* DBDriverDisplayName(TDBDriverKind kind);
// "SQLite", "PG" or "MySQL" compared without regard to case; anything else raises
// EOrdalisError(19, "Unknown DBDriverID").
TDBDriverKind GetDBDriverByName(const std::string& Name);

// The process-wide driver whose quote character the query helpers use; dbMySQL until set.
void SetCurrentDBDriver(TDBDriverKind kind);
TDBDriverKind CurrentDBDriver();
// Every backtick of `sql` replaced by the quote character of the current driver.
std::string QuoteSQL(std::string_view sql);

// A failure of the database layer (connection, statement, result); result code 19. Every
// one raised is counted for the /metrics page.
class EDBError : public EOrdalisError {
 public:
  explicit EDBError(const std::string& message, bool connection_lost = false)
      : EOrdalisError(rcDBError, message), connection_lost_(connection_lost) {
    MetricsCountDBError();
  }
  // True when the link to the server broke (the handle is closed, not pooled again).
  bool ConnectionLost() const noexcept { return connection_lost_; }

 private:
  bool connection_lost_;
};

// ---------------------------------------------------------------------------------------
// Connection definitions

// The name that start-up registers and every operation connects through.
inline constexpr const char* kOrdalisDBConnection = "OrdalisDBConnection";

// Upper bound of pooled native handles per definition (in use and idle together).
inline constexpr int kMaxPooledConnections = 5000;

// Register (or replace) a named definition. Replacing one closes its idle handles; handles
// in use are closed when their connections are freed. Each returns false after logging
// "PrepareDBConnection_<driver> exception: [%s] %s" (default log, ltError).
bool PrepareDBConnection_SQLite(const std::string& FileName, const std::string& ConnectionDefName,
                                const std::string& KeyConstant);
bool PrepareDBConnection_PG(const std::string& Database, const std::string& ConnectionDefName,
                            const std::string& Server, std::uint16_t Port,
                            const std::string& UserName, const std::string& Password);
bool PrepareDBConnection_MySQL(const std::string& Database, const std::string& ConnectionDefName,
                               const std::string& Server, std::uint16_t Port,
                               const std::string& UserName, const std::string& Password);

// The six-character constant in front of the SQLite password: the default of the setting
// db_sqlite_key_prefix of the settings record.
inline constexpr const char* kDefaultSQLiteKeyConstant = kDefaultSQLiteKeyPrefix;
// MD5 (32 upper-case hex digits) of KeyConstant followed by the file name without its
// folder, its first five characters and its last three (the ".db" extension).
std::string SQLitePassword(const std::string& FileName, const std::string& KeyConstant);
// Page size of the encrypted file: a new file gets kSQLitePageSize; a file made by an
// earlier version keeps the kSQLiteOldPageSize it was made with.
inline constexpr int kSQLitePageSize = 4096;
inline constexpr int kSQLiteOldPageSize = 1024;
// The page cache of every connection (and of the benchmarks' bare files), given in KiB
// (about 20 MB) so that it does not depend on the page size.
inline constexpr const char* kSQLiteCacheSizeSQL = "PRAGMA cache_size = -20000;";

// ---------------------------------------------------------------------------------------
// Connections and queries

class TDBHandle;  // a native driver connection (internal)
class TDBDefinition;

// One operation's connection. Not thread-safe: one thread owns it.
class TDBConnection {
 public:
  explicit TDBConnection(std::shared_ptr<TDBDefinition> def);
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  TDBDriverKind Driver() const;
  // Opens (takes a pooled handle or connects) unless open; raises EDBError.
  void Open();
  bool Connected() const { return handle_ != nullptr; }
  // The open native handle (opens on demand).
  TDBHandle& Handle();
  // Gives the handle back to the pool (or closes it when it broke); a transaction still
  // open is rolled back first.
  void Close() noexcept;
  // Closes the handle instead of pooling it: the server ends the session, and with it
  // whatever the session held.
  void Discard() noexcept;

  // Transaction control on this connection's handle (TDBTransaction is the way to use
  // them). Begin and Commit raise EDBError; Rollback never raises.
  void BeginTransaction();
  void CommitTransaction();
  std::function<void()> CommitTransactionLater();
  void RollbackTransaction() noexcept;
  bool InTransaction() const;

 private:
  std::shared_ptr<TDBDefinition> def_;
  std::unique_ptr<TDBHandle> handle_;
};
using TDBConnectionPtr = std::unique_ptr<TDBConnection>;

// What a commit that did not wait for the disk still owes (see TDBTransaction::CommitLater).
class TDBDurability {
 public:
  TDBDurability() = default;
  explicit TDBDurability(std::function<void()> wait) : wait_(std::move(wait)) {}
  bool Pending() const { return static_cast<bool>(wait_); }
  // Returns once the commit is on disk; raises EDBError when it cannot be. Nothing when
  // nothing is pending; the wait is owed once.
  void Wait() {
    if (!wait_) return;
    std::function<void()> wait = std::move(wait_);
    wait_ = nullptr;
    wait();
  }

 private:
  std::function<void()> wait_;
};

// One transaction, owned by one scope: Commit() ends it; leaving the scope without a
// successful Commit rolls it back. On SQLite it holds the file's write lock from its first
// statement to its end, and its commit may wait for the transactions queued behind it,
// which share that commit: keep it short, never write through another connection inside
// it, and never wait inside it for another thread.
// Not nestable on one connection.
class TDBTransaction {
 public:
  // Begins; raises EDBError (nothing is open then).
  explicit TDBTransaction(TDBConnection& Connection);
  ~TDBTransaction();
  TDBTransaction(const TDBTransaction&) = delete;
  TDBTransaction& operator=(const TDBTransaction&) = delete;
  // Commits; raises EDBError, after which the scope's end rolls back. Returns once the
  // commit is on disk.
  void Commit();
  // Commits as Commit() does, without waiting for the disk: the work is visible to every
  // connection at once, and the result owes the wait. Nothing may tell anyone outside the
  // process that the work is done before that wait returned. A later commit on the same
  // file is durable only with this one (the log is synced in order).
  TDBDurability CommitLater();

 private:
  TDBConnection& connection_;
  bool done_ = false;
};

// Tests only: called with the text of every statement, BEGIN and COMMIT before it runs, and
// with SYNC before the SQLite driver makes committed transactions durable; when it returns
// true that statement (or sync) fails with EDBError instead. It may be called from
// any thread. An empty function removes the seam.
using TDBStatementFault = std::function<bool(std::string_view Sql)>;
void SetDBStatementFaultForTests(TDBStatementFault Fault);

// A new connection bound to the named definition, opened at first use. Raises EDBError
// when no such definition exists.
TDBConnectionPtr GetDBConnection(const std::string& ConnectionDefName = kOrdalisDBConnection);
// Closes and frees the connection and clears the variable; nothing for an empty one.
// A failure is logged "FreeDBConnection exception: [%s] %s" (default log, ltInfo).
void FreeDBConnection(TDBConnectionPtr& Connection);
TDBDriverKind GetDBDriver(const TDBConnection* Connection);

// A bound parameter or a read cell.
struct TDBValue {
  enum Kind : std::uint8_t { vNull, vInt, vText, vDateTime, vBlob };
  Kind kind = vNull;
  std::int64_t i = 0;  // vInt; vDateTime as TDateTime milliseconds
  std::string s;       // vText, vBlob (bytes)
};

// A statement and, after QueryOpen, its whole result. Rows are held in memory.
class TDBQuery {
 public:
  explicit TDBQuery(TDBConnection& connection) : conn_(&connection) {}
  std::string SQL;

  void ParamInt(int n, std::int64_t value);
  void ParamText(int n, std::string value);
  void ParamDateTime(int n, TDateTime value);
  void ParamBlob(int n, std::string bytes);
  void ParamNull(int n);
  void ClearParams() { params_.clear(); }
  const std::vector<TDBValue>& Params() const { return params_; }

  // Result of the last QueryOpen: a cursor over the rows, columns found by name without
  // regard to case. Reading a missing column raises EDBError.
  std::size_t RecordCount() const { return rows_.size(); }
  bool Eof() const { return pos_ >= rows_.size(); }
  void First() { pos_ = 0; }
  void Next() { ++pos_; }
  bool FieldIsNull(std::string_view column) const;
  std::int64_t FieldAsInt(std::string_view column) const;
  std::string FieldAsText(std::string_view column) const;
  TDateTime FieldAsDateTime(std::string_view column) const;
  std::string FieldAsBlob(std::string_view column) const { return FieldAsText(column); }
  // Column names of the last QueryOpen (also when it returned no row).
  const std::vector<std::string>& Columns() const { return columns_; }
  // Rows changed by the last QueryExecSQL.
  std::int64_t RowsAffected() const { return rows_affected_; }

  TDBConnection& Connection() const { return *conn_; }

  // Filled by the driver.
  struct TResult {
    std::vector<std::string> columns;
    std::vector<std::vector<TDBValue>> rows;
    std::int64_t rows_affected = 0;
  };
  void Run(const std::string& sql, bool want_rows);

 private:
  const TDBValue& Cell(std::string_view column) const;
  void SetParam(int n, TDBValue v);

  TDBConnection* conn_;
  std::vector<TDBValue> params_;
  std::vector<std::string> columns_;
  std::vector<std::vector<TDBValue>> rows_;
  std::size_t pos_ = 0;
  std::int64_t rows_affected_ = 0;
};
using TDBQueryPtr = std::unique_ptr<TDBQuery>;

// The query helpers: each replaces the backticks of the text by the current driver's quote
// character, then runs it on the query's connection. Raise EDBError.
void QueryExecSQL(TDBQuery& Query);
void QueryOpen(TDBQuery& Query, const std::string& SQL);
void QueryOpen(TDBQuery& Query, const std::string& SQL, const std::vector<TDBValue>& Params);
void QueryOpen(TDBQuery& Query);
// Detach and free, ignoring errors; the second form then frees the connection as well.
void FreeQuery(TDBQueryPtr& Query) noexcept;
void FreeQueryAndConnection(TDBQueryPtr& Query, TDBConnectionPtr& Connection) noexcept;

// ---------------------------------------------------------------------------------------
// Register locks in the database server

// A lock on one register that every instance using the same PostgreSQL or MySQL database
// sees, whether or not the instances hear each other's datagrams: a session-level advisory
// lock (PostgreSQL) or a named lock (MySQL) of the server, keyed by the register's ofd_id.
// It lives on a connection of its own, taken for the hold and used for nothing else, so the
// server frees it when that session ends, also when the process dies. SQLite needs no lock:
// its file belongs to one process. Not thread-safe; one holder owns it.
class TDBRegisterLock {
 public:
  // Takes the lock of register `ofd_id` through the named definition, waiting in the server
  // at most until `deadline`. Returns the held lock, nullptr when the deadline passed first;
  // for SQLite a lock object that holds nothing. Raises EDBError when the server fails.
  static std::unique_ptr<TDBRegisterLock> Take(const std::string& ConnectionDefName,
                                               std::uint32_t ofd_id,
                                               std::chrono::steady_clock::time_point deadline);
  // Releases the lock; when the release fails the session is closed, which releases it too.
  ~TDBRegisterLock();
  TDBRegisterLock(const TDBRegisterLock&) = delete;
  TDBRegisterLock& operator=(const TDBRegisterLock&) = delete;

 private:
  TDBRegisterLock(TDBConnectionPtr connection, std::uint32_t ofd_id);
  TDBConnectionPtr connection_;
  std::uint32_t ofd_id_;
  bool held_ = false;
};

// True when the definition's driver holds register locks (PostgreSQL, MySQL).
bool DBHasRegisterLocks(const std::string& ConnectionDefName = kOrdalisDBConnection);

// ---------------------------------------------------------------------------------------
// Object tables: one table per stored class, named like the class, columns `ID` and
// `Object` (the compact JSON of the object without its identity key).

// Base of the objects stored as JSON rows. ID 0 means "not stored yet".
class TSimpleDBClass {
 public:
  virtual ~TSimpleDBClass() = default;
  std::int32_t ID = 0;

  // The table name.
  virtual std::string ClassName() const = 0;
  // Members that are not private, in field order; date-times in local time unless
  // UniversalTime. Includes "ID".
  virtual nlohmann::ordered_json AsJSONObject(bool UniversalTime = false) const = 0;
  // Keys matched without regard to case; "ID" fills ID.
  virtual void AssignFromJSON(const nlohmann::ordered_json& Object) = 0;

  std::string AsJSON(bool Ident = false, bool UniversalTime = false) const;
  void AssignFromJSONText(const std::string& Text);
};

// Runs the table text of the connection's driver for the class (exact texts, with the
// driver's own quotes). Logs "CreateTableForClass exception [%s]: %s" to "DataBase".
bool CreateTableForClass(TDBConnectionPtr& Connection, const std::string& ClassName,
                         bool CloseConnection);
// The create text of an object table for a driver.
std::string ObjectTableSQL(TDBDriverKind kind, const std::string& ClassName);

// Connection may be passed owning (freed when CloseConnection is set) or borrowed.
bool DBObjectSave(TDBConnectionPtr& Connection, TSimpleDBClass* Obj, bool CloseConnection);
bool DBObjectUpdate(TDBConnectionPtr& Connection, TSimpleDBClass* Obj, bool CloseConnection);
bool DBObjectDelete(TDBConnectionPtr& Connection, TSimpleDBClass* Obj, bool CloseConnection);
// List: a JSON array of the stored documents with "ID" put back; a row whose text does not
// parse is logged and skipped. True only when the table has at least one row.
bool DBObjectListLoad(TDBConnectionPtr& Connection, const std::string& ClassName,
                      nlohmann::ordered_json& List, bool CloseConnection);

// Operators live in the table TKKMOperator. Save inserts when id <= 0 (and sets id), else
// updates. GetByField finds the first stored operator whose member FieldName (any letter
// case) equals Value as text, compared without regard to case; Operator is cleared when
// none matches or on an error.
bool DBOperatorSave(TDBConnectionPtr& Connection, TKKMOperator& Operator, bool CloseConnection);
bool DBOperatorUpdate(TDBConnectionPtr& Connection, const TKKMOperator& Operator,
                      bool CloseConnection);
bool DBOperatorDelete(TDBConnectionPtr& Connection, const TKKMOperator& Operator,
                      bool CloseConnection);
bool DBOperatorGetByField(TDBConnectionPtr& Connection, TKKMOperator& Operator,
                          const std::string& FieldName, const std::string& Value,
                          bool CloseConnection);

// The JSON-text layer the object and operator operations share; Json is the stored text
// (see StoredObjectText), Doc (when given) the document it was written from, which spares
// reading Json back for the lookup columns. The insert runs the key query after it and
// returns the key. Raise EDBError; an insert whose key query failed leaves its row in the
// table.
std::int64_t DBInsertObjectText(TDBConnection& Connection, const std::string& Table,
                                const std::string& Json,
                                const nlohmann::ordered_json* Doc = nullptr);
void DBUpdateObjectText(TDBConnection& Connection, const std::string& Table, std::int64_t ID,
                        const std::string& Json, const nlohmann::ordered_json* Doc = nullptr);
void DBDeleteObjectRow(TDBConnection& Connection, const std::string& Table, std::int64_t ID);
// Compact text of an object JSON with the key removed (case-insensitive match of KeyName).
std::string StoredObjectText(nlohmann::ordered_json Object, const char* KeyName);
// Removes the key from the object in place (case-insensitive match of KeyName).
void DropObjectKey(nlohmann::ordered_json& Object, const char* KeyName);

// ---------------------------------------------------------------------------------------
// Lookup columns of the object tables
//
// The stored document stays the whole content of a row, in the form other instances and
// older files read. What the lookups need is copied out of it into columns beside `Object`,
// by every write of a row (DBInsertObjectText, DBUpdateObjectText and the operations above
// them), and at start (CreateTableForClass) for the rows that lack them:
//
//   TKKMObject    `ofd_id` UNIQUE, `owner_id`, `is_offline`, `is_invalid_token`, `bindings`
//   TKKMOperator  `access_pin` (as text in lower case), `owner_id`, `bindings`
//
// The first column of each table is its key column. It stays empty (NULL) in the rows that
// lookups must read in full: rows written by a version without these columns (until the
// next start fills them), documents without a usable value, and every row but the first,
// by ID, of an ofd_id that several rows carry (such duplicates stay readable and listed;
// lookups by ofd_id take the first, as a scan of the whole table would). Every finder below
// therefore also returns the rows whose key column is empty, and its callers read the
// documents to decide.
//
// `bindings` holds the row's list as text ("3,5"), and the table `<table>_bindings` (`ID`,
// `binding`) one line per listed value, indexed by value: the rows that list a given id.

// The lookup columns of a table, key column first; empty for tables without lookups.
const std::vector<std::string>& ObjectLookupColumns(const std::string& Table);
// Adds what a table of a class with lookups lacks (its columns, its `_bindings` table, the
// indexes) and fills the rows whose key column is empty, in one transaction. Duplicated
// ofd_ids are written to the default log. Nothing for other classes. Raises EDBError.
void EnsureObjectLookups(TDBConnection& Connection, const std::string& ClassName);

// Keys of the rows whose lookup column equals Value, and of the rows whose key column is
// empty, ascending. Column must be one of the table's lookup columns. Raises EDBError.
std::vector<std::int64_t> DBFindRowIDs(TDBConnection& Connection, const std::string& Table,
                                       const std::string& Column, const TDBValue& Value);
// Keys of the rows whose `bindings` list Value, and of the rows whose key column is empty,
// ascending. Raises EDBError.
std::vector<std::int64_t> DBFindRowIDsListing(TDBConnection& Connection, const std::string& Table,
                                              std::int64_t Value);
// The documents of the rows with these keys, with "ID" put back, ascending by key; keys
// without a row and rows whose text does not parse are left out. Raises EDBError.
nlohmann::ordered_json DBLoadObjectRows(TDBConnection& Connection, const std::string& Table,
                                        std::vector<std::int64_t> IDs);
// The same for the rows that DBFindRowIDs would name, in one statement; `Texts` receives
// each loaded row's stored text, in the same order.
nlohmann::ordered_json DBLoadObjectRowsWhere(TDBConnection& Connection, const std::string& Table,
                                             const std::string& Column, const TDBValue& Value,
                                             std::vector<std::string>* Texts = nullptr);
// The stored register of `ofd_id`: the first row by key whose document carries that
// ofd_id, and in `Text` its stored text as written (left empty where the database keeps
// its own spelling of it: MySQL). False when there is none. Raises EDBError.
bool DBFindKKMRow(TDBConnection& Connection, std::uint32_t ofd_id, nlohmann::ordered_json& Row,
                  std::string* Text = nullptr);

// ---------------------------------------------------------------------------------------
// The `operations` journal table.

// The create text for a driver, and the index texts beside it (CREATE INDEX IF NOT EXISTS)
// that keep the journal's lookups off full scans: by register, shift and document number;
// by register, offline-queue state and request date; by request date.
std::string OperationsTableSQL(TDBDriverKind kind);
// The unique index of the idempotency keys holds only the rows that have a key (MySQL, which
// has no partial indexes, keeps them all): a receipt sent without a key writes no page of
// it. A journal of an earlier version has its index over every row replaced.
std::vector<std::string> OperationsIndexSQL(TDBDriverKind kind);
// Columns beside the journal's own, added to the table (also to one an older version made):
//   is_refused       1 when the OFD refused the request as it was made: no document exists,
//                    its numbers went back to the register and no report counts it
//   ofd_result_code  the OFD's result code and text of a refusal (also of a re-sent
//   ofd_result_text  document the OFD refused later)
//   idempotency_key  the Idempotency-Key the request came with, unique per register
//   request_hash     digest of that request's body, to tell a retry from another request
//   answer_status    the answer given to that request (HTTP status and envelope text),
//   answer_data      repeated to a retry
struct TJournalColumn {
  std::string name;
  std::string type;
};
std::vector<TJournalColumn> OperationsExtraColumns(TDBDriverKind kind);
// Creates the table, its extra columns and its indexes when missing. On an error writes
// "CheckOperationsTable error [%s]: %s" (default log, ltError) and returns false.
bool CheckOperationsTable(TDBConnection* Connection);

// SQL of the key function: "SELECT %s() as inserted_id;".
std::string LastInsertIdSQL(TDBDriverKind kind);

// An update of one journal row found by its `ID`: "UPDATE `operations` SET " and then
// `assignments_and_where`. On SQLite it reads "UPDATE OR FAIL": such an update changes one
// row, whose constraints SQLite checks before it writes anything, so failing there undoes
// as much as aborting; but an aborting update of a table with a partial unique index opens
// a statement journal, which copies (and encrypts) every page it changes once more.
std::string JournalRowUpdateSQL(TDBDriverKind kind, std::string_view assignments_and_where);

// ---------------------------------------------------------------------------------------
// Start-up

// The database values of the settings record, filled by the service.
struct TDBSettings {
  std::string db_driver = "SQLite";   // "SQLite", "PG" or "MySQL", any letter case
  std::string db_host = "127.0.0.1";  // PostgreSQL, MySQL
  std::uint16_t db_port = 0;          // 0 = the driver's default
  std::string db_username;
  std::string db_password;  // never logged
  std::string db_name_ordalis = "ORDLS";
  std::string sqlite_file;  // full path; empty = GetDBName("ORDLS")
  std::string sqlite_key_constant = kDefaultSQLiteKeyConstant;
};

// The SQLite database file in the data folder: the newest by name (descending ordinal
// order) of the "*.db" files whose names begin with "ods" or with Prefix (any letter case),
// else a new name Prefix + milliseconds since 1970 (local time) + "V1.db".
std::string GetDBName(const std::string& Prefix);

// Start-up of the database, writing the start lines to the default log:
// sets the current driver from db_driver ("Database driver: %s"), registers
// "OrdalisDBConnection" ("PrepareDBConnection: OK"), takes a connection
// ("GetDBConnection: OK"), creates the tables TKKMObject and TKKMOperator
// ("CreateTableForClass(%s): OK") and the journal ("CheckOperationsTable: OK"), and frees
// the connection. Raises EOrdalisError(19) for an unknown driver, a connection that cannot
// be opened (among them a SQLite file with another key) and a table that cannot be made;
// returns false when the definition cannot be registered or the journal check fails.
bool StartOrdalisDatabase(const TDBSettings& Settings);

// The "DataBase" log file, fixed at first use.
const std::string& DBLogFileName();

}  // namespace ordalis
