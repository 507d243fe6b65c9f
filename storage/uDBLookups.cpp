// Lookup columns beside the stored documents: their layout, how a write fills them, how a
// start fills the rows that lack them, and the finders.
#include "uDBLookups.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "uJson.h"
#include "uUtils.h"

namespace ordalis {

namespace {

// Rows read per statement when documents are loaded by their keys.
constexpr std::size_t kRowsPerLoad = 200;
// The longest text a text lookup column holds; a longer value leaves the column empty.
constexpr std::size_t kMaxLookupText = 255;

enum class TLookupKind { kInteger, kFlag, kText, kList };

struct TLookupColumn {
  const char* name;
  const char* json_key;
  TLookupKind kind;
};

struct TLookupTable {
  const char* name;
  std::vector<TLookupColumn> columns;  // the key column first, `bindings` last
};

const std::vector<TLookupTable>& LookupTables() {
  static const std::vector<TLookupTable> tables = {
      {"TKKMObject",
       {{"ofd_id", "ofd_id", TLookupKind::kInteger},
        {"owner_id", "owner_id", TLookupKind::kInteger},
        {"is_offline", "is_offline", TLookupKind::kFlag},
        {"is_invalid_token", "is_invalid_token", TLookupKind::kFlag},
        {"bindings", "bindings", TLookupKind::kList}}},
      {"TKKMOperator",
       {{"access_pin", "access_pin", TLookupKind::kText},
        {"owner_id", "owner_id", TLookupKind::kInteger},
        {"bindings", "bindings", TLookupKind::kList}}},
  };
  return tables;
}

const TLookupTable* FindLookupTable(const std::string& table) {
  for (const TLookupTable& t : LookupTables()) {
    if (table == t.name) return &t;
  }
  return nullptr;
}

const TLookupTable& LookupTable(const std::string& table) {
  const TLookupTable* t = FindLookupTable(table);
  if (t == nullptr) throw EDBError("the table \"" + table + "\" has no lookup columns");
  return *t;
}

const TLookupColumn& LookupColumn(const TLookupTable& t, const std::string& column) {
  for (const TLookupColumn& c : t.columns) {
    if (column == c.name && c.kind != TLookupKind::kList) return c;
  }
  throw EDBError("\"" + column + "\" is no lookup column of " + t.name);
}

const char* KeyColumn(const TLookupTable& t) { return t.columns.front().name; }

std::string BindingsTable(const TLookupTable& t) { return std::string(t.name) + "_bindings"; }

std::string ColumnType(const TLookupColumn& c, TDBDriverKind kind) {
  switch (c.kind) {
    case TLookupKind::kInteger:
      return "BIGINT";
    case TLookupKind::kFlag:
      return "INTEGER";
    case TLookupKind::kText:
      return "VARCHAR(" + std::to_string(kMaxLookupText) + ")";
    case TLookupKind::kList:
    default:
      return kind == dbMySQL ? "MEDIUMTEXT" : "TEXT";
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What a document gives its lookup columns, in the table's column order, and its list.
struct TLookupValues {
  std::vector<TDBValue> columns;
  std::vector<std::int64_t> list;  // ascending, without repeats
};

TDBValue Integer(std::int64_t v) { return TDBValue{TDBValue::vInt, v, {}}; }
TDBValue Text(std::string v) { return TDBValue{TDBValue::vText, 0, std::move(v)}; }

// A scan of the documents compares values as text, numbers by their JSON form; so do the
// columns.
std::string ValueText(const TJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

TLookupValues ComputeLookups(const TLookupTable& t, const TJson& doc) {
  TLookupValues out;
  const bool readable = doc.is_object();
  for (const TLookupColumn& c : t.columns) {
    const TJson* v = readable ? FindKeyNoCase(doc, c.json_key) : nullptr;
    TDBValue value;
    switch (c.kind) {
      case TLookupKind::kInteger:
        // 0 names nothing: no register has ofd_id 0, no operator has id 0.
        if (v != nullptr && v->is_number() && v->get<std::int64_t>() != 0)
          value = Integer(v->get<std::int64_t>());
        break;
      case TLookupKind::kFlag:
        // Any value that may read as true counts, so that a finder never misses a row.
        value = Integer(v != nullptr && ((v->is_boolean() && v->get<bool>()) ||
                                         (v->is_number() && v->get<double>() != 0))
                            ? 1
                            : 0);
        break;
      case TLookupKind::kText:
        if (v != nullptr) {
          std::string text = Lower(ValueText(*v));
          if (text.size() <= kMaxLookupText) value = Text(std::move(text));
        }
        break;
      case TLookupKind::kList: {
        if (v != nullptr && v->is_array()) {
          for (const TJson& e : *v) {
            if (e.is_number()) out.list.push_back(e.get<std::int64_t>());
          }
        }
        std::sort(out.list.begin(), out.list.end());
        out.list.erase(std::unique(out.list.begin(), out.list.end()), out.list.end());
        std::string text;
        for (std::int64_t id : out.list) {
          if (!text.empty()) text += ',';
          text += std::to_string(id);
        }
        value = Text(std::move(text));
        break;
      }
    }
    out.columns.push_back(std::move(value));
  }
  return out;
}

// From the stored text, or from the document it was written from when the caller has it.
TLookupValues ComputeLookups(const TLookupTable& t, const std::string& json, const TJson* doc) {
  if (doc != nullptr) return ComputeLookups(t, *doc);
  TJson parsed;
  try {
    parsed = ParseJsonText(json);
  } catch (const std::exception&) {
    parsed = TJson();  // an unreadable document leaves every column empty
  }
  return ComputeLookups(t, parsed);
}

void Bind(TDBQuery& q, int n, const TDBValue& v) {
  switch (v.kind) {
    case TDBValue::vInt:
      q.ParamInt(n, v.i);
      break;
    case TDBValue::vText:
      q.ParamText(n, v.s);
      break;
    default:
      q.ParamNull(n);
      break;
  }
}

std::vector<std::int64_t> ReadIDs(TDBQuery& q) {
  std::vector<std::int64_t> ids;
  for (; !q.Eof(); q.Next()) ids.push_back(q.FieldAsInt("ID"));
  return ids;
}

void RewriteList(TDBConnection& connection, const TLookupTable& t, std::int64_t id,
                 const std::vector<std::int64_t>& list) {
  TDBQuery q(connection);
  q.SQL = "DELETE FROM `" + BindingsTable(t) + "` WHERE `ID` = :p0;";
  q.ParamInt(0, id);
  QueryExecSQL(q);
  q.SQL = "INSERT INTO `" + BindingsTable(t) + "` (`ID`, `binding`) VALUES (:p0, :p1);";
  for (std::int64_t value : list) {
    q.ParamInt(0, id);
    q.ParamInt(1, value);
    QueryExecSQL(q);
  }
}

// "`c1` = :p1, ..." for the columns (first placeholder number `first`).
std::string Assignments(const TLookupTable& t, int first, bool with_list) {
  std::string out;
  int n = first;
  for (const TLookupColumn& c : t.columns) {
    if (c.kind == TLookupKind::kList && !with_list) continue;
    if (!out.empty()) out += ", ";
    out += "`" + std::string(c.name) + "` = :p" + std::to_string(n++);
  }
  return out;
}

// Writes the lookup columns (and the list) of row `id`; the row's ofd_id goes to the first
// row by key that carries it.
void FillRow(TDBConnection& connection, const TLookupTable& t, std::int64_t id,
             TLookupValues values) {
  const TDBValue& key = values.columns.front();
  if (std::string(KeyColumn(t)) == "ofd_id" && key.kind == TDBValue::vInt) {
    TDBQuery holder(connection);
    QueryOpen(holder, "SELECT `ID` FROM `" + std::string(t.name) + "` WHERE `ofd_id` = :p0;",
              {key});
    if (!holder.Eof()) {
      const std::int64_t other = holder.FieldAsInt("ID");
      const std::int64_t first = std::min(other, id), second = std::max(other, id);
      WriteLog(
          "WARNING! Stored registers share the ofd_id %d: rows %d and %d. Lookups take row %d, "
          "row %d stays listed.",
          TLogArgs{key.i, first, second, first, second}, ltGeneral);
      if (other < id) {
        values.columns.front() = TDBValue{};
      } else {
        TDBQuery clear(connection);
        clear.SQL = "UPDATE `" + std::string(t.name) + "` SET `ofd_id` = NULL WHERE `ID` = :p0;";
        clear.ParamInt(0, other);
        QueryExecSQL(clear);
      }
    }
  }
  TDBQuery q(connection);
  q.SQL = "UPDATE `" + std::string(t.name) + "` SET " + Assignments(t, 0, true) +
          " WHERE `ID` = :p" + std::to_string(t.columns.size()) + ";";
  for (std::size_t i = 0; i < values.columns.size(); ++i)
    Bind(q, static_cast<int>(i), values.columns[i]);
  q.ParamInt(static_cast<int>(t.columns.size()), id);
  QueryExecSQL(q);
  RewriteList(connection, t, id, values.list);
}

void AddMissingColumns(TDBConnection& connection, const TLookupTable& t) {
  auto present = [&] {
    TDBQuery q(connection);
    QueryOpen(q, "SELECT * FROM `" + std::string(t.name) + "` WHERE 1 = 0");
    return q.Columns();
  };
  std::vector<std::string> columns = present();
  auto has = [&columns](const char* name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const std::string& c) { return EqualNoCase(c, name); });
  };
  for (const TLookupColumn& c : t.columns) {
    if (has(c.name)) continue;
    try {
      TDBQuery q(connection);
      q.SQL = "ALTER TABLE `" + std::string(t.name) + "` ADD COLUMN `" + c.name + "` " +
              ColumnType(c, connection.Driver()) + ";";
      QueryExecSQL(q);
    } catch (const EDBError&) {
      // Another instance starting at the same time may have added it meanwhile.
      columns = present();
      if (!has(c.name)) throw;
    }
  }
}

void CreateListTableAndIndexes(TDBConnection& connection, const TLookupTable& t) {
  const std::string list = BindingsTable(t);
  std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS `" + list +
          "` (`ID` BIGINT NOT NULL, `binding` BIGINT NOT NULL, PRIMARY KEY (`ID`, `binding`));",
      "CREATE INDEX IF NOT EXISTS `" + list + "_binding` ON `" + list + "` (`binding`, `ID`);"};
  for (const TLookupColumn& c : t.columns) {
    if (c.kind == TLookupKind::kList) continue;
    const std::string index = std::string(t.name) + "_" + c.name;
    if (c.kind == TLookupKind::kFlag && connection.Driver() != dbMySQL) {
      // The service looks flags up set only. An index of the set rows stays small, and a
      // register whose flag goes on and off again with each document changes one page of it
      // instead of moving its entry between two places of an index over every register.
      // MySQL has no partial indexes and keeps the index over every row; elsewhere the new
      // index is in place before the old one goes.
      statements.push_back("CREATE INDEX IF NOT EXISTS `" + index + "_set` ON `" + t.name + "` (`" +
                           c.name + "`) WHERE `" + c.name + "` = 1;");
      statements.push_back("DROP INDEX IF EXISTS `" + index + "`;");
      continue;
    }
    // Two rows never carry one ofd_id; a NULL key is allowed any number of times.
    const bool unique = std::string(c.name) == "ofd_id";
    statements.push_back(std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                         " IF NOT EXISTS `" + index + "` ON `" + t.name + "` (`" + c.name + "`);");
  }
  for (const std::string& sql : statements) {
    TDBQuery q(connection);
    q.SQL = sql;
    QueryExecSQL(q);
  }
}

void FillMissingRows(TDBConnection& connection, const TLookupTable& t) {
  TDBTransaction transaction(connection);
  TDBQuery rows(connection);
  QueryOpen(rows, "SELECT `ID`, `Object` FROM `" + std::string(t.name) + "` WHERE `" +
                      KeyColumn(t) + "` IS NULL ORDER BY `ID`;");
  for (; !rows.Eof(); rows.Next()) {
    FillRow(connection, t, rows.FieldAsInt("ID"),
            ComputeLookups(t, rows.FieldAsText("Object"), nullptr));
  }
  transaction.Commit();
}

std::vector<std::int64_t> Merge(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

TDBValue LookupValue(const TLookupColumn& c, const TDBValue& value) {
  if (c.kind == TLookupKind::kText && value.kind == TDBValue::vText) return Text(Lower(value.s));
  return value;
}

// A flag is compared with its value written out (it is 0 or 1), so that the lookup of set
// flags can use the index of the set rows.
std::string WhereLookup(const TLookupTable& t, const TLookupColumn& c, const TDBValue& value) {
  std::string compared = ":p0";
  if (c.kind == TLookupKind::kFlag)
    compared = value.kind == TDBValue::vInt && value.i != 0 ? "1" : "0";
  return "`" + std::string(c.name) + "` = " + compared + " OR `" + KeyColumn(t) + "` IS NULL";
}

// The parameters of WhereLookup's condition.
std::vector<TDBValue> LookupParams(const TLookupColumn& c, const TDBValue& value) {
  if (c.kind == TLookupKind::kFlag) return {};
  return {LookupValue(c, value)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writes

bool HasObjectLookups(const std::string& Table) { return FindLookupTable(Table) != nullptr; }

const std::vector<std::string>& ObjectLookupColumns(const std::string& Table) {
  static const std::vector<std::string> none;
  static const auto names = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const TLookupTable& t : LookupTables()) {
      std::vector<std::string> columns;
      for (const TLookupColumn& c : t.columns) columns.push_back(c.name);
      out.emplace_back(t.name, std::move(columns));
    }
    return out;
  }();
  for (const auto& [table, columns] : names) {
    if (table == Table) return columns;
  }
  return none;
}

nlohmann::ordered_json LoadObjectRow(const TDBQuery& Query) {
  TJson doc = ParseJsonText(Query.FieldAsText("Object"));
  if (!doc.is_object()) throw EJsonDeserializationError("stored object is not a JSON object");
  doc["ID"] = Query.FieldAsInt("ID");
  return doc;
}

std::int64_t InsertObjectWithLookups(TDBConnection& Connection, const std::string& Table,
                                     const std::string& Json, const TJson* Doc) {
  const TLookupTable& t = LookupTable(Table);
  const TLookupValues values = ComputeLookups(t, Json, Doc);
  std::optional<TDBTransaction> own;
  if (!Connection.InTransaction()) own.emplace(Connection);
  TDBQuery q(Connection);
  q.SQL = "INSERT INTO `" + Table + "` (`Object`";
  std::string placeholders = ":p0";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    q.SQL += std::string(", `") + t.columns[i].name + "`";
    placeholders += ", :p" + std::to_string(i + 1);
  }
  q.SQL += ") VALUES (" + placeholders + ");";
  q.ParamText(0, Json);
  for (std::size_t i = 0; i < values.columns.size(); ++i)
    Bind(q, static_cast<int>(i + 1), values.columns[i]);
  QueryExecSQL(q);
  q.ClearParams();
  QueryOpen(q, LastInsertIdSQL(Connection.Driver()));
  if (q.Eof()) throw EDBError("the new row's key could not be read");
  const std::int64_t id = q.FieldAsInt("inserted_id");
  // Lines left by a row that had this key before (a server may hand a key out again).
  RewriteList(Connection, t, id, values.list);
  if (own) own->Commit();
  return id;
}

void UpdateObjectWithLookups(TDBConnection& Connection, const std::string& Table, std::int64_t ID,
                             const std::string& Json, const TJson* Doc) {
  const TLookupTable& t = LookupTable(Table);
  const TLookupValues values = ComputeLookups(t, Json, Doc);
  const int n = static_cast<int>(t.columns.size());  // :p1..:pn the columns, the list last
  auto bind = [&](TDBQuery& q) {
    q.ParamText(0, Json);
    for (int i = 0; i < n; ++i) Bind(q, i + 1, values.columns[i]);
    q.ParamInt(n + 1, ID);
  };
  // On SQLite inside a transaction (which holds the file's write lock) the row's columns are
  // read first and only those that change are written: an index whose column keeps its
  // value is left alone, so its pages are not written to the log again with each commit.
  if (Connection.InTransaction() && Connection.Driver() == dbSQLite) {
    TDBQuery current(Connection);
    std::string columns;
    for (const TLookupColumn& c : t.columns) columns += std::string(", `") + c.name + "`";
    QueryOpen(current, "SELECT `ID`" + columns + " FROM `" + Table + "` WHERE `ID` = :p0;",
              {Integer(ID)});
    if (current.Eof()) return;  // no such row: nothing to write, as an update finds nothing
    TDBQuery q(Connection);
    q.SQL = "UPDATE `" + Table + "` SET `Object` = :p0";
    q.ParamText(0, Json);
    int next = 1;
    bool list_changed = false;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const TLookupColumn& c = t.columns[i];
      const TDBValue& value = values.columns[i];
      bool same = false;
      if (current.FieldIsNull(c.name)) {
        same = value.kind == TDBValue::vNull;
      } else if (value.kind == TDBValue::vInt) {
        same = current.FieldAsInt(c.name) == value.i;
      } else if (value.kind == TDBValue::vText) {
        same = current.FieldAsText(c.name) == value.s;
      }
      if (same) continue;
      if (c.kind == TLookupKind::kList) list_changed = true;
      q.SQL += std::string(", `") + c.name + "` = :p" + std::to_string(next);
      Bind(q, next++, value);
    }
    q.SQL += " WHERE `ID` = :p" + std::to_string(next) + ";";
    q.ParamInt(next, ID);
    QueryExecSQL(q);
    if (list_changed) RewriteList(Connection, t, ID, values.list);
    return;
  }
  // Most writes keep the list: one statement, which finds the row only when its stored list
  // is the same.
  {
    TDBQuery q(Connection);
    q.SQL = "UPDATE `" + Table + "` SET `Object` = :p0, " + Assignments(t, 1, false) +
            " WHERE `ID` = :p" + std::to_string(n + 1) + " AND `bindings` = :p" +
            std::to_string(n) + " ;";
    bind(q);
    QueryExecSQL(q);
    if (q.RowsAffected() > 0) return;
  }
  std::optional<TDBTransaction> own;
  if (!Connection.InTransaction()) own.emplace(Connection);
  TDBQuery q(Connection);
  q.SQL = "UPDATE `" + Table + "` SET `Object` = :p0, " + Assignments(t, 1, true) +
          " WHERE `ID` = :p" + std::to_string(n + 1) + " ;";
  bind(q);
  QueryExecSQL(q);
  if (q.RowsAffected() > 0) RewriteList(Connection, t, ID, values.list);
  if (own) own->Commit();
}

void DeleteObjectLookups(TDBConnection& Connection, const std::string& Table, std::int64_t ID) {
  TDBQuery q(Connection);
  q.SQL = "DELETE FROM `" + BindingsTable(LookupTable(Table)) + "` WHERE `ID` = :p0;";
  q.ParamInt(0, ID);
  QueryExecSQL(q);
}

void EnsureObjectLookups(TDBConnection& Connection, const std::string& ClassName) {
  const TLookupTable* t = FindLookupTable(ClassName);
  if (t == nullptr) return;
  // Instances starting together may get into each other's way once; the second pass finds
  // the other's work done.
  for (int attempt = 1;; ++attempt) {
    try {
      AddMissingColumns(Connection, *t);
      CreateListTableAndIndexes(Connection, *t);
      FillMissingRows(Connection, *t);
      return;
    } catch (const EDBError&) {
      if (attempt == 3) throw;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Finders

std::vector<std::int64_t> DBFindRowIDs(TDBConnection& Connection, const std::string& Table,
                                       const std::string& Column, const TDBValue& Value) {
  const TLookupTable& t = LookupTable(Table);
  const TLookupColumn& c = LookupColumn(t, Column);
  TDBQuery q(Connection);
  QueryOpen(
      q, "SELECT `ID` FROM `" + Table + "` WHERE " + WhereLookup(t, c, Value) + " ORDER BY `ID`;",
      LookupParams(c, Value));
  return ReadIDs(q);
}

std::vector<std::int64_t> DBFindRowIDsListing(TDBConnection& Connection, const std::string& Table,
                                              std::int64_t Value) {
  const TLookupTable& t = LookupTable(Table);
  TDBQuery q(Connection);
  QueryOpen(q, "SELECT `ID` FROM `" + BindingsTable(t) + "` WHERE `binding` = :p0;",
            {Integer(Value)});
  std::vector<std::int64_t> listing = ReadIDs(q);
  QueryOpen(q, "SELECT `ID` FROM `" + Table + "` WHERE `" + KeyColumn(t) + "` IS NULL;");
  return Merge(std::move(listing), ReadIDs(q));
}

nlohmann::ordered_json DBLoadObjectRows(TDBConnection& Connection, const std::string& Table,
                                        std::vector<std::int64_t> IDs) {
  LookupTable(Table);  // only tables whose names are known reach the SQL text
  IDs = Merge(std::move(IDs), {});
  TJson rows = TJson::array();
  for (std::size_t from = 0; from < IDs.size(); from += kRowsPerLoad) {
    std::string list;
    for (std::size_t i = from; i < std::min(IDs.size(), from + kRowsPerLoad); ++i) {
      if (!list.empty()) list += ", ";
      list += std::to_string(IDs[i]);
    }
    TDBQuery q(Connection);
    QueryOpen(q, "SELECT `ID`, `Object` FROM `" + Table + "` WHERE `ID` IN (" + list +
                     ") ORDER BY `ID`;");
    for (; !q.Eof(); q.Next()) {
      try {
        rows.push_back(LoadObjectRow(q));
      } catch (const std::exception&) {
        // Unreadable documents are left out, as a scan of the table leaves them.
      }
    }
  }
  return rows;
}

nlohmann::ordered_json DBLoadObjectRowsWhere(TDBConnection& Connection, const std::string& Table,
                                             const std::string& Column, const TDBValue& Value,
                                             std::vector<std::string>* Texts) {
  const TLookupTable& t = LookupTable(Table);
  const TLookupColumn& c = LookupColumn(t, Column);
  TDBQuery q(Connection);
  QueryOpen(q,
            "SELECT `ID`, `Object` FROM `" + Table + "` WHERE " + WhereLookup(t, c, Value) +
                " ORDER BY `ID`;",
            LookupParams(c, Value));
  TJson rows = TJson::array();
  for (; !q.Eof(); q.Next()) {
    try {
      rows.push_back(LoadObjectRow(q));
      if (Texts) Texts->push_back(q.FieldAsText("Object"));
    } catch (const std::exception&) {
    }
  }
  return rows;
}

bool DBFindKKMRow(TDBConnection& Connection, std::uint32_t ofd_id, nlohmann::ordered_json& Row,
                  std::string* Text) {
  std::vector<std::string> texts;
  TJson rows = DBLoadObjectRowsWhere(Connection, "TKKMObject", "ofd_id",
                                     Integer(static_cast<std::int64_t>(ofd_id)), &texts);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TJson& row = rows[i];
    const TJson* id = FindKeyNoCase(row, "ofd_id");
    if (id != nullptr && id->is_number() && id->get<std::int64_t>() == ofd_id) {
      // MySQL's JSON type hands back its own spelling of the text.
      if (Text && Connection.Driver() != dbMySQL) *Text = std::move(texts[i]);
      Row = std::move(row);
      return true;
    }
  }
  return false;
}

}  // namespace ordalis
