// The data folder and the names of the log files.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "uClock.h"
#include "uResultCodes.h"
#include "uUtils.h"

namespace ordalis {

namespace {

std::mutex g_dir_mutex;                               // guards g_data_dir
std::string g_data_dir;                               // empty until computed or set
std::atomic<std::uint64_t> g_data_dir_generation{0};  // counts SetDataDir calls

// The date of the process start, fixed when the module is loaded. Read from the system
// clock: the process clock may not be constructed yet during static initialisation.
const std::string& StartDateText() {
  static const std::string date =
      TDateTime::FromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())
          .FormatDate();
  return date;
}
[[maybe_unused]] const bool g_start_date_taken = !StartDateText().empty();

std::string ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

bool IsLogNamePart(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsDateText(const std::string& text) {
  if (text.size() != 10) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string GetDataDir() {
  std::lock_guard lock(g_dir_mutex);
  if (g_data_dir.empty()) {
    g_data_dir = (std::filesystem::path(ExecutableDir()) / "Nembra").string();
    std::error_code ec;
    std::filesystem::create_directories(g_data_dir, ec);
  }
  return g_data_dir;
}

void SetDataDir(const std::string& path) {
  std::lock_guard lock(g_dir_mutex);
  g_data_dir = path;
  ++g_data_dir_generation;
  std::error_code ec;
  std::filesystem::create_directories(g_data_dir, ec);
}

std::string LogFilePath(const std::string& Name, const std::string& DateText) {
  const std::string date = DateText.empty() ? Now().FormatDate() : DateText;
  if (!IsLogNamePart(Name)) throw EOrdalisError(rcInvalidFields, "invalid log name: " + Name);
  if (!IsDateText(date)) throw EOrdalisError(rcInvalidFields, "invalid log date: " + date);
  return GetDataDir() + "/LOGS/" + date + "/" + date + "_" + Name + ".log";
}

std::string GetLogFileName(const std::string& Name, const std::string& DateText) {
  // Every log line asks for today's file: a thread keeps the answer for the current second,
  // the only span in which the date cannot change.
  struct TRecent {
    std::int64_t second = -1;
    std::uint64_t dir_generation = 0;
    std::string path;
  };
  thread_local std::unordered_map<std::string, TRecent> recent;
  std::int64_t second = -1;
  const std::uint64_t generation = g_data_dir_generation.load();
  std::string date = DateText;
  if (date.empty()) {
    const TDateTime now = Now();
    second = now.Ms() / 1000;
    auto it = recent.find(Name);
    if (it != recent.end() && it->second.second == second &&
        it->second.dir_generation == generation)
      return it->second.path;
    date = now.FormatDate();
  }
  std::string path = LogFilePath(Name, date);
  // Each folder is made once per process; the log writer makes it again when it has gone.
  static std::mutex made_mutex;
  static std::unordered_set<std::string> made;
  std::string dir = path.substr(0, path.rfind('/'));
  std::lock_guard lock(made_mutex);
  if (made.count(dir) == 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (made.size() >= 64) made.clear();
    made.insert(std::move(dir));
  }
  if (second >= 0) {
    if (recent.size() >= 64) recent.clear();
    recent[Name] = TRecent{second, generation, path};
  }
  return path;
}

std::string DataBaseLogFileName() { return GetLogFileName("DataBase", StartDateText()); }

}  // namespace ordalis
