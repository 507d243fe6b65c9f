// The register's side of the operations journal: journaling requests and responses,
// reading a past document back and finding the start of the offline queue.
#include <memory>

#include "uClock.h"
#include "uKKM.h"

namespace ordalis {

namespace {

// The journal row's columns up to its request, shared by both inserts below.
#define ORDALIS_INSERT_REQUEST_COLUMNS \
  "INSERT INTO `operations` ("         \
  "`request_date`, "                   \
  "`command`, "                        \
  "`operation`, "                      \
  "`is_offline`, "                     \
  "`is_processed`, "                   \
  "`kkm_id`, "                         \
  "`fr_shift_number`, "                \
  "`shift_document_number`, "          \
  "`req_num`, "                        \
  "`request_data`"

// Ten parameters, p0 to p9, filled in column order by SaveRequestRow.
constexpr const char* kInsertRequestSQL =
    ORDALIS_INSERT_REQUEST_COLUMNS " ) VALUES (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9); ";

// The same with the request's idempotency key and the digest of its body.
constexpr const char* kInsertKeyedRequestSQL = ORDALIS_INSERT_REQUEST_COLUMNS
    ", "
    "`idempotency_key`, "
    "`request_hash` "
    ") VALUES (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9, :p10, :p11); ";

#undef ORDALIS_INSERT_REQUEST_COLUMNS

// After "UPDATE `operations` SET " (JournalRowUpdateSQL).
constexpr const char* kUpdateResponseSQL =
    "`response_date` = :p0, `is_processed` = :p1, `response_data` = :p2 WHERE `ID` = :p3;";

// Rows that share a request_date (MySQL keeps whole seconds) are told apart by their key,
// so a retry made within the same second is still the newest.
constexpr const char* kOperationDataSQL =
    "SELECT * FROM `operations` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1) AND "
    "(`shift_document_number` = :p2) ORDER BY `request_date` DESC, `ID` DESC";

// Only the oldest unprocessed offline row's date is read. GetOfflineQueueStartDate uses it to tell
// whether anything is still queued.
constexpr const char* kOfflineQueueStartSQL =
    "SELECT request_date FROM `operations` WHERE (`kkm_id` = :p0) AND (`is_processed` = 0) "
    "AND (`is_offline` = 1) ORDER BY `request_date` LIMIT 1";

// The offline queue, oldest first; rows that share a request_date (MySQL keeps whole
// seconds) go in the order they were written.
constexpr const char* kOfflineQueueSQL =
    "SELECT * FROM `operations` WHERE (`kkm_id` = :p0) AND (`is_processed` = 0) AND "
    "(`is_offline` = 1)  ORDER BY `request_date`, `ID`;";

// A re-sent row the OFD refused for good: its answer was stored and it left the queue.
// Connection failures, a refused token and a blocked register keep a row queued.
bool RowSettledAsRefused(const TResultRecord& r) {
  // Any code not listed here counts as a settled refusal, so CheckOfflineQueue moves past that row
  // instead of stopping.
  switch (r.ResultCode) {
    case rcOk:
    case rcConnectionError:
    case rcInvalidToken:
    case rcKKMIsBlocked:
    case rcDBError:
    case rcProtobufSerializationError:
    case rcInvalidKKMOfd:
      return false;
    default:
      return true;
  }
}

// Supplies the two values for the "[%s]: %s" pattern used by the journal's error logs.
TLogArgs ErrorArgs(const std::exception& e) {
  return TLogArgs{ErrorClassName(e), std::string(e.what())};
}

}  // namespace

// Journals under the register's current fr_shift_number and shift_document_number.
std::int64_t TKKMObject::SaveRequestRow(const proto::message::TRequest& Request, bool is_offline,
                                        std::uint16_t req_num, const TDocumentKey* Key) {
  return SaveRequestRow(Request, is_offline, req_num, Key, fr_shift_number, shift_document_number);
}

std::int64_t TKKMObject::SaveRequestRow(const proto::message::TRequest& Request, bool is_offline,
                                        std::uint16_t req_num, const TDocumentKey* Key,
                                        std::int32_t ShiftNumber, std::int32_t DocumentNumber) {
  using namespace proto::message;
  WriteKKMLog("Method [SaveRequest] for kkm_ofd_id = %d",
              TLogArgs{static_cast<std::int64_t>(ofd_id)});
  // System commands are not journaled. Returning 0 here is how this case differs from the -1
  // SaveRequest returns on failure.
  if (Request.command == COMMAND_SYSTEM) return 0;
  // The throw lets SaveRequest log the failure and return -1.
  if (!FDConnection) throw EDBError("The register has no database connection");
  std::string bytes = Request.SaveToBytes();
  std::int64_t operation = 0;
  // Only ticket and money-placement requests carry an operation. Every other command stores 0.
  if (Request.command == COMMAND_TICKET) operation = Request.ticket.operation;
  if (Request.command == COMMAND_MONEY_PLACEMENT) operation = Request.money_placement.operation;

  TDBQuery insert(*FDConnection);
  insert.SQL = Key != nullptr ? kInsertKeyedRequestSQL : kInsertRequestSQL;
  insert.ParamDateTime(0, Now());
  // Both values are cut to their low 8 bits, so an operation of 300 would be stored as 44.
  insert.ParamInt(1, static_cast<std::uint8_t>(Request.command));
  insert.ParamInt(2, static_cast<std::uint8_t>(operation));
  insert.ParamInt(3, is_offline ? 1 : 0);
  // The row starts unprocessed. If it is offline, it stays in the offline queue until SaveResponse
  // sets is_processed to 1.
  insert.ParamInt(4, 0);
  insert.ParamInt(5, ID);
  insert.ParamInt(6, ShiftNumber);
  insert.ParamInt(7, DocumentNumber);
  insert.ParamInt(8, req_num);
  insert.ParamBlob(9, std::move(bytes));
  if (Key != nullptr) {
    insert.ParamText(10, Key->key);
    insert.ParamText(11, Key->hash);
  }
  QueryExecSQL(insert);

  TDBQuery key(*FDConnection);
  // The inserted ID is read on the same connection right after the insert. A last-insert-ID query
  // reports the latest insert made on its own connection.
  QueryOpen(key, LastInsertIdSQL(GetDBDriver(FDConnection.get())));
  const std::int64_t row = key.FieldAsInt("inserted_id");
  // Only keyed inserts update FKeyedRowID. An unkeyed insert leaves the earlier value in place.
  if (Key != nullptr) FKeyedRowID = row;
  return row;
}

// Returns the row ID, 0 for a system command, or -1 after logging any std::exception, including a
// missing connection.
std::int64_t TKKMObject::SaveRequest(const proto::message::TRequest& Request, bool is_offline,
                                     std::uint16_t req_num, const TDocumentKey* Key) {
  try {
    return SaveRequestRow(Request, is_offline, req_num, Key);
  } catch (const std::exception& e) {
    WriteKKMLog("SaveRequest insert error [%s]: %s", ErrorArgs(e));
    return -1;
  }
}

bool TKKMObject::SaveResponse(std::int64_t RowID, const proto::message::TResponse& Response) {
  WriteKKMLog("Method [SaveResponse] for kkm_ofd_id = %d",
              TLogArgs{static_cast<std::int64_t>(ofd_id)});
  try {
    if (!FDConnection) throw EDBError("The register has no database connection");
    TDBQuery update(*FDConnection);
    // JournalRowUpdateSQL supplies the driver-specific start of the statement; kUpdateResponseSQL
    // is its tail.
    update.SQL = JournalRowUpdateSQL(FDConnection->Driver(), kUpdateResponseSQL);
    update.ParamDateTime(0, Now());
    // Setting is_processed to 1 takes the row out of both offline-queue queries.
    update.ParamInt(1, 1);
    update.ParamBlob(2, Response.SaveToBytes());
    update.ParamInt(3, RowID);
    QueryExecSQL(update);
    // Returns false when no row has RowID, not only on an exception.
    return update.RowsAffected() > 0;
  } catch (const std::exception& e) {
    WriteKKMLog("SaveResponse insert error [%s]: %s", ErrorArgs(e));
    return false;
  }
}

// Result codes: rcOperationNotFound when no usable row is found or both of its columns are null;
// rcOk when a column decoded and none failed; rcDBError when the query or any decode threw.
TResultRecord TKKMObject::GetOperationData(std::int32_t fr_shift_number_value,
                                           std::int32_t shift_document_number_value,
                                           proto::message::TRequest& Request,
                                           proto::message::TResponse& Response) {
  WriteKKMLog("Method [GetOperationData] for kkm_ofd_id = %d",
              TLogArgs{static_cast<std::int64_t>(ofd_id)});
  TResultRecord result;
  result.ResultCode = rcOperationNotFound;
  // Once a column failed to decode the document is not whole: the result stays db_error
  // even when the other column reads.
  bool failed = false;
  auto fail = [&](const std::exception& e) {
    failed = true;
    result.ResultCode = rcDBError;
    WriteKKMLog("GetOperationData error [%s]: %s", ErrorArgs(e));
  };
  auto decode = [&](TDBQuery& query, const char* column, proto::TAbstractProtoBufClass& message) {
    // A null column leaves the message untouched and the result code as it was.
    if (query.FieldIsNull(column)) return;
    try {
      message.LoadFromBytes(query.FieldAsBlob(column));
      // Example: the request decodes (rcOk) and then the response throws, giving rcDBError. If the
      // request throws first, a response that decodes cannot bring the result back to rcOk.
      if (!failed) result.ResultCode = rcOk;
    } catch (const std::exception& e) {
      fail(e);
    }
  };
  try {
    if (!FDConnection) throw EDBError("The register has no database connection");
    TDBQuery query(*FDConnection);
    QueryOpen(
        query, kOperationDataSQL,
        {TDBValue{TDBValue::vInt, ID, {}}, TDBValue{TDBValue::vInt, fr_shift_number_value, {}},
         TDBValue{TDBValue::vInt, shift_document_number_value, {}}});
    WriteKKMLog("GetOperationData found operations: %d",
                TLogArgs{static_cast<std::int64_t>(query.RecordCount())});
    // The newest document under the numbers; a request the OFD refused made none.
    for (query.First(); !query.Eof(); query.Next()) {
      // A null is_refused counts as not refused. Only a non-zero value skips the row.
      if (!query.FieldIsNull("is_refused") && query.FieldAsInt("is_refused") != 0) continue;
      decode(query, "request_data", Request);
      decode(query, "response_data", Response);
      // Only the first row that is not refused is read. The query orders rows newest first.
      break;
    }
  } catch (const std::exception& e) {
    fail(e);
  }
  WriteKKMLog("GetOperationData result: %s", TLogArgs{ResultCodeName(result.ResultCode)});
  return result;
}

// Never throws. A missing connection, no queued row, a null date or a logged query error all yield
// a default TDateTime.
TDateTime TKKMObject::GetOfflineQueueStartDate(const std::string& AFrom) {
  WriteKKMLog(
      "Method [GetOfflineQueueStartDate] [from: %s] for kkm_ofd_id = %d, "
      "isFDConnectionAssigned = %s",
      TLogArgs{AFrom, static_cast<std::int64_t>(ofd_id),
               std::string(BoolText(FDConnection != nullptr))});
  // This early return skips the idle-time bracket as well as the query.
  if (!FDConnection) return TDateTime();
  ResetIdleTime(20000);
  TDateTime result;
  try {
    TDBQuery query(*FDConnection);
    QueryOpen(query, kOfflineQueueStartSQL, {TDBValue{TDBValue::vInt, ID, {}}});
    if (!query.Eof() && !query.FieldIsNull("request_date"))
      result = query.FieldAsDateTime("request_date");
  } catch (const std::exception& e) {
    WriteKKMLog("GetOfflineQueueStartDate [from: %s] exception: [%s] %s",
                TLogArgs{AFrom, ErrorClassName(e), std::string(e.what())});
  }
  ResetIdleTime(0);
  WriteKKMLog("GetOfflineQueueStartDate [from %s] result: %s", TLogArgs{AFrom, result.FormatLog()});
  return result;
}

void TKKMObject::CheckOfflineQueue(bool OneTransaction) {
  using namespace proto::message;
  // The queue is replayed only while the register is offline and its token is not flagged invalid.
  if (!is_offline || is_invalid_token) return;
  WriteKKMLog(
      "Method [CheckOfflineQueue] for kkm_ofd_id = %d, is_offline: %s, is_invalid_token: %s",
      TLogArgs{static_cast<std::int64_t>(ofd_id), std::string(BoolText(is_offline)),
               std::string(BoolText(is_invalid_token))});
  // ClearQueueID at the end runs for this queue_id whether the wait succeeded or not, and whether
  // the query opened or not.
  const std::uint32_t queue_id = GetQueueID();
  if (WaitForQueue(queue_id)) {
    std::unique_ptr<TDBQuery> query;
    bool opened = false;
    try {
      if (!FDConnection) throw EDBError("The register has no database connection");
      query = std::make_unique<TDBQuery>(*FDConnection);
      QueryOpen(*query, kOfflineQueueSQL, {TDBValue{TDBValue::vInt, ID, {}}});
      opened = true;
    } catch (const std::exception& e) {
      WriteKKMLog("CheckOfflineQueue exception <query>: [%s] %s", ErrorArgs(e));
    }
    if (opened) {
      // The row count is taken before sending, so processed can be compared with it afterwards to
      // decide whether offline mode ends.
      const std::size_t total = query->RecordCount();
      std::size_t processed = 0;
      for (query->First(); !query->Eof(); query->Next()) {
        // Every row waits 100 ms first, including the first row. The wait goes through Pause, so
        // the test hook replaces it.
        Pause(std::chrono::milliseconds(100));
        // Each of the three checks below leaves processed below total, so the register stays
        // offline and the remaining rows wait for a later call.
        if (FTerminated != nullptr && FTerminated->load()) {
          WriteKKMLog("[CheckOfflineQueue] <break>: TThread.CurrentThread.CheckTerminated");
          break;
        }
        const std::size_t waiting = GetOperationQueueLength();
        // A single waiting operation does not stop the replay; two or more do.
        if (waiting > 1) {
          WriteKKMLog("[CheckOfflineQueue] <break>: FOperationQueue.Count = %d",
                      TLogArgs{static_cast<std::int64_t>(waiting)});
          break;
        }
        if (FYieldCheck && FYieldCheck()) {
          WriteKKMLog("[CheckOfflineQueue] <break>: another operation waits for the register");
          break;
        }
        try {
          TRequest request;
          request.LoadFromBytes(query->FieldAsBlob("request_data"));
          const auto row_req_num = static_cast<std::uint16_t>(query->FieldAsInt("req_num"));
          const std::int64_t row_id = query->FieldAsInt("ID");
          // Each stored request is re-sent with its offline period rewritten to run from
          // offline_start_date to the present moment.
          auto& period = request.service.offline_period;
          period.begin_time.FromDateTime(offline_start_date);
          period.end_time.FromDateTime(Now());
          period.SetFieldHasValue(1, true);
          period.SetFieldHasValue(2, true);
          request.service.SetFieldHasValue(4, true);
          request.SetFieldHasValue(6, true);
          TResponse response;
          const TResultRecord sent =
              SendRequest(request, response, TKKMOperator{}, row_id, row_req_num);
          // A settled refusal still counts as processed, so one refused row does not keep the
          // register offline.
          if (RowSettledAsRefused(sent)) {
            // The refusal is stored with the row, which left the queue: the rows behind it go
            // on. Nothing is deleted; the journal shows the refusal.
            const TLogArgs args{static_cast<std::int64_t>(ofd_id), row_id,
                                static_cast<std::int64_t>(response.result.result_code),
                                response.result.result_text};
            // args holds ofd_id first. The register log leaves it out; only the general error log
            // uses all four values.
            WriteKKMLog("CheckOfflineQueue: row %d refused by the OFD: [%d] %s",
                        TLogArgs{row_id, args[2], args[3]});
            WriteLog("CheckOfflineQueue: kkm_ofd_id = %d, row %d refused by the OFD: [%d] %s", args,
                     ltError);
          } else if (sent.ResultCode != rcOk) {
            // Any other failure is thrown so the catch below logs it and stops the replay. The row
            // is not counted and stays queued.
            throw EOrdalisError(sent.ResultCode, sent.ResultText);
          }
        } catch (const std::exception& e) {
          WriteKKMLog("CheckOfflineQueue exception <SendRequest> [%s]: %s", ErrorArgs(e));
          break;
        }
        ++processed;
        // With OneTransaction at most one row is sent. For example, with three rows queued,
        // processed is 1 of 3 and offline mode stays on.
        if (OneTransaction) break;
      }
      query.reset();
      if (total > 0)
        WriteKKMLog(
            "CheckOfflineQueue rows processed: %d / %d",
            TLogArgs{static_cast<std::int64_t>(processed), static_cast<std::int64_t>(total)});
      // An empty queue also ends offline mode. If the query failed to open, this block is skipped
      // and the state is left unchanged.
      if (total == 0 || processed >= total) {
        WriteKKMLog("CheckOfflineQueue: KKM returned from offline mode.");
        offline_start_date = TDateTime();
        is_offline = false;
      }
    }
  }
  ClearQueueID(queue_id);
}

}  // namespace ordalis
