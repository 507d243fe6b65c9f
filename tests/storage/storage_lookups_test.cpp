// Lookup columns beside the stored documents, on every driver: a table an older version
// left is filled at start, duplicated ofd_ids stay readable, writes keep the columns in step.
#include <gtest/gtest.h>

#include "storage_test_util.h"
#include "uUtils.h"

namespace ordalis::test {
namespace {

class StorageLookups : public StorageDriverTest {
 protected:
  // A row as a version without lookup columns writes it: the document alone.
  std::int64_t InsertBare(const char* table, const std::string& json) {
    TDBConnectionPtr c = Conn();
    TDBQuery q(*c);
    q.SQL = std::string("INSERT INTO `") + table + "` (`Object`) VALUES (:p0);";
    q.ParamText(0, json);
    QueryExecSQL(q);
    q.ClearParams();
    QueryOpen(q, LastInsertIdSQL(Kind()));
    return q.FieldAsInt("inserted_id");
  }

  std::string StoredText(const char* table, std::int64_t id) {
    TDBConnectionPtr c = Conn();
    TDBQuery q(*c);
    QueryOpen(
        q, std::string("SELECT `Object` FROM `") + table + "` WHERE `ID` = " + std::to_string(id));
    return q.Eof() ? std::string("<no row>") : q.FieldAsText("Object");
  }

  // The ID of the register DBFindKKMRow gives for ofd_id, 0 for none.
  std::int64_t FoundKKM(std::uint32_t ofd_id) {
    TDBConnectionPtr c = Conn();
    nlohmann::ordered_json row;
    return DBFindKKMRow(*c, ofd_id, row) ? row["ID"].get<std::int64_t>() : 0;
  }

  std::vector<std::int64_t> Listing(const char* table, std::int64_t value) {
    TDBConnectionPtr c = Conn();
    return DBFindRowIDsListing(*c, table, value);
  }

  std::vector<std::int64_t> Owned(std::int64_t owner) {
    TDBConnectionPtr c = Conn();
    return DBFindRowIDs(*c, "TKKMObject", "owner_id", TDBValue{TDBValue::vInt, owner, {}});
  }
};

using IDs = std::vector<std::int64_t>;

// A register table from before the lookup columns: start fills them from the documents and
// leaves the documents as they were. Of two rows with one ofd_id the first is found; the
// second stays readable (listed with the rows every finder returns) and is found once the
// first is gone.
TEST_P(StorageLookups, StartFillsAnOlderTableAndKeepsDuplicatesReadable) {
  const std::string log = GetLogFileName("Ordalis");
  SetDefaultLogFile(log);
  ExecSQL(ObjectTableSQL(Kind(), "TKKMObject"));
  const std::string first_text =
      R"({"is_offline":true,"owner_id":1,"ofd_id":7,"bindings":[5,3,5],"local_name":"A"})";
  const std::int64_t first = InsertBare("TKKMObject", first_text);
  const std::int64_t other = InsertBare("TKKMObject", R"({"ofd_id":8,"owner_id":2})");
  const std::int64_t twin = InsertBare("TKKMObject", R"({"ofd_id":7,"owner_id":2})");
  const std::int64_t broken = InsertBare("TKKMObject", R"("not an object")");
  const std::int64_t bound = InsertBare("TKKMObject", R"({"ofd_id":9,"bindings":[5]})");

  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CreateTableForClass(c, "TKKMObject", true));
  EXPECT_EQ(StoredText("TKKMObject", first), first_text);
  EXPECT_EQ(FoundKKM(7), first);
  EXPECT_EQ(FoundKKM(8), other);
  EXPECT_EQ(FoundKKM(10), 0);
  EXPECT_EQ(Listing("TKKMObject", 5), (IDs{first, twin, broken, bound}));
  EXPECT_EQ(Listing("TKKMObject", 3), (IDs{first, twin, broken}));
  EXPECT_EQ(Owned(2), (IDs{other, twin, broken}));
  FlushLog();
  EXPECT_NE(ReadFileText(log).find("WARNING! Stored registers share the ofd_id 7: rows " +
                                   std::to_string(first) + " and " + std::to_string(twin) +
                                   ". Lookups take row " + std::to_string(first) + ", row " +
                                   std::to_string(twin) + " stays listed."),
            std::string::npos);

  // A second start changes nothing; a new row cannot take an ofd_id that is stored.
  ASSERT_TRUE(CreateTableForClass(c = Conn(), "TKKMObject", true));
  EXPECT_EQ(FoundKKM(7), first);
  c = Conn();
  EXPECT_THROW(DBInsertObjectText(*c, "TKKMObject", R"({"ofd_id":8})"), EDBError);
  EXPECT_EQ(CountRows("TKKMObject"), 5);

  DBDeleteObjectRow(*c, "TKKMObject", first);
  EXPECT_EQ(FoundKKM(7), twin);
  EXPECT_EQ(Listing("TKKMObject", 3), (IDs{twin, broken}));
  // Once written, the twin is an ordinary row of its ofd_id.
  DBUpdateObjectText(*c, "TKKMObject", twin, R"({"ofd_id":7,"owner_id":2})");
  EXPECT_EQ(FoundKKM(7), twin);
  EXPECT_EQ(Listing("TKKMObject", 3), (IDs{broken}));
  SetDefaultLogFile("");
}

// Every write keeps the columns and the list of the bindings in step with the document.
TEST_P(StorageLookups, WritesKeepTheColumnsInStep) {
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CreateTableForClass(c, "TKKMObject", false));
  const std::int64_t a =
      DBInsertObjectText(*c, "TKKMObject", R"({"ofd_id":21,"owner_id":1,"bindings":[3]})");
  const std::int64_t b = DBInsertObjectText(*c, "TKKMObject", R"({"ofd_id":22,"owner_id":1})");
  EXPECT_EQ(Listing("TKKMObject", 3), (IDs{a}));
  EXPECT_EQ(Owned(1), (IDs{a, b}));

  struct {
    const char* text;  // the document of row a
    IDs listing3, listing4, owned1;
  } steps[] = {
      {R"({"ofd_id":21,"owner_id":1,"bindings":[3],"cash_sum":5})", {a}, {}, {a, b}},
      {R"({"ofd_id":21,"owner_id":1,"bindings":[4,3]})", {a}, {a}, {a, b}},
      {R"({"ofd_id":21,"owner_id":2,"bindings":[4]})", {}, {a}, {b}},
      {R"({"ofd_id":21,"owner_id":2})", {}, {}, {b}},
  };
  for (const auto& s : steps) {
    DBUpdateObjectText(*c, "TKKMObject", a, s.text);
    EXPECT_EQ(StoredText("TKKMObject", a), s.text);
    EXPECT_EQ(Listing("TKKMObject", 3), s.listing3) << s.text;
    EXPECT_EQ(Listing("TKKMObject", 4), s.listing4) << s.text;
    EXPECT_EQ(Owned(1), s.owned1) << s.text;
  }
  // The same steps inside transactions, with the document handed over beside its text (the
  // way a register stores itself), and the ofd_id moved on and back.
  DBUpdateObjectText(*c, "TKKMObject", a, R"({"ofd_id":21,"owner_id":1,"bindings":[3]})");
  for (const auto& s : steps) {
    for (const char* ofd : {"23", "21"}) {
      std::string text = s.text;
      text.replace(text.find("21"), 2, ofd);
      const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
      TDBTransaction t(*c);
      DBUpdateObjectText(*c, "TKKMObject", a, text, &doc);
      t.Commit();
      EXPECT_EQ(StoredText("TKKMObject", a), text);
      EXPECT_EQ(FoundKKM(std::stoul(ofd)), a) << text;
      EXPECT_EQ(FoundKKM(std::string(ofd) == "21" ? 23 : 21), 0) << text;
      EXPECT_EQ(Listing("TKKMObject", 3), s.listing3) << text;
      EXPECT_EQ(Listing("TKKMObject", 4), s.listing4) << text;
      EXPECT_EQ(Owned(1), s.owned1) << text;
    }
  }
  // Inside a transaction that is rolled back nothing of it stays.
  {
    TDBTransaction t(*c);
    DBUpdateObjectText(*c, "TKKMObject", b, R"({"ofd_id":22,"owner_id":1,"bindings":[3]})");
    EXPECT_EQ(Listing("TKKMObject", 3), IDs{}) << "read through another connection";
  }
  EXPECT_EQ(Listing("TKKMObject", 3), IDs{});
  DBUpdateObjectText(*c, "TKKMObject", b, R"({"ofd_id":22,"owner_id":1,"bindings":[3]})");
  DBDeleteObjectRow(*c, "TKKMObject", b);
  EXPECT_EQ(Listing("TKKMObject", 3), IDs{});
  EXPECT_EQ(CountRows("TKKMObject_bindings"), 0);
}

// Registers with a flag set are found through an index of the set rows only, which takes the
// place of the index over every row that an older version made; a flag going off and on
// again moves the row out of the finder's answer and back.
TEST_P(StorageLookups, SetFlagsAreFoundThroughAnIndexOfTheSetRows) {
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CreateTableForClass(c, "TKKMObject", false));
  if (Kind() != dbMySQL) {
    ExecSQL("DROP INDEX `TKKMObject_is_offline_set`");
    ExecSQL("CREATE INDEX `TKKMObject_is_offline` ON `TKKMObject` (`is_offline`)");
  }
  const std::int64_t a = DBInsertObjectText(*c, "TKKMObject", R"({"ofd_id":31,"is_offline":true})");
  const std::int64_t b = DBInsertObjectText(
      *c, "TKKMObject", R"({"ofd_id":32,"is_offline":false,"is_invalid_token":true})");
  const std::int64_t d = DBInsertObjectText(*c, "TKKMObject", R"({"ofd_id":33})");
  ASSERT_TRUE(CreateTableForClass(c, "TKKMObject", false));  // the next start
  auto found = [&](const char* flag, std::int64_t value) {
    return DBFindRowIDs(*c, "TKKMObject", flag, TDBValue{TDBValue::vInt, value, {}});
  };
  EXPECT_EQ(found("is_offline", 1), IDs{a});
  EXPECT_EQ(found("is_invalid_token", 1), IDs{b});
  EXPECT_EQ(found("is_offline", 0), (IDs{b, d}));
  DBUpdateObjectText(*c, "TKKMObject", a, R"({"ofd_id":31,"is_offline":false})");
  DBUpdateObjectText(*c, "TKKMObject", d, R"({"ofd_id":33,"is_offline":true})");
  EXPECT_EQ(found("is_offline", 1), IDs{d});
  DBUpdateObjectText(*c, "TKKMObject", a, R"({"ofd_id":31,"is_offline":true})");
  EXPECT_EQ(found("is_offline", 1), (IDs{a, d}));

  if (Kind() != dbSQLite) return;
  TDBQuery q(*c);
  QueryOpen(q,
            "SELECT `name` FROM `sqlite_master` WHERE `type` = 'index' AND `name` LIKE "
            "'TKKMObject_is_%' ORDER BY `name`");
  std::vector<std::string> names;
  for (; !q.Eof(); q.Next()) names.push_back(q.FieldAsText("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"TKKMObject_is_invalid_token_set",
                                             "TKKMObject_is_offline_set"}));
  QueryOpen(q,
            "EXPLAIN QUERY PLAN SELECT `ID` FROM `TKKMObject` WHERE `is_offline` = 1 OR `ofd_id` "
            "IS NULL ORDER BY `ID`;");
  std::string plan;
  for (; !q.Eof(); q.Next()) plan += q.FieldAsText("detail") + "; ";
  EXPECT_NE(plan.find("TKKMObject_is_offline_set"), std::string::npos) << plan;
}

// Operators are found by access code through the column: rows of an older version after
// start, the first by key when two share a code, nothing for a code nobody has.
TEST_P(StorageLookups, OperatorsByAccessCode) {
  ExecSQL("DROP TABLE `TKKMOperator`");
  ExecSQL(ObjectTableSQL(Kind(), "TKKMOperator"));
  const std::int64_t first =
      InsertBare("TKKMOperator", R"({"name":"Old","access_pin":"1234","role":3,"bindings":[7]})");
  const std::int64_t second =
      InsertBare("TKKMOperator", R"({"name":"Twin","access_pin":"1234","role":3})");
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CreateTableForClass(c, "TKKMOperator", false));
  TKKMOperator added;
  added.name = "New";
  added.access_pin = "5678";
  added.owner_id = 1;
  ASSERT_TRUE(DBOperatorSave(c, added, false));

  struct {
    const char* pin;
    std::int64_t id;
  } cases[] = {{"1234", first}, {"5678", added.id}, {"0000", 0}, {"", 0}};
  for (const auto& k : cases) {
    TKKMOperator op;
    EXPECT_EQ(DBOperatorGetByField(c, op, "access_pin", k.pin, false), k.id != 0) << k.pin;
    EXPECT_EQ(op.id, k.id) << k.pin;
  }
  TKKMOperator op;
  ASSERT_TRUE(DBOperatorGetByField(c, op, "ID", std::to_string(second), false));
  EXPECT_EQ(op.name, "Twin");
  EXPECT_FALSE(DBOperatorGetByField(c, op, "ID", "0" + std::to_string(second), false));
  EXPECT_EQ(Listing("TKKMOperator", 7), IDs{first});
  EXPECT_EQ(DBFindRowIDs(*c, "TKKMOperator", "owner_id", TDBValue{TDBValue::vInt, 1, {}}),
            IDs{added.id});

  // A changed code is found by the new one only.
  added.access_pin = "9999";
  ASSERT_TRUE(DBOperatorSave(c, added, true));
  c = Conn();
  EXPECT_FALSE(DBOperatorGetByField(c, op, "access_pin", "5678", false));
  EXPECT_TRUE(DBOperatorGetByField(c, op, "access_pin", "9999", true));
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageLookups, ORDALIS_ALL_DRIVERS);

}  // namespace
}  // namespace ordalis::test
