// Base64 of the standard alphabet, for the OFD list's texts and the peer link's answers.
#include <cstring>
#include <string>
#include <string_view>

#include "uUtils.h"

namespace ordalis {

namespace {

// Indexes 0..63 pick the characters; the 65th array element is the terminating NUL, which
// Base64Decode rejects explicitly.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters per started group of three bytes, e.g. 5 bytes give (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Bytes are read unsigned so a set high bit does not sign-extend into the upper bits of v.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (i < data.size()) {
    // One or two bytes remain; missing bytes count as zero, e.g. the single byte 0x4D gives
    // indexes 19 and 16, so "TQ==".
    unsigned v = byte(i) << 16 | (i + 1 < data.size() ? byte(i + 1) << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    clean += c;
  }
  // Whitespace is already dropped, so line-wrapped text passes; empty input decodes to an empty
  // string.
  if (clean.size() % 4 != 0) throw EBase64Error("invalid Base64 length");
  std::string out;
  unsigned v = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    if (c == '=') {
      // '=' is accepted only in the last two positions.
      if (i + 2 < clean.size()) throw EBase64Error("invalid Base64 padding");
      ++pad;
      continue;
    }
    if (pad) throw EBase64Error("invalid Base64 padding");
    const char* p = std::strchr(kBase64Alphabet, c);
    // strchr also matches the terminator when c is NUL, hence the extra check.
    if (!p || !c) throw EBase64Error("invalid Base64 character");
    // Each character adds 6 bits; a byte is emitted whenever 8 are pending, and bits left after
    // the last character are dropped.
    v = (v << 6) | static_cast<unsigned>(p - kBase64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace ordalis
