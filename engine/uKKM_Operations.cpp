// The register's fiscal operations: receipts, money placements and the shift reports.
#include "uKKM.h"

namespace ordalis {

using proto::message::TRequest;

TResultRecord TKKMObject::TradeOperation(TRequest& /*Request*/, const TKKMOperator& /*KKMOperator*/) {
  return TResultRecord{};
}

TResultRecord TKKMObject::MoneyPlacement(proto::report::TMoneyPlacementEnum /*OperationType*/,
                                         TCurrency /*OperationSum*/,
                                         const TKKMOperator& /*KKMOperator*/) {
  return TResultRecord{};
}

TResultRecord TKKMObject::DoMoneyPlacement(proto::report::TMoneyPlacementEnum /*OperationType*/,
                                           TCurrency /*OperationSum*/,
                                           const TKKMOperator& /*KKMOperator*/) {
  return TResultRecord{};
}

TResultRecord TKKMObject::ZXReport(proto::report::TReportTypeEnum /*report_type*/,
                                   proto::report::TZXReport& /*report*/,
                                   const TKKMOperator& /*KKMOperator*/) {
  return TResultRecord{};
}

TResultRecord TKKMObject::BuildZXReport(proto::report::TReportTypeEnum /*report_type*/,
                                        proto::report::TZXReport& /*report*/,
                                        const TKKMOperator& /*KKMOperator*/) {
  return TResultRecord{};
}

bool TKKMObject::DoWithdrawMoney(const TKKMOperator& /*KKMOperator*/) { return true; }

}  // namespace ordalis
