// Sample documents for the picture tests: a receipt with every kind of line, a Z report with
// sections and taxes, and the registration data and records the pictures take beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto_message.h"
#include "uOrdalisTypes.h"
#include "uTypes.h"

namespace ordalis::test {

proto::common::TMoney Money(std::uint64_t bills, std::uint32_t coins = 0);
void SetDate(proto::common::TDateTime& dt, int y, int mo, int d, int h, int mi, int s);

inline const std::string kCheckLink =
    "https://consumer.oofd.kz?i=2950452963&f=010102360816&s=4725.00&t=20240115T143022";

proto::service::TRegInfo SampleRegInfo();
TOfdRecord SampleOfd();
TVATCertificate SampleVat();
std::vector<TSimpleTicketAD> SampleAds();

// Three commodities (pieces, kilograms, a service), a line discount and a line markup,
// ticket VAT at 12 %, a receipt discount, card and cash payments with change.
proto::message::TRequest SampleTicket();
// Appends n more commodity lines.
void AddCommodities(proto::ticket::TTicketRequest& ticket, int n);

// Two sections, VAT at 12 %, sales and returns paid by cash and card (a tare payment of
// count 0 and sum 0, and purchases with a sum but no count, both left out of the picture),
// non-resettable sums, a negative revenue.
proto::report::TZXReport SampleReport();

}  // namespace ordalis::test
