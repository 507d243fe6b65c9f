// The `operations` journal table: create, write and read rows with date-times and binary
// data, on every driver.
#include <gtest/gtest.h>

#include "storage_test_util.h"

namespace ordalis::test {
namespace {

using StorageJournal = StorageDriverTest;

// The journal's insert as the register writes it.
const char* kInsert =
    "INSERT INTO `operations` (`request_date`, `command`, `operation`, `is_offline`, "
    "`is_processed`, `kkm_id`, `fr_shift_number`, `shift_document_number`, `req_num`, "
    "`request_data` ) VALUES (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9); ";

std::int64_t InsertRow(TDBConnection& c, TDateTime when, int kkm, int shift, int doc,
                       const std::string& data, int offline = 0) {
  TDBQuery q(c);
  q.SQL = kInsert;
  q.ParamDateTime(0, when);
  q.ParamInt(1, 1);
  q.ParamInt(2, 2);
  q.ParamInt(3, offline);
  q.ParamInt(4, 0);
  q.ParamInt(5, kkm);
  q.ParamInt(6, shift);
  q.ParamInt(7, doc);
  q.ParamInt(8, 65535);
  q.ParamBlob(9, data);
  QueryExecSQL(q);
  QueryOpen(q, LastInsertIdSQL(c.Driver()));
  return q.FieldAsInt("inserted_id");
}

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + std::string("\0\0tail", 6);
}

TEST_P(StorageJournal, RowsKeepDatesAndBinaryData) {
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CheckOperationsTable(c.get()));
  ASSERT_TRUE(CheckOperationsTable(c.get()));  // idempotent, indexes included

  // MySQL's DATETIME keeps whole seconds; the others keep milliseconds.
  const int ms = Kind() == dbMySQL ? 0 : 123;
  const TDateTime older = TDateTime::FromParts(2024, 11, 22, 10, 0, 0, ms);
  const TDateTime newer = TDateTime::FromParts(2024, 11, 22, 10, 0, 5, ms);
  const std::string data = AllBytes();
  // Keys in another order than dates: the newer row is written first.
  const std::int64_t id_new = InsertRow(*c, newer, 7, 3, 12, data);
  const std::int64_t id_old = InsertRow(*c, older, 7, 3, 12, "old");
  InsertRow(*c, newer, 8, 3, 12, "other register");
  EXPECT_GT(id_new, 0);
  EXPECT_EQ(id_old, id_new + 1);

  TDBQuery q(*c);
  QueryOpen(q,
            "SELECT * FROM `operations` WHERE (`kkm_id` = 7) AND (`fr_shift_number` = 3) AND "
            "(`shift_document_number` = 12) ORDER BY `request_date` DESC");
  ASSERT_EQ(q.RecordCount(), 2u);
  EXPECT_EQ(q.FieldAsInt("ID"), id_new);
  EXPECT_EQ(q.FieldAsBlob("request_data"), data);
  EXPECT_EQ(q.FieldAsDateTime("request_date"), newer);
  EXPECT_TRUE(q.FieldIsNull("response_data"));
  EXPECT_TRUE(q.FieldIsNull("response_date"));
  EXPECT_EQ(q.FieldAsInt("req_num"), 65535);
  q.Next();
  EXPECT_EQ(q.FieldAsBlob("request_data"), "old");

  // The response goes into the row once.
  TDBQuery u(*c);
  u.SQL =
      "UPDATE `operations` SET `response_date` = :p0, `is_processed` = :p1, "
      "`response_data` = :p2 WHERE `ID` = :p3;";
  u.ParamDateTime(0, newer);
  u.ParamInt(1, 1);
  u.ParamBlob(2, std::string("\x00\x01\xff", 3));
  u.ParamInt(3, id_new);
  QueryExecSQL(u);
  EXPECT_EQ(u.RowsAffected(), 1);
  u.ParamInt(3, 999999);
  QueryExecSQL(u);
  EXPECT_EQ(u.RowsAffected(), 0);

  TDBQuery r(*c);
  r.SQL = "SELECT * FROM `operations` WHERE `ID` = :p0";
  r.ParamInt(0, id_new);
  QueryOpen(r);
  ASSERT_EQ(r.RecordCount(), 1u);
  EXPECT_EQ(r.FieldAsBlob("response_data"), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(r.FieldAsInt("is_processed"), 1);

  // A date-time parameter compared with the column: nothing is dated after `newer`.
  TDBQuery f(*c);
  f.SQL = "SELECT * FROM `operations` WHERE `request_date` > :p0";
  f.ParamDateTime(0, newer);
  QueryOpen(f);
  EXPECT_EQ(f.RecordCount(), 0u);
  f.ParamDateTime(0, older);
  QueryOpen(f);
  EXPECT_EQ(f.RecordCount(), 2u);
}

// Runs each statement in turn: the schema of an earlier version, made by hand.
void ExecAll(TDBConnection& c, std::initializer_list<std::string> statements) {
  for (const std::string& sql : statements) {
    TDBQuery q(c);
    q.SQL = sql;
    QueryExecSQL(q);
  }
}

// The SQLite indexes whose names begin with `prefix`: name and text.
std::vector<std::pair<std::string, std::string>> SQLiteIndexes(TDBConnection& c,
                                                               const std::string& prefix) {
  TDBQuery q(c);
  QueryOpen(q,
            "SELECT `name`, `sql` FROM `sqlite_master` WHERE `type` = 'index' AND `name` LIKE '" +
                prefix + "%' ORDER BY `name`");
  std::vector<std::pair<std::string, std::string>> out;
  for (; !q.Eof(); q.Next()) out.emplace_back(q.FieldAsText("name"), q.FieldAsText("sql"));
  return out;
}

// Sets the row's idempotency key; throws when the register has the key on another row.
void SetKey(TDBConnection& c, std::int64_t id, const std::string& key) {
  TDBQuery q(c);
  q.SQL = "UPDATE `operations` SET `idempotency_key` = :p0 WHERE `ID` = :p1;";
  q.ParamText(0, key);
  q.ParamInt(1, id);
  QueryExecSQL(q);
}

// A journal of an earlier version has its key index over every row; at start it gets the one
// over keyed rows only, and a key still names one document of a register.
TEST_P(StorageJournal, IdempotencyKeysStayUniqueAcrossTheIndexChange) {
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CheckOperationsTable(c.get()));
  if (Kind() != dbMySQL) {
    ExecAll(*c, {"DROP INDEX `operations_idempotency_key`;",
                 "CREATE UNIQUE INDEX `operations_idempotency` ON `operations` (`kkm_id`, "
                 "`idempotency_key`);"});
  }
  const TDateTime when = TDateTime::FromParts(2024, 11, 22, 10, 0, 0);
  const std::int64_t before = InsertRow(*c, when, 7, 1, 1, "keyed before the change");
  SetKey(*c, before, "k0");
  ASSERT_TRUE(CheckOperationsTable(c.get()));
  ASSERT_TRUE(CheckOperationsTable(c.get()));

  // Rows without a key never conflict; a key conflicts only within its register.
  const std::int64_t a = InsertRow(*c, when, 7, 1, 2, "a");
  InsertRow(*c, when, 7, 1, 3, "b");
  const std::int64_t keyed = InsertRow(*c, when, 7, 1, 4, "c");
  SetKey(*c, keyed, "k1");
  EXPECT_THROW(SetKey(*c, a, "k1"), EDBError);
  EXPECT_THROW(SetKey(*c, a, "k0"), EDBError);
  SetKey(*c, InsertRow(*c, when, 8, 1, 1, "other register"), "k1");

  TDBQuery q(*c);
  q.SQL = "SELECT `ID` FROM `operations` WHERE (`kkm_id` = :p0) AND (`idempotency_key` = :p1)";
  q.ParamInt(0, 7);
  q.ParamText(1, "k1");
  QueryOpen(q);
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.FieldAsInt("ID"), keyed);
  q.ParamText(1, "k0");
  QueryOpen(q);
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.FieldAsInt("ID"), before);

  if (Kind() == dbSQLite) {
    const auto indexes = SQLiteIndexes(*c, "operations_idempotency");
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_EQ(indexes[0].first, "operations_idempotency_key");
    EXPECT_NE(indexes[0].second.find("IS NOT NULL"), std::string::npos);
    TDBQuery plan(*c);
    QueryOpen(plan,
              "EXPLAIN QUERY PLAN SELECT `ID` FROM `operations` WHERE (`kkm_id` = 7) AND "
              "(`idempotency_key` = 'k1')");
    EXPECT_NE(plan.FieldAsText("detail").find("operations_idempotency_key"), std::string::npos)
        << plan.FieldAsText("detail");
  }
}

// Every lookup of the journal goes through an index (SQLite reports its plan plainly). A
// journal of an earlier version, whose offline index held every row, gets the one that holds
// offline rows only, and the queue's lookups use it.
TEST(StorageJournalPlan, LookupsUseIndexes) {
  ASSERT_TRUE(PrepareTestConnection(dbSQLite));
  SetCurrentDBDriver(dbSQLite);
  TDBConnectionPtr c = GetDBConnection();
  ExecAll(*c, {OperationsTableSQL(dbSQLite),
               "CREATE INDEX `operations_offline_queue` ON `operations` (`kkm_id`, "
               "`is_processed`, `is_offline`, `request_date`);"});
  const TDateTime when = TDateTime::FromParts(2024, 11, 22, 10, 0, 0);
  InsertRow(*c, when, 1, 1, 1, "queued before the change", 1);
  ASSERT_TRUE(CheckOperationsTable(c.get()));
  const auto indexes = SQLiteIndexes(*c, "operations_offline");
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].first, "operations_offline_rows");
  EXPECT_NE(indexes[0].second.find(" WHERE "), std::string::npos) << indexes[0].second;
  // An answered row leaves the queue; a queued one stays in it, in order.
  const std::int64_t answered = InsertRow(*c, when.AddMs(1000), 1, 1, 2, "answered", 1);
  InsertRow(*c, when.AddMs(2000), 1, 1, 3, "queued", 1);
  InsertRow(*c, when, 2, 1, 1, "another register's", 1);
  {
    TDBQuery q(*c);
    q.SQL = "UPDATE `operations` SET `is_processed` = 1, `is_offline` = 0 WHERE `ID` = :p0;";
    q.ParamInt(0, answered);
    QueryExecSQL(q);
    QueryOpen(q,
              "SELECT `shift_document_number` FROM `operations` WHERE (`kkm_id` = 1) AND "
              "(`is_processed` = 0) AND (`is_offline` = 1)  ORDER BY `request_date`, `ID`;");
    std::vector<std::int64_t> queue;
    for (; !q.Eof(); q.Next()) queue.push_back(q.FieldAsInt("shift_document_number"));
    EXPECT_EQ(queue, (std::vector<std::int64_t>{1, 3}));
  }

  struct TLookup {
    const char* sql;
    const char* index;  // the index it must use; any index when null
  };
  const TLookup lookups[] = {
      {"SELECT * FROM `operations` WHERE (`kkm_id` = 1) AND (`fr_shift_number` = 2) AND "
       "(`shift_document_number` = 3) ORDER BY `request_date` DESC",
       "operations_document"},
      {"SELECT request_date FROM `operations` WHERE (`kkm_id` = 1) AND (`is_processed` = 0) AND "
       "(`is_offline` = 1) ORDER BY `request_date` LIMIT 1",
       "operations_offline_rows"},
      {"SELECT * FROM `operations` WHERE (`kkm_id` = 1) AND (`is_processed` = 0) AND "
       "(`is_offline` = 1)  ORDER BY `request_date`, `ID`;",
       "operations_offline_rows"},
      {"SELECT count(*) AS queued, MIN(`request_date`) AS oldest FROM `operations` WHERE "
       "(`kkm_id` = 1) AND (`is_processed` = 0) AND (`is_offline` = 1)",
       "operations_offline_rows"},
      {"SELECT * FROM `operations` WHERE `request_date` > '2024-01-01'", nullptr},
  };
  for (const TLookup& l : lookups) {
    TDBQuery q(*c);
    QueryOpen(q, std::string("EXPLAIN QUERY PLAN ") + l.sql);
    std::string plan;
    for (; !q.Eof(); q.Next()) plan += q.FieldAsText("detail") + "; ";
    EXPECT_NE(plan.find(l.index != nullptr ? l.index : "INDEX"), std::string::npos) << l.sql << "\n"
                                                                                    << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << l.sql << "\n" << plan;
  }
  SetCurrentDBDriver(dbMySQL);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageJournal, ORDALIS_ALL_DRIVERS);

}  // namespace
}  // namespace ordalis::test
