// WriteLog and its three sinks.
//
// A caller formats its line, decides by the sink levels in force where it goes, and puts
// it on one process-wide queue; one writer thread takes the queue in batches and writes
// every entry to its sinks in queue order. So the lines of one file (and of the screen)
// keep the order in which they were logged, and a caller never waits for the disk, only
// for room in the queue when the writer has fallen kQueueLimitBytes behind. Woken by the
// first entry of an empty queue, the writer lets kGather pass before it takes the queue, so
// that under load one wake-up writes the lines of many requests (a flush cuts it short).
//
// The writer keeps the files it writes open while they are in use: before each batch it
// checks that the name still leads to the file it holds (a file moved or deleted meanwhile
// is made again, as an open per entry would), and it closes files idle for kIdleClose or
// beyond kOpenFiles. Everything the writer touches lives in one object that is never
// destroyed, so entries logged while the process ends are written or dropped, never crash.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "uClock.h"
#include "uJson.h"
#include "uResultCodes.h"
#include "uUtils.h"

namespace ordalis {

namespace {

// Entries waiting beyond this many bytes make their callers wait for the writer.
constexpr std::size_t kQueueLimitBytes = 64u << 20;
// Open files kept, and how long an unused one stays open.
constexpr std::size_t kOpenFiles = 256;
constexpr auto kIdleClose = std::chrono::seconds(2);
// How long the writer lets entries gather after the first one woke it.
constexpr auto kGather = std::chrono::milliseconds(5);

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
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(TFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One entry on its way to the sinks; where it goes was decided when it was logged.
struct TLogEntry {
  TLogType type = ltInfo;
  bool to_screen = false;
  std::string file;                             // empty: not to a file
  std::shared_ptr<const TLogSettings> graylog;  // null: not to Graylog
  std::string line;                             // "[time]: text"
  std::string failure_time;                     // the time text, for a failure line
  std::size_t bytes = 0;                        // what it holds, counted against the limit
};

// A file the writer holds open, and which file it is.
struct TOpenFile {
  TFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::steady_clock::time_point used;
};

class TLogCore {
 public:
  TLogCore() : settings_(std::make_shared<const TLogSettings>()) { SetLevels(*settings_); }

  // ---- settings (any thread)
  void Apply(const TLogSettings& s) {
    auto copy = std::make_shared<const TLogSettings>(s);
    std::lock_guard lock(settings_mu_);
    settings_ = std::move(copy);
    SetLevels(s);
  }
  TLogSettings Settings() {
    std::lock_guard lock(settings_mu_);
    return *settings_;
  }
  void SetDefaultFile(const std::string& name) {
    std::lock_guard lock(settings_mu_);
    default_file_ = name;
  }
  std::string DefaultFile() {
    std::lock_guard lock(settings_mu_);
    return default_file_;
  }

  // ---- producers (any thread)
  void Write(const std::string& file, const std::vector<std::string>& lines, TLogType type) {
    const bool screen = LogLevelAllows(Level(screen_level_), type);
    const bool to_file = !file.empty() && LogLevelAllows(Level(file_level_), type);
    const bool graylog =
        graylog_on_.load(std::memory_order_relaxed) && LogLevelAllows(Level(graylog_level_), type);
    if (!screen && !to_file && !graylog) return;
    const std::string time = Now().FormatLog();
    std::shared_ptr<const TLogSettings> target;
    if (graylog) {
      std::lock_guard lock(settings_mu_);
      target = settings_;
    }
    std::vector<TLogEntry> entries(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      TLogEntry& e = entries[i];
      e.type = type;
      e.to_screen = screen;
      if (to_file) e.file = file;
      e.graylog = target;
      e.failure_time = time;
      e.line = "[" + time + "]: " + lines[i];
      e.bytes = sizeof(TLogEntry) + e.line.size() + e.file.size();
    }
    Enqueue(entries);
  }

  void Flush() {
    std::unique_lock lock(mu_);
    if (!writer_.joinable()) return;
    const std::uint64_t target = enqueued_;
    ++flushing_;
    wake_.notify_one();
    drained_.wait(lock, [&] { return written_ >= target; });
    --flushing_;
  }

 private:
  static TLogLevel Level(const std::atomic<std::uint8_t>& a) {
    return static_cast<TLogLevel>(a.load(std::memory_order_relaxed));
  }
  void SetLevels(const TLogSettings& s) {
    screen_level_ = s.screen;
    file_level_ = s.file;
    graylog_level_ = s.graylog;
    graylog_on_ = !s.graylog_host.empty() && s.graylog_port != 0;
  }

  void Enqueue(std::vector<TLogEntry>& entries) {
    std::unique_lock lock(mu_);
    if (!writer_.joinable()) {
      writer_ = std::thread([this] { Run(); });
      // The last entries reach their sinks before the process is gone.
      std::atexit([] { FlushLog(); });
    }
    if (queued_bytes_ >= kQueueLimitBytes) {
      ++flushing_;  // the writer takes the queue at once
      wake_.notify_one();
      drained_.wait(lock, [&] { return queued_bytes_ < kQueueLimitBytes; });
      --flushing_;
    }
    const bool was_empty = queue_.empty();
    for (TLogEntry& e : entries) {
      queued_bytes_ += e.bytes;
      queue_.push_back(std::move(e));
      ++enqueued_;
    }
    if (was_empty) wake_.notify_one();
  }

  // ---- the writer thread
  void Run() {
    std::vector<TLogEntry> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kIdleClose, [&] { return !queue_.empty(); });
      if (queue_.empty()) {
        lock.unlock();
        CloseIdleFiles();
        lock.lock();
        continue;
      }
      wake_.wait_for(lock, kGather, [&] { return flushing_ > 0; });
      batch.swap(queue_);
      lock.unlock();
      WriteBatch(batch);
      std::size_t bytes = 0;
      for (const TLogEntry& e : batch) bytes += e.bytes;
      const std::size_t taken = batch.size();
      batch.clear();
      lock.lock();
      written_ += taken;
      queued_bytes_ -= bytes;
      drained_.notify_all();
    }
  }

  void WriteBatch(const std::vector<TLogEntry>& batch) {
    std::string screen;
    // Per file, its lines in queue order and how many entries they are.
    std::map<std::string, std::pair<std::string, int>> files;
    std::map<std::string, bool> usable;  // whether the file could be opened in this batch
    for (const TLogEntry& e : batch) {
      if (e.to_screen) screen.append(e.line).push_back('\n');
      if (!e.file.empty()) {
        auto [it, first] = usable.try_emplace(e.file, false);
        if (first || !it->second) it->second = OpenForBatch(e, screen);
        if (it->second) {
          auto& [text, count] = files[e.file];
          text.append(e.line).append("\r\n");
          ++count;
        }
      }
      if (e.graylog) SendToGraylog(*e.graylog, e.type, e.line);
    }
    if (!screen.empty()) WriteScreen(screen);
    for (auto& [name, content] : files) AppendToFile(name, content.first, content.second);
  }

  // Makes sure `e.file` is open and is the file its name leads to; on failure writes the
  // failure line to the screen text (when the screen takes errors) and gives false.
  bool OpenForBatch(const TLogEntry& e, std::string& screen) {
    try {
      struct stat by_name {};
      auto it = open_.find(e.file);
      if (it != open_.end()) {
        if (::stat(e.file.c_str(), &by_name) == 0 && by_name.st_dev == it->second.dev &&
            by_name.st_ino == it->second.ino) {
          it->second.used = std::chrono::steady_clock::now();
          return true;
        }
        open_.erase(it);
      }
      TFd fd(::open(e.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      if (fd.get() < 0 && errno == ENOENT) {
        // The date folder was made once when the name was given out; it has gone since.
        const std::size_t slash = e.file.rfind('/');
        std::error_code ec;
        if (slash != std::string::npos && slash > 0)
          std::filesystem::create_directories(e.file.substr(0, slash), ec);
        fd = TFd(::open(e.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      }
      if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open the file");
      struct stat opened {};
      ::fstat(fd.get(), &opened);
      if (open_.size() >= kOpenFiles) CloseLeastUsed();
      TOpenFile& f = open_[e.file];
      f.fd = std::move(fd);
      f.dev = opened.st_dev;
      f.ino = opened.st_ino;
      f.used = std::chrono::steady_clock::now();
      return true;
    } catch (const std::exception& ex) {
      ReportFileFailure(e.file, e.failure_time, ex, screen);
      return false;
    }
  }

  void ReportFileFailure(const std::string& file, const std::string& time, const std::exception& ex,
                         std::string& screen) {
    if (!LogLevelAllows(Level(screen_level_), ltError)) return;
    screen += "[" + time + "]: WriteLogToFile exception [" + ErrorClassName(ex) + "][" + file +
              "]: " + ex.what() + "\n";
  }

  void AppendToFile(const std::string& name, const std::string& text, int entries) {
    auto it = open_.find(name);
    if (it == open_.end()) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(it->second.fd.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::system_error ex(errno, std::generic_category(), "cannot write the file");
        open_.erase(it);
        std::string screen;
        const std::string time = Now().FormatLog();
        for (int i = 0; i < entries; ++i) ReportFileFailure(name, time, ex, screen);
        WriteScreen(screen);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  void CloseLeastUsed() {
    auto oldest = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest != open_.end()) open_.erase(oldest);
  }

  void CloseIdleFiles() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = open_.begin(); it != open_.end();) {
      if (now - it->second.used >= kIdleClose)
        it = open_.erase(it);
      else
        ++it;
    }
  }

  static void WriteScreen(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  static void SendToGraylog(const TLogSettings& s, TLogType type, const std::string& line) {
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
      if (::getaddrinfo(s.graylog_host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return;
      std::unique_ptr<addrinfo, void (*)(addrinfo*)> res(found, ::freeaddrinfo);
      TFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (sock.get() < 0) return;
      ::sendto(sock.get(), text.data(), text.size(), 0, res->ai_addr, res->ai_addrlen);
    } catch (...) {
      // Graylog is best effort: the entry is dropped for this sink.
    }
  }

  // Settings: the levels are read by every caller without a lock.
  std::mutex settings_mu_;                        // guards settings_ and default_file_
  std::shared_ptr<const TLogSettings> settings_;  // the Graylog target of new entries
  std::string default_file_;
  std::atomic<std::uint8_t> screen_level_{llErrors}, file_level_{llAll}, graylog_level_{llAll};
  std::atomic<bool> graylog_on_{false};

  // The queue.
  std::mutex mu_;                    // guards everything down to writer_
  std::condition_variable wake_;     // an entry arrived
  std::condition_variable drained_;  // a batch was written
  std::vector<TLogEntry> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t enqueued_ = 0, written_ = 0;
  int flushing_ = 0;  // callers waiting for the queue to be written
  std::thread writer_;  // started by the first entry, never joined

  // Only the writer thread touches these.
  std::map<std::string, TOpenFile> open_;
};

TLogCore& Core() {
  static TLogCore* core = new TLogCore();  // never destroyed: see the file comment
  return *core;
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
  std::size_t room = Format.size();
  for (const TLogArg& a : Args) {
    const auto* s = std::get_if<std::string>(&a);
    room += s != nullptr ? s->size() : 20;
  }
  std::string out;
  out.reserve(room);
  std::size_t next = 0;
  // The text between placeholders is copied in one piece.
  for (std::size_t i = 0; i < Format.size();) {
    const std::size_t mark = Format.find('%', i);
    if (mark == std::string::npos || mark + 1 >= Format.size()) {
      out.append(Format, i, std::string::npos);
      break;
    }
    out.append(Format, i, mark - i);
    const char c = Format[mark + 1];
    if (c == '%') {
      out += '%';
    } else if ((c == 's' || c == 'd') && next < Args.size()) {
      const TLogArg& a = Args[next++];
      if (auto* s = std::get_if<std::string>(&a)) {
        out += *s;
      } else {
        out += std::to_string(std::get<std::int64_t>(a));
      }
    } else {
      // Not a placeholder: the '%' stays, and the next character is read as usual.
      out += '%';
      i = mark + 1;
      continue;
    }
    i = mark + 2;
  }
  return out;
}

void WriteLog(const std::string& FileName, const std::string& Data, TLogType LogType) {
  WriteLogLines(FileName, {Data}, LogType);
}

void WriteLogLines(const std::string& FileName, const std::vector<std::string>& Lines,
                   TLogType LogType) {
  try {
    Core().Write(FileName, Lines, LogType);
  } catch (...) {
    // A sink failure never reaches the caller.
  }
}

void FlushLog() { Core().Flush(); }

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

void SetDefaultLogFile(const std::string& FileName) { Core().SetDefaultFile(FileName); }

std::string DefaultLogFile() { return Core().DefaultFile(); }

void ApplyLogSettings(const TLogSettings& settings) { Core().Apply(settings); }

TLogSettings CurrentLogSettings() { return Core().Settings(); }

}  // namespace ordalis
