// The measure unit catalogue: 33 units with Russian and Kazakh names and short names,
// kept as a JSON text built into the service. Receipts print the short name next to the
// quantity. All functions are thread-safe.
#pragma once

#include <string>

namespace ordalis {

// The catalogue: a JSON array of objects with the keys name_ru, name_kz, short_name_kz,
// short_name_ru and code (codes are texts; leading zeros belong to the code).
extern const char* const MeasureUnitsJson;

// The value of Key in the entry whose code equals Code exactly (case and leading zeros
// count); empty when no entry, or more than one, has that code, or the key is unknown.
std::string GetMeasureNameByCode(const std::string& Code, const std::string& Key);

// "kz/ru" of the short names when they differ (compared without regard to letter case),
// else the Russian short name; empty for an unknown code.
std::string GetMeasureShortName(const std::string& Code);

}  // namespace ordalis
