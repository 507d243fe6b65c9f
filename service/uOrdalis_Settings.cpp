// The settings file "Ordalis.conf": indented JSON of TOrdalisSettings, UTF-8 without BOM,
// readable by its owner only because it holds the database password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "uOrdalis.h"

namespace ordalis {

// A missing file returns false without a log entry. Settings are assigned only after a successful
// parse, so a failed load leaves them unchanged.
bool SettingsLoadFromFile(TOrdalisSettings& settings, const std::string& aFileName) {
  if (!std::filesystem::exists(aFileName)) return false;
  try {
    std::ifstream in(aFileName, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + aFileName);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    // A UTF-8 byte order mark is dropped before parsing; the files this code writes have none.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    settings = ParseJson<TOrdalisSettings>(content);
    return true;
  } catch (const std::exception& e) {
    WriteLog(GetLogFileName("Ordalis"), "TOrdalisSettingsHelper.LoadFromFile exception: [%s] %s",
             {ErrorClassName(e), std::string(e.what())}, ltError);
    return false;
  }
}

// Writes a temporary file and renames it over the target, so readers see either the old file or
// the whole new one. On any failure the temporary file is removed and the old file stays intact.
bool SettingsSaveToFile(const TOrdalisSettings& settings, const std::string& aFileName) {
  try {
    const std::string text = ToJson(settings, true);
    const std::string temp = aFileName + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fchmod is needed because the mode given to open applies only when the file is created, not
    // when a leftover .tmp is reused.
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
      // Short writes are continued from where they stopped; a result of 0 or less ends the loop as
      // a failure.
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
    // A failed close also counts as a failed save, since buffered data may not have been written.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), aFileName.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace ordalis
