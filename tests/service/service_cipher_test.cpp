// The settings answer of the peer link must be readable with the openssl command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "service_test_util.h"
#include "uOrdalisTypes.h"
#include "uPeerCipher.h"

namespace ordalis {
namespace {

// Runs the command through a shell and returns everything it writes to standard output; stderr is
// not captured, and if popen fails the result is empty, so a failed openssl run shows up as an
// EXPECT_EQ mismatch rather than a crash.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class ServicePeerCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/ordalis-cipher-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  const std::string password_ = kDefaultPeerPassword;
};

TEST_F(ServicePeerCipher, OpensslCommandLineReadsOurAnswerAndWeReadItsOutput) {
  const std::string plain = R"({"Settings":{"http_port":8080,"db_password":"s3cr\u00e9t"}})";
  const std::string ours = PeerEncrypt(plain, password_);
  test::WriteFile(dir_ + "/ours.b64", ours);
  // PeerEncrypt's text must be what `openssl enc -d` accepts with these flags: base64 (-a),
  // AES-256-CBC, and a key derived with PBKDF2 from the password and the salt carried in the text.
  EXPECT_EQ(RunCommand("openssl enc -d -aes-256-cbc -pbkdf2 -a -pass 'pass:" + password_ +
                       "' -in " + dir_ + "/ours.b64"),
            plain);

  test::WriteFile(dir_ + "/plain.txt", plain);
  // With -salt and -a openssl writes the salted header and breaks its base64 into lines, so
  // PeerDecrypt must accept multi-line input.
  const std::string theirs =
      RunCommand("openssl enc -aes-256-cbc -pbkdf2 -salt -a -pass 'pass:" + password_ + "' -in " +
                 dir_ + "/plain.txt");
  EXPECT_EQ(PeerDecrypt(theirs, password_), plain);
}

TEST_F(ServicePeerCipher, EachAnswerHasItsOwnSalt) {
  // A fresh salt is drawn on each call, so equal inputs give different texts; a fixed salt would
  // make the two equal.
  EXPECT_NE(PeerEncrypt("same", password_), PeerEncrypt("same", password_));
}

TEST_F(ServicePeerCipher, DamagedOrForeignTextIsRefused) {
  const std::string good = PeerEncrypt("{\"a\":1}", password_);
  std::string flipped = good;
  // Toggling between A and B guarantees the character really changes, whatever it was before.
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not base64", "@@@@"},
      {"wrong length", "QUJD\nRA"},
      {"no salt header", Base64Encode("plain text without header, long enough")},
      {"cut short", good.substr(0, 20)},
      {"wrong password", "use-other"},
      {"damaged byte", flipped},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // This case decrypts `good` under another password; its text in the table is not used.
    if (name == "wrong password") {
      // The explicit throw at the end of the block makes EXPECT_THROW pass in both outcomes, so
      // the only failure left is a decryption that yields the original text.
      EXPECT_THROW(
          {
            // A wrong key almost always breaks the padding; when it does not, the text differs.
            std::string out = PeerDecrypt(good, "other password");
            EXPECT_NE(out, "{\"a\":1}");
            throw EPeerCipherError("decrypted to other text");
          },
          EPeerCipherError);
    } else if (name == "damaged byte") {
      std::string out;
      // A flipped base64 character either makes decryption refuse, which counts as a pass and
      // moves on to the next case, or yields other bytes, which must then differ from the
      // original.
      try {
        out = PeerDecrypt(text, password_);
      } catch (const EPeerCipherError&) {
        continue;
      }
      EXPECT_NE(out, "{\"a\":1}");
    } else {
      EXPECT_THROW(PeerDecrypt(text, password_), EPeerCipherError);
    }
  }
}

TEST_F(ServicePeerCipher, Base64RoundTripOfEveryTailLength) {
  // Lengths 0 to 4 hit every remainder modulo 3 that the encoder pads for; the length constructor
  // keeps the embedded zero byte, and 0xff checks that high bytes survive.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\x00\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  // Nine input bytes are an exact multiple of three, so the expected text is twelve characters
  // with no padding.
  EXPECT_EQ(Base64Encode("127.0.0.1"), "MTI3LjAuMC4x");
}

}  // namespace
}  // namespace ordalis
