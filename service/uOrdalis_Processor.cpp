// Creation and start of the processor, its settings, the OFD list and the database helpers.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "uClock.h"
#include "uDBUtils.h"
#include "uHttpServer.h"
#include "uKKM.h"
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPeerCipher.h"
#include "uPrinting.h"
#include "uUdpEndpoint.h"

namespace ordalis {

namespace {

// uname fills the kernel name, release and version fields; if the call fails the log shows
// "unknown" instead.
std::string OSVersionText() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

// ORDALIS_PEER_PASSWORD, else the first line of Ordalis.peer in the folder of the settings
// file (line end and surrounding blanks dropped); empty when neither gives one.
std::string GivenPeerPassword(const std::string& settings_file) {
  // Cuts the text at its first CR or LF, then strips spaces and tabs at both ends; text that is
  // all blanks gives an empty string. For example, "  secret \r\n" becomes "secret".
  auto trimmed = [](std::string text) {
    const std::size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
  };
  // The environment variable wins over the file, but only when it is non-empty after trimming; a
  // variable of blanks alone falls through to the file.
  if (const char* value = std::getenv(kPeerPasswordVariable)) {
    if (std::string password = trimmed(value); !password.empty()) return password;
  }
  // The file sits beside the settings file, which Create places in the current working directory.
  const auto file = std::filesystem::path(settings_file).parent_path() / kPeerPasswordFileName;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  // Only the first line counts. An empty or blank first line returns empty, and Create then falls
  // back to the default password.
  if (in && std::getline(in, line)) return trimmed(line);
  return "";
}

// The main thread serves its hand-offs while it waits for a thread that may need it.
void ServeWhileWaiting() {
  // Passed as the wait callback to the Stop and Drain calls. On the main thread each call serves
  // queued hand-offs for up to 5 ms, so a thread being stopped can still finish work it posted
  // there. Other threads only yield.
  if (IsMainThread())
    ServeMainThread(std::chrono::milliseconds(5));
  else
    std::this_thread::yield();
}

}  // namespace

TOrdalisProcessor::TOrdalisProcessor() = default;

// Teardown order: background work, then upload workers, then the HTTP server, then the print
// spooler, then the peer link. Each wait serves the main thread, because UDP reads are handed to
// it.
TOrdalisProcessor::~TOrdalisProcessor() {
  Log("TOrdalisProcessor.Destroy");
  StopBackgroundMonitor();
  StopPeerKeeper();
  WaitForUploadWorkers(true);
  // The server stops before the spooler drains, so requests can no longer queue new print jobs
  // once the drain has started.
  if (FServer) FServer->Stop(ServeWhileWaiting);
  FServer.reset();
  // Print jobs still queued log through this processor: they finish first.
  PrintSpooler().Drain(ServeWhileWaiting);
  // The UDP endpoint stops last; until then its datagrams are still posted to the main thread.
  if (FUDP) FUDP->Stop(ServeWhileWaiting);
  FUDP.reset();
}

// Both overloads write to the "Ordalis" log file.
void TOrdalisProcessor::Log(const std::string& text, TLogType type) {
  WriteLog(GetLogFileName("Ordalis"), text, type);
}

void TOrdalisProcessor::Log(const std::string& format, const TLogArgs& args, TLogType type) {
  WriteLog(GetLogFileName("Ordalis"), format, args, type);
}

// Replaces every setting, database connection settings included, with the defaults.
void TOrdalisProcessor::SetDefaultSettings() {
  FSettings.SetDefaults();
  Log("Default settings initiated.");
}

// Order matters here. The peer link and password are set up before the settings decision, because
// a slave receives its settings over the peer link, encrypted with that password.
void TOrdalisProcessor::Create() {
  SetDefaultLogFile(GetLogFileName("Ordalis"));
  FSettingsFileName = (std::filesystem::current_path() / kSettingsFileName).string();
  CreatePeerLink();

  // A group password given outside the settings file counts from the first start on: the
  // settings hand-over is encrypted with it.
  const std::string given_password = GivenPeerPassword(FSettingsFileName);
  FPeerPassword = given_password.empty() ? kDefaultPeerPassword : given_password;

  isMasterDataReceived = false;
  // A missing settings file makes this instance a slave that asks a peer for its settings.
  isSlave = !std::filesystem::exists(FSettingsFileName);
  if (isSlave) {
    WaitForMasterData();
  } else if (!SettingsLoadFromFile(FSettings, FSettingsFileName) || FSettings.db_driver.empty()) {
    SetDefaultSettings();
    SettingsSaveToFile(FSettings, FSettingsFileName);
  }
  // Password precedence: the environment variable or Ordalis.peer, then peer_password from the
  // settings, then the default. The result is written back into FSettings so the settings hold the
  // password in use.
  if (given_password.empty() && !FSettings.peer_password.empty())
    FPeerPassword = FSettings.peer_password;
  FSettings.peer_password = FPeerPassword;
  // A body limit of 0 in the settings means kDefaultHttpMaxBodySize.
  FMaxBodySize =
      FSettings.http_max_body_size == 0 ? kDefaultHttpMaxBodySize : FSettings.http_max_body_size;
  FMetricsAddresses = FSettings.metrics_addresses;

  FillOFDList();
  ApplyLogSettingsFromSettings();

  Log("TOrdalisProcessor.Create: [GUID] = " + InstanceGUID());
  Log("isSlave = %s", {std::string(BoolText(isSlave))});
  Log("Protocol version: %s", {std::string(kProtocolVersion)});
  for (const std::string& platform : GetPlatformNames()) Log("Platform: %s", {platform});
  Log("OS version: %s", {OSVersionText()});
  Log("Build configuration: %s", {std::string(kBuildConfiguration)});
  Log(std::string("OrdalisVersionName: ") + kOrdalisVersionName);
  Log("OrdalisVersionCode: " + std::to_string(kOrdalisVersionCode));

  FStarted = false;
  // HttpPort maps a port of 0 to 80.
  FhttpPort = FSettings.http_port;
  ClearBusyList();

  // The warning is logged on each Create while the group password equals the built-in default.
  if (FPeerPassword == kDefaultPeerPassword) {
    Log(std::string("WARNING! The peer link uses the public default group password: a settings "
                    "hand-over shows the database password to the whole local network. Set "
                    "peer_password in Ordalis.conf, and give new instances the same password "
                    "before their first start (") +
        kPeerPasswordVariable + " or the file " + kPeerPasswordFileName + ").");
  }

  // Create throws rather than returning when no OFD is listed, so the processor never starts
  // without one.
  if (FOFDList.empty()) throw EOrdalisError(rcOfdListIsEmpty);
  Log("TOrdalisProcessor.Create: OK");
}

// Datagrams on kPeerPort are handed to the main thread, so UDPRead runs there. A receiver is bound
// on each local address plus a broadcast receiver. A binding that throws is logged and skipped,
// and creation goes on with the bindings that worked.
void TOrdalisProcessor::CreatePeerLink() {
  FUDP = std::make_unique<TUdpEndpoint>(
      kPeerPort, [this](const std::string& data, const std::string& ip, std::uint16_t port) {
        RunOnMainThread([&] { UDPRead(data, ip, port); });
      });
  auto bind = [&](const std::string& address, bool broadcast) {
    try {
      if (broadcast)
        FUDP->AddBroadcastReceiver();
      else
        FUDP->AddBinding(address);
    } catch (const std::exception& e) {
      Log("UDP binding (%s:%d) exception: [%s] %s",
          {address, std::int64_t{kPeerPort}, ErrorClassName(e), std::string(e.what())}, ltError);
    }
  };
  for (const std::string& address : LocalAddresses()) bind(address, false);
  // For the broadcast receiver the address is used only in the log line.
  bind("255.255.255.255", true);
}

// Sends the request to the peers, then serves main-thread hand-offs until isMasterDataReceived
// turns true or 5 seconds pass.
void TOrdalisProcessor::WaitForMasterData() {
  // The peer's settings arrive through UDPRead, which the listener hands to this thread.
  FAwaitingSettings = true;
  DoRequestDataFromMasterHost();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!isMasterDataReceived) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so the whole wait stays at 5 s however many
    // hand-offs are served. If no answer comes, the loop ends at 5 s.
    if (left.count() <= 0) break;
    ServeMainThread(left);
  }
  FAwaitingSettings = false;
  // When no peer answers, this instance becomes a master with default settings. It writes them to
  // the file, so the next start finds a settings file and is not a slave.
  if (!isMasterDataReceived) {
    isSlave = false;
    SetDefaultSettings();
    SettingsSaveToFile(FSettings, FSettingsFileName);
  }
}

void TOrdalisProcessor::ApplyLogSettingsFromSettings() {
  TLogSettings s;
  s.screen = FSettings.log_level_to_screen;
  s.file = FSettings.log_level_to_file;
  s.graylog = FSettings.log_level_to_graylog;
  s.graylog_host = FSettings.graylog_host;
  s.graylog_port = FSettings.graylog_port;
  s.graylog_stream_name = FSettings.graylog_stream_name;
  ApplyLogSettings(s);
}

// The list is cleared first, so repeated calls do not add duplicates. Production is added first,
// and GetOFDByUID returns the first entry for an empty uid.
void TOrdalisProcessor::FillOFDList() {
  FOFDList.clear();
  // The proxy fields are filled, Base64-encoded, only when proxy_host is set; otherwise an empty
  // TProxyRecord is used.
  auto proxy_of = [](const TOfdEndpointSettings& e) {
    TProxyRecord p;
    if (!e.proxy_host.empty()) {
      p.host = Base64Encode(e.proxy_host);
      p.port = e.proxy_port;
      p.username = Base64Encode(e.proxy_username);
      p.password = Base64Encode(e.proxy_password);
    }
    return p;
  };
  const TOfdEndpointSettings& prod = FSettings.ofd_production;
  const TOfdEndpointSettings& test = FSettings.ofd_test;
  AddOFD(kProductionOfdUid, "Казахтелеком", prod.host, prod.port, "KTC", prod.consumer_address,
         proxy_of(prod));
  AddOFD(kTestOfdUid, "Казахтелеком - test", test.host, test.port, "KTC", test.consumer_address,
         proxy_of(test));
}

void TOrdalisProcessor::AddOFD(const std::string& uid, const std::string& name,
                               const std::string& host, std::uint16_t port,
                               const std::string& vendorIdPrefix,
                               const std::string& consumerAddress, const TProxyRecord& proxy) {
  TOfdRecord r;
  r.uid = uid;
  r.name = name;
  // The host is stored Base64-encoded, as the proxy fields are; the name, prefix and consumer
  // address are stored as given.
  r.host = Base64Encode(host);
  r.port = port;
  r.vendorIdPrefix = vendorIdPrefix;
  r.consumerAddress = consumerAddress;
  r.proxy = proxy;
  FOFDList.push_back(std::move(r));
}

// An empty uid returns the first entry, which is production. Otherwise the uids are compared
// ignoring ASCII case, and an unknown uid throws rcInvalidOfdUid. The record is returned by value.
TOfdRecord TOrdalisProcessor::GetOFDByUID(const std::string& uid) const {
  if (uid.empty()) {
    if (FOFDList.empty()) throw EOrdalisError(rcInvalidOfdUid);
    return FOFDList.front();
  }
  for (const TOfdRecord& r : FOFDList) {
    // Lengths are compared first because this std::equal overload reads uid only as far as r.uid's
    // length; without the check, "ab" would match "abc".
    if (r.uid.size() == uid.size() &&
        std::equal(r.uid.begin(), r.uid.end(), uid.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return r;
    }
  }
  throw EOrdalisError(rcInvalidOfdUid);
}

std::string TOrdalisProcessor::GetDBName(const std::string& Prefix) const {
  return ordalis::GetDBName(Prefix);
}

// A configured port of 0 means the HTTP default, 80.
int TOrdalisProcessor::HttpPort() const { return FhttpPort == 0 ? 80 : FhttpPort; }

// Returns false only when the database fails to start; later failures, such as a port that cannot
// be bound, throw instead. The administrator exists before the server opens. Start is called last,
// and FStarted becomes true only after it.
bool TOrdalisProcessor::Start() {
  Log("TOrdalisProcessor.Start");
  TDBSettings db;
  db.db_driver = FSettings.db_driver;
  db.db_host = FSettings.db_host;
  db.db_port = FSettings.db_port;
  db.db_username = FSettings.db_username;
  db.db_password = FSettings.db_password;
  db.db_name_ordalis = FSettings.db_name_ordalis;
  db.sqlite_key_constant = FSettings.db_sqlite_key_prefix;
  // A file name is given only for SQLite; other drivers connect to db_host and db_port.
  if (GetDBDriverByName(FSettings.db_driver) == dbSQLite) db.sqlite_file = GetDBName("ORDLS");
  if (!StartOrdalisDatabase(db)) return false;

  EnsureAdministrator();
  SetOfdMaxFrameBytes(FSettings.ofd_max_frame_bytes);

  PrepareHttpServer();
  Log("FServer prepared");

  DoNotifyAboutKKMStatus(0, 255);
  Log("DoNotifyAboutKKMStatus(0, 255) OK");
  Log("FreeDBConnection: OK");

  StartBackgroundMonitor();
  Log("StartBackgroundMonitor");
  StartPeerKeeper();

  FStartTime = Now();
  FServer->Start();
  FStarted = true;
  return true;
}

// Only the HTTP server stops here; the background monitor, peer keeper and UDP link run until the
// destructor.
bool TOrdalisProcessor::Stop() {
  if (FServer) FServer->Stop(ServeWhileWaiting);
  return true;
}

// If no operator with role "1" exists, one named "Administrator" is created with the configured
// PIN, or kDefaultAdminPin when none is set. The warning then checks whether an administrator
// still holds that PIN, so it also fires for an old administrator who never changed it.
void TOrdalisProcessor::EnsureAdministrator() {
  const std::string pin =
      FSettings.default_admin_pin.empty() ? kDefaultAdminPin : FSettings.default_admin_pin;
  TDBConnectionPtr connection = GetDBConnection();
  TKKMOperator admin;
  if (!DBOperatorGetByField(connection, admin, "role", "1", false)) {
    admin = TKKMOperator{};
    admin.name = "Administrator";
    admin.access_pin = pin;
    admin.role = lrAdministrator;
    DBOperatorSave(connection, admin, false);
  }
  // Every start reminds of a default code still in use: whoever read the manual knows it.
  TKKMOperator holder;
  if (DBOperatorGetByField(connection, holder, "access_pin", pin, false) &&
      holder.role == lrAdministrator) {
    Log("WARNING! The administrator \"%s\" has the default access code: change it.", {holder.name});
  }
  FreeDBConnection(connection);
}

// The three callbacks route requests, HTTP errors and exceptions to the processor. The body limit
// is set before binding to all interfaces, and a failed bind throws out of Start.
void TOrdalisProcessor::PrepareHttpServer() {
  FServer = std::make_unique<THttpServer>(
      [this](const httplib::Request& req, const THttpBody& body, httplib::Response& res) {
        OnHttpRequest(req, body, res);
      },
      [this](const httplib::Request& req, httplib::Response& res) { OnHttpError(req, res); },
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        OnHttpException(req, res, ep);
      });
  FServer->SetBodyLimit(FMaxBodySize);
  if (!FServer->Bind("0.0.0.0", HttpPort())) {
    throw EOrdalisError(rcUnknownResult, "cannot listen on port " + std::to_string(HttpPort()));
  }
}

// The clock counts as correct when the journal is empty or its newest request_date is not later
// than Now. For example, a newest row at 10:00:05 with Now at 10:00:03 gives false. Any exception
// is logged and also gives false.
bool TOrdalisProcessor::IsCorrectInternalDateTime() {
  try {
    TDBConnectionPtr connection = GetDBConnection();
    TDBQuery query(*connection);
    QueryOpen(query, "SELECT MAX(`request_date`) AS newest FROM `operations`");
    // "Now" is taken after the query: a row another register journaled while it ran is not
    // in the future.
    const bool ok =
        query.Eof() || query.FieldIsNull("newest") || query.FieldAsDateTime("newest") <= Now();
    FreeDBConnection(connection);
    return ok;
  } catch (const std::exception& e) {
    Log("IsCorrectInternalDateTime Exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
    return false;
  }
}

}  // namespace ordalis
