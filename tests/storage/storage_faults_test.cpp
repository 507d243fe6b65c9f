// Concurrent writers, a server that goes away and comes back, a server that is down at
// start, and a SQLite file opened with another key.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "storage_test_util.h"
#include "tcp_proxy.h"
#include "uUtils.h"

namespace ordalis::test {
namespace {

using StorageFaults = StorageDriverTest;

// The journal row with this key, as (register, document).
std::pair<std::int64_t, std::int64_t> JournalRow(TDBConnection& c, std::int64_t id) {
  TDBQuery q(c);
  q.SQL = "SELECT `kkm_id`, `shift_document_number` FROM `operations` WHERE `ID` = :p0";
  q.ParamInt(0, id);
  QueryOpen(q);
  if (q.Eof()) return {-1, -1};
  return {q.FieldAsInt("kkm_id"), q.FieldAsInt("shift_document_number")};
}

// Threads that each insert objects and update them, and write journal rows, every operation
// on its own connection, lose no row and no update, and each insert reads its own new key.
TEST_P(StorageFaults, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kObjects = 25;
  {
    TDBConnectionPtr c = Conn();
    ASSERT_TRUE(CheckOperationsTable(c.get()));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0}, wrong_keys{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &wrong_keys] {
      for (int i = 0; i < kObjects; ++i) {
        TTestObject o;
        o.name = "t" + std::to_string(t) + "-" + std::to_string(i);
        TDBConnectionPtr c = GetDBConnection();
        if (!DBObjectSave(c, &o, true)) ++failures;
        for (int k = 1; k <= 2; ++k) {
          o.counter = k;
          c = GetDBConnection();
          if (!DBObjectSave(c, &o, true)) ++failures;
        }
        try {
          c = GetDBConnection();
          TDBQuery q(*c);
          q.SQL =
              "INSERT INTO `operations` (`request_date`, `kkm_id`, `shift_document_number`, "
              "`request_data`) VALUES (:p0, :p1, :p2, :p3)";
          q.ParamDateTime(0, TDateTime::FromParts(2024, 1, 1));
          q.ParamInt(1, t);
          q.ParamInt(2, i);
          q.ParamBlob(3, std::string(64, static_cast<char>(t)));
          QueryExecSQL(q);
          QueryOpen(q, LastInsertIdSQL(c->Driver()));
          if (JournalRow(*c, q.FieldAsInt("inserted_id")) !=
              std::pair<std::int64_t, std::int64_t>(t, i)) {
            ++wrong_keys;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong_keys, 0);
  EXPECT_EQ(CountRows("operations"), kThreads * kObjects);

  nlohmann::ordered_json list;
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(DBObjectListLoad(c, "TTestObject", list, true));
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kObjects));
  std::set<std::string> names;
  for (const auto& row : list) {
    EXPECT_EQ(row["counter"], 2) << row.dump();
    names.insert(row["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), list.size());
}

TEST_P(StorageFaults, ServerGoesAwayAndComesBack) {
  if (Kind() == dbSQLite) GTEST_SKIP() << "no server";
  TTcpProxy proxy(ServerEnv(Kind()).port);
  const std::string def = "ProxiedConnection";
  ASSERT_TRUE(PrepareTestConnection(Kind(), def, proxy.Port()));

  auto save = [&](const std::string& name) {
    TTestObject o;
    o.name = name;
    TDBConnectionPtr c = GetDBConnection(def);
    return DBObjectSave(c, &o, true);
  };
  ASSERT_TRUE(save("before"));
  // A connection kept across the outage fails while the server is away and works again
  // once it is back.
  TDBConnectionPtr held = GetDBConnection(def);
  auto count_held = [&]() -> std::int64_t {
    TDBQuery q(*held);
    QueryOpen(q, "SELECT COUNT(*) AS n FROM `TTestObject`");
    return q.FieldAsInt("n");
  };
  ASSERT_EQ(count_held(), 1);
  proxy.Stop();
  EXPECT_THROW(count_held(), EDBError);
  EXPECT_FALSE(save("while away"));
  nlohmann::ordered_json list;
  TDBConnectionPtr c = GetDBConnection(def);
  EXPECT_FALSE(DBObjectListLoad(c, "TTestObject", list, true));

  proxy.Resume();
  EXPECT_EQ(count_held(), 1);
  EXPECT_TRUE(save("after"));
  c = GetDBConnection(def);
  ASSERT_TRUE(DBObjectListLoad(c, "TTestObject", list, true));
  ASSERT_EQ(list.size(), 2u);  // no half-written row
  EXPECT_EQ(list[0]["name"], "before");
  EXPECT_EQ(list[1]["name"], "after");
  EXPECT_NE(ReadFileText(DBLogFileName()).find("DBObjectSave exception [EDBError] "),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageFaults, ORDALIS_ALL_DRIVERS);

class StorageStart : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDataDir();
    log_ = GetLogFileName("Ordalis");
    SetDefaultLogFile(log_);
  }
  void TearDown() override { SetCurrentDBDriver(dbMySQL); }
  std::string log_;
};

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// A fresh start makes an encrypted file that only the key opens; another key is refused
// clearly and leaves the file as it was.
TEST_F(StorageStart, SQLiteFileIsEncryptedAndKeyChecked) {
  TDBSettings s;
  s.db_driver = "sqlite";
  s.sqlite_file = TestDataDir() + "/ORDLS1732266303042V1.db";
  ASSERT_TRUE(StartOrdalisDatabase(s));
  EXPECT_EQ(CurrentDBDriver(), dbSQLite);
  const std::string bytes = ReadFileText(s.sqlite_file);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");

  // Neither the plain sqlite3 tool nor sqlcipher without the key reads it.
  EXPECT_NE(
      RunCommand("echo 'SELECT count(*) FROM sqlite_master;' | sqlite3 '" + s.sqlite_file + "'")
          .find("file is not a database"),
      std::string::npos);
  const std::string cli = "sqlcipher '" + s.sqlite_file + "'";
  EXPECT_NE(RunCommand("echo 'SELECT count(*) FROM sqlite_master;' | " + cli)
                .find("file is encrypted or is not a database"),
            std::string::npos);
  const std::string key = SQLitePassword(s.sqlite_file, s.sqlite_key_constant);
  EXPECT_EQ(
      RunCommand("printf \"PRAGMA key='" + key +
                 "';\\nPRAGMA cipher_page_size = " + std::to_string(kSQLitePageSize) +
                 ";\\nSELECT name FROM sqlite_master WHERE name='TKKMOperator';\\n\" | " + cli),
      "TKKMOperator\n");

  ASSERT_TRUE(StartOrdalisDatabase(s));  // a second start finds its tables

  // Closing the pool checkpoints the journal into the file; what the refused start sees must
  // stay exactly as it is.
  PrepareDBConnection_SQLite(s.sqlite_file, "Unused", s.sqlite_key_constant);
  const std::string before = ReadFileText(s.sqlite_file);
  s.sqlite_key_constant = "Other1";
  try {
    StartOrdalisDatabase(s);
    ADD_FAILURE() << "opened with another key";
  } catch (const EOrdalisError& e) {
    EXPECT_EQ(e.Code(), rcDBError);
  }
  EXPECT_TRUE(ReadFileText(s.sqlite_file) == before) << "the file was changed";
  const std::string log = ReadFileText(log_);
  EXPECT_NE(log.find("GetDBConnection exception: [EDBError] SQLite open"), std::string::npos);
  EXPECT_NE(log.find("file is encrypted or is not a database"), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
}

TEST_F(StorageStart, ServerDownAtStartFailsWithDbError) {
  struct {
    const char* driver;
  } cases[] = {{"PG"}, {"MySQL"}};
  for (const auto& k : cases) {
    TDBSettings s;
    s.db_driver = k.driver;
    s.db_host = "127.0.0.1";
    s.db_port = 1;  // nothing listens there
    s.db_username = "ordalis";
    s.db_password = "pw-that-must-not-be-logged";
    try {
      StartOrdalisDatabase(s);
      ADD_FAILURE() << k.driver;
    } catch (const EOrdalisError& e) {
      EXPECT_EQ(e.Code(), rcDBError);
      EXPECT_STREQ(e.what(), "db_error");
    }
  }
  TDBSettings bad;
  bad.db_driver = "Oracle";
  EXPECT_THROW(StartOrdalisDatabase(bad), EOrdalisError);
  const std::string log = ReadFileText(log_);
  EXPECT_NE(log.find("GetDBConnection exception: [EDBError] PostgreSQL connect: "),
            std::string::npos);
  EXPECT_NE(log.find("GetDBConnection exception: [EDBError] MySQL connect: "), std::string::npos);
  EXPECT_EQ(log.find("pw-that-must-not-be-logged"), std::string::npos);
}

}  // namespace
}  // namespace ordalis::test
