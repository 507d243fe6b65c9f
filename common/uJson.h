// The JSON conventions of the service and the one generic serializer of its records.
//
// Every record lists its fields once, as a static Fields() tuple of name/member pairs:
//
//   struct TSimplePair {
//     std::string key;
//     std::string value;
//     static constexpr auto Fields() {
//       return std::tuple{Field("key", &TSimplePair::key), Field("value", &TSimplePair::value)};
//     }
//   };
//
// A subclass lists its own fields first, then its base's (std::tuple_cat), so JSON shows the
// most derived fields first. The serializer below reads and writes every such record:
//
//   writing  keys in field order; integers and enumerations as JSON integers; Booleans as
//            true/false; currency and double in the shortest form with at most 15 significant
//            digits (100.00 -> 100, 12.50 -> 12.5); date-times as "YYYY-MM-DDThh:nn:ss.zzz"
//            in local time, or shifted to UTC with a trailing "Z" when asked; nested records
//            as objects; arrays as arrays ([] when empty); free JSON (TJson members such as
//            custom_data and body) as that value, null when it holds none.
//   reading  keys matched to field names without regard to case; an absent key (or null)
//            leaves the member as it is; unknown keys are ignored; a value of the wrong type,
//            a number out of the member's range, text that is not JSON and invalid UTF-8
//            raise EJsonDeserializationError (result code 73).
//
// All functions are reentrant; nothing here touches shared state.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "uResultCodes.h"
#include "uValues.h"

namespace ordalis {

using TJson = nlohmann::ordered_json;

// An empty object with room for `members` members. The members of an ordered object sit in
// a vector whose keys are const, so each time it grows every member is copied, subtrees and
// all; objects built member by member get their room first.
TJson JsonObjectFor(std::size_t members);

// A new null member at the end of `object` (an object), for writers whose keys are distinct
// by construction: operator[] would first compare the key with every member before it.
inline TJson& AppendMember(TJson& object, const char* name) {
  auto& members = object.get_ref<TJson::object_t&>();
  members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                       std::forward_as_tuple());
  return members.back().second;
}

// The read of a JSON text or object into a record failed; carries code 73
// (source_object_deserialization_error) and a message naming the offending key.
class EJsonDeserializationError : public EOrdalisError {
 public:
  explicit EJsonDeserializationError(const std::string& message)
      : EOrdalisError(rcSourceObjectDeserializationError, message) {}
};

// One entry of a record's field list.
template <class C, class M>
struct TFieldDef {
  const char* name;
  M C::*member;
};
template <class C, class M>
constexpr TFieldDef<C, M> Field(const char* name, M C::*member) {
  return {name, member};
}

template <class T>
concept JsonRecord = requires {
  T::Fields();
};

// ---- Conventions shared by other writers (protocol message JSON, stored rows) ----

// A double as the JSON number of the conventions: whole values become integers, other
// values are rounded to 15 significant digits. NaN and infinities give null.
TJson JsonNumber(double value);
TJson JsonNumber(TCurrency value);
// The text of JsonNumber(value), e.g. 100 -> "100", 12.5 -> "12.5", 0.1 -> "0.1".
std::string FormatJsonNumber(double value);

// "YYYY-MM-DDThh:nn:ss.zzz" in local time, or the same moment in UTC followed by "Z".
std::string FormatJsonDateTime(TDateTime value, bool utc = false);
// Reads "YYYY-MM-DD", "YYYY-MM-DDThh:nn[:ss[.fff]]" (a space may replace the T), optionally
// followed by "Z" or a "+hh:mm"/"-hh:mm" offset (those are converted to local time).
// Returns false for any other text.
bool ParseJsonDateTime(std::string_view text, TDateTime& value);

// Applies the number rule to every double inside a free JSON value (a copy).
TJson NormalizeJsonNumbers(const TJson& value);
// The same, on the value itself.
void NormalizeJsonNumbersInPlace(TJson& value);

// The deepest nesting of objects and arrays that JSON text from outside may have. Real
// records nest a handful of levels; a value thousands of levels deep would only exhaust the
// stack of every recursive walk over it (copy, dump, comparison).
inline constexpr int kMaxJsonDepth = 256;
// The same for texts the service wrote itself around such a value (a list of stored rows).
inline constexpr int kMaxOwnJsonDepth = kMaxJsonDepth + 8;

// Parses JSON text; raises EJsonDeserializationError on bad syntax, invalid UTF-8 and on
// nesting deeper than `max_depth`, which is checked while parsing: no deeper value is built.
TJson ParseJsonText(std::string_view text, int max_depth = kMaxJsonDepth);
// Writes a JSON value; invalid UTF-8 in strings is replaced, never raised.
std::string DumpJson(const TJson& value, bool indented = false);

// ASCII letters compared without regard to case; other bytes as they are.
bool EqualNoCase(std::string_view a, std::string_view b);

// Case-insensitive key lookup in an object; nullptr when absent or when `object` is not one.
const TJson* FindKeyNoCase(const TJson& object, std::string_view key);

// The JSON text with the values of every secret key (any case, any depth) replaced by
// "****", for log lines: "pin", "access_pin", "ofd_token" and every key that ends in
// "password" (database, relay and peer-link passwords). Works on any text: keys are found by a scan
// of the string literals, so partial or broken JSON is masked as well; the rest of the text is kept
// as it was.
std::string MaskSecrets(std::string_view text);

// ---- The generic serializer ----

namespace json_detail {

[[noreturn]] void Fail(const char* name, const char* expected, const TJson& got);

inline void Write(TJson& out, bool v, bool) { out = v; }
inline void Write(TJson& out, const std::string& v, bool) { out = v; }
inline void Write(TJson& out, double v, bool) { out = JsonNumber(v); }
inline void Write(TJson& out, TCurrency v, bool) { out = JsonNumber(v); }
inline void Write(TJson& out, TDateTime v, bool utc) { out = FormatJsonDateTime(v, utc); }
inline void Write(TJson& out, const TJson& v, bool) { out = NormalizeJsonNumbers(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void Write(TJson& out, T v, bool) {
  out = v;
}
template <class T>
requires std::is_enum_v<T>
void Write(TJson& out, T v, bool) { out = static_cast<std::underlying_type_t<T>>(v); }
template <class T>
void Write(TJson& out, const std::vector<T>& v, bool utc);
template <JsonRecord T>
void Write(TJson& out, const T& v, bool utc);

void Read(const TJson& in, bool& v, const char* name);
void Read(const TJson& in, std::string& v, const char* name);
void Read(const TJson& in, double& v, const char* name);
void Read(const TJson& in, TCurrency& v, const char* name);
void Read(const TJson& in, TDateTime& v, const char* name);
void Read(const TJson& in, TJson& v, const char* name);
// Whole numbers only (5.0 is accepted as 5); [min, max] is the member's range.
std::int64_t ReadSigned(const TJson& in, const char* name, std::int64_t min, std::int64_t max);
std::uint64_t ReadUnsigned(const TJson& in, const char* name, std::uint64_t max);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void Read(const TJson& in, T& v,
                                                                      const char* name) {
  if constexpr (std::is_signed_v<T>) {
    v = static_cast<T>(
        ReadSigned(in, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else {
    v = static_cast<T>(ReadUnsigned(in, name, std::numeric_limits<T>::max()));
  }
}
template <class T>
requires std::is_enum_v<T>
void Read(const TJson& in, T& v, const char* name) {
  std::underlying_type_t<T> raw{};
  Read(in, raw, name);
  v = static_cast<T>(raw);
}
template <class T>
void Read(const TJson& in, std::vector<T>& v, const char* name);
template <JsonRecord T>
void Read(const TJson& in, T& v, const char* name);

template <class T>
void Write(TJson& out, const std::vector<T>& v, bool utc) {
  out = TJson::array();
  out.get_ref<TJson::array_t&>().reserve(v.size());
  for (const T& item : v) {
    TJson element;
    Write(element, item, utc);
    out.push_back(std::move(element));
  }
}

template <JsonRecord T>
void Write(TJson& out, const T& v, bool utc) {
  out = JsonObjectFor(std::tuple_size_v<decltype(T::Fields())>);
  std::apply(
      [&](const auto&... field) {
        ((Write(AppendMember(out, field.name), v.*(field.member), utc)), ...);
      },
      T::Fields());
}

template <class T>
void Read(const TJson& in, std::vector<T>& v, const char* name) {
  if (in.is_null()) return;
  if (!in.is_array()) Fail(name, "an array", in);
  std::vector<T> items;
  items.reserve(in.size());
  for (const TJson& element : in) {
    T item{};
    if (!element.is_null()) Read(element, item, name);
    items.push_back(std::move(item));
  }
  v = std::move(items);
}

template <JsonRecord T>
void Read(const TJson& in, T& v, const char* name) {
  if (in.is_null()) return;
  if (!in.is_object()) Fail(name, "an object", in);
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const TJson* value = FindKeyNoCase(in, field.name);
              if (value != nullptr && !value->is_null())
                Read(*value, v.*(field.member), field.name);
            }(),
            ...);
      },
      T::Fields());
}

}  // namespace json_detail

// Any value the serializer knows (a record, an array of them, a number...) as a JSON value.
template <class T>
TJson ToJsonObject(const T& value, bool utc = false) {
  TJson out;
  json_detail::Write(out, value, utc);
  return out;
}

// The same for a record that is not needed afterwards: its free JSON members are moved into
// the result instead of copied, and are left null.
template <JsonRecord T>
TJson TakeJsonObject(T& value, bool utc = false) {
  TJson out = JsonObjectFor(std::tuple_size_v<decltype(T::Fields())>);
  std::apply(
      [&](const auto&... field) {
        (
            [&](auto& member, TJson& slot) {
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, TJson>) {
                slot = std::move(member);
                member = nullptr;
                NormalizeJsonNumbersInPlace(slot);
              } else {
                json_detail::Write(slot, std::as_const(member), utc);
              }
            }(value.*(field.member), AppendMember(out, field.name)),
            ...);
      },
      T::Fields());
  return out;
}

template <class T>
std::string ToJson(const T& value, bool indented = false, bool utc = false) {
  return DumpJson(ToJsonObject(value, utc), indented);
}

// Fills `value` from a JSON value; members whose keys are absent keep their values, so
// pass a freshly made record to get the zero values.
template <class T>
void FromJsonObject(const TJson& json, T& value) {
  if constexpr (JsonRecord<T>) {
    if (!json.is_object()) json_detail::Fail("(root)", "an object", json);
  }
  json_detail::Read(json, value, "(root)");
}

template <class T>
void FromJson(std::string_view text, T& value) {
  FromJsonObject(ParseJsonText(text), value);
}

// A fresh record read from JSON text.
template <class T>
T ParseJson(std::string_view text) {
  T value{};
  FromJson(text, value);
  return value;
}

}  // namespace ordalis
