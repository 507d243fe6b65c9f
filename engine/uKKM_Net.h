// The register's side of a TCP connection to its OFD: a blocking client with a connect
// timeout and a per-read timeout, optionally routed through a SOCKS5 relay with
// user-name/password authentication.
//
// Internal to engine/. A TOfdSocket belongs to the one thread that works on the register;
// it closes its descriptor when destroyed. Every failure raises one of the errors below,
// whose class names end up in the register's log.
#pragma once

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

// A connect or a read did not finish within its time limit.
class ESocketTimeout : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

// The relay refused the authentication or the connection, or answered out of protocol.
class ESocks5Error : public ESocketError {
 public:
  using ESocketError::ESocketError;
};


struct TSocks5Relay {
  std::string host;  // IPv4 address or name resolved to IPv4
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

class TOfdSocket {
 public:
  TOfdSocket(int connect_timeout_ms, int read_timeout_ms)
      : connect_timeout_ms_(connect_timeout_ms), read_timeout_ms_(read_timeout_ms) {}
  ~TOfdSocket() { Close(); }
  TOfdSocket(const TOfdSocket&) = delete;
  TOfdSocket& operator=(const TOfdSocket&) = delete;

  // Connects to host:port over IPv4, directly or, with a relay, by asking the relay
  // (SOCKS5, user-name/password method) to connect there.
  void Connect(const std::string& host, std::uint16_t port, const TSocks5Relay* relay = nullptr);
  void WriteAll(std::string_view bytes);
  // Exactly `size` bytes; each wait for data is limited by the read timeout.
  std::string ReadExactly(std::size_t size);
  void Close();

 private:
  void ConnectTcp(const std::string& host, std::uint16_t port);
  void Socks5Handshake(const std::string& host, std::uint16_t port, const TSocks5Relay& relay);
  void WaitFor(short events, int timeout_ms, const char* what);

  int fd_ = -1;
  int connect_timeout_ms_;
  int read_timeout_ms_;
};

}  // namespace ordalis::kkmnet
