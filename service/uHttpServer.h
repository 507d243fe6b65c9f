// The HTTP server of the API on cpp-httplib: one thread per connection, keep-alive off,
// a listen queue of 100, and every method and path sent to one request handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// The reason phrases of the API's status lines; defined in uHttpServer.cpp, where it also
// replaces the HTTP library's own table.
namespace httplib::detail {
const char* status_message(int status);
}

namespace ordalis {

// A request body as the server read it. Bodies are read by the server up to its body limit
// and no further: a larger one is never held in memory, only marked.
struct THttpBody {
  std::string Text;
  bool TooLarge = false;  // longer than the limit; Text is empty
};

class THttpServer {
 public:
  using THandler =
      std::function<void(const httplib::Request&, const THttpBody&, httplib::Response&)>;
  // Answers that the library makes itself (malformed request line, unsupported method,
  // header too long): the handler fills the response body.
  using TErrorHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using TExceptionHandler =
      std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;

  static constexpr int kListenQueue = 100;

  THttpServer(THandler handler, TErrorHandler error_handler, TExceptionHandler exception_handler);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // The largest body read (bytes); set before Start. A body with a larger Content-Length is
  // skipped unread; a chunked or unsized one is read until it passes the limit.
  void SetBodyLimit(std::size_t bytes);
  // Binds host:port with the listen queue; false when the port cannot be bound.
  bool Bind(const std::string& host, int port);
  // Starts accepting on a thread of its own; returns when the server runs.
  void Start();
  // Stops accepting and waits for the live connections. `wait_step` runs while waiting,
  // because a connection thread may be waiting for the caller (the main thread).
  void Stop(const std::function<void()>& wait_step = {});
  bool IsRunning() const { return server_.is_running(); }
  int Port() const { return port_; }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

  THandler handler_;
  TErrorHandler error_handler_;
  std::size_t body_limit_ = 1024 * 1024;
  httplib::Server server_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
  std::atomic<int> listen_fd_{-1};
  int port_ = 0;
  bool bound_ = false;
};

}  // namespace ordalis
