/*
 * Shared helpers for the storage tests: a temporary data directory for the process, log reading,
 * server settings taken from environment variables, and connection setup for each driver.
 * StorageDriverTest::SetUp prepares a connection for the test's driver, drops every table the
 * tests use and recreates the object and operator tables, so each test starts from empty tables;
 * TearDown sets the driver back to MySQL. SQLite gets a new numbered database file on each
 * preparation. PostgreSQL and MySQL reuse the database named in the environment, and the test is
 * skipped when no host or database is set.
 */
#include "storage_test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "uUtils.h"

namespace ordalis::test {

namespace {
std::string g_dir;
void RemoveDir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}
int g_file_counter = 0;
}  // namespace

// Made once on first use with mkdtemp, then registered as the data directory and removed with its
// contents at process exit.
const std::string& TestDataDir() {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/ordalis-storage-XXXXXX";
    g_dir = mkdtemp(tmpl);
    SetDataDir(g_dir);
    std::atexit(RemoveDir);
  }
  return g_dir;
}

std::string ReadFileText(const std::string& path) {
  // Flushing first makes lines logged so far readable here.
  FlushLog();  // log lines reach their files on the log writer's thread
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TServerEnv ServerEnv(TDBDriverKind kind) {
  const std::string prefix = kind == dbPostgreSQL ? "ORDALIS_TEST_PG_" : "ORDALIS_TEST_MYSQL_";
  auto get = [&](const char* name) {
    const char* v = std::getenv((prefix + name).c_str());
    return v ? std::string(v) : std::string();
  };
  TServerEnv env;
  env.host = get("HOST");
  env.user = get("USER");
  env.password = get("PASSWORD");
  env.db = get("DB");
  const std::string port = get("PORT");
  // An unset port stays 0.
  env.port = port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
  // Host and database must both be set; user and password may be empty.
  env.present = !env.host.empty() && !env.db.empty();
  return env;
}

bool PrepareTestConnection(TDBDriverKind kind, const std::string& def,
                           std::uint16_t port_override) {
  TestDataDir();
  if (kind == dbSQLite) {
    // The counter gives each preparation its own file: the first is ORDLS1000V1.db, the second
    // ORDLS2000V1.db.
    const std::string file =
        TestDataDir() + "/ORDLS" + std::to_string(++g_file_counter) + "000V1.db";
    return PrepareDBConnection_SQLite(file, def, kDefaultSQLiteKeyConstant);
  }
  TServerEnv env = ServerEnv(kind);
  if (!env.present) return false;
  // A nonzero override wins over the port from the environment.
  const std::uint16_t port = port_override ? port_override : env.port;
  return kind == dbPostgreSQL
             ? PrepareDBConnection_PG(env.db, def, env.host, port, env.user, env.password)
             : PrepareDBConnection_MySQL(env.db, def, env.host, port, env.user, env.password);
}

void TTestObject::AssignFromJSON(const nlohmann::ordered_json& o) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    std::string k = it.key();
    // Keys are lowered, so both "ID" and "id" set ID; unknown keys are ignored.
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "id") ID = it.value().get<std::int32_t>();
    if (k == "name") name = it.value().get<std::string>();
    if (k == "counter") counter = it.value().get<std::int64_t>();
  }
}

void ExecSQL(const std::string& sql) {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  q.SQL = sql;
  QueryExecSQL(q);
}

std::int64_t CountRows(const std::string& table) {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q, "SELECT COUNT(*) AS n FROM `" + table + "`");
  return q.FieldAsInt("n");
}

void StorageDriverTest::SetUp() {
  if (!PrepareTestConnection(Kind())) GTEST_SKIP() << "no test server for this driver";
  SetCurrentDBDriver(Kind());
  // The bindings tables are dropped too, so no listing rows survive from an earlier test.
  for (const char* t : {"TTestObject", "TKKMObject", "TKKMOperator", "operations",
                        "TKKMObject_bindings", "TKKMOperator_bindings"}) {
    ExecSQL(std::string("DROP TABLE IF EXISTS `") + t + "`");
  }
  TDBConnectionPtr c = Conn();
  ASSERT_TRUE(CreateTableForClass(c, "TTestObject", false));
  ASSERT_TRUE(CreateTableForClass(c, "TKKMOperator", true));
}

void StorageDriverTest::TearDown() { SetCurrentDBDriver(dbMySQL); }

std::string DriverParamName(const ::testing::TestParamInfo<TDBDriverKind>& info) {
  return DBDriverDisplayName(info.param);
}

}  // namespace ordalis::test
