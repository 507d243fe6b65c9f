// The X (interim) and Z (shift closing) report picture: organisation header, turnover per
// section, VAT summary, payments per operation, non-resettable sums, shift totals, cash,
// revenue and the register's identification.
#pragma once

#include <cstdint>

#include "proto_report.h"
#include "proto_service.h"
#include "uGraphicsUtils.h"

namespace ordalis {

// Draws Report into Image (replaced). ReportType 0 titles it a Z report, 1 an X report,
// any other value leaves the title empty. ImageWidth 0 means 380 pixels. A copy and a first
// print look the same, so neither the copy flag nor the VAT certificate is taken.
// Stateless and reentrant; raises on failure.
void DrawShiftReportImage(TBitmap& Image, const proto::report::TZXReport& Report,
                          std::uint8_t ReportType, std::uint32_t ImageWidth,
                          const proto::service::TRegInfo& RegInfo);

}  // namespace ordalis
