// Shared fixture of the storage suites: one temporary data folder per process, and a
// parameterised fixture that points "OrdalisDBConnection" at SQLite, PostgreSQL or MySQL.
// The server drivers read ORDALIS_TEST_PG_* / ORDALIS_TEST_MYSQL_* and skip when unset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "uDBUtils.h"

namespace ordalis::test {

// The process's data folder under /tmp, made (and registered with SetDataDir) at first use
// and removed at exit.
const std::string& TestDataDir();

// Whole text of a file; empty when missing.
std::string ReadFileText(const std::string& path);

struct TServerEnv {
  std::string host, user, password, db;
  std::uint16_t port = 0;
  bool present = false;
};
TServerEnv ServerEnv(TDBDriverKind kind);

// Registers `def` for the driver; `port_override` points a server driver at another port
// (a proxy). False when the server driver has no environment.
bool PrepareTestConnection(TDBDriverKind kind, const std::string& def = kOrdalisDBConnection,
                           std::uint16_t port_override = 0);

// A stored class for the tests.
class TTestObject : public TSimpleDBClass {
 public:
  std::string name;
  std::int64_t counter = 0;
  std::string ClassName() const override { return "TTestObject"; }
  nlohmann::ordered_json AsJSONObject(bool) const override {
    return {{"ID", ID}, {"name", name}, {"counter", counter}};
  }
  void AssignFromJSON(const nlohmann::ordered_json& o) override;
};

// Runs a statement through the layer on a fresh connection of the default definition.
void ExecSQL(const std::string& sql);
std::int64_t CountRows(const std::string& table);

class StorageDriverTest : public ::testing::TestWithParam<TDBDriverKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  TDBDriverKind Kind() const { return GetParam(); }
  TDBConnectionPtr Conn() { return GetDBConnection(kOrdalisDBConnection); }
};

std::string DriverParamName(const ::testing::TestParamInfo<TDBDriverKind>& info);

#define ORDALIS_ALL_DRIVERS                                                            \
  ::testing::Values(::ordalis::dbSQLite, ::ordalis::dbPostgreSQL, ::ordalis::dbMySQL), \
      ::ordalis::test::DriverParamName

}  // namespace ordalis::test
