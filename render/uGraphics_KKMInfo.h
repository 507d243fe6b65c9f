// The registration sheet: every value of a register's registration data (register, point
// of sale, organisation) under the data's own key names.
#pragma once

#include <cstdint>

#include "proto_service.h"
#include "uGraphicsUtils.h"

namespace ordalis {

// Draws RegInfo into Image (replaced). ImageWidth 0 means 380 pixels. Stateless and
// reentrant; raises on failure.
void DrawRegInfoImage(TBitmap& Image, std::uint32_t ImageWidth,
                      const proto::service::TRegInfo& RegInfo);

}  // namespace ordalis
