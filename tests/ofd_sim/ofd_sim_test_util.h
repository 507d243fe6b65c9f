// Shared pieces of the local OFD's suites: raw frames over real sockets, a sample sale and
// request, and a fixture with one configured register. The sockets need a private network
// namespace; the fixture skips elsewhere.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "test_net.h"
#include "uClock.h"
#include "uOfdSimulator.h"

namespace ordalis::simtest {

namespace pm = proto::message;
using ofdsim::TFrameHeader;

// The do/while(0) lets the macro stand as one statement after an if; GTEST_SKIP returns from the
// enclosing function, so in SetUp it skips the whole test before any socket is made.
#define REQUIRE_PRIVATE_NETWORK()                                       \
  do {                                                                  \
    if (!test::InPrivateNetwork())                                      \
      GTEST_SKIP() << "needs a private network namespace (unshare -n)"; \
  } while (0)

// Each byte becomes two uppercase hex digits and a space, three characters plus the terminator
// filling b; the last space is then dropped, so bytes 0A and FF give "0A FF" and an empty input
// gives "".
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// One connection: sends the bytes, reads until the simulator closes (5 s at most).
inline std::string Exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_RCVTIMEO applies to each recv, so the loop below ends when the peer closes, on an error, or
  // after 5 s without data.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string answer;
  // If connect fails nothing is sent and the empty answer is returned, which Decode then reports
  // as shorter than a header.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  ::close(fd);
  return answer;
}

// The header carries the register id, token and request number; BuildFrame puts the serialized
// request after it.
inline std::string Frame(std::uint32_t ofd_id, std::uint32_t token, std::uint16_t req_num,
                         const pm::TRequest& request) {
  TFrameHeader h;
  h.ofd_id = ofd_id;
  h.token = token;
  h.req_num = req_num;
  return ofdsim::BuildFrame(h, request.SaveToBytes());
}

inline pm::TRequest Command(pm::TCommandTypeEnum command) {
  pm::TRequest r;
  r.set_command(command);
  return r;
}

// A sale of one line for `total`, paid in cash, stamped 2026-12-13 10:30:00.
inline pm::TRequest Sale(std::uint64_t bills, std::uint32_t coins) {
  // Every block filled below is followed by SetFieldHasValue with that block's field number in its
  // parent, marking it present. bills and coins go unchanged into the price, the line sum, the
  // cash payment and the total, so all four agree.
  pm::TRequest r = Command(pm::COMMAND_TICKET);
  proto::ticket::TTicketRequest& t = r.ticket;
  t.set_operation(proto::common::OPERATION_SELL);
  t.date_time.FromDateTime(TDateTime::FromParts(2026, 12, 13, 10, 30, 0));
  t.SetFieldHasValue(2, true);
  t.operator_.set_code(1);
  t.operator_.set_name("Cashier");
  t.SetFieldHasValue(3, true);
  t.domain.set_type(proto::common::DOMAIN_TRADING);
  t.SetFieldHasValue(4, true);
  proto::ticket::TItem& item = t.items.emplace_back();
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  item.commodity.set_section_code("1");
  item.commodity.set_quantity(1000);
  for (proto::common::TMoney* m : {&item.commodity.price, &item.commodity.sum}) {
    m->set_bills(bills);
    m->set_coins(coins);
  }
  item.commodity.SetFieldHasValue(5, true);
  item.commodity.SetFieldHasValue(6, true);
  item.SetFieldHasValue(2, true);
  t.SetFieldHasValue(5, true);
  proto::ticket::TPayment& pay = t.payments.emplace_back();
  pay.set_type(proto::common::PAYMENT_CASH);
  pay.sum.set_bills(bills);
  pay.sum.set_coins(coins);
  pay.SetFieldHasValue(2, true);
  t.SetFieldHasValue(6, true);
  t.amounts.total.set_bills(bills);
  t.amounts.total.set_coins(coins);
  t.amounts.SetFieldHasValue(1, true);
  t.SetFieldHasValue(8, true);
  // Shift 42 is one past the 41 that ConfiguredRegister records.
  t.set_fr_shift_number(42);
  t.set_shift_document_number(1);
  r.SetFieldHasValue(2, true);
  return r;
}

struct TAnswer {
  TFrameHeader header;
  pm::TResponse response;
};

inline TAnswer Decode(const std::string& frame) {
  // A short frame fails this check but the test goes on with a default TAnswer, so later
  // expectations report on empty fields.
  EXPECT_GE(frame.size(), ofdsim::kFrameHeaderSize) << Hex(frame);
  TAnswer a;
  if (frame.size() < ofdsim::kFrameHeaderSize) return a;
  a.header = ofdsim::DecodeFrameHeader(frame);
  // The size field in the header counts the whole frame, header included.
  EXPECT_EQ(a.header.size, frame.size());
  a.response.LoadFromBytes(std::string_view(frame).substr(ofdsim::kFrameHeaderSize));
  return a;
}

constexpr std::uint32_t kKkm = 7;
constexpr std::uint32_t kToken = 0x01020304;

// kKkm and kToken here are the defaults of OfdSimExchange::Send, so a plain Send addresses this
// register with its own token.
inline TOfdSimRegister ConfiguredRegister() {
  TOfdSimRegister reg = DefaultOfdSimRegister(kKkm);
  reg.token = kToken;
  reg.reg_info.kkm.set_serial_number("KTC00000000000777");
  reg.reg_info.kkm.set_fns_kkm_id("620300012345");
  reg.reg_info.pos.set_title("Магазин «Көктем»");
  reg.reg_info.org.set_inn("990140000123");
  reg.reg_info.org.set_tenantId(-5);
  reg.shift_number = 41;
  reg.cash_sum = TCurrency::FromUnits(1500);
  reg.non_nullable_sums[proto::common::OPERATION_SELL] = TCurrency::FromUnits(1000);
  return reg;
}

class OfdSimExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    TOfdSimOptions options;
    // Port 0 lets the system choose a free port; Send reads the one in use from Port().
    options.port = 0;
    options.registers.push_back(ConfiguredRegister());
    sim_ = std::make_unique<TOfdSimulator>(options);
    sim_->Start();
  }
  // Each request takes the next number unless given one, as a register's would.
  std::string Send(const pm::TRequest& r, std::uint32_t token = kToken, std::uint32_t kkm = kKkm,
                   std::uint16_t req_num = 0) {
    // An explicit req_num leaves the counter alone; automatic numbers start at 1 and rise by one
    // per call.
    return Exchange(sim_->Port(), Frame(kkm, token, req_num == 0 ? ++next_req_num_ : req_num, r));
  }
  std::unique_ptr<TOfdSimulator> sim_;
  std::uint16_t next_req_num_ = 0;
};

}  // namespace ordalis::simtest
