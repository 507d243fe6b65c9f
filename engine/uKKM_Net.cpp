// TCP client, name lookup and SOCKS5 relay handshake of the OFD exchange, all under the
// exchange's one deadline; the process-wide limits of the exchange.
#include "uKKM_Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "uKKM.h"

namespace ordalis {

namespace {
// Largest frame accepted from the OFD, shared by the whole process.
std::atomic<std::uint32_t> g_max_frame_bytes{kDefaultOfdMaxFrameBytes};
}  // namespace

void SetOfdMaxFrameBytes(std::uint32_t Bytes) {
  // Passing 0 restores kDefaultOfdMaxFrameBytes rather than setting a zero limit.
  g_max_frame_bytes.store(Bytes == 0 ? kDefaultOfdMaxFrameBytes : Bytes);
}

std::uint32_t OfdMaxFrameBytes() { return g_max_frame_bytes.load(); }

}  // namespace ordalis

namespace ordalis::kkmnet {

namespace {

// The limits are kept as millisecond counts in atomics so any thread can read or change them. New
// sockets pick them up through ExchangeTimeLimits.
std::atomic<std::int64_t> g_connect_ms{TExchangeTimeLimits{}.connect.count()};
std::atomic<std::int64_t> g_total_ms{TExchangeTimeLimits{}.total.count()};
// A null hook means Resolve falls back to SystemResolve.
std::atomic<TResolveFn> g_resolver{nullptr};

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Returns the first IPv4 address found, in network byte order as sockaddr_in holds it. Throws
// ESocketError when the lookup fails.
std::uint32_t SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr)
    throw ESocketError("Cannot resolve host " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
  // The address is read before owner frees the list when the function returns.
  return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
}

// A lookup on its helper thread. Shared, so that the thread may finish after the exchange
// that stopped waiting for it has gone.
struct TLookup {
  std::mutex mutex;  // guards everything below
  std::condition_variable finished;
  bool done = false;
  std::uint32_t address = 0;
  // An empty error together with done means address is valid.
  std::string error;  // empty on success
};

}  // namespace

TExchangeTimeLimits ExchangeTimeLimits() {
  return {std::chrono::milliseconds(g_connect_ms.load()),
          std::chrono::milliseconds(g_total_ms.load())};
}

void SetExchangeTimeLimits(const TExchangeTimeLimits& Limits) {
  g_connect_ms.store(Limits.connect.count());
  g_total_ms.store(Limits.total.count());
}

// Both bounds are inclusive. With a 4-byte header and a maximum of 1000, sizes 4 and 1000 pass,
// while 3 and 1001 throw.
void CheckFrameSize(std::uint64_t size, std::size_t header_size, std::uint64_t max_size) {
  if (size < header_size)
    throw EFrameSizeError("Frame size " + std::to_string(size) + " is below the header size " +
                          std::to_string(header_size));
  if (size > max_size)
    throw EFrameSizeError("Frame size " + std::to_string(size) +
                          " is above the largest accepted frame of " + std::to_string(max_size) +
                          " bytes");
}

void SetResolverForTests(TResolveFn Fn) { g_resolver.store(Fn); }

// The deadline is fixed here. The total limit therefore covers everything the socket does
// afterwards: resolve, connect, handshake, writes and reads.
TOfdSocket::TOfdSocket(const TExchangeTimeLimits& Limits)
    : limits_(Limits), deadline_(TClock::now() + Limits.total) {}

void TOfdSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Always throws; callers rely on it not returning.
void TOfdSocket::DeadlinePassed(const char* what) const {
  throw ESocketTimeout(std::string(what) + ": the exchange took more than " +
                       std::to_string(limits_.total.count()) + " ms");
}

void TOfdSocket::WaitFor(short events, TClock::time_point until, const char* what) {
  pollfd p{fd_, events, 0};
  for (;;) {
    // The time left is recomputed on every pass, so EINTR restarts never stretch the wait.
    // Rounding up turns 0.3 ms left into a 1 ms poll rather than an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TClock::now()).count();
    if (left <= 0) {
      // A limit earlier than the exchange deadline can only be the connect limit, so that message
      // is used. Otherwise the whole exchange ran out.
      if (until < deadline_)
        throw ESocketTimeout(std::string(what) + " timed out after " +
                             std::to_string(limits_.connect.count()) + " ms");
      DeadlinePassed(what);
    }
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    // Any ready state returns, including error or hang-up. The caller finds those through
    // SO_ERROR, send or recv.
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) throw ESocketError(ErrnoText(what, errno));
  }
}

std::uint32_t TOfdSocket::Resolve(const std::string& host) {
  in_addr ip{};
  // A dotted IPv4 literal needs no lookup and no helper thread.
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1) return ip.s_addr;
  // getaddrinfo has no time limit of its own: it runs on a helper thread that is left to
  // finish alone when the deadline comes first.
  auto lookup = std::make_shared<TLookup>();
  TResolveFn resolve = g_resolver.load();
  if (resolve == nullptr) resolve = &SystemResolve;
  try {
    // The thread owns a share of lookup, so its writes stay valid after this function has thrown
    // on timeout.
    std::thread([lookup, host, resolve] {
      std::uint32_t address = 0;
      std::string error;
      try {
        address = resolve(host);
      } catch (const std::exception& e) {
        error = e.what();
        // An exception with an empty message would look like success, so it gets a text of its
        // own.
        if (error.empty()) error = "Cannot resolve host " + host;
      }
      std::lock_guard lock(lookup->mutex);
      lookup->address = address;
      lookup->error = std::move(error);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    throw ESocketError(std::string("resolve: ") + e.what());
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate covers a lookup that finished before the wait began. On timeout the late result
  // is simply never read.
  if (!lookup->finished.wait_until(lock, deadline_, [&] { return lookup->done; }))
    DeadlinePassed(("resolve " + host).c_str());
  if (!lookup->error.empty()) throw ESocketError(lookup->error);
  return lookup->address;
}

void TOfdSocket::ConnectTcp(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = Resolve(host);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw ESocketError(ErrnoText("socket", errno));
  // The earlier of the connect limit and the exchange deadline. For example, with connect 5000 ms
  // and total 3000 ms, the connect waits at most 3000 ms and times out with the exchange message.
  const TClock::time_point connect_until = std::min(TClock::now() + limits_.connect, deadline_);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw ESocketError(ErrnoText("connect", errno));
    WaitFor(POLLOUT, connect_until, "connect");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw ESocketError(ErrnoText("connect", err));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TOfdSocket::Connect(const std::string& host, std::uint16_t port, const TSocks5Relay* relay) {
  // Closing first keeps a reconnect from leaking the old descriptor. The catch leaves fd_ at -1
  // after any failure.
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
  // Each of these lengths is sent in a single byte.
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
  // Only the status byte of the authentication reply is checked.
  if (answer[1] != 0x00) throw ESocks5Error("SOCKS5: authentication failed");

  std::string request("\x05\x01\x00", 3);
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    request.push_back(0x01);
    // inet_pton already gives network byte order, so the four bytes go out as stored.
    request.append(reinterpret_cast<const char*>(&ip), 4);
  } else {
    request.push_back(0x03);
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // The port goes high byte first; 443 becomes 0x01 0xBB.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  WriteAll(request);

  answer = ReadExactly(4);
  if (answer[0] != 0x05) throw ESocks5Error("SOCKS5: invalid reply from the relay");
  if (answer[1] != 0x00)
    throw ESocks5Error("SOCKS5: the relay refused the connection (reply " +
                       std::to_string(static_cast<std::uint8_t>(answer[1])) + ")");
  // The bound address is read and thrown away so the stream starts at the relayed data: 4 + 2
  // bytes for IPv4, 16 + 2 for IPv6, or a length byte, that many bytes and then 2.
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
    if (TClock::now() >= deadline_) DeadlinePassed("write");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Writes wait against the exchange deadline, not the connect limit.
      WaitFor(POLLOUT, deadline_, "write");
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
    // A peer that keeps sending a little never earns more time than the deadline.
    if (TClock::now() >= deadline_) DeadlinePassed("read");
    const ssize_t n = ::recv(fd_, out.data() + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The peer closed the stream before size bytes arrived.
      throw ESocketError("Connection closed gracefully.");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLIN, deadline_, "read");
    } else if (errno != EINTR) {
      throw ESocketError(ErrnoText("read", errno));
    }
  }
  return out;
}

}  // namespace ordalis::kkmnet
