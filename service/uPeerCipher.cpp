/*
 * Encrypts and decrypts peer-link text with a group password. A random 8-byte salt and
 * PBKDF2-HMAC-SHA256 with 10000 iterations derive an AES-256-CBC key and IV. The stored form is
 * "Salted__", then the salt, then the cipher text, all Base64-encoded in 64-character lines, which
 * is the layout of openssl enc. PeerDecrypt reads the salt back from that header, so the same
 * password is all it needs. PeerPasswordFromKey turns a hexadecimal key into a password by
 * decoding the hex, then the Base64.
 */
#include "uPeerCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "uResultCodes.h"
#include "uUtils.h"

namespace ordalis {

namespace {

constexpr char kMagic[] = "Salted__";
constexpr int kSaltLen = 8;
constexpr int kKeyLen = 32;
constexpr int kIvLen = 16;
constexpr int kIterations = 10000;

struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

// Derives 48 bytes in one call: the first 32 are the key and the last 16 the IV.
void DeriveKeyIv(const std::string& password, const unsigned char* salt, unsigned char* key,
                 unsigned char* iv) {
  unsigned char out[kKeyLen + kIvLen];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltLen,
                        kIterations, EVP_sha256(), sizeof(out), out) != 1) {
    throw EPeerCipherError("key derivation failed");
  }
  std::memcpy(key, out, kKeyLen);
  std::memcpy(iv, out + kKeyLen, kIvLen);
}

std::string Crypt(bool encrypt, const std::string& input, const unsigned char* key,
                  const unsigned char* iv) {
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    throw EPeerCipherError("cipher initialisation failed");
  }
  // Encryption adds 1 to 16 bytes of padding, so one extra block always fits; the string is then
  // cut to the bytes actually written.
  std::string out(input.size() + kIvLen, '\0');
  int len1 = 0, len2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1) {
    // On decryption, a wrong password or damaged text usually fails the padding check in the final
    // step, giving "bad decrypt".
    throw EPeerCipherError(encrypt ? "encryption failed" : "bad decrypt");
  }
  out.resize(len1 + len2);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Each pair of digits becomes one byte, high digit first, and either letter case is accepted; "4a"
// gives 0x4A. The resulting bytes are then Base64-decoded.
std::string PeerPasswordFromKey(const std::string& hex_key) {
  if (hex_key.size() % 2 != 0)
    throw EOrdalisError(rcUnknownResult, "peer key: odd number of digits");
  std::string text;
  for (size_t i = 0; i < hex_key.size(); i += 2) {
    int hi = HexValue(hex_key[i]), lo = HexValue(hex_key[i + 1]);
    if (hi < 0 || lo < 0) throw EOrdalisError(rcUnknownResult, "peer key: not hexadecimal");
    text += static_cast<char>(hi * 16 + lo);
  }
  try {
    return Base64Decode(text);
  } catch (const std::exception& e) {
    throw EOrdalisError(rcUnknownResult, std::string("peer key: ") + e.what());
  }
}

std::string PeerEncrypt(const std::string& plain, const std::string& password) {
  unsigned char salt[kSaltLen];
  if (RAND_bytes(salt, kSaltLen) != 1) throw EPeerCipherError("no random salt");
  unsigned char key[kKeyLen], iv[kIvLen];
  DeriveKeyIv(password, salt, key, iv);
  std::string raw(kMagic, 8);
  raw.append(reinterpret_cast<const char*>(salt), kSaltLen);
  raw += Crypt(true, plain, key, iv);
  std::string b64 = Base64Encode(raw), out;
  // Every line, the last included, ends with a newline.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  return out;
}

std::string PeerDecrypt(const std::string& base64, const std::string& password) {
  std::string raw;
  try {
    raw = Base64Decode(base64);
  } catch (const EBase64Error& e) {
    throw EPeerCipherError(e.what());
  }
  // The minimum is 32 bytes: 8 for the header, 8 for the salt and at least one 16-byte cipher
  // block.
  if (raw.size() < 8 + kSaltLen + kIvLen || raw.compare(0, 8, kMagic) != 0) {
    throw EPeerCipherError("not a salted cipher text");
  }
  unsigned char key[kKeyLen], iv[kIvLen];
  DeriveKeyIv(password, reinterpret_cast<const unsigned char*>(raw.data() + 8), key, iv);
  // The cipher text starts at byte 16, after the header and the salt.
  return Crypt(false, raw.substr(8 + kSaltLen), key, iv);
}

}  // namespace ordalis
