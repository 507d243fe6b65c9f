// See uSQLCipherCrypto.h. SQLCipher 3.4 takes its crypto routines from a table that a
// program may replace before its first keyed connection (sqlcipher_register_provider);
// its own OpenSSL table is filled by sqlcipher_openssl_setup. The table is copied into
// every connection's codec when the connection is keyed.
//
// SQLCipher frees the registered table when the last keyed connection closes and fills
// its own again at the next one; a standing activation taken here keeps ours in place.

// The SHA-1 block functions serve the HMAC: their state is a plain struct, copied per page
// from the state prepared for the key, where the EVP interface duplicates a provider
// context through the allocator every time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "uSQLCipherCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sqlcipher/sqlite3.h>
#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
// The routine table of SQLCipher 3.4, in its order.
struct sqlcipher_provider {
  int (*activate)(void* ctx);
  int (*deactivate)(void* ctx);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, unsigned char* hmac_key, int key_sz, unsigned char* in, int in_sz,
              unsigned char* in2, int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, const unsigned char* pass, int pass_sz, unsigned char* salt,
             int salt_sz, int workfactor, int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv,
                unsigned char* in, int in_sz, unsigned char* out);
  int (*set_cipher)(void* ctx, const char* cipher_name);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx);
  int (*ctx_copy)(void* target_ctx, void* source_ctx);
  int (*ctx_cmp)(void* c1, void* c2);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
};
int sqlcipher_openssl_setup(sqlcipher_provider* p);
int sqlcipher_register_provider(sqlcipher_provider* p);
void sqlcipher_activate(void);
void* sqlcipher_malloc(int sz);
}

namespace ordalis::sqlcipher_crypto {

namespace {

constexpr int kAesKeySize = 32;
constexpr int kHmacBlock = 64;            // SHA-1's block
constexpr int kLongestHmacKey = 256;      // longer keys go to SQLCipher's own routine
constexpr int kRandomPool = 4096;         // bytes drawn from the kernel at a time
constexpr const char* kAesName = "AES-256-CBC";

sqlcipher_provider g_stock{};             // SQLCipher's own routines
EVP_CIPHER* g_aes = nullptr;              // fetched once: no lookup by name per page
std::atomic<unsigned> g_fork_generation{0};

// A cipher context of one direction, keyed for the last key it saw.
struct TKeyedCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool keyed = false;
  unsigned char key[kAesKeySize]{};
};

struct TThreadCrypto {
  TKeyedCipher encrypt, decrypt;
  // HMAC-SHA1 states after the inner and the outer pad of the last key.
  bool hmac_ready = false;
  int hmac_key_size = 0;
  unsigned char hmac_key[kLongestHmacKey]{};
  SHA_CTX inner{}, outer{};
  // Random bytes not handed out yet: the last `left` of `pool`.
  unsigned char pool[kRandomPool]{};
  int left = 0;
  unsigned generation = 0;

  ~TThreadCrypto() {
    for (TKeyedCipher* c : {&encrypt, &decrypt}) {
      EVP_CIPHER_CTX_free(c->ctx);
      OPENSSL_cleanse(c->key, sizeof c->key);
    }
    OPENSSL_cleanse(hmac_key, sizeof hmac_key);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

TThreadCrypto& Local() {
  thread_local TThreadCrypto t;
  return t;
}

int FastCipher(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv,
               unsigned char* in, int in_sz, unsigned char* out) {
  const char* name = g_stock.get_cipher(ctx);
  if (name == nullptr || strcasecmp(name, kAesName) != 0 || in_sz < 0) {
    return g_stock.cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  }
  const int enc = mode ? 1 : 0;
  TKeyedCipher& c = enc ? Local().encrypt : Local().decrypt;
  if (c.ctx == nullptr) {
    c.ctx = EVP_CIPHER_CTX_new();
    if (c.ctx == nullptr || EVP_CipherInit_ex2(c.ctx, g_aes, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
      EVP_CIPHER_CTX_free(c.ctx);
      c.ctx = nullptr;
      return g_stock.cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
    }
  }
  const bool same_key = c.keyed && std::memcmp(c.key, key, kAesKeySize) == 0;
  int written = 0, last = 0;
  if (EVP_CipherInit_ex2(c.ctx, nullptr, same_key ? nullptr : key, iv, enc, nullptr) != 1 ||
      EVP_CipherUpdate(c.ctx, out, &written, in, in_sz) != 1 ||
      EVP_CipherFinal_ex(c.ctx, out + written, &last) != 1) {
    c.keyed = false;
    return g_stock.cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  }
  if (!same_key) {
    std::memcpy(c.key, key, kAesKeySize);
    c.keyed = true;
  }
  return SQLITE_OK;
}

void PrepareHmacKey(TThreadCrypto& t, const unsigned char* key, int key_sz) {
  unsigned char block[kHmacBlock]{};
  if (key_sz > kHmacBlock) {
    SHA1(key, static_cast<std::size_t>(key_sz), block);
  } else if (key_sz > 0) {
    std::memcpy(block, key, static_cast<std::size_t>(key_sz));
  }
  unsigned char pad[kHmacBlock];
  for (int i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&t.inner);
  SHA1_Update(&t.inner, pad, sizeof pad);
  for (int i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&t.outer);
  SHA1_Update(&t.outer, pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (key_sz > 0) std::memcpy(t.hmac_key, key, static_cast<std::size_t>(key_sz));
  t.hmac_key_size = key_sz;
  t.hmac_ready = true;
}

int FastHmac(void* ctx, unsigned char* hmac_key, int key_sz, unsigned char* in, int in_sz,
             unsigned char* in2, int in2_sz, unsigned char* out) {
  if (hmac_key == nullptr || key_sz < 0 || key_sz > kLongestHmacKey || in_sz < 0 ||
      in2_sz < 0) {
    return g_stock.hmac(ctx, hmac_key, key_sz, in, in_sz, in2, in2_sz, out);
  }
  TThreadCrypto& t = Local();
  if (!t.hmac_ready || t.hmac_key_size != key_sz ||
      (key_sz > 0 && std::memcmp(t.hmac_key, hmac_key, static_cast<std::size_t>(key_sz)) != 0)) {
    PrepareHmacKey(t, hmac_key, key_sz);
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX c = t.inner;
  SHA1_Update(&c, in, static_cast<std::size_t>(in_sz));
  SHA1_Update(&c, in2, static_cast<std::size_t>(in2_sz));
  SHA1_Final(digest, &c);
  c = t.outer;
  SHA1_Update(&c, digest, sizeof digest);
  SHA1_Final(out, &c);
  OPENSSL_cleanse(&c, sizeof c);
  return SQLITE_OK;
}

int FastRandom(void* /*ctx*/, void* buffer, int length) {
  if (length <= 0 || length > kRandomPool / 4) {
    return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? SQLITE_OK
                                                                        : SQLITE_ERROR;
  }
  TThreadCrypto& t = Local();
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (t.generation != generation) {  // a forked child never hands out its parent's bytes
    t.generation = generation;
    t.left = 0;
  }
  if (t.left < length) {
    // The kernel's generator makes these bytes for a fraction of what OpenSSL's takes per
    // byte; OpenSSL's serves when it cannot.
    if (getrandom(t.pool, kRandomPool, 0) != kRandomPool &&
        RAND_bytes(t.pool, kRandomPool) != 1) {
      return SQLITE_ERROR;
    }
    t.left = kRandomPool;
  }
  unsigned char* from = t.pool + (kRandomPool - t.left);
  std::memcpy(buffer, from, static_cast<std::size_t>(length));
  OPENSSL_cleanse(from, static_cast<std::size_t>(length));
  t.left -= length;
  return SQLITE_OK;
}

// The table layout above is SQLCipher 3.4's; another version keeps its own routines.
bool IsSQLCipher34() {
  sqlite3* db = nullptr;
  std::string version;
  if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      if (text != nullptr) version = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return version.rfind("3.4.", 0) == 0;
}

// A codec context of SQLCipher's own routines for the tests' comparisons.
void* TestContext() {
  static void* ctx = [] {
    void* c = nullptr;
    if (g_stock.ctx_init(&c) != SQLITE_OK || g_stock.set_cipher(c, kAesName) != SQLITE_OK) {
      return static_cast<void*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

}  // namespace

bool Install() {
  static const bool installed = [] {
    if (!IsSQLCipher34()) return false;
    g_aes = EVP_CIPHER_fetch(nullptr, kAesName, nullptr);
    if (g_aes == nullptr) return false;
    auto* table = static_cast<sqlcipher_provider*>(sqlcipher_malloc(sizeof(sqlcipher_provider)));
    if (table == nullptr) return false;
    sqlcipher_activate();  // the standing activation; never given back
    sqlcipher_openssl_setup(table);
    g_stock = *table;
    table->random = FastRandom;
    table->hmac = FastHmac;
    table->cipher = FastCipher;
    pthread_atfork(nullptr, nullptr,
                   [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    sqlcipher_register_provider(table);  // frees the table SQLCipher had registered
    return true;
  }();
  return installed;
}

int Cipher(bool stock, int encrypt, const unsigned char* key, const unsigned char* iv,
           const unsigned char* in, int size, unsigned char* out) {
  if (!Install()) return SQLITE_ERROR;
  auto* k = const_cast<unsigned char*>(key);
  auto* v = const_cast<unsigned char*>(iv);
  auto* i = const_cast<unsigned char*>(in);
  return (stock ? g_stock.cipher : FastCipher)(TestContext(), encrypt, k, kAesKeySize, v, i,
                                                size, out);
}

int Hmac(bool stock, const unsigned char* key, int key_size, const unsigned char* in,
         int in_size, const unsigned char* in2, int in2_size, unsigned char* out) {
  if (!Install()) return SQLITE_ERROR;
  return (stock ? g_stock.hmac : FastHmac)(
      TestContext(), const_cast<unsigned char*>(key), key_size, const_cast<unsigned char*>(in),
      in_size, const_cast<unsigned char*>(in2), in2_size, out);
}

int Random(void* buffer, int length) {
  if (!Install()) return SQLITE_ERROR;
  return FastRandom(nullptr, buffer, length);
}

}  // namespace ordalis::sqlcipher_crypto
