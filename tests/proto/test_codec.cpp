// Presence, required checks, encoding order, merge-on-load and the two forms of repeated
// fields, on small messages whose whole encoding is asserted.
#include <gtest/gtest.h>

#include <sstream>

#include "hex.h"
#include "proto_message.h"

namespace {

using proto_test::Bytes;
using proto_test::ErrorOf;
using proto_test::Hex;

TEST(ProtoCodec, PresenceNotValueDecidesWhatIsWritten) {
  // A required uint32 set to 0 is written as tag plus 00; an untouched optional is not.
  proto::common::TOperator op;
  op.set_code(0);
  EXPECT_EQ(Hex(op.SaveToBytes()), "08 00");
  op.set_name("");
  EXPECT_EQ(Hex(op.SaveToBytes()), "08 00 12 00");
  op.SetFieldHasValue(2, false);
  EXPECT_EQ(Hex(op.SaveToBytes()), "08 00");

  // A sub-message holding values is not written while the parent's flag is clear.
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  r.ticket.set_operation(proto::common::OPERATION_SELL);
  EXPECT_EQ(Hex(r.SaveToBytes()), "08 01");
}

TEST(ProtoCodec, RepeatedFieldNeedsBothFlagAndElements) {
  proto::report::TSection s;
  s.set_section_code("1");
  auto& op = s.operations.emplace_back();
  op.set_operation(proto::common::OPERATION_SELL);
  op.set_count(1);
  op.sum.set_bills(2);
  op.sum.set_coins(3);
  op.SetFieldHasValue(3, true);
  EXPECT_EQ(Hex(s.SaveToBytes()), "0A 01 31");  // elements, flag clear
  s.SetFieldHasValue(2, true);
  EXPECT_EQ(Hex(s.SaveToBytes()), "0A 01 31 12 0A 08 02 10 01 1A 04 08 02 10 03");
  s.operations.clear();
  EXPECT_EQ(Hex(s.SaveToBytes()), "0A 01 31");  // flag set, no elements
}

TEST(ProtoCodec, FieldsAreWrittenInFieldNumberOrder) {
  // Setting order does not matter; the checksum (18) comes after 15, 16 and 17.
  proto::report::TZXReport z;
  z.set_checksum("ab");
  z.revenue.sum.set_bills(0);
  z.revenue.sum.set_coins(0);
  z.revenue.SetFieldHasValue(1, true);
  z.revenue.set_is_negative(false);
  z.SetFieldHasValue(14, true);
  z.cash_sum.set_bills(1);
  z.cash_sum.set_coins(0);
  z.SetFieldHasValue(13, true);
  z.close_shift_time.FromDateTime(ordalis::TDateTime());
  z.SetFieldHasValue(17, true);
  z.set_shift_number(5);
  z.date_time.FromDateTime(ordalis::TDateTime());
  z.SetFieldHasValue(1, true);
  const std::string dt = "0A 07 08 B2 0F 10 01 18 01 12 06 08 00 10 00 18 00";  // 1970-01-01
  EXPECT_EQ(Hex(z.SaveToBytes()), "0A 11 " + dt +
                                      " 10 05 6A 04 08 01 10 00 72 08 0A 04 08 00 10 "
                                      "00 10 00 8A 01 11 " +
                                      dt + " 92 01 02 61 62");
}

TEST(ProtoCodec, RequiredCheckOnSaveNamesTheInnermostFailingType) {
  proto::message::TRequest r;
  EXPECT_EQ(ErrorOf([&] { r.SaveToBytes(); }),
            "Saving TRequest: not all required fields have been set");
  r.set_command(proto::message::COMMAND_TICKET);
  r.SetFieldHasValue(2, true);
  EXPECT_EQ(ErrorOf([&] { r.SaveToBytes(); }),
            "Saving TTicketRequest: not all required fields have been set");
  // A commodity without section_code fails naming TCommodity, six levels down the check.
  proto::ticket::TItem item;
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  item.commodity.set_quantity(1000);
  item.SetFieldHasValue(2, true);
  EXPECT_EQ(ErrorOf([&] { item.SaveToBytes(); }),
            "Saving TCommodity: not all required fields have been set");
  // TDateTime whose own flags are clear, though its parts are filled.
  proto::common::TDateTime d;
  d.date.set_year(2024);
  d.date.set_month(1);
  d.date.set_day(1);
  d.time.set_hour(0);
  d.time.set_minute(0);
  EXPECT_EQ(ErrorOf([&] { d.SaveToBytes(); }),
            "Saving TDateTime: not all required fields have been set");
  // Nothing is appended to a writer when the check fails.
  proto::TProtoBufOutput out;
  out.writeUInt32(1, 5);
  EXPECT_THROW(d.SaveToBuf(out), proto::EStreamError);
  EXPECT_EQ(Hex(out.GetText()), "08 05");
}

TEST(ProtoCodec, DecodingEmptyDataAndRequiredFields) {
  proto::service::TRegInfo reg;
  reg.LoadFromBytes("");
  for (int f = 1; f <= 3; ++f) EXPECT_FALSE(reg.GetFieldHasValue(f));
  EXPECT_EQ(reg.SaveToBytes(), "");

  proto::message::TResponse resp;
  EXPECT_EQ(ErrorOf([&] { resp.LoadFromBytes(""); }),
            "Loading TResponse: not all required fields have been loaded");
  EXPECT_EQ(ErrorOf([&] { resp.LoadFromBytes(Bytes("08 01 12 00")); }),
            "Loading TResult: not all required fields have been loaded");
  // The default of get_reg_info does not survive a load: loading clears every flag first.
  proto::service::TServiceRequest s;
  EXPECT_EQ(ErrorOf([&] { s.LoadFromBytes(Bytes("28 05")); }),
            "Loading TServiceRequest: not all required fields have been loaded");
  // A failed load keeps what was decoded before the failure, with its flags.
  EXPECT_EQ(s.nomenclature_version, 5u);
  EXPECT_TRUE(s.GetFieldHasValue(5));
}

TEST(ProtoCodec, TagZeroEndsDecodingAndUnknownFieldsAreSkipped) {
  proto::common::TOperator op;
  op.LoadFromBytes(Bytes("08 07 00 12 03 61 62 63"));
  EXPECT_EQ(op.code, 7u);
  EXPECT_FALSE(op.GetFieldHasValue(2));
  EXPECT_EQ(op.name, "");

  // Unknown field numbers of every skippable wire type: 0, 1, 2, 5.
  op.LoadFromBytes(
      Bytes("18 96 01 21 01 02 03 04 05 06 07 08 2A 02 FF FF 35 01 02 03 04 "
            "08 09 FA 07 00"));
  EXPECT_EQ(op.code, 9u);
  EXPECT_EQ(Hex(op.SaveToBytes()), "08 09");
}

TEST(ProtoCodec, RepeatedOccurrencesAndMergeOnLoad) {
  // A scalar twice keeps the second; a repeated field twice has two elements.
  proto::report::TSection s;
  s.LoadFromBytes(
      Bytes("0A 01 31 0A 01 32 12 0A 08 02 10 01 1A 04 08 02 10 03 "
            "12 0A 08 03 10 01 1A 04 08 02 10 03"));
  EXPECT_EQ(s.section_code, "2");
  ASSERT_EQ(s.operations.size(), 2u);
  EXPECT_EQ(s.operations[1].operation, proto::common::OPERATION_SELL_RETURN);

  // Loading again merges: the list grows, absent values stay, presence is the data's.
  s.LoadFromBytes(Bytes("12 0A 08 00 10 01 1A 04 08 02 10 03 0A 00"));
  EXPECT_EQ(s.operations.size(), 3u);
  EXPECT_EQ(s.section_code, "");
  EXPECT_TRUE(s.GetFieldHasValue(2));
  // Without section_code the load fails, after it has appended the element.
  EXPECT_EQ(ErrorOf([&] { s.LoadFromBytes(Bytes("12 0A 08 00 10 01 1A 04 08 02 10 03")); }),
            "Loading TSection: not all required fields have been loaded");
  EXPECT_EQ(s.operations.size(), 4u);
  EXPECT_FALSE(s.GetFieldHasValue(1));

  // A second occurrence of a sub-message merges into the same object.
  proto::service::TServiceRequest sr;
  sr.LoadFromBytes(Bytes("38 01 62 05 0A 03 0A 01 31 62 05 12 03 0A 01 58"));
  EXPECT_EQ(sr.reg_info.kkm.point_of_payment_number, "1");
  EXPECT_EQ(sr.reg_info.org.title, "X");
  EXPECT_FALSE(sr.reg_info.GetFieldHasValue(1));  // presence of the last occurrence
  EXPECT_TRUE(sr.reg_info.GetFieldHasValue(2));
}

TEST(ProtoCodec, ArrayFormDropsBadElementListFormFailsWhole) {
  // Array form: the payment without sum is dropped, the other payment and the rest stay.
  proto::ticket::TTicketRequest t;
  const std::string bad_payment = "32 02 08 01";
  const std::string good_payment = "32 08 08 00 12 04 08 05 10 00";
  const std::string amounts = "42 06 0A 04 08 05 10 00";
  std::string bytes = Bytes(
      "08 02 12 11 0A 07 08 E8 0F 10 01 18 01 12 06 08 00 10 00 18 00 "
      "1A 02 08 01 22 00 " +
      bad_payment + " " + good_payment + " " + amounts);
  t.LoadFromBytes(bytes);
  ASSERT_EQ(t.payments.size(), 1u);
  EXPECT_EQ(t.payments[0].sum.bills, 5u);
  EXPECT_TRUE(t.GetFieldHasValue(6));
  // Only the bad one: dropped, and the field is not marked.
  proto::ticket::TTicketRequest t2;
  t2.LoadFromBytes(
      Bytes("08 02 12 11 0A 07 08 E8 0F 10 01 18 01 12 06 08 00 10 00 18 00 "
            "1A 02 08 01 22 00 " +
            bad_payment + " " + amounts));
  EXPECT_TRUE(t2.payments.empty());
  EXPECT_FALSE(t2.GetFieldHasValue(6));

  // List form: the tax without percent fails the whole decode, naming the element type.
  proto::bind_taxation::TBindedTaxation bt;
  EXPECT_EQ(ErrorOf([&] { bt.LoadFromBytes(Bytes("08 64 12 04 08 64 10 0C 12 02 08 64")); }),
            "Loading TBindedTax: not all required fields have been loaded");
  EXPECT_EQ(bt.taxes.size(), 1u);  // the good element before it stays

  // A repeated field occurrence with a wire type other than 2 is skipped.
  proto::report::TSection s;
  s.LoadFromBytes(Bytes("0A 01 31 10 05"));
  EXPECT_TRUE(s.operations.empty());
  EXPECT_FALSE(s.GetFieldHasValue(2));
}

TEST(ProtoCodec, AssignCopiesThroughTheEncoding) {
  proto::report::TSection src;
  src.set_section_code("7");
  auto& op = src.operations.emplace_back();
  op.set_operation(proto::common::OPERATION_BUY);
  op.set_count(2);
  op.sum.set_bills(1);
  op.sum.set_coins(0);
  op.SetFieldHasValue(3, true);
  src.SetFieldHasValue(2, true);

  proto::report::TSection dst;
  dst.set_section_code("old");
  dst.operations.emplace_back();
  dst.Assign(src);
  EXPECT_EQ(dst.section_code, "7");
  EXPECT_EQ(dst.operations.size(), 2u);  // appended to what was there
  EXPECT_TRUE(dst.GetFieldHasValue(2));

  // Values absent from the source stay; presence is the source's.
  proto::common::TOperator a, b;
  a.set_code(1);
  b.set_code(2);
  b.set_name("keep");
  b.Assign(a);
  EXPECT_EQ(b.code, 1u);
  EXPECT_EQ(b.name, "keep");
  EXPECT_FALSE(b.GetFieldHasValue(2));

  // A source that fails its required check leaves the target unchanged.
  proto::common::TOperator empty;
  EXPECT_EQ(ErrorOf([&] { b.Assign(empty); }),
            "Saving TOperator: not all required fields have been set");
  EXPECT_EQ(b.code, 1u);
  EXPECT_TRUE(b.GetFieldHasValue(1));
}

TEST(ProtoCodec, FieldStateFlags) {
  proto::common::TTime t;
  EXPECT_EQ(t.GetFieldState(1), proto::fsRequired);
  EXPECT_EQ(t.GetFieldState(3), 0);
  EXPECT_FALSE(t.AllRequiredFieldsValid());
  t.set_hour(1);
  t.set_minute(2);
  EXPECT_EQ(t.GetFieldState(1), proto::fsRequired | proto::fsHasValue);
  EXPECT_TRUE(t.AllRequiredFieldsValid());
  // Numbers outside the schema keep flags too, and do not affect encoding.
  t.SetFieldHasValue(1000, true);
  t.SetFieldHasValue(-3, true);
  EXPECT_TRUE(t.GetFieldHasValue(1000));
  EXPECT_TRUE(t.GetFieldHasValue(-3));
  t.SetFieldHasValue(-3, false);
  EXPECT_FALSE(t.GetFieldHasValue(-3));
  EXPECT_EQ(Hex(t.SaveToBytes()), "08 01 10 02");
  // A load clears them like every other flag.
  t.LoadFromBytes(Bytes("08 01 10 02"));
  EXPECT_FALSE(t.GetFieldHasValue(1000));
  // A TTime without second decodes; second reads 0 and is not present.
  proto::common::TTime fresh;
  fresh.LoadFromBytes(Bytes("08 0C 10 1E"));
  EXPECT_EQ(fresh.second, 0u);
  EXPECT_FALSE(fresh.GetFieldHasValue(3));
}

TEST(ProtoCodec, StreamsAndMemory) {
  proto::common::TOperator op;
  op.set_code(300);
  op.set_name("x");
  std::stringstream ss;
  ss << "AB";
  op.SaveToStream(ss);  // at the stream's position, no prefix
  EXPECT_EQ(Hex(ss.str()), "41 42 08 AC 02 12 01 78");
  ss.seekg(2);
  proto::common::TOperator back;
  back.LoadFromStream(ss);  // from the position to the end
  EXPECT_EQ(back.code, 300u);
  EXPECT_EQ(back.name, "x");

  const std::string bytes = Bytes("08 05");
  proto::common::TOperator m1, m2;
  m1.LoadFromMem(bytes.data(), 2, true);
  m2.LoadFromMem(bytes.data(), 2, false);
  EXPECT_EQ(m1.code, 5u);
  EXPECT_EQ(m2.code, 5u);

  proto::TProtoBufOutput out;
  op.SaveToBuf(out);
  op.SaveToBuf(out);
  EXPECT_EQ(out.getSerializedSize(), 12);
  EXPECT_EQ(op.GetSerializedSize(), 6u);
}

TEST(ProtoCodec, ClassListApi) {
  proto::TProtoBufClassList<proto::common::TKeyValuePair> list;
  list.emplace_back().set_key("a");
  list.emplace_back().set_key("b");
  proto::TProtoBufOutput out;
  list.SaveToBuf(out, 60);
  EXPECT_EQ(Hex(out.GetText()), "E2 03 03 0A 01 61 E2 03 03 0A 01 62");

  const std::string bytes = out.GetText();
  proto::TProtoBufInput in(bytes.data(), static_cast<std::int32_t>(bytes.size()), false);
  proto::TProtoBufClassList<proto::common::TKeyValuePair> back;
  in.readTag();
  EXPECT_FALSE(back.AddFromBuf(in, 61));
  EXPECT_TRUE(back.AddFromBuf(in, 60));
  in.readTag();
  EXPECT_TRUE(back.AddFromBuf(in, 60));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].key, "b");

  const std::string bad = Bytes("E2 03 02 12 00");
  proto::TProtoBufInput in2(bad.data(), static_cast<std::int32_t>(bad.size()), false);
  in2.readTag();
  EXPECT_EQ(ErrorOf([&] { back.AddFromBuf(in2, 60); }),
            "Loading TKeyValuePair: not all required fields have been loaded");
  EXPECT_EQ(back.size(), 2u);
}

}  // namespace
