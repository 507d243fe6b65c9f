// Internal: the write side of the lookup columns (uDBLookups.cpp), used by the object-table
// operations of uDBObjects.cpp. The contract is in uDBUtils.h, "Lookup columns".
#pragma once

#include <string>

#include "uDBUtils.h"

namespace ordalis {

bool HasObjectLookups(const std::string& Table);
// Insert and update of a row of a table with lookups, the columns filled from Json (the
// stored text), or from Doc, the document Json was written from, when the caller has it.
// Inside the caller's transaction when there is one, else in their own when they write more
// than one statement. Raise EDBError.
std::int64_t InsertObjectWithLookups(TDBConnection& Connection, const std::string& Table,
                                     const std::string& Json,
                                     const nlohmann::ordered_json* Doc = nullptr);
void UpdateObjectWithLookups(TDBConnection& Connection, const std::string& Table, std::int64_t ID,
                             const std::string& Json, const nlohmann::ordered_json* Doc = nullptr);
// Removes the `_bindings` lines of a row being deleted.
void DeleteObjectLookups(TDBConnection& Connection, const std::string& Table, std::int64_t ID);

// The document of the query's current row with its key put back as "ID".
nlohmann::ordered_json LoadObjectRow(const TDBQuery& Query);

}  // namespace ordalis
