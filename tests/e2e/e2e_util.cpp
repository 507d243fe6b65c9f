/*
 * Runs a copy of the service binary as a child process in a scratch folder, writes its
 * Ordalis.conf, and talks to its HTTP API over plain TCP sockets. A test writes the settings into
 * the folder, calls Start, waits with WaitForPort for the API port, sends requests with PostJson
 * or RawHttp, and ends with Stop or Kill. Stop and Kill reap the child and reset the pid, so a
 * second call does nothing. Log and Console read back what the process wrote into its folder.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_bodies.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/ordalis-e2e.XXXXXX";
  // mkdtemp fills in the XXXXXX part in place; on failure an empty string comes back, so callers
  // must check for it.
  if (!mkdtemp(tmpl)) return "";
  return tmpl;
}

int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  // A command ended by a signal gives -1 instead of an exit status.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void TServiceProcess::Start(pid_t netns_pid) {
  std::filesystem::copy_file(ORDALIS_BINARY, dir_ + "/ordalis",
                             std::filesystem::copy_options::overwrite_existing);
  // The parent returns at once without waiting for startup; in the child, exit status 127 marks a
  // failed chdir or exec.
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open("console.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (netns_pid != 0) {
      std::string target = std::to_string(netns_pid);
      // nsenter joins the network namespace of netns_pid and then runs ./ordalis from the folder
      // chosen by chdir.
      execlp("nsenter", "nsenter", "-t", target.c_str(), "-n", "./ordalis", (char*)nullptr);
    } else {
      execl("./ordalis", "./ordalis", (char*)nullptr);
    }
    _exit(127);
  }
}

int TServiceProcess::Stop() {
  if (pid_ <= 0) return -1;
  // This blocks until the child ends; a child killed by the signal instead of exiting reports -1.
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TServiceProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
}

std::string TServiceProcess::Log() const {
  std::string text;
  // Every file ending in _Ordalis.log in every subfolder of Nembra/LOGS is appended in directory
  // order, which is unspecified; a missing LOGS folder throws filesystem_error.
  for (const auto& day : std::filesystem::directory_iterator(dir_ + "/Nembra/LOGS")) {
    for (const auto& file : std::filesystem::directory_iterator(day.path())) {
      if (file.path().filename().string().ends_with("_Ordalis.log")) text += ReadFile(file.path());
    }
  }
  return text;
}

namespace {
int Connect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only numeric IPv4 addresses work here, because there is no name lookup.
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

bool WaitForPort(const std::string& host, int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls every 50 ms; each successful probe connection is closed at once.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = Connect(host, port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

THttpAnswer RawHttp(const std::string& host, int port, const std::string& request) {
  THttpAnswer a;
  int fd = Connect(host, port);
  if (fd < 0) return a;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL stops a peer that closed early from raising SIGPIPE; after a failed send the
    // reply is still read.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t line_end = all.find("\r\n");
  size_t head_end = all.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return a;
  a.status_line = all.substr(0, line_end);
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nX", line_end is 15 and head_end is 21, so headers =
  // substr(17, 4) = "A: b" and the body is "X".
  a.headers = all.substr(line_end + 2, head_end - line_end - 2);
  a.body = all.substr(head_end + 4);
  return a;
}

void WriteQuietSettings(const std::string& dir, int http_port) {
  TOrdalisSettings settings;
  settings.SetDefaults();
  settings.http_port = static_cast<std::uint16_t>(http_port);
  // llNone keeps the service's log output off the screen, so console.txt stays small.
  settings.log_level_to_screen = llNone;
  WriteFile(dir + "/Ordalis.conf", ToJson(settings, true));
}

void WriteSettingsWithLocalOfd(const std::string& dir, std::uint16_t ofd_port, int http_port) {
  TOrdalisSettings settings;
  settings.SetDefaults();
  settings.http_port = static_cast<std::uint16_t>(http_port);
  settings.ofd_test.host = "127.0.0.1";
  settings.ofd_test.port = ofd_port;
  WriteFile(dir + "/Ordalis.conf", ToJson(settings, true));
}

std::pair<int, TJson> PostJson(int port, const std::string& path, const TJson& body,
                               const std::string& key) {
  const std::string text = body.dump();
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nConnection: close\r\n";
  if (!key.empty()) request += "Idempotency-Key: " + key + "\r\n";
  request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  const THttpAnswer a = RawHttp("127.0.0.1", port, request);
  // The status code is characters 9..11 of "HTTP/1.1 200 OK"; a short status line or a body that
  // is not JSON gives status 0 with a null body.
  if (a.status_line.size() < 12) return {0, nullptr};
  try {
    return {std::stoi(a.status_line.substr(9, 3)), TJson::parse(a.body)};
  } catch (...) {
    return {0, nullptr};
  }
}

TJson CashSaleBody(std::uint32_t ofd_id, int sum) {
  return test::CashSaleRequest("8462", ofd_id, sum);
}

}  // namespace ordalis::e2e
