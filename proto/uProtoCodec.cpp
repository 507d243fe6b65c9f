// The table-driven message codec: one pass computes the sizes of all nested messages (and
// runs every required check, in the order encoding meets them), a second pass writes the
// bytes straight into their final place. Decoding reads in place from one buffer.
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "uProtoBuf.h"
#include "uProtoWire.h"

namespace proto {

namespace wire {

void Fail(const char* text) { throw EPBInputException(text); }

std::string ReadStreamToEnd(std::istream& stream) {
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

// Sizes of nested messages in the order the encoder meets them.
class TSizeStack {
 public:
  std::size_t Push() {
    if (n_ >= kInline) heap_.push_back(0);
    return n_++;
  }
  std::uint32_t& operator[](std::size_t i) { return i < kInline ? inline_[i] : heap_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 512;
  std::uint32_t inline_[kInline];
  std::vector<std::uint32_t> heap_;
  std::size_t n_ = 0;
};

template <class T>
const T& At(const TAbstractProtoBufClass* m, std::size_t offset) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(m) + offset);
}
template <class T>
T& At(TAbstractProtoBufClass* m, std::size_t offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(m) + offset);
}

std::size_t LengthDelimitedSize(std::size_t tag_len, std::size_t n) {
  return tag_len + wire::VarintSize(n) + n;
}

std::uint8_t* PutTag(std::uint8_t* p, const TFieldInfo& f) {
  p[0] = f.tag[0];
  if (f.tag_len == 2) p[1] = f.tag[1];
  return p + f.tag_len;
}

}  // namespace

struct TCodec {
  static void CheckSave(const TAbstractProtoBufClass* m, const TMessageInfo& mi) {
    if (!m->AllRequiredFieldsValid()) {
      throw EStreamError(std::string("Saving ") + mi.class_name +
                         ": not all required fields have been set");
    }
  }

  static std::size_t Size(const TMessageInfo& mi, const TAbstractProtoBufClass* m,
                          TSizeStack& st) {
    CheckSave(m, mi);
    const std::uint64_t has = m->has_value_;
    std::size_t total = 0;
    for (const TFieldInfo& f : mi.fields) {
      if (((has >> f.number) & 1) == 0) continue;
      switch (f.kind) {
        case EFieldKind::UInt32:
          total += f.tag_len + wire::VarintSize(At<std::uint32_t>(m, f.offset));
          break;
        case EFieldKind::Int32: {
          std::int32_t v = At<std::int32_t>(m, f.offset);
          total += f.tag_len + (v < 0 ? 10 : wire::VarintSize(static_cast<std::uint32_t>(v)));
          break;
        }
        case EFieldKind::UInt64:
          total += f.tag_len + wire::VarintSize(At<std::uint64_t>(m, f.offset));
          break;
        case EFieldKind::Enum:
          total += f.tag_len + wire::VarintSize(At<std::uint8_t>(m, f.offset));
          break;
        case EFieldKind::Bool:
          total += f.tag_len + 1;
          break;
        case EFieldKind::String:
        case EFieldKind::Bytes:
          total += LengthDelimitedSize(f.tag_len, At<std::string>(m, f.offset).size());
          break;
        case EFieldKind::Message: {
          std::size_t slot = st.Push();
          std::size_t n = Size(*f.sub, &At<TAbstractProtoBufClass>(m, f.offset), st);
          st[slot] = static_cast<std::uint32_t>(n);
          total += LengthDelimitedSize(f.tag_len, n);
          break;
        }
        case EFieldKind::Array:
        case EFieldKind::List: {
          const void* c = reinterpret_cast<const char*>(m) + f.offset;
          std::size_t count = f.ops->size(c);
          for (std::size_t i = 0; i < count; ++i) {
            std::size_t slot = st.Push();
            std::size_t n = Size(*f.sub, f.ops->at(c, i), st);
            st[slot] = static_cast<std::uint32_t>(n);
            total += LengthDelimitedSize(f.tag_len, n);
          }
          break;
        }
        case EFieldKind::EnumList:
          for (std::uint8_t v : At<std::vector<std::uint8_t>>(m, f.offset)) {
            total += f.tag_len + wire::VarintSize(v);
          }
          break;
      }
    }
    return total;
  }

  static std::uint8_t* Write(const TMessageInfo& mi, const TAbstractProtoBufClass* m,
                             std::uint8_t* p, TSizeStack& st, std::size_t& next) {
    const std::uint64_t has = m->has_value_;
    for (const TFieldInfo& f : mi.fields) {
      if (((has >> f.number) & 1) == 0) continue;
      switch (f.kind) {
        case EFieldKind::UInt32:
          p = wire::PutVarint(PutTag(p, f), At<std::uint32_t>(m, f.offset));
          break;
        case EFieldKind::Int32:
          // Negative values are sign-extended to 64 bits.
          p = wire::PutVarint(PutTag(p, f),
                              static_cast<std::uint64_t>(
                                  static_cast<std::int64_t>(At<std::int32_t>(m, f.offset))));
          break;
        case EFieldKind::UInt64:
          p = wire::PutVarint(PutTag(p, f), At<std::uint64_t>(m, f.offset));
          break;
        case EFieldKind::Enum:
          p = wire::PutVarint(PutTag(p, f), At<std::uint8_t>(m, f.offset));
          break;
        case EFieldKind::Bool:
          p = PutTag(p, f);
          *p++ = At<bool>(m, f.offset) ? 1 : 0;
          break;
        case EFieldKind::String:
        case EFieldKind::Bytes: {
          const std::string& s = At<std::string>(m, f.offset);
          p = wire::PutVarint(PutTag(p, f), s.size());
          if (!s.empty()) std::memcpy(p, s.data(), s.size());
          p += s.size();
          break;
        }
        case EFieldKind::Message: {
          std::uint32_t n = st[next++];
          p = wire::PutVarint(PutTag(p, f), n);
          p = Write(*f.sub, &At<TAbstractProtoBufClass>(m, f.offset), p, st, next);
          break;
        }
        case EFieldKind::Array:
        case EFieldKind::List: {
          const void* c = reinterpret_cast<const char*>(m) + f.offset;
          std::size_t count = f.ops->size(c);
          for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t n = st[next++];
            p = wire::PutVarint(PutTag(p, f), n);
            p = Write(*f.sub, f.ops->at(c, i), p, st, next);
          }
          break;
        }
        case EFieldKind::EnumList:
          for (std::uint8_t v : At<std::vector<std::uint8_t>>(m, f.offset)) {
            p = wire::PutVarint(PutTag(p, f), v);
          }
          break;
      }
    }
    return p;
  }

  static void PrepareLoad(TAbstractProtoBufClass* m) {
    m->has_value_ = 0;
    for (auto& [tag, state] : m->extra_) state &= static_cast<TFieldState>(~fsHasValue);
  }

  static void Load(const TMessageInfo& mi, TAbstractProtoBufClass* m, wire::TReader& r) {
    PrepareLoad(m);
    for (;;) {
      const std::uint32_t tag = wire::ReadTag(r);
      if (tag == 0) break;
      const std::uint32_t num = tag >> 3;
      const int idx = num < 64 ? mi.index[num] : -1;
      if (idx < 0) {
        wire::SkipField(r, tag);
        continue;
      }
      const TFieldInfo& f = mi.fields[static_cast<std::size_t>(idx)];
      // The declared kind decides how the value is read; the tag's wire type is not
      // compared, except for repeated messages.
      switch (f.kind) {
        case EFieldKind::UInt32:
          At<std::uint32_t>(m, f.offset) = static_cast<std::uint32_t>(wire::ReadVarint(r));
          break;
        case EFieldKind::Int32:
          At<std::int32_t>(m, f.offset) =
              static_cast<std::int32_t>(static_cast<std::uint32_t>(wire::ReadVarint(r)));
          break;
        case EFieldKind::UInt64:
          At<std::uint64_t>(m, f.offset) = wire::ReadVarint(r);
          break;
        case EFieldKind::Enum:
          At<std::uint8_t>(m, f.offset) = static_cast<std::uint8_t>(wire::ReadVarint(r));
          break;
        case EFieldKind::Bool:
          At<bool>(m, f.offset) = wire::ReadVarint(r) != 0;
          break;
        case EFieldKind::String:
          At<std::string>(m, f.offset).assign(
              wire::ReadLengthDelimited(r, wire::kReadStringNegative));
          break;
        case EFieldKind::Bytes:
          At<std::string>(m, f.offset).assign(
              wire::ReadLengthDelimited(r, wire::kReadBytesNegative));
          break;
        case EFieldKind::Message: {
          std::string_view v = wire::ReadSubMessage(r);
          wire::TReader sub{reinterpret_cast<const std::uint8_t*>(v.data()),
                            reinterpret_cast<const std::uint8_t*>(v.data()) + v.size()};
          Load(*f.sub, &At<TAbstractProtoBufClass>(m, f.offset), sub);
          break;
        }
        case EFieldKind::Array:
        case EFieldKind::List: {
          if (tag != ((num << 3) | kWireLengthDelimited)) {
            wire::SkipField(r, tag);
            continue;
          }
          std::string_view v = wire::ReadSubMessage(r);
          wire::TReader sub{reinterpret_cast<const std::uint8_t*>(v.data()),
                            reinterpret_cast<const std::uint8_t*>(v.data()) + v.size()};
          void* c = reinterpret_cast<char*>(m) + f.offset;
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
      m->has_value_ |= std::uint64_t{1} << num;
    }
    if (!m->AllRequiredFieldsValid()) {
      throw EStreamError(std::string("Loading ") + mi.class_name +
                         ": not all required fields have been loaded");
    }
  }
};

// ---------------------------------------------------------------------------------------
// TAbstractProtoBufClass

TFieldState TAbstractProtoBufClass::ExtraState(std::int32_t tag) const {
  auto it = extra_.find(tag);
  return it == extra_.end() ? 0 : it->second;
}

void TAbstractProtoBufClass::SetFieldHasValue(std::int32_t tag, bool value) {
  if (tag >= 0 && tag < 64) {
    const std::uint64_t bit = std::uint64_t{1} << tag;
    has_value_ = value ? (has_value_ | bit) : (has_value_ & ~bit);
    return;
  }
  TFieldState& s = extra_[tag];
  s = value ? (s | fsHasValue) : (s & static_cast<TFieldState>(~fsHasValue));
}

TFieldState TAbstractProtoBufClass::GetFieldState(std::int32_t tag) const {
  if (tag >= 0 && tag < 64) {
    return static_cast<TFieldState>((((required_ >> tag) & 1) ? fsRequired : 0) |
                                    (((has_value_ >> tag) & 1) ? fsHasValue : 0));
  }
  return ExtraState(tag);
}

bool TAbstractProtoBufClass::AllRequiredFieldsValid() const {
  if ((required_ & ~has_value_) != 0) return false;
  for (const auto& [tag, state] : extra_) {
    if (state == fsRequired) return false;
  }
  return true;
}

void TAbstractProtoBufClass::MarkRequired(std::int32_t tag) {
  if (tag >= 0 && tag < 64) {
    required_ |= std::uint64_t{1} << tag;
  } else {
    extra_[tag] |= fsRequired;
  }
}

void TAbstractProtoBufClass::LoadFromBuf(TProtoBufInput& buf) {
  wire::TReader r{buf.data() + buf.getPos(), buf.data() + buf.getLength()};
  struct TPosUpdate {
    TProtoBufInput& in;
    wire::TReader& r;
    ~TPosUpdate() { in.SetPos(static_cast<std::int32_t>(r.p - in.data())); }
  } update{buf, r};
  TCodec::Load(GetMessageInfo(), this, r);
  buf.SetLastTag(0);
}

void TAbstractProtoBufClass::LoadFromMem(const void* mem, std::int32_t size, bool owns_mem) {
  TProtoBufInput in(mem, size, owns_mem);
  LoadFromBuf(in);
}

void TAbstractProtoBufClass::LoadFromBytes(std::string_view bytes) {
  wire::TReader r{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                  reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()};
  TCodec::Load(GetMessageInfo(), this, r);
}

void TAbstractProtoBufClass::LoadFromStream(std::istream& stream) {
  std::string data = wire::ReadStreamToEnd(stream);
  LoadFromBytes(data);
}

std::size_t TAbstractProtoBufClass::GetSerializedSize() const {
  TSizeStack st;
  return TCodec::Size(GetMessageInfo(), this, st);
}

void TAbstractProtoBufClass::SaveToBuf(TProtoBufOutput& buf) const {
  TSizeStack st;
  const TMessageInfo& mi = GetMessageInfo();
  std::size_t n = TCodec::Size(mi, this, st);
  if (n == 0) return;
  std::size_t next = 0;
  TCodec::Write(mi, this, buf.Append(n), st, next);
}

std::string TAbstractProtoBufClass::SaveToBytes() const {
  TSizeStack st;
  const TMessageInfo& mi = GetMessageInfo();
  std::size_t n = TCodec::Size(mi, this, st);
  std::string out(n, '\0');
  std::size_t next = 0;
  if (n > 0) TCodec::Write(mi, this, reinterpret_cast<std::uint8_t*>(out.data()), st, next);
  return out;
}

void TAbstractProtoBufClass::SaveToStream(std::ostream& stream) const {
  std::string bytes = SaveToBytes();
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TAbstractProtoBufClass::Assign(const TAbstractProtoBufClass& source) {
  std::string bytes = source.SaveToBytes();
  LoadFromBytes(bytes);
}

// ---------------------------------------------------------------------------------------
// Type tables

TMessageInfo BuildMessageInfo(const char* class_name, const char* package,
                              const TFieldDecl* fields, std::size_t count,
                              std::unique_ptr<TAbstractProtoBufClass> (*create)()) {
  TMessageInfo mi;
  mi.class_name = class_name;
  mi.full_name = std::string(package) + "." + class_name;
  mi.create = create;
  std::memset(mi.index, -1, sizeof(mi.index));
  mi.fields.resize(count);
  for (std::size_t i = 0; i < count; ++i) static_cast<TFieldDecl&>(mi.fields[i]) = fields[i];
  std::int32_t previous = 0;
  for (std::size_t i = 0; i < mi.fields.size(); ++i) {
    TFieldInfo& f = mi.fields[i];
    if (f.number <= previous || f.number >= 64) {
      throw std::logic_error(mi.full_name + ": field numbers must ascend within 1..63");
    }
    previous = f.number;
    f.name = f.member_name;
    if (!f.name.empty() && f.name.back() == '_') f.name.pop_back();
    if (f.sub_info != nullptr) f.sub = &f.sub_info();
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
    std::uint8_t* end = wire::PutVarint(
        f.tag, (static_cast<std::uint32_t>(f.number) << 3) | static_cast<std::uint32_t>(wire_type));
    f.tag_len = static_cast<std::uint8_t>(end - f.tag);
    mi.index[f.number] = static_cast<std::int8_t>(i);
  }
  // Members are addressed by offset from the message base: the base must open the object.
  std::unique_ptr<TAbstractProtoBufClass> probe = create();
  if (dynamic_cast<void*>(probe.get()) != static_cast<void*>(probe.get())) {
    throw std::logic_error(mi.full_name + ": message base is not at offset 0");
  }
  return mi;
}

}  // namespace proto
