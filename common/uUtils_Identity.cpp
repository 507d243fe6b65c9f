// The per-process identity values: InstanceGUID and the local IPv4 addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <random>

#include "uUtils.h"
#include "uValues.h"

namespace ordalis {

namespace {

// 1899-12-30 (the TDateTime zero) is 25569 days before 1970-01-01.
constexpr std::int64_t kUnixEpochMs = 25569LL * TDateTime::kMsPerDay;

// Runs the OpenSSL digest and returns it as uppercase hex, two characters per byte; a failed
// digest gives an empty string.
std::string DigestHex(const std::string& text, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string Md5Hex(const std::string& text) { return DigestHex(text, EVP_md5()); }

std::string MakeInstanceGUID() {
  // The local wall-clock time counted as ms since 1970, then a random number in 0..999999998.
  // Read from the system clock: this runs during static initialisation.
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // FromUnixMs turns the instant into local wall-clock fields counted from the TDateTime zero, and
  // subtracting kUnixEpochMs re-bases that count on 1970.
  const std::int64_t local_ms = TDateTime::FromUnixMs(unix_ms).Ms() - kUnixEpochMs;
  std::random_device rd;
  std::uniform_int_distribution<std::int64_t> dist(0, 999999998);
  // The two decimal texts are joined and hashed, so the GUID is 32 uppercase hex characters.
  return Md5Hex(std::to_string(local_ms) + std::to_string(dist(rd)));
}

// Gives the IPv4 addresses of interfaces that are up, without duplicates, in getifaddrs order;
// loopback addresses are returned only when no other exists, and an empty list when getifaddrs
// fails.
std::vector<std::string> ListAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Frees the interface list on every return path.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<std::string> outside, loopback;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    // Loopback is decided by a first octet of 127, read in host byte order.
    const bool is_loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    auto& into = is_loopback ? loopback : outside;
    bool seen = false;
    for (const std::string& a : into) seen = seen || a == text;
    if (!seen) into.push_back(text);
  }
  return outside.empty() ? loopback : outside;
}

}  // namespace

const std::string& InstanceGUID() {
  // Computed once, on first call; C++ makes that initialisation thread-safe.
  static const std::string guid = MakeInstanceGUID();
  return guid;
}

const std::vector<std::string>& LocalAddresses() {
  static const std::vector<std::string> addresses = ListAddresses();
  return addresses;
}

const std::string& LocalAddress() {
  // The preferred address, or empty when no interface has one.
  static const std::string address =
      LocalAddresses().empty() ? std::string() : LocalAddresses().front();
  return address;
}

const char* PlatformDisplayName(PlatformVersionInt platform) {
  static const char* const kNames[] = {"ANDROID", "ANDROID64", "IOS",
                                       "MACOS",   "MSWINDOWS", "LINUX"};
  // The names are indexed by the enum value, so their order must match the enum from 0 to pvLINUX;
  // larger values give UNKNOWN.
  return platform <= pvLINUX ? kNames[platform] : "UNKNOWN";
}

std::vector<std::string> GetPlatformNames() {
  std::vector<std::string> names;
#if defined(__linux__)
  names.push_back(PlatformDisplayName(pvLINUX));
#endif
  // Builds for other systems report only UNKNOWN.
  if (names.empty()) names.push_back("UNKNOWN");
  return names;
}

// Identity values are computed when the module loads, as the peer link expects them fixed.
namespace {
// The comma expression calls LocalAddresses only for its effect; because of &&, it runs here only
// when the GUID is non-empty.
[[maybe_unused]] const bool g_identity_ready = !InstanceGUID().empty() && (LocalAddresses(), true);
}  // namespace

// SHA-256 as 64 uppercase hex characters.
std::string Sha256Hex(const std::string& text) { return DigestHex(text, EVP_sha256()); }

}  // namespace ordalis
