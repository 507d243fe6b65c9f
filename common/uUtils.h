// Logging, the data folder and the per-process identity values.
//
// WriteLog may be called from any thread. The entry is time-stamped on the calling thread
// and written to its sinks (screen, file, Graylog) on the main thread; the call returns
// when the entry has been written. No sink failure ever reaches the caller.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ordalis {

enum TLogType : std::uint8_t { ltGeneral = 0, ltInfo = 1, ltError = 2 };
enum TLogLevel : std::uint8_t { llNone = 0, llErrors = 1, llAll = 2 };

// One printf-like argument: %s takes text, %d takes an integer.
using TLogArg = std::variant<std::string, std::int64_t>;
using TLogArgs = std::vector<TLogArg>;

void WriteLog(const std::string& FileName, const std::string& Data, TLogType LogType);
void WriteLog(const std::string& Data, TLogType LogType);  // to the default log file
// With empty Args the format is logged unchanged (a "%" is not interpreted).
void WriteLog(const std::string& FileName, const std::string& Format, const TLogArgs& Args,
              TLogType LogType);
void WriteLog(const std::string& Format, const TLogArgs& Args, TLogType LogType);

// printf-like formatting with %s and %d (and %%); used by WriteLog.
std::string FormatText(const std::string& Format, const TLogArgs& Args);

// data folder/LOGS/DateText/DateText_Name.log; DateText empty means today ("yyyy-mm-dd").
// Creates the date folder every time.
std::string GetLogFileName(const std::string& Name, const std::string& DateText = "");

// The folder "Nembra" beside the running executable; computed once, created if missing.
std::string GetDataDir();
// Tests and tools put the data folder elsewhere; call before the first GetDataDir().
void SetDataDir(const std::string& path);

// The default log file of the WriteLog forms without a file argument.
void SetDefaultLogFile(const std::string& FileName);
std::string DefaultLogFile();

struct TLogSettings {
  TLogLevel screen = llErrors;
  TLogLevel file = llAll;
  TLogLevel graylog = llAll;
  std::string graylog_host;
  std::uint16_t graylog_port = 0;
  std::string graylog_stream_name;
};
void ApplyLogSettings(const TLogSettings& settings);
TLogSettings CurrentLogSettings();

// 32 upper-case hex digits, computed once at start.
const std::string& InstanceGUID();
// The primary local IPv4 address (may be empty) and all local IPv4 addresses.
const std::string& LocalAddress();
const std::vector<std::string>& LocalAddresses();

// Display names of the platforms this build targets; never empty.
std::vector<std::string> GetPlatformNames();

}  // namespace ordalis
