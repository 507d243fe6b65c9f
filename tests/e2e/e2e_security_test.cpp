// What a stranger on the network can send the running service: bodies too large or too
// deep, guessed access codes, and what the logs keep of it all.
#include <filesystem>

#include "e2e_util.h"
#include "uJson.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

// Builds the reply the tests expect: the code, the data and an empty message. Tests compare the
// whole parsed body against it, so any extra field or a non-empty message fails the check.
TJson Envelope(int code, const TJson& data) {
  TJson e = TJson::object();
  e["response_code"] = code;
  e["response_data"] = data;
  e["message"] = "";
  return e;
}

// Each test gets its own temporary folder, quiet settings on port 18083 and a freshly started
// service. TearDown stops the service and deletes the folder.
class E2ESecurity : public ::testing::Test {
 protected:
  static constexpr int kPort = 18083;
  void SetUp() override {
    ORDALIS_REQUIRE_PRIVATE_NETWORK();
    dir_ = MakeTempDir();
    WriteQuietSettings(dir_, kPort);
    service_ = std::make_unique<TServiceProcess>(dir_);
    service_->Start();
    ASSERT_TRUE(WaitForPort("127.0.0.1", kPort, 15000)) << service_->Console();
  }
  // The null and empty checks cover a SetUp that returned before it made the folder or the
  // service.
  void TearDown() override {
    if (service_) service_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // `headers` goes before Content-Length, so each header it holds must end in "\r\n".
  THttpAnswer Post(const std::string& path, const std::string& body,
                   const std::string& headers = "") {
    return RawHttp("127.0.0.1", kPort,
                   "POST " + path + " HTTP/1.1\r\nHost: h\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string dir_;
  std::unique_ptr<TServiceProcess> service_;
};

// "Chunked" transfer coding of `body` in pieces of 64 KiB.
std::string Chunked(const std::string& body) {
  std::string out;
  // For 65537 bytes this emits "10000\r\n" with 65536 bytes, then "1\r\n" with 1 byte, then the
  // "0\r\n\r\n" terminator. An empty body yields only the terminator.
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const std::string piece = body.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A POST request of `body` with its length.
std::string PostRequest(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(E2ESecurity, DeepAndLargeBodiesLeaveTheServiceAnswering) {
  // One byte over the limit, so the 413 cases test the exact boundary.
  const std::string over(kDefaultHttpMaxBodySize + 1, ' ');
  struct TCase {
    const char* name;
    std::string request;
    const char* status_line;
    TJson envelope;
  } cases[] = {
      {"160 000 levels, no access code",
       PostRequest("/Ping",
                   "{\"a\":" + std::string(160000, '[') + std::string(160000, ']') + ",\"b\":1}"),
       "HTTP/1.1 200 OK", Envelope(0, "ok")},
      {"deep custom_data",
       PostRequest("/SaveOperator", R"({"pin":"8462","access_pin":"1234","custom_data":)" +
                                        std::string(40000, '[') + std::string(40000, ']') + "}"),
       "HTTP/1.1 403 Forbidden", Envelope(5, "invalid_access_code")},
      {"over the limit with a length", PostRequest("/Ping", over), "HTTP/1.1 413 ",
       Envelope(94, "request_body_too_large")},
      {"over the limit in chunks",
       "POST /Ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(over),
       "HTTP/1.1 413 ", Envelope(94, "request_body_too_large")},
  };
  // Each case is sent as a separate request. SCOPED_TRACE names the case in any failure message.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpAnswer a = RawHttp("127.0.0.1", kPort, c.request);
    EXPECT_EQ(a.status_line, c.status_line);
    ASSERT_FALSE(a.body.empty());
    EXPECT_EQ(TJson::parse(a.body), c.envelope);
  }
  // After the deep and oversized bodies, a plain empty Ping must still get 200, which shows that
  // nothing above stopped the service.
  EXPECT_EQ(Post("/Ping", "").status_line, "HTTP/1.1 200 OK");
  // Neither large body reached the log.
  EXPECT_EQ(service_->Log().find(std::string(1000, ' ')), std::string::npos);
  // The service must also end with exit status 0 after these requests.
  EXPECT_EQ(service_->Stop(), 0);
}

}  // namespace
}  // namespace ordalis::e2e
