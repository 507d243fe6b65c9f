// The `operations` journal table: its create text per driver and the indexes of its lookups.
#include "uDBUtils.h"
#include "uUtils.h"

namespace ordalis {

std::string LastInsertIdSQL(TDBDriverKind kind) {
  const char* fn = kind == dbSQLite       ? "last_insert_rowid"
                   : kind == dbPostgreSQL ? "LASTVAL"
                                          : "LAST_INSERT_ID";
  return std::string("SELECT ") + fn + "() as inserted_id;";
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
    id = "INT PRIMARY KEY AUTO_INCREMENT NOT NULL";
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
std::vector<std::string> OperationsIndexSQL() {
  return {
      "CREATE INDEX IF NOT EXISTS `operations_document` ON `operations` "
      "(`kkm_id`, `fr_shift_number`, `shift_document_number`, `request_date`);",
      "CREATE INDEX IF NOT EXISTS `operations_offline_queue` ON `operations` "
      "(`kkm_id`, `is_processed`, `is_offline`, `request_date`);",
      "CREATE INDEX IF NOT EXISTS `operations_request_date` ON `operations` (`request_date`);",
  };
}

bool CheckOperationsTable(TDBConnection* Connection) {
  try {
    if (!Connection) throw EDBError("no connection");
    TDBQuery q(*Connection);
    q.SQL = OperationsTableSQL(Connection->Driver());
    QueryExecSQL(q);
    for (const std::string& sql : OperationsIndexSQL()) {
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
