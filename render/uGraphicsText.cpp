/*
 * Turns money amounts, quantities, rates and protocol date-times into decimal text without
 * floating point, and provides a substring-replacing helper. Amounts are widened to unsigned
 * 128-bit integers, ToDecimal turns them into digits, and FixedPoint splits them at a power of ten
 * into an integer part and a zero-padded fraction. The money, quantity and percent formatters
 * differ only in the scale they pass and whether trailing zeros are trimmed.
 */
#include "uGraphicsText.h"

#include <cstdio>

namespace ordalis::render {

namespace {

using Hundredths = unsigned __int128;

// bills and coins as hundredths; coins above 99 from damaged data still add up exactly.
Hundredths ToHundredths(const proto::common::TMoney& m) {
  // Bills are converted to the 128-bit type before multiplying, so the multiplication by 100
  // happens in 128 bits.
  return Hundredths(m.bills) * 100 + m.coins;
}

// Digits come out least significant first and are prepended; zero needs its own case because the
// loop would not run.
std::string ToDecimal(Hundredths v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// value / 10^decimals with at most `decimals` digits, trailing zeros (and a bare point)
// dropped when trim is true.
std::string FixedPoint(Hundredths value, int decimals, bool trim) {
  Hundredths scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Adding scale pads the fraction with leading zeros, and substr drops the extra 1: value 1205
  // with 2 decimals gives 5 + 100 = "105", so the fraction is "05". With 0 decimals the fraction
  // is empty and no point is written.
  std::string frac = ToDecimal(value % scale + scale).substr(1);
  if (trim)
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = ToDecimal(value / scale);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatMoney(const proto::common::TMoney& money, bool negative) {
  return (negative ? "-" : "") + FixedPoint(ToHundredths(money), 2, false);
}

std::string FormatMoneyTenge(const proto::common::TMoney& money, bool negative) {
  return FormatMoney(money, negative) + " " + kTenge;
}

std::string FormatMoneyShort(const proto::common::TMoney& money) {
  return FixedPoint(ToHundredths(money), 2, true);
}

// Quantities use scale 1000 and trimming, e.g. 1500 gives "1.5" and 2000 gives "2".
std::string FormatQuantity(std::uint32_t thousandths) {
  return FixedPoint(thousandths, 3, true);
}

std::string FormatPercent(std::uint32_t thousandths) {
  // Adding 5 before dividing by 10 rounds halves up to hundredths, e.g. 12345 gives 1235, which
  // prints as "12.35 %".
  return FixedPoint((Hundredths(thousandths) + 5) / 10, 2, true) + " %";
}

std::string FormatDocumentDateTime(const proto::common::TDateTime& value,
                                   const std::string& separator) {
  int year, month, day, hour, minute, second, ms;
  value.ToDateTime().Decode(year, month, day, hour, minute, second, ms);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", day, month, year);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", hour, minute, second);
  return date + separator + time;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  // Searching resumes after the inserted text, so a replacement that contains what is not scanned
  // again; an empty what returns early because find would match at every position.
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos;
       pos += with.size())
    text.replace(pos, what.size(), with);
  return text;
}

}  // namespace ordalis::render
