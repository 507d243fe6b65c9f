// BuildZXReport's journal and totals queries on every database driver: only the register's
// own rows of the current shift feed the figures, while the total counts take every shift.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "uClock.h"
#include "uKKM.h"

namespace ordalis::test {
namespace {

using namespace proto::message;
namespace pr = proto::report;
namespace pc = proto::common;

// Sale builds a one-line sell receipt request dated by the installed clock. Price, line sum and
// total are all `sum`, with quantity 1000. Each SetFieldHasValue call marks a filled field as
// present at its own level: commodity, item, amounts, ticket and request.
proto::message::TRequest Sale(double sum) {
  TRequest r;
  r.set_command(COMMAND_TICKET);
  auto& t = r.ticket;
  t.set_operation(pc::OPERATION_SELL);
  t.date_time.FromDateTime(Now());
  t.operator_.set_code(1);
  auto& item = t.items.emplace_back();
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  item.commodity.set_section_code("1");
  item.commodity.set_quantity(1000);
  item.commodity.price.FromCurrency(TCurrency::FromDouble(sum));
  item.commodity.sum.FromCurrency(TCurrency::FromDouble(sum));
  for (int f : {5, 6}) item.commodity.SetFieldHasValue(f, true);
  item.SetFieldHasValue(2, true);
  t.amounts.total.FromCurrency(TCurrency::FromDouble(sum));
  t.amounts.SetFieldHasValue(1, true);
  for (int f : {2, 3, 4, 5, 8}) t.SetFieldHasValue(f, true);
  r.SetFieldHasValue(2, true);
  return r;
}

// Deposit builds a money placement request of the deposit kind for `sum`, dated by the installed
// clock, with the placement's filled fields and the request's placement field marked as present.
TRequest Deposit(double sum) {
  TRequest r;
  r.set_command(COMMAND_MONEY_PLACEMENT);
  auto& m = r.money_placement;
  m.set_operation(pr::MONEY_PLACEMENT_DEPOSIT);
  m.datetime.FromDateTime(Now());
  m.sum.FromCurrency(TCurrency::FromDouble(sum));
  for (int f : {1, 3}) m.SetFieldHasValue(f, true);
  r.SetFieldHasValue(7, true);
  return r;
}

// The report tests run against whichever database driver is picked by the test parameter.
class EngineReport : public EngineDriverTest {};

// The worked figures: the current shift 2 holds the 40 and 60 sales, so the operations count is 2
// and the sum is 40 + 60 = 100. The total ticket count of 3 counts the 5 sale of shift 1 as well,
// but not the 999 sale written by register 4.
TEST_P(EngineReport, FiguresOfTheCurrentShiftAndCountsOfAllShifts) {
  TManualClock clock;
  clock.Set(TDateTime::FromParts(2026, 6, 1, 10, 0, 0).ToUnixMs());
  SetClock(&clock);
  // A second register with its own ID writes its row into the same database first. The totals
  // asserted below show that its 999 sale is excluded from both the figures and the counts.
  TKKMObject other;
  other.ID = 4;
  other.SetDBConnectionName(kOrdalisDBConnection);
  ASSERT_GT(other.SaveRequest(Sale(999), false, 1), 0);
  other.SetDBConnectionName("");

  TKKMObject kkm;
  kkm.ID = 3;
  kkm.SetDBConnectionName(kOrdalisDBConnection);
  ASSERT_GT(kkm.SaveRequest(Sale(5), false, 1), 0);  // shift 1, closed below
  // Raising fr_shift_number after the first save puts the later rows in shift 2, so the 5 sale
  // stays behind in shift 1.
  kkm.fr_shift_number = 2;
  ASSERT_GT(kkm.SaveRequest(Sale(40), false, 2), 0);
  ASSERT_GT(kkm.SaveRequest(Sale(60), true, 3), 0);
  ASSERT_GT(kkm.SaveRequest(Deposit(15), false, 4), 0);

  TResultRecord r;
  pr::TZXReport report;
  // BuildZXReport fills both the result record and the report directly. It is called here without
  // the queue or any OFD.
  kkm.BuildZXReport(r, report, pr::REPORT_Z);
  kkm.SetDBConnectionName("");
  ASSERT_EQ(r.ResultCode, rcOk);
  EXPECT_EQ(report.shift_number, 2u);
  ASSERT_EQ(report.operations.size(), 1u);
  EXPECT_EQ(report.operations[0].count, 2u);
  EXPECT_EQ(report.operations[0].sum.ToCurrency(), TCurrency::FromUnits(100));
  ASSERT_EQ(report.ticket_operations.size(), 1u);
  EXPECT_EQ(report.ticket_operations[0].tickets_total_count, 3u);
  EXPECT_EQ(report.ticket_operations[0].tickets_count, 2u);
  ASSERT_EQ(report.money_placements.size(), 1u);
  EXPECT_EQ(report.money_placements[0].operations_total_count, 1u);
  EXPECT_EQ(report.money_placements[0].operations_sum.ToCurrency(), TCurrency::FromUnits(15));
  // The clock is set once and never advanced, so Now() here is the same instant as the clock's
  // start.
  EXPECT_EQ(kkm.shift_close_date, Now());  // a Z report stamps the closing time
}

// An enumeration value outside the named report types is answered through the result record, with
// all three result fields set, rather than with an exception.
TEST_P(EngineReport, ReportTypeAboveOperatorsIsRefused) {
  TKKMObject kkm;
  TResultRecord r;
  pr::TZXReport report;
  kkm.BuildZXReport(r, report, static_cast<pr::TReportTypeEnum>(4));
  EXPECT_EQ(r.ResultCode, rcInvalidReportType);
  EXPECT_EQ(r.ResultText, "invalid_report_type");
  EXPECT_EQ(r.OFDResultCode, 255);
}

// Each TEST_P above runs once for every driver in ORDALIS_ENGINE_DRIVERS.
INSTANTIATE_TEST_SUITE_P(Drivers, EngineReport, ORDALIS_ENGINE_DRIVERS);

}  // namespace
}  // namespace ordalis::test
