// The register's construction and release, stored form, connection, idle time and log.
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "uClock.h"
#include "uKKM.h"
#include "uProtoJson.h"

namespace ordalis {

// Forwards to the message layer's name table, so the log shows the same command names that the
// protocol code uses.
std::string GetCommandTypeName(int Command) { return proto::message::GetCommandTypeName(Command); }

// Starts the idle clock at construction, so isIdle measures from the moment the object was made.
TKKMObject::TKKMObject() { ResetIdleTime(0); }

TKKMObject::~TKKMObject() {
  FOperationQueue.clear();
  try {
    // A failure here is logged, not rethrown, so destruction still reaches the save below and the
    // release of the connection.
    FSettleDurability.Wait();
  } catch (const std::exception& e) {
    WriteKKMLog("SaveResponse sync error [%s]: %s",
                TLogArgs{ErrorClassName(e), std::string(e.what())});
  }
  if (FDConnection) {
    // Documents stored the register with each step; only changes made outside them are
    // written here. A register whose state could not be written keeps its row as it is.
    try {
      // The row is written only when something changed since the last store and no earlier store
      // failed.
      if (!FStorageFailed && ChangedSinceStored()) DBObjectSave(FDConnection, this, true);
    } catch (...) {
      // DBObjectSave logs its own failures; the object is freed in any case.
    }
    // Reached whether the save returned or threw, so the connection is always handed back.
    FreeDBConnection(FDConnection);
  }
  reg_info.reset();
}

// ---------------------------------------------------------------------------------------
// Stored form

namespace {

// Writes the slots in index order, one number per slot, so the array's position is the operation.
TJson SumsToJson(const TSimpleNonNullableSum& sums) {
  TJson out = TJson::array();
  for (double v : sums) out.push_back(JsonNumber(v));
  return out;
}

// Parses into a zeroed temporary and copies it only at the end, so a bad element leaves `sums`
// untouched. Elements beyond the slot count are ignored and nulls stay zero: [1, null, 3] gives 1,
// 0, 3 and zeros in any further slots.
void SumsFromJson(const TJson& in, TSimpleNonNullableSum& sums, const char* name) {
  if (!in.is_array()) json_detail::Fail(name, "an array", in);
  TSimpleNonNullableSum read{};
  std::size_t i = 0;
  for (const TJson& element : in) {
    if (i >= read.size()) break;
    if (!element.is_null()) json_detail::Read(element, read[i], name);
    ++i;
  }
  sums = read;
}

// Reads the key `name` (any letter case) into `member` when present and not null.
template <class T>
void ReadKey(const TJson& object, const char* name, T& member) {
  // An absent or null key leaves `member` as it was, so a partial object overwrites only what it
  // names.
  const TJson* value = FindKeyNoCase(object, name);
  if (value != nullptr && !value->is_null()) json_detail::Read(*value, member, name);
}

template <class T>
TJson Json(const T& value, bool utc) {
  return ToJsonObject(value, utc);
}

}  // namespace

nlohmann::ordered_json TKKMObject::AsJSONObject(bool UniversalTime) const {
  const bool u = UniversalTime;
  // 34 is the number of members appended below; it should follow any member added or removed.
  TJson o = JsonObjectFor(34);
  AppendMember(o, "ID") = ID;
  // Derived from the serial number on each call; AssignFromJSON reads no such key, so it is never
  // stored back.
  AppendMember(o, "manufacture_date") = Json(manufacture_date(), u);
  // A register without registration data is written as null, which AssignFromJSON skips, keeping
  // whatever it holds.
  AppendMember(o, "reg_info") = reg_info ? TJson(proto::MessageToJson(*reg_info)) : TJson();
  AppendMember(o, "req_num") = req_num;
  AppendMember(o, "shift_document_number") = shift_document_number;
  AppendMember(o, "fr_shift_number") = fr_shift_number;
  AppendMember(o, "vendor_id") = vendor_id;
  AppendMember(o, "is_offline") = is_offline;
  AppendMember(o, "is_blocked") = is_blocked;
  AppendMember(o, "blocked_info") = blocked_info;
  AppendMember(o, "is_invalid_token") = is_invalid_token;
  AppendMember(o, "offline_start_date") = Json(offline_start_date, u);
  AppendMember(o, "offline_end_date") = Json(offline_end_date, u);
  AppendMember(o, "offline_ticket_number") = offline_ticket_number;
  AppendMember(o, "shift_state") = Json(shift_state, u);
  AppendMember(o, "shift_open_date") = Json(shift_open_date, u);
  AppendMember(o, "shift_close_date") = Json(shift_close_date, u);
  AppendMember(o, "cash_sum") = Json(cash_sum, u);
  AppendMember(o, "revenue") = Json(revenue, u);
  AppendMember(o, "non_nullable_sums") = SumsToJson(non_nullable_sums);
  AppendMember(o, "start_shift_non_nullable_sums") = SumsToJson(start_shift_non_nullable_sums);
  AppendMember(o, "ads_info") = Json(ads_info, u);
  AppendMember(o, "owner_id") = owner_id;
  AppendMember(o, "local_state") = Json(local_state, u);
  AppendMember(o, "ofd_id") = ofd_id;
  AppendMember(o, "ofd_token") = ofd_token;
  AppendMember(o, "ofd_uid") = ofd_uid;
  AppendMember(o, "local_name") = local_name;
  AppendMember(o, "use_software_vpn") = use_software_vpn;
  AppendMember(o, "printer") = Json(printer, u);
  AppendMember(o, "auto_withdraw_money") = auto_withdraw_money;
  AppendMember(o, "vat_certificate") = Json(vat_certificate, u);
  AppendMember(o, "custom_data") = Json(custom_data, u);
  AppendMember(o, "bindings") = Json(bindings, u);
  return o;
}

void TKKMObject::AssignFromJSON(const nlohmann::ordered_json& Object) {
  if (!Object.is_object()) json_detail::Fail("(root)", "an object", Object);
  ReadKey(Object, "ID", ID);
  // reg_info is parsed into a fresh object and swapped in only after parsing succeeds; a parse
  // error from the JSON library is re-raised as EJsonDeserializationError prefixed with "reg_info:
  // ".
  if (const TJson* v = FindKeyNoCase(Object, "reg_info"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) json_detail::Fail("reg_info", "an object", *v);
    auto info = std::make_unique<proto::service::TRegInfo>();
    try {
      proto::MessageFromJson(*info, *v);
    } catch (const nlohmann::json::exception& e) {
      throw EJsonDeserializationError(std::string("reg_info: ") + e.what());
    }
    reg_info = std::move(info);
  }
  ReadKey(Object, "req_num", req_num);
  ReadKey(Object, "shift_document_number", shift_document_number);
  ReadKey(Object, "fr_shift_number", fr_shift_number);
  ReadKey(Object, "vendor_id", vendor_id);
  ReadKey(Object, "is_offline", is_offline);
  ReadKey(Object, "is_blocked", is_blocked);
  ReadKey(Object, "blocked_info", blocked_info);
  ReadKey(Object, "is_invalid_token", is_invalid_token);
  ReadKey(Object, "offline_start_date", offline_start_date);
  ReadKey(Object, "offline_end_date", offline_end_date);
  ReadKey(Object, "offline_ticket_number", offline_ticket_number);
  ReadKey(Object, "shift_state", shift_state);
  ReadKey(Object, "shift_open_date", shift_open_date);
  ReadKey(Object, "shift_close_date", shift_close_date);
  ReadKey(Object, "cash_sum", cash_sum);
  ReadKey(Object, "revenue", revenue);
  // Both sum arrays go through SumsFromJson rather than ReadKey, so null elements and surplus
  // elements are handled as there.
  for (auto [name, sums] :
       {std::pair{"non_nullable_sums", &non_nullable_sums},
        std::pair{"start_shift_non_nullable_sums", &start_shift_non_nullable_sums}}) {
    const TJson* v = FindKeyNoCase(Object, name);
    if (v != nullptr && !v->is_null()) SumsFromJson(*v, *sums, name);
  }
  ReadKey(Object, "ads_info", ads_info);
  ReadKey(Object, "owner_id", owner_id);
  ReadKey(Object, "local_state", local_state);
  ReadKey(Object, "ofd_id", ofd_id);
  ReadKey(Object, "ofd_token", ofd_token);
  ReadKey(Object, "ofd_uid", ofd_uid);
  ReadKey(Object, "local_name", local_name);
  ReadKey(Object, "use_software_vpn", use_software_vpn);
  ReadKey(Object, "printer", printer);
  ReadKey(Object, "auto_withdraw_money", auto_withdraw_money);
  ReadKey(Object, "vat_certificate", vat_certificate);
  ReadKey(Object, "custom_data", custom_data);
  ReadKey(Object, "bindings", bindings);
}

// Returns an empty TDateTime when the serial has five characters or fewer, contains a non-digit
// after the prefix, or would overflow. For example, "ABCDE86400000" gives 86 400 000 ms, which is
// 2021-01-02 00:00:00.
TDateTime ManufactureDateOf(const std::string& SerialNumber) {
  // The serial number is a 5-character prefix followed by the milliseconds since
  // 2021-01-01 00:00:00 at which the register was made.
  if (SerialNumber.size() <= 5) return TDateTime();
  std::int64_t ms = 0;
  for (char c : SerialNumber.substr(5)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return TDateTime();
    const int d = c - '0';
    // Checks that ms * 10 + d still fits in int64 before computing it.
    if (ms > (std::numeric_limits<std::int64_t>::max() - d) / 10) return TDateTime();
    ms = ms * 10 + d;
  }
  const TDateTime base = TDateTime::FromParts(2021, 1, 1);
  // Checks that adding the offset to the base's own milliseconds cannot overflow.
  if (ms > std::numeric_limits<std::int64_t>::max() - base.Ms()) return TDateTime();
  return base.AddMs(ms);
}

// ---------------------------------------------------------------------------------------
// Connection, state, idle time, log

void TKKMObject::SetDBConnectionName(const std::string& AValue) {
  // Moves the idle start 20 000 s ahead, so isIdle stays false while the connection is being
  // obtained. Both paths put it back to now afterwards, including the path where GetDBConnection
  // throws.
  ResetIdleTime(20000);
  try {
    if (AValue.empty()) {
      // An empty name releases the connection. A non-empty name is used only when none is held; a
      // different name while connected keeps the current connection.
      FreeDBConnection(FDConnection);
    } else if (!FDConnection) {
      FDConnection = GetDBConnection(AValue);
    }
  } catch (...) {
    ResetIdleTime(0);
    throw;
  }
  ResetIdleTime(0);
}

void TKKMObject::SetLocalState(TKKMLocalState Value) {
  // The log line comes first, so it records the state being entered.
  WriteKKMLog("KKM lock state changed: %d", TLogArgs{static_cast<std::int64_t>(Value)});
  local_state = Value;
  ResetIdleTime(0);
}

void TKKMObject::ResetIdleTime(std::uint16_t ASeconds) {
  FIdleTimeStart.store(Now().AddSeconds(ASeconds).Ms());
}

bool TKKMObject::isIdle(std::int32_t AValue) const {
  // AValue is in milliseconds. After ResetIdleTime(0) at time t, isIdle(5000) becomes true from t
  // + 5000 ms; while the start lies in the future the difference is negative, and the result is
  // false for any non-negative AValue.
  return Now().Ms() - FIdleTimeStart.load() >= AValue;
}

void TKKMObject::WriteKKMLog(const std::string& Format, const TLogArgs& Args) {
  try {
    // The name is recomputed on each call because it depends on ofd_id, which AssignFromJSON can
    // change.
    FLogFileName = GetLogFileName("kkm_" + std::to_string(ofd_id));
  } catch (...) {
    // The previous name stays.
  }
  WriteLog(FLogFileName, Format, Args, ltInfo);
}

void TKKMObject::WriteKKMLog(const std::string& Text) { WriteKKMLog(Text, TLogArgs{}); }

}  // namespace ordalis
