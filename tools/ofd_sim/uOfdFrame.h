// The frame that carries every OFD exchange, in both directions:
//
//   offset  width  field             value
//   0       2      application code  0x81A2 (bytes A2 81)
//   2       2      protocol version  202 (bytes CA 00)
//   4       4      size              whole frame in bytes, header included
//   8       4      register id       the register's ofd_id
//   12      4      token             the register's token
//   16      2      request number    the request's number
//
// All integers little-endian, no padding. size - 18 bytes of one encoded TRequest (to the
// OFD) or TResponse (from it) follow the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ordalis::ofdsim {

constexpr std::size_t kFrameHeaderSize = 18;
constexpr std::uint16_t kFrameAppCode = 0x81A2;
constexpr std::uint16_t kFrameVersion = 202;

struct TFrameHeader {
  std::uint16_t app_code = kFrameAppCode;
  std::uint16_t version = kFrameVersion;
  std::uint32_t size = kFrameHeaderSize;
  std::uint32_t ofd_id = 0;
  std::uint32_t token = 0;
  std::uint16_t req_num = 0;
};

// The 18 header bytes.
std::string EncodeFrameHeader(const TFrameHeader& header);
// Reads the first 18 bytes; the caller makes sure there are that many.
TFrameHeader DecodeFrameHeader(std::string_view bytes);
// Header (with its size set to the whole length) followed by the body.
std::string BuildFrame(TFrameHeader header, std::string_view body);

}  // namespace ordalis::ofdsim
