// Start-up of the database: driver, connection definition, tables; the SQLite file choice.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "uClock.h"
#include "uDBUtils.h"
#include "uUtils.h"

namespace ordalis {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // An empty prefix never matches, so a call with an empty Prefix finds only the "ods" files;
  // bytes go through unsigned char so values above 127 never reach tolower as negatives.
  if (prefix.empty() || s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool EndsWithDb(std::string_view s) {
  // Needs at least one character before the extension, so a file named just ".db" is skipped;
  // ".DB" matches since case is ignored.
  return s.size() > 3 && StartsWithNoCase(s.substr(s.size() - 3), ".db");
}

}  // namespace

std::string GetDBName(const std::string& Prefix) {
  namespace fs = std::filesystem;
  const fs::path dir = GetDataDir();
  std::vector<std::string> names;
  std::error_code ec;
  // Any error opening or advancing the folder ends the scan quietly, so a missing data folder
  // yields a new file name, not an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!EndsWithDb(name) || !it->is_regular_file(ec)) continue;
    // Files this service made carry Prefix; "ods" names are kept being found as well.
    if (StartsWithNoCase(name, "ods") || StartsWithNoCase(name, Prefix)) names.push_back(name);
  }
  if (!names.empty()) {
    // Plain byte order, not case-insensitive: lowercase sorts after uppercase, so in descending
    // order an "ods..." file wins over an "ORDLS..." one.
    std::sort(names.begin(), names.end(), std::greater<>());
    return (dir / names.front()).string();
  }
  // Taking 25569 days off Now().Ms() gives the count since 1970 in local time that the declaration
  // describes for new names.
  const std::int64_t local_ms = Now().Ms() - 25569LL * TDateTime::kMsPerDay;
  return (dir / (Prefix + std::to_string(local_ms) + "V1.db")).string();
}

bool StartOrdalisDatabase(const TDBSettings& Settings) {
  const TDBDriverKind kind = GetDBDriverByName(Settings.db_driver);
  // Set before anything is prepared so the query helpers used later in start-up quote for this
  // driver.
  SetCurrentDBDriver(kind);
  WriteLog("Database driver: %s", TLogArgs{std::string(DBDriverDisplayName(kind))}, ltGeneral);

  bool prepared = false;
  switch (kind) {
    case dbSQLite: {
      const std::string file =
          Settings.sqlite_file.empty() ? GetDBName("ORDLS") : Settings.sqlite_file;
      prepared =
          PrepareDBConnection_SQLite(file, kOrdalisDBConnection, Settings.sqlite_key_constant);
      break;
    }
    case dbPostgreSQL:
      prepared =
          PrepareDBConnection_PG(Settings.db_name_ordalis, kOrdalisDBConnection, Settings.db_host,
                                 Settings.db_port, Settings.db_username, Settings.db_password);
      break;
    // dbMySQL lands here; an unknown name has already raised in GetDBDriverByName.
    default:
      prepared = PrepareDBConnection_MySQL(Settings.db_name_ordalis, kOrdalisDBConnection,
                                           Settings.db_host, Settings.db_port, Settings.db_username,
                                           Settings.db_password);
      break;
  }
  if (!prepared) return false;
  WriteLog("PrepareDBConnection: OK", ltGeneral);

  TDBConnectionPtr conn;
  // Opening here makes a bad server or key fail start-up rather than the first operation; the
  // driver's error is logged, then replaced by a generic db_error.
  try {
    conn = GetDBConnection(kOrdalisDBConnection);
    conn->Open();  // a server that is down, or a SQLite file with another key, fails here
  } catch (const std::exception& e) {
    WriteLog("GetDBConnection exception: [%s] %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltError);
    // conn is still empty when GetDBConnection itself raised; FreeDBConnection does nothing then.
    FreeDBConnection(conn);
    throw EOrdalisError(rcDBError, "db_error");
  }
  WriteLog("GetDBConnection: OK", ltGeneral);

  for (const char* table : {"TKKMObject", "TKKMOperator"}) {
    // false keeps the connection open for the next table and the journal check.
    if (!CreateTableForClass(conn, table, false)) {
      FreeDBConnection(conn);
      throw EOrdalisError(rcDBError, "db_error");
    }
    WriteLog(std::string("CreateTableForClass(") + table + "): OK", ltGeneral);
  }
  // Unlike a table failure, a failed journal check returns false instead of raising.
  if (!CheckOperationsTable(conn.get())) {
    FreeDBConnection(conn);
    return false;
  }
  WriteLog("CheckOperationsTable: OK", ltGeneral);
  FreeDBConnection(conn);
  return true;
}

}  // namespace ordalis
