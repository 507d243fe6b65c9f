// The storage benchmark: our layer against the bare driver APIs doing the same statements
// with the same connection settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "uDBUtils.h"

namespace ordalis::bench {

// The journal insert and the object update as the service runs them.
extern const char* const kJournalInsert;
extern const char* const kObjectUpdate;

struct TBenchTarget {
  TDBDriverKind kind = dbUnknown;
  std::string def;  // our connection definition
  // Bare connection values.
  std::string file, key;
  std::string host, user, password, db;
  std::uint16_t port = 0;
};

// One bare connection of a driver, holding its prepared statements.
class TBareDriver {
 public:
  virtual ~TBareDriver() = default;
  // Journal insert of one row, then the key query; returns the key.
  virtual std::int64_t InsertJournal(std::int64_t when_ms, const std::string& blob) = 0;
  // The object update of one row.
  virtual void UpdateObject(std::int64_t id, const std::string& json) = 0;
};

std::unique_ptr<TBareDriver> OpenBare(const TBenchTarget& t);

}  // namespace ordalis::bench
