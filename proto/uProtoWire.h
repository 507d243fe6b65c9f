// Internal: the wire primitives shared by the reader, the writer and the message codec.
// Not part of the package's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <string_view>

#include "uProtoBuf.h"

namespace proto::wire {

inline constexpr const char* kMalformedVarint = "Protocol buffer exception: malformed Varint";
inline constexpr const char* kNegativeSize = "Protocol buffer exception: negative Size";
inline constexpr const char* kEof = "Protocol buffer exception: eof encounterd";
inline constexpr const char* kTruncated = "Protocol buffer exception: truncated Message";
inline constexpr const char* kReadStringNegative =
    "Protocol buffer exception: readString (size < 0)";
inline constexpr const char* kReadBytesNegative = "Protocol buffer exception: readBytes (size < 0)";
inline constexpr const char* kInvalidWireType =
    "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType";

[[noreturn]] void Fail(const char* text);

// Remaining bytes [p, end).
struct TReader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t Remaining() const { return static_cast<std::size_t>(end - p); }
};

// At most 10 bytes: an 11th byte is "malformed Varint", data ending inside "eof encounterd".
inline std::uint64_t ReadVarintSlow(TReader& r) {
  std::uint64_t result = 0;
  for (int shift = 0;; shift += 7) {
    if (shift >= 64) Fail(kMalformedVarint);
    if (r.p >= r.end) Fail(kEof);
    std::uint8_t b = *r.p++;
    result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return result;
  }
}

inline std::uint64_t ReadVarint(TReader& r) {
  if (r.p < r.end && *r.p < 0x80) return *r.p++;
  if (r.end - r.p >= 2 && r.p[1] < 0x80) {
    std::uint64_t v = (r.p[0] & 0x7F) | (static_cast<std::uint64_t>(r.p[1]) << 7);
    r.p += 2;
    return v;
  }
  return ReadVarintSlow(r);
}

// 0 at the end of the data.
inline std::uint32_t ReadTag(TReader& r) {
  if (r.p >= r.end) return 0;
  return static_cast<std::uint32_t>(ReadVarint(r));
}

// A length read as a signed 32-bit value (low 32 bits of the varint).
inline std::int32_t ReadLength(TReader& r) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadVarint(r)));
}

inline void SkipRaw(TReader& r, std::int32_t size) {
  if (size < 0) Fail(kNegativeSize);
  if (r.Remaining() < static_cast<std::size_t>(size)) Fail(kTruncated);
  r.p += size;
}

inline void SkipField(TReader& r, std::uint32_t tag) {
  switch (tag & 7) {
    case 0:
      ReadVarint(r);
      return;
    case 1:
      SkipRaw(r, 8);
      return;
    case 2:
      SkipRaw(r, ReadLength(r));
      return;
    case 5:
      SkipRaw(r, 4);
      return;
    default:
      Fail(kInvalidWireType);
  }
}

// A string or bytes value; negative_text names the reader operation.
inline std::string_view ReadLengthDelimited(TReader& r, const char* negative_text) {
  std::int32_t len = ReadLength(r);
  if (len < 0) Fail(negative_text);
  if (r.Remaining() < static_cast<std::size_t>(len)) Fail(kEof);
  std::string_view v(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(len));
  r.p += len;
  return v;
}

// The bytes of a nested message.
inline std::string_view ReadSubMessage(TReader& r) {
  std::int32_t len = ReadLength(r);
  if (len < 0) Fail(kNegativeSize);
  if (r.Remaining() < static_cast<std::size_t>(len)) Fail(kEof);
  std::string_view v(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(len));
  r.p += len;
  return v;
}

inline std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline std::uint8_t* PutVarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// Everything from the stream's position to its end, read in chunks of 1 MiB.
std::string ReadStreamToEnd(std::istream& stream);

}  // namespace proto::wire
