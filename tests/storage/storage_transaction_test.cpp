// Transactions on all three drivers: what a committed transaction wrote stays, what a
// rolled-back one wrote (on purpose, by a failing statement or by a failing commit) is gone,
// and a connection whose transaction failed is usable again. Also the journal's extra
// columns, added to a journal made without them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage_test_util.h"

namespace ordalis::test {
namespace {

class StorageTransaction : public StorageDriverTest {
 protected:
  void SetUp() override {
    StorageDriverTest::SetUp();
    if (IsSkipped()) return;
    TDBConnectionPtr c = Conn();
    ASSERT_TRUE(CreateTableForClass(c, "TTestObject", true));
  }
  void TearDown() override {
    SetDBStatementFaultForTests(nullptr);
    StorageDriverTest::TearDown();
  }
  // Inserts two objects in one transaction; the seam fails the statement whose text holds
  // `fail_on` (nothing when empty). True when the transaction committed.
  bool InsertTwo(const std::string& fail_on) {
    if (!fail_on.empty()) {
      SetDBStatementFaultForTests(
          [fail_on](std::string_view sql) { return sql.find(fail_on) != std::string_view::npos; });
    }
    TDBConnectionPtr c = Conn();
    bool committed = false;
    try {
      TDBTransaction t(*c);
      DBInsertObjectText(*c, "TTestObject", "{\"name\":\"a\"}");
      DBInsertObjectText(*c, "TTestObject", "{\"name\":\"b\"}");
      t.Commit();
      committed = true;
    } catch (const EDBError&) {
    }
    SetDBStatementFaultForTests(nullptr);
    // The same connection works after a failed transaction.
    TDBQuery q(*c);
    QueryOpen(q, "SELECT count(*) AS n FROM `TTestObject`");
    EXPECT_FALSE(q.Eof());
    return committed;
  }
};

TEST_P(StorageTransaction, CommitKeepsAndFailureRollsBack) {
  struct TCase {
    const char* fail_on;
    bool committed;
    std::int64_t rows;
  };
  // Rows accumulate over the cases: only the committed ones add two.
  const TCase cases[] = {
      {"", true, 2},        {"BEGIN", false, 2},
      {"INSERT", false, 2}, {"last_insert_rowid|LASTVAL|LAST_INSERT_ID", false, 2},
      {"COMMIT", false, 2}, {"", true, 4},
  };
  for (const TCase& c : cases) {
    std::string fail_on = c.fail_on;
    if (fail_on.find('|') != std::string::npos) {
      fail_on = Kind() == dbSQLite       ? "last_insert_rowid"
                : Kind() == dbPostgreSQL ? "LASTVAL"
                                         : "LAST_INSERT_ID";
    }
    EXPECT_EQ(InsertTwo(fail_on), c.committed) << c.fail_on;
    EXPECT_EQ(CountRows("TTestObject"), c.rows) << c.fail_on;
  }
}

TEST_P(StorageTransaction, ScopeWithoutCommitRollsBackAndNestingIsRefused) {
  TDBConnectionPtr c = Conn();
  {
    TDBTransaction t(*c);
    DBInsertObjectText(*c, "TTestObject", "{\"name\":\"gone\"}");
    EXPECT_THROW(TDBTransaction inner(*c), EDBError);
  }
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(CountRows("TTestObject"), 0);
}

// Writers on other connections keep working while a transaction is open and see nothing of
// it until it commits.
TEST_P(StorageTransaction, OtherWritersWaitOrGoOnAndSeeOnlyTheCommit) {
  TDBConnectionPtr c = Conn();
  std::atomic<bool> written{false};
  std::thread other;
  {
    TDBTransaction t(*c);
    DBInsertObjectText(*c, "TTestObject", "{\"name\":\"in\"}");
    other = std::thread([&] {
      TDBConnectionPtr o = GetDBConnection();
      DBInsertObjectText(*o, "TTestObject", "{\"name\":\"other\"}");
      written = true;
    });
    if (Kind() != dbSQLite) {
      // Server drivers lock rows, not the database: the other insert goes on at once.
      other.join();
      EXPECT_TRUE(written);
    }
    t.Commit();
  }
  if (other.joinable()) other.join();
  EXPECT_EQ(CountRows("TTestObject"), 2);
}

// Transactions of many connections at once: each new row's key is the one its own insert
// made, and the committed row is there for a read on another connection right after.
TEST_P(StorageTransaction, ConcurrentTransactionsKeepTheirKeysAndShowTheirRows) {
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text =
            "{\"name\":\"t" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
        std::int64_t id = 0;
        try {
          TDBConnectionPtr c = GetDBConnection();
          TDBTransaction tx(*c);
          id = DBInsertObjectText(*c, "TTestObject", text);
          tx.Commit();
          TDBConnectionPtr other = GetDBConnection();
          TDBQuery q(*other);
          QueryOpen(q, "SELECT `Object` FROM `TTestObject` WHERE `ID` = :p0",
                    {TDBValue{TDBValue::vInt, id, {}}});
          if (q.Eof() || q.FieldAsText("Object").find(text.substr(9)) == std::string::npos) ++wrong;
        } catch (const EDBError&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CountRows("TTestObject"), kThreads * kEach);
}

// A commit that does not wait for the disk is seen by every connection at once and owes
// its wait once; where the driver's commit is durable already it owes nothing. On SQLite
// the wait raises when the log cannot be synced.
TEST_P(StorageTransaction, ACommitThatDoesNotWaitIsSeenAtOnceAndOwesItsSync) {
  auto insert_later = [this](const char* name) {
    TDBConnectionPtr c = Conn();
    TDBTransaction t(*c);
    DBInsertObjectText(*c, "TTestObject", std::string("{\"name\":\"") + name + "\"}");
    return t.CommitLater();
  };
  TDBDurability durability = insert_later("later");
  EXPECT_EQ(CountRows("TTestObject"), 1);
  EXPECT_EQ(durability.Pending(), Kind() == dbSQLite);
  EXPECT_NO_THROW(durability.Wait());
  EXPECT_FALSE(durability.Pending());
  if (Kind() != dbSQLite) return;

  SetDBStatementFaultForTests([](std::string_view sql) { return sql == "SYNC"; });
  durability = insert_later("not on disk");
  EXPECT_EQ(CountRows("TTestObject"), 2);
  EXPECT_THROW(durability.Wait(), EDBError);
  SetDBStatementFaultForTests(nullptr);
  durability = insert_later("on disk again");
  EXPECT_NO_THROW(durability.Wait());
}

// A journal made before the extra columns existed gets them, keeps its rows (which read as
// not refused), and the check runs again without harm; a MySQL journal with 32-bit keys gets
// 64-bit ones.
TEST_P(StorageTransaction, JournalGainsItsExtraColumns) {
  ExecSQL("DROP TABLE IF EXISTS `operations`");
  std::string made = OperationsTableSQL(Kind());
  if (Kind() == dbMySQL) made.replace(made.find("BIGINT"), 6, "INT");  // an older journal
  ExecSQL(made);
  ExecSQL("INSERT INTO `operations` (`kkm_id`, `command`) VALUES (1, 1)");
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CheckOperationsTable(c.get()));
  ASSERT_TRUE(CheckOperationsTable(c.get()));
  if (Kind() == dbMySQL) {
    // Its keys are 64-bit now, like the other drivers'.
    TDBQuery type(*c);
    QueryOpen(type,
              "SELECT `DATA_TYPE` AS t FROM `information_schema`.`COLUMNS` WHERE `TABLE_SCHEMA` = "
              "DATABASE() AND `TABLE_NAME` = 'operations' AND `COLUMN_NAME` = 'ID'");
    EXPECT_EQ(type.FieldAsText("t"), "bigint");
  }
  TDBQuery q(*c);
  QueryOpen(q, "SELECT * FROM `operations`");
  ASSERT_EQ(q.RecordCount(), 1u);
  for (const TJournalColumn& column : OperationsExtraColumns(Kind())) {
    EXPECT_NO_THROW(q.FieldIsNull(column.name)) << column.name;
  }
  EXPECT_EQ(q.FieldAsInt("is_refused"), 0);
  // One key names one document of a register.
  ExecSQL("INSERT INTO `operations` (`kkm_id`, `idempotency_key`) VALUES (1, 'k')");
  ExecSQL("INSERT INTO `operations` (`kkm_id`, `idempotency_key`) VALUES (2, 'k')");
  EXPECT_THROW(ExecSQL("INSERT INTO `operations` (`kkm_id`, `idempotency_key`) VALUES (1, 'k')"),
               EDBError);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageTransaction, ORDALIS_ALL_DRIVERS);

// SQLite makes commits durable itself, several with one sync of the log: commits that pile
// up behind a running sync are covered by the next one, and a commit that a failed sync
// should have covered fails as well, while the commits after it succeed again; also after
// the syncing thread has ended for want of work.
using StorageGroupCommit = StorageTransaction;

TEST_P(StorageGroupCommit, OneSyncServesTheCommitsBeforeItAndAFailedSyncFailsThemAll) {
  auto insert = [this](const char* name) {
    TDBConnectionPtr c = Conn();
    TDBTransaction t(*c);
    DBInsertObjectText(*c, "TTestObject", std::string("{\"name\":\"") + name + "\"}");
    t.Commit();
  };
  std::atomic<int> syncs{0};
  constexpr int kThreads = 8, kEach = 10;
  // Commits of several threads at once, on a slow disk: they pile up behind the syncs.
  auto burst = [&](int each) {
    SetDBStatementFaultForTests([&](std::string_view sql) {
      if (sql == "SYNC") {
        ++syncs;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < each; ++n) insert("grouped");
      });
    }
    for (std::thread& t : threads) t.join();
    SetDBStatementFaultForTests(nullptr);
  };
  burst(kEach);
  EXPECT_EQ(CountRows("TTestObject"), kThreads * kEach);
  EXPECT_LT(syncs.load(), kThreads * kEach);

  // The first sync waits until a second commit is written, then fails: both commits fail.
  std::atomic<bool> second_commit{false};
  std::atomic<int> sync_calls{0};
  SetDBStatementFaultForTests([&](std::string_view sql) {
    if (sql == "COMMIT" && sync_calls.load() == 1) second_commit = true;
    if (sql != "SYNC" || ++sync_calls > 1) return false;
    for (int i = 0; i < 500 && !second_commit; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its COMMIT runs
    return true;
  });
  auto failed = [&](const char* name) {
    try {
      insert(name);
      return false;
    } catch (const EDBError&) {
      return true;
    }
  };
  std::thread first([&] { EXPECT_TRUE(failed("first")); });
  while (sync_calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(failed("second"));
  first.join();
  EXPECT_FALSE(failed("third"));
  SetDBStatementFaultForTests(nullptr);
  // The syncing thread ends after two idle seconds; commits that pile up later start another.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_FALSE(failed("after a rest"));
  const std::int64_t before = CountRows("TTestObject");
  burst(3);
  EXPECT_EQ(CountRows("TTestObject"), before + kThreads * 3);
}

// Transactions that meet at the write lock share one commit: the one that ends while
// others wait leaves its work in the open transaction and waits for the last of them to
// commit. One that fails (by its own hand, at a statement or at its commit) takes only its
// own rows with it; every other keeps its rows, under the key its insert returned.
TEST_P(StorageGroupCommit, TransactionsThatMeetShareACommitAndAFailedOneTakesOnlyItsOwnWork) {
  constexpr int kThreads = 8, kEach = 24;
  // What fails on this thread: 0 nothing, 1 the second insert, 2 the commit.
  thread_local int fail_how = 0;
  thread_local int inserts = 0;
  SetDBStatementFaultForTests([](std::string_view sql) {
    if (fail_how == 1 && sql.find("INSERT") != std::string_view::npos) return ++inserts == 2;
    return fail_how == 2 && sql == "COMMIT";
  });
  std::atomic<int> committed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        // 0: kept; 1: its second insert fails; 2: thrown away; 3: its commit fails
        const int how = i % 4;
        fail_how = how == 1 ? 1 : how == 3 ? 2 : 0;
        inserts = 0;
        TDBConnectionPtr c = GetDBConnection();
        std::int64_t first = 0, second = 0;
        try {
          TDBTransaction tx(*c);
          first = DBInsertObjectText(*c, "TTestObject", "{\"name\":\"" + name + "-a\"}");
          // Holds the lock a moment, so that the other threads pile up behind it.
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          second = DBInsertObjectText(*c, "TTestObject", "{\"name\":\"" + name + "-b\"}");
          if (how == 2) throw std::runtime_error("given up");
          tx.Commit();
          if (how != 0) ++wrong;  // it should have failed
          ++committed;
        } catch (const EDBError&) {
          if (how != 1 && how != 3) ++wrong;
        } catch (const std::runtime_error&) {
        }
        fail_how = 0;
        TDBQuery q(*c);
        QueryOpen(q, "SELECT count(*) AS n FROM `TTestObject` WHERE `Object` LIKE :p0",
                  {TDBValue{TDBValue::vText, 0, "%\"" + name + "-%"}});
        if (q.FieldAsInt("n") != (how == 0 ? 2 : 0)) ++wrong;
        if (how == 0) {
          QueryOpen(q, "SELECT `Object` FROM `TTestObject` WHERE `ID` = :p0",
                    {TDBValue{TDBValue::vInt, second, {}}});
          if (q.Eof() || q.FieldAsText("Object").find(name + "-b") == std::string::npos ||
              second != first + 1)
            ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  SetDBStatementFaultForTests(nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(committed.load(), kThreads * kEach / 4);
  EXPECT_EQ(CountRows("TTestObject"), kThreads * kEach / 2);
}

// Reads outside a transaction run on the file's writer when it is free, and go back to the
// handle's own connection when they run long: the long read still returns every row, and
// the writer takes the next transaction as before. Reading the key of one's own last insert
// stays on the connection that inserted. A transaction opens at its first statement; one
// without statements commits and rolls back as nothing.
TEST_P(StorageGroupCommit, ReadsOnTheWriterGiveWayWhenLongAndSeeEveryCommit) {
  TDBConnectionPtr c = Conn();
  {
    TDBQuery q(*c);
    QueryOpen(q,
              "SELECT count(*) AS n, sum(n) AS s FROM (WITH RECURSIVE c(n) AS "
              "(SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200000) SELECT n FROM c)");
    EXPECT_EQ(q.FieldAsInt("n"), 200000);
    EXPECT_EQ(q.FieldAsInt("s"), 200000LL * 200001 / 2);
  }
  {
    TDBTransaction t(*c);  // no statement: nothing to commit
    t.Commit();
  }
  { TDBTransaction t(*c); }  // nor to roll back
  for (int round = 0; round < 3; ++round) {
    {
      TDBTransaction t(*c);
      DBInsertObjectText(*c, "TTestObject", "{\"name\":\"in a transaction\"}");
      t.Commit();
    }
    const std::int64_t id = DBInsertObjectText(*c, "TTestObject", "{\"name\":\"alone\"}");
    TDBQuery q(*c);
    QueryOpen(q, "SELECT count(*) AS n, max(`ID`) AS top FROM `TTestObject`");
    EXPECT_EQ(q.FieldAsInt("n"), 2 * (round + 1));
    EXPECT_EQ(q.FieldAsInt("top"), id);
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, StorageGroupCommit, ::testing::Values(::ordalis::dbSQLite),
                         ::ordalis::test::DriverParamName);

}  // namespace
}  // namespace ordalis::test
