/*
 * Converts between calendar dates and TDateTime, a count of milliseconds since 1899-12-30 in local
 * wall-clock time, and formats such values as text. Day numbers relative to 1970 go through
 * DaysFromCivil and CivilFromDays, then are shifted by kEpochOffsetDays to the TDateTime zero.
 * Conversions from and to Unix time pass through the C library's local-time functions, so they
 * depend on the process time zone. Floor division keeps values before the epoch decoding to
 * non-negative time-of-day parts.
 */
#include "uValues.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace ordalis {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), H. Hinnant's algorithm.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so each leap day falls at
  // the end of a March-based year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0 and January 1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=134685+92-3+306=135080, and
  // 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days in the era so that division by 365 yields the year within it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 10 and 11 are January and February, which belong to the next calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// 1899-12-30 is 25569 days before 1970-01-01.
constexpr std::int64_t kEpochOffsetDays = 25569;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity, e.g. FloorDiv(-1500, 1000) is -2, leaving a remainder of 500.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

TCurrency TCurrency::FromDouble(double value) {
  return TCurrency(static_cast<std::int64_t>(std::llround(value * kScale)));
}

TDateTime TDateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                               int ms) {
  std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kEpochOffsetDays;
  // Time fields are added linearly without range checks, so second 60 rolls into the next minute.
  return TDateTime(days * kMsPerDay + ((hour * 60LL + minute) * 60LL + second) * 1000LL + ms);
}

TDateTime TDateTime::FromUnixMs(std::int64_t unix_ms) {
  // Floor division keeps ms in 0..999 for instants before 1970.
  std::int64_t secs = FloorDiv(unix_ms, 1000);
  int ms = static_cast<int>(unix_ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ms);
}

std::int64_t TDateTime::ToUnixMs() const {
  int y, mo, d, h, mi, s, ms;
  Decode(y, mo, d, h, mi, s, ms);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies, making this the inverse of FromUnixMs
  // through local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return static_cast<std::int64_t>(t) * 1000 + ms;
}

TDateTime TDateTime::FromDays(double days) {
  // A fractional day becomes rounded milliseconds, e.g. 0.5 gives half of kMsPerDay.
  return TDateTime(static_cast<std::int64_t>(std::llround(days * kMsPerDay)));
}

void TDateTime::Decode(int& year, int& month, int& day, int& hour, int& minute, int& second,
                       int& ms) const {
  std::int64_t days = FloorDiv(ms_, kMsPerDay);
  std::int64_t rest = ms_ - days * kMsPerDay;
  CivilFromDays(days - kEpochOffsetDays, year, month, day);
  hour = static_cast<int>(rest / 3600000);
  minute = static_cast<int>(rest / 60000 % 60);
  second = static_cast<int>(rest / 1000 % 60);
  ms = static_cast<int>(rest % 1000);
}

TDateTime TDateTime::DateOnly() const { return TDateTime(FloorDiv(ms_, kMsPerDay) * kMsPerDay); }

std::string TDateTime::FormatLog() const {
  int y, mo, d, h, mi, s, ms;
  Decode(y, mo, d, h, mi, s, ms);
  // Only four-digit years fit the 23-character buffer below.
  if (y < 0 || y > 9999) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
    return buf;
  }
  // Every log line carries one: written digit by digit rather than through snprintf.
  struct TPart {
    int value, digits;
    char after;
  };
  const TPart parts[] = {{y, 4, '-'},  {mo, 2, '-'}, {d, 2, ' '}, {h, 2, ':'},
                         {mi, 2, ':'}, {s, 2, '.'},  {ms, 3, 0}};
  char buf[23];
  int at = 0;
  for (TPart p : parts) {
    // Fills digits right to left, so a value shorter than its width is zero-padded.
    for (int i = at + p.digits - 1; i >= at; --i, p.value /= 10)
      buf[i] = static_cast<char>('0' + p.value % 10);
    at += p.digits;
    if (p.after != 0) buf[at++] = p.after;
  }
  // The buffer holds exactly "YYYY-MM-DD HH:MM:SS.mmm" with no terminating NUL, so the length is
  // passed explicitly.
  return std::string(buf, sizeof buf);
}

std::string TDateTime::FormatDate() const {
  int y, mo, d, h, mi, s, ms;
  Decode(y, mo, d, h, mi, s, ms);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  return buf;
}

std::string TDateTime::FormatIso() const {
  int y, mo, d, h, mi, s, ms;
  Decode(y, mo, d, h, mi, s, ms);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  return buf;
}

}  // namespace ordalis
