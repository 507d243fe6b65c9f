/*
 * Encodes and decodes the 18-byte little-endian frame header and builds whole frames.
 * EncodeFrameHeader and DecodeFrameHeader use the same field order and widths, so a header
 * survives a round trip. BuildFrame sets the size field from the body length before encoding.
 */
#include "uOfdFrame.h"

namespace ordalis::ofdsim {

namespace {

// Appends the low width bytes of value, least significant first; for example, value 30 with width
// 4 gives 1E 00 00 00. Higher bits are dropped.
void Put(std::string& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller guarantees that offset + width bytes exist; bytes are read as unsigned so high bytes
// do not sign-extend.
std::uint32_t Get(std::string_view in, std::size_t offset, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i)
    value |= std::uint32_t{static_cast<std::uint8_t>(in[offset + i])} << (8 * i);
  return value;
}

}  // namespace

std::string EncodeFrameHeader(const TFrameHeader& header) {
  std::string out;
  out.reserve(kFrameHeaderSize);
  Put(out, header.app_code, 2);
  Put(out, header.version, 2);
  Put(out, header.size, 4);
  Put(out, header.ofd_id, 4);
  Put(out, header.token, 4);
  Put(out, header.req_num, 2);
  return out;
}

TFrameHeader DecodeFrameHeader(std::string_view bytes) {
  TFrameHeader h;
  h.app_code = static_cast<std::uint16_t>(Get(bytes, 0, 2));
  h.version = static_cast<std::uint16_t>(Get(bytes, 2, 2));
  h.size = Get(bytes, 4, 4);
  h.ofd_id = Get(bytes, 8, 4);
  h.token = Get(bytes, 12, 4);
  h.req_num = static_cast<std::uint16_t>(Get(bytes, 16, 2));
  return h;
}

std::string BuildFrame(TFrameHeader header, std::string_view body) {
  // A 12-byte body gives size 30.
  header.size = static_cast<std::uint32_t>(kFrameHeaderSize + body.size());
  std::string out = EncodeFrameHeader(header);
  out.append(body);
  return out;
}

}  // namespace ordalis::ofdsim
