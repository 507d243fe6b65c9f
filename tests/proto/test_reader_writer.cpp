// The reader and writer operations one by one, with every reader error text.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "hex.h"
#include "uProtoBuf.h"

namespace {

using proto_test::Bytes;
using proto_test::ErrorOf;
using proto_test::Hex;

TEST(ProtoWriter, EachOperationWritesItsBytes) {
  struct Case {
    std::function<void(proto::TProtoBufOutput&)> write;
    std::string hex;
  };
  // A tag byte is field * 8 + wire type: field 1 varint gives 08, field 5 length-delimited gives
  // 2A. Negative int32 and int64 values, and writeRawVarint32(-1), are sign-extended to 64 bits
  // and take ten bytes. 150 is 96 01, 2^40 is 80 80 80 80 80 20, and 4294967295 needs five groups.
  // An empty string still writes its tag and a zero length.
  const Case cases[] = {
      {[](auto& o) { o.writeUInt32(1, 0); }, "08 00"},
      {[](auto& o) { o.writeUInt32(1, 4294967295u); }, "08 FF FF FF FF 0F"},
      {[](auto& o) { o.writeInt32(1, -1); }, "08 FF FF FF FF FF FF FF FF FF 01"},
      {[](auto& o) { o.writeInt32(2, 150); }, "10 96 01"},
      {[](auto& o) { o.writeInt64(3, -2); }, "18 FE FF FF FF FF FF FF FF FF 01"},
      {[](auto& o) { o.writeInt64(3, 1ll << 40); }, "18 80 80 80 80 80 20"},
      {[](auto& o) { o.writeBoolean(4, true); }, "20 01"},
      {[](auto& o) { o.writeBoolean(4, false); }, "20 00"},
      {[](auto& o) { o.writeString(5, "abc"); }, "2A 03 61 62 63"},
      {[](auto& o) { o.writeString(5, ""); }, "2A 00"},
      {[](auto& o) { o.writeBytes(6, std::string("\0\xFF", 2)); }, "32 02 00 FF"},
      {[](auto& o) { o.writeTag(60, 2); }, "E2 03"},
      {[](auto& o) { o.writeTag(30, 2); }, "F2 01"},
      {[](auto& o) { o.writeRawVarint32(-1); }, "FF FF FF FF FF FF FF FF FF 01"},
      {[](auto& o) { o.writeRawVarint32(127); }, "7F"},
      {[](auto& o) { o.writeRawVarint64(-1); }, "FF FF FF FF FF FF FF FF FF 01"},
      {[](auto& o) {
         // The inner output holds field 1 = 1 (08 01).
         proto::TProtoBufOutput inner;
         inner.writeUInt32(1, 1);
         // writeMessage writes tag 3A, the inner length 02 and the inner bytes. writeTo then
         // appends the same inner bytes again without a tag, so they appear twice.
         o.writeMessage(7, inner);
         inner.writeTo(o);
       },
       "3A 02 08 01 08 01"},
  };
  for (const Case& c : cases) {
    proto::TProtoBufOutput out;
    c.write(out);
    EXPECT_EQ(Hex(out.GetText()), c.hex);
    // getSerializedSize must equal the number of bytes GetText returns in every case.
    EXPECT_EQ(out.getSerializedSize(), static_cast<std::int32_t>(Bytes(c.hex).size()));
  }
}

TEST(ProtoWriter, SegmentsKeepOrderAcrossGrowthAndClear) {
  proto::TProtoBufOutput out;
  std::string expected;
  // 3000 fields of varying varint length, then a 10000-byte string, make the output grow in many
  // steps. The expected bytes are built one field at a time, so any reordering shows.
  for (int i = 0; i < 3000; ++i) {
    out.writeUInt32(1, static_cast<std::uint32_t>(i));
    proto::TProtoBufOutput one;
    one.writeUInt32(1, static_cast<std::uint32_t>(i));
    expected += one.GetText();
  }
  const std::string big(10000, 'x');
  out.writeString(2, big);
  // 10000 is 0x2710, written as the varint 90 4E after tag 12 (field 2, length-delimited).
  expected += Bytes("12 90 4E") + big;
  EXPECT_EQ(out.GetText(), expected);
  std::ostringstream os;
  // SaveToStream must write exactly the bytes GetText returns.
  out.SaveToStream(os);
  EXPECT_EQ(os.str(), expected);
  // After Clear the size is 0, and new writes start from an empty output.
  out.Clear();
  EXPECT_EQ(out.getSerializedSize(), 0);
  out.writeBoolean(1, true);
  EXPECT_EQ(Hex(out.GetText()), "08 01");
}

TEST(ProtoReader, ReadsWhatTheWriterWrote) {
  const std::string data = Bytes(
      "08 FF FF FF FF FF FF FF FF FF 01 10 AC 02 18 01 22 03 61 62 63 "
      "2A 02 00 FF 30 80 80 80 80 80 20 3A 02 08 01 AA BB CC");
  proto::TProtoBufInput in(data.data(), static_cast<std::int32_t>(data.size()), true);
  // readTag returns the whole tag, field * 8 + wire type, not the field number: 8 is field 1 as a
  // varint and 16 is field 2.
  EXPECT_EQ(in.readTag(), 8);
  EXPECT_EQ(in.readInt32(), -1);
  EXPECT_EQ(in.readTag(), 16);
  // AC 02 decodes as 0x2C + 2 * 128 = 300.
  EXPECT_EQ(in.readEnum(), 300);
  in.readTag();
  EXPECT_TRUE(in.readBoolean());
  in.readTag();
  EXPECT_EQ(in.readString(), "abc");
  in.readTag();
  EXPECT_EQ(Hex(in.readBytes()), "00 FF");
  in.readTag();
  EXPECT_EQ(in.readInt64(), 1ll << 40);
  in.readTag();
  // Reads the length prefix 02 and returns a reader over just those two bytes; the outer reader
  // continues after them.
  auto sub = in.ReadSubProtoBufInput();
  EXPECT_EQ(sub->readTag(), 8);
  EXPECT_EQ(sub->readUInt32(), 1u);
  // readTag gives 0 once the input is used up, for this sub-reader and for the outer reader at its
  // end.
  EXPECT_EQ(sub->readTag(), 0);  // at the end
  EXPECT_EQ(in.readRawByte(), 0xAA);
  char two[2];
  in.readRawBytes(two, 2);
  EXPECT_EQ(Hex(std::string(two, 2)), "BB CC");
  EXPECT_EQ(in.getPos(), static_cast<std::int32_t>(data.size()));
  EXPECT_EQ(in.readTag(), 0);

  // Ten-byte varints are the longest: all 64 bits set.
  const std::string ten = Bytes("FF FF FF FF FF FF FF FF FF 01");
  // Nine groups of seven bits plus a final 1 fill all 64 bits, giving -1 as a signed value.
  proto::TProtoBufInput v(ten.data(), 10, false);
  EXPECT_EQ(v.readRawVarint64(), -1);

  std::stringstream ss(Bytes("08 05"));
  ss.seekg(1);
  proto::TProtoBufInput fs;
  // LoadFromStream ignores the position set by seekg(1) and reads from the start.
  fs.LoadFromStream(ss);  // the whole stream, from position 0
  EXPECT_EQ(fs.readTag(), 8);
  EXPECT_EQ(fs.readRawVarint32(), 5);
}

TEST(ProtoReader, ErrorTexts) {
  struct Case {
    const char* hex;
    std::function<void(proto::TProtoBufInput&)> read;
    const char* text;
  };
  // An eleven-byte varint is malformed for both widths. Running out of input inside a read gives
  // the eof text, while skipping past the end gives "truncated Message". FF FF FF FF 0F is -1 as
  // an int32, like the ten-byte -1, so strings, bytes and sub-readers report a negative size. Wire
  // types 3, 4, 6 and 7 cannot be skipped at all.
  const Case cases[] = {
      {"80 80 80 80 80 80 80 80 80 80 01", [](auto& in) { in.readRawVarint64(); },
       "Protocol buffer exception: malformed Varint"},
      {"80 80 80 80 80 80 80 80 80 80 80", [](auto& in) { in.readRawVarint32(); },
       "Protocol buffer exception: malformed Varint"},
      {"80 80", [](auto& in) { in.readUInt32(); }, "Protocol buffer exception: eof encounterd"},
      {"", [](auto& in) { in.readRawByte(); }, "Protocol buffer exception: eof encounterd"},
      {"01 02",
       [](auto& in) {
         char b[3];
         in.readRawBytes(b, 3);
       },
       "Protocol buffer exception: eof encounterd"},
      {"01 02",
       [](auto& in) {
         char b[1];
         in.readRawBytes(b, -1);
       },
       "Protocol buffer exception: negative Size"},
      {"01 02", [](auto& in) { in.skipRawBytes(-1); }, "Protocol buffer exception: negative Size"},
      {"01 02", [](auto& in) { in.skipRawBytes(3); },
       "Protocol buffer exception: truncated Message"},
      {"FF FF FF FF 0F", [](auto& in) { in.readString(); },
       "Protocol buffer exception: readString (size < 0)"},
      {"FF FF FF FF FF FF FF FF FF 01", [](auto& in) { in.readBytes(); },
       "Protocol buffer exception: readBytes (size < 0)"},
      {"05 61 62", [](auto& in) { in.readString(); }, "Protocol buffer exception: eof encounterd"},
      {"05 61 62", [](auto& in) { in.readBytes(); }, "Protocol buffer exception: eof encounterd"},
      {"FF FF FF FF 0F", [](auto& in) { in.ReadSubProtoBufInput(); },
       "Protocol buffer exception: negative Size"},
      {"03 08 01", [](auto& in) { in.ReadSubProtoBufInput(); },
       "Protocol buffer exception: eof encounterd"},
      {"05 61", [](auto& in) { in.skipField(2); }, "Protocol buffer exception: truncated Message"},
      {"FF FF FF FF 0F", [](auto& in) { in.skipField(2); },
       "Protocol buffer exception: negative Size"},
      {"01 02 03", [](auto& in) { in.skipField(1); },
       "Protocol buffer exception: truncated Message"},
      {"01 02 03", [](auto& in) { in.skipField(5); },
       "Protocol buffer exception: truncated Message"},
      {"", [](auto& in) { in.skipField(3); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"", [](auto& in) { in.skipField(4); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"", [](auto& in) { in.skipField(6); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
      {"", [](auto& in) { in.skipField(7); },
       "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType"},
  };
  for (const Case& c : cases) {
    const std::string data = Bytes(c.hex);
    // Each case gets a fresh reader over its own bytes, so a failure in one case cannot shift the
    // position for the next.
    proto::TProtoBufInput in(data.data(), static_cast<std::int32_t>(data.size()), false);
    std::string text;
    try {
      // Only EPBInputException is caught, and any other exception fails the test. A read that
      // throws nothing leaves text empty, so the comparison fails.
      c.read(in);
    } catch (const proto::EPBInputException& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.text) << c.hex;
  }
  // Skips that fit succeed: 8 bytes for wire type 1, 4 for 5, a varint for 0.
  const std::string ok = Bytes("01 02 03 04 05 06 07 08 01 02 03 04 96 01");
  proto::TProtoBufInput in(ok.data(), static_cast<std::int32_t>(ok.size()), false);
  in.skipField(1);
  in.skipField(5);
  in.skipField(0);
  // 8 + 4 bytes, plus the two bytes of 96 01, put the position at the end, 14.
  EXPECT_EQ(in.getPos(), 14);
}

}  // namespace
