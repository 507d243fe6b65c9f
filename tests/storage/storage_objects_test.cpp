// Object tables and operators on every driver.
#include <gtest/gtest.h>

#include "storage_test_util.h"
#include "uUtils.h"

namespace ordalis::test {
namespace {

using StorageObjects = StorageDriverTest;

// Reads the raw Object column of one row by ID through the current driver's connection; a missing
// row gives "<no row>", which never equals a stored document.
std::string StoredText(std::int64_t id, const char* table = "TTestObject") {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q,
            std::string("SELECT `Object` FROM `") + table + "` WHERE `ID` = " + std::to_string(id));
  return q.Eof() ? std::string("<no row>") : q.FieldAsText("Object");
}

TEST_P(StorageObjects, SaveInsertsThenUpdatesTheSameRow) {
  TTestObject o;
  o.name = "Касса №1 — Қазақстан";  // Kazakh letters need utf8mb4 on MySQL
  o.counter = 1;
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(DBObjectSave(c, &o, false));
  ASSERT_GT(o.ID, 0);
  const std::int32_t first = o.ID;
  o.counter = 2;
  // Passing true closes the connection after the save, which is why c is taken again with Conn()
  // before each later call.
  ASSERT_TRUE(DBObjectSave(c, &o, true));
  EXPECT_EQ(c, nullptr);  // CloseConnection frees it
  EXPECT_EQ(o.ID, first);
  EXPECT_EQ(CountRows("TTestObject"), 1);
  // The identity lives only in the ID column.
  const std::string text = StoredText(first);
  // The stored document holds name and counter only, so an ID key in the text would make this
  // comparison fail.
  EXPECT_EQ(nlohmann::ordered_json::parse(text),
            nlohmann::ordered_json({{"name", o.name}, {"counter", 2}}));

  nlohmann::ordered_json list;
  c = Conn();
  ASSERT_TRUE(DBObjectListLoad(c, "TTestObject", list, true));
  ASSERT_EQ(list.size(), 1u);
  TTestObject back;
  // The loaded list puts the ID column into each document, and AssignFromJSON reads it back into
  // ID.
  back.AssignFromJSON(list[0]);
  EXPECT_EQ(back.ID, first);
  EXPECT_EQ(back.name, o.name);
  EXPECT_EQ(back.counter, 2);

  ASSERT_TRUE(DBObjectDelete(c = Conn(), &o, true));
  EXPECT_EQ(CountRows("TTestObject"), 0);
}

TEST_P(StorageObjects, IdentityRules) {
  TDBConnectionPtr c = Conn();
  // A negative ID is an update of a row that does not exist: nothing is written.
  TTestObject ghost;
  ghost.ID = -5;
  // The save still reports true: an update that touches no row counts as success, and the negative
  // ID is left as it was.
  EXPECT_TRUE(DBObjectSave(c, &ghost, false));
  EXPECT_EQ(ghost.ID, -5);
  EXPECT_EQ(CountRows("TTestObject"), 0);
  // Deleting a never-stored object does nothing and reports false.
  TTestObject fresh;
  EXPECT_FALSE(DBObjectDelete(c, &fresh, false));
  // No connection or no object: false, nothing touched.
  TDBConnectionPtr none;
  EXPECT_FALSE(DBObjectSave(none, &fresh, true));
  EXPECT_FALSE(DBObjectSave(c, nullptr, false));
  EXPECT_EQ(fresh.ID, 0);

  // An operator with a negative id is new.
  TKKMOperator op;
  op.id = -3;
  op.name = "Cashier";
  op.access_pin = "1234";
  op.role = lrCashier;
  ASSERT_TRUE(DBOperatorSave(c, op, false));
  // The negative id was replaced by the key of the inserted row.
  EXPECT_GT(op.id, 0);
  EXPECT_EQ(StoredText(op.id, "TKKMOperator").find("\"id\""), std::string::npos);
  EXPECT_EQ(StoredText(op.id, "TKKMOperator").find("\"ID\""), std::string::npos);
}

TEST_P(StorageObjects, LongObjectIsStoredWhole) {
  TTestObject o;
  // The trailing marker shows that the end of a 20003-character document survives both the insert
  // and the update.
  o.name = std::string(20000, 'x') + "end";
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(DBObjectSave(c, &o, false));
  o.name += "!";
  ASSERT_TRUE(DBObjectUpdate(c, &o, true));
  TTestObject back;
  back.AssignFromJSONText(StoredText(o.ID));
  EXPECT_EQ(back.name, o.name);
}

TEST_P(StorageObjects, ListLoadSkipsCorruptRows) {
  nlohmann::ordered_json list;
  TDBConnectionPtr c = Conn();
  // An empty table reports false and leaves the list as an empty JSON array, not null.
  EXPECT_FALSE(DBObjectListLoad(c, "TTestObject", list, false));
  EXPECT_EQ(list, nlohmann::ordered_json::array());

  TTestObject a, b;
  a.name = "a";
  b.name = "b";
  ASSERT_TRUE(DBObjectSave(c, &a, false));
  // Rows that are no object document: a JSON number (valid even for the JSON column types)
  // and NULL.
  ExecSQL("INSERT INTO `TTestObject` (`Object`) VALUES ('42')");
  ExecSQL("INSERT INTO `TTestObject` (`Object`) VALUES (NULL)");
  // Malformed JSON text is inserted on SQLite only; the other drivers get just the two rows above.
  if (Kind() == dbSQLite) ExecSQL("INSERT INTO `TTestObject` (`Object`) VALUES ('{\"name\":')");
  ASSERT_TRUE(DBObjectSave(c, &b, false));

  ASSERT_TRUE(DBObjectListLoad(c, "TTestObject", list, true));
  // Only a and b come back, in ID order: each unreadable row is skipped with a log line instead of
  // failing the whole load.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ID"], a.ID);
  EXPECT_EQ(list[1]["ID"], b.ID);
  EXPECT_EQ(list[1]["name"], "b");
  const std::string log = ReadFileText(DBLogFileName());
  EXPECT_NE(log.find("DBObjectListLoad deserialization exception ["), std::string::npos);

  // A table that does not exist lists nothing, silently.
  EXPECT_FALSE(DBObjectListLoad(c = Conn(), "TNoSuchTable", list, true));
}

TEST_P(StorageObjects, OperatorLookupByField) {
  TKKMOperator found;
  found.name = "stale";
  TDBConnectionPtr c = Conn();
  EXPECT_FALSE(DBOperatorGetByField(c, found, "role", "1", false));
  // A failed lookup clears the operator passed in rather than leaving its earlier values.
  EXPECT_EQ(found.name, "");
  EXPECT_EQ(found.id, 0);

  TKKMOperator cashier, admin;
  cashier.name = "Cashier";
  cashier.access_pin = "1111";
  cashier.role = lrCashier;
  admin.name = "Administrator";
  admin.access_pin = "8462";
  admin.role = lrAdministrator;
  admin.email = "Admin@Example.kz";
  admin.bindings = {3, 7};
  ASSERT_TRUE(DBOperatorSave(c, cashier, false));
  // The unreadable row sits between the two operators, so every lookup below must step over it.
  ExecSQL("INSERT INTO `TKKMOperator` (`Object`) VALUES ('42')");  // unreadable row
  ASSERT_TRUE(DBOperatorSave(c, admin, false));

  const std::string admin_id = std::to_string(admin.id);
  // Field names match regardless of case ("ROLE"), the email value matches regardless of case, and
  // an unknown field or a value no row has gives false with id 0.
  struct {
    const char* field;
    const char* value;
    std::int32_t id;
  } cases[] = {
      {"role", "1", admin.id},
      {"ROLE", "3", cashier.id},
      {"access_pin", "8462", admin.id},
      {"email", "admin@example.KZ", admin.id},
      {"id", admin_id.c_str(), admin.id},  // "ID" is put back before matching
      {"role", "2", 0},
      {"nosuchfield", "1", 0},
  };
  for (const auto& k : cases) {
    TKKMOperator op;
    EXPECT_EQ(DBOperatorGetByField(c, op, k.field, k.value, false), k.id != 0) << k.field;
    EXPECT_EQ(op.id, k.id) << k.field << "=" << k.value;
  }
  TKKMOperator op;
  ASSERT_TRUE(DBOperatorGetByField(c, op, "role", "1", false));
  EXPECT_EQ(op.name, "Administrator");
  // The bindings list comes back whole and in order from the stored document.
  EXPECT_EQ(op.bindings, (std::vector<std::int64_t>{3, 7}));

  op.name = "Chief";
  ASSERT_TRUE(DBOperatorSave(c, op, false));  // id > 0: update
  // Three rows: the two operators and the unreadable one, since the update did not insert.
  EXPECT_EQ(CountRows("TKKMOperator"), 3);
  ASSERT_TRUE(DBOperatorGetByField(c, op, "access_pin", "8462", false));
  EXPECT_EQ(op.name, "Chief");
  ASSERT_TRUE(DBOperatorDelete(c, op, false));
  TKKMOperator zero;
  // An operator that was never stored (id 0) cannot be deleted and reports false.
  EXPECT_FALSE(DBOperatorDelete(c, zero, false));
  EXPECT_FALSE(DBOperatorGetByField(c, op, "role", "1", true));
  // The failed lookup reset op, so the deleted administrator's id is gone from it too.
  EXPECT_EQ(op.id, 0);
}

// Statements stay prepared on pooled connections; a table recreated with other columns
// under them must not break the next run.
TEST_P(StorageObjects, KeptStatementsSurviveTableChanges) {
  TDBConnectionPtr c = Conn();
  TTestObject o;
  o.name = "x";
  // The same SQL run three times stays prepared on the pooled connection.
  for (int i = 0; i < 3; ++i) {
    TDBQuery q(*c);
    q.SQL = "SELECT * FROM `TTestObject` WHERE `ID` > :p0";
    q.ParamInt(0, 0);
    QueryOpen(q);
    EXPECT_EQ(q.RecordCount(), 0u);
  }
  // The table is dropped and recreated with an extra column through separate connections, under
  // the statement kept on c.
  ExecSQL("DROP TABLE `TTestObject`");
  ExecSQL(
      "CREATE TABLE `TTestObject` (`ID` INTEGER PRIMARY KEY, `extra` INTEGER, "
      "`Object` TEXT)");
  ExecSQL("INSERT INTO `TTestObject` (`ID`, `extra`, `Object`) VALUES (1, 5, '{}')");
  TDBQuery q(*c);
  q.SQL = "SELECT * FROM `TTestObject` WHERE `ID` > :p0";
  q.ParamInt(0, 0);
  // The kept statement text must be prepared again against the new columns, or "extra" would not
  // be readable.
  QueryOpen(q);
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.FieldAsInt("extra"), 5);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageObjects, ORDALIS_ALL_DRIVERS);

}  // namespace
}  // namespace ordalis::test

namespace ordalis::test {
namespace {

// An object whose serialisation fails.
class TBrokenObject : public TTestObject {
 public:
  // Throws from serialisation, so DBObjectUpdate fails before any SQL runs and logs its parse
  // line.
  nlohmann::ordered_json AsJSONObject(bool) const override {
    throw EOrdalisError(rcSourceObjectDeserializationError, "broken member");
  }
};

// Every failure writes its own line to its own log file and reports false.
TEST(StorageFailureLines, EachOperationLogsItsLine) {
  // A fresh SQLite file with no tables: every statement that reaches the database fails when it is
  // prepared.
  ASSERT_TRUE(PrepareTestConnection(dbSQLite));
  SetCurrentDBDriver(dbSQLite);
  const std::string default_log = GetLogFileName("Ordalis");
  SetDefaultLogFile(default_log);
  TDBConnectionPtr c = GetDBConnection();  // no tables exist in this database

  TTestObject fresh, stored;
  stored.ID = 4;
  TBrokenObject broken;
  broken.ID = 4;
  TKKMOperator op, stored_op;
  stored_op.id = 4;
  // fresh has ID 0, so the save tries an insert.
  EXPECT_FALSE(DBObjectSave(c, &fresh, false));
  EXPECT_FALSE(DBObjectUpdate(c, &broken, false));
  EXPECT_FALSE(DBObjectUpdate(c, &stored, false));
  EXPECT_FALSE(DBObjectDelete(c, &stored, false));
  EXPECT_FALSE(DBOperatorSave(c, op, false));
  EXPECT_FALSE(DBOperatorUpdate(c, stored_op, false));
  EXPECT_FALSE(DBOperatorDelete(c, stored_op, false));
  EXPECT_FALSE(DBOperatorGetByField(c, op, "role", "1", false));
  // The table name with a space is refused before any SQL is built.
  EXPECT_FALSE(CreateTableForClass(c, "Bad Name", true));
  // The last call's true closed and freed the connection even though the call failed.
  EXPECT_EQ(c, nullptr);

  const std::string db_log = ReadFileText(DBLogFileName());
  for (const char* line : {
           "DBObjectSave exception [EDBError] SQLite prepare",
           "DBObjectUpdate parse exception [EOrdalisError] broken member",
           "DBObjectUpdate exception [EDBError] SQLite prepare",
           "DBObjectDelete exception [EDBError] SQLite prepare",
           "DBOperatorSave exception [EDBError] SQLite prepare",
           "DBOperatorUpdate exception [EDBError] SQLite prepare",
           "DBOperatorDelete exception [EDBError] SQLite prepare",
           "CreateTableForClass exception [EDBError]: invalid table name \"Bad Name\"",
       }) {
    EXPECT_NE(db_log.find(line), std::string::npos) << line;
  }
  // DBOperatorGetByField writes to the default log, in its own format with " : [", and never to
  // the database log.
  EXPECT_NE(ReadFileText(default_log).find("DBOperatorGetByField exception : [EDBError] SQLite "),
            std::string::npos);
  EXPECT_EQ(db_log.find("DBOperatorGetByField"), std::string::npos);
  // This plain test has no fixture TearDown, so it puts the MySQL driver back itself.
  SetCurrentDBDriver(dbMySQL);
}

}  // namespace
}  // namespace ordalis::test
