// Operator administration: SaveOperator, DeleteOperator and GetOperatorList, and the mirror
// of an operator's register bindings in the registers' own lists.
#include <algorithm>
#include <charconv>

#include "uDBUtils.h"
#include "uJson.h"
#include "uKKM.h"
#include "uOrdalis.h"

namespace ordalis {

namespace {

constexpr const char* kOperatorClassName = "TKKMOperator";

bool Contains(const std::vector<std::int64_t>& list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// 4 to 8 characters that read as a decimal 64-bit integer other than -1.
bool IsValidAccessPin(const std::string& pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  const char* first = pin.data();
  const char* last = pin.data() + pin.size();
  if (*first == '+') ++first;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && value != -1;
}

// The stored registers of these row keys (and the rows every finder returns), read as
// records. Raises EDBError.
std::vector<TKKMRecord> LoadKKMRecords(TDBConnection& connection, std::vector<std::int64_t> ids) {
  const TJson rows = DBLoadObjectRows(connection, kKKMClassName, std::move(ids));
  std::vector<TKKMRecord> records;
  for (const TJson& row : rows) {
    TKKMRecord r;
    try {
      FromJsonObject(row, r);
    } catch (...) {
      continue;
    }
    records.push_back(std::move(r));
  }
  return records;
}

// The registers that saving `op` may touch: those in his list before and after, and those
// that list him. The others neither enter nor leave his list nor list him.
std::vector<TKKMRecord> RegistersOfOperator(TDBConnection& connection, const TKKMOperator& op,
                                            const std::vector<std::int64_t>& before) {
  std::vector<std::int64_t> ids = DBFindRowIDsListing(connection, kKKMClassName, op.id);
  ids.insert(ids.end(), op.bindings.begin(), op.bindings.end());
  ids.insert(ids.end(), before.begin(), before.end());
  return LoadKKMRecords(connection, std::move(ids));
}

// Whether saving `op` (whose stored bindings were `before`) changes only registers that
// `caller` owns or nobody owns: every register whose ID enters or leaves the operator's list,
// or whose own list must follow it. An ID that names no register may leave the list but not
// enter it (it would admit the operator to a register made later).
bool BindingsTouchOnlyOwnRegisters(const TKKMOperator& op, const std::vector<std::int64_t>& before,
                                   const std::vector<TKKMRecord>& registers, std::int64_t caller) {
  for (std::int64_t id : op.bindings) {
    if (Contains(before, id)) continue;
    const bool exists = std::any_of(registers.begin(), registers.end(),
                                    [&](const TKKMRecord& r) { return r.ID == id; });
    if (!exists) return false;
  }
  for (const TKKMRecord& r : registers) {
    const bool wanted = Contains(op.bindings, r.ID);
    const bool changes = wanted != Contains(before, r.ID) || wanted != Contains(r.bindings, op.id);
    if (changes && r.owner_id != 0 && r.owner_id != caller) return false;
  }
  return true;
}

}  // namespace

std::vector<TKKMOperator> ReadOperators(const TJson& rows) {
  std::vector<TKKMOperator> operators;
  for (const TJson& row : rows) {
    TKKMOperator o;
    try {
      FromJsonObject(row, o);
    } catch (...) {
      continue;
    }
    operators.push_back(std::move(o));
  }
  return operators;
}

bool TOrdalisProcessor::ChangeKKMBindings(std::uint32_t ofd_id, std::int64_t operator_id,
                                          bool add) {
  std::unique_ptr<TKKMObject> kkm = GetKKM(ofd_id);
  if (!kkm) return false;
  bool changed = false;
  try {
    changed = add ? UpdateBindings(kkm->bindings, {operator_id}, {})
                  : UpdateBindings(kkm->bindings, {}, {operator_id});
  } catch (...) {
    ReleaseKKM(kkm, false);
    throw;
  }
  ReleaseKKM(kkm, changed);
  return changed;
}

void TOrdalisProcessor::SaveOperator(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                     THttpResponse& AResponse, const std::string&) {
  const TKKMOperator caller = AResponse.Caller;
  TKKMOperator op;
  try {
    FromJson(sRequestBody, op);
  } catch (const std::exception& e) {
    Log("TOrdalisProcessor.SaveOperator exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcSourceObjectDeserializationError, 500);
    return;
  }
  op.owner_id = caller.id;
  if (!IsValidAccessPin(op.access_pin)) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcAccessCodeIncorrect, 400);
    return;
  }
  if (op.role < lrAdministrator || op.role > lrCashier) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidFields, 400);
    return;
  }
  TDBConnectionPtr connection = GetDBConnection();
  UpdateBindings(op.bindings, {}, {});
  // The operators that hold the same access code, and the one being changed.
  std::vector<TKKMOperator> same_pin, previous_rows;
  auto refuse_unreadable = [&](const std::exception& e) {
    Log("TOrdalisProcessor.SaveOperator exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
    FreeDBConnection(connection);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcDBError, 500);
  };
  try {
    same_pin = ReadOperators(DBLoadObjectRowsWhere(*connection, kOperatorClassName, "access_pin",
                                                   TDBValue{TDBValue::vText, 0, op.access_pin}));
    if (op.id > 0)
      previous_rows = ReadOperators(DBLoadObjectRows(*connection, kOperatorClassName, {op.id}));
  } catch (const std::exception& e) {
    refuse_unreadable(e);
    return;
  }
  for (const TKKMOperator& o : same_pin) {
    if (o.access_pin == op.access_pin && o.id != op.id) {
      FreeDBConnection(connection);
      WriteErrorResponse(EventTimeStamp, &AResponse, rcAccessCodeAlreadyUsed, 400);
      return;
    }
  }
  const TKKMOperator* previous = nullptr;
  for (const TKKMOperator& o : previous_rows) {
    if (o.id == op.id) previous = &o;
  }
  // An administrator changes the operators he made and himself, and the bindings of his own
  // registers only: anything else would hand him another administrator's registers.
  if (previous != nullptr && previous->owner_id != caller.id && previous->id != caller.id) {
    FreeDBConnection(connection);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidAccessCode, 403);
    return;
  }
  const std::vector<std::int64_t> before =
      previous ? previous->bindings : std::vector<std::int64_t>{};
  std::vector<TKKMRecord> registers;
  try {
    registers = RegistersOfOperator(*connection, op, before);
  } catch (const std::exception& e) {
    refuse_unreadable(e);
    return;
  }
  if (!BindingsTouchOnlyOwnRegisters(op, before, registers, caller.id)) {
    FreeDBConnection(connection);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcKKMAccessDenied, 403);
    return;
  }

  // A new operator bound to registers is stored first, so that the registers receive its
  // real identity; should the mirror fail, the row goes again.
  const bool inserted_early = op.id <= 0 && !op.bindings.empty();
  if (inserted_early && !DBOperatorSave(connection, op, false)) {
    FreeDBConnection(connection);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcOperatorSaveError, 500);
    return;
  }
  try {
    // With its identity the new operator may be listed by registers left from before.
    if (inserted_early) registers = RegistersOfOperator(*connection, op, before);
    for (const TKKMRecord& r : registers) {
      const bool wanted = Contains(op.bindings, r.ID);
      const bool listed = Contains(r.bindings, op.id);
      if (wanted != listed) ChangeKKMBindings(r.ofd_id, op.id, wanted);
    }
  } catch (...) {
    if (inserted_early) DBOperatorDelete(connection, op, false);
    FreeDBConnection(connection);
    throw;
  }

  if (DBOperatorSave(connection, op, false)) {
    WriteDataResponse(EventTimeStamp, &AResponse, ToJson(op, true, true), 200);
  } else {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcOperatorSaveError, 500);
  }
  FreeDBConnection(connection);
}

void TOrdalisProcessor::DeleteOperator(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                                       THttpResponse& AResponse, const std::string&) {
  const TKKMOperator caller = AResponse.Caller;
  TKKMOperator target;
  try {
    FromJson(sRequestBody, target);
  } catch (const std::exception& e) {
    Log("TOrdalisProcessor.DeleteOperator exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcSourceObjectDeserializationError, 500);
    return;
  }
  if (target.id == caller.id) {
    WriteErrorResponse(EventTimeStamp, &AResponse, rcOperatorDeleteError, 403);
    return;
  }
  TDBConnectionPtr connection = GetDBConnection();
  TKKMOperator stored;
  DBOperatorGetByField(connection, stored, "ID", std::to_string(target.id), false);
  if (stored.id == 0 || stored.id != target.id) {
    FreeDBConnection(connection);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidOperatorCode, 400);
    return;
  }
  if (stored.owner_id != caller.id) {
    FreeDBConnection(connection);
    WriteErrorResponse(EventTimeStamp, &AResponse, rcInvalidAccessCode, 403);
    return;
  }
  try {
    for (const TKKMRecord& r :
         LoadKKMRecords(*connection, DBFindRowIDsListing(*connection, kKKMClassName, target.id))) {
      if (Contains(r.bindings, target.id)) ChangeKKMBindings(r.ofd_id, target.id, false);
    }
  } catch (...) {
    FreeDBConnection(connection);
    throw;
  }
  if (DBOperatorDelete(connection, stored, false))
    WriteErrorResponse(EventTimeStamp, &AResponse, rcOk, 200);
  else
    WriteErrorResponse(EventTimeStamp, &AResponse, rcOperatorDeleteError, 500);
  FreeDBConnection(connection);
}

void TOrdalisProcessor::GetOperatorList(std::int64_t EventTimeStamp, const std::string&,
                                        THttpResponse& AResponse, const std::string&) {
  const TKKMOperator caller = AResponse.Caller;
  TJson rows;
  {
    TDBConnectionPtr connection = GetDBConnection();
    std::vector<std::int64_t> ids = DBFindRowIDs(*connection, kOperatorClassName, "owner_id",
                                                 TDBValue{TDBValue::vInt, caller.id, {}});
    ids.push_back(caller.id);
    rows = DBLoadObjectRows(*connection, kOperatorClassName, std::move(ids));
  }
  TJson listed = TJson::array();
  for (TJson& row : rows) {
    auto number = [&](const char* key) -> std::int64_t {
      const TJson* v = FindKeyNoCase(row, key);
      return v != nullptr && v->is_number() ? v->get<std::int64_t>() : 0;
    };
    if (number("owner_id") == caller.id || number("ID") == caller.id)
      listed.push_back(std::move(row));
  }
  WriteDataResponse(EventTimeStamp, &AResponse, DumpJson(listed, true), 200);
}

}  // namespace ordalis
