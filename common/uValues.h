// Value types used in business arithmetic: currency and local date-times.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace ordalis {

// Currency: 64-bit fixed point with 4 decimals (1.0 is stored as 10000). Never a
// floating value in business arithmetic; doubles appear only at the JSON edge.
class TCurrency {
 public:
  static constexpr std::int64_t kScale = 10000;

  constexpr TCurrency() = default;
  static constexpr TCurrency FromRaw(std::int64_t raw) { return TCurrency(raw); }
  static constexpr TCurrency FromUnits(std::int64_t units) { return TCurrency(units * kScale); }
  // Rounds to 4 decimals, halves away from zero.
  static TCurrency FromDouble(double value);

  constexpr std::int64_t Raw() const { return raw_; }
  double ToDouble() const { return static_cast<double>(raw_) / kScale; }

  constexpr TCurrency operator+(TCurrency o) const { return TCurrency(raw_ + o.raw_); }
  constexpr TCurrency operator-(TCurrency o) const { return TCurrency(raw_ - o.raw_); }
  constexpr TCurrency operator-() const { return TCurrency(-raw_); }
  TCurrency& operator+=(TCurrency o) { raw_ += o.raw_; return *this; }
  TCurrency& operator-=(TCurrency o) { raw_ -= o.raw_; return *this; }
  constexpr auto operator<=>(const TCurrency&) const = default;

 private:
  constexpr explicit TCurrency(std::int64_t raw) : raw_(raw) {}
  std::int64_t raw_ = 0;
};

// A local date-time: milliseconds since 1899-12-30 00:00 local time, so the zero value
// is "no date" and the system's "<= 0" tests read naturally.
class TDateTime {
 public:
  static constexpr std::int64_t kMsPerDay = 86400000;

  constexpr TDateTime() = default;
  static constexpr TDateTime FromMs(std::int64_t ms) { return TDateTime(ms); }
  // Builds from calendar parts (month 1..12, day 1..31); no validation beyond the arithmetic.
  static TDateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                             int second = 0, int ms = 0);
  // Local date-time of a moment given as milliseconds since 1970-01-01 UTC.
  static TDateTime FromUnixMs(std::int64_t unix_ms);
  // Milliseconds since 1970-01-01 UTC of this local date-time.
  std::int64_t ToUnixMs() const;
  // Delphi-style days since 1899-12-30 with the time as fraction.
  double ToDays() const { return static_cast<double>(ms_) / kMsPerDay; }
  static TDateTime FromDays(double days);

  constexpr std::int64_t Ms() const { return ms_; }
  void Decode(int& year, int& month, int& day, int& hour, int& minute, int& second,
              int& ms) const;
  TDateTime DateOnly() const;

  TDateTime AddMs(std::int64_t d) const { return TDateTime(ms_ + d); }
  TDateTime AddSeconds(std::int64_t s) const { return TDateTime(ms_ + s * 1000); }
  TDateTime AddHours(std::int64_t h) const { return TDateTime(ms_ + h * 3600000); }
  TDateTime AddDays(std::int64_t d) const { return TDateTime(ms_ + d * kMsPerDay); }
  constexpr auto operator<=>(const TDateTime&) const = default;

  // "YYYY-MM-DD hh:nn:ss.zzz", the log time stamp.
  std::string FormatLog() const;
  // "yyyy-mm-dd".
  std::string FormatDate() const;
  // "YYYY-MM-DDThh:nn:ss.zzz", the JSON form in local time.
  std::string FormatIso() const;

 private:
  constexpr explicit TDateTime(std::int64_t ms) : ms_(ms) {}
  std::int64_t ms_ = 0;
};

}  // namespace ordalis
