// The page encryption routines of SQLCipher 3.4 without OpenSSL's per-call setup.
//
// SQLCipher encrypts and authenticates every page it writes and every page it reads back
// (AES-256-CBC with a fresh IV, HMAC-SHA1 over the page and its number). Its own OpenSSL
// routines make and free a cipher and an HMAC context per page, and under OpenSSL 3 each of
// those looks the algorithm up by name behind a lock; every IV is drawn behind one
// process-wide mutex. The routines here keep one context per thread, keyed once per key,
// and draw IVs from a per-thread pool of random bytes. Their output is the same, byte for
// byte: the key derivation and everything else stay SQLCipher's own, and files stay
// readable by any other SQLCipher 3 build.
#pragma once

namespace ordalis::sqlcipher_crypto {

// Puts the routines in place before the first keyed connection; later calls do nothing.
// False (and SQLCipher's own routines stay) when the linked library is not SQLCipher 3.4.
bool Install();

// The routines as SQLCipher calls them, for the tests: `stock` picks SQLCipher's own.
// The result is SQLCipher's status (0 for success).
int Cipher(bool stock, int encrypt, const unsigned char* key, const unsigned char* iv,
           const unsigned char* in, int size, unsigned char* out);
int Hmac(bool stock, const unsigned char* key, int key_size, const unsigned char* in,
         int in_size, const unsigned char* in2, int in2_size, unsigned char* out);
int Random(void* buffer, int length);

}  // namespace ordalis::sqlcipher_crypto
