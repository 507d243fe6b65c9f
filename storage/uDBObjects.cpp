// Object tables: one JSON document per row, the identity kept only in the `ID` column.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "uDBLookups.h"
#include "uDBUtils.h"
#include "uJson.h"
#include "uUtils.h"

namespace ordalis {

namespace {

// Operator rows are stored with their "id" key removed; the row key takes its place.
constexpr const char* kOperatorTable = "TKKMOperator";

// Table names come from class names; anything else never reaches an SQL text.
const std::string& CheckTableName(const std::string& name) {
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  // The name is checked before any SQL text is built; it is returned as is so callers can use it
  // inline.
  if (!ok) throw EDBError("invalid table name \"" + name + "\"");
  return name;
}

// Writes at error level to the database log; the format takes the error's class name and message,
// in that order.
void LogDB(const char* format, const std::exception& e) {
  WriteLog(DBLogFileName(), format, TLogArgs{ErrorClassName(e), std::string(e.what())}, ltError);
}

// Called on the exit paths of the public functions, so a connection asked to be closed is freed
// even when the work failed.
void Finish(TDBConnectionPtr& c, bool close) {
  if (close) FreeDBConnection(c);
}

// The text of a JSON value as a field comparison sees it.
std::string ValueText(const TJson& v) {
  // Strings compare unquoted, null as empty text, and numbers and booleans as their JSON text,
  // e.g. 12 gives "12" and true gives "true".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

// Value as the text of a row key, when it is one ("12", never "012" or "+12").
std::optional<std::int64_t> RowKeyText(const std::string& Value) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(Value.data(), Value.data() + Value.size(), id);
  // The round trip rejects "012", "+12", " 12" and "12abc", so no other spelling of a key is taken
  // as one.
  if (ec != std::errc() || end != Value.data() + Value.size() || std::to_string(id) != Value)
    return std::nullopt;
  return id;
}

// The stored operators that may have `FieldName` equal to `Value`, ascending by key: the row
// of that key, the rows the access code's column names, or else every row.
TJson OperatorCandidates(TDBConnection& connection, const std::string& FieldName,
                         const std::string& Value) {
  if (EqualNoCase(FieldName, "ID")) {
    const std::optional<std::int64_t> id = RowKeyText(Value);
    // A value that is not a key gives no rows rather than a full scan.
    return id ? DBLoadObjectRows(connection, kOperatorTable, {*id}) : TJson::array();
  }
  if (EqualNoCase(FieldName, "access_pin")) {
    // Searched through the access_pin lookup column instead of reading every row.
    return DBLoadObjectRowsWhere(connection, kOperatorTable, "access_pin",
                                 TDBValue{TDBValue::vText, 0, Value});
  }
  // Any other field reads the whole table; DBOperatorGetByField then keeps only rows whose field
  // matches.
  TJson rows = TJson::array();
  TDBQuery q(connection);
  QueryOpen(q, std::string("SELECT * FROM `") + kOperatorTable + "`;");
  for (; !q.Eof(); q.Next()) {
    // One unreadable row must not hide the others (start-up would otherwise add a second
    // administrator beside a stored one).
    try {
      rows.push_back(LoadObjectRow(q));
    } catch (const std::exception& e) {
      WriteLog("DBOperatorGetByField exception : [%s] %s",
               TLogArgs{ErrorClassName(e), std::string(e.what())}, ltInfo);
    }
  }
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string TSimpleDBClass::AsJSON(bool Ident, bool UniversalTime) const {
  return DumpJson(AsJSONObject(UniversalTime), Ident);
}

void TSimpleDBClass::AssignFromJSONText(const std::string& Text) {
  AssignFromJSON(ParseJsonText(Text));
}

// Removes every key equal to KeyName ignoring case, e.g. "ID", "Id" and "id" all go; a value that
// is not an object is left untouched.
void DropObjectKey(nlohmann::ordered_json& Object, const char* KeyName) {
  if (!Object.is_object()) return;
  for (auto it = Object.begin(); it != Object.end();) {
    if (EqualNoCase(it.key(), KeyName))
      it = Object.erase(it);
    else
      ++it;
  }
}

// Object is taken by value, so the caller's document keeps its key.
std::string StoredObjectText(nlohmann::ordered_json Object, const char* KeyName) {
  DropObjectKey(Object, KeyName);
  return DumpJson(Object, false);
}

// Every driver gets the same two columns: the row key `ID` and the document `Object`.
std::string ObjectTableSQL(TDBDriverKind kind, const std::string& ClassName) {
  const std::string& t = CheckTableName(ClassName);
  switch (kind) {
    case dbSQLite:
      return "CREATE TABLE IF NOT EXISTS \"" + t +
             "\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"Object\" TEXT)";
    case dbPostgreSQL:
      return "CREATE TABLE IF NOT EXISTS \"" + t +
             "\" (\"ID\" BIGSERIAL PRIMARY KEY NOT NULL, \"Object\" JSON)";
    case dbMySQL:
      return "CREATE TABLE IF NOT EXISTS `" + t +
             "` (`ID` INT NOT NULL AUTO_INCREMENT, `Object` JSON, PRIMARY KEY (`ID`))";
    default:
      throw EDBError("no table text for an unknown driver");
  }
}

// Creates the table, then its lookup columns; any failure is logged, not thrown, and gives false.
bool CreateTableForClass(TDBConnectionPtr& Connection, const std::string& ClassName,
                         bool CloseConnection) {
  bool ok = false;
  try {
    if (Connection) {
      TDBQuery q(*Connection);
      q.Run(ObjectTableSQL(Connection->Driver(), ClassName), false);
      EnsureObjectLookups(*Connection, ClassName);
      ok = true;
    }
  } catch (const std::exception& e) {
    LogDB("CreateTableForClass exception [%s]: %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

// Without lookups the key is read right after the insert on the same connection; the new row's key
// is returned.
std::int64_t DBInsertObjectText(TDBConnection& Connection, const std::string& Table,
                                const std::string& Json, const nlohmann::ordered_json* Doc) {
  if (HasObjectLookups(Table)) return InsertObjectWithLookups(Connection, Table, Json, Doc);
  TDBQuery q(Connection);
  q.SQL = "INSERT INTO `" + CheckTableName(Table) + "` (`Object`) VALUES (:p0);";
  q.ParamText(0, Json);
  QueryExecSQL(q);
  // The insert's parameter is cleared so it is not bound to the key query.
  q.ClearParams();
  QueryOpen(q, LastInsertIdSQL(Connection.Driver()));
  if (q.Eof()) throw EDBError("the new row's key could not be read");
  return q.FieldAsInt("inserted_id");
}

// A key that matches no row raises nothing here; the affected count is not checked.
void DBUpdateObjectText(TDBConnection& Connection, const std::string& Table, std::int64_t ID,
                        const std::string& Json, const nlohmann::ordered_json* Doc) {
  if (HasObjectLookups(Table)) return UpdateObjectWithLookups(Connection, Table, ID, Json, Doc);
  TDBQuery q(Connection);
  q.SQL = "UPDATE `" + CheckTableName(Table) + "` SET `Object` = :p0 WHERE `ID` = :p1 ;";
  q.ParamText(0, Json);
  q.ParamInt(1, ID);
  QueryExecSQL(q);
}

void DBDeleteObjectRow(TDBConnection& Connection, const std::string& Table, std::int64_t ID) {
  TDBQuery q(Connection);
  // ID is an integer, so putting it straight into the text cannot change the statement's shape.
  q.SQL = "DELETE FROM `" + CheckTableName(Table) + "` WHERE `ID` = " + std::to_string(ID) + ";";
  QueryExecSQL(q);
  // The row goes first, then its lookup lines.
  if (HasObjectLookups(Table)) DeleteObjectLookups(Connection, Table, ID);
}

// ---------------------------------------------------------------------------------------
// Objects

bool DBObjectSave(TDBConnectionPtr& Connection, TSimpleDBClass* Obj, bool CloseConnection) {
  if (!Connection || !Obj) {
    Finish(Connection, CloseConnection);
    return false;
  }
  WriteLog("DBObjectSave: %d", TLogArgs{static_cast<std::int64_t>(Obj->ID)}, ltInfo);
  if (Obj->ID != 0) return DBObjectUpdate(Connection, Obj, CloseConnection);
  bool ok = false;
  try {
    const std::string text = StoredObjectText(Obj->AsJSONObject(false), "ID");
    const std::string table = Obj->ClassName();
    // The 64-bit key is narrowed to the object's 32-bit ID.
    Obj->ID = static_cast<std::int32_t>(DBInsertObjectText(*Connection, table, text));
    ok = true;
  } catch (const std::exception& e) {
    LogDB("DBObjectSave exception [%s] %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

// Reading the class name, serialising and writing are caught one by one; a serialisation failure
// leaves the text empty, which skips the write and returns false.
bool DBObjectUpdate(TDBConnectionPtr& Connection, TSimpleDBClass* Obj, bool CloseConnection) {
  if (!Connection || !Obj) {
    Finish(Connection, CloseConnection);
    return false;
  }
  WriteLog("DBObjectUpdate: %d", TLogArgs{static_cast<std::int64_t>(Obj->ID)}, ltInfo);
  bool ok = false;
  std::string table;
  try {
    table = Obj->ClassName();
  } catch (const std::exception& e) {
    LogDB("DBObjectUpdate get obj info exception [%s] %s", e);
    Finish(Connection, CloseConnection);
    return false;
  }
  std::string text;
  try {
    text = StoredObjectText(Obj->AsJSONObject(false), "ID");
  } catch (const std::exception& e) {
    LogDB("DBObjectUpdate parse exception [%s] %s", e);
    text.clear();
  }
  try {
    if (!text.empty()) {
      DBUpdateObjectText(*Connection, table, Obj->ID, text);
      ok = true;
    }
  } catch (const std::exception& e) {
    LogDB("DBObjectUpdate exception [%s] %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

bool DBObjectDelete(TDBConnectionPtr& Connection, TSimpleDBClass* Obj, bool CloseConnection) {
  bool ok = false;
  try {
    // An object with ID 0 has no row, so nothing is deleted and false is returned.
    if (Connection && Obj && Obj->ID != 0) {
      DBDeleteObjectRow(*Connection, Obj->ClassName(), Obj->ID);
      ok = true;
    }
  } catch (const std::exception& e) {
    LogDB("DBObjectDelete exception [%s] %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

// Returns whether the query reported rows, not whether any loaded; unreadable rows are logged and
// skipped, and a table that cannot be opened gives an empty list and false.
bool DBObjectListLoad(TDBConnectionPtr& Connection, const std::string& ClassName,
                      nlohmann::ordered_json& List, bool CloseConnection) {
  List = TJson::array();
  bool any = false;
  try {
    if (Connection) {
      TDBQuery q(*Connection);
      QueryOpen(q, "SELECT * FROM `" + CheckTableName(ClassName) + "`");
      any = q.RecordCount() > 0;
      for (; !q.Eof(); q.Next()) {
        try {
          List.push_back(LoadObjectRow(q));
        } catch (const std::exception& e) {
          LogDB("DBObjectListLoad deserialization exception [%s] %s", e);
        }
      }
    }
  } catch (const std::exception&) {
    // A table that cannot be read lists nothing.
  }
  Finish(Connection, CloseConnection);
  return any;
}

// ---------------------------------------------------------------------------------------
// Operators

bool DBOperatorSave(TDBConnectionPtr& Connection, TKKMOperator& Operator, bool CloseConnection) {
  // With no connection there is nothing to free, so this returns before Finish.
  if (!Connection) return false;
  // A positive id updates the stored row; 0 or below inserts and writes the new key into
  // Operator.id.
  if (Operator.id > 0) return DBOperatorUpdate(Connection, Operator, CloseConnection);
  bool ok = false;
  try {
    const std::string text = StoredObjectText(ToJsonObject(Operator), "id");
    Operator.id = static_cast<std::int32_t>(DBInsertObjectText(*Connection, kOperatorTable, text));
    ok = true;
  } catch (const std::exception& e) {
    LogDB("DBOperatorSave exception [%s] %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

bool DBOperatorUpdate(TDBConnectionPtr& Connection, const TKKMOperator& Operator,
                      bool CloseConnection) {
  if (!Connection) return false;
  bool ok = false;
  try {
    const std::string text = StoredObjectText(ToJsonObject(Operator), "id");
    DBUpdateObjectText(*Connection, kOperatorTable, Operator.id, text);
    ok = true;
  } catch (const std::exception& e) {
    LogDB("DBOperatorUpdate exception [%s] %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

bool DBOperatorDelete(TDBConnectionPtr& Connection, const TKKMOperator& Operator,
                      bool CloseConnection) {
  if (!Connection) return false;
  bool ok = false;
  try {
    // Only a positive id can name a stored row.
    if (Operator.id > 0) {
      DBDeleteObjectRow(*Connection, kOperatorTable, Operator.id);
      ok = true;
    }
  } catch (const std::exception& e) {
    LogDB("DBOperatorDelete exception [%s] %s", e);
  }
  Finish(Connection, CloseConnection);
  return ok;
}

// Operator is reset first, so a miss or failure leaves it empty. Candidates come ascending by key,
// and the first whose field, found ignoring case, has text equal to Value ignoring case wins; a
// candidate that fails to convert is logged and the search goes on.
bool DBOperatorGetByField(TDBConnectionPtr& Connection, TKKMOperator& Operator,
                          const std::string& FieldName, const std::string& Value,
                          bool CloseConnection) {
  Operator = TKKMOperator{};
  if (!Connection) return false;
  bool found = false;
  auto log = [](const std::exception& e) {
    WriteLog("DBOperatorGetByField exception : [%s] %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltInfo);
  };
  try {
    for (const TJson& doc : OperatorCandidates(*Connection, FieldName, Value)) {
      const TJson* v = FindKeyNoCase(doc, FieldName);
      // The candidates can include rows that do not match, such as every row of the full scan, so
      // each is checked again.
      if (v == nullptr || !EqualNoCase(ValueText(*v), Value)) continue;
      try {
        TKKMOperator op;
        FromJsonObject(doc, op);
        // Operator is assigned only after the whole conversion succeeded, so a failed candidate
        // leaves it unchanged.
        Operator = std::move(op);
        found = true;
        break;
      } catch (const std::exception& e) {
        log(e);
      }
    }
  } catch (const std::exception& e) {
    log(e);
    // A failure while gathering candidates returns an empty operator and false.
    Operator = TKKMOperator{};
  }
  Finish(Connection, CloseConnection);
  return found;
}

}  // namespace ordalis
