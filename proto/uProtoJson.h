// The JSON form of a message: one key per field of the type. Fields that are not repeated
// come first, in field-number order, under their schema names; then the repeated fields, in
// the same order, as arrays under the schema name followed by "List" (itemsList). Presence
// is not consulted: every field is written, an absent one with its zero value, and every
// sub-message is an object written by the same rule (TMoney as bills and coins, TDateTime as
// date and time). Enumerations are numbers; bytes are arrays of numbers.
//
// The same form is the stored form of a register's registration data (TRegInfo).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "uProtoBuf.h"

namespace proto {

nlohmann::ordered_json MessageToJson(const TAbstractProtoBufClass& message);

// The JSON text of MessageToJson; indent < 0 gives the compact form. Strings that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string MessageToJsonText(const TAbstractProtoBufClass& message, int indent = -1);

// Fills a message from the form above: keys are matched without regard to case; each key
// present (and not null) sets its field and the field's presence flag, a sub-object fills
// the sub-message and flags it, an array appends elements; other keys are ignored. A value
// of the wrong JSON type raises nlohmann::json::exception.
void MessageFromJson(TAbstractProtoBufClass& message, const nlohmann::ordered_json& json);

}  // namespace proto
