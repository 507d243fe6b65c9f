// The JSON form of messages, driven by the type tables.
#include "uProtoJson.h"

#include "uJson.h"

#include <cctype>
#include <string_view>

namespace proto {

namespace {

using TJson = nlohmann::ordered_json;

// Reads the field that lies offset bytes into the message object as a T. The offsets come from the
// type tables, so T must match the field's kind exactly. This overload is used when writing JSON,
// and the mutable one below is used when filling a message.
template <class T>
const T& At(const TAbstractProtoBufClass& m, std::size_t offset) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&m) + offset);
}
template <class T>
T& At(TAbstractProtoBufClass& m, std::size_t offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(&m) + offset);
}

// These three kinds are the repeated ones. Each is written as an array under the field name plus
// "List", and when read it is filled by appending.
bool IsRepeated(EFieldKind k) {
  return k == EFieldKind::Array || k == EFieldKind::List || k == EFieldKind::EnumList;
}

// Writes each byte as a number from 0 to 255, for example "\xff\x01" becomes [255,1]. Iterating as
// unsigned char keeps bytes of 0x80 and above from turning negative.
TJson BytesToJson(const std::string& bytes) {
  TJson a = TJson::array();
  a.get_ref<TJson::array_t&>().reserve(bytes.size());
  for (unsigned char c : bytes) a.push_back(static_cast<unsigned>(c));
  return a;
}

// Uses two passes over the table so that every non-repeated key comes before every repeated key.
// The ordered_json object keeps keys in insertion order, so the output follows field order within
// each group.
TJson ToJson(const TMessageInfo& mi, const TAbstractProtoBufClass& m) {
  TJson out = ordalis::JsonObjectFor(mi.fields.size());
  for (const TFieldInfo& f : mi.fields) {
    if (IsRepeated(f.kind)) continue;
    // Creating the key first means that a kind the switch does not list is still written, with a
    // null value.
    TJson& v = out[f.name];
    switch (f.kind) {
      case EFieldKind::UInt32:
        v = At<std::uint32_t>(m, f.offset);
        break;
      case EFieldKind::Int32:
        v = At<std::int32_t>(m, f.offset);
        break;
      case EFieldKind::UInt64:
        v = At<std::uint64_t>(m, f.offset);
        break;
      case EFieldKind::Enum:
        // An enumeration is stored as one byte and is written as a plain number.
        v = static_cast<unsigned>(At<std::uint8_t>(m, f.offset));
        break;
      case EFieldKind::Bool:
        v = At<bool>(m, f.offset);
        break;
      case EFieldKind::String:
        v = At<std::string>(m, f.offset);
        break;
      case EFieldKind::Bytes:
        v = BytesToJson(At<std::string>(m, f.offset));
        break;
      case EFieldKind::Message:
        // A sub-message lies inline at its offset and is written by the same routine, using its
        // own table in f.sub.
        v = ToJson(*f.sub, At<TAbstractProtoBufClass>(m, f.offset));
        break;
      default:
        break;
    }
  }
  for (const TFieldInfo& f : mi.fields) {
    if (!IsRepeated(f.kind)) continue;
    TJson a = TJson::array();
    if (f.kind == EFieldKind::EnumList) {
      for (std::uint8_t e : At<std::vector<std::uint8_t>>(m, f.offset)) {
        a.push_back(static_cast<unsigned>(e));
      }
    } else {
      // Array and List containers are reached only through f.ops, which takes the container's
      // address as an untyped pointer. Each element is a message that is written with f.sub.
      const void* c = reinterpret_cast<const char*>(&m) + f.offset;
      for (std::size_t i = 0, n = f.ops->size(c); i < n; ++i) {
        a.push_back(ToJson(*f.sub, *f.ops->at(c, i)));
      }
    }
    // For example, a field "items" is written as "itemsList". An empty container is written as [].
    out[f.name + "List"] = std::move(a);
  }
  return out;
}

// Compares two strings byte by byte without regard to ASCII case. The cast to unsigned char keeps
// bytes of 0x80 and above within the range that tolower accepts.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Does a linear scan, and the first key that matches without regard to case wins. If that first
// match is null, the key counts as absent even when a later spelling of the same key holds a
// value.
const TJson* FindKey(const TJson& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameText(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

void FromJson(const TMessageInfo& mi, TAbstractProtoBufClass& m, const TJson& j) {
  // Throws nlohmann's type error 302, the same one its own get raises for a wrong type.
  if (!j.is_object()) throw TJson::type_error::create(302, "type must be object", &j);
  for (const TFieldInfo& f : mi.fields) {
    const TJson* v = FindKey(j, IsRepeated(f.kind) ? f.name + "List" : f.name);
    // An absent or null key leaves both the field and its presence flag as they were.
    if (v == nullptr) continue;
    switch (f.kind) {
      case EFieldKind::UInt32:
        At<std::uint32_t>(m, f.offset) = v->get<std::uint32_t>();
        break;
      case EFieldKind::Int32:
        At<std::int32_t>(m, f.offset) = v->get<std::int32_t>();
        break;
      case EFieldKind::UInt64:
        At<std::uint64_t>(m, f.offset) = v->get<std::uint64_t>();
        break;
      case EFieldKind::Enum:
        At<std::uint8_t>(m, f.offset) = v->get<std::uint8_t>();
        break;
      case EFieldKind::Bool:
        At<bool>(m, f.offset) = v->get<bool>();
        break;
      case EFieldKind::String:
        At<std::string>(m, f.offset) = v->get<std::string>();
        break;
      case EFieldKind::Bytes: {
        std::string bytes;
        // Each element goes through get<std::uint8_t>, so a non-numeric element throws. The field
        // is assigned only after the whole array has been read.
        for (const TJson& b : *v) bytes.push_back(static_cast<char>(b.get<std::uint8_t>()));
        At<std::string>(m, f.offset) = std::move(bytes);
        break;
      }
      case EFieldKind::Message:
        FromJson(*f.sub, At<TAbstractProtoBufClass>(m, f.offset), *v);
        break;
      case EFieldKind::Array:
      case EFieldKind::List: {
        // Elements are appended after any that the container already holds, and nothing is cleared
        // first.
        if (!v->is_array()) throw TJson::type_error::create(302, "type must be array", v);
        void* c = reinterpret_cast<char*>(&m) + f.offset;
        for (const TJson& e : *v) FromJson(*f.sub, *f.ops->add(c), e);
        break;
      }
      case EFieldKind::EnumList: {
        if (!v->is_array()) throw TJson::type_error::create(302, "type must be array", v);
        auto& list = At<std::vector<std::uint8_t>>(m, f.offset);
        for (const TJson& e : *v) list.push_back(e.get<std::uint8_t>());
        break;
      }
    }
    // The flag is set only when the case above has finished without throwing. If a sub-message or
    // list throws partway, it can be left partly filled while still unflagged.
    m.SetFieldHasValue(f.number, true);
  }
}

}  // namespace

// The table is taken from the message itself, so the result follows the object's actual type.
nlohmann::ordered_json MessageToJson(const TAbstractProtoBufClass& message) {
  return ToJson(message.GetMessageInfo(), message);
}

std::string MessageToJsonText(const TAbstractProtoBufClass& message, int indent) {
  const TJson json = MessageToJson(message);
  // An indent below 0, or exactly 2, goes to ordalis::DumpJson, with the flag saying which of the
  // two was asked for. Any other indent uses nlohmann's dump, which puts U+FFFD in place of
  // invalid UTF-8.
  if (indent < 0 || indent == 2) return ordalis::DumpJson(json, indent == 2);
  return json.dump(indent, ' ', false, TJson::error_handler_t::replace);
}

void MessageFromJson(TAbstractProtoBufClass& message, const nlohmann::ordered_json& json) {
  // The message is not reset first. Fields whose keys are absent keep their current values and
  // flags.
  FromJson(message.GetMessageInfo(), message, json);
}

}  // namespace proto
