// The handler table and the handlers without business logic.
#include "uClock.h"
#include "uOrdalis.h"

namespace ordalis {

// Held in a function-local static, so the table is built once, on the first call. Lookup takes the
// first entry whose name matches.
const std::vector<TOrdalisProcessor::THandlerEntry>& TOrdalisProcessor::Handlers() {
  // Name as in the URL path (matched without regard to case), the roles the access check
  // admits (0 = no check), the handler. A path that names none of them answers 404 / 3.
  static const std::vector<THandlerEntry> table = {
      {"Ping", 0, &TOrdalisProcessor::Ping},
      {"GetVersionInfo", 0, &TOrdalisProcessor::GetVersionInfo},
      {"GetKKMList", kAllRoles, &TOrdalisProcessor::GetKKMList},
      {"GetOFDList", kAdminOnly, &TOrdalisProcessor::GetOFDList},
      {"GetVendorId", kAdminOnly, &TOrdalisProcessor::GetVendorId},
      {"SaveKKM", kAdminOnly, &TOrdalisProcessor::SaveKKM},
      {"DeleteKKM", kAdminOnly, &TOrdalisProcessor::DeleteKKM},
      {"TradeOperation", kAllRoles, &TOrdalisProcessor::TradeOperation},
      {"MoneyPlacement", kAllRoles, &TOrdalisProcessor::MoneyPlacement},
      {"ZXReport", kAdminAndSenior, &TOrdalisProcessor::ZXReport},
      {"SaveOperator", kAdminOnly, &TOrdalisProcessor::SaveOperator},
      {"DeleteOperator", kAdminOnly, &TOrdalisProcessor::DeleteOperator},
      {"GetOperatorList", kAllRoles, &TOrdalisProcessor::GetOperatorList},
      {"GetTransaction", kAdminAndSenior, &TOrdalisProcessor::GetTransaction},
      {"GetTransactionList", kAdminAndSenior, &TOrdalisProcessor::GetTransactionList},
      {"GetDocument", kAllRoles, &TOrdalisProcessor::GetDocument},
      {"GetDocumentImage", kAllRoles, &TOrdalisProcessor::GetDocumentImage},
      {"GetLogFile", kAdminOnly, &TOrdalisProcessor::GetLogFile},
      {"GetPrinterList", kAdminOnly, &TOrdalisProcessor::GetPrinterList},
  };
  // Returned by reference, so callers share one table and never copy it.
  return table;
}

void TOrdalisProcessor::Ping(std::int64_t EventTimeStamp, const std::string&,
                             THttpResponse& AResponse, const std::string&) {
  // Answers rcOk with 200. WriteErrorResponse puts the code's name in response_data.
  WriteErrorResponse(EventTimeStamp, &AResponse, rcOk, 200);
}

void TOrdalisProcessor::GetVersionInfo(std::int64_t EventTimeStamp, const std::string&,
                                       THttpResponse& AResponse, const std::string&) {
  // The current version comes from built-in constants; the latest known version and the start time
  // come from the processor's fields.
  TVersionRecordResponse info;
  info.current.versionName = kOrdalisVersionName;
  info.current.versionCode = kOrdalisVersionCode;
  info.actual = FActualVersion;
  info.startTime = FStartTime;
  WriteDataResponse(EventTimeStamp, &AResponse, ToJson(info), 200);
}

}  // namespace ordalis
