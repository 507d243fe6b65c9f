// Conversions between the service's values and proto.common messages.
#include "proto_common.h"

#include "uTypes.h"

namespace proto::common {

void TMoney::FromCurrency(ordalis::TCurrency amount) {
  if (amount.Raw() < 0) throw ordalis::EOrdalisError(ordalis::rcMoneyValueIsNegative);
  // Hundredths of the 4-decimal value, halves to even, worked exactly on the fixed point
  // (a double product loses the half for amounts beyond about 10^9).
  const std::int64_t raw = amount.Raw();
  std::int64_t hundredths = raw / 100;
  const std::int64_t rest = raw % 100;
  if (rest > 50 || (rest == 50 && (hundredths & 1) != 0)) ++hundredths;
  set_bills(static_cast<std::uint64_t>(hundredths / 100));
  set_coins(static_cast<std::uint32_t>(hundredths % 100));
}

ordalis::TCurrency TMoney::ToCurrency(bool negate) const {
  // Whole hundredths scale exactly to the 4-decimal raw value.
  const std::int64_t raw = static_cast<std::int64_t>(bills * 10000u + std::uint64_t{coins} * 100u);
  return ordalis::TCurrency::FromRaw(negate ? -raw : raw);
}

void TDateTime::FromDateTime(ordalis::TDateTime value) {
  int y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0, ms = 0;
  if (value.Ms() > 0) value.Decode(y, mo, d, h, mi, s, ms);
  date.set_year(static_cast<std::uint32_t>(y));
  date.set_month(static_cast<std::uint32_t>(mo));
  date.set_day(static_cast<std::uint32_t>(d));
  time.set_hour(static_cast<std::uint32_t>(h));
  time.set_minute(static_cast<std::uint32_t>(mi));
  time.set_second(static_cast<std::uint32_t>(s));
  SetFieldHasValue(1, true);
  SetFieldHasValue(2, true);
}

namespace {
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
}  // namespace

ordalis::TDateTime TDateTime::ToDateTime() const {
  if (date.year == 0 || date.month == 0 || date.day == 0) return ordalis::TDateTime();
  // Each component as a 16-bit value, as the calendar routines take them.
  const int y = static_cast<int>(date.year & 0xFFFF);
  const int mo = static_cast<int>(date.month & 0xFFFF);
  const int d = static_cast<int>(date.day & 0xFFFF);
  const int h = static_cast<int>(time.hour & 0xFFFF);
  const int mi = static_cast<int>(time.minute & 0xFFFF);
  const int s = static_cast<int>(time.second & 0xFFFF);
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) {
    throw ::proto::EConvertError("Invalid argument to date encode");
  }
  if (h > 23 || mi > 59 || s > 59) {
    throw ::proto::EConvertError("Invalid argument to time encode");
  }
  return ordalis::TDateTime::FromParts(y, mo, d, h, mi, s, 0);
}

}  // namespace proto::common
