// The cash register (KKM) object: its stored form, runtime state, operation queue, own log
// and the operations journal it writes.
//
// Ownership and threads
//  - A TKKMObject is short-lived: the processor builds it (on the main thread) from its
//    stored row for one piece of work, lets one worker thread use it and then releases it.
//    Its fields, its connection and its journal operations belong to that one thread.
//  - The operation queue (GetQueueID, WaitForQueue, ClearQueueID, isBusy,
//    GetOperationQueueLength) is the exception: its list and counter are guarded by the
//    object's own mutex, so any thread may call those members. The waiting happens on the
//    calling thread, blocked on a condition variable that every change of the queue wakes.
//  - Destruction stores the object through DBObjectSave on its own connection when it has
//    one (release "with storing"); SetDBConnectionName("") first releases without storing.
//
// Failures
//  - Register operations return TResultRecord; the journal operations return their
//    documented failure values (0, -1, false) after logging. Nothing here raises except
//    SetDBConnectionName (EDBError for an unknown connection definition), AssignFromJSON
//    (EJsonDeserializationError for a value of the wrong type), and SendRequest and
//    TradeOperation with the EOrdalisError of a refused receipt (before anything is sent
//    or journaled).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto_message.h"
#include "proto_service.h"
#include "uDBUtils.h"
#include "uJson.h"
#include "uOrdalisTypes.h"
#include "uTypes.h"
#include "uUtils.h"
#include "uValues.h"

namespace ordalis {

// Running non-nullable totals, indexed by the protocol's operation type (0 buy, 1 buy
// return, 2 sell, 3 sell return), as amounts in currency units (12.5 means 12.50).
// In JSON an array of four numbers.
using TSimpleNonNullableSum = std::array<double, 4>;

// Log name of a request's command: "COMMAND_TICKET" ..., "UNKNOWN_COMMAND_TYPE".
std::string GetCommandTypeName(int Command);

// A register serial number's manufacture date: 2021-01-01 00:00:00 plus the number after
// its 5-character prefix, in milliseconds; 0 when the number is missing, is not all
// digits or does not fit.
TDateTime ManufactureDateOf(const std::string& SerialNumber);

// The 18-byte frame header of the OFD exchange (layout in uKKM_Exchange.cpp): application
// code, protocol version, Size (whole frame), register id, token, request number.
std::string EncodeOfdFrameHeader(std::uint32_t Size, std::uint32_t OfdId, std::uint32_t Token,
                                 std::uint16_t ReqNum);

// The largest OFD answer frame (header included) the exchange accepts. A header that
// announces more ends the exchange as a connection error before anything of that size is
// allocated. Process-wide, any thread; the processor sets it at start from its settings.
// 0 restores the default (kDefaultOfdMaxFrameBytes).
void SetOfdMaxFrameBytes(std::uint32_t Bytes);
std::uint32_t OfdMaxFrameBytes();

// The object table of the stored registers.
inline constexpr const char* kKKMClassName = "TKKMObject";

// How long WaitForQueue waits for its turn before it gives up.
inline constexpr std::int64_t kQueueWaitLimitMs = 20000;

// The Idempotency-Key of a request and the digest of its body, journaled with the document
// the request made.
struct TDocumentKey {
  std::string key;
  std::string hash;
};

// A journal row found by its idempotency key.
struct TKeyedDocument {
  std::int64_t row_id = 0;
  std::string request_hash;
  int answer_status = 0;    // 0: no answer stored yet
  std::string answer_data;  // the envelope text answered
  int command = 0;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  bool is_offline = false;
  bool is_processed = false;
  bool is_refused = false;
  std::uint32_t ofd_result_code = 0;
  std::string ofd_result_text;
};

class TKKMObject : public TSimpleDBClass {
 public:
  // Create: a register with the defaults of its stored fields, no connection, an empty
  // operation queue, ready but not started, idle from now on.
  TKKMObject();
  // Stores the object through DBObjectSave when it has a connection, then frees the
  // connection. Never raises; a failed store is logged by DBObjectSave.
  ~TKKMObject() override;
  TKKMObject(const TKKMObject&) = delete;
  TKKMObject& operator=(const TKKMObject&) = delete;

  // ---- stored state: the JSON keys of the row, in row order --------------------------
  std::unique_ptr<proto::service::TRegInfo> reg_info;  // none until the OFD sent it
  std::uint16_t req_num = 0;
  std::int32_t shift_document_number = 1;
  std::int32_t fr_shift_number = 1;
  std::string vendor_id;
  bool is_offline = false;
  bool is_blocked = false;
  std::string blocked_info;
  bool is_invalid_token = false;
  TDateTime offline_start_date;
  TDateTime offline_end_date;
  std::int32_t offline_ticket_number = 0;
  TShiftState shift_state = ssClosed;
  TDateTime shift_open_date;
  TDateTime shift_close_date;
  TCurrency cash_sum;
  TCurrency revenue;
  TSimpleNonNullableSum non_nullable_sums{};
  TSimpleNonNullableSum start_shift_non_nullable_sums{};
  std::vector<TSimpleTicketAD> ads_info;
  std::uint32_t owner_id = 0;
  TKKMLocalState local_state = lsOK;
  std::uint32_t ofd_id = 0;
  std::uint32_t ofd_token = 0;
  std::string ofd_uid;
  std::string local_name;
  bool use_software_vpn = false;
  TPrinterEntity printer;
  bool auto_withdraw_money = false;
  TVATCertificate vat_certificate;
  TJson custom_data;  // the caller's free data, written back unchanged; null = none
  std::vector<std::int64_t> bindings;

  // ---- stored form -------------------------------------------------------------------
  std::string ClassName() const override { return kKKMClassName; }
  // "ID", then "manufacture_date", then the stored fields above in their order.
  nlohmann::ordered_json AsJSONObject(bool UniversalTime = false) const override;
  // Keys matched without regard to case; missing keys keep their values; unknown keys and
  // manufacture_date are ignored; "ID" fills ID.
  void AssignFromJSON(const nlohmann::ordered_json& Object) override;

  // ManufactureDateOf(vendor_id).
  TDateTime manufacture_date() const { return ManufactureDateOf(vendor_id); }

  // Remembers the current state as the one the row holds (after loading the row). Given
  // the row's text as loaded, that text is the state; the object then counts as changed
  // once it would be written out differently.
  void MarkStored(std::string LoadedText = {});
  // Writes the row on the object's connection (update, or insert when ID is 0), inside a
  // transaction the caller holds or on its own; raises EDBError. Returns the text written,
  // which counts as stored (FStoredText) once the caller committed.
  std::string StoreRow();
  // True when the state differs from the one the row was last known to hold.
  bool ChangedSinceStored() const;
  // Runs Work and stores the row in one transaction on the object's connection (a register
  // never stored gets its row, and so its ID, before Work runs). Raises what failed; the
  // transaction is then rolled back.
  void StoreInTransaction(const std::function<void(TDBConnectionPtr&)>& Work);

  // ---- connection, OFD, owner --------------------------------------------------------
  // Empty: frees the object's connection (destruction then stores nothing). A name: binds
  // a new connection to that definition unless the object has one. Raises EDBError for an
  // unknown definition.
  void SetDBConnectionName(const std::string& AValue);
  TDBConnection* Connection() const { return FDConnection.get(); }
  void SetOFD(const TOfdRecord& AValue) { FOFD = AValue; }
  // Shuts the object's connection, so that release stores nothing: for a register whose
  // row was deleted, or whose state could not be written.
  void DropConnection() { FreeDBConnection(FDConnection); }
  const TOfdRecord& GetOFD() const { return FOFD; }
  std::uint32_t GetOwnerID() const { return owner_id; }
  void SetOwnerID(std::uint32_t Value) { owner_id = Value; }
  // Logs "KKM lock state changed: %d" and stores the value.
  void SetLocalState(TKKMLocalState Value);

  // ---- initialisation ----------------------------------------------------------------
  // Marks the register started; with DoRequestRegInfo asks the OFD for the registration
  // data (up to three attempts while the connection fails); then, unless the register is
  // locked or the request failed on the connection, the token or the local date, sets
  // is_offline from the journal's offline queue.
  void DoInit(bool DoRequestRegInfo);
  bool IsReady() const { return FIsReady; }
  bool IsStarted() const { return FIsStarted; }
  // Asks the OFD for the registration data, the advertisement blocks and its view of the
  // register's state, without journaling. ResultCode 0: the serial number was accepted and
  // the counters were brought in line (unless the register is offline); otherwise the
  // exchange's code, 9 (serial number refused) or 36 (the local clock is behind the OFD's
  // shift times). The caller decides whether the changed fields are stored.
  TResultRecord RequestRegInfo();
  // The serial number rule for reg_info.kkm.serial_number: ResultCode 0, or 9
  // (invalid_kkm_vendor_id) with an empty text after logging the refused number.
  TResultRecord CheckRegInfo(const proto::service::TRegInfo& RegInfo);

  // ---- OFD exchange ------------------------------------------------------------------
  // The one exchange with the OFD; runs on the calling thread and blocks for at most the
  // connect timeout plus two read timeouts. RowID and ReqNum choose the mode:
  //   -1, 0      a new fiscal request: offline and shift checks, preparation, offline
  //              decision, journaled as a new row, counters advanced;
  //    0, 0      registration data: not journaled, never answered offline;
  //   row, num   a re-send of journal row `row` with its request number: always online,
  //              the response stored into that row, counters untouched.
  // Network, protocol and database failures become result codes; only the preparation
  // may raise (before anything is sent or journaled).
  //
  // A new document is one unit in the journal and the register's row, written in one
  // transaction per step: before its frame leaves, its row (waiting in the offline queue)
  // and the register's counters with its request number taken; after the answer, the row
  // with the answer and the register's final state. A crash in between leaves the document
  // journaled and queued: it is delivered later under the same request number. A refused
  // document gives its numbers back (the request number stays used), keeps the state the
  // OFD reported (token, blocked flag) and is journaled as refused. Key, when given, is
  // stored with the document's row.
  TResultRecord SendRequest(proto::message::TRequest& Request, proto::message::TResponse& Response,
                            const TKKMOperator& KKMOperator, std::int64_t RowID,
                            std::uint16_t ReqNum, const TDocumentKey* Key = nullptr);
  // The journal row of the last new document this object journaled; 0 before.
  std::int64_t GetLastRowID() const { return FLastRowID; }
  // The journal row journaled with an idempotency key by this object; 0 before.
  std::int64_t GetKeyedRowID() const { return FKeyedRowID; }
  // True once a write of the register's state failed after the object had moved on: the
  // object no longer matches its row, refuses further documents (19) and must be released
  // without storing.
  bool StorageFailed() const { return FStorageFailed; }
  // With `Later` set, the last step of each new document (its answer and the register's
  // final state, visible at once) does not wait for the disk: the caller takes what it
  // owes with TakeSettleDurability and waits for it after giving the register back, before
  // it answers. The next document's first step reaches the disk only after it anyway. What
  // is not taken is waited for when the object is freed.
  void SettleLater(bool Later) { FSettleLater = Later; }
  TDBDurability TakeSettleDurability() { return std::exchange(FSettleDurability, {}); }

  // What the preparation of a receipt or money placement computes for the register; the
  // exchange takes these values once the request is journaled. Starts as the register's
  // current values.
  struct TPreparedCounters {
    TCurrency cash_sum;
    TCurrency revenue;
    TSimpleNonNullableSum non_nullable_sums{};
  };
  // The command-specific preparation of COMMAND_TICKET and COMMAND_MONEY_PLACEMENT: stamps
  // the request from the register's counters and computes the new counters. A result with
  // a code other than 0 ends SendRequest with that result; an EOrdalisError leaves it.
  // Without a hook the register's own computation runs (PrepareTicket and
  // PrepareMoneyPlacement); a hook replaces it.
  using TPrepareRequestHook = std::function<TResultRecord(
      TKKMObject& KKM, proto::message::TRequest& Request, TPreparedCounters& Counters)>;
  void SetPrepareRequestHook(TPrepareRequestHook Hook) { FPrepareRequest = std::move(Hook); }

  // ---- shifts ------------------------------------------------------------------------
  // The exchange opens a shift before every new receipt and money placement and closes
  // one that has been open for 24 hours before a receipt. These run inside the operation
  // that calls them and take no lock of their own.
  // Opens the shift (or keeps the open one and its opening time); always true.
  bool DoOpenShift();
  // Closes the shift with a Z report: the automatic withdrawal when asked for, the
  // register's own Z report, COMMAND_CLOSE_SHIFT through SendRequest. On 0 or 20 the shift
  // number advances, the document number and revenue reset, cash stays.
  // A closing answered 0 or made offline (20, 42) closes the shift in the same step as its
  // journal row; any other result leaves the shift as it was.
  void DoCloseShift(TResultRecord& Result, proto::message::TRequest& Request,
                    proto::message::TResponse& Response, const TKKMOperator& KKMOperator,
                    const TDocumentKey* Key = nullptr);
  // True when the closing ended with ResultCode 0, 20 or 42.
  bool DoCloseShift(const TKKMOperator& KKMOperator);
  // A withdrawal of all the cash in the drawer (DoMoneyPlacement); a closing runs it first
  // when auto_withdraw_money is set and there is cash.
  TResultRecord DoWithdrawMoney(const TKKMOperator& KKMOperator);

  // ---- fiscal operations (each inside the operation queue) ---------------------------
  // A receipt: the request built by the caller is stamped, computed and sent (SendRequest,
  // new row). 69 when the queue stays busy. Errors of the receipt computation leave as
  // EOrdalisError after the queue place is released.
  TResultRecord TradeOperation(proto::message::TRequest& Request, const TKKMOperator& KKMOperator,
                               const TDocumentKey* Key = nullptr);
  // A deposit or withdrawal of cash, queued.
  TResultRecord MoneyPlacement(proto::report::TMoneyPlacementEnum OperationType,
                               TCurrency OperationSum, const TKKMOperator& KKMOperator,
                               const TDocumentKey* Key = nullptr);
  // The same without the queue (the caller holds the register's place, as a closing's
  // automatic withdrawal does). Builds and sends the placement; for results 0 and 20
  // ResultText is the placement message as compact JSON. Raised errors become the result
  // (their code and its name): 53 for a negative sum, 2 for another operation type.
  TResultRecord DoMoneyPlacement(proto::report::TMoneyPlacementEnum OperationType,
                                 TCurrency OperationSum, const TKKMOperator& KKMOperator,
                                 const TDocumentKey* Key = nullptr);
  // A report into `report`, inside the operation queue (69 when the queue stays busy):
  // Z closes the shift (DoCloseShift); X is computed and sent with COMMAND_REPORT and
  // answered with the OFD's report when it sends one, else with the register's own;
  // sections and operators are computed and only journaled (command 128, never sent).
  TResultRecord ZXReport(proto::report::TReportTypeEnum report_type,
                         proto::report::TZXReport& report, const TKKMOperator& KKMOperator,
                         const TDocumentKey* Key = nullptr);
  // Computes the report of the current shift into Report from the shift's journal rows,
  // the register's counters and the journal's totals of all shifts; sets FLastShiftNumber
  // and FLastDocumentNumber to the numbers of the report's own document, and for a Z report
  // shift_close_date := now. ResultCode 0, 34 (type above 3) or 19 (a query failed; the
  // report keeps what was filled). A negative output amount raises EOrdalisError 53.
  void BuildZXReport(TResultRecord& Result, proto::report::TZXReport& Report,
                     proto::report::TReportTypeEnum report_type);

  // ---- operation queue ---------------------------------------------------------------
  // A new identifier (1, 2, ... never reused within the object's life), appended.
  std::uint32_t GetQueueID();
  // True as soon as Value is first in the queue (or the queue is empty); false once the
  // wait reached kQueueWaitLimitMs, even if Value became first in that last look.
  bool WaitForQueue(std::uint32_t Value);
  // Removes Value from the queue when present; wakes the waiters.
  void ClearQueueID(std::uint32_t Value);
  bool isBusy() const;
  std::size_t GetOperationQueueLength() const;
  // Tests only: a shorter wait limit than kQueueWaitLimitMs.
  void SetQueueWaitLimitForTests(std::chrono::milliseconds Limit) { FQueueWaitLimit = Limit; }

  // ---- idle time ---------------------------------------------------------------------
  // The register counts as idle from now + ASeconds seconds on.
  void ResetIdleTime(std::uint16_t ASeconds);
  TDateTime GetIdleTimeStart() const { return TDateTime::FromMs(FIdleTimeStart.load()); }
  // True when at least AValue milliseconds have passed since the idle time start.
  bool isIdle(std::int32_t AValue) const;

  // ---- queries -----------------------------------------------------------------------
  bool get_is_offline() const { return is_offline; }
  bool get_is_invalid_token() const { return is_invalid_token; }
  std::int32_t get_shift_document_number() const { return shift_document_number; }
  std::int32_t get_fr_shift_number() const { return fr_shift_number; }
  const std::string& get_vendor_id() const { return vendor_id; }
  TShiftState get_shift_state() const { return shift_state; }
  TDateTime get_shift_open_date() const { return shift_open_date; }
  TDateTime get_shift_close_date() const { return shift_close_date; }
  TCurrency get_cash_sum() const { return cash_sum; }
  TCurrency get_revenue() const { return revenue; }
  const TSimpleNonNullableSum& get_non_nullable_sums() const { return non_nullable_sums; }
  const TSimpleNonNullableSum& get_start_shift_non_nullable_sums() const {
    return start_shift_non_nullable_sums;
  }
  // Shift and in-shift number of the last document this object completed; 0 before.
  std::uint32_t GetLastShiftNumber() const { return FLastShiftNumber; }
  std::uint32_t GetLastDocumentNumber() const { return FLastDocumentNumber; }
  void SetLastShiftNumber(std::uint32_t Value) { FLastShiftNumber = Value; }
  void SetLastDocumentNumber(std::uint32_t Value) { FLastDocumentNumber = Value; }
  std::vector<TSimpleTicketAD> GetAdsInfo() const { return ads_info; }

  // ---- the register's own log ("kkm_<ofd_id>", entries of type ltInfo) ---------------
  void WriteKKMLog(const std::string& Format, const TLogArgs& Args);
  void WriteKKMLog(const std::string& Text);
  const std::string& LogFileName() const { return FLogFileName; }

  // ---- operations journal (table `operations`, on the object's own connection) -------
  // Journals a request made now with the register's current counters. 0 (nothing written)
  // for COMMAND_SYSTEM, -1 on a database or encoding error, else the new row's key.
  std::int64_t SaveRequest(const proto::message::TRequest& Request, bool is_offline,
                           std::uint16_t req_num, const TDocumentKey* Key = nullptr);
  // Stores the response into the row and marks it processed; true when a row changed.
  bool SaveResponse(std::int64_t RowID, const proto::message::TResponse& Response);
  // The newest journaled request with that shift and document number, decoded into
  // Request and Response. ResultCode 0, 37 (operation_not_found) or 19 (db_error).
  TResultRecord GetOperationData(std::int32_t fr_shift_number_value,
                                 std::int32_t shift_document_number_value,
                                 proto::message::TRequest& Request,
                                 proto::message::TResponse& Response);
  // The request and response of the register's journal row RowID. ResultCode 0, 37 or 19.
  TResultRecord GetOperationRow(std::int64_t RowID, proto::message::TRequest& Request,
                                proto::message::TResponse& Response);
  // The row journaled with this idempotency key; nullopt when none. Raises EDBError.
  std::optional<TKeyedDocument> FindDocumentByKey(const std::string& Key);
  // Stores the answer given to the request of a keyed row. False (logged) on an error.
  bool SaveAnswer(std::int64_t RowID, int Status, const std::string& Text);
  // request_date of the oldest unsent offline request; 0 when there is none, on an error
  // and when the object has no connection. AFrom names the caller in the log.
  TDateTime GetOfflineQueueStartDate(const std::string& AFrom);
  // Re-sends the unsent offline requests, oldest first, each with its own request number,
  // inside the operation queue; stops at the first failure, when another operation of the
  // register waits, when the terminate flag is set, or (OneTransaction) after one row.
  // Leaves the offline state once nothing is left. Only while is_offline and not
  // is_invalid_token.
  void CheckOfflineQueue(bool OneTransaction);
  // The upload thread's stop request, read between rows; nullptr: never asked to stop.
  void SetTerminateFlag(const std::atomic<bool>* Flag) { FTerminated = Flag; }
  // Asked between rows whether another piece of work waits for this register (in the
  // service, not only in this object's operation queue); true stops the pass after the row
  // in flight, so that the waiting operation gets the register.
  void SetYieldCheck(std::function<bool()> Check) { FYieldCheck = std::move(Check); }

  // Tests only: replaces the pause between the registration data attempts of DoInit and
  // between the rows of CheckOfflineQueue (nullptr restores the real sleep). Process-wide.
  using TPauseFn = void (*)(std::chrono::milliseconds);
  static void SetPauseForTests(TPauseFn Fn);

 private:
  // ads_info := the advertisement blocks of the answer's service part (none without one).
  void TakeAdsInfo(const proto::message::TResponse& Response);
  void Pause(std::chrono::milliseconds Duration);
  // SendRequest's steps: the connection and the OFD's answer (raises on network
  // failures), the register's own answer while offline, the check link of an offline
  // receipt, and the counters of a journaled new request.
  void OnlineExchange(const std::string& Frame, std::uint16_t Number,
                      const proto::message::TRequest& Request, proto::message::TResponse& Response,
                      TResultRecord& Result, bool& Offline, std::int64_t Tag);
  void MakeOfflineAnswer(proto::message::TRequest& Request, proto::message::TResponse& Response);
  // The three kinds of exchange (see SendRequest).
  TResultRecord SendNewDocument(proto::message::TRequest& Request,
                                proto::message::TResponse& Response,
                                const TKKMOperator& KKMOperator, const TDocumentKey* Key,
                                std::int64_t Tag);
  TResultRecord ResendDocument(proto::message::TRequest& Request,
                               proto::message::TResponse& Response, std::int64_t RowID,
                               std::uint16_t ReqNum, std::int64_t Tag);
  // The framed request; empty, with ResultCode 21 in Result, when it cannot be encoded.
  std::string EncodeFrame(proto::message::TRequest& Request, std::uint16_t Number,
                          TResultRecord& Result, std::int64_t Tag);
  // One online exchange; a connection failure or an answer that cannot be taken sets
  // Offline and ResultCode 20, as does a refused token for a fiscal command (42).
  TResultRecord Exchange(proto::message::TRequest& Request, proto::message::TResponse& Response,
                         std::uint16_t Number, bool& Offline, std::int64_t Tag);
  TResultRecord Exchange(const std::string& Frame, std::uint16_t Number,
                         const proto::message::TRequest& Request,
                         proto::message::TResponse& Response, bool& Offline, std::int64_t Tag);
  // SaveRequest's insert, raising EDBError instead of logging; 0 for COMMAND_SYSTEM.
  std::int64_t SaveRequestRow(const proto::message::TRequest& Request, bool is_offline,
                              std::uint16_t req_num, const TDocumentKey* Key);
  // The same with the shift and document numbers given (those of the register before the
  // document advanced them).
  std::int64_t SaveRequestRow(const proto::message::TRequest& Request, bool is_offline,
                              std::uint16_t req_num, const TDocumentKey* Key,
                              std::int32_t ShiftNumber, std::int32_t DocumentNumber);
  void FillServicePart(proto::message::TRequest& Request) const;
  // The second step of a document could not be written: the object no longer matches its
  // row (FStorageFailed) and the result becomes 19 "Unable to save Response to DB".
  void ResponseNotStored(TResultRecord& Result, std::int64_t RowID, const std::exception& Error,
                         std::int64_t Tag);
  // Runs Work and stores the register's row in one transaction on the object's connection;
  // the row is then known as stored. Raises what failed (the transaction rolled back).
  // With `Later`, the commit does not wait for the disk and adds its wait to *Later.
  void CommitWithRow(const std::function<void()>& Work, TDBDurability* Later = nullptr);
  // The same for work whose change of the register's state is known before its statements
  // run: Prepare makes that change (no statements), the row's text is made before the file's
  // write lock is taken, and Write runs the statements under it. Write returns true when it
  // changed the state after all; the text is then made again.
  void CommitPrepared(const std::function<void()>& Prepare, const std::function<bool()>& Write,
                      TDBDurability* Later = nullptr);
  // Both of the above: without Prepare the text is made after Write.
  void CommitRow(const std::function<void()>* Prepare, const std::function<bool()>& Write,
                 TDBDurability* Later);
  // Updates the register's row with `Text` (inserts it when ID is 0); `Doc` is its document.
  void WriteRow(const std::string& Text, const TJson& Doc);
  // The durability the second step of a new document owes: FSettleDurability when the
  // caller waits for it itself, else none (the commit waits).
  TDBDurability* SettleDurability() { return FSettleLater ? &FSettleDurability : nullptr; }
  // The counters and shift state a document moves, taken before it and put back when the
  // OFD refuses it or its first step fails.
  struct TDocumentState {
    std::uint16_t req_num = 0;
    std::int32_t shift_document_number = 0, fr_shift_number = 0, offline_ticket_number = 0;
    bool is_offline = false;
    TDateTime offline_start_date, shift_open_date, shift_close_date;
    TShiftState shift_state = ssClosed;
    TCurrency cash_sum, revenue;
    TSimpleNonNullableSum non_nullable_sums{}, start_shift_non_nullable_sums{};
    std::uint32_t last_shift_number = 0, last_document_number = 0;
  };
  TDocumentState CaptureDocumentState() const;
  void RestoreDocumentState(const TDocumentState& State);
  // Journal row updates of the exchange's second step.
  // The answer stored into the row: with NewDocument the row leaves the queue as sent
  // online (refused or not); a re-sent row keeps its offline mark. Request, when given,
  // replaces the journaled request (it then carries the fiscal number).
  void UpdateRowAnswered(std::int64_t RowID, const proto::message::TRequest* Request,
                         const proto::message::TResponse& Response, bool NewDocument, bool Refused);
  // The row of a document that went offline after its first step keeps waiting in the
  // queue with the offline number and check link in its request.
  void UpdateRowOffline(std::int64_t RowID, const proto::message::TRequest& Request);
  // The row's Object text; Doc, when given, receives the document it was written from.
  std::string StoredText(TJson* Doc = nullptr) const;
  // The document of the row's Object text: the register's without its key.
  TJson StoredDoc() const;
  std::string OfflineCheckURL(const proto::message::TRequest& Request) const;
  void AdvanceCounters(const proto::message::TRequest& Request, const TPreparedCounters& Prepared);
  // The receipt computation and the money placement preparation of a new request: stamp
  // the request, check its amounts and compute the new counters (not stored here). Raise
  // EOrdalisError for refused amounts; a withdrawal beyond the cash is a 58 result.
  TResultRecord PrepareTicket(proto::message::TRequest& Request, TPreparedCounters& Counters);
  TResultRecord PrepareMoneyPlacement(proto::message::TRequest& Request,
                                      TPreparedCounters& Counters);
  // RequestRegInfo's state lines ("Received KKM state:" / "Local KKM state:").
  void LogOfdState(const proto::report::TReportResponse& Report);
  void LogLocalState();
  TOfdRecord FOFD;
  TDBConnectionPtr FDConnection;
  TPrepareRequestHook FPrepareRequest;
  const std::atomic<bool>* FTerminated = nullptr;
  std::function<bool()> FYieldCheck;
  std::uint32_t FLastShiftNumber = 0;
  std::uint32_t FLastDocumentNumber = 0;
  std::int64_t FLastRowID = 0;
  std::int64_t FKeyedRowID = 0;
  bool FStorageFailed = false;
  bool FSettleLater = false;
  TDBDurability FSettleDurability;
  std::string FStoredText;  // the row's Object text as last loaded or stored
  // The document that text was written from, when this object stored it (null when it was
  // loaded): comparing with it spares writing the whole text out again at the release.
  TJson FStoredDoc;
  std::string FLogFileName;
  bool FIsReady = true;
  bool FIsStarted = false;
  // TDateTime milliseconds; atomic because the queue's hand-offs reset it on the main
  // thread while the worker thread reads it.
  std::atomic<std::int64_t> FIdleTimeStart{0};

  // The operation queue: identifiers waiting or running, in arrival order, and the last one
  // handed out; guarded by FQueueMutex, whose condition variable wakes the waiters on every
  // change.
  mutable std::mutex FQueueMutex;
  std::condition_variable FQueueChanged;
  std::uint32_t FOperationQueueID = 0;
  std::deque<std::uint32_t> FOperationQueue;
  std::chrono::milliseconds FQueueWaitLimit{kQueueWaitLimitMs};
};

}  // namespace ordalis
