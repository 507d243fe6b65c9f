// The service processor: settings, the OFD list, the HTTP API front end, the busy list of
// registers, the UDP peer link and the background monitor.
//
// One TOrdalisProcessor lives per process. Create() and Start() run on the main thread,
// which afterwards serves the hand-offs of other threads (uMainThread.h): the peer link's
// datagrams and the few members marked "main thread", which are only read or changed there.
// Requests for different registers never wait for it: the busy list and each register's
// operation queue have locks of their own, and logging has its own writer thread.
//
// The implementation is split by concern:
//   uOrdalis_Processor.cpp  creation, start, settings, OFD list, database helpers
//   uOrdalis_Monitor.cpp    background monitor and its scan of the stored registers
//   uOrdalis_Http.cpp       request entry, dispatcher, response writers, messages, access
//   uOrdalis_Handlers.cpp   the handler table and the handlers without business logic
//   uOrdalis_BusyList.cpp   the busy list of registers
//   uOrdalis_Peer.cpp       the peer link packets
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "uAccessGuard.h"
#include "uOrdalisTypes.h"
#include "uTypes.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace proto::ticket {
class TTicketRequest;
}  // namespace proto::ticket
namespace proto::report {
class TZXReport;
}  // namespace proto::report
namespace proto::message {
class TRequest;
class TResponse;
}  // namespace proto::message

namespace ordalis {

class TBitmap;
class TDBConnection;
class TDBRegisterLock;
class THttpServer;
struct THttpBody;
class TKKMObject;
struct TDocumentKey;
class TUdpEndpoint;

inline constexpr const char* kOrdalisVersionName = "1.3.70";
inline constexpr std::int32_t kOrdalisVersionCode = 20241122;
inline constexpr const char* kProtocolVersion = "2.0.2";
inline constexpr const char* kBuildConfiguration = "UNIVERSAL";
inline constexpr const char* kSettingsFileName = "Ordalis.conf";
inline constexpr std::uint16_t kPeerPort = 1986;
// Marks a peer packet as addressed to every instance of the group.
inline constexpr const char* kPeerGroupId = "4C06BA61A05841B5B81ED5CEDD96E35B";
inline constexpr const char* kProductionOfdUid = "76A41602F148468EA85FA0ECBA8B4BBB";
inline constexpr const char* kTestOfdUid = "4C49A0CB1DD4413387F6E6199CBB1B2A";
// While it works on a register, an instance announces it again at this interval; a peer's
// busy entry not announced for kPeerEntryExpiryMs (three intervals) is dropped.
inline constexpr std::int64_t kPeerAnnounceIntervalMs = 5000;
inline constexpr std::int64_t kPeerEntryExpiryMs = 3 * kPeerAnnounceIntervalMs;
// The group password given to an instance before its first start, ahead of the settings
// file: the environment variable, else the first line of this file beside Ordalis.conf.
inline constexpr const char* kPeerPasswordVariable = "ORDALIS_PEER_PASSWORD";
inline constexpr const char* kPeerPasswordFileName = "Ordalis.peer";

// The response a handler builds. Wraps the library's response with what the writers need:
// the language of the message files (the request's Accept-Language, echoed as
// Content-Language) and the operator that the access check admitted.
struct THttpResponse {
  httplib::Response* Raw = nullptr;
  std::string ContentLanguage;
  TKKMOperator Caller;  // id 0 / lrUnknown for handlers without access check
  int Status = 200;
  std::string LogFile;   // the processor log file of this request, fixed at its arrival
  std::string RemoteIP;  // the caller's address (the lock-out of wrong access codes)
  // The request's Idempotency-Key header (the fiscal handlers answer a retry with the first
  // answer).
  bool HasIdempotencyKey = false;
  std::string IdempotencyKey;
  // For the request figures of /metrics: the handler the request reached (its name in the
  // table) and the result code of the envelope written, -1 while none was.
  const char* Operation = nullptr;
  int ResultCode = -1;
};

// Times one request from its construction and, when destroyed, counts it in the request
// figures of /metrics by the operation and result code its response shows (a file or
// picture answered with 200 counts as code 0; a name outside the table as "unknown").
class TRequestMeter {
 public:
  explicit TRequestMeter(const THttpResponse& response)
      : response_(response), start_(std::chrono::steady_clock::now()) {}
  ~TRequestMeter();
  TRequestMeter(const TRequestMeter&) = delete;
  TRequestMeter& operator=(const TRequestMeter&) = delete;

 private:
  const THttpResponse& response_;
  std::chrono::steady_clock::time_point start_;
};

// Bit set of the roles a handler admits; 0 = no access check.
using TRoleSet = std::uint8_t;
// Roles outside the enumeration (a stored or sent 33) have no bit and pass no check.
constexpr TRoleSet RoleBit(TKKMOperatorRole r) {
  return r <= lrCashier ? static_cast<TRoleSet>(1u << r) : TRoleSet{0};
}
inline constexpr TRoleSet kAdminOnly = RoleBit(lrAdministrator);
inline constexpr TRoleSet kAdminAndSenior = RoleBit(lrAdministrator) | RoleBit(lrSeniorCashier);
inline constexpr TRoleSet kAllRoles =
    RoleBit(lrAdministrator) | RoleBit(lrSeniorCashier) | RoleBit(lrCashier);

// Settings file helpers. LoadFromFile: false when the file is missing or unreadable (the
// latter logged "TOrdalisSettingsHelper.LoadFromFile exception: [%s] %s"); keys missing from
// the file read as 0 or empty. SaveToFile writes the indented JSON readable by its owner
// only (mode 0600), replacing the file; false on any failure.
bool SettingsLoadFromFile(TOrdalisSettings& settings, const std::string& aFileName);
bool SettingsSaveToFile(const TOrdalisSettings& settings, const std::string& aFileName);

// The stored operators in `rows` (as DBLoadObjectRows gives them); unreadable ones are left
// out.
std::vector<TKKMOperator> ReadOperators(const TJson& rows);

// The parts of an HTTP request the front end reads, independent of the server library.
struct THttpRequestView {
  std::string Method;
  std::string Path;
  std::string Target;  // path with query
  std::string Host;
  std::string RemoteIP;
  std::string AcceptLanguage;
  bool HasIdempotencyKey = false;
  std::string IdempotencyKey;
  std::string RawHeaders;  // "Name: value" lines joined by CR LF
  std::string Body;
  bool BodyTooLarge = false;  // the server stopped reading it at the body limit
};

class TOrdalisProcessor {
 public:
  // Every handler has this signature (the request number, the request as JSON text, the
  // response being built, the caller's access code). A handler writes the whole response
  // or raises an error that carries a result code.
  using THandler = void (TOrdalisProcessor::*)(std::int64_t EventTimeStamp,
                                               const std::string& sRequestBody,
                                               THttpResponse& AResponse,
                                               const std::string& AccessString);
  struct THandlerEntry {
    const char* Name;
    TRoleSet Roles;  // 0 = no access check
    THandler Handler;
  };
  // The handler table; a new handler is one line in uOrdalis_Handlers.cpp.
  static const std::vector<THandlerEntry>& Handlers();
  // Adds an entry to this processor's table (tests use it for handlers of their own).
  void AddHandler(const THandlerEntry& entry) { FHandlers.push_back(entry); }

  TOrdalisProcessor();
  ~TOrdalisProcessor();  // Destroy
  TOrdalisProcessor(const TOrdalisProcessor&) = delete;
  TOrdalisProcessor& operator=(const TOrdalisProcessor&) = delete;

  // Creation (settings, peer link, OFD list, log settings). Raises code 91 when the OFD list
  // is empty. Main thread.
  void Create();
  // Database, administrator, HTTP server, announcement, monitor. Raises code 19 on storage
  // failures; false when the connection definition or the journal check failed.
  bool Start();
  bool Stop();
  bool IsStarted() const { return FStarted.load(); }

  // ---- settings and OFD list
  void SetDefaultSettings();
  const TOrdalisSettings& Settings() const { return FSettings; }  // main thread
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  bool IsSlave() const { return isSlave; }
  // True while Create waits for a peer's settings.
  bool IsAwaitingSettings() const { return FAwaitingSettings.load(); }
  // The entry whose uid equals `uid` without regard to case; the first for an empty uid;
  // raises code 78 otherwise.
  TOfdRecord GetOFDByUID(const std::string& uid) const;
  void AddOFD(const std::string& uid, const std::string& name, const std::string& host,
              std::uint16_t port, const std::string& vendorIdPrefix,
              const std::string& consumerAddress, const TProxyRecord& proxy);
  const std::vector<TOfdRecord>& OFDList() const { return FOFDList; }
  std::string GetDBName(const std::string& Prefix) const;
  // True when no journal row is dated later than now.
  bool IsCorrectInternalDateTime();
  int HttpPort() const;  // the port actually listened on (http_port, or 80 for 0)

  // ---- processor log (the daily "Ordalis" file, date taken at each call)
  void Log(const std::string& text, TLogType type = ltGeneral);
  void Log(const std::string& format, const TLogArgs& args, TLogType type = ltGeneral);

  // ---- HTTP front end
  void WriteDataResponse(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                         const std::string& Data, int Status);
  // The same with the data already a JSON value (an object or an array; anything else is
  // answered as an empty text is), which spares reading a text back.
  void WriteDataValue(std::int64_t EventTimeStamp, THttpResponse* AResponse, TJson Data,
                      int Status);
  void WriteErrorResponse(std::int64_t EventTimeStamp, THttpResponse* AResponse, int Code,
                          int Status);
  void WriteResultResponse(std::int64_t EventTimeStamp, THttpResponse* AResponse, int Code,
                           const std::string& Text, int Status);
  std::string GetResponseMessage(int Code, const std::string& Language);
  static std::string GetHTTPStatusText(int Status);
  TKKMOperator GetOperatorByPin(const std::string& AccessString);
  // The access check of a handler with roles: fills AResponse.Caller and tells whether the
  // caller's role is admitted. An address locked out after wrong access codes is refused
  // without looking its code up; wrong codes are counted, a correct one clears the count.
  bool AdmitCaller(std::int64_t EventTimeStamp, const THandlerEntry& Entry,
                   THttpResponse& AResponse, const std::string& AccessString);
  // The dispatcher: 3 for an unknown name, 0 when the handler returned, else the code of
  // its error (4 when the error carries no usable code).
  int ExecuteMethod(const std::string& Name, std::int64_t EventTimeStamp,
                    const std::string& sRequestBody, THttpResponse& AResponse,
                    const std::string& AccessString);
  // Handles one HTTP request as the server's request event (any thread).
  void HandleRequest(const THttpRequestView& request, THttpResponse& response);

  // ---- paths beside the handler table (uOrdalis_Metrics.cpp, uOrdalis_OpenApi.cpp)
  // GET /metrics and GET /openapi.json: answers them without log lines and returns true;
  // false for every other request, which then takes the handler table's way.
  bool ServeExtraPath(const THttpRequestView& request, THttpResponse& response);
  // The metrics page in the Prometheus text format, with the figures read from the
  // database now.
  std::string MetricsPage();
  // The OpenAPI 3.1 description of the handler table (this processor's) as JSON.
  TJson OpenApiDocument() const;

  // ---- handlers without business logic
  void Ping(std::int64_t EventTimeStamp, const std::string& sRequestBody, THttpResponse& AResponse,
            const std::string& AccessString);
  void GetVersionInfo(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                      THttpResponse& AResponse, const std::string& AccessString);

  // ---- busy list (any thread; FBusyMutex guards it)
  bool isKKMInBusyList(std::uint32_t ofd_id);
  void FKKMList_Add(std::uint32_t ofd_id, const std::string& handler_guid,
                    const std::string& handler_address);
  void FKKMList_Delete(std::uint32_t ofd_id);
  // Removes only the entry of the holder `handler_guid`: a release, or a peer's status 0.
  void FKKMList_Delete(std::uint32_t ofd_id, const std::string& handler_guid);
  // Drops the peers' entries not announced for kPeerEntryExpiryMs; true when any went.
  bool DropSilentPeers();
  std::vector<std::uint32_t> CheckBusyList();
  std::vector<TKKMBusyRecord> BusyListSnapshot();
  void ClearBusyList();
  // Takes `ofd_id` for this instance once no entry holds it (the check and the insertion
  // are one step under FBusyMutex); waits for deletions on a condition variable. False
  // when it is still held after `timeout`. The wait of GetKKM; never call it on the main
  // thread, which must stay free to take the peers' releases (their datagrams are handled
  // there).
  bool TakeKKM(std::uint32_t ofd_id, std::chrono::milliseconds timeout);
  // True while a thread of this instance waits in TakeKKM for the register; how many do.
  bool IsKKMWanted(std::uint32_t ofd_id);
  int KKMWaiters(std::uint32_t ofd_id);

  // ---- registers
  // Takes the register for one piece of work: waits (at most 20 s in all, then code 69)
  // until no thread of any instance holds it, through the busy list and, with PostgreSQL or
  // MySQL, a lock in the database server; then builds it from its stored row with its
  // connection and OFD. When no row has ofd_id: nullptr, and the hold is given up again,
  // unless KeepWhenMissing, when the caller keeps it (to make the register) and gives it
  // back with ReleaseKKM of the new register or with ReleaseKKMHold.
  std::unique_ptr<TKKMObject> GetKKM(std::uint32_t ofd_id, bool KeepWhenMissing = false);
  // Gives up this instance's hold on `ofd_id`: the database lock, then the busy entry.
  void ReleaseKKMHold(std::uint32_t ofd_id);
  // Gives the register back; Save false drops its changes. Nothing for nullptr.
  void ReleaseKKM(std::unique_ptr<TKKMObject>& kkm, bool Save);
  // Runs Work on a taken register and gives it back stored; when Work raises, the register
  // is given back without its changes and the error passes on. Work may give the register
  // back itself (ReleaseKKM), which leaves nothing to do here.
  void WorkOnKKM(std::unique_ptr<TKKMObject>& kkm, const std::function<void()>& Work);
  // A fiscal operation on a taken register whose documents' last step does not keep the
  // register waiting for the disk: Work runs as in WorkOnKKM with the register settling
  // later, and once the register is given back this waits until what Work's documents
  // wrote is on disk. When it cannot be, the answer becomes 19 "Unable to save Response to
  // DB" and false is returned: nothing of the operation may be printed then.
  bool WorkOnKKMSettlingLater(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                              std::unique_ptr<TKKMObject>& kkm, const std::function<void()>& Work);
  static bool CheckKKMOwnerAndBindings(const TKKMObject& kkm, const TKKMOperator& op);
  static int GetResponseCodeByLocalState(TKKMLocalState value);
  // Puts Add in front of List, drops what is in Remove and every repeated value, and sorts
  // List when it changed. True when it changed.
  static bool UpdateBindings(std::vector<std::int64_t>& List, const std::vector<std::int64_t>& Add,
                             const std::vector<std::int64_t>& Remove);
  // The register fields a caller sets through SaveKKM; other keys of its body are ignored.
  static const std::vector<const char*>& SaveKKMFields();
  // prefix + "S1" + the milliseconds from 2021-01-01 00:00 to `now`, at least 12 digits.
  static std::string MakeVendorId(const std::string& prefix, TDateTime now);

  // ---- register administration handlers
  void GetKKMList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                  THttpResponse& AResponse, const std::string& AccessString);
  void GetOFDList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                  THttpResponse& AResponse, const std::string& AccessString);
  void GetVendorId(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                   THttpResponse& AResponse, const std::string& AccessString);
  void SaveKKM(std::int64_t EventTimeStamp, const std::string& sRequestBody,
               THttpResponse& AResponse, const std::string& AccessString);
  void DeleteKKM(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                 THttpResponse& AResponse, const std::string& AccessString);

  // ---- fiscal operation handlers (uOrdalis_Fiscal*.cpp)
  void TradeOperation(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                      THttpResponse& AResponse, const std::string& AccessString);
  void MoneyPlacement(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                      THttpResponse& AResponse, const std::string& AccessString);
  void ZXReport(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                THttpResponse& AResponse, const std::string& AccessString);
  // Validates a receipt request and fills the protocol ticket from it. Raises
  // EOrdalisError with the code of the first rule that fails; the ticket is then partly
  // filled and must be dropped. The totals, change and cash are the register's to compute.
  static void BuildTicketRequest(proto::ticket::TTicketRequest& ticket,
                                 const TSimpleTicketRequest& r);
  // The answer bodies of the fiscal operations and of the journal: the register in its
  // state after the operation plus the operation's data, as indented JSON text. Each
  // serialises on the calling thread; a failure gives the empty text. The ticket is the one the
  // register's exchange wrote its answer back into.
  std::string BuildTicketResponse(const TKKMObject& kkm,
                                  const proto::ticket::TTicketRequest& ticket);
  // The receipt's answer body as a JSON value; null on failure.
  TJson BuildTicketAnswer(const TKKMObject& kkm, const proto::ticket::TTicketRequest& ticket);
  std::string BuildGenericResponse(const TKKMObject& kkm, std::uint8_t CommandType,
                                   const std::string& BodyText, const std::string& OperatorName);
  std::string BuildReportResponse(const TKKMObject& kkm, std::uint8_t CommandType,
                                  const proto::report::TZXReport& report, std::uint8_t ReportType,
                                  const std::string& OperatorName);

  // ---- journal and document handlers
  void GetTransaction(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                      THttpResponse& AResponse, const std::string& AccessString);
  void GetDocument(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                   THttpResponse& AResponse, const std::string& AccessString);
  void GetDocumentImage(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                        THttpResponse& AResponse, const std::string& AccessString);
  void GetTransactionList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                          THttpResponse& AResponse, const std::string& AccessString);
  void GetLogFile(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                  THttpResponse& AResponse, const std::string& AccessString);
  void GetPrinterList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                      THttpResponse& AResponse, const std::string& AccessString);
  // Runs Read, which fills a request record from the body; false after
  // logging "TOrdalisProcessor.<Method> exception: [%s] %s" and answering 73 / 500.
  bool ReadRequest(std::int64_t EventTimeStamp, THttpResponse& AResponse, const char* Method,
                   const std::function<void()>& Read);
  // The drawing of a receipt picture for a print job, with copies of what it needs from the
  // register.
  static std::function<void(TBitmap&)> TicketDrawing(const TKKMObject& kkm,
                                                     const proto::message::TRequest& Request,
                                                     bool IsCopy, std::uint32_t ImageWidth,
                                                     const TOfdRecord& OFD);
  // The receipt picture of a journaled or just made receipt request of the register.
  static void DrawKKMTicketImage(TBitmap& Image, const TKKMObject& kkm,
                                 const proto::message::TRequest& Request, bool IsCopy,
                                 std::uint32_t ImageWidth, const TOfdRecord& OFD);
  // The report of a journaled close-shift or report document and its type: the one in the
  // stored response when it carries one, else the one inside the stored request.
  static const proto::report::TZXReport& DocumentReport(const proto::message::TRequest& request,
                                                        const proto::message::TResponse& response,
                                                        std::uint8_t& report_type);
  // The OFD list entry of the register's ofd_uid; an empty record when the list has none.
  TOfdRecord OFDOfKKM(const TKKMObject& kkm) const;
  // Takes the register `ofd_id` for the caller of AResponse: a register that is locked, not
  // ready or not the caller's is handed back and answered; nullptr after any refusal.
  std::unique_ptr<TKKMObject> AdmitKKM(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                                       std::uint32_t ofd_id);

  // ---- operator administration handlers
  void SaveOperator(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                    THttpResponse& AResponse, const std::string& AccessString);
  void DeleteOperator(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                      THttpResponse& AResponse, const std::string& AccessString);
  void GetOperatorList(std::int64_t EventTimeStamp, const std::string& sRequestBody,
                       THttpResponse& AResponse, const std::string& AccessString);
  // Deletes the register's row and takes it from the operators' binding lists, in one
  // transaction; false (logged) when anything failed.
  bool DeleteKKMRow(const TKKMObject& kkm);
  // Adds (or removes) an operator in the binding list of the register `ofd_id`, stored only
  // when the list changed. False when the register is not stored or nothing changed.
  bool ChangeKKMBindings(std::uint32_t ofd_id, std::int64_t operator_id, bool add);

  // ---- peer link
  void DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status);
  void DoRequestDataFromMasterHost();
  void DoSendMasterHostResponse(const std::string& peer_ip, std::uint16_t peer_port);
  // The packet handler; main thread.
  void UDPRead(const std::string& data, const std::string& peer_ip, std::uint16_t peer_port);

  // ---- the offline queue as operators see it (uOrdalis_Queue.cpp)
  // The figures of a stored register's offline queue for the register list: {count, oldest,
  // limit (when receipts will be refused), last_refusal}. Raises EDBError.
  TJson OfflineQueueOf(TDBConnection& Connection, const TJson& Row);
  // Logs a warning when a register offline since `since` passes 24, 48 and 68 hours, once per
  // offline period and mark.
  void WarnLongOffline(std::uint32_t ofd_id, TDateTime since);

  // ---- background monitor
  void StartBackgroundMonitor();
  // Tests only: the time between upload passes (60 s); set before StartBackgroundMonitor.
  void SetMonitorIntervalForTests(std::chrono::milliseconds Interval) {
    FUploadIntervalMs = Interval.count();
  }
  void CheckOfflineQueue();
  // The stored registers flagged offline or with a refused token (only they can have an
  // offline queue), as DBLoadObjectRows gives them. Raises EDBError.
  TJson LoadOfflineRegisterRows(TDBConnection& Connection);
  // Starts the upload worker of one offline register found by CheckOfflineQueue: a thread
  // that takes the register, sends its offline queue and stores it again.
  void StartOfflineUpload(std::uint32_t ofd_id);
  // Waits until every upload worker has ended (serving the main thread meanwhile when
  // called there); with Stop they are asked to end after the row each is sending.
  void WaitForUploadWorkers(bool Stop = false);

 private:
  void CreatePeerLink();
  void WaitForMasterData();
  void ApplyLogSettingsFromSettings();
  void FillOFDList();
  void EnsureAdministrator();
  void PrepareHttpServer();
  void StopBackgroundMonitor();
  void SendPacket(TUDPCommandType type, const std::string& body, const char* log_name,
                  const std::string* peer_ip = nullptr, std::uint16_t peer_port = 0);
  bool DropSilentPeersLocked();  // FBusyMutex held; true when any entry went
  void RemoveBusyEntries(std::uint32_t ofd_id, const std::string* holder);
  // The database half of GetKKM's hold; false when `deadline` passed first.
  bool TakeDBLock(std::uint32_t ofd_id, std::chrono::steady_clock::time_point deadline);
  void StartPeerKeeper();
  void StopPeerKeeper();
  // Events of the HTTP server (its connection threads).
  void OnHttpRequest(const httplib::Request& req, const THttpBody& body, httplib::Response& res);
  void OnHttpError(const httplib::Request& req, httplib::Response& res);
  void OnHttpException(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep);
  void WriteEnvelope(std::int64_t EventTimeStamp, THttpResponse* AResponse, int Code, TJson Data,
                     int Status);
  // Sends an envelope already written (the stored answer of a retried request).
  void WriteEnvelopeText(std::int64_t EventTimeStamp, THttpResponse* AResponse,
                         const std::string& Text, int Status);
  // Idempotent retries of the fiscal operations (uOrdalis_Retry.cpp). ReadDocumentKey takes
  // the request's Idempotency-Key (printable text of 1 to 64 characters) with the digest of
  // its body; false after answering 400/2 for a malformed key. AnswerRepeatedRequest: when
  // the register journaled a document under the key, answers with that document's answer
  // (422/93 when the key came with another body) and gives the register back; false when
  // the key is new. RememberAnswer stores the answer just written with the keyed document.
  bool ReadDocumentKey(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                       const std::string& Body, std::optional<TDocumentKey>& Key);
  bool AnswerRepeatedRequest(std::int64_t EventTimeStamp, THttpResponse& AResponse,
                             std::unique_ptr<TKKMObject>& kkm, const TDocumentKey& Key);
  void RememberAnswer(TKKMObject& kkm, const std::optional<TDocumentKey>& Key,
                      const THttpResponse& AResponse);
  // Draws and prints a document after the answer, on the printer's own queue; a failure
  // is logged with FailureLine ("...: [%s] %s", class and message) as ltInfo.
  void PrintLater(const TPrinterEntity& Printer, std::function<void(TBitmap&)> Draw,
                  const std::string& FailureLine);

  std::vector<THandlerEntry> FHandlers = Handlers();  // fixed once serving
  TAccessGuard FAccessGuard;                          // wrong access codes per address; thread-safe
  TVersionRecord FActualVersion;                      // nothing fills it
  TDateTime FStartTime;
  bool isSlave = false;  // main thread
  std::atomic<bool> isMasterDataReceived{false};
  TOrdalisSettings FSettings;  // main thread after Create
  std::string FSettingsFileName;
  std::atomic<bool> FStarted{false};
  std::uint16_t FhttpPort = 0;
  std::vector<TOfdRecord> FOFDList;          // fixed after Create
  std::vector<TKKMBusyRecord> FKKMBusyList;  // guarded by FBusyMutex
  std::unique_ptr<THttpServer> FServer;
  std::unique_ptr<TUdpEndpoint> FUDP;
  std::string FPeerPassword;  // fixed after Create
  // The largest request body; fixed after Create.
  std::size_t FMaxBodySize = kDefaultHttpMaxBodySize;
  std::vector<std::string> FMetricsAddresses;  // fixed after Create; empty = everybody

  // Background monitor.
  std::thread FBackgroundMonitor;
  std::mutex FMonitorMutex;  // guards FMonitorStop
  std::condition_variable FMonitorWake;
  bool FMonitorStop = false;
  std::atomic<bool> FMonitorDone{false};
  std::atomic<std::int64_t> FLastUploadTime{0};  // TDateTime milliseconds of the last pass
  std::atomic<std::int64_t> FUploadIntervalMs{60000};

  // Upload workers still running; the processor outlives them.
  std::mutex FUploadMutex;  // guards FUploadWorkers and FUploading
  std::condition_variable FUploadDone;
  int FUploadWorkers = 0;
  std::set<std::uint32_t> FUploading;    // registers a worker is on: one worker each
  std::atomic<bool> FUploadStop{false};  // read by the workers between rows
  // Set by a worker that gave way to a waiting request: the monitor's next tick runs a pass
  // again instead of waiting for the interval, so the rest of the queue follows soon.
  std::atomic<bool> FUploadAgain{false};

  // The database locks of the registers this instance holds.
  std::mutex FDBLocksMutex;  // guards FDBLocks
  std::map<std::uint32_t, std::shared_ptr<TDBRegisterLock>> FDBLocks;

  // The peer keeper: re-announces the registers held here and drops silent peers' entries.
  std::thread FPeerKeeper;
  std::mutex FPeerKeeperMutex;  // guards FPeerKeeperStop
  std::condition_variable FPeerKeeperWake;
  bool FPeerKeeperStop = false;
  std::atomic<bool> FPeerKeeperDone{true};
  // True only while Create waits for a peer's settings: settings answers are taken then
  // and never later, and the waiting instance answers no settings request.
  std::atomic<bool> FAwaitingSettings{false};

  // Wakes TakeKKM waiters when entries leave the busy list.
  // The threads waiting in TakeKKM for one register, and what wakes them.
  struct TKKMWaiters {
    int count = 0;
    std::deque<std::uint64_t> tickets;  // in the order the threads came
    std::uint64_t next_ticket = 0;
    std::condition_variable released;
  };
  std::mutex FBusyMutex;              // guards FKKMBusyList, FBusyGeneration and FKKMWaiters
  std::uint64_t FBusyGeneration = 0;  // counts removals from FKKMBusyList
  std::map<std::uint32_t, TKKMWaiters> FKKMWaiters;
  // Wakes the waiters of one register, or of all (0); FBusyMutex is held.
  void WakeKKMWaitersLocked(std::uint32_t ofd_id);

  // Offline warnings given: per register, the offline period's start and the last mark.
  std::mutex FWarningMutex;  // guards FOfflineWarnings
  std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> FOfflineWarnings;
};

}  // namespace ordalis
