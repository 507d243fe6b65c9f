// The `operations` journal table: its create text per driver and the indexes of its lookups.
#include <algorithm>

#include "uDBUtils.h"
#include "uUtils.h"

namespace ordalis {

std::string LastInsertIdSQL(TDBDriverKind kind) {
  const char* fn = kind == dbSQLite       ? "last_insert_rowid"
                   : kind == dbPostgreSQL ? "LASTVAL"
                                          : "LAST_INSERT_ID";
  return std::string("SELECT ") + fn + "() as inserted_id;";
}

std::string JournalRowUpdateSQL(TDBDriverKind kind, std::string_view assignments_and_where) {
  std::string sql =
      kind == dbSQLite ? "UPDATE OR FAIL `operations` SET " : "UPDATE `operations` SET ";
  sql += assignments_and_where;
  return sql;
}

std::string OperationsTableSQL(TDBDriverKind kind) {
  const char* id = "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
  const char* date = "DATETIME";
  const char* data = "BLOB";
  if (kind == dbPostgreSQL) {
    id = "BIGSERIAL PRIMARY KEY NOT NULL";
    date = "TIMESTAMP";
    data = "BYTEA";
  } else if (kind == dbMySQL) {
    // 64-bit like the other drivers' keys: a journal outlives 2^31 rows.
    id = "BIGINT PRIMARY KEY AUTO_INCREMENT NOT NULL";
  }
  return std::string("CREATE TABLE IF NOT EXISTS `operations` (") + "`ID` " + id + ", " +
         "`request_date` " + date + ", " + "`response_date` " + date + ", " +
         "`command` INTEGER, " + "`operation` INTEGER, " + "`req_num` INTEGER DEFAULT 0, " +
         "`kkm_id` INTEGER, " + "`fr_shift_number` INTEGER, " +
         "`shift_document_number` INTEGER, " + "`is_offline` INTEGER, " +
         "`is_processed` INTEGER, " + "`request_data` " + data + ", " + "`response_data` " + data +
         " " + ");";
}

// Without these every lookup of a document, of the offline queue and of the newest request
// date reads the whole journal, so each fiscal operation would get slower as it grows.
std::vector<std::string> OperationsIndexSQL(TDBDriverKind kind) {
  std::vector<std::string> statements = {
      "CREATE INDEX IF NOT EXISTS `operations_document` ON `operations` "
      "(`kkm_id`, `fr_shift_number`, `shift_document_number`, `request_date`);",
      "CREATE INDEX IF NOT EXISTS `operations_request_date` ON `operations` (`request_date`);",
  };
  // The offline queue is found through the rows that are or were offline. Every document
  // waits in the queue from its first step until its answer is in, so with all rows in the
  // index each receipt would add an entry to its register's part of a large index and move
  // it to another part at its answer: two more pages of the index to write and sync. Holding
  // only offline rows, the index is small and an entry that its answer takes out again stays
  // on one page. MySQL has no partial indexes and keeps the index over every row. The new
  // index is in place before the old one goes.
  if (kind == dbMySQL) {
    statements.push_back(
        "CREATE INDEX IF NOT EXISTS `operations_offline_queue` ON `operations` "
        "(`kkm_id`, `is_processed`, `is_offline`, `request_date`);");
  } else {
    statements.push_back(
        "CREATE INDEX IF NOT EXISTS `operations_offline_rows` ON `operations` "
        "(`kkm_id`, `is_processed`, `is_offline`, `request_date`) WHERE `is_offline` = 1;");
    statements.push_back("DROP INDEX IF EXISTS `operations_offline_queue`;");
  }
  // A retried request finds its first answer by the key it was sent with; one key names one
  // document of a register. Rows without a key are never looked up by it, and several of
  // them never conflicted (NULLs are distinct), so they stay out of the index.
  if (kind == dbMySQL) {
    statements.push_back(
        "CREATE UNIQUE INDEX IF NOT EXISTS `operations_idempotency` ON `operations` "
        "(`kkm_id`, `idempotency_key`);");
  } else {
    // The new index is in place before the old one goes, so keys stay unique throughout.
    statements.push_back(
        "CREATE UNIQUE INDEX IF NOT EXISTS `operations_idempotency_key` ON `operations` "
        "(`kkm_id`, `idempotency_key`) WHERE `idempotency_key` IS NOT NULL;");
    statements.push_back("DROP INDEX IF EXISTS `operations_idempotency`;");
  }
  return statements;
}

std::vector<TJournalColumn> OperationsExtraColumns(TDBDriverKind kind) {
  const char* text = kind == dbMySQL ? "MEDIUMTEXT" : "TEXT";
  return {
      {"is_refused", "INTEGER DEFAULT 0"},
      {"ofd_result_code", "INTEGER DEFAULT 0"},
      {"ofd_result_text", text},
      {"idempotency_key", "VARCHAR(64)"},
      {"request_hash", "VARCHAR(64)"},
      {"answer_status", "INTEGER DEFAULT 0"},
      {"answer_data", text},
  };
}

namespace {

// Adds the columns that a journal made by an older version lacks. Several instances may
// start at once: a column another one added meanwhile counts as present.
void AddMissingColumns(TDBConnection& Connection) {
  auto present = [&Connection] {
    TDBQuery q(Connection);
    QueryOpen(q, "SELECT * FROM `operations` WHERE 1 = 0");
    return q.Columns();
  };
  std::vector<std::string> columns = present();
  auto has = [&columns](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const std::string& c) { return EqualNoCase(c, name); });
  };
  for (const TJournalColumn& column : OperationsExtraColumns(Connection.Driver())) {
    if (has(column.name)) continue;
    try {
      TDBQuery q(Connection);
      q.SQL = "ALTER TABLE `operations` ADD COLUMN `" + column.name + "` " + column.type + ";";
      QueryExecSQL(q);
    } catch (const EDBError&) {
      columns = present();
      if (!has(column.name)) throw;
    }
  }
}

// A MySQL journal made with 32-bit keys gets 64-bit ones.
void WidenMySQLKey(TDBConnection& Connection) {
  if (Connection.Driver() != dbMySQL) return;
  TDBQuery q(Connection);
  QueryOpen(q,
            "SELECT `DATA_TYPE` AS type FROM `information_schema`.`COLUMNS` WHERE "
            "`TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = 'operations' AND `COLUMN_NAME` = 'ID'");
  if (q.Eof() || EqualNoCase(q.FieldAsText("type"), "bigint")) return;
  TDBQuery alter(Connection);
  alter.SQL = "ALTER TABLE `operations` MODIFY `ID` BIGINT NOT NULL AUTO_INCREMENT;";
  QueryExecSQL(alter);
}

}  // namespace

bool CheckOperationsTable(TDBConnection* Connection) {
  try {
    if (!Connection) throw EDBError("no connection");
    TDBQuery q(*Connection);
    q.SQL = OperationsTableSQL(Connection->Driver());
    QueryExecSQL(q);
    WidenMySQLKey(*Connection);
    AddMissingColumns(*Connection);
    for (const std::string& sql : OperationsIndexSQL(Connection->Driver())) {
      q.SQL = sql;
      QueryExecSQL(q);
    }
    return true;
  } catch (const std::exception& e) {
    WriteLog("CheckOperationsTable error [%s]: %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltError);
    return false;
  }
}

}  // namespace ordalis
