// The page encryption routines: the same bytes as SQLCipher's own routines, and files that
// the stock sqlcipher shell reads and writes alike.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sqlcipher/sqlite3.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_util.h"
#include "uDBDriver.h"
#include "uSQLCipherCrypto.h"

namespace ordalis {
namespace {

namespace sc = sqlcipher_crypto;

std::vector<unsigned char> RandomBytes(std::size_t n) {
  std::vector<unsigned char> v(n);
  if (n > 0) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// Keys change between calls and directions alternate, so that a context keyed for one call
// and reused for the next shows up as different bytes.
TEST(SQLCipherCrypto, CipherAndHmacMatchSQLCiphersOwnRoutines) {
  const std::vector<unsigned char> keys[] = {RandomBytes(32), RandomBytes(32)};
  const int sizes[] = {16, 1008, 1024, 4080};
  int round = 0;
  for (int size : sizes) {
    for (int repeat = 0; repeat < 3; ++repeat, ++round) {
      const auto& key = keys[round % 2];
      const auto iv = RandomBytes(16);
      const auto plain = RandomBytes(static_cast<std::size_t>(size));
      std::vector<unsigned char> mine(size), theirs(size), back(size);
      ASSERT_EQ(sc::Cipher(false, 1, key.data(), iv.data(), plain.data(), size, mine.data()), 0);
      ASSERT_EQ(sc::Cipher(true, 1, key.data(), iv.data(), plain.data(), size, theirs.data()), 0);
      EXPECT_EQ(mine, theirs) << "encrypt, " << size << " bytes, round " << round;
      ASSERT_EQ(sc::Cipher(false, 0, key.data(), iv.data(), mine.data(), size, back.data()), 0);
      EXPECT_EQ(back, plain) << "decrypt, " << size << " bytes, round " << round;
    }
  }

  const int key_sizes[] = {1, 32, 64, 65, 200};
  const int in_sizes[] = {0, 1, 1008};
  for (int key_size : key_sizes) {
    for (int in_size : in_sizes) {
      const auto key = RandomBytes(static_cast<std::size_t>(key_size));
      const auto in = RandomBytes(static_cast<std::size_t>(in_size));
      const auto page_number = RandomBytes(4);
      unsigned char mine[20], theirs[20];
      ASSERT_EQ(sc::Hmac(false, key.data(), key_size, in.data(), in_size, page_number.data(), 4,
                         mine), 0);
      ASSERT_EQ(sc::Hmac(true, key.data(), key_size, in.data(), in_size, page_number.data(), 4,
                         theirs), 0);
      EXPECT_EQ(0, std::memcmp(mine, theirs, sizeof mine))
          << "key " << key_size << " bytes, data " << in_size << " bytes";
    }
  }

  // IVs: never the same twice, across the refills of the pool.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    unsigned char iv[16];
    ASSERT_EQ(sc::Random(iv, sizeof iv), 0);
    EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(iv), sizeof iv)).second);
  }
  std::vector<unsigned char> large(4096);
  EXPECT_EQ(sc::Random(large.data(), static_cast<int>(large.size())), 0);
}

// Parameters of a file `name` in a folder `folder` of the tests' data folder.
TDBParams TestFile(const char* folder, const char* name) {
  const std::string dir = test::TestDataDir() + "/" + folder;
  std::filesystem::create_directories(dir);
  TDBParams p;
  p.kind = dbSQLite;
  p.key = "a passphrase of the tests";
  p.file = dir + "/" + name;
  return p;
}

void InsertRow(TDBHandle& h, int n, std::string text) {
  TDBQuery::TResult out;
  h.Execute("INSERT INTO t VALUES (:p0, :p1);",
            {TDBValue{TDBValue::vInt, n, {}}, TDBValue{TDBValue::vText, 0, std::move(text)}}, out);
}

using TCountAndSum = std::pair<std::int64_t, std::int64_t>;

// The two whole numbers of a query's one row.
TCountAndSum TwoNumbers(TDBHandle& h, const char* sql) {
  TDBQuery::TResult out;
  h.Execute(sql, {}, out);
  if (out.rows.size() != 1 || out.rows[0].size() != 2) {
    ADD_FAILURE() << sql << ": not one row of two";
    return {-1, -1};
  }
  return {out.rows[0][0].i, out.rows[0][1].i};
}

std::string Shell(const std::string& file, const std::string& script) {
  const std::string in = file + ".sql", out = file + ".out";
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string cmd = "sqlcipher '" + file + "' < '" + in + "' > '" + out + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << test::ReadFileText(out);
  return test::ReadFileText(out);
}

// Rows of several pages each, written through the driver with the routines above and its
// file layer, read by the stock shell (which checks every page's HMAC and every log frame's
// checksum), and the other way round.
TEST(SQLCipherCrypto, FilesAreReadByTheStockShellAndTheOtherWayRound) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sqlcipher shell is not installed";
  }
  TDBParams p = TestFile("crypto", "ours.db");
  const std::string dir = std::filesystem::path(p.file).parent_path().string();
  {
    auto h = OpenSQLiteHandle(p);
    TDBQuery::TResult out;
    h->Execute("CREATE TABLE t (n INTEGER, x TEXT);", {}, out);
    h->Begin();
    for (int n = 0; n < 50; ++n) InsertRow(*h, n, std::string(3000, char('a' + n % 26)));
    h->Commit();
    // While the connection is open the rows are in the write-ahead log only: a copy of the
    // file and its log is read from the log's frames.
    for (const char* ext : {"", "-wal"}) {
      std::filesystem::copy_file(p.file + ext, dir + "/snapshot.db" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  // A new file has the larger pages; the shell reads it only when told so.
  const std::string pages = "PRAGMA cipher_page_size = " + std::to_string(kSQLitePageSize) + ";\n";
  for (const std::string& file : {dir + "/snapshot.db", p.file}) {
    EXPECT_EQ(Shell(file, "PRAGMA key='" + p.key + "';\n" + pages +
                              "PRAGMA integrity_check;\nSELECT count(*), sum(length(x)) FROM t;\n"),
              "ok\n50|150000\n")
        << file;
  }

  p.file = dir + "/theirs.db";
  Shell(p.file, "PRAGMA key='" + p.key + "';\nCREATE TABLE t (n INTEGER, x TEXT);\n"
                "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < 39)\n"
                "INSERT INTO t SELECT n, printf('%.2500c', 'z') FROM c;\n");
  // The shell's file has the smaller pages of files made by earlier versions: the driver
  // reads it, and what it writes keeps that page size, so the shell still reads every row.
  {
    auto h = OpenSQLiteHandle(p);
    EXPECT_EQ(TwoNumbers(*h, "SELECT count(*), sum(length(x)) FROM t;"),
              std::make_pair(std::int64_t{40}, std::int64_t{100000}));
    h->Begin();
    InsertRow(*h, 40, std::string(2500, 'y'));
    h->Commit();
  }
  EXPECT_EQ(Shell(p.file, "PRAGMA key='" + p.key +
                              "';\nPRAGMA integrity_check;\n"
                              "SELECT count(*), sum(length(x)) FROM t;\n"),
            "ok\n41|102500\n");
}

// The file layer holds a transaction's log frames and writes them with its last one: a
// write that fails there fails the commit, and nothing of the transaction is read back.
TEST(SQLiteFileLayer, ACommitWhoseLogWriteFailsFailsAndLeavesNothing) {
  const TDBParams p = TestFile("layer", "full.db");
  auto h = OpenSQLiteHandle(p);
  TDBQuery::TResult out;
  h->Execute("CREATE TABLE t (n INTEGER, x TEXT);", {}, out);
  h->Begin();
  InsertRow(*h, 1, std::string(100, 'q'));
  h->Commit();

  // Files may grow 8 KiB past the log as it is now: the next transaction's frames do not fit.
  const auto wal_size = std::filesystem::file_size(p.file + "-wal");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = wal_size + 8192;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  bool failed = false;
  try {
    h->Begin();
    for (int n = 2; n <= 11; ++n) InsertRow(*h, n, std::string(3000, 'q'));
    h->Commit();
  } catch (const std::exception&) {
    failed = true;
    h->Rollback();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed) << "the commit was reported done";

  EXPECT_EQ(TwoNumbers(*h, "SELECT count(*), sum(n) FROM t;"), TCountAndSum(1, 1));
  // The file goes on: the next transaction commits and is read by a new connection.
  h->Begin();
  InsertRow(*h, 12, std::string(3000, 'q'));
  h->Commit();
  h.reset();
  EXPECT_EQ(TwoNumbers(*OpenSQLiteHandle(p), "SELECT count(*), sum(n) FROM t;"),
            TCountAndSum(2, 13));
}

// A file of an earlier version (SQLCipher's 1 KiB pages) that a crash left with its rows in
// an unfinished log: the first read at the current page size fails, and the file is read,
// log and all, at its own.
TEST(SQLitePageSize, AnOlderFileLeftWithItsLogUnfinishedIsReadAtItsOwnPageSize) {
  const TDBParams p = TestFile("pages", "crash.db");
  const std::string older = p.file + ".older";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
  const std::string script =
      "PRAGMA key='" + p.key +
      "'; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
      "CREATE TABLE t (n INTEGER, x TEXT);"
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30)"
      " INSERT INTO t SELECT n, printf('%.2500c', 'o') FROM c;";
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_GT(std::filesystem::file_size(older + "-wal"), 30u * 2500u);
  for (const char* ext : {"", "-wal"}) {
    std::filesystem::copy_file(older + ext, p.file + ext,
                               std::filesystem::copy_options::overwrite_existing);
  }
  sqlite3_close(db);

  {
    auto h = OpenSQLiteHandle(p);
    EXPECT_EQ(TwoNumbers(*h, "SELECT count(*), sum(n) FROM t;"), TCountAndSum(30, 465));
    h->Begin();
    InsertRow(*h, 31, "after the crash");
    h->Commit();
  }
  EXPECT_EQ(TwoNumbers(*OpenSQLiteHandle(p), "SELECT count(*), sum(n) FROM t;"),
            TCountAndSum(31, 496));
  // Still SQLCipher's own pages: opened as SQLCipher opens a file by default.
  ASSERT_EQ(sqlite3_open(p.file.c_str(), &db), SQLITE_OK);
  const std::string check = "PRAGMA key='" + p.key + "'; SELECT count(*) FROM t;";
  EXPECT_EQ(sqlite3_exec(db, check.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace
}  // namespace ordalis
