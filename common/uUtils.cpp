// Provisional implementation: screen sink only. Replaced by the full logging module.
#include "uUtils.h"

#include <cstdio>

#include "uClock.h"
#include "uMainThread.h"

namespace ordalis {

namespace {
// GetDataDir returns this text unchanged, and SetDataDir replaces it.
std::string g_data_dir = "Nembra";
// Empty until SetDefaultLogFile; the file-less WriteLog forms pass it through.
std::string g_default_log;
TLogSettings g_settings;
}  // namespace

std::string FormatText(const std::string& Format, const TLogArgs& Args) {
  // With no arguments the format is returned verbatim, so "%" and "%%" stay literal.
  if (Args.empty()) return Format;
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < Format.size(); ++i) {
    if (Format[i] == '%' && i + 1 < Format.size()) {
      char c = Format[i + 1];
      if (c == '%') { out += '%'; ++i; continue; }
      // The letter does not check the argument's type: "%s" and "%d" both take the next argument
      // in order. Example: "%s=%d%%" with {"n", 5} gives "n=5%".
      if ((c == 's' || c == 'd') && next < Args.size()) {
        const TLogArg& a = Args[next++];
        if (auto* s = std::get_if<std::string>(&a)) out += *s;
        else out += std::to_string(std::get<std::int64_t>(a));
        ++i;
        continue;
      }
    }
    // Copied literally: other letters, a trailing lone "%", and a specifier left over after the
    // arguments run out. Example: "%d %d" with {1} gives "1 %d".
    out += Format[i];
  }
  return out;
}

void WriteLog(const std::string& FileName, const std::string& Data, TLogType LogType) {
  (void)FileName;
  // The time is read on the calling thread, so the stamp is that of the call, not of printing.
  TDateTime when = Now();
  RunOnMainThread([&] {
    // Only the entry type is checked here: ltInfo is dropped, and ltGeneral and ltError always
    // print, whatever the levels in g_settings.
    if (LogType == ltInfo) return;
    std::printf("[%s]: %s\n", when.FormatLog().c_str(), Data.c_str());
  });
}
void WriteLog(const std::string& Data, TLogType LogType) { WriteLog(g_default_log, Data, LogType); }
void WriteLog(const std::string& FileName, const std::string& Format, const TLogArgs& Args,
              TLogType LogType) {
  WriteLog(FileName, FormatText(Format, Args), LogType);
}
void WriteLog(const std::string& Format, const TLogArgs& Args, TLogType LogType) {
  WriteLog(g_default_log, FormatText(Format, Args), LogType);
}
std::string GetLogFileName(const std::string& Name, const std::string& DateText) {
  std::string d = DateText.empty() ? Now().FormatDate() : DateText;
  // Example: Name "Api" with DateText D gives "<data dir>/LOGS/D/D_Api.log".
  return GetDataDir() + "/LOGS/" + d + "/" + d + "_" + Name + ".log";
}
std::string GetDataDir() { return g_data_dir; }
void SetDataDir(const std::string& path) { g_data_dir = path; }
void SetDefaultLogFile(const std::string& FileName) { g_default_log = FileName; }
std::string DefaultLogFile() { return g_default_log; }
void ApplyLogSettings(const TLogSettings& settings) { g_settings = settings; }
TLogSettings CurrentLogSettings() { return g_settings; }
const std::string& InstanceGUID() { static std::string g(32, '0'); return g; }
const std::string& LocalAddress() { static std::string a; return a; }
const std::vector<std::string>& LocalAddresses() { static std::vector<std::string> v; return v; }
std::vector<std::string> GetPlatformNames() { return {"LINUX"}; }

}  // namespace ordalis
