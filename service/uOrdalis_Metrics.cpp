// The paths beside the handler table, GET /metrics and GET /openapi.json, and the request
// figures of the front end.
//
// Both paths are read by machines, often every few seconds: they write no log lines and
// need no access code. /metrics may be limited to the addresses of the setting
// metrics_addresses.
#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>

#include "uClock.h"
#include "uDBUtils.h"
#include "uKKM.h"
#include "uMetrics.h"
#include "uOrdalis.h"

namespace ordalis {

namespace {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The queue of one register: its count and, when it has rows, its oldest request date
// (the same lookup the register makes, served by the journal's offline-queue index).
constexpr const char* kRegisterCountSQL = "SELECT COUNT(*) AS `registers` FROM `TKKMObject`";
constexpr const char* kQueueCountSQL =
    "SELECT COUNT(*) AS `documents` FROM `operations` WHERE (`kkm_id` = :p0) AND "
    "(`is_processed` = 0) AND (`is_offline` = 1)";
constexpr const char* kQueueOldestSQL =
    "SELECT `request_date` FROM `operations` WHERE (`kkm_id` = :p0) AND (`is_processed` = 0) "
    "AND (`is_offline` = 1) ORDER BY `request_date` LIMIT 1";

bool ParseIPv4(const std::string& text, std::uint32_t& address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

// `entry` is an address ("10.1.2.3") or a block ("10.0.0.0/8"); IPv4 only. An IPv6 peer
// matches an entry written exactly as its address.
bool AddressMatches(const std::string& entry, const std::string& peer) {
  if (entry == peer) return true;
  std::string base = entry;
  int prefix = 32;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    base = entry.substr(0, slash);
    try {
      std::size_t used = 0;
      prefix = std::stoi(entry.substr(slash + 1), &used);
      if (used != entry.size() - slash - 1 || prefix < 0 || prefix > 32) return false;
    } catch (...) {
      return false;
    }
  }
  std::uint32_t want = 0, got = 0;
  if (!ParseIPv4(base, want) || !ParseIPv4(peer, got)) return false;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (want & mask) == (got & mask);
}

void Answer(THttpResponse& response, int status, const std::string& body,
            const std::string& content_type) {
  response.Status = status;
  if (httplib::Response* res = response.Raw) {
    res->status = status;
    res->headers.erase("Content-Type");
    res->set_content(body, content_type);
  }
}

}  // namespace

TRequestMeter::~TRequestMeter() {
  int code = response_.ResultCode;
  if (code < 0) code = response_.Status == 200 ? rcOk : rcUnknownResult;
  MetricsObserveRequest(
      response_.Operation ? response_.Operation : "unknown", code,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

bool TOrdalisProcessor::ServeExtraPath(const THttpRequestView& request, THttpResponse& response) {
  if (request.Method != "GET") return false;
  if (request.Path == "/metrics") {
    bool allowed = FMetricsAddresses.empty();
    for (const std::string& entry : FMetricsAddresses)
      allowed = allowed || AddressMatches(entry, request.RemoteIP);
    if (!allowed) {
      TJson envelope = TJson::object();
      envelope["response_code"] = rcInvalidAccessCode;
      envelope["response_data"] = ResultCodeName(rcInvalidAccessCode);
      envelope["message"] = "";
      Answer(response, 403, DumpJson(envelope, true), "application/json");
      return true;
    }
    Answer(response, 200, MetricsPage(), kMetricsContentType);
    return true;
  }
  if (request.Path == "/openapi.json") {
    Answer(response, 200, DumpJson(OpenApiDocument(), true), "application/json");
    return true;
  }
  return false;
}

std::string TOrdalisProcessor::MetricsPage() {
  TScrapeFigures figures;
  figures.version_name = kOrdalisVersionName;
  figures.version_code = kOrdalisVersionCode;
  figures.protocol_version = kProtocolVersion;
  try {
    TDBConnectionPtr connection = GetDBConnection();
    // A scrape reads only the registers that may have a queue; the others count as online.
    TDBQuery stored(*connection);
    QueryOpen(stored, kRegisterCountSQL);
    const std::int64_t registers = stored.Eof() ? 0 : stored.FieldAsInt("registers");
    const TJson rows = LoadOfflineRegisterRows(*connection);
    const TDateTime now = Now();
    for (const TJson& row : rows) {
      TKKMRecord kkm;
      try {
        FromJsonObject(row, kkm);
      } catch (...) {
        continue;
      }
      if (kkm.is_offline) ++figures.registers_offline;
      TDBQuery count(*connection);
      QueryOpen(count, kQueueCountSQL, {TDBValue{TDBValue::vInt, kkm.ID, {}}});
      const std::int64_t documents = count.Eof() ? 0 : count.FieldAsInt("documents");
      if (documents <= 0) continue;
      TDBQuery oldest(*connection);
      QueryOpen(oldest, kQueueOldestSQL, {TDBValue{TDBValue::vInt, kkm.ID, {}}});
      TOfflineQueueFigure queue;
      queue.ofd_id = kkm.ofd_id;
      queue.documents = documents;
      if (!oldest.Eof())
        queue.oldest_age_seconds =
            static_cast<double>(now.Ms() - oldest.FieldAsDateTime("request_date").Ms()) / 1000.0;
      figures.offline_queues.push_back(queue);
    }
    figures.registers_online = std::max<std::int64_t>(0, registers - figures.registers_offline);
    FreeDBConnection(connection);
  } catch (const std::exception&) {
    // The registry's own figures are still worth a page; the gap shows as database_up 0.
    figures.database_ok = false;
    figures.registers_online = figures.registers_offline = 0;
    figures.offline_queues.clear();
  }
  return MetricsText(figures);
}

}  // namespace ordalis
