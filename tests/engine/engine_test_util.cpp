/*
 * Gives the engine suites one temporary data folder per process and a fresh database per test.
 * EngineDataDir creates the folder on first use, points SetDataDir at it and removes it at exit.
 * PrepareEngineDatabase calls it before registering the connection, then drops and recreates the
 * tables. CashSale builds a request, StoredRowText reads a stored row back, and ReadWholeFile
 * reads a log file once the log writer has flushed.
 */
#include "engine_test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "uClock.h"
#include "uUtils.h"

namespace ordalis::test {

namespace {
std::string g_dir;
// Numbers the SQLite files so each preparation opens a new one: the first call makes
// ORDLS1000V1.db, the second ORDLS2000V1.db.
int g_file_counter = 0;
void RemoveDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal at exit from throwing.
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable reads as empty, so unset and empty are treated alike.
  return v ? std::string(v) : std::string();
}
void Exec(TDBConnection& c, const std::string& sql) {
  TDBQuery q(c);
  q.SQL = sql;
  QueryExecSQL(q);
}
}  // namespace

const std::string& EngineDataDir() {
  if (g_dir.empty()) {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/ordalis-engine-XXXXXX";
    g_dir = mkdtemp(tmpl);
    SetDataDir(g_dir);
    // Registered only on the first call, since g_dir is no longer empty after it.
    std::atexit(RemoveDir);
  }
  return g_dir;
}

std::string ReadWholeFile(const std::string& path) {
  FlushLog();  // log lines reach their files on the log writer's thread
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PrepareEngineDatabase(TDBDriverKind kind) {
  EngineDataDir();
  bool ok = false;
  if (kind == dbSQLite) {
    const std::string file =
        EngineDataDir() + "/ORDLS" + std::to_string(++g_file_counter) + "000V1.db";
    ok = PrepareDBConnection_SQLite(file, kOrdalisDBConnection, kDefaultSQLiteKeyConstant);
  } else {
    const std::string p = kind == dbPostgreSQL ? "ORDALIS_TEST_PG_" : "ORDALIS_TEST_MYSQL_";
    // Without HOST or DB the function returns false, which the fixture turns into a skipped test.
    if (Env(p + "HOST").empty() || Env(p + "DB").empty()) return false;
    const std::string port = Env(p + "PORT");
    // An empty PORT passes 0; a value above 65535 wraps in the cast, so 70000 becomes 4464.
    const auto port_no = static_cast<std::uint16_t>(port.empty() ? 0 : std::stoi(port));
    ok = kind == dbPostgreSQL
             ? PrepareDBConnection_PG(Env(p + "DB"), kOrdalisDBConnection, Env(p + "HOST"), port_no,
                                      Env(p + "USER"), Env(p + "PASSWORD"))
             : PrepareDBConnection_MySQL(Env(p + "DB"), kOrdalisDBConnection, Env(p + "HOST"),
                                         port_no, Env(p + "USER"), Env(p + "PASSWORD"));
  }
  if (!ok) return false;
  // The driver is switched only after its connection was registered.
  SetCurrentDBDriver(kind);
  TDBConnectionPtr c = GetDBConnection();
  // Dropping first makes each test start from empty tables, even on a server shared with earlier
  // runs.
  Exec(*c, "DROP TABLE IF EXISTS `TKKMObject`");
  Exec(*c, "DROP TABLE IF EXISTS `TKKMObject_bindings`");
  Exec(*c, "DROP TABLE IF EXISTS `operations`");
  // EXPECT rather than ASSERT: a failed table setup is recorded, yet the function still returns
  // true and the test runs.
  EXPECT_TRUE(CheckOperationsTable(c.get()));
  EXPECT_TRUE(CreateTableForClass(c, kKKMClassName, true));
  return true;
}

proto::message::TRequest CashSale(double total, proto::common::TOperationTypeEnum operation) {
  using namespace proto::message;
  TRequest r;
  r.set_command(COMMAND_TICKET);
  auto& t = r.ticket;
  t.set_operation(operation);
  t.date_time.FromDateTime(Now());
  t.operator_.set_code(1);
  auto& item = t.items.emplace_back();
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  item.commodity.set_section_code("1");
  item.commodity.set_quantity(1000);
  item.commodity.price.FromCurrency(TCurrency::FromDouble(total));
  item.commodity.sum.FromCurrency(TCurrency::FromDouble(total));
  for (int f : {5, 6}) item.commodity.SetFieldHasValue(f, true);
  item.SetFieldHasValue(2, true);
  auto& payment = t.payments.emplace_back();
  payment.set_type(proto::common::PAYMENT_CASH);
  payment.sum.FromCurrency(TCurrency::FromDouble(total));
  payment.SetFieldHasValue(2, true);
  t.amounts.total.FromCurrency(TCurrency::FromDouble(total));
  t.amounts.SetFieldHasValue(1, true);
  for (int f : {2, 3, 4, 5, 6, 8}) t.SetFieldHasValue(f, true);
  r.SetFieldHasValue(2, true);
  return r;
}

std::string StoredRowText(std::int32_t id) {
  TDBConnectionPtr c = GetDBConnection();
  TDBQuery q(*c);
  QueryOpen(q, "SELECT `Object` FROM `TKKMObject` WHERE `ID` = :p0",
            {TDBValue{TDBValue::vInt, id, {}}});
  // No matching row leaves the query at Eof and yields an empty string.
  return q.Eof() ? std::string() : q.FieldAsText("Object");
}

std::string EngineDriverName(const ::testing::TestParamInfo<TDBDriverKind>& info) {
  return DBDriverDisplayName(info.param);
}

}  // namespace ordalis::test
