// TProtoBufInput and TProtoBufOutput: the reader and writer operations one by one.
#include <cstring>
#include <istream>
#include <ostream>

#include "uProtoBuf.h"
#include "uProtoWire.h"

namespace proto {

// ---------------------------------------------------------------------------------------
// Reader

TProtoBufInput::TProtoBufInput(const void* buf, std::int32_t len, bool copy_buffer) {
  LoadFromBuf(buf, len, copy_buffer);
}

// Releases any earlier copy before loading. Without copy_buffer the reader keeps only the caller's
// pointer, so that memory must outlive every read from this object.
void TProtoBufInput::LoadFromBuf(const void* buf, std::int32_t len, bool copy_buffer) {
  owned_.reset();
  // A negative length is treated as zero, giving an empty reader.
  if (len < 0) len = 0;
  // A zero-length copy allocates nothing and keeps the caller's pointer instead.
  if (copy_buffer && len > 0) {
    owned_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(len));
    std::memcpy(owned_.get(), buf, static_cast<std::size_t>(len));
    buf_ = owned_.get();
  } else {
    buf_ = static_cast<const std::uint8_t*>(buf);
  }
  len_ = len;
  // Position and last tag restart at zero on every load, so one reader can be reused for new
  // input.
  pos_ = 0;
  last_tag_ = 0;
}

void TProtoBufInput::LoadFromStream(std::istream& stream) {
  // clear() drops the eof and fail flags left by earlier reads so that seekg can succeed; the
  // reader then always takes the whole stream from its start, whatever its current position was.
  stream.clear();
  stream.seekg(0, std::ios::beg);
  std::string data = wire::ReadStreamToEnd(stream);
  // The bytes must be copied because data is a local string freed on return.
  LoadFromBuf(data.data(), static_cast<std::int32_t>(data.size()), true);
}

namespace {
// A cursor over the reader's remaining bytes; writes the position back when done.
struct TCursor {
  // Each read method builds one of these, so every wire call sees the range from the current
  // position to the end. The destructor writes the position back even when the wire call throws,
  // so bytes consumed before a failure stay consumed.
  TProtoBufInput& in;
  wire::TReader r;
  explicit TCursor(TProtoBufInput& input)
      : in(input), r{input.data() + input.getPos(), input.data() + input.getLength()} {}
  ~TCursor() { in.SetPos(static_cast<std::int32_t>(r.p - in.data())); }
};
}  // namespace

std::int32_t TProtoBufInput::readTag() {
  TCursor c(*this);
  // Stored in last_tag_ as well as returned.
  last_tag_ = static_cast<std::int32_t>(wire::ReadTag(c.r));
  return last_tag_;
}

void TProtoBufInput::skipField(std::int32_t tag) {
  TCursor c(*this);
  wire::SkipField(c.r, static_cast<std::uint32_t>(tag));
}

std::uint32_t TProtoBufInput::readUInt32() {
  TCursor c(*this);
  return static_cast<std::uint32_t>(wire::ReadVarint(c.r));
}

std::int32_t TProtoBufInput::readInt32() {
  TCursor c(*this);
  // The varint is cut to its low 32 bits and then reinterpreted as signed, so the ten-byte
  // encoding of -1 reads back as 0xFFFFFFFF, that is -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wire::ReadVarint(c.r)));
}

std::int64_t TProtoBufInput::readInt64() {
  TCursor c(*this);
  // No truncation: the 64 bits are reinterpreted as two's complement, so values above 2^63-1 come
  // back negative.
  return static_cast<std::int64_t>(wire::ReadVarint(c.r));
}

std::int32_t TProtoBufInput::readEnum() { return readInt32(); }

bool TProtoBufInput::readBoolean() {
  TCursor c(*this);
  return wire::ReadVarint(c.r) != 0;
}

std::string TProtoBufInput::readString() {
  TCursor c(*this);
  std::string_view v = wire::ReadLengthDelimited(c.r, wire::kReadStringNegative);
  return std::string(v);
}

std::string TProtoBufInput::readBytes() {
  TCursor c(*this);
  std::string_view v = wire::ReadLengthDelimited(c.r, wire::kReadBytesNegative);
  return std::string(v);
}

std::int32_t TProtoBufInput::readRawVarint32() {
  TCursor c(*this);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wire::ReadVarint(c.r)));
}

std::int64_t TProtoBufInput::readRawVarint64() {
  TCursor c(*this);
  return static_cast<std::int64_t>(wire::ReadVarint(c.r));
}

std::uint8_t TProtoBufInput::readRawByte() {
  TCursor c(*this);
  // Checked here because this method dereferences the pointer directly instead of going through a
  // wire helper.
  if (c.r.p >= c.r.end) wire::Fail(wire::kEof);
  return *c.r.p++;
}

void TProtoBufInput::readRawBytes(void* data, std::int32_t size) {
  TCursor c(*this);
  // A negative size is rejected before the bounds check, which compares it against the remaining
  // byte count.
  if (size < 0) wire::Fail(wire::kNegativeSize);
  if (c.r.end - c.r.p < size) wire::Fail(wire::kEof);
  // memcpy is skipped for a size of zero, so a null destination is accepted then.
  if (size > 0) std::memcpy(data, c.r.p, static_cast<std::size_t>(size));
  c.r.p += size;
}

void TProtoBufInput::skipRawBytes(std::int32_t size) {
  TCursor c(*this);
  wire::SkipRaw(c.r, size);
}

std::unique_ptr<TProtoBufInput> TProtoBufInput::ReadSubProtoBufInput() {
  TCursor c(*this);
  // The sub-message's bytes are copied into the new reader, so it does not depend on this reader's
  // buffer; this reader's position moves past the whole sub-message.
  std::string_view v = wire::ReadSubMessage(c.r);
  return std::make_unique<TProtoBufInput>(v.data(), static_cast<std::int32_t>(v.size()), true);
}

// ---------------------------------------------------------------------------------------
// Writer

constexpr std::size_t kFirstSegment = 4096;

void TProtoBufOutput::Clear() {
  // Keep the first segment for reuse: a scratch writer is cleared once per sub-message.
  if (segments_.size() > 1) segments_.resize(1);
  // The kept segment is emptied but its storage stays allocated; size_ tracks the sum of used over
  // all segments and must be reset along with them.
  if (!segments_.empty()) segments_[0].used = 0;
  size_ = 0;
}

void TProtoBufOutput::AddSegment(std::size_t still_to_write) {
  // The first segment is 4096 bytes, or the whole request if that is bigger; each later one
  // doubles the larger of the previous capacity and the request. After a 4096-byte segment, a
  // request for 10 bytes gives 8192 and a request for 10000 gives 20000, so the new segment always
  // holds at least still_to_write bytes.
  std::size_t capacity = kFirstSegment;
  if (!segments_.empty()) {
    capacity = 2 * std::max(segments_.back().capacity, still_to_write);
  } else if (still_to_write > capacity) {
    capacity = still_to_write;
  }
  TSegment s;
  s.data = std::make_unique<std::uint8_t[]>(capacity);
  s.capacity = capacity;
  segments_.push_back(std::move(s));
}

std::uint8_t* TProtoBufOutput::Append(std::size_t n) {
  // Append hands out a single contiguous block, so when the tail segment lacks n free bytes a new
  // segment is opened and the tail's free bytes are left unused; used marks where valid data ends.
  if (segments_.empty() || segments_.back().capacity - segments_.back().used < n) {
    AddSegment(n);
  }
  TSegment& s = segments_.back();
  std::uint8_t* p = s.data.get() + s.used;
  s.used += n;
  size_ += n;
  return p;
}

void TProtoBufOutput::writeRawBytes(const void* data, std::size_t size) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // Unlike Append, this fills the tail segment's free space first and only opens a new segment
    // once it is full, splitting the data across segments.
    if (segments_.empty() || segments_.back().used == segments_.back().capacity) {
      AddSegment(size);
    }
    TSegment& s = segments_.back();
    std::size_t n = std::min(size, s.capacity - s.used);
    std::memcpy(s.data.get() + s.used, src, n);
    s.used += n;
    size_ += n;
    src += n;
    size -= n;
  }
}

void TProtoBufOutput::writeRawVarint64(std::int64_t value) {
  // Ten bytes hold any 64-bit varint at seven payload bits per byte.
  std::uint8_t tmp[10];
  std::uint8_t* end = wire::PutVarint(tmp, static_cast<std::uint64_t>(value));
  writeRawBytes(tmp, static_cast<std::size_t>(end - tmp));
}

void TProtoBufOutput::writeRawVarint32(std::int32_t value) {
  if (value >= 0) {
    writeRawVarint64(value);
  } else {
    writeRawVarint64(static_cast<std::int64_t>(value));  // sign-extended: 10 bytes
  }
}

void TProtoBufOutput::writeTag(std::int32_t field_number, int wire_type) {
  // The shift is done unsigned to avoid signed overflow. Numbers 1..15 fit a one-byte tag, 16 and
  // above need more.
  writeRawVarint32(static_cast<std::int32_t>((static_cast<std::uint32_t>(field_number) << 3) |
                                             static_cast<std::uint32_t>(wire_type)));
}

void TProtoBufOutput::writeUInt32(std::int32_t field_number, std::uint32_t value) {
  writeTag(field_number, kWireVarint);
  // Widened through int64 without sign extension, so 0x80000000 takes five bytes instead of the
  // ten a negative int32 would.
  writeRawVarint64(static_cast<std::int64_t>(value));
}

void TProtoBufOutput::writeInt32(std::int32_t field_number, std::int32_t value) {
  writeTag(field_number, kWireVarint);
  writeRawVarint32(value);
}

void TProtoBufOutput::writeInt64(std::int32_t field_number, std::int64_t value) {
  writeTag(field_number, kWireVarint);
  writeRawVarint64(value);
}

void TProtoBufOutput::writeBoolean(std::int32_t field_number, bool value) {
  writeTag(field_number, kWireVarint);
  // Written as one raw byte, which is the same as the one-byte varint of 0 or 1.
  std::uint8_t b = value ? 1 : 0;
  writeRawBytes(&b, 1);
}

void TProtoBufOutput::writeString(std::int32_t field_number, std::string_view value) {
  writeTag(field_number, kWireLengthDelimited);
  // The length prefix counts bytes, not characters.
  writeRawVarint64(static_cast<std::int64_t>(value.size()));
  writeRawBytes(value.data(), value.size());
}

void TProtoBufOutput::writeBytes(std::int32_t field_number, std::string_view value) {
  writeString(field_number, value);
}

void TProtoBufOutput::writeMessage(std::int32_t field_number, const TProtoBufOutput& value) {
  writeTag(field_number, kWireLengthDelimited);
  // The length prefix is value.size_, which Append and writeRawBytes keep equal to the sum of used
  // bytes over value's segments.
  writeRawVarint64(static_cast<std::int64_t>(value.size_));
  value.writeTo(*this);
}

void TProtoBufOutput::writeTo(TProtoBufOutput& target) const {
  // Only the used part of each segment is copied, so slack left by Append is skipped.
  for (const TSegment& s : segments_) target.writeRawBytes(s.data.get(), s.used);
}

std::string TProtoBufOutput::GetText() const {
  std::string out;
  // Reserving size_ lets the appends below finish with one allocation.
  out.reserve(size_);
  for (const TSegment& s : segments_) {
    out.append(reinterpret_cast<const char*>(s.data.get()), s.used);
  }
  return out;
}

void TProtoBufOutput::SaveToStream(std::ostream& stream) const {
  for (const TSegment& s : segments_) {
    stream.write(reinterpret_cast<const char*>(s.data.get()), static_cast<std::streamsize>(s.used));
  }
}

}  // namespace proto
