// The message codec. Encoding runs each type's encoder generated from its field list
// (uProtoBackWriter.h) in one back-to-front pass; when a required check fails, the
// table-driven size pass below runs the checks in forward order to name the first failing
// message. Decoding is table-driven and reads in place from one buffer.
#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "uProtoBackWriter.h"
#include "uProtoBuf.h"
#include "uProtoWire.h"

namespace proto {

namespace wire {

// Any call to this throws EPBInputException carrying the given text.
void Fail(const char* text) { throw EPBInputException(text); }

std::string ReadStreamToEnd(std::istream& stream) {
  // Reads in 1 MiB chunks, growing the string each round, and stops at the first short read; the
  // string is then trimmed to the bytes actually read. A 1.5 MiB stream takes two reads and is
  // trimmed from 2 MiB; a stream of exactly 1 MiB also takes two, the second returning nothing.
  // Reading starts at the stream's current position.
  constexpr std::size_t kChunk = 1048576;
  std::string data;
  std::size_t used = 0;
  for (;;) {
    data.resize(used + kChunk);
    stream.read(data.data() + used, static_cast<std::streamsize>(kChunk));
    used += static_cast<std::size_t>(stream.gcount());
    if (stream.gcount() < static_cast<std::streamsize>(kChunk)) break;
  }
  data.resize(used);
  return data;
}

}  // namespace wire

namespace {

template <class T>
const T& At(const TAbstractProtoBufClass* m, std::size_t offset) {
  // Reinterprets the bytes at offset from the message base as a member of type T; offsets come
  // from offsetof, and BuildMessageInfo checks that the base starts the object.
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(m) + offset);
}
template <class T>
T& At(TAbstractProtoBufClass* m, std::size_t offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(m) + offset);
}

std::size_t LengthDelimitedSize(std::size_t tag_len, std::size_t n) {
  // Tag bytes, the length varint and the payload: a 200-byte string with a one-byte tag takes 1 +
  // 2 + 200 = 203.
  return tag_len + wire::VarintSize(n) + n;
}

}  // namespace

struct TCodec {
  static void CheckSave(const TAbstractProtoBufClass* m, const TMessageInfo& mi) {
    // Checks this message's own required flags only; nested messages are checked when Size or Load
    // reaches them.
    if (!m->AllRequiredFieldsValid()) {
      throw EStreamError(std::string("Saving ") + mi.class_name +
                         ": not all required fields have been set");
    }
  }

  // Size of the encoding, running the required checks in the order a forward encoding
  // meets them (so the first failing message is the one named).
  static std::size_t Size(const TMessageInfo& mi, const TAbstractProtoBufClass* m) {
    // The check runs before any field is sized, so a parent fails before its children, as in a
    // forward encoding.
    CheckSave(m, mi);
    std::size_t total = 0;
    // bits &= bits - 1 clears the lowest set bit and ctz gives its index, so only fields both set
    // and declared are visited, in ascending number. With bits 1, 2 and 4 left after masking,
    // fields 1, 2 and 4 are sized in that order.
    for (std::uint64_t bits = m->has_value_ & mi.declared_mask; bits != 0; bits &= bits - 1) {
      const TFieldHot& f = mi.by_number[__builtin_ctzll(bits)];
      switch (f.kind) {
        case EFieldKind::UInt32:
          total += f.tag_len + wire::VarintSize(At<std::uint32_t>(m, f.offset));
          break;
        case EFieldKind::Int32: {
          std::int32_t v = At<std::int32_t>(m, f.offset);
          // Negative values always take ten bytes, matching the sign-extended encoding.
          total += f.tag_len + (v < 0 ? 10 : wire::VarintSize(static_cast<std::uint32_t>(v)));
          break;
        }
        case EFieldKind::UInt64:
          total += f.tag_len + wire::VarintSize(At<std::uint64_t>(m, f.offset));
          break;
        case EFieldKind::Enum:
          // Enums are stored as one byte, so their varint takes one or two bytes.
          total += f.tag_len + wire::VarintSize(At<std::uint8_t>(m, f.offset));
          break;
        case EFieldKind::Bool:
          // A bool always encodes as a single byte.
          total += f.tag_len + 1;
          break;
        case EFieldKind::String:
        case EFieldKind::Bytes:
          total += LengthDelimitedSize(f.tag_len, At<std::string>(m, f.offset).size());
          break;
        case EFieldKind::Message:
          total += LengthDelimitedSize(f.tag_len,
                                       Size(*f.sub, &At<TAbstractProtoBufClass>(m, f.offset)));
          break;
        case EFieldKind::Array:
        case EFieldKind::List: {
          std::size_t count = 0;
          // data returns the first element and fills count; elements lie stride bytes apart, and
          // each is sized as its own length-delimited record under the field's tag.
          const char* e = f.ops->data(reinterpret_cast<const char*>(m) + f.offset, &count);
          for (std::size_t i = 0; i < count; ++i, e += f.ops->stride) {
            total += LengthDelimitedSize(
                f.tag_len, Size(*f.sub, reinterpret_cast<const TAbstractProtoBufClass*>(e)));
          }
          break;
        }
        case EFieldKind::EnumList:
          // Each enum entry gets its own tag and varint; no packed form is used.
          for (std::uint8_t v : At<std::vector<std::uint8_t>>(m, f.offset)) {
            total += f.tag_len + wire::VarintSize(v);
          }
          break;
      }
    }
    return total;
  }

  // Encodes m into w; a failed required check raises the error for the first failing
  // message in encoding order.
  static void Encode(const TAbstractProtoBufClass* m, TBackWriter& w) {
    const TMessageInfo& mi = m->GetMessageInfo();
    // encode_back writes the message ending at the current front and returns the new front, or
    // nullptr when a required check fails.
    std::uint8_t* p = mi.encode_back(m, w, w.Front());
    if (p == nullptr) {
      // Size repeats the checks in forward order and throws for the first failing message; the
      // throw below, naming this message, is reached only if Size finds nothing.
      Size(mi, m);  // raises, naming the right message
      throw EStreamError(std::string("Saving ") + mi.class_name +
                         ": not all required fields have been set");
    }
    w.SetFront(p);
  }

  static void PrepareLoad(TAbstractProtoBufClass* m) {
    // Only the has-value flags are cleared: member values and required marks stay, so a field
    // missing from the input keeps its old value but is no longer marked as set.
    m->has_value_ = 0;
    if (m->extra_) {
      for (auto& [tag, state] : *m->extra_) state &= static_cast<TFieldState>(~fsHasValue);
    }
  }

  static void Load(const TMessageInfo& mi, TAbstractProtoBufClass* m, wire::TReader& r) {
    PrepareLoad(m);
    for (;;) {
      const std::uint32_t tag = wire::ReadTag(r);
      // Tag 0 ends the message.
      if (tag == 0) break;
      const std::uint32_t num = tag >> 3;
      // Numbers of 64 and above are skipped, which also keeps the shift below 64; undeclared
      // numbers are skipped too, so unknown fields are dropped.
      if (num >= 64 || ((mi.declared_mask >> num) & 1) == 0) {
        wire::SkipField(r, tag);
        continue;
      }
      const TFieldHot& f = mi.by_number[num];
      // The declared kind decides how the value is read; the tag's wire type is not
      // compared, except for repeated messages.
      switch (f.kind) {
        case EFieldKind::UInt32:
          At<std::uint32_t>(m, f.offset) = static_cast<std::uint32_t>(wire::ReadVarint(r));
          break;
        case EFieldKind::Int32:
          // Keeps the low 32 bits and reinterprets them as signed, as readInt32 does.
          At<std::int32_t>(m, f.offset) =
              static_cast<std::int32_t>(static_cast<std::uint32_t>(wire::ReadVarint(r)));
          break;
        case EFieldKind::UInt64:
          At<std::uint64_t>(m, f.offset) = wire::ReadVarint(r);
          break;
        case EFieldKind::Enum:
          // Cut to the low byte: a value of 300 is stored as 44.
          At<std::uint8_t>(m, f.offset) = static_cast<std::uint8_t>(wire::ReadVarint(r));
          break;
        case EFieldKind::Bool:
          At<bool>(m, f.offset) = wire::ReadVarint(r) != 0;
          break;
        case EFieldKind::String:
          // assign replaces the old content, so when a field occurs twice the last occurrence
          // wins.
          At<std::string>(m, f.offset)
              .assign(wire::ReadLengthDelimited(r, wire::kReadStringNegative));
          break;
        case EFieldKind::Bytes:
          At<std::string>(m, f.offset)
              .assign(wire::ReadLengthDelimited(r, wire::kReadBytesNegative));
          break;
        case EFieldKind::Message: {
          // The sub-reader spans only the sub-message's bytes, and the parent reader is already
          // past them; each occurrence loads into the same member object.
          std::string_view v = wire::ReadSubMessage(r);
          wire::TReader sub{reinterpret_cast<const std::uint8_t*>(v.data()),
                            reinterpret_cast<const std::uint8_t*>(v.data()) + v.size()};
          Load(*f.sub, &At<TAbstractProtoBufClass>(m, f.offset), sub);
          break;
        }
        case EFieldKind::Array:
        case EFieldKind::List: {
          // Repeated messages accept only the length-delimited wire type; any other occurrence is
          // skipped and, by continuing, does not mark the field.
          if (tag != ((num << 3) | kWireLengthDelimited)) {
            wire::SkipField(r, tag);
            continue;
          }
          std::string_view v = wire::ReadSubMessage(r);
          wire::TReader sub{reinterpret_cast<const std::uint8_t*>(v.data()),
                            reinterpret_cast<const std::uint8_t*>(v.data()) + v.size()};
          void* c = reinterpret_cast<char*>(m) + f.offset;
          // The element is appended before loading and removed again if loading throws, so the
          // container only holds fully loaded elements. An Array drops the bad element and keeps
          // reading the parent; a List rethrows and aborts the whole load.
          TAbstractProtoBufClass* element = f.ops->add(c);
          try {
            Load(*f.sub, element, sub);
          } catch (const EPBInputException&) {
            f.ops->pop(c);
            if (f.kind == EFieldKind::List) throw;
            continue;  // dropped; this occurrence does not mark the field
          } catch (const EStreamError&) {
            f.ops->pop(c);
            if (f.kind == EFieldKind::List) throw;
            continue;
          }
          break;
        }
        case EFieldKind::EnumList:
          At<std::vector<std::uint8_t>>(m, f.offset)
              .push_back(static_cast<std::uint8_t>(wire::ReadVarint(r)));
          break;
      }
      // Reached only after a value was stored; the continue paths above skip it.
      m->has_value_ |= std::uint64_t{1} << num;
    }
    if (!m->AllRequiredFieldsValid()) {
      // Checked once every field has been read, so the order of fields in the input does not
      // matter.
      throw EStreamError(std::string("Loading ") + mi.class_name +
                         ": not all required fields have been loaded");
    }
  }
};

// ---------------------------------------------------------------------------------------
// TAbstractProtoBufClass

TFieldState TAbstractProtoBufClass::ExtraState(std::int32_t tag) const {
  // A tag with no entry, or no map at all, has state 0.
  if (!extra_) return 0;
  auto it = extra_->find(tag);
  return it == extra_->end() ? 0 : it->second;
}

TAbstractProtoBufClass::TExtraStates& TAbstractProtoBufClass::Extra() {
  // The map is created on first write, so messages using only tags 0..63 never allocate it.
  if (!extra_) extra_ = std::make_unique<TExtraStates>();
  return *extra_;
}

void TAbstractProtoBufClass::SetFieldHasValue(std::int32_t tag, bool value) {
  // Tags 0..63 live in the has_value_ bit mask; any other tag, negative ones included, goes to the
  // map.
  if (tag >= 0 && tag < 64) {
    const std::uint64_t bit = std::uint64_t{1} << tag;
    has_value_ = value ? (has_value_ | bit) : (has_value_ & ~bit);
    return;
  }
  TFieldState& s = Extra()[tag];
  s = value ? (s | fsHasValue) : (s & static_cast<TFieldState>(~fsHasValue));
}

TFieldState TAbstractProtoBufClass::GetFieldState(std::int32_t tag) const {
  if (tag >= 0 && tag < 64) {
    // The two mask bits are translated into fsRequired and fsHasValue.
    return static_cast<TFieldState>((((required_ >> tag) & 1) ? fsRequired : 0) |
                                    (((has_value_ >> tag) & 1) ? fsHasValue : 0));
  }
  return ExtraState(tag);
}

bool TAbstractProtoBufClass::AllRequiredFieldsValid() const {
  // A required bit without a matching has-value bit fails at once.
  if ((required_ & ~has_value_) != 0) return false;
  if (extra_) {
    for (const auto& [tag, state] : *extra_) {
      // A state of exactly fsRequired means required but without a value.
      if (state == fsRequired) return false;
    }
  }
  return true;
}

void TAbstractProtoBufClass::MarkRequired(std::int32_t tag) {
  if (tag >= 0 && tag < 64) {
    required_ |= std::uint64_t{1} << tag;
  } else {
    Extra()[tag] |= fsRequired;
  }
}

void TAbstractProtoBufClass::LoadFromBuf(TProtoBufInput& buf) {
  // Reads from the buffer's current position to its end.
  wire::TReader r{buf.data() + buf.getPos(), buf.data() + buf.getLength()};
  struct TPosUpdate {
    TProtoBufInput& in;
    wire::TReader& r;
    // The destructor writes the reader's position back to buf whether Load returns or throws.
    ~TPosUpdate() { in.SetPos(static_cast<std::int32_t>(r.p - in.data())); }
  } update{buf, r};
  TCodec::Load(GetMessageInfo(), this, r);
  // Reached only when Load succeeds.
  buf.SetLastTag(0);
}

void TAbstractProtoBufClass::LoadFromMem(const void* mem, std::int32_t size, bool owns_mem) {
  // owns_mem is passed as the copy flag: true copies the memory, false reads it in place for the
  // length of this call.
  TProtoBufInput in(mem, size, owns_mem);
  LoadFromBuf(in);
}

void TAbstractProtoBufClass::LoadFromBytes(std::string_view bytes) {
  // Reads straight from bytes; string members copy their data out, so the caller may free bytes
  // after return.
  wire::TReader r{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                  reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()};
  TCodec::Load(GetMessageInfo(), this, r);
}

void TAbstractProtoBufClass::LoadFromStream(std::istream& stream) {
  // Unlike TProtoBufInput::LoadFromStream, this does not rewind: it reads from the stream's
  // current position.
  std::string data = wire::ReadStreamToEnd(stream);
  LoadFromBytes(data);
}

std::size_t TAbstractProtoBufClass::GetSerializedSize() const {
  // Sizing runs the required checks, so this throws EStreamError for an unset required field.
  return TCodec::Size(GetMessageInfo(), this);
}

void TAbstractProtoBufClass::SaveToBuf(TProtoBufOutput& buf) const {
  // Encoded into a scratch back writer first, then copied into buf as one contiguous block.
  TBackWriter w;
  TCodec::Encode(this, w);
  const std::size_t n = w.Written(w.Front());
  if (n > 0) std::memcpy(buf.Append(n), w.Front(), n);
}

std::string TAbstractProtoBufClass::SaveToBytes() const {
  TBackWriter w;
  TCodec::Encode(this, w);
  return std::string(reinterpret_cast<const char*>(w.Front()), w.Written(w.Front()));
}

void TAbstractProtoBufClass::SaveToStream(std::ostream& stream) const {
  std::string bytes = SaveToBytes();
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TAbstractProtoBufClass::Assign(const TAbstractProtoBufClass& source) {
  // Copies by round trip: if source lacks a required field, SaveToBytes throws before this object
  // is touched.
  std::string bytes = source.SaveToBytes();
  LoadFromBytes(bytes);
}

// ---------------------------------------------------------------------------------------
// Type tables

TMessageInfo BuildMessageInfo(const char* class_name, const char* package, const TFieldDecl* fields,
                              std::size_t count,
                              std::unique_ptr<TAbstractProtoBufClass> (*create)()) {
  TMessageInfo mi;
  mi.class_name = class_name;
  mi.full_name = std::string(package) + "." + class_name;
  mi.create = create;
  // Every index entry starts as -1, marking the number as unused.
  std::memset(mi.index, -1, sizeof(mi.index));
  mi.fields.resize(count);
  // Only the declaration part of each TFieldInfo is filled from the input; the rest is derived
  // below.
  for (std::size_t i = 0; i < count; ++i) static_cast<TFieldDecl&>(mi.fields[i]) = fields[i];
  std::int32_t previous = 0;
  for (std::size_t i = 0; i < mi.fields.size(); ++i) {
    TFieldInfo& f = mi.fields[i];
    // previous starts at 0, so numbers must strictly ascend from 1 and duplicates are rejected; 63
    // is the largest because the masks have 64 bits.
    if (f.number <= previous || f.number >= 64) {
      throw std::logic_error(mi.full_name + ": field numbers must ascend within 1..63");
    }
    previous = f.number;
    f.name = f.member_name;
    // A trailing underscore is dropped: operator_ becomes operator.
    if (!f.name.empty() && f.name.back() == '_') f.name.pop_back();
    if (f.sub_info != nullptr) f.sub = &f.sub_info();
    // Varint is the default, including for EnumList, whose entries are written as one tagged
    // varint each.
    int wire_type = kWireVarint;
    switch (f.kind) {
      case EFieldKind::String:
      case EFieldKind::Bytes:
      case EFieldKind::Message:
      case EFieldKind::Array:
      case EFieldKind::List:
        wire_type = kWireLengthDelimited;
        break;
      default:
        break;
    }
    // The tag bytes are computed once per field; numbers 1..15 give one byte and 16..63 give two.
    std::uint8_t* end = wire::PutVarint(
        f.tag, (static_cast<std::uint32_t>(f.number) << 3) | static_cast<std::uint32_t>(wire_type));
    f.tag_len = static_cast<std::uint8_t>(end - f.tag);
    mi.index[f.number] = static_cast<std::int8_t>(i);
    // Two tag bytes are copied into the hot entry, enough for any number up to 63.
    mi.by_number[f.number] = TFieldHot{static_cast<std::uint32_t>(f.offset),
                                       f.kind,
                                       f.tag_len,
                                       {f.tag[0], f.tag[1]},
                                       f.sub,
                                       f.ops};
    mi.declared_mask |= std::uint64_t{1} << f.number;
  }
  // Members are addressed by offset from the message base: the base must open the object.
  std::unique_ptr<TAbstractProtoBufClass> probe = create();
  if (dynamic_cast<void*>(probe.get()) != static_cast<void*>(probe.get())) {
    throw std::logic_error(mi.full_name + ": message base is not at offset 0");
  }
  return mi;
}

}  // namespace proto
