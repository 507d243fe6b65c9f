// What the people who run the service see of a register's offline queue: its figures in the
// register list, and warnings in the processor log before the 72-hour limit refuses
// receipts.
#include "uClock.h"
#include "uDBUtils.h"
#include "uJson.h"
#include "uOrdalis.h"

namespace ordalis {

namespace {

constexpr std::int64_t kOfflineLimitHours = 72;
// The processor log warns once per offline period when a register passes each of these.
constexpr std::int64_t kWarningHours[] = {24, 48, 68};

// The offline queue of a register: its rows waiting for delivery.
constexpr const char* kQueueFiguresSQL =
    "SELECT count(*) AS queued, MIN(`request_date`) AS oldest FROM `operations` WHERE "
    "(`kkm_id` = :p0) AND (`is_processed` = 0) AND (`is_offline` = 1)";

// The newest re-sent document the OFD refused for good (it left the queue with its
// refusal). Refused new documents are no part of the queue.
constexpr const char* kLastRefusalSQL =
    "SELECT `ID`, `response_date`, `ofd_result_code`, `ofd_result_text` FROM `operations` "
    "WHERE (`kkm_id` = :p0) AND (`is_processed` = 1) AND (`is_offline` = 1) AND "
    "(`ofd_result_code` <> 0) ORDER BY `response_date` DESC, `ID` DESC LIMIT 1";

TJson DateOrNull(TDateTime value) {
  if (value.Ms() <= 0) return nullptr;
  TJson out;
  json_detail::Write(out, value, false);
  return out;
}

}  // namespace

TJson TOrdalisProcessor::OfflineQueueOf(TDBConnection& Connection, const TJson& Row) {
  TJson queue = TJson::object();
  const TJson* id = FindKeyNoCase(Row, "ID");
  const std::int64_t kkm_id = id != nullptr && id->is_number() ? id->get<std::int64_t>() : 0;
  TDBQuery figures(Connection);
  QueryOpen(figures, kQueueFiguresSQL, {TDBValue{TDBValue::vInt, kkm_id, {}}});
  const std::int64_t count = figures.Eof() ? 0 : figures.FieldAsInt("queued");
  queue["count"] = count;
  queue["oldest"] = count > 0 && !figures.FieldIsNull("oldest")
                        ? DateOrNull(figures.FieldAsDateTime("oldest"))
                        : TJson(nullptr);
  // Receipts are refused 72 hours after the offline period began, until the queue is sent.
  TDateTime since;
  const TJson* offline = FindKeyNoCase(Row, "is_offline");
  const TJson* start = FindKeyNoCase(Row, "offline_start_date");
  if (offline != nullptr && offline->is_boolean() && offline->get<bool>() && start != nullptr &&
      start->is_string()) {
    try {
      json_detail::Read(*start, since, "offline_start_date");
    } catch (...) {
      since = TDateTime();
    }
  }
  queue["limit"] = since.Ms() > 0 ? DateOrNull(since.AddHours(kOfflineLimitHours)) : TJson(nullptr);
  TDBQuery refusal(Connection);
  QueryOpen(refusal, kLastRefusalSQL, {TDBValue{TDBValue::vInt, kkm_id, {}}});
  if (refusal.Eof()) {
    queue["last_refusal"] = nullptr;
  } else {
    queue["last_refusal"] = {
        {"transaction_id", refusal.FieldAsInt("ID")},
        {"date", refusal.FieldIsNull("response_date")
                     ? TJson(nullptr)
                     : DateOrNull(refusal.FieldAsDateTime("response_date"))},
        {"code", refusal.FieldAsInt("ofd_result_code")},
        {"text",
         refusal.FieldIsNull("ofd_result_text") ? "" : refusal.FieldAsText("ofd_result_text")}};
  }
  return queue;
}

void TOrdalisProcessor::WarnLongOffline(std::uint32_t ofd_id, TDateTime since) {
  if (since.Ms() <= 0) return;
  const std::int64_t hours = (Now().Ms() - since.Ms()) / 3600000;
  std::int64_t passed = 0;
  for (std::int64_t h : kWarningHours)
    if (hours >= h) passed = h;
  if (passed == 0) return;
  {
    std::lock_guard lock(FWarningMutex);
    auto& warned = FOfflineWarnings[ofd_id];
    if (warned.first == since.Ms() && warned.second >= passed) return;
    warned = {since.Ms(), passed};
  }
  Log("WARNING! KKM ofd_id=%d has been offline for more than %d hours (since %s): new fiscal "
      "documents are refused from %s until its offline queue has been sent",
      {std::int64_t{ofd_id}, passed, since.FormatLog(),
       since.AddHours(kOfflineLimitHours).FormatLog()},
      ltError);
}

}  // namespace ordalis
