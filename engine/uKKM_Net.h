// The register's side of a TCP connection to its OFD: a blocking client, optionally routed
// through a SOCKS5 relay with user-name/password authentication, whose every step — name
// resolution, connect, relay handshake, write and read — shares one deadline.
//
// Internal to engine/. A TOfdSocket belongs to the one thread that works on the register;
// it closes its descriptor when destroyed. Every failure raises one of the errors below,
// whose class names end up in the register's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ordalis::kkmnet {

// The host cannot be resolved, the connection is refused or reset, or a read or write
// fails or finds the connection closed.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A step did not finish in time: the connect within its own limit, or anything after the
// exchange's deadline.
class ESocketTimeout : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

// The relay refused the authentication or the connection, or answered out of protocol.
class ESocks5Error : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

// A frame header announces a size below the header itself or above the largest accepted
// frame; raised before anything of that size is allocated.
class EFrameSizeError : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

// The time limits of one exchange. The OFD is given a connect of 4 s and two reads of 8 s,
// so the whole exchange ends 20 s after it began, however the peer trickles its bytes.
struct TExchangeTimeLimits {
  std::chrono::milliseconds connect{4000};  // the connect alone (relay or OFD)
  std::chrono::milliseconds total{20000};   // from construction of the socket to the last byte
};

// The limits every new TOfdSocket takes. Process-wide and thread-safe; tests shorten them
// (SetExchangeTimeLimits({}) restores the defaults).
TExchangeTimeLimits ExchangeTimeLimits();
void SetExchangeTimeLimits(const TExchangeTimeLimits& Limits);

// Raises EFrameSizeError unless header_size <= size <= max_size.
void CheckFrameSize(std::uint64_t size, std::size_t header_size, std::uint64_t max_size);

// Tests only: replaces the name lookup (getaddrinfo) behind Connect. The function returns
// the IPv4 address in network order or raises ESocketError; it runs on a helper thread that
// Connect stops waiting for at the deadline, so it must stay valid for the process's life.
// nullptr restores getaddrinfo.
using TResolveFn = std::uint32_t (*)(const std::string& host);
void SetResolverForTests(TResolveFn Fn);

struct TSocks5Relay {
  std::string host;  // IPv4 address or name resolved to IPv4
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

class TOfdSocket {
 public:
  // The exchange's deadline starts here.
  explicit TOfdSocket(const TExchangeTimeLimits& Limits = ExchangeTimeLimits());
  ~TOfdSocket() { Close(); }
  TOfdSocket(const TOfdSocket&) = delete;
  TOfdSocket& operator=(const TOfdSocket&) = delete;

  // Connects to host:port over IPv4, directly or, with a relay, by asking the relay
  // (SOCKS5, user-name/password method) to connect there. A dotted address needs no lookup.
  void Connect(const std::string& host, std::uint16_t port, const TSocks5Relay* relay = nullptr);
  void WriteAll(std::string_view bytes);
  // Exactly `size` bytes. The caller checks any size that came from the peer first.
  std::string ReadExactly(std::size_t size);
  void Close();

 private:
  using TClock = std::chrono::steady_clock;
  std::uint32_t Resolve(const std::string& host);
  void ConnectTcp(const std::string& host, std::uint16_t port);
  void Socks5Handshake(const std::string& host, std::uint16_t port, const TSocks5Relay& relay);
  // Waits for the events until `until`; raises ESocketTimeout naming `what` after it.
  void WaitFor(short events, TClock::time_point until, const char* what);
  [[noreturn]] void DeadlinePassed(const char* what) const;

  int fd_ = -1;
  TExchangeTimeLimits limits_;
  TClock::time_point deadline_;
};

}  // namespace ordalis::kkmnet
