// WriteLog and its three sinks. Everything below the hand-off runs on the main thread.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "uClock.h"
#include "uJson.h"
#include "uMainThread.h"
#include "uResultCodes.h"
#include "uUtils.h"

namespace ordalis {

namespace {

std::mutex g_settings_mutex;  // guards g_settings and g_default_log
TLogSettings g_settings;
std::string g_default_log;

// The GELF 1.1 message, keys in this order.
struct TGraylogPacket {
  std::string version = "1.1";
  std::string host;           // LocalAddress, or InstanceGUID when there is none
  std::string short_message;  // the line up to its first line break
  std::string full_message;   // the whole line
  std::uint8_t level = 6;     // syslog severity: 6 informational, 3 error
  std::string facility;       // graylog_stream_name
  static constexpr auto Fields() {
    using T = TGraylogPacket;
    return std::tuple{Field("version", &T::version),
                      Field("host", &T::host),
                      Field("short_message", &T::short_message),
                      Field("full_message", &T::full_message),
                      Field("level", &T::level),
                      Field("facility", &T::facility)};
  }
};

class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void WriteToScreen(const TLogSettings& s, TLogType type, const std::string& line) {
  if (!LogLevelAllows(s.screen, type)) return;
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void AppendToFile(const std::string& file_name, const std::string& text) {
  TFd fd(::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open the file");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write the file");
    }
    done += static_cast<size_t>(n);
  }
}

void WriteLogToFile(const TLogSettings& s, TLogType type, const std::string& file_name,
                    const std::string& line, TDateTime when) {
  if (!LogLevelAllows(s.file, type) || file_name.empty()) return;
  try {
    AppendToFile(file_name, line + "\r\n");
  } catch (const std::exception& e) {
    WriteToScreen(s, ltError,
                  "[" + when.FormatLog() + "]: WriteLogToFile exception [" + ErrorClassName(e) +
                      "][" + file_name + "]: " + e.what());
  }
}

void SendToGraylog(const TLogSettings& s, TLogType type, const std::string& line) {
  if (s.graylog_host.empty() || s.graylog_port == 0 || !LogLevelAllows(s.graylog, type)) return;
  try {
    TGraylogPacket packet;
    packet.host = LocalAddress().empty() ? InstanceGUID() : LocalAddress();
    packet.short_message = line.substr(0, line.find_first_of("\r\n"));
    packet.full_message = line;
    packet.level = type == ltError ? 3 : 6;
    packet.facility = s.graylog_stream_name;
    const std::string text = ToJson(packet, true);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(s.graylog_port);
    if (::getaddrinfo(s.graylog_host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> res(found, ::freeaddrinfo);
    TFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return;
    ::sendto(sock.get(), text.data(), text.size(), 0, res->ai_addr, res->ai_addrlen);
  } catch (...) {
    // Graylog is best effort: the entry is dropped for this sink.
  }
}

}  // namespace

bool LogLevelAllows(TLogLevel level, TLogType type) {
  switch (level) {
    case llAll:
      return true;
    case llErrors:
      return type != ltInfo;
    default:
      return false;
  }
}

std::string FormatText(const std::string& Format, const TLogArgs& Args) {
  if (Args.empty()) return Format;
  std::string out;
  out.reserve(Format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < Format.size(); ++i) {
    if (Format[i] == '%' && i + 1 < Format.size()) {
      const char c = Format[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((c == 's' || c == 'd') && next < Args.size()) {
        const TLogArg& a = Args[next++];
        if (auto* s = std::get_if<std::string>(&a)) {
          out += *s;
        } else {
          out += std::to_string(std::get<std::int64_t>(a));
        }
        ++i;
        continue;
      }
    }
    out += Format[i];
  }
  return out;
}

void WriteLog(const std::string& FileName, const std::string& Data, TLogType LogType) {
  const TDateTime when = Now();
  try {
    RunOnMainThread([&] {
      const TLogSettings s = CurrentLogSettings();
      const std::string line = "[" + when.FormatLog() + "]: " + Data;
      WriteToScreen(s, LogType, line);
      WriteLogToFile(s, LogType, FileName, line, when);
      SendToGraylog(s, LogType, line);
    });
  } catch (...) {
    // A sink failure never reaches the caller.
  }
}

void FlushLog() {}

void WriteLog(const std::string& Data, TLogType LogType) {
  WriteLog(DefaultLogFile(), Data, LogType);
}

void WriteLog(const std::string& FileName, const std::string& Format, const TLogArgs& Args,
              TLogType LogType) {
  WriteLog(FileName, FormatText(Format, Args), LogType);
}

void WriteLog(const std::string& Format, const TLogArgs& Args, TLogType LogType) {
  WriteLog(DefaultLogFile(), FormatText(Format, Args), LogType);
}

void SetDefaultLogFile(const std::string& FileName) {
  std::lock_guard lock(g_settings_mutex);
  g_default_log = FileName;
}

std::string DefaultLogFile() {
  std::lock_guard lock(g_settings_mutex);
  return g_default_log;
}

void ApplyLogSettings(const TLogSettings& settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = settings;
}

TLogSettings CurrentLogSettings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

}  // namespace ordalis
