// The cipher of the peer link's settings answer.
//
// Format: the one of `openssl enc -aes-256-cbc -pbkdf2 -salt -a`, so an operator can read a
// captured answer with
//   openssl enc -d -aes-256-cbc -pbkdf2 -a -pass pass:<password>
// Bytes before Base64: "Salted__" (8 bytes), salt (8 bytes), AES-256-CBC ciphertext with
// PKCS#7 padding. Key (32 bytes) and IV (16 bytes) are PBKDF2-HMAC-SHA256 over the password
// and salt, 10000 iterations. The Base64 text is cut into lines of 64 characters, each ended
// by "\n", as openssl writes it.
#pragma once

#include <stdexcept>
#include <string>

namespace ordalis {

// A failure of the peer cipher (bad Base64, wrong format, wrong password); log lines print
// its class name.
class EPeerCipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key setting is 128 hexadecimal digits; every two digits are the code of one character
// of a 64-character Base64 text, which decodes to the password. Raises EOrdalisError on a
// malformed key.
std::string PeerPasswordFromKey(const std::string& hex_key);

// Encrypts `plain` with `password`; a fresh random salt per call.
std::string PeerEncrypt(const std::string& plain, const std::string& password);

// Decrypts the Base64 text (line breaks and surrounding blanks allowed). Raises
// EPeerCipherError when the text is not Base64, not in the format or the password is wrong.
std::string PeerDecrypt(const std::string& base64, const std::string& password);

}  // namespace ordalis
