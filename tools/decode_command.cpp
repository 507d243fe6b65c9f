// ordalis-tool decode [--type NAME] [--frame] [--reencode] [FILE]
//
// Decodes a journal blob or a captured OFD frame and prints the message's JSON form. The
// input (FILE, or standard input) is hex text when it holds only hex digits and white
// space, else raw bytes. The message type is TRequest unless --type names another one
// (class name, or package-qualified where two packages share it: proto.report.TTax).
// --frame: the input starts with the 18-byte frame header, whose fields are printed too.
// --reencode: prints the hex of the decoded message encoded again instead of the JSON.
//
// Exit status: 0 decoded, 1 the data did not decode (the codec's error text goes to
// standard error), 2 bad arguments or unreadable input.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "uProtoBuf.h"
#include "uProtoJson.h"
#include "uProtoRegistry.h"

namespace {

// Frame header, 18 bytes, little-endian, no padding:
//   offset 0  u16 application code     offset 8  u32 register id (ofd_id)
//   offset 2  u16 protocol version     offset 12 u32 token
//   offset 4  u32 frame size (header included)   offset 16 u16 request number
constexpr std::size_t kFrameHeaderSize = 18;

std::uint32_t Le(const std::string& d, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

bool IsHexText(const std::string& data) {
  bool any = false;
  for (unsigned char c : data) {
    if (std::isxdigit(c)) {
      any = true;
    } else if (!std::isspace(c)) {
      return false;
    }
  }
  return any;
}

bool HexToBytes(const std::string& text, std::string& out) {
  std::string digits;
  for (unsigned char c : text) {
    if (std::isxdigit(c)) digits.push_back(static_cast<char>(c));
  }
  if (digits.size() % 2 != 0) return false;
  out.clear();
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string ToHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int Usage() {
  std::fprintf(stderr, "usage: ordalis-tool decode [--type NAME] [--frame] [--reencode] [FILE]\n");
  return 2;
}

}  // namespace

int RunDecodeCommand(int argc, char** argv) {
  std::string type_name = "TRequest";
  std::string file;
  bool frame = false;
  bool reencode = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--type" && i + 1 < argc) {
      type_name = argv[++i];
    } else if (a == "--frame") {
      frame = true;
    } else if (a == "--reencode") {
      reencode = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Usage();
    } else if (file.empty()) {
      file = a;
    } else {
      return Usage();
    }
  }

  const proto::TMessageInfo* type = proto::FindMessageType(type_name);
  if (type == nullptr) {
    std::fprintf(stderr, "ordalis-tool decode: unknown or ambiguous message type %s\n",
                 type_name.c_str());
    return 2;
  }

  std::string data;
  if (file.empty() || file == "-") {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ordalis-tool decode: cannot read %s\n", file.c_str());
      return 2;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (IsHexText(data)) {
    std::string bytes;
    if (!HexToBytes(data, bytes)) {
      std::fprintf(stderr, "ordalis-tool decode: odd number of hex digits\n");
      return 1;
    }
    data = std::move(bytes);
  }

  nlohmann::ordered_json header;
  std::string body = data;
  if (frame) {
    if (data.size() < kFrameHeaderSize) {
      std::fprintf(stderr, "ordalis-tool decode: a frame needs %zu header bytes, got %zu\n",
                   kFrameHeaderSize, data.size());
      return 1;
    }
    const std::uint32_t size = Le(data, 4, 4);
    header["app_code"] = Le(data, 0, 2);
    header["version"] = Le(data, 2, 2);
    header["size"] = size;
    header["ofd_id"] = Le(data, 8, 4);
    header["token"] = Le(data, 12, 4);
    header["req_num"] = Le(data, 16, 2);
    if (size < kFrameHeaderSize || size > data.size()) {
      std::fprintf(stderr,
                   "ordalis-tool decode: frame size %u does not match the %zu bytes given\n", size,
                   data.size());
      return 1;
    }
    if (size < data.size()) {
      std::fprintf(stderr, "ordalis-tool decode: %zu bytes after the frame ignored\n",
                   data.size() - size);
    }
    body = data.substr(kFrameHeaderSize, size - kFrameHeaderSize);
  }

  std::unique_ptr<proto::TAbstractProtoBufClass> message = type->create();
  try {
    message->LoadFromBytes(body);
    if (reencode) {
      std::printf("%s\n", ToHex(message->SaveToBytes()).c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  nlohmann::ordered_json out = proto::MessageToJson(*message);
  if (frame) {
    nlohmann::ordered_json wrapped;
    wrapped["header"] = std::move(header);
    wrapped["message"] = std::move(out);
    out = std::move(wrapped);
  }
  std::printf("%s\n",
              out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return 0;
}
