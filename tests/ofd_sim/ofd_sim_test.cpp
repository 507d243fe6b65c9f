// The local OFD: its frame, its answers per command, and every scripted fault, spoken to
// over real sockets the way a register speaks to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ofd_sim_test_util.h"
#include "uProtoJson.h"

namespace ordalis {
namespace {

namespace pm = proto::message;
using namespace simtest;
using ofdsim::TFrameHeader;

// The header is 18 bytes, little-endian, and is read back field by field below. Field widths are
// 2+2+4+4+4+2: app_code A2 81 is 0x81A2, version CA 00 is 202, size 76 00 00 00 is 118, ofd_id is
// 07 00 00 00, token is 04 03 02 01 and req_num is 05 00.
TEST(OfdSimFrame, HeaderBytesLittleEndian) {
  TFrameHeader h;
  h.ofd_id = 7;
  h.token = 0x01020304;
  h.req_num = 5;
  const std::string frame = ofdsim::BuildFrame(h, std::string(100, 'x'));
  EXPECT_EQ(Hex(frame.substr(0, 18)), "A2 81 CA 00 76 00 00 00 07 00 00 00 04 03 02 01 05 00");
  const TFrameHeader back = ofdsim::DecodeFrameHeader(frame);
  EXPECT_EQ(back.app_code, 0x81A2);
  EXPECT_EQ(back.version, 202);
  // The size covers the whole frame: 100 body bytes plus the 18-byte header.
  EXPECT_EQ(back.size, 118u);
  EXPECT_EQ(back.ofd_id, 7u);
  EXPECT_EQ(back.token, 0x01020304u);
  EXPECT_EQ(back.req_num, 5);
}

TEST(OfdSimConfig, ReadsRegistersOverDefaults) {
  const TOfdSimOptions o = OfdSimOptionsFromJson(R"({
    "Host": "127.0.0.2", "port": 7001, "consumer_address": "http://check.example",
    "check_tokens": false, "known_registers_only": true,
    "registers": [{"ofd_id": 9, "token": 77, "shift_number": 41, "shift_open": true,
                   "cash_sum": 1500.25, "non_nullable_sums": [0, 0, 2500.5],
                   "reg_info": {"kkm": {"serial_number": "KTC12345678901234"},
                                "org": {"inn": "111111111111"}},
                   "ticket_ads": [{"type": 4, "version": 3, "text": "Hello"}]}]})");
  // The key was written "Host" and still sets host.
  EXPECT_EQ(o.host, "127.0.0.2");
  EXPECT_EQ(o.port, 7001);
  EXPECT_EQ(o.consumer_address, "http://check.example");
  EXPECT_FALSE(o.check_tokens);
  EXPECT_TRUE(o.known_registers_only);
  ASSERT_EQ(o.registers.size(), 1u);
  const TOfdSimRegister& r = o.registers[0];
  EXPECT_EQ(r.ofd_id, 9u);
  EXPECT_EQ(r.token, 77u);
  EXPECT_EQ(r.shift_number, 41u);
  EXPECT_TRUE(r.shift_open);
  // Sums are kept in ten-thousandths: 1500.25 becomes 15002500 and 2500.5 becomes 25005000.
  EXPECT_EQ(r.cash_sum, TCurrency::FromRaw(15002500));
  EXPECT_EQ(r.non_nullable_sums[2], TCurrency::FromRaw(25005000));
  EXPECT_EQ(r.reg_info.kkm.serial_number, "KTC12345678901234");
  EXPECT_EQ(r.reg_info.org.inn, "111111111111");
  // Parts not given keep the defaults.
  EXPECT_EQ(r.reg_info.kkm.fns_kkm_id, DefaultOfdSimRegister(9).reg_info.kkm.fns_kkm_id);
  EXPECT_EQ(r.reg_info.pos.title, DefaultOfdSimRegister(9).reg_info.pos.title);
  ASSERT_EQ(r.ticket_ads.size(), 1u);
  EXPECT_EQ(r.ticket_ads[0].text, "Hello");
  EXPECT_EQ(r.ticket_ads[0].version, 3u);

  // A register without ofd_id, a port of the wrong type and broken JSON each throw runtime_error.
  EXPECT_THROW(OfdSimOptionsFromJson("{\"registers\": [{\"token\": 1}]}"), std::runtime_error);
  EXPECT_THROW(OfdSimOptionsFromJson("{\"port\": \"x\"}"), std::runtime_error);
  EXPECT_THROW(OfdSimOptionsFromJson("[1,"), std::runtime_error);
}

TEST(OfdSimConfig, DefaultSerialNumberFitsTheTestOfdPrefix) {
  // The prefix is followed by the id zero-padded to 14 digits, 3 + 14 = 17 characters; even the
  // ten-digit id 4000000000 keeps that length.
  EXPECT_EQ(DefaultOfdSimRegister(7).reg_info.kkm.serial_number, "KTC00000000000007");
  EXPECT_EQ(DefaultOfdSimRegister(4000000000u).reg_info.kkm.serial_number.size(), 17u);
}

TEST_F(OfdSimExchange, FrameRoundTripOverRawSocket) {
  // A system request padded to a 100-byte encoding, as in the header example.
  pm::TRequest r = Command(pm::COMMAND_SYSTEM);
  // Lengthens the padding one character per try until the encoded request is exactly 100 bytes,
  // giving up after 100 tries.
  for (int n = 0; r.SaveToBytes().size() != 100; ++n) {
    r.service.set_software_information_old(std::string(n, 'p'));
    // The service part must be flagged present for the padding to be encoded.
    r.SetFieldHasValue(6, true);
    ASSERT_LT(n, 100);
  }
  const std::string request = Frame(kKkm, kToken, 5, r);
  // Because these bytes match the first test, kKkm is 7, kToken is 0x01020304 and the body is 100
  // bytes.
  ASSERT_EQ(Hex(request.substr(0, 18)), "A2 81 CA 00 76 00 00 00 07 00 00 00 04 03 02 01 05 00");

  const std::string answer = Exchange(sim_->Port(), request);
  pm::TResponse expected;
  expected.set_command(pm::COMMAND_SYSTEM);
  expected.result.set_result_code(0);
  expected.result.set_result_text("ok");
  expected.SetFieldHasValue(2, true);
  TFrameHeader h;
  h.ofd_id = kKkm;
  h.token = kToken;
  h.req_num = 5;
  // The answer is compared byte for byte with a frame that echoes the register id, token and
  // request number around an "ok" SYSTEM response.
  EXPECT_EQ(Hex(answer), Hex(ofdsim::BuildFrame(h, expected.SaveToBytes())));

  // The simulator keeps the register's last request together with its header.
  const auto last = sim_->LastRequest(kKkm);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.req_num, 5);
  EXPECT_EQ(last->request.SaveToBytes(), r.SaveToBytes());
  // Counts exist across all registers and per register.
  EXPECT_EQ(sim_->RequestCount(pm::COMMAND_SYSTEM), 1u);
  EXPECT_EQ(sim_->RequestCount(kKkm, pm::COMMAND_SYSTEM), 1u);
  EXPECT_EQ(sim_->RequestCount(pm::COMMAND_INFO), 0u);
}

TEST_F(OfdSimExchange, InfoAnswersConfiguredRegistrationDataAndShift) {
  const TAnswer a = Decode(Send(Command(pm::COMMAND_INFO)));
  EXPECT_EQ(a.header.token, kToken);
  EXPECT_EQ(a.response.command, pm::COMMAND_INFO);
  EXPECT_EQ(a.response.result.result_code, 0u);
  ASSERT_TRUE(a.response.GetFieldHasValue(6));
  ASSERT_TRUE(a.response.service.GetFieldHasValue(2));
  // Comparing JSON texts checks the whole registration data in one step.
  EXPECT_EQ(proto::MessageToJsonText(a.response.service.reg_info),
            proto::MessageToJsonText(ConfiguredRegister().reg_info));
  EXPECT_EQ(a.response.service.reg_info.kkm.serial_number, "KTC00000000000777");
  // A negative tenantId comes through unchanged.
  EXPECT_EQ(a.response.service.reg_info.org.tenantId, -5);

  // A closed shift 41 with its closing time, the cash and the non-resettable sums.
  ASSERT_TRUE(a.response.GetFieldHasValue(4));
  EXPECT_EQ(a.response.report.report, proto::report::REPORT_Z);
  const proto::report::TZXReport& z = a.response.report.zx_report;
  EXPECT_EQ(z.shift_number, 41u);
  EXPECT_TRUE(z.GetFieldHasValue(17));
  EXPECT_EQ(z.cash_sum.ToCurrency(), TCurrency::FromUnits(1500));
  // No revenue while the shift is closed.
  EXPECT_EQ(z.revenue.sum.ToCurrency(), TCurrency());
  ASSERT_EQ(z.non_nullable_sums.size(), 4u);
  // Index 2 of the four sums holds the configured 1000.
  EXPECT_EQ(z.non_nullable_sums[2].sum.ToCurrency(), TCurrency::FromUnits(1000));

  // Any other register id is known, with the default data and a fresh shift 1.
  const TAnswer other = Decode(Send(Command(pm::COMMAND_INFO), 55, 12345));
  EXPECT_EQ(other.response.result.result_code, 0u);
  EXPECT_EQ(other.header.token, 55u);
  EXPECT_EQ(proto::MessageToJsonText(other.response.service.reg_info),
            proto::MessageToJsonText(DefaultOfdSimRegister(12345).reg_info));
  EXPECT_EQ(other.response.report.zx_report.shift_number, 1u);
  // Fields 16 and 17 are both absent, unlike the open shift (16) and the closed shift (17) seen in
  // the other tests.
  EXPECT_FALSE(other.response.report.zx_report.GetFieldHasValue(16));
  EXPECT_FALSE(other.response.report.zx_report.GetFieldHasValue(17));
}

TEST_F(OfdSimExchange, TicketGetsFiscalNumberAndCheckLinkAndMovesTheShift) {
  // Sale(1500, 50) is 1500.50, as the s= part of the check link shows.
  const TAnswer first = Decode(Send(Sale(1500, 50)));
  EXPECT_EQ(first.response.command, pm::COMMAND_TICKET);
  EXPECT_EQ(first.response.result.result_code, 0u);
  ASSERT_TRUE(first.response.GetFieldHasValue(3));
  const std::string number = first.response.ticket.ticket_number;
  EXPECT_EQ(number, "700000001");
  // After the consumer address, the link carries the fiscal number in i, the sum in s and the
  // receipt time in t.
  EXPECT_EQ(first.response.ticket.qr_code,
            "http://127.0.0.1/?&i=700000001&f=620300012345&s=1500.50&t=20261213T103000");
  const TAnswer second = Decode(Send(Sale(10, 0)));
  // Fiscal numbers go up by one per receipt.
  EXPECT_EQ(second.response.ticket.ticket_number, "700000002");

  // The shift opened by the receipt (its number from the receipt) is reported open.
  const TAnswer info = Decode(Send(Command(pm::COMMAND_INFO)));
  EXPECT_EQ(info.response.report.report, proto::report::REPORT_X);
  const proto::report::TZXReport& x = info.response.report.zx_report;
  EXPECT_EQ(x.shift_number, 42u);
  EXPECT_TRUE(x.GetFieldHasValue(16));
  EXPECT_FALSE(x.GetFieldHasValue(17));
  EXPECT_EQ(x.cash_sum.ToCurrency(), TCurrency::FromRaw(30105000));  // 1500 + 1500.50 + 10
  // Revenue counts only this shift: 1500.50 + 10 = 1510.50, raw 15105000.
  EXPECT_EQ(x.revenue.sum.ToCurrency(), TCurrency::FromRaw(15105000));
  // The non-resettable sum grows from 1000 by the same 1510.50 to 2510.50.
  EXPECT_EQ(x.non_nullable_sums[2].sum.ToCurrency(), TCurrency::FromRaw(25105000));
  // The shift-start copy keeps the 1000 from before the shift opened.
  EXPECT_EQ(x.start_shift_non_nullable_sums[2].sum.ToCurrency(), TCurrency::FromUnits(1000));
  EXPECT_EQ(sim_->RequestCount(kKkm, pm::COMMAND_TICKET), 2u);
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 2u);
}

TEST_F(OfdSimExchange, MoneyReportAndClosingFollowTheShift) {
  Decode(Send(Sale(200, 0)));
  // Despite its name, the request withdraws 300 from the till.
  pm::TRequest deposit = Command(pm::COMMAND_MONEY_PLACEMENT);
  deposit.money_placement.datetime.FromDateTime(TDateTime::FromParts(2026, 12, 13, 11, 0, 0));
  deposit.money_placement.SetFieldHasValue(1, true);
  deposit.money_placement.set_operation(proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  deposit.money_placement.sum.set_bills(300);
  deposit.money_placement.sum.set_coins(0);
  deposit.money_placement.SetFieldHasValue(3, true);
  deposit.SetFieldHasValue(7, true);
  const TAnswer m = Decode(Send(deposit));
  EXPECT_EQ(m.response.result.result_code, 0u);
  // A money placement answer carries neither a ticket part (3) nor a report part (4).
  EXPECT_FALSE(m.response.GetFieldHasValue(3));
  EXPECT_FALSE(m.response.GetFieldHasValue(4));

  pm::TRequest x = Command(pm::COMMAND_REPORT);
  x.report.set_report(proto::report::REPORT_X);
  x.report.date_time.FromDateTime(Now());
  x.report.SetFieldHasValue(2, true);
  x.SetFieldHasValue(4, true);
  const TAnswer xr = Decode(Send(x));
  EXPECT_EQ(xr.response.report.report, proto::report::REPORT_X);
  // 1500 + 200 from the sale - 300 withdrawn = 1400.
  EXPECT_EQ(xr.response.report.zx_report.cash_sum.ToCurrency(), TCurrency::FromUnits(1400));

  pm::TRequest close = Command(pm::COMMAND_CLOSE_SHIFT);
  close.close_shift.close_time.FromDateTime(TDateTime::FromParts(2026, 12, 13, 20, 0, 0));
  close.close_shift.SetFieldHasValue(1, true);
  // Closes shift 42, the one the sale opened.
  close.close_shift.set_fr_shift_number(42);
  close.SetFieldHasValue(3, true);
  const TAnswer z = Decode(Send(close));
  EXPECT_EQ(z.response.result.result_code, 0u);
  EXPECT_EQ(z.response.report.report, proto::report::REPORT_Z);
  const proto::report::TZXReport& r = z.response.report.zx_report;
  EXPECT_EQ(r.shift_number, 42u);
  // Revenue holds only the 200 sale; the withdrawal shows up in money_placements instead.
  EXPECT_EQ(r.revenue.sum.ToCurrency(), TCurrency::FromUnits(200));
  ASSERT_EQ(r.ticket_operations.size(), 1u);
  EXPECT_EQ(r.ticket_operations[0].operation, proto::common::OPERATION_SELL);
  EXPECT_EQ(r.ticket_operations[0].tickets_count, 1u);
  ASSERT_EQ(r.money_placements.size(), 1u);
  EXPECT_EQ(r.money_placements[0].operations_sum.ToCurrency(), TCurrency::FromUnits(300));
  EXPECT_EQ(r.close_shift_time.ToDateTime(), TDateTime::FromParts(2026, 12, 13, 20, 0, 0));

  // Afterwards the register learns: shift 42 closed, no revenue, the cash kept.
  const TAnswer info = Decode(Send(Command(pm::COMMAND_INFO)));
  EXPECT_EQ(info.response.report.report, proto::report::REPORT_Z);
  EXPECT_EQ(info.response.report.zx_report.shift_number, 42u);
  EXPECT_TRUE(info.response.report.zx_report.GetFieldHasValue(17));
  EXPECT_EQ(info.response.report.zx_report.revenue.sum.ToCurrency(), TCurrency());
  EXPECT_EQ(info.response.report.zx_report.cash_sum.ToCurrency(), TCurrency::FromUnits(1400));
  // Four documents: the sale, the withdrawal, the X report and the closing; INFO requests are not
  // counted.
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 4u);
}

TEST_F(OfdSimExchange, ScriptedResultCodesAnswerWithoutTouchingState) {
  struct TCase {
    std::uint32_t code;
    std::string text;
    std::vector<TOfdSimAd> ads;
  };
  const std::vector<TCase> cases = {
      {2, "invalid token", {}},
      {15, "  KKM is blocked  ", {{4, 1, "Call the OFD"}, {4, 2, "Pay the bill"}}},
      {17, "same taxpayer and customer", {}},
      {99, "whatever else", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.code);
    TOfdSimFault f;
    // With no times limit, the fault stays until the next SetFault replaces it or ClearFaults
    // removes it.
    f.result_code = c.code;
    f.result_text = c.text;
    f.ticket_ads = c.ads;
    sim_->SetFault(kKkm, f);
    const TAnswer a = Decode(Send(Sale(100, 0)));
    EXPECT_EQ(a.response.command, pm::COMMAND_TICKET);
    EXPECT_EQ(a.response.result.result_code, c.code);
    EXPECT_EQ(a.response.result.result_text, c.text);
    EXPECT_FALSE(a.response.GetFieldHasValue(3));
    ASSERT_EQ(a.response.service.ticket_ads.size(), c.ads.size());
    for (std::size_t i = 0; i < c.ads.size(); ++i) {
      // Each ad comes back with type TICKET_AD_INFO and its own text, in order.
      EXPECT_EQ(a.response.service.ticket_ads[i].info.type, proto::common::TICKET_AD_INFO);
      EXPECT_EQ(a.response.service.ticket_ads[i].text, c.ads[i].text);
    }
  }
  // No refused sale moved anything: there are no documents and the cash is still the configured
  // 1500.
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 0u);
  EXPECT_EQ(sim_->GetRegister(kKkm)->data.cash_sum, TCurrency::FromUnits(1500));
  // Refused requests are still counted.
  EXPECT_EQ(sim_->RequestCount(kKkm, pm::COMMAND_TICKET), 4u);

  // Without clearing, the last scripted code 99 would refuse this sale too.
  sim_->ClearFaults();
  EXPECT_EQ(Decode(Send(Sale(100, 0))).response.result.result_code, 0u);
}

TEST_F(OfdSimExchange, TokensAreCheckedAndRenewed) {
  // A wrong token is refused with code 2; nothing moves.
  TAnswer a = Decode(Send(Sale(100, 0), 0xDEAD));
  EXPECT_EQ(a.response.result.result_code, 2u);
  // The refusal header carries the register's own token, not the wrong one.
  EXPECT_EQ(a.header.token, kToken);
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 0u);

  // A new token comes in the header of the next answer and is the only one taken after.
  TOfdSimFault f;
  f.new_token = 0x0A0B0C0D;
  f.times = 1;
  sim_->SetFault(kKkm, f);
  const std::string raw = Send(Sale(100, 0));
  ASSERT_GE(raw.size(), 18u);
  // Bytes 12 to 15, after app_code, version, size and ofd_id (2+2+4+4), are the token in
  // little-endian order.
  EXPECT_EQ(Hex(raw.substr(12, 4)), "0D 0C 0B 0A");
  EXPECT_EQ(Decode(raw).response.result.result_code, 0u);
  // The answer that announced the new token was whole, so the simulator now refuses the old one.
  EXPECT_EQ(Decode(Send(Sale(100, 0), kToken)).response.result.result_code, 2u);
  EXPECT_EQ(Decode(Send(Sale(100, 0), 0x0A0B0C0D)).response.result.result_code, 0u);
  // Two documents: the sale answered with the new token and the one sent with it; the two refusals
  // added none.
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 2u);
}

TEST_F(OfdSimExchange, BrokenAnswers) {
  // A working exchange comes first, so a failure below is about the fault and not the connection.
  const std::string good = Send(Command(pm::COMMAND_SYSTEM));
  ASSERT_GT(good.size(), 18u);
  struct TCase {
    TOfdSimBreak breakage;
    const char* name;
  };
  for (const TCase& c :
       {TCase{TOfdSimBreak::CloseWithoutAnswer, "close"},
        TCase{TOfdSimBreak::TruncatedFrame, "truncated"},
        TCase{TOfdSimBreak::ShortHeaderSize, "short size"}, TCase{TOfdSimBreak::Garbage, "garbage"},
        TCase{TOfdSimBreak::OversizedHeader, "oversized"}}) {
    SCOPED_TRACE(c.name);
    TOfdSimFault f;
    f.breakage = c.breakage;
    f.times = 1;
    // The global fault covers kKkm too, which has no fault of its own here.
    sim_->SetGlobalFault(f);
    const std::string raw = Send(Sale(100, 0));
    switch (c.breakage) {
      case TOfdSimBreak::CloseWithoutAnswer:
        EXPECT_EQ(raw, "");
        break;
      case TOfdSimBreak::TruncatedFrame: {
        ASSERT_GT(raw.size(), 18u);
        const TFrameHeader h = ofdsim::DecodeFrameHeader(raw);
        // The frame holds the header plus half the announced body: a declared size of 60 arrives
        // as 18 + 21 = 39 bytes.
        EXPECT_EQ(raw.size(), 18 + (h.size - 18) / 2);
        break;
      }
      case TOfdSimBreak::ShortHeaderSize:
        ASSERT_EQ(raw.size(), 18u);
        // Only the header comes, declaring a size below its own 18 bytes.
        EXPECT_LT(ofdsim::DecodeFrameHeader(raw).size, 18u);
        break;
      case TOfdSimBreak::Garbage: {
        ASSERT_GT(raw.size(), 18u);
        // The declared size matches the bytes sent, but the body is not a TResponse.
        EXPECT_EQ(ofdsim::DecodeFrameHeader(raw).size, raw.size());
        pm::TResponse r;
        EXPECT_ANY_THROW(r.LoadFromBytes(std::string_view(raw).substr(18)));
        break;
      }
      case TOfdSimBreak::OversizedHeader:
        ASSERT_EQ(raw.size(), 18u);
        // Only the header comes, declaring 300 MiB.
        EXPECT_EQ(ofdsim::DecodeFrameHeader(raw).size, 300u << 20);
        break;
      // These kinds have no checks here.
      case TOfdSimBreak::None:
      case TOfdSimBreak::Trickle:
      case TOfdSimBreak::CommitAndDrop:
        break;
    }
  }
  // A broken answer accepts nothing; the fault ran out after one request each.
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 0u);
  EXPECT_EQ(Decode(Send(Sale(100, 0))).response.result.result_code, 0u);
}

TEST_F(OfdSimExchange, DelayAndStopWhileDelayed) {
  TOfdSimFault f;
  f.delay_ms = 300;
  sim_->SetFault(kKkm, f);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Decode(Send(Command(pm::COMMAND_SYSTEM))).response.result.result_code, 0u);
  // The answer came no sooner than the 300 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A register's own fault wins over the global one; the global one holds for the rest.
  TOfdSimFault global;
  global.result_code = 99;
  sim_->SetGlobalFault(global);
  // Register 8, token 5, has no fault of its own and so gets the global code 99.
  EXPECT_EQ(Decode(Send(Command(pm::COMMAND_SYSTEM), 5, 8)).response.result.result_code, 99u);

  // Stop does not wait out a long delay.
  f.delay_ms = 60000;
  sim_->SetFault(kKkm, f);
  // The client expects an empty answer because Stop closes the connection during the delay.
  std::thread client([&] { EXPECT_EQ(Send(Command(pm::COMMAND_SYSTEM)), ""); });
  // The earlier SYSTEM request counted once, so reaching 2 means the client's request arrived and
  // is now in its delay.
  while (sim_->RequestCount(kKkm, pm::COMMAND_SYSTEM) < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  start = std::chrono::steady_clock::now();
  sim_->Stop();
  client.join();
  // Stop returned and the client finished well inside the 60-second delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Connections that send nothing keep their threads for the simulator's 10-second read limit;
// other connections are answered meanwhile (within the client's 5 seconds), one after the
// other on the threads that finished, and Stop ends the silent ones.
TEST_F(OfdSimExchange, SilentConnectionsHoldNoOtherBack) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    // Raw connections that are opened and never written to.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(sim_->Port());
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Decode(Send(Command(pm::COMMAND_SYSTEM))).response.result.result_code, 0u) << i;
  sim_->Stop();
  for (int fd : silent) {
    char byte;
    // recv returning 0 is an orderly close seen from this end.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the simulator, no answer
    ::close(fd);
  }
}

TEST_F(OfdSimExchange, RefusesWhatItCannotRead) {
  // A body that is no TRequest: answered with code 1 and counted.
  TFrameHeader h;
  h.ofd_id = kKkm;
  h.token = kToken;
  // BuildFrame fills in the size; the two-byte body does not decode as a TRequest.
  const TAnswer a = Decode(Exchange(sim_->Port(), ofdsim::BuildFrame(h, "\x12\x7f")));
  EXPECT_EQ(a.response.command, pm::COMMAND_SYSTEM);
  EXPECT_EQ(a.response.result.result_code, 1u);
  EXPECT_EQ(sim_->UndecodedCount(), 1u);

  // A header whose size is below 18 is closed without an answer.
  h.size = 10;
  // Only the 18 header bytes are sent, declaring a size of 10.
  EXPECT_EQ(Exchange(sim_->Port(), ofdsim::EncodeFrameHeader(h)), "");

  // With known registers only, an unknown id is refused.
  TOfdSimOptions options;
  options.port = 0;
  options.known_registers_only = true;
  // A second simulator with no registers at all, so every id counts as unknown.
  TOfdSimulator strict(options);
  strict.Start();
  // Register 3, token 1, request number 1.
  const TAnswer b = Decode(Exchange(strict.Port(), Frame(3, 1, 1, Command(pm::COMMAND_INFO))));
  EXPECT_EQ(b.response.result.result_code, 1u);
  EXPECT_EQ(b.response.result.result_text, "unknown register");
}

TEST(OfdSimProgram, ServesFromConfigAndStopsOnSigterm) {
  REQUIRE_PRIVATE_NETWORK();
  char dir_template[] = "/tmp/ofd-sim-test.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string config = dir + "/sim.json";
  std::ofstream(config) << R"({"registers": [{"ofd_id": 31, "token": 9,
      "reg_info": {"kkm": {"serial_number": "KTC99999999999999"}}}]})";
  const std::string out = dir + "/out.txt";
  const std::string journal = dir + "/journal.jsonl";
  // The child runs the program with port 0 and the config and journal paths, its stdout going to
  // the out file that the parent polls.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Redirected in the child so the banner and the request log land in out, which the parent
    // reads.
    std::freopen(out.c_str(), "w", stdout);
    ::execl(ORDALIS_OFD_SIM_BINARY, "ordalis-ofd-sim", "--port", "0", "--config", config.c_str(),
            "--journal", journal.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ends the program should a check below give up early.
  struct TReaper {
    pid_t pid;
    ~TReaper() {
      // waitpid with WNOHANG returns 0 while the child still runs; only then is it killed and
      // reaped.
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // The first line names the port chosen.
  const std::string banner = "OFD simulator listening on 127.0.0.1:";
  std::string text;
  // Polls every 10 ms, up to 500 times or about 5 seconds, until the first line is complete.
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // rfind at position 0 is 0 only when the text starts with the banner.
  ASSERT_EQ(text.rfind(banner, 0), 0u) << text;
  // stoi reads the digits after the banner and stops at the newline.
  const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(banner.size())));
  const std::string raw = Exchange(port, Frame(31, 9, 3, Command(pm::COMMAND_INFO)));
  const TAnswer a = Decode(raw);
  EXPECT_EQ(a.response.result.result_code, 0u);
  EXPECT_EQ(a.response.service.reg_info.kkm.serial_number, "KTC99999999999999");
  // A document reaches the journal file at once, while the program runs.
  ASSERT_EQ(Decode(Exchange(port, Frame(31, 9, 4, Sale(100, 0)))).response.result.result_code, 0u);
  std::ifstream journal_in(journal);
  std::string entry;
  ASSERT_TRUE(std::getline(journal_in, entry));
  // The sale from register 31 under request number 4 is the first journal line.
  EXPECT_NE(entry.find(R"("event":"commit","ofd_id":31,"req_num":4,"command":1,)"),
            std::string::npos)
      << entry;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Disarms the reaper, since the child is already reaped and its pid may be reused.
  reaper.pid = 0;
  // SIGTERM must end the program with exit status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream log(out);
  text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  // The log line of the INFO request, with its code in brackets followed by its text.
  EXPECT_NE(text.find(" kkm 31 req 3 COMMAND_INFO -> [0] ok"), std::string::npos) << text;
  EXPECT_NE(text.find("OFD simulator stopped."), std::string::npos) << text;
  // The folder must be empty before rmdir below.
  std::remove(config.c_str());
  std::remove(out.c_str());
  std::remove(journal.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace ordalis
