// Internal: the back-to-front encoder. TBackWriter builds an encoding from its end towards
// its start, so that a nested message's length is known when its header is written: one
// pass, every byte written once. StaticWriteBack is the encoder of one message type,
// instantiated from the type's field list (see ORDALIS_PROTO_DEFINE), so that each field
// is straight-line code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "uProtoBuf.h"
#include "uProtoWire.h"

namespace proto {

// Positions are kept as distances from the end, which growth does not change.
class TBackWriter {
 public:
  TBackWriter() : begin_(inline_), end_(inline_ + kInline), p_(end_) {}
  TBackWriter(const TBackWriter&) = delete;
  TBackWriter& operator=(const TBackWriter&) = delete;

  // p is the current front of the data; returns it, moved to a bigger buffer when fewer
  // than n bytes are free in front of it.
  std::uint8_t* Room(std::uint8_t* p, std::size_t n) {
    if (static_cast<std::size_t>(p - begin_) < n) p = Grow(p, n);
    return p;
  }
  // Bytes written when the front is at p.
  std::size_t Written(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }
  std::uint8_t* Front() const { return p_; }
  void SetFront(std::uint8_t* p) { p_ = p; }

 private:
  static constexpr std::size_t kInline = 8192;
  std::uint8_t* Grow(std::uint8_t* p, std::size_t n) {
    const std::size_t used = Written(p);
    const std::size_t capacity = std::max(2 * static_cast<std::size_t>(end_ - begin_), used + n);
    auto bigger = std::make_unique<std::uint8_t[]>(capacity);
    std::uint8_t* new_end = bigger.get() + capacity;
    std::memcpy(new_end - used, p, used);
    heap_ = std::move(bigger);
    begin_ = heap_.get();
    end_ = new_end;
    return new_end - used;
  }

  std::uint8_t inline_[kInline];
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t* begin_;
  std::uint8_t* end_;
  std::uint8_t* p_;
};

inline std::uint8_t* PutVarintBack(std::uint8_t* p, std::uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<std::uint8_t>(v);
    return p;
  }
  p -= wire::VarintSize(v);
  wire::PutVarint(p, v);
  return p;
}

// Presence and required state for the generated encoders.
struct TStaticCodec {
  static std::uint64_t HasMask(const TAbstractProtoBufClass* m) { return m->has_value_; }
  static bool RequiredOk(const TAbstractProtoBufClass* m) {
    return (m->required_ & ~m->has_value_) == 0 && (!m->extra_ || m->AllRequiredFieldsValid());
  }
};

// One entry of a field list, as a type.
template <int Number, EFieldKind Kind, auto Member>
struct TSpec {
  static constexpr int number = Number;
  static constexpr EFieldKind kind = Kind;
  static constexpr auto member = Member;
  static constexpr int wire =
      (Kind == EFieldKind::String || Kind == EFieldKind::Bytes || Kind == EFieldKind::Message ||
       Kind == EFieldKind::Array || Kind == EFieldKind::List)
          ? kWireLengthDelimited
          : kWireVarint;
  static constexpr std::uint32_t tag = (static_cast<std::uint32_t>(Number) << 3) | wire;
};

template <class Spec>
inline std::uint8_t* PutStaticTagBack(std::uint8_t* p) {
  if constexpr (Spec::tag < 0x80) {
    *--p = static_cast<std::uint8_t>(Spec::tag);
  } else {
    static_assert(Spec::tag < 0x4000);
    *--p = static_cast<std::uint8_t>(Spec::tag >> 7);
    *--p = static_cast<std::uint8_t>((Spec::tag & 0x7F) | 0x80);
  }
  return p;
}

// Encodes a sub-message of the given type through its own generated encoder.
template <class M>
inline std::uint8_t* WriteSubBack(const M& sub, TBackWriter& w, std::uint8_t* p) {
  return M::MessageInfo().encode_back(&sub, w, p);
}

template <class Spec, class C>
inline std::uint8_t* WriteFieldBack(const C& m, std::uint64_t has, TBackWriter& w,
                                    std::uint8_t* p) {
  if (((has >> Spec::number) & 1) == 0) return p;
  const auto& v = m.*(Spec::member);
  constexpr EFieldKind k = Spec::kind;
  if constexpr (k == EFieldKind::UInt32 || k == EFieldKind::UInt64 || k == EFieldKind::Enum) {
    return PutStaticTagBack<Spec>(PutVarintBack(w.Room(p, 12), static_cast<std::uint64_t>(v)));
  } else if constexpr (k == EFieldKind::Int32) {
    return PutStaticTagBack<Spec>(
        PutVarintBack(w.Room(p, 12), static_cast<std::uint64_t>(static_cast<std::int64_t>(v))));
  } else if constexpr (k == EFieldKind::Bool) {
    p = w.Room(p, 3);
    *--p = v ? 1 : 0;
    return PutStaticTagBack<Spec>(p);
  } else if constexpr (k == EFieldKind::String || k == EFieldKind::Bytes) {
    p = w.Room(p, v.size() + 12) - v.size();
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return PutStaticTagBack<Spec>(PutVarintBack(p, v.size()));
  } else if constexpr (k == EFieldKind::Message) {
    const std::size_t before = w.Written(p);
    p = WriteSubBack(v, w, p);
    if (p == nullptr) return nullptr;
    return PutStaticTagBack<Spec>(PutVarintBack(w.Room(p, 12), w.Written(p) - before));
  } else if constexpr (k == EFieldKind::Array || k == EFieldKind::List) {
    for (std::size_t i = v.size(); i-- > 0;) {
      const std::size_t before = w.Written(p);
      p = WriteSubBack(v[i], w, p);
      if (p == nullptr) return nullptr;
      p = PutStaticTagBack<Spec>(PutVarintBack(w.Room(p, 12), w.Written(p) - before));
    }
    return p;
  } else {
    static_assert(k == EFieldKind::EnumList);
    for (std::size_t i = v.size(); i-- > 0;) {
      p = PutStaticTagBack<Spec>(PutVarintBack(w.Room(p, 12), v[i]));
    }
    return p;
  }
}

template <class... Specs>
struct TSpecList {};

// The encoder of message type C with field list Specs: fields in descending order in front
// of p; nullptr when a required check fails in C or below.
template <class C, class... Specs>
std::uint8_t* StaticWriteBackImpl(const TAbstractProtoBufClass* base, TBackWriter& w,
                                  std::uint8_t* p) {
  if (!TStaticCodec::RequiredOk(base)) return nullptr;
  const C& m = static_cast<const C&>(*base);
  const std::uint64_t has = TStaticCodec::HasMask(base);
  using Tuple = std::tuple<Specs...>;
  constexpr std::size_t n = sizeof...(Specs);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((p = WriteFieldBack<std::tuple_element_t<n - 1 - I, Tuple>>(m, has, w, p),
            p != nullptr) &&
           ...);
  }
  (std::make_index_sequence<n>{});
  return p;
}

template <class C, class List>
struct TStaticEncoder;
template <class C, class... Specs>
struct TStaticEncoder<C, TSpecList<void, Specs...>> {
  static constexpr auto fn = &StaticWriteBackImpl<C, Specs...>;
};

}  // namespace proto
