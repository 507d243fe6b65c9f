// Shared fixture pieces of the service tests: a temporary working and data folder with a
// SQLite database, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "test_net.h"
#include "uOfdSimulator.h"
#include "uOrdalis.h"

namespace ordalis::test {

std::string ReadFile(const std::string& path);

// A whole answer of the request entry.
struct TAnswer {
  int status = 0;
  TJson body;
  std::string content_language;
  std::string content_type;
};
// Hands one request straight to the processor's request entry, without sockets.
httplib::Response SendRaw(TOrdalisProcessor& processor, const std::string& method,
                          const std::string& target, const std::string& body = "",
                          const std::string& language = "",
                          const std::string& remote_ip = "127.0.0.1");
// The same, for answers that carry the JSON envelope.
TAnswer SendRequest(TOrdalisProcessor& processor, const std::string& method,
                    const std::string& target, const std::string& body = "",
                    const std::string& language = "");
void WriteFile(const std::string& path, const std::string& text);

// Makes a fresh temporary folder, makes it the working directory and the data folder, and
// starts a SQLite database in it. One per test process (the data folder is fixed once set).
class TServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The processor log of today.
  std::string OrdalisLog() const { return ReadFile(GetLogFileName("Ordalis")); }
  TKKMOperator AddOperator(const std::string& name, const std::string& pin, TKKMOperatorRole role);

  std::string dir_;
  std::string old_cwd_;
};

// Starts the local OFD in this process on a free loopback port and adds it to `processor` as
// the OFD `uid` ("Local OFD", checks at http://check.local).
std::unique_ptr<TOfdSimulator> StartLocalOfd(TOrdalisProcessor& processor, const char* uid);

// The fixture with a processor and the local OFD in this process: the OFD entry kSimUid
// points at it, and the administrator "Admin" has the code "1111". Skips outside a private
// network namespace.
class TLocalOfdFixture : public TServiceFixture {
 protected:
  static constexpr const char* kSimUid = "0123456789ABCDEF0123456789ABCDEF";
  void SetUp() override;
  void TearDown() override;
  TAnswer Post(const std::string& path, const TJson& body) {
    return SendRequest(processor_, "POST", path, body.dump());
  }
  // A sale of one line for `sum`, paid in cash, on the register `ofd_id` by "1111".
  static TJson CashSale(std::uint32_t ofd_id, double sum);

  std::unique_ptr<TOfdSimulator> sim_;
  TOrdalisProcessor processor_;
  TKKMOperator admin_;
};

}  // namespace ordalis::test
