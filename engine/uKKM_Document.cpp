// A fiscal document as one unit of the journal and the register's row: the transaction of
// each step, the state a refused document gives back, the row updates of the second step,
// the register's stored state, and the journal rows found by an idempotency key.
#include "uClock.h"
#include "uKKM.h"

namespace ordalis {

namespace {

// Journal row updates, after "UPDATE `operations` SET " (JournalRowUpdateSQL).
constexpr const char* kAnswerSQL =
    "`response_date` = :p0, `is_processed` = 1, `response_data` = :p1, "
    "`ofd_result_code` = :p2, `ofd_result_text` = :p3";

constexpr const char* kOfflineRequestSQL =
    "`request_data` = :p0 WHERE `ID` = :p1 AND `is_processed` = 0;";

constexpr const char* kAnswerTextSQL =
    "`answer_status` = :p0, `answer_data` = :p1 WHERE `ID` = :p2;";

constexpr const char* kKeyedRowSQL =
    "SELECT `ID`, `request_hash`, `answer_status`, `answer_data`, `command`, `fr_shift_number`, "
    "`shift_document_number`, `is_offline`, `is_processed`, `is_refused`, `ofd_result_code`, "
    "`ofd_result_text` FROM `operations` WHERE (`kkm_id` = :p0) AND (`idempotency_key` = :p1)";

constexpr const char* kRowSQL =
    "SELECT `request_data`, `response_data` FROM `operations` WHERE (`ID` = :p0) AND "
    "(`kkm_id` = :p1)";

std::int64_t IntOrZero(const TDBQuery& q, const char* column) {
  return q.FieldIsNull(column) ? 0 : q.FieldAsInt(column);
}

}  // namespace

TKKMObject::TDocumentState TKKMObject::CaptureDocumentState() const {
  TDocumentState s;
  s.req_num = req_num;
  s.shift_document_number = shift_document_number;
  s.fr_shift_number = fr_shift_number;
  s.offline_ticket_number = offline_ticket_number;
  s.is_offline = is_offline;
  s.offline_start_date = offline_start_date;
  s.shift_open_date = shift_open_date;
  s.shift_close_date = shift_close_date;
  s.shift_state = shift_state;
  s.cash_sum = cash_sum;
  s.revenue = revenue;
  s.non_nullable_sums = non_nullable_sums;
  s.start_shift_non_nullable_sums = start_shift_non_nullable_sums;
  s.last_shift_number = FLastShiftNumber;
  s.last_document_number = FLastDocumentNumber;
  return s;
}

void TKKMObject::RestoreDocumentState(const TDocumentState& s) {
  req_num = s.req_num;
  shift_document_number = s.shift_document_number;
  fr_shift_number = s.fr_shift_number;
  offline_ticket_number = s.offline_ticket_number;
  is_offline = s.is_offline;
  offline_start_date = s.offline_start_date;
  shift_open_date = s.shift_open_date;
  shift_close_date = s.shift_close_date;
  shift_state = s.shift_state;
  cash_sum = s.cash_sum;
  revenue = s.revenue;
  non_nullable_sums = s.non_nullable_sums;
  start_shift_non_nullable_sums = s.start_shift_non_nullable_sums;
  FLastShiftNumber = s.last_shift_number;
  FLastDocumentNumber = s.last_document_number;
}

// The ID key is dropped, so the stored text and JSON carry only the register's state; WriteRow
// passes the row ID separately.
TJson TKKMObject::StoredDoc() const {
  TJson doc = AsJSONObject();
  DropObjectKey(doc, "ID");
  return doc;
}

// Builds the JSON once and, when Doc is given, hands that same snapshot back, so the text and the
// lookup document never differ.
std::string TKKMObject::StoredText(TJson* Doc) const {
  TJson doc = StoredDoc();
  std::string text = DumpJson(doc, false);
  if (Doc != nullptr) *Doc = std::move(doc);
  return text;
}

// An empty LoadedText means "take the current state". Clearing FStoredDoc makes ChangedSinceStored
// compare by text until the next CommitRow.
void TKKMObject::MarkStored(std::string LoadedText) {
  FStoredText = LoadedText.empty() ? StoredText() : std::move(LoadedText);
  FStoredDoc = nullptr;
}

// With a JSON snapshot kept by CommitRow, the comparison is structural; otherwise the current
// state is re-serialized and compared as text.
bool TKKMObject::ChangedSinceStored() const {
  if (FStoredDoc.is_null()) return StoredText() != FStoredText;
  return StoredDoc() != FStoredDoc;
}

// Runs in no transaction of its own. CommitRow calls it inside its transaction for a register
// whose ID is still 0 or below.
std::string TKKMObject::StoreRow() {
  if (!FDConnection) throw EDBError("The register has no database connection");
  // The lookup columns are taken from the document itself rather than read back from text.
  TJson doc;
  std::string text = StoredText(&doc);
  WriteRow(text, doc);
  return text;
}

void TKKMObject::WriteRow(const std::string& Text, const TJson& Doc) {
  if (!FDConnection) throw EDBError("The register has no database connection");
  // A positive ID means the row exists; otherwise the insert assigns the ID, narrowed to 32 bits.
  if (ID > 0) {
    DBUpdateObjectText(*FDConnection, kKKMClassName, ID, Text, &Doc);
  } else {
    ID = static_cast<std::int32_t>(DBInsertObjectText(*FDConnection, kKKMClassName, Text, &Doc));
  }
}

// Write always returns true here, so the row text is rebuilt after Work and holds every change
// Work made.
void TKKMObject::CommitWithRow(const std::function<void()>& Work, TDBDurability* Later) {
  CommitRow(
      nullptr,
      [&] {
        Work();
        return true;
      },
      Later);
}

void TKKMObject::CommitPrepared(const std::function<void()>& Prepare,
                                const std::function<bool()>& Write, TDBDurability* Later) {
  CommitRow(&Prepare, Write, Later);
}

// The order is: Prepare and its text before the transaction, then the register's first row if it
// has none, then Write, then the row update, then commit.
void TKKMObject::CommitRow(const std::function<void()>* Prepare, const std::function<bool()>& Write,
                           TDBDurability* Later) {
  if (!FDConnection) throw EDBError("The register has no database connection");
  // Kept so that an ID assigned by StoreRow inside a failed transaction is not left on the object.
  const std::int32_t id_before = ID;
  std::string text;
  TJson doc;
  try {
    if (Prepare != nullptr) {
      (*Prepare)();
      text = StoredText(&doc);  // before the first statement takes the write lock
    }
    TDBTransaction transaction(*FDConnection);
    // A register that was never stored gets its row first, so the journal names it.
    if (ID <= 0) StoreRow();
    // When Write returns false, the row gets the text taken after Prepare; register changes made
    // inside Write are then not in that row.
    if (Write()) text = StoredText(&doc);
    WriteRow(text, doc);
    // With Later, the commit's durability is handed back instead of awaited, and any earlier one
    // still owed is awaited first.
    if (Later != nullptr) {
      TDBDurability mine = transaction.CommitLater();
      // A later sync covers an earlier commit only when that one's did not fail: whatever
      // was owed before is waited for first.
      Later->Wait();
      *Later = std::move(mine);
    } else {
      transaction.Commit();
    }
  } catch (...) {
    ID = id_before;
    throw;
  }
  // The stored snapshot moves only after a successful commit, so ChangedSinceStored compares
  // against what was committed.
  FStoredText = std::move(text);
  FStoredDoc = std::move(doc);
}

void TKKMObject::StoreInTransaction(const std::function<void(TDBConnectionPtr&)>& Work) {
  CommitWithRow([&] { Work(FDConnection); });
}

// Parameters are numbered as the SQL grows. The base uses :p0–:p3. With NewDocument and Request
// both set, is_refused is :p4, request_data :p5 and the ID :p6. With neither, the ID is :p4.
void TKKMObject::UpdateRowAnswered(std::int64_t RowID, const proto::message::TRequest* Request,
                                   const proto::message::TResponse& Response, bool NewDocument,
                                   bool Refused) {
  WriteKKMLog("Method [SaveResponse] for kkm_ofd_id = %d",
              TLogArgs{static_cast<std::int64_t>(ofd_id)});
  if (!FDConnection) throw EDBError("The register has no database connection");
  TDBQuery update(*FDConnection);
  update.SQL = JournalRowUpdateSQL(FDConnection->Driver(), kAnswerSQL);
  int n = 4;
  if (NewDocument) update.SQL += ", `is_offline` = 0, `is_refused` = :p" + std::to_string(n++);
  if (Request != nullptr) update.SQL += ", `request_data` = :p" + std::to_string(n++);
  update.SQL += " WHERE `ID` = :p" + std::to_string(n) + ";";
  update.ParamDateTime(0, Now());
  update.ParamBlob(1, Response.SaveToBytes());
  // An accepted answer stores code 0 and empty text; a nonzero code stores both the code and the
  // OFD's text.
  const bool refusal = Response.result.result_code != 0;
  update.ParamInt(2, refusal ? Response.result.result_code : 0);
  update.ParamText(3, refusal ? Response.result.result_text : std::string());
  // Reset so the optional parameters bind in the same order the SQL clauses were appended.
  n = 4;
  if (NewDocument) update.ParamInt(n++, Refused ? 1 : 0);
  if (Request != nullptr) update.ParamBlob(n++, Request->SaveToBytes());
  update.ParamInt(n, RowID);
  QueryExecSQL(update);
  // No matching row throws, so an enclosing CommitRow fails instead of committing the register's
  // state without its journal update.
  if (update.RowsAffected() < 1)
    throw EDBError("the journal row " + std::to_string(RowID) + " is gone");
}

// Because of the `is_processed` = 0 guard, an already answered row also affects no rows and throws
// here.
void TKKMObject::UpdateRowOffline(std::int64_t RowID, const proto::message::TRequest& Request) {
  if (!FDConnection) throw EDBError("The register has no database connection");
  TDBQuery update(*FDConnection);
  update.SQL = JournalRowUpdateSQL(FDConnection->Driver(), kOfflineRequestSQL);
  update.ParamBlob(0, Request.SaveToBytes());
  update.ParamInt(1, RowID);
  QueryExecSQL(update);
  if (update.RowsAffected() < 1)
    throw EDBError("the journal row " + std::to_string(RowID) + " is gone");
}

// Binds the register's own ID and the key; only the first matching row is read. NULL text columns
// become empty strings.
std::optional<TKeyedDocument> TKKMObject::FindDocumentByKey(const std::string& Key) {
  if (!FDConnection) throw EDBError("The register has no database connection");
  TDBQuery q(*FDConnection);
  QueryOpen(q, kKeyedRowSQL, {TDBValue{TDBValue::vInt, ID, {}}, TDBValue{TDBValue::vText, 0, Key}});
  if (q.Eof()) return std::nullopt;
  TKeyedDocument d;
  d.row_id = q.FieldAsInt("ID");
  d.request_hash = q.FieldIsNull("request_hash") ? std::string() : q.FieldAsText("request_hash");
  d.answer_status = static_cast<int>(IntOrZero(q, "answer_status"));
  d.answer_data = q.FieldIsNull("answer_data") ? std::string() : q.FieldAsText("answer_data");
  d.command = static_cast<int>(IntOrZero(q, "command"));
  d.fr_shift_number = static_cast<std::int32_t>(IntOrZero(q, "fr_shift_number"));
  d.shift_document_number = static_cast<std::int32_t>(IntOrZero(q, "shift_document_number"));
  d.is_offline = IntOrZero(q, "is_offline") != 0;
  d.is_processed = IntOrZero(q, "is_processed") != 0;
  d.is_refused = IntOrZero(q, "is_refused") != 0;
  // Through IntOrZero a NULL code reads as 0, the same as an accepted answer.
  d.ofd_result_code = static_cast<std::uint32_t>(IntOrZero(q, "ofd_result_code"));
  d.ofd_result_text =
      q.FieldIsNull("ofd_result_text") ? std::string() : q.FieldAsText("ofd_result_text");
  return d;
}

// Returns false both when no row has RowID and when the database fails. Errors are logged here and
// never reach the caller.
bool TKKMObject::SaveAnswer(std::int64_t RowID, int Status, const std::string& Text) {
  try {
    if (!FDConnection) throw EDBError("The register has no database connection");
    TDBQuery update(*FDConnection);
    update.SQL = JournalRowUpdateSQL(FDConnection->Driver(), kAnswerTextSQL);
    update.ParamInt(0, Status);
    update.ParamText(1, Text);
    update.ParamInt(2, RowID);
    QueryExecSQL(update);
    return update.RowsAffected() > 0;
  } catch (const std::exception& e) {
    WriteKKMLog("SaveAnswer error [%s]: %s", TLogArgs{ErrorClassName(e), std::string(e.what())});
    return false;
  }
}

// The result starts as rcOperationNotFound, so a missing row, or one owned by another register,
// returns it unchanged. A NULL column leaves its message untouched.
TResultRecord TKKMObject::GetOperationRow(std::int64_t RowID, proto::message::TRequest& Request,
                                          proto::message::TResponse& Response) {
  TResultRecord result = TResultRecord::Make(rcOperationNotFound);
  try {
    if (!FDConnection) throw EDBError("The register has no database connection");
    TDBQuery q(*FDConnection);
    QueryOpen(q, kRowSQL, {TDBValue{TDBValue::vInt, RowID, {}}, TDBValue{TDBValue::vInt, ID, {}}});
    if (q.Eof()) return result;
    if (!q.FieldIsNull("request_data")) Request.LoadFromBytes(q.FieldAsBlob("request_data"));
    if (!q.FieldIsNull("response_data")) Response.LoadFromBytes(q.FieldAsBlob("response_data"));
    // If decoding the response throws, Request may already be loaded while the result is
    // rcDBError.
    result = TResultRecord::Make(rcOk);
  } catch (const std::exception& e) {
    WriteKKMLog("GetOperationData error [%s]: %s",
                TLogArgs{ErrorClassName(e), std::string(e.what())});
    result = TResultRecord::Make(rcDBError);
  }
  return result;
}

}  // namespace ordalis
