#include "uHttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "uTaskThreads.h"

namespace ordalis {

namespace {

// Gives every accepted connection a thread at once (TTaskThreads): no connection ever
// waits behind another. shutdown() waits until every thread has finished.
class TThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { threads_.Enqueue(std::move(fn)); }
  void shutdown() override { threads_.Shutdown(); }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(30);
  TTaskThreads threads_{kIdleLimit};
};

}  // namespace

THttpServer::THttpServer(THandler handler, TErrorHandler error_handler,
                         TExceptionHandler exception_handler)
    : handler_(std::move(handler)), error_handler_(std::move(error_handler)) {
  server_.new_task_queue = [] { return new TThreadPerConnection(); };
  server_.set_keep_alive_max_count(1);
  server_.set_tcp_nodelay(true);
  server_.set_socket_options([this](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    listen_fd_ = fd;
  });
  server_.set_payload_max_length(body_limit_);
  // Methods that may carry a body read it through a content reader, so that the body limit
  // holds for chunked and unsized bodies as well (the library itself bounds only bodies with
  // a Content-Length).
  const std::string any = ".*";
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  server_.Get(any, plain);
  server_.Options(any, plain);
  server_.Post(any, with_body);
  server_.Put(any, with_body);
  server_.Patch(any, with_body);
  server_.Delete(any, with_body);
  server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty()) error_handler_(req, res);
  });
  server_.set_exception_handler(exception_handler);
}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetBodyLimit(std::size_t bytes) {
  body_limit_ = bytes;
  server_.set_payload_max_length(bytes);
}

void THttpServer::Dispatch(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader* reader) {
  THttpBody body;
  // Only POST bodies are requests; the other methods are refused without reading theirs.
  if (reader != nullptr && req.method == "POST") {
    auto take = [&](const char* data, std::size_t size) {
      if (size > body_limit_ - body.Text.size()) {
        body.TooLarge = true;
        return false;
      }
      body.Text.append(data, size);
      return true;
    };
    bool read = false;
    if (req.is_multipart_form_data()) {
      // Parts are not requests of the API: their bytes count against the limit, the body
      // stays empty.
      std::size_t seen = 0;
      read = (*reader)([](const httplib::MultipartFormData&) { return true; },
                       [&](const char*, std::size_t size) {
                         seen += size;
                         body.TooLarge = seen > body_limit_;
                         return !body.TooLarge;
                       });
    } else {
      read = (*reader)(take);
    }
    // The library answers 413 for a Content-Length above the limit (it skipped the body).
    if (res.status == 413) body.TooLarge = true;
    if (body.TooLarge) {
      body.Text.clear();
    } else if (!read) {
      res.status = 400;
      error_handler_(req, res);
      return;
    }
  }
  handler_(req, body, res);
}

bool THttpServer::Bind(const std::string& host, int port) {
  if (!server_.bind_to_port(host, port)) return false;
  // The library listens with a queue of 5; listening again on the bound socket widens it.
  if (listen_fd_ >= 0) ::listen(listen_fd_, kListenQueue);
  port_ = port;
  bound_ = true;
  return true;
}

void THttpServer::Start() {
  if (!bound_ || listener_.joinable()) return;
  listener_done_ = false;
  listener_ = std::thread([this] {
    server_.listen_after_bind();
    listener_done_ = true;
  });
  while (!server_.is_running() && !listener_done_) std::this_thread::yield();
}

void THttpServer::Stop(const std::function<void()>& wait_step) {
  if (!listener_.joinable()) return;
  server_.stop();
  while (!listener_done_) {
    if (wait_step)
      wait_step();
    else
      std::this_thread::yield();
  }
  listener_.join();
}

}  // namespace ordalis

// The reason phrases of the API. The library writes the status line with this function
// from its shared object, which resolves it through the dynamic linker, so the definition
// here is the one it uses: 404 and other statuses without a phrase of ours get none.
namespace httplib::detail {
const char* status_message(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}
}  // namespace httplib::detail
