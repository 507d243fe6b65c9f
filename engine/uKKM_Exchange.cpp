// The OFD exchange: one framed request over a fresh TCP connection (optionally through a
// SOCKS5 relay), or the register's own answer while it works offline, with the journal and
// counter steps around it.
//
// Frame header, 18 bytes, little-endian, the same both ways:
//
//   offset  width  field             sent                     on receipt
//   0       2      application code  0x81A2 (bytes A2 81)     not checked
//   2       2      protocol version  202 (bytes CA 00)        not checked
//   4       4      size              18 + body length         size - 18 body bytes follow
//   8       4      register id       ofd_id                   not checked
//   12      4      token             ofd_token                a new value replaces ofd_token
//   16      2      request number    the request's number     not checked
#include <algorithm>
#include <cstdio>

#include "uClock.h"
#include "uKKM.h"
#include "uKKM_Net.h"
#include "uMetrics.h"

namespace ordalis {

namespace {

using namespace proto::message;

constexpr std::size_t kHeaderSize = 18;
constexpr std::uint16_t kAppCode = 0x81A2;
constexpr std::uint16_t kProtocolVersion = 202;
constexpr std::int64_t kOfflineLimitSeconds = 259200;  // 72 hours
constexpr std::int64_t kShiftLimitHours = 24;
constexpr std::uint8_t kOfdInvalidToken = 2;
constexpr std::uint8_t kOfdKKMBlocked = 15;
constexpr std::uint8_t kOfdSameTaxpayer = 17;
constexpr std::uint8_t kNoAnswer = 255;
constexpr int kAdInfo = proto::common::TICKET_AD_INFO;

void PutLE(std::string& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t GetLE(const std::string& in, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The fiscal commands: limited by the offline duration and sent offline on a refused token.
bool IsFiscalCommand(int command) {
  return command == COMMAND_TICKET || command == COMMAND_CLOSE_SHIFT || command == COMMAND_REPORT ||
         command == COMMAND_MONEY_PLACEMENT;
}

// The info blocks (TICKET_AD_INFO) of an answer, each after a CR LF.
std::string InfoBlocksText(const TResponse& Response) {
  std::string out;
  if (!Response.GetFieldHasValue(6)) return out;
  for (const auto& ad : Response.service.ticket_ads)
    if (ad.info.type == kAdInfo) out += "\r\n" + ad.text;
  return out;
}

// An answer that cannot be taken: it does not decode, names another command or lacks
// the part its command needs. The document is treated as if the connection had failed.
class EInvalidOfdAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why an answer cannot be taken for the request; empty when it can. An answer that refuses
// the request needs nothing beyond its result; one that accepts a receipt needs its fiscal
// number, one that accepts a closing or a report its report.
std::string AnswerFault(const TRequest& Request, const TResponse& Response) {
  if (!Response.GetFieldHasValue(2)) return "it carries no result";
  if (Response.command != Request.command)
    return FormatText(
        "it names the command %d instead of %d",
        {static_cast<std::int64_t>(Response.command), static_cast<std::int64_t>(Request.command)});
  if (Response.result.result_code != 0) return std::string();
  switch (Request.command) {
    case COMMAND_TICKET:
      if (!Response.GetFieldHasValue(3) || Response.ticket.ticket_number.empty())
        return "it accepts the receipt without a fiscal number";
      break;
    case COMMAND_CLOSE_SHIFT:
    case COMMAND_REPORT:
      if (!Response.GetFieldHasValue(4)) return "it accepts the report without the report";
      break;
    default:
      break;
  }
  return std::string();
}

// The journal keeps a receipt's fiscal number and check link with its request.
void TakeFiscalSign(TRequest& Request, const TResponse& Response) {
  if (Request.command != COMMAND_TICKET || !Response.GetFieldHasValue(3)) return;
  Request.ticket.set_printed_document_number_old(Response.ticket.ticket_number);
  Request.ticket.set_printed_ticket(Response.ticket.qr_code);
}

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

std::string EncodeOfdFrameHeader(std::uint32_t Size, std::uint32_t OfdId, std::uint32_t Token,
                                 std::uint16_t ReqNum) {
  std::string h(kHeaderSize, '\0');
  PutLE(h, 0, kAppCode, 2);
  PutLE(h, 2, kProtocolVersion, 2);
  PutLE(h, 4, Size, 4);
  PutLE(h, 8, OfdId, 4);
  PutLE(h, 12, Token, 4);
  PutLE(h, 16, ReqNum, 2);
  return h;
}

void TKKMObject::TakeAdsInfo(const proto::message::TResponse& Response) {
  ads_info.clear();
  if (!Response.GetFieldHasValue(6)) return;  // no service part
  for (const auto& ad : Response.service.ticket_ads) {
    TSimpleTicketAD block;
    block.info.type = ad.info.type;
    block.info.version = ad.info.version;
    block.Text = ad.text;
    ads_info.push_back(std::move(block));
  }
}

TResultRecord TKKMObject::SendRequest(TRequest& Request, TResponse& Response,
                                      const TKKMOperator& KKMOperator, std::int64_t RowID,
                                      std::uint16_t ReqNum, const TDocumentKey* Key) {
  // Every line of one call starts with this tag: local milliseconds since 1970.
  const std::int64_t tag = Now().Ms() - TDateTime::FromParts(1970, 1, 1).Ms();
  auto log = [&](const std::string& format, TLogArgs args = {}) {
    args.insert(args.begin(), tag);
    WriteKKMLog("[%d] " + format, args);
  };
  const int command = Request.command;
  log("Method [SendRequest]: kkm_ofd_id = %d, command = %d [%s]",
      {static_cast<std::int64_t>(ofd_id), static_cast<std::int64_t>(command),
       GetCommandTypeName(command)});

  TResultRecord result;
  if (FOFD.host.empty() || FOFD.port == 0) {
    result = TResultRecord::Make(rcInvalidKKMOfd);
  } else if (FStorageFailed) {
    result = TResultRecord::Make(rcDBError);
    result.ResultText = "The register's state could not be stored";
  }
  if (result.ResultCode != rcOk) {
    log("TKKMObject.SendRequest error: [%d] %s",
        {static_cast<std::int64_t>(result.ResultCode), result.ResultText});
    return result;
  }

  if (RowID == -1) {
    result = SendNewDocument(Request, Response, KKMOperator, Key, tag);
  } else if (RowID >= 1) {
    result = ResendDocument(Request, Response, RowID, ReqNum, tag);
  } else {
    // Registration data: never journaled and never answered offline.
    req_num = static_cast<std::uint16_t>(req_num == 65535 ? 1 : req_num + 1);
    FillServicePart(Request);
    bool offline = false;
    result = Exchange(Request, Response, req_num, offline, tag);
  }
  if (result.ResultCode == rcKKMIsBlocked || result.ResultCode == rcProtobufSerializationError ||
      result.ResultCode == rcKKMInOfflineModeTooLong)
    return result;
  if (result.OFDResultCode != 14) {  // a refused withdrawal keeps its own texts
    result.OFDResultCode = static_cast<std::uint8_t>(Response.result.result_code & 0xFF);
    result.OFDResultText = Response.result.result_text + InfoBlocksText(Response);
  }
  return result;
}

TResultRecord TKKMObject::SendNewDocument(TRequest& Request, TResponse& Response,
                                          const TKKMOperator& KKMOperator, const TDocumentKey* Key,
                                          std::int64_t Tag) {
  auto log = [&](const std::string& format, TLogArgs args = {}) {
    args.insert(args.begin(), Tag);
    WriteKKMLog("[%d] " + format, args);
  };
  const int command = Request.command;
  TResultRecord result;
  result.OFDResultCode = kNoAnswer;
  if (is_offline && offline_start_date.Ms() > 0 && IsFiscalCommand(command) &&
      Now().Ms() - offline_start_date.Ms() >= kOfflineLimitSeconds * 1000) {
    result = TResultRecord::Make(rcKKMInOfflineModeTooLong);
    log("OfflineQueueDurationCheck: [%d] %s (more than 72 hours)",
        {static_cast<std::int64_t>(result.ResultCode), result.ResultText});
    return result;
  }
  // What the document moves, as it was before it: a refused document puts it back.
  TDocumentState before = CaptureDocumentState();
  if (command == COMMAND_TICKET || command == COMMAND_MONEY_PLACEMENT) DoOpenShift();
  if (shift_state == ssOpened && shift_open_date.Ms() > 0 &&
      (Now().Ms() - shift_open_date.Ms()) / 3600000 >= kShiftLimitHours) {
    log("ShiftDurationCheck: more than 24 hours");
    // The closing is a document of its own, kept whatever happens to this one.
    if (command == COMMAND_TICKET && DoCloseShift(KKMOperator)) {
      before = CaptureDocumentState();
      DoOpenShift();
    }
    if (FStorageFailed) {
      result = TResultRecord::Make(rcDBError);
      result.ResultText = "The register's state could not be stored";
      return result;
    }
  }

  TPreparedCounters prepared{cash_sum, revenue, non_nullable_sums};
  switch (command) {
    case COMMAND_TICKET:
    case COMMAND_MONEY_PLACEMENT: {
      // A refused computation leaves the register as it was (no shift opened for it).
      TResultRecord prepared_result;
      try {
        if (FPrepareRequest)
          prepared_result = FPrepareRequest(*this, Request, prepared);
        else if (command == COMMAND_TICKET)
          prepared_result = PrepareTicket(Request, prepared);
        else
          prepared_result = PrepareMoneyPlacement(Request, prepared);
      } catch (...) {
        RestoreDocumentState(before);
        throw;
      }
      if (prepared_result.ResultCode != rcOk) {
        RestoreDocumentState(before);
        return prepared_result;
      }
      break;
    }
    case COMMAND_SYSTEM:
    case COMMAND_CLOSE_SHIFT:
    case COMMAND_REPORT:
    case COMMAND_INFO:
      break;
    default:
      log("Unhandled command: %d", {static_cast<std::int64_t>(command)});
  }

  // A new request takes the next number (never 0), also when it is made offline.
  req_num = static_cast<std::uint16_t>(req_num == 65535 ? 1 : req_num + 1);
  const std::uint16_t number = req_num;
  const bool offline_from_start =
      is_offline && command != COMMAND_SYSTEM && command != COMMAND_INFO;
  FillServicePart(Request);

  // A document that failed in the database takes nothing: the register is as before it.
  auto journal_failed = [&](const std::exception& e) {
    log("SaveRequest insert error [%s]: %s", {ErrorClassName(e), std::string(e.what())});
    RestoreDocumentState(before);
    TResultRecord failed = TResultRecord::Make(rcDBError);
    failed.ResultText = "Unable to save Request to DB";
    failed.OFDResultCode = kNoAnswer;
    return failed;
  };

  if (offline_from_start) {
    log("New offline request postprocessing...");
    MakeOfflineAnswer(Request, Response);
    TakeFiscalSign(Request, Response);
    std::int64_t row = 0;
    try {
      CommitWithRow([&] {
        row = SaveRequestRow(Request, true, number, Key);
        AdvanceCounters(Request, prepared);
        is_offline = true;
      });
    } catch (const std::exception& e) {
      return journal_failed(e);
    }
    FLastRowID = row;
    log("SaveRequest result: %d", {row});
    result.ResultCode = rcOk;
    return result;
  }

  // First step: before its frame leaves, the document is journaled as waiting in the
  // offline queue, with its numbers and the register's counters taken, and the stored
  // register counts as offline until the answer is in. A crash after this leaves the
  // document to be delivered later under the same request number.
  const std::string frame = EncodeFrame(Request, number, result, Tag);
  if (frame.empty()) {
    RestoreDocumentState(before);
    return result;
  }
  // The register's new state is made before the journal row, so that its row's text is made
  // before the file's write lock is taken; the row keeps the numbers from before.
  std::int64_t row = 0;
  const bool journaled = command != COMMAND_SYSTEM;
  const std::int32_t shift_number = fr_shift_number, document_number = shift_document_number;
  try {
    CommitPrepared(
        [&] {
          AdvanceCounters(Request, prepared);
          if (journaled && command != COMMAND_INFO) {
            is_offline = true;
            if (offline_start_date.Ms() <= 0) offline_start_date = Now();
          }
        },
        [&] {
          row = SaveRequestRow(Request, true, number, Key, shift_number, document_number);
          if (journaled && row <= 0) throw EDBError("the journal row was not made");
          return false;
        });
  } catch (const std::exception& e) {
    return journal_failed(e);
  }
  is_offline = before.is_offline;
  offline_start_date = before.offline_start_date;
  FLastRowID = row;
  log("SaveRequest result: %d", {row});

  bool offline = false;
  result = Exchange(frame, number, Request, Response, offline, Tag);
  const bool made = result.ResultCode == rcOk || offline;

  // Second step: the answer (or the offline answer) and the register's final state.
  try {
    if (row <= 0) {
      // Nothing journaled (COMMAND_SYSTEM): nothing to settle.
    } else if (offline) {
      log("New offline request postprocessing...");
      MakeOfflineAnswer(Request, Response);
      TakeFiscalSign(Request, Response);
      CommitWithRow(
          [&] {
            UpdateRowOffline(row, Request);
            if (command != COMMAND_INFO) is_offline = true;
          },
          SettleDurability());
    } else if (made) {
      TakeFiscalSign(Request, Response);
      // Expected: with its answer in, nothing of the register waits in the queue.
      CommitPrepared(
          [&] {
            if (command != COMMAND_INFO) is_offline = false;
          },
          [&] {
            UpdateRowAnswered(row, &Request, Response, true, false);
            if (command == COMMAND_INFO) return false;
            is_offline = GetOfflineQueueStartDate("SendRequest").Ms() > 0;
            return is_offline;
          },
          SettleDurability());
    } else {
      // Refused: the document does not exist. Its numbers go back; what the OFD reported
      // (token, blocked flag, information blocks) and the used request number stay.
      RestoreDocumentState(before);
      req_num = number;
      CommitWithRow([&] { UpdateRowAnswered(row, nullptr, Response, true, true); },
                    SettleDurability());
    }
  } catch (const std::exception& e) {
    // The register's row still holds the first step: the document waits in the queue.
    ResponseNotStored(result, row, e, Tag);
  }
  return result;
}

TResultRecord TKKMObject::ResendDocument(TRequest& Request, TResponse& Response, std::int64_t RowID,
                                         std::uint16_t ReqNum, std::int64_t Tag) {
  auto log = [&](const std::string& format, TLogArgs args = {}) {
    args.insert(args.begin(), Tag);
    WriteKKMLog("[%d] " + format, args);
  };
  FillServicePart(Request);
  bool offline = false;
  TResultRecord result = Exchange(Request, Response, ReqNum, offline, Tag);
  if (offline || result.ResultCode == rcProtobufSerializationError) return result;
  // A connection failure, a refused token and a blocked register keep the row queued; an
  // answer is stored with the row, a refusal marked on it so that it leaves the queue.
  if (result.ResultCode == rcKKMIsBlocked || result.ResultCode == rcInvalidToken) return result;
  const bool refused = result.ResultCode != rcOk;
  // A receipt that was never answered (its first answer was lost) keeps the fiscal number
  // the OFD gives now with its request, as an answered one does.
  const bool take_number = !refused && Request.command == COMMAND_TICKET &&
                           Request.ticket.printed_document_number_old.empty() &&
                           Response.GetFieldHasValue(3);
  if (take_number) TakeFiscalSign(Request, Response);
  try {
    CommitWithRow([&] {
      UpdateRowAnswered(RowID, take_number ? &Request : nullptr, Response, false, false);
    });
  } catch (const std::exception& e) {
    ResponseNotStored(result, RowID, e, Tag);
    return result;
  }
  if (refused) {
    log("Re-sent document refused: row %d, [%d] %s",
        {RowID, static_cast<std::int64_t>(Response.result.result_code),
         Response.result.result_text});
  }
  return result;
}

void TKKMObject::ResponseNotStored(TResultRecord& Result, std::int64_t RowID,
                                   const std::exception& Error, std::int64_t Tag) {
  FStorageFailed = true;
  WriteKKMLog("[%d] SaveResponse insert error [%s]: %s",
              {Tag, ErrorClassName(Error), std::string(Error.what())});
  WriteKKMLog("[%d] Unable to save Response [%d] to DB", {Tag, RowID});
  Result.ResultCode = rcDBError;
  Result.ResultText = "Unable to save Response to DB";
}

std::string TKKMObject::EncodeFrame(TRequest& Request, std::uint16_t Number, TResultRecord& Result,
                                    std::int64_t Tag) {
  if (Request.command == COMMAND_TICKET) Request.ticket.SetFieldHasValue(12, false);
  std::string frame;
  try {
    frame = EncodeOfdFrameHeader(0, ofd_id, ofd_token, Number) + Request.SaveToBytes();
  } catch (const std::exception& e) {
    Result.ResultCode = rcProtobufSerializationError;
    Result.ResultText =
        FormatText("Protobuf serialize error [%s]: %s", {ErrorClassName(e), std::string(e.what())});
    WriteKKMLog("[%d] %s", {Tag, Result.ResultText});
    return std::string();
  }
  frame.replace(
      0, kHeaderSize,
      EncodeOfdFrameHeader(static_cast<std::uint32_t>(frame.size()), ofd_id, ofd_token, Number));
  return frame;
}

TResultRecord TKKMObject::Exchange(TRequest& Request, TResponse& Response, std::uint16_t Number,
                                   bool& Offline, std::int64_t Tag) {
  TResultRecord result;
  result.OFDResultCode = kNoAnswer;
  const std::string frame = EncodeFrame(Request, Number, result, Tag);
  if (frame.empty()) return result;
  return Exchange(frame, Number, Request, Response, Offline, Tag);
}

TResultRecord TKKMObject::Exchange(const std::string& Frame, std::uint16_t Number,
                                   const TRequest& Request, TResponse& Response, bool& Offline,
                                   std::int64_t Tag) {
  TResultRecord result;
  result.OFDResultCode = kNoAnswer;
  TOfdExchangeMeter meter;
  try {
    OnlineExchange(Frame, Number, Request, Response, result, Offline, Tag);
    meter.Done(result);
  } catch (const std::exception& e) {
    const bool invalid = dynamic_cast<const EInvalidOfdAnswer*>(&e) != nullptr ||
                         dynamic_cast<const kkmnet::EFrameSizeError*>(&e) != nullptr;
    meter.Done(dynamic_cast<const kkmnet::ESocketTimeout*>(&e) ? TOfdOutcome::Timeout
               : invalid                                       ? TOfdOutcome::InvalidAnswer
                                                               : TOfdOutcome::Offline);
    // Nothing usable came back: whether the OFD took the document is unknown, so it waits
    // in the queue and goes again under its number.
    Offline = true;
    result.ResultCode = rcConnectionError;
    result.ResultText =
        FormatText("OFD Connection error: [%s] %s", {ErrorClassName(e), std::string(e.what())});
    WriteKKMLog("[%d] %s", {Tag, result.ResultText});
  }
  return result;
}

void TKKMObject::FillServicePart(TRequest& Request) const {
  // Registration data and the offline period travel with every request.
  auto& service = Request.service;
  if (reg_info) {
    service.reg_info.kkm = reg_info->kkm;
    service.reg_info.org = reg_info->org;
    service.reg_info.SetFieldHasValue(1, true);
    service.reg_info.SetFieldHasValue(2, true);
  }
  service.SetFieldHasValue(12, true);
  service.offline_period.begin_time.FromDateTime(offline_start_date);
  if (!service.offline_period.GetFieldHasValue(2))
    service.offline_period.end_time.FromDateTime(offline_end_date);
  service.offline_period.SetFieldHasValue(1, true);
  service.offline_period.SetFieldHasValue(2, true);
  service.SetFieldHasValue(4, true);
  Request.SetFieldHasValue(6, true);
}

void TKKMObject::OnlineExchange(const std::string& Frame, std::uint16_t Number,
                                const TRequest& Request, TResponse& Response, TResultRecord& Result,
                                bool& Offline, std::int64_t Tag) {
  auto log = [&](const std::string& format, TLogArgs args = {}) {
    args.insert(args.begin(), Tag);
    WriteKKMLog("[%d] " + format, args);
  };
  const int command = Request.command;
  // One deadline for the whole exchange, from here to the last byte of the answer.
  kkmnet::TOfdSocket socket;
  const std::string host = Base64Decode(FOFD.host);
  log("use_software_vpn = %s", {std::string(BoolText(use_software_vpn))});
  kkmnet::TSocks5Relay relay;
  bool use_relay = false;
  if (use_software_vpn) {
    if (!FOFD.proxy.host.empty() && FOFD.proxy.port != 0) {
      log("Used SoftwareVPN!");
      relay.host = Base64Decode(FOFD.proxy.host);
      relay.port = FOFD.proxy.port;
      relay.username = Base64Decode(FOFD.proxy.username);
      relay.password = Base64Decode(FOFD.proxy.password);
      use_relay = true;
    } else {
      log("SoftwareVPN not defined!");
    }
  }
  log("OFD: [%s/%s] %s", {FOFD.vendorIdPrefix, FOFD.name, std::string()});
  log("Connecting...");
  std::string body;
  std::uint32_t token = 0;
  // A breach of the exchange's limits gets a line of its own before it fails the exchange.
  try {
    socket.Connect(host, FOFD.port, use_relay ? &relay : nullptr);
    log("Sending request [%d]...", {static_cast<std::int64_t>(Number)});
    socket.WriteAll(Frame);
    log("Reading header...");
    const std::string header = socket.ReadExactly(kHeaderSize);
    const auto size = static_cast<std::uint32_t>(GetLE(header, 4, 4));
    kkmnet::CheckFrameSize(size, kHeaderSize, OfdMaxFrameBytes());
    token = static_cast<std::uint32_t>(GetLE(header, 12, 4));
    log("Reading data...");
    body = socket.ReadExactly(size - kHeaderSize);
  } catch (const kkmnet::ESocketTimeout& e) {
    log("OFD exchange timed out: %s", {std::string(e.what())});
    throw;
  } catch (const kkmnet::EFrameSizeError& e) {
    log("OFD frame refused: %s", {std::string(e.what())});
    throw;
  }
  socket.Close();
  log("Connection closed.");

  // An answer counts only when it decodes, names the request's command and, when it
  // accepts the request, carries what the command needs; its token is taken only then.
  std::string invalid;
  try {
    Response.LoadFromBytes(body);
  } catch (const std::exception& e) {
    log("Protobuf deserialize error: [%s] %s", {ErrorClassName(e), std::string(e.what())});
    invalid = FormatText("the answer does not decode ([%s] %s)",
                         {ErrorClassName(e), std::string(e.what())});
  }
  if (invalid.empty()) invalid = AnswerFault(Request, Response);
  if (!invalid.empty()) {
    log("Invalid OFD answer: %s", {invalid});
    Response = TResponse();
    throw EInvalidOfdAnswer("Invalid OFD answer: " + invalid);
  }
  if (token != ofd_token) {
    log("Token updated!");
    ofd_token = token;
  }

  TakeAdsInfo(Response);

  const std::uint32_t code = Response.result.result_code;
  const auto low = static_cast<std::uint8_t>(code & 0xFF);
  log("OFD_RESULT: [%d] %s", {static_cast<std::int64_t>(code), Response.result.result_text});
  Result.OFDResultCode = low;
  Result.OFDResultText = Response.result.result_text;
  is_invalid_token = low == kOfdInvalidToken;
  is_blocked = low == kOfdKKMBlocked;
  log("is_invalid_token: %s", {std::string(BoolText(is_invalid_token))});
  log("is_blocked: %s", {std::string(BoolText(is_blocked))});
  switch (low) {
    case 0:
      break;
    case kOfdInvalidToken:
      log("Flag INVALID_TOKEN detected: [%d] %s",
          {static_cast<std::int64_t>(code), Response.result.result_text});
      Result.ResultCode = rcInvalidToken;
      Result.ResultText = ResultCodeName(rcInvalidToken);
      if (IsFiscalCommand(command)) {
        log("Forced offline mode!");
        Offline = true;
      }
      break;
    case kOfdKKMBlocked: {
      log("Flag KKM_IS_BLOCKED detected!");
      Result.ResultCode = rcKKMIsBlocked;
      blocked_info = Trim(Trim(Response.result.result_text) + InfoBlocksText(Response));
      Result.ResultText = blocked_info;
      WriteKKMLog(blocked_info);
      break;
    }
    case kOfdSameTaxpayer:
      Result.ResultCode = rcSameTaxpayerAndCustomer;
      Result.ResultText = ResultCodeName(rcSameTaxpayerAndCustomer);
      break;
    default:
      Result.ResultCode = rcInvalidOfdResponse;
      Result.ResultText =
          FormatText("OFD response: [%d] %s",
                     {static_cast<std::int64_t>(Result.OFDResultCode), Result.OFDResultText});
  }
}

void TKKMObject::MakeOfflineAnswer(TRequest& Request, TResponse& Response) {
  if (offline_start_date.Ms() <= 0) offline_start_date = Now();
  Response.set_command(Request.command);
  std::uint32_t code = 0;
  std::string text = "ok(offline)";
  switch (Request.command) {
    case COMMAND_TICKET: {
      offline_ticket_number = std::max(offline_ticket_number, 1000) + 1;
      Request.ticket.set_offline_ticket_number(static_cast<std::uint32_t>(offline_ticket_number));
      Response.ticket.set_ticket_number(std::to_string(offline_ticket_number));
      Response.ticket.set_qr_code(OfflineCheckURL(Request));
      Response.SetFieldHasValue(3, true);
      break;
    }
    case COMMAND_MONEY_PLACEMENT:
      Request.money_placement.set_is_offline(true);
      break;
    case COMMAND_REPORT:
      Request.report.set_is_offline(true);
      Response.report.set_report(Request.report.report);
      Response.report.zx_report = Request.report.zx_report;
      Response.report.SetFieldHasValue(2, true);
      Response.SetFieldHasValue(4, true);
      break;
    case COMMAND_CLOSE_SHIFT:
      Request.close_shift.set_is_offline(true);
      Response.report.set_report(proto::report::REPORT_Z);
      Response.report.zx_report = Request.close_shift.z_report;
      Response.report.SetFieldHasValue(2, true);
      Response.SetFieldHasValue(4, true);
      break;
    case COMMAND_INFO:
      code = 255;
      text = "unable_to_load_info_in_offline_mode";
      break;
    default:
      code = 255;
      text = "unable_to_do_it_in_offline_mode";
  }
  Response.result.set_result_code(code);
  Response.result.set_result_text(text);
  Response.SetFieldHasValue(2, true);
}

// "<consumerAddress>/?&i=<offline number>&f=<fns_kkm_id>&s=<total>&t=<yyyymmdd>T<hhnnss>"
std::string TKKMObject::OfflineCheckURL(const TRequest& Request) const {
  const auto& ticket = Request.ticket;
  const TCurrency total = ticket.amounts.total.ToCurrency();
  char sum[48];
  const std::int64_t cents = (total.Raw() + (total.Raw() >= 0 ? 50 : -50)) / 100;
  std::snprintf(sum, sizeof sum, "%s%lld.%02lld", cents < 0 ? "-" : "",
                static_cast<long long>((cents < 0 ? -cents : cents) / 100),
                static_cast<long long>((cents < 0 ? -cents : cents) % 100));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  ticket.date_time.ToDateTime().Decode(y, mo, d, h, mi, s, ms);
  const std::string date = std::to_string(y) + TwoDigits(mo) + TwoDigits(d);
  const std::string time = TwoDigits(h) + TwoDigits(mi) + TwoDigits(s);
  const std::string fns = reg_info ? reg_info->kkm.fns_kkm_id : std::string();
  return FOFD.consumerAddress + "/?&i=" + std::to_string(offline_ticket_number) + "&f=" + fns +
         "&s=" + sum + "&t=" + date + "T" + time;
}

void TKKMObject::AdvanceCounters(const TRequest& Request, const TPreparedCounters& Prepared) {
  switch (Request.command) {
    case COMMAND_TICKET: {
      cash_sum = Prepared.cash_sum;
      revenue = Prepared.revenue;
      const auto op = static_cast<std::size_t>(Request.ticket.operation);
      if (op < non_nullable_sums.size()) non_nullable_sums[op] = Prepared.non_nullable_sums[op];
      FLastShiftNumber = static_cast<std::uint32_t>(fr_shift_number);
      FLastDocumentNumber = static_cast<std::uint32_t>(shift_document_number);
      ++shift_document_number;
      break;
    }
    case COMMAND_MONEY_PLACEMENT:
      cash_sum = Prepared.cash_sum;
      FLastShiftNumber = static_cast<std::uint32_t>(fr_shift_number);
      FLastDocumentNumber = static_cast<std::uint32_t>(shift_document_number);
      ++shift_document_number;
      break;
    case COMMAND_CLOSE_SHIFT:
      // The closing closes the shift in the same step as its journal row.
      start_shift_non_nullable_sums = non_nullable_sums;
      revenue = TCurrency();
      ++fr_shift_number;
      shift_document_number = 1;
      shift_close_date = Now();
      shift_state = ssClosed;
      break;
    case COMMAND_REPORT:
      ++shift_document_number;
      break;
    default:
      break;
  }
}

}  // namespace ordalis
