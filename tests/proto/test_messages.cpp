// The message packages: byte examples, conversions and the per-package failure behaviour.
#include <gtest/gtest.h>

#include "hex.h"
#include "proto_message.h"
#include "uTypes.h"

namespace {

using ordalis::TCurrency;
using proto_test::Bytes;
using proto_test::ErrorOf;
using proto_test::Hex;

// The epoch as saved: field 1 holds a 7-byte date (year 1970 as the varint B2 0F, month 1, day 1),
// and field 2 holds a 6-byte time with hour, minute and second all written as 0.
const char* kDateTime1970 = "0A 07 08 B2 0F 10 01 18 01 12 06 08 00 10 00 18 00";

TEST(ProtoMessages, EnvelopeWritesOnlyFlaggedSubMessage) {
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  auto& t = r.ticket;
  t.set_operation(proto::common::OPERATION_SELL);
  t.date_time.FromDateTime(ordalis::TDateTime());
  // A nested field is written only when the parent's presence flag for its number is set, so each
  // sub-message filled here is paired with a SetFieldHasValue call.
  t.SetFieldHasValue(2, true);
  t.operator_.set_code(1);
  t.SetFieldHasValue(3, true);
  t.domain.set_type(proto::common::DOMAIN_TRADING);
  t.SetFieldHasValue(4, true);
  t.amounts.total.FromCurrency(TCurrency::FromRaw(0));
  t.amounts.SetFieldHasValue(1, true);
  t.SetFieldHasValue(8, true);
  // The ticket is fully built, but r's flag for field 2 is clear, so only the command (field 1 =
  // 1) is written.
  EXPECT_EQ(Hex(r.SaveToBytes()), "08 01");
  r.SetFieldHasValue(2, true);
  // The ticket body is 0x25 = 37 bytes: 2 for operation, 19 for the date_time block, 4 for
  // operator, 4 for domain and 8 for amounts as field 8 (tag 42) holding a zero total.
  const std::string ticket = std::string("08 02 12 11 ") + kDateTime1970 +
                             " 1A 02 08 01 22 02 08 00 42 06 0A 04 08 00 10 00";
  EXPECT_EQ(Hex(r.SaveToBytes()), "08 01 12 25 " + ticket);

  r.set_command(proto::message::COMMAND_RESERVED);
  r.SetFieldHasValue(2, false);
  // Clearing flag 2 drops the ticket again, and COMMAND_RESERVED is written as 127 (7F).
  EXPECT_EQ(Hex(r.SaveToBytes()), "08 7F");
}

TEST(ProtoMessages, CommandTypeNames) {
  EXPECT_STREQ(proto::message::GetCommandTypeName(1), "COMMAND_TICKET");
  EXPECT_STREQ(proto::message::GetCommandTypeName(6), "COMMAND_MONEY_PLACEMENT");
  EXPECT_STREQ(proto::message::GetCommandTypeName(127), "COMMAND_RESERVED");
  // Numbers with no command, here 9 and -1, give the fallback text.
  EXPECT_STREQ(proto::message::GetCommandTypeName(9), "UNKNOWN_COMMAND_TYPE");
  EXPECT_STREQ(proto::message::GetCommandTypeName(-1), "UNKNOWN_COMMAND_TYPE");
}

TEST(ProtoMessages, AmountToMoneyRoundsHalvesToEven) {
  struct Case {
    std::int64_t raw;
    std::uint64_t bills;
    std::uint32_t coins;
  };
  // Raw values count ten-thousandths, so 123450 is 12.345. Coins keep hundredths, and a remainder
  // of exactly half goes to the even hundredth: 34.5 gives 34, 35.5 gives 36, 1.5 gives 2 and 2.5
  // gives 2, while 2.51 gives 3. In the last case 999999999999.5 hundredths becomes 1000000000000,
  // which carries into 10000000000 bills and 0 coins.
  const Case cases[] = {
      {123450, 12, 34},                 // 12.345
      {123550, 12, 36},                 // 12.355
      {0, 0, 0},          {150, 0, 2},  // 0.015
      {250, 0, 2},                      // 0.025
      {251, 0, 3},        {50700, 5, 7},
      {1502500, 150, 25}, {99999999999950, 10000000000, 0},  // 9999999999.995 -> even
  };
  for (const Case& c : cases) {
    proto::common::TMoney m;
    m.FromCurrency(TCurrency::FromRaw(c.raw));
    EXPECT_EQ(m.bills, c.bills) << c.raw;
    EXPECT_EQ(m.coins, c.coins) << c.raw;
  }
  proto::common::TMoney zero;
  zero.FromCurrency(TCurrency());
  // Zero is saved with both bills and coins present, not left out.
  EXPECT_EQ(Hex(zero.SaveToBytes()), "08 00 10 00");  // both fields written
}

TEST(ProtoMessages, NegativeAmountIsRefusedWithCode53) {
  proto::common::TMoney m;
  m.set_bills(1);
  try {
    m.FromCurrency(TCurrency::FromRaw(-1));
    FAIL() << "no error";
  } catch (const ordalis::EOrdalisError& e) {
    // Code 53 is carried by the EOrdalisError that the conversion throws for a negative amount.
    EXPECT_EQ(e.Code(), 53);
  }
  // The refusal comes before anything is assigned: bills keeps its earlier value and the coins
  // flag stays clear.
  EXPECT_EQ(m.bills, 1u);
  EXPECT_FALSE(m.GetFieldHasValue(2));
}

TEST(ProtoMessages, MoneyToAmount) {
  proto::common::TMoney m;
  m.set_bills(5);
  m.set_coins(7);
  // A bill counts 10000 raw units and a coin 100, so 5 and 7 give 50700. Passing true negates the
  // result.
  EXPECT_EQ(m.ToCurrency().Raw(), 50700);
  EXPECT_EQ(m.ToCurrency(true).Raw(), -50700);
  m.set_coins(150);  // out of range on the wire still counts as hundredths
  // Coins are not capped at 99: 5 * 10000 + 150 * 100 = 65000.
  EXPECT_EQ(m.ToCurrency().Raw(), 65000);
}

TEST(ProtoMessages, DateTimeConversions) {
  proto::common::TDateTime d;
  d.FromDateTime(ordalis::TDateTime::FromParts(2024, 11, 22, 9, 5, 3, 999));
  // Year 2024 is the varint E8 0F, month 0B is 11 and day 16 is 22. Milliseconds are not stored,
  // so the value read back has ms 0.
  EXPECT_EQ(Hex(d.SaveToBytes()), "0A 07 08 E8 0F 10 0B 18 16 12 06 08 09 10 05 18 03");
  EXPECT_EQ(d.ToDateTime(), ordalis::TDateTime::FromParts(2024, 11, 22, 9, 5, 3));

  // The epoch and instants before it all save as 1970-01-01 00:00:00, the same bytes as
  // kDateTime1970.
  for (std::int64_t ms : {0ll, -1ll, -86400000ll}) {
    proto::common::TDateTime z;
    z.FromDateTime(ordalis::TDateTime::FromMs(ms));
    EXPECT_EQ(Hex(z.SaveToBytes()), kDateTime1970);
  }

  proto::common::TDateTime no_day;
  no_day.LoadFromBytes(Bytes("0A 07 08 E8 0F 10 01 18 00 12 04 08 01 10 02"));
  // A day of 0 reads back as the default TDateTime instead of failing; this time block also has no
  // second field.
  EXPECT_EQ(no_day.ToDateTime(), ordalis::TDateTime());

  proto::common::TDateTime bad;
  // Month 13 (0D) throws EConvertError, and so do a day past the month's end and hour 24 below.
  bad.LoadFromBytes(Bytes("0A 07 08 E8 0F 10 0D 18 01 12 04 08 01 10 02"));
  EXPECT_THROW(bad.ToDateTime(), proto::EConvertError);
  bad.LoadFromBytes(Bytes("0A 07 08 E8 0F 10 02 18 1E 12 04 08 01 10 02"));  // 30 February
  EXPECT_THROW(bad.ToDateTime(), proto::EConvertError);
  bad.LoadFromBytes(Bytes("0A 07 08 E8 0F 10 02 18 01 12 04 08 18 10 00"));  // hour 24
  EXPECT_THROW(bad.ToDateTime(), proto::EConvertError);
}

TEST(ProtoMessages, CommonTypesDecodeWithOnlyTheirRequiredFields) {
  proto::common::TKeyValuePair kv;
  kv.LoadFromBytes(Bytes("0A 01 6B"));
  // A key alone is enough to load, and the value's presence flag stays clear.
  EXPECT_EQ(kv.key, "k");
  EXPECT_FALSE(kv.GetFieldHasValue(2));
  kv.set_value("v");  // a setter whose field is named like its argument
  EXPECT_EQ(kv.value, "v");
  EXPECT_EQ(proto_test::Hex(kv.SaveToBytes()), "0A 01 6B 12 01 76");

  proto::ticket::TCommodity c;
  // Quantity arrives as the varint E8 07 = 1000. Fields 1 and 2 are absent, yet the load succeeds.
  c.LoadFromBytes(Bytes("1A 01 31 20 E8 07 2A 04 08 01 10 00 32 04 08 01 10 00"));
  EXPECT_EQ(c.quantity, 1000u);
  EXPECT_FALSE(c.GetFieldHasValue(1));
  EXPECT_FALSE(c.GetFieldHasValue(2));
}

TEST(ProtoMessages, TicketPackageBytes) {
  proto::ticket::TDomain domain;
  domain.set_type(proto::common::DOMAIN_TRADING);
  // DOMAIN_TRADING is 0 and is still written after the setter.
  EXPECT_EQ(Hex(domain.SaveToBytes()), "08 00");

  // printed_ticket stays in the journal copy and leaves the wire copy when its flag clears.
  proto::ticket::TTicketResponse resp;
  resp.set_ticket_number("123");
  resp.set_qr_code("http://x/?i=1");
  const std::string bytes = resp.SaveToBytes();
  // Each string is written as tag, length and bytes in field order: "123" in field 1, then the
  // 13-byte text in field 2.
  EXPECT_EQ(Hex(bytes), "0A 03 31 32 33 12 0D 68 74 74 70 3A 2F 2F 78 2F 3F 69 3D 31");
}

TEST(ProtoMessages, ReportPackageBytes) {
  proto::report::TRevenue rev;
  rev.sum.FromCurrency(TCurrency::FromRaw(1502500));  // |-150.25|
  rev.SetFieldHasValue(1, true);
  rev.set_is_negative(true);
  // Field 1 holds the 5-byte money block (bills 150 as 96 01, coins 25 as 19); then field 2 is 1.
  // The sign lives only in is_negative.
  EXPECT_EQ(Hex(rev.SaveToBytes()), "0A 05 08 96 01 10 19 10 01");
  rev.sum.FromCurrency(TCurrency());
  rev.set_is_negative(false);
  // A zero sum and a false flag are still written, as 08 00 10 00 and 10 00.
  EXPECT_EQ(Hex(rev.SaveToBytes()), "0A 04 08 00 10 00 10 00");

  proto::report::TReportResponse rr;
  rr.set_report(proto::report::REPORT_OPERATORS);
  EXPECT_EQ(Hex(rr.SaveToBytes()), "08 03");

  // A report without annulled tickets, shift times and checksum decodes.
  proto::report::TZXReport z;
  // The block in field 14 (tag 72) is the revenue, whose absence makes the second load below fail.
  z.LoadFromBytes(Bytes(std::string("0A 11 ") + kDateTime1970 +
                        " 10 05 6A 04 08 01 10 00 72 08 0A 04 08 00 10 00 10 00"));
  EXPECT_EQ(z.shift_number, 5u);
  // Fields 12, 16, 17 and 18 load as absent without error.
  for (int f : {12, 16, 17, 18}) EXPECT_FALSE(z.GetFieldHasValue(f)) << f;
  // Without revenue it does not.
  proto::report::TZXReport no_rev;
  EXPECT_EQ(ErrorOf([&] {
              no_rev.LoadFromBytes(
                  Bytes(std::string("0A 11 ") + kDateTime1970 + " 10 05 6A 04 08 01 10 00"));
            }),
            "Loading TZXReport: not all required fields have been loaded");
}

TEST(ProtoMessages, ServicePackageBytes) {
  proto::service::TServiceRequest s;
  // A fresh TServiceRequest has get_reg_info true with its flag set, so it saves as field 7 = 1.
  EXPECT_TRUE(s.get_reg_info);
  EXPECT_EQ(Hex(s.SaveToBytes()), "38 01");
  s.SetFieldHasValue(7, false);
  // With that required field's flag cleared, saving throws instead of writing.
  EXPECT_EQ(ErrorOf([&] { s.SaveToBytes(); }),
            "Saving TServiceRequest: not all required fields have been set");
  s.SetFieldHasValue(7, true);
  s.auxiliary.emplace_back().set_key("a");
  s.SetFieldHasValue(60, true);
  // Field 60 needs a two-byte tag: 60 * 8 + 2 = 482, the varint E2 03. The 3-byte key-value block
  // follows it.
  EXPECT_EQ(Hex(s.SaveToBytes()), "38 01 E2 03 03 0A 01 61");

  proto::service::TServiceResponse r;
  r.auxiliary.emplace_back().set_key("a");
  r.SetFieldHasValue(30, true);
  // In the response, auxiliary is field 30: 30 * 8 + 2 = 242, the varint F2 01.
  EXPECT_EQ(Hex(r.SaveToBytes()), "F2 01 03 0A 01 61");

  proto::service::TRegInfo empty;
  // With no flags set, nothing is written.
  EXPECT_EQ(empty.SaveToBytes(), "");

  // A block without text is dropped; the other block and the rest remain.
  proto::service::TServiceResponse ads;
  // There are two field-1 blocks. The first has only its info part and no text, so it is dropped;
  // the second keeps text "A" and version 2. Field 4 then sets fr_shift_number to 7.
  ads.LoadFromBytes(
      Bytes("0A 06 0A 04 08 00 10 01 "
            "0A 09 0A 04 08 01 10 02 12 01 41 "
            "22 02 08 07"));
  ASSERT_EQ(ads.ticket_ads.size(), 1u);
  EXPECT_EQ(ads.ticket_ads[0].text, "A");
  EXPECT_EQ(ads.ticket_ads[0].info.version, 2u);
  EXPECT_EQ(ads.last_document_info.fr_shift_number, 7u);

  proto::reginfo::TOrgRegInfo org;
  org.set_tenantId(-1);
  // A negative int64 takes the full ten-byte varint: tag 30 for field 6, nine FF bytes, then 01.
  EXPECT_EQ(Hex(org.SaveToBytes()), "30 FF FF FF FF FF FF FF FF FF 01");
}

TEST(ProtoMessages, AuthAndNomenclature) {
  proto::auth::TAuthResponse a;
  // Roles arrive as separate field-4 entries (tag 20), one per value, not as a packed block.
  a.LoadFromBytes(Bytes("08 01 10 05 1A 01 41 20 01 20 03"));
  EXPECT_EQ(a.result, proto::auth::RESULT_TYPE_INVALID_LOGIN_PASSWORD);
  EXPECT_EQ(a.operator_code, 5u);
  EXPECT_EQ(a.operator_name, "A");
  EXPECT_EQ(a.roles, (std::vector<std::uint8_t>{1, 3}));
  // Loading into a used message keeps earlier list entries. AC 02 is 300, which the one-byte role
  // type stores as 300 - 256 = 44.
  a.LoadFromBytes(Bytes("08 00 20 AC 02"));  // a second load appends; 300 keeps 44
  EXPECT_EQ(a.roles, (std::vector<std::uint8_t>{1, 3, 44}));
  // The save writes result 0 and the three roles; operator_code and operator_name from the first
  // load do not appear in the output.
  EXPECT_EQ(Hex(a.SaveToBytes()), "08 00 20 01 20 03 20 2C");

  proto::auth::TAuthResponse three;
  three.set_result(proto::auth::RESULT_TYPE_OK);
  three.roles = {1, 2, 3};
  three.SetFieldHasValue(4, true);
  // Each role is written as its own tag-20 entry.
  EXPECT_EQ(Hex(three.SaveToBytes()), "08 00 20 01 20 02 20 03");

  proto::nomenclature::TNomenclatureResponse n;
  // Result 7 and field 4 with no element blocks leave the element list empty.
  n.LoadFromBytes(Bytes("08 07 20 01"));
  EXPECT_EQ(n.result, proto::nomenclature::RESULT_TYPE_VERSION_IS_ACTUAL);
  EXPECT_TRUE(n.elements.empty());

  proto::nomenclature::TElement group;
  group.LoadFromBytes(Bytes("08 00 1A 01 47 28 01"));
  // Field 6 is absent in this element, and the loaded bytes save back unchanged.
  EXPECT_FALSE(group.GetFieldHasValue(6));
  EXPECT_EQ(Hex(group.SaveToBytes()), "08 00 1A 01 47 28 01");

  // List form: an element without id, or a tax without tax_percent, fails the whole decode.
  EXPECT_EQ(ErrorOf([&] { n.LoadFromBytes(Bytes("08 07 20 00 1A 05 08 00 1A 01 47")); }),
            "Loading TElement: not all required fields have been loaded");
  // The nested TTax in field 12 (tag 62) lacks tax_percent, so the whole TItem load throws with
  // TTax's message.
  proto::nomenclature::TItem item;
  EXPECT_EQ(ErrorOf([&] {
              item.LoadFromBytes(Bytes("32 04 08 01 10 00 3A 04 08 01 10 00 62 04 08 64 10 64"));
            }),
            "Loading TTax: not all required fields have been loaded");
}

}  // namespace
