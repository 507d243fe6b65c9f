// Registers: taking one for a piece of work and giving it back, the ownership rule, the
// binding lists, and the register administration handlers.
#include <algorithm>

#include "uClock.h"
#include "uDBUtils.h"
#include "uGraphicsUtils.h"
#include "uGraphics_KKMInfo.h"
#include "uJson.h"
#include "uKKM.h"
#include "uOrdalis.h"
#include "uPrinting.h"

namespace ordalis {

namespace {

// One budget for both waits in GetKKM: the in-process hold gets the whole limit, and the database
// lock must be taken before the same limit, counted from the start.
constexpr auto kBusyWaitLimit = std::chrono::milliseconds(20000);

// The integer member `name` of a request body; 0 when the body does not parse, lacks the
// member or holds something else there.
std::int64_t RequestInteger(const std::string& body, const char* name) {
  // Only integral JSON numbers count, so "ofd_id": 7.0 or "7" yields 0. An unsigned value above
  // the int64 range wraps negative through the cast, and DeleteKKM then rejects it as not
  // positive.
  try {
    TJson request = ParseJsonText(body);
    if (!request.is_object()) return 0;
    const TJson* value = FindKeyNoCase(request, name);
    if (value == nullptr) return 0;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
  } catch (...) {
  }
  return 0;
}

// A missing, non-string or unparseable member gives the empty string, which GetVendorId passes on
// to GetOFDByUID unchanged.
std::string RequestString(const std::string& body, const char* name) {
  try {
    TJson request = ParseJsonText(body);
    if (!request.is_object()) return {};
    const TJson* value = FindKeyNoCase(request, name);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  } catch (...) {
  }
  return {};
}

bool Contains(const std::vector<std::int64_t>& list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Removes only the first key that matches in any letter case. It returns at once because erase
// invalidates the iterator the loop is using.
void EraseKeyNoCase(TJson& object, const char* key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualNoCase(it.key(), key)) {
      object.erase(it);
      return;
    }
  }
}

// The public fields of a JSON object (any letter case of the keys), under their own names.
TJson PublicKKMFields(const TJson& object) {
  // Keys come out in the canonical spelling of SaveKKMFields, so "OFD_ID" in the input becomes
  // "ofd_id". Any member not in that list, such as owner_id or req_num, is dropped.
  TJson out = TJson::object();
  for (const char* name : TOrdalisProcessor::SaveKKMFields()) {
    const TJson* value = FindKeyNoCase(object, name);
    if (value != nullptr) out[name] = *value;
  }
  return out;
}

// `a` is taken by value, so the caller's list is untouched. Duplicates from the two lists are
// kept.
std::vector<std::int64_t> Joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stored operators that may have to follow a change of the register's bindings: those it
// lists and those that list it. The connection stays open; raises EDBError.
std::vector<TKKMOperator> OperatorsOfKKM(TDBConnection& connection, const TKKMObject& kkm) {
  // The union covers both directions of repair: operators the register now binds but that may not
  // list it yet, and operators that list it but may no longer be bound.
  return ReadOperators(DBLoadObjectRows(
      connection, "TKKMOperator",
      Joined(kkm.bindings, DBFindRowIDsListing(connection, "TKKMOperator", kkm.ID))));
}

// The stored register rows `op` may see (owned, listing him, or listed by him), ascending
// by key; with an ofd_id other than 0 only the rows of that ofd_id.
TJson VisibleKKMRows(TDBConnection& connection, const TKKMOperator& op, std::int64_t ofd_id) {
  std::vector<std::int64_t> ids;
  // With an ofd_id, every row of that ofd_id is a candidate, and visibility is decided row by row
  // below. Without one, only rows tied to the operator are loaded.
  if (ofd_id != 0) {
    ids = DBFindRowIDs(connection, kKKMClassName, "ofd_id", TDBValue{TDBValue::vInt, ofd_id, {}});
  } else {
    ids = Joined(
        DBFindRowIDs(connection, kKKMClassName, "owner_id", TDBValue{TDBValue::vInt, op.id, {}}),
        DBFindRowIDsListing(connection, kKKMClassName, op.id));
    ids = Joined(std::move(ids), op.bindings);
  }
  TJson visible = TJson::array();
  for (TJson& row : DBLoadObjectRows(connection, kKKMClassName, std::move(ids))) {
    TKKMRecord kkm;
    try {
      // A row that does not convert to a register is left out of the list rather than failing the
      // whole answer.
      FromJsonObject(row, kkm);
    } catch (...) {
      continue;
    }
    if (ofd_id != 0 && ofd_id != kkm.ofd_id) continue;
    if (kkm.owner_id == op.id || Contains(kkm.bindings, op.id) || Contains(op.bindings, kkm.ID))
      visible.push_back(std::move(row));
  }
  return visible;
}

}  // namespace

const std::vector<const char*>& TOrdalisProcessor::SaveKKMFields() {
  // A function-local static is built once, and its initialisation is thread-safe in C++11. These
  // are the only names PublicKKMFields lets a caller set.
  static const std::vector<const char*> fields = {
      "local_state",     "ofd_id",           "ofd_token", "ofd_uid",
      "local_name",      "use_software_vpn", "printer",   "auto_withdraw_money",
      "vat_certificate", "custom_data",      "bindings"};
  return fields;
}

// ---------------------------------------------------------------------------------------
// Taking and releasing

std::unique_ptr<TKKMObject> TOrdalisProcessor::GetKKM(std::uint32_t ofd_id, bool KeepWhenMissing) {
  // The deadline is fixed before TakeKKM. If the in-process wait uses 15 s of the 20 s, TakeDBLock
  // has at most about 5 s left.
  const auto deadline = std::chrono::steady_clock::now() + kBusyWaitLimit;
  // Nothing is held yet on this failure, so it throws without releasing anything.
  if (!TakeKKM(ofd_id, kBusyWaitLimit)) {
    throw EOrdalisError(rcKKMIsBusyTooLong, ResultCodeName(rcKKMIsBusyTooLong));
  }
  std::unique_ptr<TKKMObject> kkm;
  try {
    // Instances that cannot hear each other meet here: the lock in the database server.
    if (!TakeDBLock(ofd_id, deadline)) {
      throw EOrdalisError(rcKKMIsBusyTooLong, ResultCodeName(rcKKMIsBusyTooLong));
    }
    TJson row;
    std::string text;
    bool found = false;
    {
      // The connection's lifetime ends with this block, before the register object is built.
      TDBConnectionPtr connection = GetDBConnection();
      found = DBFindKKMRow(*connection, ofd_id, row, &text);
    }
    if (found) {
      kkm = std::make_unique<TKKMObject>();
      kkm->AssignFromJSON(row);
      kkm->MarkStored(std::move(text));
      // Naming the connection makes the register store itself when destroyed; see ReleaseKKM.
      kkm->SetDBConnectionName(kOrdalisDBConnection);
      try {
        kkm->SetOFD(GetOFDByUID(kkm->ofd_uid));
      } catch (...) {
        // A register whose OFD is not in the list works without one.
      }
    }
  } catch (...) {
    // Whatever failed, the register must not stay held by this instance.
    if (kkm) kkm->SetDBConnectionName("");
    kkm.reset();
    ReleaseKKMHold(ofd_id);
    throw;
  }
  // With KeepWhenMissing the hold stays on a register that has no row, and the caller must release
  // it later. SaveKKM does this.
  if (!kkm && !KeepWhenMissing) ReleaseKKMHold(ofd_id);
  return kkm;
}

bool TOrdalisProcessor::TakeDBLock(std::uint32_t ofd_id,
                                   std::chrono::steady_clock::time_point deadline) {
  // An ofd_id of 0, or a database without register locks, relies on the in-process hold alone.
  if (ofd_id == 0 || !DBHasRegisterLocks()) return true;
  std::shared_ptr<TDBRegisterLock> lock =
      TDBRegisterLock::Take(kOrdalisDBConnection, ofd_id, deadline);
  if (!lock) return false;
  std::lock_guard guard(FDBLocksMutex);
  // The lock lives in FDBLocks until ReleaseKKMHold takes it out. A second lock stored under the
  // same ofd_id replaces the first.
  FDBLocks[ofd_id] = std::move(lock);
  return true;
}

void TOrdalisProcessor::ReleaseKKMHold(std::uint32_t ofd_id) {
  std::shared_ptr<TDBRegisterLock> lock;
  {
    // The lock is moved out under the mutex, so the possibly slow release in the server happens
    // after the mutex is given up.
    std::lock_guard guard(FDBLocksMutex);
    auto it = FDBLocks.find(ofd_id);
    if (it != FDBLocks.end()) {
      lock = std::move(it->second);
      FDBLocks.erase(it);
    }
  }
  lock.reset();  // released in the server before the next holder of this instance comes in
  FKKMList_Delete(ofd_id, InstanceGUID());
}

// The hold is always released, even when the register's destructor throws; the exception is
// rethrown afterwards. A null register returns without touching any hold, and ofd_id is read
// before the reset destroys the object.
void TOrdalisProcessor::ReleaseKKM(std::unique_ptr<TKKMObject>& kkm, bool Save) {
  if (!kkm) return;
  const std::uint32_t ofd_id = kkm->ofd_id;
  try {
    if (!Save) kkm->SetDBConnectionName("");
    kkm.reset();  // a register that kept its connection stores itself here
  } catch (...) {
    kkm.reset();
    ReleaseKKMHold(ofd_id);
    throw;
  }
  ReleaseKKMHold(ofd_id);
}

// Work may release the register itself, as SaveKKM does on its error paths. The register is then
// null and the final ReleaseKKM returns at once.
void TOrdalisProcessor::WorkOnKKM(std::unique_ptr<TKKMObject>& kkm,
                                  const std::function<void()>& Work) {
  try {
    Work();
  } catch (...) {
    ReleaseKKM(kkm, false);
    throw;
  }
  ReleaseKKM(kkm, true);
}

std::unique_ptr<TKKMObject> TOrdalisProcessor::AdmitKKM(std::int64_t EventTimeStamp,
                                                        THttpResponse& AResponse,
                                                        std::uint32_t ofd_id) {
  std::unique_ptr<TKKMObject> kkm;
  try {
    kkm = GetKKM(ofd_id);
  } catch (const std::exception& e) {
    // Only an EOrdalisError with a positive code passes its code on. Any other exception is
    // answered as rcMethodExecutionException, always with status 500.
    const auto* coded = dynamic_cast<const EOrdalisError*>(&e);
    WriteErrorResponse(
        EventTimeStamp, &AResponse,
        coded != nullptr && coded->Code() > 0 ? coded->Code() : rcMethodExecutionException, 500);
    return nullptr;
  }
  if (!kkm) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidKKMCredentials, 400);
    return nullptr;
  }
  int code = 0, status = 0;
  // Checks run in this order: local state, then readiness, then ownership. The first failure wins,
  // and the register is released without saving.
  if (kkm->local_state != lsOK) {
    code = GetResponseCodeByLocalState(kkm->local_state);
    status = 500;
  } else if (!kkm->IsReady()) {
    code = rcKKMIsNotInitialized;
    status = 500;
  } else if (!CheckKKMOwnerAndBindings(*kkm, AResponse.Caller)) {
    code = rcKKMInvalidBindings;
    status = 403;
  }
  if (status != 0) {
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, code, status);
    return nullptr;
  }
  return kkm;
}

bool TOrdalisProcessor::CheckKKMOwnerAndBindings(const TKKMObject& kkm, const TKKMOperator& op) {
  // An owner_id of 0 means the register is unowned and open to every caller. Otherwise the caller
  // passes as owner or through a binding listed on either side. Example: owner 7, caller 9 whose
  // bindings hold the register's ID is admitted.
  if (kkm.owner_id == 0) return true;
  return kkm.owner_id == static_cast<std::uint32_t>(op.id) || Contains(kkm.bindings, op.id) ||
         Contains(op.bindings, kkm.ID);
}

int TOrdalisProcessor::GetResponseCodeByLocalState(TKKMLocalState value) {
  // Every local state other than lsValuesConflict maps to rcOk.
  return value == lsValuesConflict ? rcKKMLockedDueToValuesConflict : rcOk;
}

bool TOrdalisProcessor::UpdateBindings(std::vector<std::int64_t>& List,
                                       const std::vector<std::int64_t>& Add,
                                       const std::vector<std::int64_t>& Remove) {
  // With nothing in the list and nothing to add, nothing can change, even if Remove is not empty.
  if (List.empty() && Add.empty()) return false;
  const std::size_t before = List.size();
  // Walking backwards keeps an invariant: entries after index i are distinct and not in Remove.
  // The swap with back() moves one of those checked entries into i, so none is rechecked or lost.
  // Trace: List [5,3], Add [3,8], Remove [5] gives [3,8,5,3], then [3,8,3], then [3,8], sorted to
  // [3,8], changed true.
  List.insert(List.begin(), Add.begin(), Add.end());
  bool removed = false;
  for (std::size_t i = List.size(); i-- > 0;) {
    const std::int64_t value = List[i];
    const bool again = std::find(List.begin() + static_cast<std::ptrdiff_t>(i) + 1, List.end(),
                                 value) != List.end();
    if (Contains(Remove, value) || again) {
      List[i] = List.back();
      List.pop_back();
      removed = true;
    }
  }
  const bool changed = List.size() != before || removed;
  // An unchanged list keeps its order, so [5,3] stays [5,3].
  if (changed) std::sort(List.begin(), List.end());
  return changed;
}

// ---------------------------------------------------------------------------------------
// Handlers

void TOrdalisProcessor::GetKKMList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                   THttpResponse& AResponse, const std::string&) {
  const TKKMOperator& op = AResponse.Caller;
  const std::int64_t ofd_id = RequestInteger(sRequestBody, "ofd_id");
  TJson listed;
  {
    TDBConnectionPtr connection = GetDBConnection();
    listed = VisibleKKMRows(*connection, op, ofd_id);
    for (TJson& row : listed) {
      // Token and request counter are removed from every row before the answer leaves the service.
      EraseKeyNoCase(row, "ofd_token");
      EraseKeyNoCase(row, "req_num");
      // Beside the stored register: its offline queue, so that a till sees the 72-hour limit
      // coming and the documents the OFD refused.
      row["offline_queue"] = OfflineQueueOf(*connection, row);
    }
  }
  WriteDataResponse(EventTimeStamp, &AResponse, DumpJson(listed, true), 200);
}

void TOrdalisProcessor::GetOFDList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                   THttpResponse& AResponse, const std::string&) {
  TSimpleOFDRecord request;
  try {
    FromJson(sRequestBody, request);
  } catch (...) {
    // An empty uid matches every entry; otherwise uids are compared without letter case.
    request = {};  // an unreadable request asks for every entry
  }
  std::vector<TSimpleOFDRecord> list;
  for (const TOfdRecord& ofd : FOFDList) {
    if (request.uid.empty() || EqualNoCase(ofd.uid, request.uid))
      list.push_back({ofd.uid, ofd.name});
  }
  WriteDataResponse(EventTimeStamp, &AResponse, ToJson(list), 200);
}

void TOrdalisProcessor::GetVendorId(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                    THttpResponse& AResponse, const std::string&) {
  TOfdRecord ofd;
  try {
    // Only EOrdalisError is answered here, with status 400 and the error's own code.
    ofd = GetOFDByUID(RequestString(sRequestBody, "ofd_uid"));
  } catch (const EOrdalisError& e) {
    WriteErrorResponse(EventTimeStamp, &AResponse, e.Code(), 400);
    return;
  }
  TVendorIdRecord answer;
  // The same timestamp is used for the reported date and for the vendor id.
  answer.manufacture_date = Now();
  answer.vendor_id = MakeVendorId(ofd.vendorIdPrefix, answer.manufacture_date);
  WriteDataResponse(EventTimeStamp, &AResponse, ToJson(answer), 200);
}

std::string TOrdalisProcessor::MakeVendorId(const std::string& prefix, TDateTime now) {
  // Milliseconds since the start of 2021, zero-padded to at least 12 digits. Prefix "AB" at 1000
  // ms gives "ABS1000000001000".
  const std::int64_t n = now.Ms() - TDateTime::FromParts(2021, 1, 1).Ms();
  std::string digits = std::to_string(n);
  if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
  return prefix + "S" + "1" + digits;
}

void TOrdalisProcessor::SaveKKM(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                THttpResponse& AResponse, const std::string&) {
  const TKKMOperator op = AResponse.Caller;
  // The request as a register: only the fields a caller may set.
  std::unique_ptr<TKKMObject> request;
  try {
    // Any parse or assignment failure here is answered 500 with
    // rcSourceObjectDeserializationError.
    TJson body = ParseJsonText(sRequestBody);
    if (!body.is_object()) throw EJsonDeserializationError("the request is not a JSON object");
    auto r = std::make_unique<TKKMObject>();
    r->AssignFromJSON(PublicKKMFields(body));
    request = std::move(r);
  } catch (const std::exception&) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcSourceObjectDeserializationError, 500);
    return;
  }
  // A zero ofd_id is refused before any hold is taken; TakeDBLock would also skip the database
  // lock for it.
  if (request->ofd_id == 0) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidKKMOfdId, 400);
    return;
  }
  try {
    // The OFD uid is validated before the register is taken, so a bad uid costs no wait.
    GetOFDByUID(request->ofd_uid);
  } catch (const EOrdalisError& e) {
    WriteErrorResponse(EventTimeStamp, &AResponse, e.Code(), 400);
    return;
  }
  // Removes duplicates from the caller's bindings, sorting only if something was removed.
  UpdateBindings(request->bindings, {}, {});

  // A register that is not stored yet stays held from here, so that one SaveKKM of it runs
  // at a time and the second finds the first one's row.
  std::unique_ptr<TKKMObject> kkm;
  try {
    kkm = GetKKM(request->ofd_id, true);
  } catch (const EOrdalisError& e) {
    WriteErrorResponse(EventTimeStamp, &AResponse, e.Code(), 500);
    return;
  }
  const std::uint32_t caller_id = static_cast<std::uint32_t>(op.id);
  // An unowned existing register may be claimed: the owner is set to the caller further down.
  if (kkm && kkm->owner_id != 0 && kkm->owner_id != caller_id) {
    ReleaseKKM(kkm, false);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMAccessDenied, 403);
    return;
  }
  const bool is_new = !kkm;
  if (is_new) {
    try {
      kkm = std::make_unique<TKKMObject>();
      kkm->ofd_id = request->ofd_id;
      kkm->ofd_uid = request->ofd_uid;
      // The new register gets a connection name, so a successful release stores it as a new row.
      kkm->SetDBConnectionName(kOrdalisDBConnection);
    } catch (...) {
      if (kkm) kkm->SetDBConnectionName("");
      kkm.reset();
      // The hold kept by GetKKM for the missing row is released here, since no register exists to
      // release it.
      ReleaseKKMHold(request->ofd_id);
      throw;
    }
    Log("New KKM added: %d", {std::int64_t{request->ofd_id}}, ltInfo);
  }

  WorkOnKKM(kkm, [&] {
    try {
      kkm->SetOFD(GetOFDByUID(kkm->ofd_uid));
    } catch (const EOrdalisError& e) {
      // After an inner ReleaseKKM the register is null, so the ReleaseKKM at the end of WorkOnKKM
      // does nothing.
      ReleaseKKM(kkm, false);
      WriteErrorResponse(EventTimeStamp, &AResponse, e.Code(), 400);
      return;
    }
    kkm->owner_id = caller_id;
    // A token of 0 or less leaves the register's current token in place.
    if (request->ofd_token > 0) kkm->ofd_token = request->ofd_token;
    kkm->use_software_vpn = request->use_software_vpn;

    kkm->ResetIdleTime(10);
    TResultRecord result = kkm->RequestRegInfo();
    kkm->ResetIdleTime(0);
    if (result.ResultCode != rcOk) {
      ReleaseKKM(kkm, false);
      // Only a blocked register passes the register's own result text to the caller.
      if (result.ResultCode == rcKKMIsBlocked)
        WriteResultResponse(EventTimeStamp, &AResponse, rcKKMIsBlocked, result.ResultText, 500);
      else
        WriteErrorResponse(EventTimeStamp, &AResponse, result.ResultCode, 500);
      return;
    }
    // An OFD refusal is sent as a data answer with status 400, text "ofd_response_error [code]:
    // text".
    if (result.OFDResultCode != 0) {
      ReleaseKKM(kkm, false);
      WriteDataResponse(EventTimeStamp, &AResponse,
                        FormatText("ofd_response_error [%d]: %s",
                                   {std::int64_t{result.OFDResultCode}, result.OFDResultText}),
                        400);
      return;
    }

    // The caller's public fields replace the register's; absent ones take their zero values.
    try {
      TJson fields = PublicKKMFields(request->AsJSONObject());
      const TJson* token = FindKeyNoCase(fields, "ofd_token");
      // A non-number or a token below 1 is dropped, so the token kept above survives the
      // assignment. A fractional 0.5 truncates to 0 and is dropped.
      if (token != nullptr && (!token->is_number() || token->get<std::int64_t>() < 1))
        fields.erase("ofd_token");
      kkm->AssignFromJSON(fields);
    } catch (...) {
      // A field that does not copy keeps the register's value.
    }

    // local_state is one of the caller's public fields, so it is checked only after assignment. A
    // conflicting state ends here without storing anything.
    if (kkm->local_state != lsOK) {
      const int code = GetResponseCodeByLocalState(kkm->local_state);
      ReleaseKKM(kkm, false);
      WriteErrorResponse(EventTimeStamp, &AResponse, code, 500);
      return;
    }

    // The register and the binding lists of its operators change together. A new register
    // gets its row first, so the operators bound to it receive its real identity.
    try {
      kkm->StoreInTransaction([&](TDBConnectionPtr& connection) {
        // Bindings are made symmetric. If the register binds operator 4, it is added to 4's list.
        // If operator 6 lists the register but is no longer bound, the register is removed from
        // 6's list.
        for (TKKMOperator& o : OperatorsOfKKM(*connection, *kkm)) {
          const bool bound = Contains(kkm->bindings, o.id);
          const bool listed = Contains(o.bindings, kkm->ID);
          bool changed = false;
          if (bound && !listed) changed = UpdateBindings(o.bindings, {kkm->ID}, {});
          if (!bound && listed) changed = UpdateBindings(o.bindings, {}, {kkm->ID});
          // A throw leaves the stored lambda and is answered below as rcKKMSaveError, with the
          // register released unsaved.
          if (changed && !DBOperatorSave(connection, o, false))
            throw EDBError("the operator " + std::to_string(o.id) + " was not stored");
        }
      });
    } catch (const std::exception& e) {
      Log("SaveKKM store exception: [%s] %s", {ErrorClassName(e), std::string(e.what())}, ltError);
      ReleaseKKM(kkm, false);
      WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMSaveError, 500);
      return;
    }

    kkm->DoInit(false);
    if (kkm->reg_info && kkm->printer.type != ptUnknown) {
      // The registration sheet is a courtesy, printed after the answer.
      const proto::service::TRegInfo reg_info = *kkm->reg_info;
      PrintLater(
          kkm->printer, [reg_info](TBitmap& image) { DrawRegInfoImage(image, 0, reg_info); },
          "SaveKKM graphics exception: [%s] %s");
    }

    std::string text;
    try {
      TJson object = kkm->AsJSONObject();
      // The same secrets are stripped as in GetKKMList.
      EraseKeyNoCase(object, "ofd_token");
      EraseKeyNoCase(object, "req_num");
      text = DumpJson(object);
    } catch (...) {
      text.clear();
    }
    // A register that does not serialise is still answered with status 200, carrying
    // rcUnknownResult.
    if (!text.empty())
      WriteDataResponse(EventTimeStamp, &AResponse, text, 200);
    else
      WriteErrorResponse(EventTimeStamp, &AResponse, rcUnknownResult, 200);
  });
}

bool TOrdalisProcessor::DeleteKKMRow(const TKKMObject& kkm) {
  // The row and the operators' lists that name it go together.
  try {
    TDBConnectionPtr connection = GetDBConnection();
    TDBTransaction transaction(*connection);
    TKKMObject gone;
    gone.ID = kkm.ID;
    // A fresh object carrying only the ID is handed to the delete.
    if (!DBObjectDelete(connection, &gone, false))
      throw EDBError("the register's row was not deleted");
    for (TKKMOperator& o : OperatorsOfKKM(*connection, kkm)) {
      // Only operators linked in either direction are touched.
      if (!Contains(kkm.bindings, o.id) && !Contains(o.bindings, kkm.ID)) continue;
      if (UpdateBindings(o.bindings, {}, {kkm.ID}) && !DBOperatorSave(connection, o, false))
        throw EDBError("the operator " + std::to_string(o.id) + " was not stored");
    }
    // Commit is reached only when the row and every operator were written; any exception skips it
    // and returns false.
    transaction.Commit();
    return true;
  } catch (const std::exception& e) {
    Log("DeleteKKM exception: [%s] %s", {ErrorClassName(e), std::string(e.what())}, ltError);
    return false;
  }
}

void TOrdalisProcessor::DeleteKKM(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                  THttpResponse& AResponse, const std::string&) {
  const TKKMOperator op = AResponse.Caller;
  const std::int64_t ofd_id = RequestInteger(sRequestBody, "ofd_id");
  // The range 1 to 0xFFFFFFFF keeps the cast to uint32 below lossless.
  if (ofd_id <= 0 || ofd_id > 0xFFFFFFFFLL) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidKKMOfdId, 400);
    return;
  }
  std::unique_ptr<TKKMObject> kkm;
  try {
    kkm = GetKKM(static_cast<std::uint32_t>(ofd_id));
  } catch (const EOrdalisError& e) {
    WriteErrorResponse(EventTimeStamp, &AResponse, e.Code(), 500);
    return;
  }
  if (!kkm) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidKKMOfdId, 400);
    return;
  }
  try {
    // Refusals are checked in order: another owner, a pending offline queue, an open shift, then
    // the delete itself. Success is also written through WriteErrorResponse, with rcOk and status
    // 200.
    if (kkm->owner_id != 0 && kkm->owner_id != static_cast<std::uint32_t>(op.id)) {
      WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMAccessDenied, 403);
    } else if (kkm->GetOfflineQueueStartDate("DeleteKKM").Ms() > 0) {
      WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMHasOfflineQueue, 500);
    } else if (kkm->shift_state == ssOpened) {
      WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMShiftIsNotClosed, 500);
    } else if (!DeleteKKMRow(*kkm)) {
      WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMDeleteError, 500);
    } else {
      WriteErrorResponse(EventTimeStamp, &AResponse, rcOk, 200);
    }
  } catch (...) {
    ReleaseKKM(kkm, false);
    throw;
  }
  // Always released without saving, so the destructor does not write the deleted row back.
  ReleaseKKM(kkm, false);
}

}  // namespace ordalis
