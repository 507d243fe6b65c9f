// Logging, the data folder and the per-process identity values.
//
// WriteLog may be called from any thread. The entry is time-stamped on the calling thread
// (from the process clock, uClock.h), its sinks are chosen by the levels in force, and it
// is queued for one writer thread that writes every entry in queue order; the caller does
// not wait for the disk (FlushLog waits). The entries of one file, and of the screen, keep
// the order in which they were logged. No sink failure ever reaches the caller.
//
// An entry becomes the line "[YYYY-MM-DD hh:nn:ss.zzz]: <text>" and goes, in this order, to
//   the screen   standard output, the line and "\n";
//   the file     appended with CR LF as UTF-8; the file is created when missing (also when
//                it disappears while the writer holds it open). A failure writes
//                "WriteLogToFile exception [class][file]: message" to the screen sink as an
//                error entry;
//   Graylog      one GELF 1.1 JSON object in one UDP datagram from a fresh socket, when the
//                host is set and the port is not 0; errors are ignored.
// Each sink has its own level: llNone drops everything, llErrors lets ltGeneral and ltError
// through, llAll lets everything through. Until settings are applied the levels are
// llErrors (screen), llAll (file), llAll (Graylog), and Graylog has no host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ordalis {

enum TLogType : std::uint8_t { ltGeneral = 0, ltInfo = 1, ltError = 2 };
enum TLogLevel : std::uint8_t { llNone = 0, llErrors = 1, llAll = 2 };

// Whether a sink of `level` writes an entry of `type`.
bool LogLevelAllows(TLogLevel level, TLogType type);

// One printf-like argument: %s takes text, %d takes an integer.
using TLogArg = std::variant<std::string, std::int64_t>;
using TLogArgs = std::vector<TLogArg>;

void WriteLog(const std::string& FileName, const std::string& Data, TLogType LogType);
void WriteLog(const std::string& Data, TLogType LogType);  // to the default log file
// With empty Args the format is logged unchanged (a "%" is not interpreted).
void WriteLog(const std::string& FileName, const std::string& Format, const TLogArgs& Args,
              TLogType LogType);
void WriteLog(const std::string& Format, const TLogArgs& Args, TLogType LogType);

// Several entries of one file that stay together: no other caller's entry comes between them.
void WriteLogLines(const std::string& FileName, const std::vector<std::string>& Lines,
                   TLogType LogType);
// Returns once every entry written before the call has reached its sinks.
void FlushLog();

// printf-like formatting with %s and %d (and %%); used by WriteLog.
std::string FormatText(const std::string& Format, const TLogArgs& Args);

// data folder/LOGS/DateText/DateText_Name.log; DateText empty means today ("yyyy-mm-dd")
// by the process clock. Creates the date folder (and missing parents) the first time it
// names it; the log writer makes a folder that has gone since again.
// Name must be letters, digits, "_" and "-" only and DateText must have the form
// dddd-dd-dd, so the path stays inside the data folder; anything else raises
// EOrdalisError(2, ...).
std::string GetLogFileName(const std::string& Name, const std::string& DateText = "");
// The same path under the same rules, without creating anything (for reading logs back).
std::string LogFilePath(const std::string& Name, const std::string& DateText = "");

// The storage log file "DataBase" with the date on which the process started; the name keeps
// that date for the life of the process.
std::string DataBaseLogFileName();

// The folder "Nembra" beside the running executable; computed once, created with its
// parents, cached. Thread-safe.
std::string GetDataDir();
// Tests and tools put the data folder elsewhere (created if missing); later GetDataDir()
// calls return `path`.
void SetDataDir(const std::string& path);

// The default log file of the WriteLog forms without a file argument. While it is empty
// those forms write to the screen and Graylog sinks only.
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

// 32 upper-case hex digits: MD5 of the ms since 1970 of the local start time followed by a
// random number; computed once.
const std::string& InstanceGUID();
// SHA-256 of the bytes as 64 upper-case hex digits.
std::string Sha256Hex(const std::string& text);
// The machine's IPv4 addresses in the order the network stack lists them, from interfaces
// that are up. Loopback addresses are left out unless the machine has no other IPv4 address
// (a private network namespace), so that peers and the start lines see a reachable address.
// LocalAddress() is the first of them, empty when there is none. Computed once.
const std::string& LocalAddress();
const std::vector<std::string>& LocalAddresses();

// How log lines write a Boolean: "True" or "False".
inline const char* BoolText(bool v) { return v ? "True" : "False"; }

// Base64 of the standard alphabet with padding, without line breaks. Decoding skips blanks
// and line breaks and raises EBase64Error on a character outside the alphabet, misplaced
// padding or a length that is not a multiple of four.
class EBase64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::string Base64Encode(std::string_view data);
std::string Base64Decode(std::string_view text);

enum PlatformVersionInt : std::uint8_t {
  pvAndroid,
  pvAndroid64,
  pvIOS,
  pvMACOS,
  pvMSWINDOWS,
  pvLINUX
};
// "ANDROID", "ANDROID64", "IOS", "MACOS", "MSWINDOWS", "LINUX".
const char* PlatformDisplayName(PlatformVersionInt platform);
// Display names of the platforms this build targets: {"LINUX"}; never empty ("UNKNOWN").
std::vector<std::string> GetPlatformNames();

}  // namespace ordalis
