// SQL texts, driver names, placeholders, date-time texts, the SQLite password and the
// database file choice: no server needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage_test_util.h"
#include "uDBDriver.h"

namespace ordalis {
namespace {

// Lookup accepts each short name in any letter case, but it neither trims spaces nor takes longer
// spellings.
TEST(StorageText, DriverNames) {
  struct {
    const char* name;
    TDBDriverKind kind;
  } cases[] = {{"SQLite", dbSQLite}, {"sqlite", dbSQLite}, {"PG", dbPostgreSQL},
               {"pg", dbPostgreSQL}, {"MySQL", dbMySQL},   {"MYSQL", dbMySQL}};
  for (const auto& c : cases) EXPECT_EQ(GetDBDriverByName(c.name), c.kind) << c.name;

  // Each rejected name must throw EOrdalisError with rcDBError and this fixed text; if the lookup
  // returns instead, ADD_FAILURE records that the name was accepted.
  for (const char* bad : {"", "Postgres", "PostgreSQL", "SQLite3", " MySQL"}) {
    try {
      GetDBDriverByName(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const EOrdalisError& e) {
      EXPECT_EQ(e.Code(), rcDBError);
      EXPECT_STREQ(e.what(), "Unknown DBDriverID");
    }
  }
  // A display name is not a lookup name: "PostgreSQL" is rejected above, and only "PG" maps to
  // that driver.
  EXPECT_STREQ(DBDriverDisplayName(dbPostgreSQL), "PostgreSQL");
  EXPECT_STREQ(DBDriverDisplayName(dbUnknown), "unknown");
}

// The current driver is process-wide state, so this test checks the start value first and puts
// MySQL back at the end, which leaves later tests in the process the same start.
TEST(StorageText, QuotingFollowsTheCurrentDriver) {
  EXPECT_EQ(CurrentDBDriver(), dbMySQL);  // until start-up sets it
  const std::string sql = "SELECT * FROM `TKKMObject`";
  // Under MySQL, backticks are already the native quote, so the text comes back unchanged.
  EXPECT_EQ(QuoteSQL(sql), sql);
  SetCurrentDBDriver(dbSQLite);
  EXPECT_EQ(QuoteSQL(sql), "SELECT * FROM \"TKKMObject\"");
  SetCurrentDBDriver(dbPostgreSQL);
  EXPECT_EQ(QuoteSQL(sql), "SELECT * FROM \"TKKMObject\"");
  SetCurrentDBDriver(dbMySQL);
}

// ConvertPlaceholders rewrites each :pN into the target style and fills order with the N of each
// marker in order of appearance, so position-bound drivers know which value goes where.
TEST(StorageText, Placeholders) {
  struct {
    const char* sql;
    TPlaceholderStyle style;
    const char* out;
    std::vector<int> order;
  } cases[] = {
      {"UPDATE t SET a = :p0 WHERE b = :p1 ;",
       TPlaceholderStyle::kDollar,
       "UPDATE t SET a = $1 WHERE b = $2 ;",
       {0, 1}},
      {"VALUES (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9, :p10)",
       TPlaceholderStyle::kQuestion,
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // Repeats and order of appearance; MySQL binds by position.
      {"a = :p1 OR b = :p0 OR c = :p1",
       TPlaceholderStyle::kQuestion,
       "a = ? OR b = ? OR c = ?",
       {1, 0, 1}},
      {"a = :p1 OR b = :p0", TPlaceholderStyle::kNumberedQuestion, "a = ?2 OR b = ?1", {1, 0}},
      // Quoted texts and identifiers, casts and longer names stay as they are.
      {"SELECT ':p0', \":p1\", `:p2`, 'it''s :p3', x::text, :px, :p1x FROM t WHERE y = :p0",
       TPlaceholderStyle::kDollar,
       "SELECT ':p0', \":p1\", `:p2`, 'it''s :p3', x::text, :px, :p1x FROM t WHERE y = $1",
       {0}},
  };
  // In case two, :p10 is one marker, not :p1 followed by 0. In case four, kNumberedQuestion writes
  // the 1-based number (:p1 becomes ?2) while order keeps the 0-based index.
  for (const auto& c : cases) {
    std::vector<int> order;
    EXPECT_EQ(ConvertPlaceholders(c.sql, c.style, &order, nullptr), c.out);
    EXPECT_EQ(order, c.order) << c.sql;
  }
}

// 42 milliseconds prints as ".042". Parsing accepts a T or a space between date and time, gives
// the same value when there are digits past the milliseconds, and reads missing time parts as
// zero.
TEST(StorageText, DateTimeTexts) {
  const TDateTime t = TDateTime::FromParts(2024, 11, 22, 13, 5, 9, 42);
  EXPECT_EQ(FormatDBDateTime(t), "2024-11-22 13:05:09.042");
  struct {
    const char* text;
    TDateTime value;
  } cases[] = {
      {"2024-11-22 13:05:09.042", t},
      {"2024-11-22T13:05:09.042", t},
      {"2024-11-22 13:05:09.042123", t},  // PostgreSQL microseconds
      {"2024-11-22 13:05:09", TDateTime::FromParts(2024, 11, 22, 13, 5, 9)},
      {"2024-11-22", TDateTime::FromParts(2024, 11, 22)},
      {"", TDateTime()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDBDateTime(c.text), c.value) << c.text;
  // Unlike the empty text, which parses to a default TDateTime, partial dates and trailing text
  // throw.
  for (const char* bad : {"yesterday", "2024-11", "2024-11-22 x"}) {
    EXPECT_THROW(ParseDBDateTime(bad), EDBError) << bad;
  }
}

TEST(StorageText, TableTexts) {
  EXPECT_EQ(ObjectTableSQL(dbSQLite, "TKKMObject"),
            "CREATE TABLE IF NOT EXISTS \"TKKMObject\" (\"ID\" INTEGER PRIMARY KEY "
            "AUTOINCREMENT NOT NULL, \"Object\" TEXT)");
  EXPECT_EQ(ObjectTableSQL(dbPostgreSQL, "TKKMOperator"),
            "CREATE TABLE IF NOT EXISTS \"TKKMOperator\" (\"ID\" BIGSERIAL PRIMARY KEY NOT "
            "NULL, \"Object\" JSON)");
  EXPECT_EQ(ObjectTableSQL(dbMySQL, "TKKMObject"),
            "CREATE TABLE IF NOT EXISTS `TKKMObject` (`ID` INT NOT NULL AUTO_INCREMENT, "
            "`Object` JSON, PRIMARY KEY (`ID`))");
  // A name holding a quote and a statement separator is refused with EDBError instead of being
  // built into the statement.
  EXPECT_THROW(ObjectTableSQL(dbSQLite, "x\"; DROP TABLE y; --"), EDBError);

  // The journal text keeps backticks even for PostgreSQL, while its column types follow the
  // driver: BYTEA here, BLOB for SQLite, DATETIME for MySQL.
  EXPECT_EQ(OperationsTableSQL(dbPostgreSQL),
            "CREATE TABLE IF NOT EXISTS `operations` (`ID` BIGSERIAL PRIMARY KEY NOT NULL, "
            "`request_date` TIMESTAMP, `response_date` TIMESTAMP, `command` INTEGER, "
            "`operation` INTEGER, `req_num` INTEGER DEFAULT 0, `kkm_id` INTEGER, "
            "`fr_shift_number` INTEGER, `shift_document_number` INTEGER, `is_offline` INTEGER, "
            "`is_processed` INTEGER, `request_data` BYTEA, `response_data` BYTEA );");
  EXPECT_NE(OperationsTableSQL(dbMySQL).find("`ID` BIGINT PRIMARY KEY AUTO_INCREMENT NOT NULL, "
                                             "`request_date` DATETIME"),
            std::string::npos);
  EXPECT_NE(OperationsTableSQL(dbSQLite).find("`response_data` BLOB );"), std::string::npos);
  // All three queries alias their result as inserted_id, so the result column has one name
  // whatever the driver.
  EXPECT_EQ(LastInsertIdSQL(dbSQLite), "SELECT last_insert_rowid() as inserted_id;");
  EXPECT_EQ(LastInsertIdSQL(dbPostgreSQL), "SELECT LASTVAL() as inserted_id;");
  EXPECT_EQ(LastInsertIdSQL(dbMySQL), "SELECT LAST_INSERT_ID() as inserted_id;");
}

TEST(StorageText, SQLitePassword) {
  // MD5("Nb7#qZ" + "1732266303042V1"): the name without folder, first five and last three.
  const std::string pw = SQLitePassword("/data/Nembra/ORDLS1732266303042V1.db", "Nb7#qZ");
  // Besides this fixed value, the checks below pin the form of the password (32 upper-case hex
  // digits) and show that a different constant changes it.
  EXPECT_EQ(pw, "E5CC1DFE3619CA0608723D85B58EA0E8");
  EXPECT_EQ(SQLitePassword("abcde1732266303042V1.db", "Nb7#qZ"), pw);  // only the middle counts
  EXPECT_EQ(pw.size(), 32u);
  EXPECT_EQ(pw.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(pw, SQLitePassword("/data/Nembra/ORDLS1732266303042V1.db", "Other1"));
  // MD5 of the empty text when nothing is left of the name and the constant is empty.
  EXPECT_EQ(SQLitePassword("a.db", ""), "D495655882F9D46F63A4F23FEACB0C09");
}

// The test clears the regular files in the shared data folder before and after, because
// GetDBName's answer depends on what the folder holds; subfolders are left alone.
TEST(StorageText, DatabaseFileChoice) {
  namespace fs = std::filesystem;
  const fs::path dir = test::TestDataDir();
  auto clear = [&] {
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
  };
  clear();
  // Nothing there: a new name from the prefix and the time.
  const std::string fresh = GetDBName("ORDLS");
  // The new path lies in the folder from TestDataDir, that is, the one registered with SetDataDir.
  EXPECT_EQ(fs::path(fresh).parent_path(), dir);
  const std::string name = fs::path(fresh).filename().string();
  // rfind with position 0 succeeds only at the start, so this checks the prefix; the next line
  // checks the "V1.db" ending.
  EXPECT_EQ(name.rfind("ORDLS", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), "V1.db");

  // Each file gets one byte of content; only its name matters to the choice.
  auto touch = [&](const char* n) { std::ofstream(dir / n) << "x"; };
  // A restart finds the file it created (newest by name), not a new one.
  touch("ORDLS1700000000000V1.db");
  touch("ORDLS1732266303042V1.db");
  // Neither other.db nor the .txt file is taken, although the .txt name carries the largest
  // number.
  touch("other.db");
  touch("ORDLS1999999999999V1.txt");
  EXPECT_EQ(GetDBName("ORDLS"), (dir / "ORDLS1732266303042V1.db").string());
  // Existing "ods" files keep being found; by ordinal order they sort after upper case.
  touch("ods1600000000000V1.db");
  // The winner is the last name in byte order, not the largest number: ods1600000000000V1.db beats
  // ORDLS1732266303042V1.db.
  EXPECT_EQ(GetDBName("ORDLS"), (dir / "ods1600000000000V1.db").string());
  clear();
}

}  // namespace
}  // namespace ordalis
