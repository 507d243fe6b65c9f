#include "uJson.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

namespace ordalis {

namespace {

// 1899-12-30 (the TDateTime zero) is 25569 days before 1970-01-01.
constexpr std::int64_t kUnixEpochMs = 25569LL * TDateTime::kMsPerDay;

const char* TypeName(const TJson& v) {
  switch (v.type()) {
    case TJson::value_t::null:
      return "null";
    case TJson::value_t::object:
      return "an object";
    case TJson::value_t::array:
      return "an array";
    case TJson::value_t::string:
      return "a string";
    case TJson::value_t::boolean:
      return "a Boolean";
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      return "a number";
    default:
      return "a binary value";
  }
}

// Reads `count` decimal digits at text[pos]; false when any is missing.
bool Digits(std::string_view text, size_t& pos, int count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

TJson JsonNumber(double value) {
  if (!std::isfinite(value)) return nullptr;
  // A whole number below 10^15 has no noise to remove: 15 digits hold it exactly.
  if (std::fabs(value) < 1.0e15 && value == std::floor(value)) {
    return static_cast<std::int64_t>(value);
  }
  // Rounding to 15 significant digits removes the binary noise of currency conversions
  // (0.1 + 0.2 is written 0.3); nlohmann then writes the shortest text that reads back.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  double rounded = std::strtod(buf, nullptr);
  if (rounded == std::floor(rounded) && std::fabs(rounded) < 9.0e18) {
    return static_cast<std::int64_t>(rounded);
  }
  return rounded;
}

TJson JsonNumber(TCurrency value) {
  const std::int64_t raw = value.Raw();
  if (raw % TCurrency::kScale == 0) return raw / TCurrency::kScale;
  return JsonNumber(value.ToDouble());
}

std::string FormatJsonNumber(double value) { return JsonNumber(value).dump(); }

std::string FormatJsonDateTime(TDateTime value, bool utc) {
  if (!utc) return value.FormatIso();
  const std::int64_t unix_ms = value.ToUnixMs();
  // The UTC calendar fields of that moment, built without the local zone.
  return TDateTime::FromMs(unix_ms + kUnixEpochMs).FormatIso() + "Z";
}

bool ParseJsonDateTime(std::string_view text, TDateTime& value) {
  size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0, ms = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute)) {
      return false;
    }
    if (Expect(text, pos, ':')) {
      if (!Digits(text, pos, 2, second)) return false;
      if (Expect(text, pos, '.') || Expect(text, pos, ',')) {
        // Milliseconds: the first three digits count, further digits are dropped.
        int digits = 0;
        int scaled = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (digits < 3) scaled = scaled * 10 + (text[pos] - '0');
          ++digits;
          ++pos;
        }
        if (digits == 0) return false;
        for (int d = digits; d < 3; ++d) scaled *= 10;
        ms = scaled;
      }
    }
    if (hour > 24 || minute > 59 || second > 60) return false;
  }
  bool has_zone = false;
  std::int64_t offset_ms = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z' || text[pos] == 'z') {
      has_zone = true;
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int oh, om = 0;
      if (!Digits(text, pos, 2, oh)) return false;
      if (Expect(text, pos, ':')) {
        if (!Digits(text, pos, 2, om)) return false;
      } else if (pos < text.size()) {
        if (!Digits(text, pos, 2, om)) return false;
      }
      has_zone = true;
      offset_ms = sign * ((oh * 60LL + om) * 60000LL);
    }
  }
  if (pos != text.size()) return false;
  TDateTime parts = TDateTime::FromParts(year, month, day, hour, minute, second, ms);
  if (has_zone) {
    value = TDateTime::FromUnixMs(parts.Ms() - kUnixEpochMs - offset_ms);
  } else {
    value = parts;
  }
  return true;
}

TJson JsonObjectFor(std::size_t members) {
  TJson object = TJson::object();
  object.get_ref<TJson::object_t&>().reserve(members);
  return object;
}

void NormalizeJsonNumbersInPlace(TJson& value) {
  switch (value.type()) {
    case TJson::value_t::number_float:
      value = JsonNumber(value.get<double>());
      break;
    case TJson::value_t::object:
    case TJson::value_t::array:
      for (TJson& element : value) NormalizeJsonNumbersInPlace(element);
      break;
    default:
      break;
  }
}

// One deep copy, then the doubles are rewritten where they stand.
TJson NormalizeJsonNumbers(const TJson& value) {
  TJson out = value;
  NormalizeJsonNumbersInPlace(out);
  return out;
}

namespace {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF; the same rule as nlohmann's decoder.
bool ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!continuation(p[i])) return false;
    }
    p += length;
  }
  return true;
}

// The tree builder of ParseJsonText. The parser itself keeps no recursion, so refusing to
// open one more container keeps every value it builds shallow. The members of an object
// gather in a vector of movable pairs and the object is made once when it closes, with room
// for all of them (see JsonObjectFor); a key given twice keeps its first place and takes
// the last value, as nlohmann's own builder does.
class TDepthLimitedBuilder {
 public:
  TDepthLimitedBuilder(TJson& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return Put(TJson(nullptr)); }
  bool boolean(bool v) { return Put(TJson(v)); }
  bool number_integer(TJson::number_integer_t v) { return Put(TJson(v)); }
  bool number_unsigned(TJson::number_unsigned_t v) { return Put(TJson(v)); }
  bool number_float(TJson::number_float_t v, const TJson::string_t&) { return Put(TJson(v)); }
  bool string(TJson::string_t& v) { return Put(TJson(std::move(v))); }
  bool binary(TJson::binary_t& v) { return Put(TJson::binary(std::move(v))); }
  bool key(TJson::string_t& v) {
    frames_.back().key = std::move(v);
    return true;
  }
  bool start_object(std::size_t) {
    Enter();
    frames_.push_back(TFrame{true, {}, {}, {}});
    return true;
  }
  bool end_object() {
    TFrame frame = std::move(frames_.back());
    frames_.pop_back();
    --depth_;
    // The outermost object has room for one member more: a stored row gets its key added.
    TJson object = JsonObjectFor(frame.members.size() + (frames_.empty() ? 1 : 0));
    TJson::object_t::Container& members = object.get_ref<TJson::object_t&>();
    // Large objects find a repeated name through a table of member numbers by the names'
    // hashes (open addressing, at most half full), on the stack up to kStackSlots.
    const std::size_t count = frame.members.size();
    const bool indexed = count > 16;
    std::size_t mask = 0;
    std::array<std::uint32_t, kStackSlots> stack_slots;
    std::vector<std::uint32_t> heap_slots;
    std::uint32_t* slots = stack_slots.data();  // 0: free, else the member's number + 1
    if (indexed) {
      std::size_t size = 64;
      while (size < 2 * count) size *= 2;
      if (size > kStackSlots) {
        heap_slots.resize(size);
        slots = heap_slots.data();
      }
      std::fill(slots, slots + size, 0u);
      mask = size - 1;
    }
    for (auto& [name, value] : frame.members) {
      std::size_t at = members.size();
      std::size_t slot = 0;
      if (indexed) {
        const std::size_t hash = std::hash<std::string_view>{}(name);
        slot = hash & mask;
        while (slots[slot] != 0 && members[slots[slot] - 1].first != name) slot = (slot + 1) & mask;
        if (slots[slot] != 0) at = slots[slot] - 1;
      } else {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) {
            at = i;
            break;
          }
        }
      }
      if (at < members.size()) {
        members[at].second = std::move(value);
        continue;
      }
      members.emplace_back(std::move(name), std::move(value));
      if (indexed) slots[slot] = static_cast<std::uint32_t>(members.size());
    }
    return Put(std::move(object));
  }
  bool start_array(std::size_t) {
    Enter();
    frames_.push_back(TFrame{false, {}, {}, {}});
    return true;
  }
  bool end_array() {
    TFrame frame = std::move(frames_.back());
    frames_.pop_back();
    --depth_;
    TJson array = TJson::array();
    array.get_ref<TJson::array_t&>() = std::move(frame.elements);
    return Put(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw EJsonDeserializationError(e.what());
  }

 private:
  static constexpr std::size_t kStackSlots = 512;
  struct TFrame {
    bool object;
    std::string key;                                     // of the member whose value comes next
    std::vector<std::pair<std::string, TJson>> members;  // an object's, in order
    std::vector<TJson> elements;                         // an array's
  };

  bool Put(TJson value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (TFrame& top = frames_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.elements.push_back(std::move(value));
    }
    return true;
  }
  void Enter() {
    if (++depth_ > max_depth_) {
      throw EJsonDeserializationError("JSON nested deeper than " + std::to_string(max_depth_) +
                                      " levels");
    }
  }
  TJson& root_;
  std::vector<TFrame> frames_;
  int max_depth_;
  int depth_ = 0;
};

// The reader of ParseJsonText for the JSON the service meets nearly always: well-formed
// text without \u escapes, numbers that fit in 64 bits, no byte-order mark. It feeds the
// same builder as nlohmann's parser and copies a string's plain stretches in one piece,
// where nlohmann's reader takes a byte at a time. On anything else it gives up (false) and
// the text is read again by nlohmann's parser, whose errors are the ones reported. Its
// recursion is bounded by the builder, which refuses a container too deep before the
// reader goes into it.
class TFastReader {
 public:
  TFastReader(std::string_view text, TDepthLimitedBuilder& builder)
      : p_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

  bool Read() {
    Skip();
    if (!Value()) return false;
    Skip();
    return p_ == end_;
  }

 private:
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  void Skip() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Container(true);
      case '[':
        return Container(false);
      case '"': {
        std::string text;
        return String(text) && builder_.string(text);
      }
      case 't':
        return Literal("true") && builder_.boolean(true);
      case 'f':
        return Literal("false") && builder_.boolean(false);
      case 'n':
        return Literal("null") && builder_.null();
      default:
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // An object or an array, at its opening bracket.
  bool Container(bool object) {
    const char close = object ? '}' : ']';
    ++p_;
    object ? builder_.start_object(std::string::npos) : builder_.start_array(std::string::npos);
    Skip();
    if (p_ == end_ || *p_ != close) {
      for (;;) {
        if ((object && !Key()) || !Value()) return false;
        Skip();
        if (p_ == end_) return false;
        if (*p_ == close) break;
        if (*p_ != ',') return false;
        ++p_;
        Skip();
      }
    }
    ++p_;
    return object ? builder_.end_object() : builder_.end_array();
  }

  // A member's name and its colon.
  bool Key() {
    std::string name;
    if (p_ == end_ || *p_ != '"' || !String(name)) return false;
    builder_.key(name);
    Skip();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    Skip();
    return true;
  }

  // A string at its opening quote, into `out`. Escapes give ASCII only, so a text whose
  // stretches are valid UTF-8 gives a valid result and an invalid one an invalid result.
  bool String(std::string& out) {
    ++p_;
    bool wide = false;
    for (;;) {
      const char* start = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++p_;
      }
      if (p_ == end_) return false;
      out.append(start, p_);
      if (*p_ == '"') break;
      if (*p_ != '\\' || ++p_ == end_) return false;  // a control character, or a cut escape
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
          out += *p_;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:  // \u and anything unknown
          return false;
      }
      ++p_;
    }
    ++p_;
    return !wide || ValidUtf8(out);
  }

  bool Number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      if (++p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      if (++p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    // Out of range (an integer past 64 bits, a double that overflows or underflows) is left
    // to nlohmann, with its own rules.
    if (integral && negative) {
      TJson::number_integer_t value;
      const auto r = std::from_chars(start, p_, value);
      return r.ec == std::errc() && r.ptr == p_ && builder_.number_integer(value);
    }
    if (integral) {
      TJson::number_unsigned_t value;
      const auto r = std::from_chars(start, p_, value);
      return r.ec == std::errc() && r.ptr == p_ && builder_.number_unsigned(value);
    }
    double value;
    const auto r = std::from_chars(start, p_, value);
    static const TJson::string_t kNoText;
    return r.ec == std::errc() && r.ptr == p_ && std::isfinite(value) &&
           builder_.number_float(value, kNoText);
  }

  const char* p_;
  const char* end_;
  TDepthLimitedBuilder& builder_;
};

}  // namespace

TJson ParseJsonText(std::string_view text, int max_depth) {
  {
    TJson result;
    TDepthLimitedBuilder builder(result, max_depth);
    if (TFastReader(text, builder).Read()) return result;
  }
  TJson result;
  try {
    TDepthLimitedBuilder builder(result, max_depth);
    TJson::sax_parse(text.begin(), text.end(), &builder);
  } catch (const TJson::exception& e) {
    throw EJsonDeserializationError(e.what());
  }
  return result;
}

namespace {

// The writer behind DumpJson. Its output is byte for byte what nlohmann's dump gives with
// the same settings (no ASCII escaping, invalid UTF-8 replaced); it differs in speed only.
// Text that needs no escaping, which is nearly all of it, is copied in one piece, and
// strings with invalid UTF-8 (rare) are left to nlohmann, whose replacement rules are
// the reference.
class TJsonWriter {
 public:
  TJsonWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

  void Write(const TJson& value, int depth) {
    switch (value.type()) {
      case TJson::value_t::null:
        out_ += "null";
        return;
      case TJson::value_t::boolean:
        out_ += value.get_ref<const TJson::boolean_t&>() ? "true" : "false";
        return;
      case TJson::value_t::number_integer:
        Integer(value.get_ref<const TJson::number_integer_t&>());
        return;
      case TJson::value_t::number_unsigned:
        Integer(value.get_ref<const TJson::number_unsigned_t&>());
        return;
      case TJson::value_t::number_float:
        Float(value.get_ref<const TJson::number_float_t&>());
        return;
      case TJson::value_t::string:
        String(value.get_ref<const TJson::string_t&>());
        return;
      case TJson::value_t::object:
        Object(value.get_ref<const TJson::object_t&>(), depth);
        return;
      case TJson::value_t::array:
        Array(value.get_ref<const TJson::array_t&>(), depth);
        return;
      default:  // binary and discarded values never come from the service's own code
        out_ += value.dump(indented_ ? 2 : -1, ' ', false, TJson::error_handler_t::replace);
        return;
    }
  }

 private:
  template <class T>
  void Integer(T value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  void Float(double value) {
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
  }

  void String(const std::string& text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const unsigned char* plain = begin;
    bool wide = false;
    while (plain != end && *plain >= 0x20 && *plain != '"' && *plain != '\\') {
      wide |= *plain >= 0x80;
      ++plain;
    }
    if (plain == end && !wide) {
      out_ += '"';
      out_ += text;
      out_ += '"';
      return;
    }
    if (!ValidUtf8(text)) {
      out_ += TJson(text).dump(-1, ' ', false, TJson::error_handler_t::replace);
      return;
    }
    out_ += '"';
    out_.append(text.data(), plain - begin);
    for (const unsigned char* p = plain; p != end; ++p) {
      const unsigned char c = *p;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out_.append(escaped, sizeof escaped);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  void Object(const TJson::object_t& members, int depth) {
    Container(members, '{', '}', depth, [&](const auto& member) {
      String(member.first);
      out_ += indented_ ? ": " : ":";
      Write(member.second, depth + 1);
    });
  }

  void Array(const TJson::array_t& elements, int depth) {
    Container(elements, '[', ']', depth, [&](const TJson& element) { Write(element, depth + 1); });
  }

  // The brackets, and the items each on a line of its own when indented ({} and [] when
  // empty).
  template <class Items, class WriteItem>
  void Container(const Items& items, char open, char close, int depth, WriteItem write_item) {
    out_ += open;
    if (!items.empty()) {
      bool first = true;
      for (const auto& item : items) {
        if (!first) out_ += ',';
        first = false;
        NewLine(depth + 1);
        write_item(item);
      }
      NewLine(depth);
    }
    out_ += close;
  }

  void NewLine(int depth) {
    if (!indented_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  bool indented_;
};

}  // namespace

std::string DumpJson(const TJson& value, bool indented) {
  std::string out;
  TJsonWriter(out, indented).Write(value, 0);
  return out;
}

const TJson* FindKeyNoCase(const TJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The members in their order, without the iterator's checks at every step.
  for (const auto& [name, value] : object.get_ref<const TJson::object_t&>()) {
    if (EqualNoCase(name, key)) return &value;
  }
  return nullptr;
}

namespace json_detail {

void Fail(const char* name, const char* expected, const TJson& got) {
  throw EJsonDeserializationError(std::string(name) + ": " + expected + " expected, " +
                                  TypeName(got) + " found");
}

void Read(const TJson& in, bool& v, const char* name) {
  if (!in.is_boolean()) Fail(name, "a Boolean", in);
  v = in.get<bool>();
}

void Read(const TJson& in, std::string& v, const char* name) {
  if (!in.is_string()) Fail(name, "a string", in);
  v = in.get<std::string>();
}

void Read(const TJson& in, double& v, const char* name) {
  if (!in.is_number()) Fail(name, "a number", in);
  v = in.get<double>();
}

void Read(const TJson& in, TCurrency& v, const char* name) {
  if (in.is_number_integer()) {
    const double d = in.get<double>();
    if (std::fabs(d) > 9.2e14) Fail(name, "an amount in range", in);
    v = in.is_number_unsigned()
            ? TCurrency::FromUnits(static_cast<std::int64_t>(in.get<std::uint64_t>()))
            : TCurrency::FromUnits(in.get<std::int64_t>());
    return;
  }
  if (!in.is_number()) Fail(name, "a number", in);
  const double d = in.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9.2e14) Fail(name, "an amount in range", in);
  v = TCurrency::FromDouble(d);
}

void Read(const TJson& in, TDateTime& v, const char* name) {
  if (!in.is_string()) Fail(name, "a date-time text", in);
  const std::string& text = in.get_ref<const std::string&>();
  if (text.empty()) {
    v = TDateTime();
    return;
  }
  if (!ParseJsonDateTime(text, v)) Fail(name, "a date-time text", in);
}

void Read(const TJson& in, TJson& v, const char* name) {
  if (!in.is_object() && !in.is_null()) Fail(name, "an object", in);
  v = in;
}

std::int64_t ReadSigned(const TJson& in, const char* name, std::int64_t min, std::int64_t max) {
  if (in.is_number_unsigned()) {
    const std::uint64_t u = in.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) Fail(name, "a number in range", in);
    return static_cast<std::int64_t>(u);
  }
  if (in.is_number_integer()) {
    const std::int64_t i = in.get<std::int64_t>();
    if (i < min || i > max) Fail(name, "a number in range", in);
    return i;
  }
  if (in.is_number_float()) {
    const double d = in.get<double>();
    if (d != std::floor(d) || d < static_cast<double>(min) || d >= static_cast<double>(max) + 1.0) {
      Fail(name, "a whole number in range", in);
    }
    return static_cast<std::int64_t>(d);
  }
  Fail(name, "a number", in);
}

std::uint64_t ReadUnsigned(const TJson& in, const char* name, std::uint64_t max) {
  if (in.is_number_unsigned()) {
    const std::uint64_t u = in.get<std::uint64_t>();
    if (u > max) Fail(name, "a number in range", in);
    return u;
  }
  if (in.is_number_integer()) {  // a signed value: built in code, or negative from text
    const std::int64_t i = in.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) Fail(name, "a number in range", in);
    return static_cast<std::uint64_t>(i);
  }
  if (in.is_number_float()) {
    const double d = in.get<double>();
    if (d != std::floor(d) || d < 0 || d >= static_cast<double>(max) + 1.0) {
      Fail(name, "a whole number in range", in);
    }
    return static_cast<std::uint64_t>(d);
  }
  Fail(name, "a number", in);
}

}  // namespace json_detail

// ---- Masking of access codes ----

namespace {

// The end of the string literal that starts at text[start] (a '"'), one past the closing
// quote, or text.size() when it is not closed.
size_t StringEnd(std::string_view text, size_t start) {
  size_t i = start + 1;
  while (i < text.size()) {
    const char* from = text.data() + i;
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', text.size() - i));
    if (quote == nullptr) return text.size();
    const auto* escape = static_cast<const char*>(std::memchr(from, '\\', quote - from));
    if (escape == nullptr) return quote - text.data() + 1;
    i = escape - text.data() + 2;  // past the escaped character
  }
  return text.size();
}

// The decoded content of a complete string literal; escapes are resolved so that a key
// written "\u0070in" is still recognised.
std::string LiteralText(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0));
  }
  try {
    TJson parsed = TJson::parse(literal.begin(), literal.end());
    if (parsed.is_string()) return parsed.get<std::string>();
  } catch (const TJson::exception&) {
  }
  return std::string(literal);
}

// Access codes, the register's OFD token and every password the service keeps: those of
// the database and the OFD relays and the peer link's group key.
bool IsSecretKey(std::string_view key) {
  constexpr std::string_view kSuffix = "password";
  if (key.size() >= kSuffix.size() && EqualNoCase(key.substr(key.size() - kSuffix.size()), kSuffix))
    return true;
  return EqualNoCase(key, "pin") || EqualNoCase(key, "access_pin") || EqualNoCase(key, "ofd_token");
}

// The end of the value that starts at text[pos]: a string literal, a bracketed object or
// array (brackets inside strings are skipped), or a bare token up to , } ] or whitespace.
size_t ValueEnd(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return StringEnd(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    size_t i = pos;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
    ++i;
  }
  return i;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string MaskSecrets(std::string_view text) {
  // Most texts hold no secret: they are copied once at the end, and a text with secrets is
  // copied in the stretches between them.
  std::string out;
  size_t copied = 0;  // the text before this is in `out`
  size_t i = 0;
  while (i < text.size()) {
    const size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) break;
    const size_t end = StringEnd(text, quote);
    const std::string_view literal = text.substr(quote, end - quote);
    i = end;
    size_t colon = i;
    while (colon < text.size() && IsSpace(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':') continue;
    // Most keys have no escapes: they are compared where they stand.
    const bool secret =
        literal.find('\\') == std::string_view::npos
            ? IsSecretKey(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0))
            : IsSecretKey(LiteralText(literal));
    if (!secret) continue;
    size_t value = colon + 1;
    while (value < text.size() && IsSpace(text[value])) ++value;
    const size_t value_end = ValueEnd(text, value);
    if (value_end > value) {
      if (copied == 0) out.reserve(text.size());
      out.append(text.substr(copied, value - copied));
      out += "\"****\"";
      copied = value_end;
    }
    i = value_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace ordalis
