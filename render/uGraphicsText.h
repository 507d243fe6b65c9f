// Number, money and date texts of the document pictures, and the bilingual labels they
// share. Decimal separator is always "."; amounts are exact (no floating point).
#pragma once

#include <cstdint>
#include <string>

#include "proto_common.h"

namespace ordalis::render {

inline constexpr const char* kTenge = "₸";

// "0.00": the money value with two decimals, "-" in front when negative is true.
std::string FormatMoney(const proto::common::TMoney& money, bool negative = false);
// FormatMoney followed by a blank and the tenge sign.
std::string FormatMoneyTenge(const proto::common::TMoney& money, bool negative = false);
// "0.##": up to two decimals, trailing zeros dropped.
std::string FormatMoneyShort(const proto::common::TMoney& money);
// A quantity in thousandths of the unit as "0.###".
std::string FormatQuantity(std::uint32_t thousandths);
// A rate in thousandths of a percent as "0.## %" (halves rounded up).
std::string FormatPercent(std::uint32_t thousandths);

// The protocol date-time as "dd.mm.yyyy" + separator + "hh:nn:ss". A date with year,
// month or day 0 is the zero date 30.12.1899 00:00:00; an impossible date raises.
std::string FormatDocumentDateTime(const proto::common::TDateTime& value,
                                   const std::string& separator);

// Replaces every occurrence of what in text.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);

}  // namespace ordalis::render
