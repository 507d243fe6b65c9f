// TCP client, SOCKS5 relay handshake and Base64 for the OFD exchange.
#include "uKKM_Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ordalis::kkmnet {

namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// One IPv4 address for a name or a dotted address.
sockaddr_in ResolveIPv4(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr)
    throw ESocketError("Cannot resolve host " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  return addr;
}

}  // namespace

void TOfdSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TOfdSocket::WaitFor(short events, int timeout_ms, const char* what) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return;
    if (rc == 0) throw ESocketTimeout(std::string(what) + " timed out");
    if (errno != EINTR) throw ESocketError(ErrnoText(what, errno));
  }
}

void TOfdSocket::ConnectTcp(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = ResolveIPv4(host, port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw ESocketError(ErrnoText("socket", errno));
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw ESocketError(ErrnoText("connect", errno));
    WaitFor(POLLOUT, connect_timeout_ms_, "connect");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw ESocketError(ErrnoText("connect", err));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TOfdSocket::Connect(const std::string& host, std::uint16_t port, const TSocks5Relay* relay) {
  Close();
  try {
    if (relay == nullptr) {
      ConnectTcp(host, port);
    } else {
      ConnectTcp(relay->host, relay->port);
      Socks5Handshake(host, port, *relay);
    }
  } catch (...) {
    Close();
    throw;
  }
}

// SOCKS version 5 (RFC 1928) with the user-name/password method (RFC 1929): greeting
// offering method 2 only, authentication, then CONNECT with an IPv4 address or, for a
// name, the name itself (the relay resolves it).
void TOfdSocket::Socks5Handshake(const std::string& host, std::uint16_t port,
                                 const TSocks5Relay& relay) {
  if (relay.username.size() > 255 || relay.password.size() > 255 || host.size() > 255)
    throw ESocks5Error("SOCKS5: user name, password or host longer than 255 bytes");
  WriteAll(std::string("\x05\x01\x02", 3));
  std::string answer = ReadExactly(2);
  if (answer[0] != 0x05 || answer[1] != 0x02)
    throw ESocks5Error("SOCKS5: the relay refused user-name/password authentication");

  std::string auth;
  auth.push_back(0x01);
  auth.push_back(static_cast<char>(relay.username.size()));
  auth += relay.username;
  auth.push_back(static_cast<char>(relay.password.size()));
  auth += relay.password;
  WriteAll(auth);
  answer = ReadExactly(2);
  if (answer[1] != 0x00) throw ESocks5Error("SOCKS5: authentication failed");

  std::string request("\x05\x01\x00", 3);
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    request.push_back(0x01);
    request.append(reinterpret_cast<const char*>(&ip), 4);
  } else {
    request.push_back(0x03);
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  WriteAll(request);

  answer = ReadExactly(4);
  if (answer[0] != 0x05) throw ESocks5Error("SOCKS5: invalid reply from the relay");
  if (answer[1] != 0x00)
    throw ESocks5Error("SOCKS5: the relay refused the connection (reply " +
                       std::to_string(static_cast<std::uint8_t>(answer[1])) + ")");
  switch (answer[3]) {
    case 0x01:
      ReadExactly(4 + 2);
      break;
    case 0x04:
      ReadExactly(16 + 2);
      break;
    case 0x03:
      ReadExactly(static_cast<std::uint8_t>(ReadExactly(1)[0]) + 2);
      break;
    default:
      throw ESocks5Error("SOCKS5: invalid bound address type");
  }
}

void TOfdSocket::WriteAll(std::string_view bytes) {
  if (fd_ < 0) throw ESocketError("write: not connected");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitFor(POLLOUT, read_timeout_ms_, "write");
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw ESocketError(ErrnoText("write", errno));
    }
  }
}

std::string TOfdSocket::ReadExactly(std::size_t size) {
  if (fd_ < 0) throw ESocketError("read: not connected");
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd_, out.data() + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw ESocketError("Connection closed gracefully.");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLIN, read_timeout_ms_, "read");
    } else if (errno != EINTR) {
      throw ESocketError(ErrnoText("read", errno));
    }
  }
  return out;
}

}  // namespace ordalis::kkmnet
