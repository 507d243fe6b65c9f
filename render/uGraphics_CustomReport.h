// The section and cashier report picture: turnover per section (report type 2) or per
// cashier (report type 3) with operation counts and sums, Russian labels only.
#pragma once

#include <cstdint>

#include "proto_report.h"
#include "proto_service.h"
#include "uGraphicsUtils.h"

namespace ordalis {

// Draws Report.sections into Image (replaced). ImageWidth 0 means 380 pixels. For report
// types other than 2 and 3 the title line repeats the shift number line above it.
// Stateless and reentrant; raises on failure.
void DrawSectionReportImage(TBitmap& Image, const proto::report::TZXReport& Report,
                            std::uint8_t ReportType, std::uint32_t ImageWidth,
                            const proto::service::TRegInfo& RegInfo);

}  // namespace ordalis
