// Shared fixture of the engine suites: a temporary data folder per process and a
// parameterised fixture that points "OrdalisDBConnection" at SQLite, PostgreSQL or MySQL
// with fresh TKKMObject and `operations` tables. The server drivers read
// ORDALIS_TEST_PG_* / ORDALIS_TEST_MYSQL_* and skip when those are unset.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "uClock.h"
#include "uDBUtils.h"
#include "uKKM.h"

namespace ordalis::test {

const std::string& EngineDataDir();
std::string ReadWholeFile(const std::string& path);

// Registers "OrdalisDBConnection" for the driver and makes fresh tables; false when a
// server driver has no environment.
bool PrepareEngineDatabase(TDBDriverKind kind);

// A receipt of one commodity line for `total`, paid in cash, as the exchange receives it.
proto::message::TRequest CashSale(
    double total, proto::common::TOperationTypeEnum operation = proto::common::OPERATION_SELL);

// The stored `Object` text of the register row `id`; empty when there is no such row.
std::string StoredRowText(std::int32_t id);

class EngineDriverTest : public ::testing::TestWithParam<TDBDriverKind> {
 protected:
  void SetUp() override {
    if (!PrepareEngineDatabase(GetParam())) GTEST_SKIP() << "no test server for this driver";
  }
  void TearDown() override { SetClock(nullptr); }
};

std::string EngineDriverName(const ::testing::TestParamInfo<TDBDriverKind>& info);

#define ORDALIS_ENGINE_DRIVERS                                                         \
  ::testing::Values(::ordalis::dbSQLite, ::ordalis::dbPostgreSQL, ::ordalis::dbMySQL), \
      ::ordalis::test::EngineDriverName

}  // namespace ordalis::test
