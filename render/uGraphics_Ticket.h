// The receipt picture of a fiscal ticket: bilingual header, the sold lines, totals, VAT and
// payments, the operator block with the check's QR code, the register's identification,
// the fiscal sign and the advertising texts.
#pragma once

#include <cstdint>
#include <vector>

#include "proto_message.h"
#include "uGraphicsUtils.h"
#include "uOrdalisTypes.h"
#include "uTypes.h"

namespace ordalis {

// Draws Request.ticket into Image (replaced). Request.service.reg_info.kkm gives the serial
// and registration numbers; RegInfo the organisation and point of sale; OFD its name and
// check address. ImageWidth 0 means 380 pixels. Stateless and reentrant; raises on failure
// (a text too long for a QR code, an impossible date, a width beyond the bitmap limit).
void DrawTicketImage(TBitmap& Image, const proto::message::TRequest& Request, bool IsCopy,
                     std::uint32_t ImageWidth, const proto::service::TRegInfo& RegInfo,
                     const TVATCertificate& VATCertificate,
                     const std::vector<TSimpleTicketAD>& Ads, const TOfdRecord& OFD);

}  // namespace ordalis
