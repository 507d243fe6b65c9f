// The protocol buffer codec shared by every message type of the OFD protocol.
//
// Wire format (proto2 semantics; only wire types 0 and 2 are produced by the schema):
//
//   kind      wire  written as                                  read as
//   uint32    0     unsigned varint of the 32-bit value (1..5)   varint, low 32 bits
//   int32     0     varint; negatives sign-extended (10 bytes)   varint, low 32 bits, signed
//   uint64    0     varint of all 64 bits                        varint, 64 bits
//   enum      0     varint of the numeric value                  varint; low 8 bits stored
//   bool      0     one byte 00 / 01                             varint; non-zero is true
//   string    2     varint byte count, UTF-8 bytes               count, bytes
//   bytes     2     varint byte count, bytes                     count, bytes
//   message   2     varint byte count, nested encoding           nested decode of those bytes
//   rep msg   2     one occurrence per element, in list order    one element per occurrence
//   rep enum  0     one tag + varint per element, never packed   one value per occurrence
//
// A tag is the varint of (field number << 3) | wire type.
//
// Presence: every message keeps, per field number, the flags fsRequired (fixed by the
// constructor) and fsHasValue (set by setters, SetFieldHasValue and decoding). Presence,
// not value, decides whether a field is written; a required field without value makes
// encoding and decoding fail with a stream error naming the message type.
//
// Each message type lists its fields once (see uProtoDecl.h); that one table drives
// encoding, decoding, Assign, presence and the JSON form.
//
// Threads: a message, reader or writer is used by one thread at a time. The type tables
// are built once and then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

// ---------------------------------------------------------------------------------------
// Errors

// A malformed or truncated byte sequence. Texts start with "Protocol buffer exception: ".
class EPBInputException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The required-field check failed: "Loading %s: not all required fields have been loaded"
// or "Saving %s: not all required fields have been set".
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A protocol value that does not make a valid calendar date or time.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------
// Presence flags

using TFieldState = std::uint8_t;
constexpr TFieldState fsRequired = 1;
constexpr TFieldState fsHasValue = 2;

// Wire types.
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLengthDelimited = 2;
constexpr int kWireFixed32 = 5;

// ---------------------------------------------------------------------------------------
// Reader

// Reads protocol buffer data from one buffer, in place or from an owned copy.
// Every length read from the data is checked against the remaining bytes before anything
// is allocated for it.
class TProtoBufInput {
 public:
  TProtoBufInput() = default;
  TProtoBufInput(const void* buf, std::int32_t len, bool copy_buffer);
  TProtoBufInput(const TProtoBufInput&) = delete;
  TProtoBufInput& operator=(const TProtoBufInput&) = delete;

  // Points the reader at new data (dropping an owned buffer); with copy_buffer the bytes
  // are copied and owned, else the caller's memory is read in place and must outlive it.
  void LoadFromBuf(const void* buf, std::int32_t len, bool copy_buffer);
  // Reads the whole stream, from position 0, into an owned buffer.
  void LoadFromStream(std::istream& stream);

  std::int32_t getPos() const { return pos_; }
  std::int32_t getLength() const { return len_; }
  std::int32_t getLastTag() const { return last_tag_; }
  const std::uint8_t* data() const { return buf_; }

  // 0 at the end of the data, else the next varint (low 32 bits).
  std::int32_t readTag();
  void skipField(std::int32_t tag);
  std::uint32_t readUInt32();
  std::int32_t readInt32();
  std::int64_t readInt64();
  std::int32_t readEnum();
  bool readBoolean();
  std::string readString();
  std::string readBytes();
  std::int32_t readRawVarint32();
  std::int64_t readRawVarint64();
  std::uint8_t readRawByte();
  void readRawBytes(void* data, std::int32_t size);
  void skipRawBytes(std::int32_t size);
  // A varint length, then a new reader owning a copy of that many bytes.
  std::unique_ptr<TProtoBufInput> ReadSubProtoBufInput();

  // Used by the message codec, which decodes the remaining bytes in place.
  void SetPos(std::int32_t pos) { pos_ = pos; }
  void SetLastTag(std::int32_t tag) { last_tag_ = tag; }

 private:
  const std::uint8_t* buf_ = nullptr;
  std::int32_t pos_ = 0;
  std::int32_t len_ = 0;
  std::int32_t last_tag_ = 0;
  std::unique_ptr<std::uint8_t[]> owned_;
};

// ---------------------------------------------------------------------------------------
// Writer

// Appends protocol buffer data to a chain of segments; bytes once written never move.
// The first segment holds 4096 bytes; a full chain grows by a segment of twice the larger
// of the last segment's size and the bytes still to write.
class TProtoBufOutput {
 public:
  TProtoBufOutput() = default;
  TProtoBufOutput(const TProtoBufOutput&) = delete;
  TProtoBufOutput& operator=(const TProtoBufOutput&) = delete;

  void Clear();
  void writeTag(std::int32_t field_number, int wire_type);
  void writeUInt32(std::int32_t field_number, std::uint32_t value);
  void writeInt32(std::int32_t field_number, std::int32_t value);
  void writeInt64(std::int32_t field_number, std::int64_t value);
  void writeBoolean(std::int32_t field_number, bool value);
  void writeString(std::int32_t field_number, std::string_view value);
  void writeBytes(std::int32_t field_number, std::string_view value);
  // Tag, byte count and the finished encoding held by another writer.
  void writeMessage(std::int32_t field_number, const TProtoBufOutput& value);
  void writeRawVarint32(std::int32_t value);
  void writeRawVarint64(std::int64_t value);
  void writeRawBytes(const void* data, std::size_t size);

  std::int32_t getSerializedSize() const { return static_cast<std::int32_t>(size_); }
  // All bytes written, in order.
  std::string GetText() const;
  void SaveToStream(std::ostream& stream) const;
  // Appends all own bytes to another writer.
  void writeTo(TProtoBufOutput& target) const;

  // A contiguous area of n bytes at the end of the data, counted as written; the caller
  // fills all of it. Used by the message codec, which knows sizes up front.
  std::uint8_t* Append(std::size_t n);

 private:
  struct TSegment {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  void AddSegment(std::size_t still_to_write);
  std::vector<TSegment> segments_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------
// Type tables

class TAbstractProtoBufClass;
class TBackWriter;

enum class EFieldKind : std::uint8_t {
  UInt32,
  Int32,
  UInt64,
  Enum,
  Bool,
  String,
  Bytes,
  Message,   // a sub-message member
  Array,     // repeated message; an element that fails to decode is dropped
  List,      // repeated message; an element that fails to decode fails the whole load
  EnumList,  // repeated enum, std::vector<std::uint8_t>
};

enum class ELabel : std::uint8_t { Req, Opt, Rep, ReqTrue };

struct TMessageInfo;

// Type-erased access to a repeated message container.
struct TRepeatedOps {
  std::size_t (*size)(const void* container);
  const TAbstractProtoBufClass* (*at)(const void* container, std::size_t i);
  TAbstractProtoBufClass* (*add)(void* container);
  void (*pop)(void* container);
  // The first element and the count; elements lie stride bytes apart.
  const char* (*data)(const void* container, std::size_t* count);
  std::size_t stride;
};

// What a field list entry declares.
struct TFieldDecl {
  std::int32_t number;
  EFieldKind kind;
  ELabel label;
  const char* member_name;            // C++ member; a trailing '_' avoids a keyword
  std::size_t offset;                 // of the member within its message
  const TMessageInfo& (*sub_info)();  // message and repeated message kinds
  const TRepeatedOps* ops;            // repeated message kinds
};

// A field as the codec uses it.
struct TFieldInfo : TFieldDecl {
  std::string name;  // the schema name
  const TMessageInfo* sub = nullptr;
  std::uint8_t tag[2] = {0, 0};
  std::uint8_t tag_len = 0;
};

// The part of a field the codec touches per value, kept small for the cache.
struct TFieldHot {
  std::uint32_t offset;
  EFieldKind kind;
  std::uint8_t tag_len;
  std::uint8_t tag[2];
  const TMessageInfo* sub;
  const TRepeatedOps* ops;
};

struct TMessageInfo {
  const char* class_name;           // "TTax"
  std::string full_name;            // "proto.ticket.TTax"
  std::vector<TFieldInfo> fields;   // ascending field numbers
  TFieldHot by_number[64] = {};     // the same fields, compact, by field number
  std::int8_t index[64];            // field number -> position in fields, -1 when undeclared
  std::uint64_t declared_mask = 0;  // bit n set when field number n is declared
  std::unique_ptr<TAbstractProtoBufClass> (*create)();
  // The type's generated encoder (see uProtoBackWriter.h).
  std::uint8_t* (*encode_back)(const TAbstractProtoBufClass*, TBackWriter&,
                               std::uint8_t*) = nullptr;
};

// Builds a type's table; fields must be given in ascending field-number order.
TMessageInfo BuildMessageInfo(const char* class_name, const char* package, const TFieldDecl* fields,
                              std::size_t count,
                              std::unique_ptr<TAbstractProtoBufClass> (*create)());

// ---------------------------------------------------------------------------------------
// Repeated message containers. Both hold their elements by value and encode alike; they
// differ only when an element fails to decode (see EFieldKind::Array / List).

template <class T>
using TProtoBufArray = std::vector<T>;

template <class T>
class TProtoBufClassList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  // Decodes one element from a length-delimited occurrence of field_num and appends it;
  // false (and nothing read) when the reader's last tag is not that field with wire type 2.
  bool AddFromBuf(TProtoBufInput& buf, std::int32_t field_num);
  // Writes every element as one occurrence of field_num.
  void SaveToBuf(TProtoBufOutput& buf, std::int32_t field_num) const;
};

template <class C>
struct TRepeatedOpsFor {
  using T = typename C::value_type;
  static std::size_t Size(const void* c) { return static_cast<const C*>(c)->size(); }
  static const TAbstractProtoBufClass* At(const void* c, std::size_t i) {
    return &(*static_cast<const C*>(c))[i];
  }
  static TAbstractProtoBufClass* Add(void* c) { return &static_cast<C*>(c)->emplace_back(); }
  static void Pop(void* c) { static_cast<C*>(c)->pop_back(); }
  static const char* Data(const void* c, std::size_t* count) {
    const C& v = *static_cast<const C*>(c);
    *count = v.size();
    return reinterpret_cast<const char*>(static_cast<const TAbstractProtoBufClass*>(v.data()));
  }
  static constexpr TRepeatedOps ops{&Size, &At, &Add, &Pop, &Data, sizeof(T)};
};

// ---------------------------------------------------------------------------------------
// Message base

class TAbstractProtoBufClass {
 public:
  virtual ~TAbstractProtoBufClass() = default;
  virtual const TMessageInfo& GetMessageInfo() const = 0;

  // Class name without package, as error texts show it ("TTax").
  const char* ClassName() const { return GetMessageInfo().class_name; }

  bool GetFieldHasValue(std::int32_t tag) const {
    if (tag >= 0 && tag < 64) return (has_value_ >> tag) & 1;
    return (ExtraState(tag) & fsHasValue) != 0;
  }
  void SetFieldHasValue(std::int32_t tag, bool value);
  TFieldState GetFieldState(std::int32_t tag) const;
  // False when some field is required and has no value.
  bool AllRequiredFieldsValid() const;

  // Decodes one message from the reader's remaining bytes, merging into this one: values,
  // sub-messages and list elements stay unless the data replaces or appends to them; the
  // presence flags are those of the data. A failure leaves what was decoded before it.
  void LoadFromBuf(TProtoBufInput& buf);
  void LoadFromMem(const void* mem, std::int32_t size, bool owns_mem);
  // Decodes from the stream's position to its end.
  void LoadFromStream(std::istream& stream);
  void LoadFromBytes(std::string_view bytes);

  // Appends the encoding; nothing is written when a required check fails.
  void SaveToBuf(TProtoBufOutput& buf) const;
  void SaveToStream(std::ostream& stream) const;
  std::string SaveToBytes() const;
  // Size in bytes of the encoding (runs the required checks).
  std::size_t GetSerializedSize() const;

  // Copies through the encoding: presence becomes that of source, values absent from
  // source stay, and list elements of source are appended. Fails, leaving this message
  // unchanged, when source fails its required check.
  void Assign(const TAbstractProtoBufClass& source);

 protected:
  TAbstractProtoBufClass(std::uint64_t required_mask, std::uint64_t has_value_mask)
      : required_(required_mask), has_value_(has_value_mask) {}
  TAbstractProtoBufClass(const TAbstractProtoBufClass& other)
      : required_(other.required_),
        has_value_(other.has_value_),
        extra_(other.extra_ ? std::make_unique<TExtraStates>(*other.extra_) : nullptr) {}
  TAbstractProtoBufClass(TAbstractProtoBufClass&&) noexcept = default;
  TAbstractProtoBufClass& operator=(const TAbstractProtoBufClass& other) {
    if (this != &other) {
      required_ = other.required_;
      has_value_ = other.has_value_;
      extra_ = other.extra_ ? std::make_unique<TExtraStates>(*other.extra_) : nullptr;
    }
    return *this;
  }
  TAbstractProtoBufClass& operator=(TAbstractProtoBufClass&&) noexcept = default;

  void MarkRequired(std::int32_t tag);
  void MarkLoaded(std::int32_t tag) { SetFieldHasValue(tag, true); }

 private:
  friend struct TCodec;
  friend struct TStaticCodec;
  TFieldState ExtraState(std::int32_t tag) const;

  using TExtraStates = std::map<std::int32_t, TFieldState>;
  TExtraStates& Extra();

  // Field numbers 0..63 as bit masks; any other number in extra_, made on first use (only
  // SetFieldHasValue with a number outside the schema needs it).
  std::uint64_t required_ = 0;
  std::uint64_t has_value_ = 0;
  std::unique_ptr<TExtraStates> extra_;
};

// ---------------------------------------------------------------------------------------

template <class T>
bool TProtoBufClassList<T>::AddFromBuf(TProtoBufInput& buf, std::int32_t field_num) {
  if (buf.getLastTag() != ((field_num << 3) | kWireLengthDelimited)) return false;
  std::unique_ptr<TProtoBufInput> sub = buf.ReadSubProtoBufInput();
  T& element = this->emplace_back();
  try {
    element.LoadFromBuf(*sub);
  } catch (...) {
    this->pop_back();
    throw;
  }
  return true;
}

template <class T>
void TProtoBufClassList<T>::SaveToBuf(TProtoBufOutput& buf, std::int32_t field_num) const {
  TProtoBufOutput scratch;
  for (const T& element : *this) {
    scratch.Clear();
    element.SaveToBuf(scratch);
    buf.writeMessage(field_num, scratch);
  }
}

}  // namespace proto
