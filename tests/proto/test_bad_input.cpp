// Damaged and hostile input: every decode ends in one of the codec's error texts or a clean
// decode, never a crash, a hang or an allocation the input cannot justify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <set>

#include "fixtures.h"
#include "hex.h"
#include "proto_message.h"
#include "uProtoRegistry.h"

// Largest single allocation while tracking is on, to show that lengths read from the data
// are checked against the remaining bytes before anything is allocated for them.
// GCC takes the free() in the replaced operator delete for a mismatch; it is the pair of
// the malloc() in the replaced operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static std::atomic<bool> g_track{false};
static std::atomic<std::size_t> g_largest{0};

void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load();
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using proto_test::Bytes;
using proto_test::ErrorOf;

const std::set<std::string>& KnownTexts() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> t = {
        "Protocol buffer exception: malformed Varint",
        "Protocol buffer exception: negative Size",
        "Protocol buffer exception: eof encounterd",
        "Protocol buffer exception: truncated Message",
        "Protocol buffer exception: readString (size < 0)",
        "Protocol buffer exception: readBytes (size < 0)",
        "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType",
    };
    for (const proto::TMessageInfo* mi : proto::AllMessageTypes()) {
      t.insert(std::string("Loading ") + mi->class_name +
               ": not all required fields have been loaded");
    }
    return t;
  }();
  return texts;
}

// Decodes as T; on success the message must encode, and decode again to the same bytes.
template <class T>
std::string DecodeChecked(const std::string& data) {
  T m;
  try {
    m.LoadFromBytes(data);
  } catch (const proto::EPBInputException& e) {
    return e.what();
  } catch (const proto::EStreamError& e) {
    return e.what();
  }
  const std::string again = m.SaveToBytes();
  T second;
  second.LoadFromBytes(again);
  EXPECT_EQ(second.SaveToBytes(), again);
  return "";
}

TEST(ProtoBadInput, TruncationAtEveryPosition) {
  const std::string req = proto_fixtures::MakeReceiptRequest(3).SaveToBytes();
  const std::string resp = proto_fixtures::MakeRegInfoResponse().SaveToBytes();
  for (std::size_t n = 0; n < req.size(); ++n) {
    std::string err = DecodeChecked<proto::message::TRequest>(req.substr(0, n));
    EXPECT_TRUE(err.empty() || KnownTexts().count(err)) << n << ": " << err;
  }
  for (std::size_t n = 0; n < resp.size(); ++n) {
    std::string err = DecodeChecked<proto::message::TResponse>(resp.substr(0, n));
    EXPECT_TRUE(err.empty() || KnownTexts().count(err)) << n << ": " << err;
  }
  // Ending inside a length-delimited field: the ticket, a string, an unknown field.
  EXPECT_EQ(DecodeChecked<proto::message::TRequest>(req.substr(0, 5)),
            "Protocol buffer exception: eof encounterd");
  EXPECT_EQ(DecodeChecked<proto::common::TOperator>(Bytes("08 01 12 05 61 62")),
            "Protocol buffer exception: eof encounterd");
  EXPECT_EQ(DecodeChecked<proto::common::TOperator>(Bytes("08 01 1A 05 61 62")),
            "Protocol buffer exception: truncated Message");
}

TEST(ProtoBadInput, HostileLengthsVarintsAndWireTypes) {
  using proto::common::TOperator;
  using proto::ticket::TTicketResponse;
  struct Case {
    std::string hex;
    std::string text;  // "" for a clean decode
    bool response;     // decode as TTicketResponse, else TOperator
  };
  const Case cases[] = {
      {"08 01 12 FF FF FF FF 07 61", "Protocol buffer exception: eof encounterd", false},
      {"08 01 12 FF FF FF FF 0F", "Protocol buffer exception: readString (size < 0)", false},
      {"0A 01 31 12 80 80 80 80 08", "Protocol buffer exception: readBytes (size < 0)", true},
      {"08 01 2A FF FF FF FF 0F", "Protocol buffer exception: negative Size", false},
      {"08 01 2A FF FF FF FF 07", "Protocol buffer exception: truncated Message", false},
      {"08 80 80 80 80 80 80 80 80 80 80 01", "Protocol buffer exception: malformed Varint", false},
      {"88 80 80 80 80 80 80 80 80 80 80", "Protocol buffer exception: malformed Varint", false},
      {"08 01 1B", "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType", false},
      {"08 01 1C", "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType", false},
      {"08 01 1E", "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType", false},
      {"08 01 1F", "Protocol buffer exception: TProtoBufInput.skipField: invalidWireType", false},
      // The declared kind decides how a value is read, whatever the tag's wire type says.
      {"08 01 10 03 61 62 63", "", false},
      {"0D 05", "", false},
      {"12 00", "Loading TOperator: not all required fields have been loaded", false},
  };
  for (const Case& c : cases) {
    const std::string data = Bytes(c.hex);
    const std::string err =
        c.response ? DecodeChecked<TTicketResponse>(data) : DecodeChecked<TOperator>(data);
    EXPECT_EQ(err, c.text) << c.hex;
  }
  TOperator op;
  op.LoadFromBytes(Bytes("08 01 10 03 61 62 63"));
  EXPECT_EQ(op.name, "abc");
  // A message field tagged as varint reads its length all the same.
  proto::message::TResponse r;
  r.LoadFromBytes(Bytes("08 01 10 02 08 07"));
  EXPECT_EQ(r.result.result_code, 7u);
}

TEST(ProtoBadInput, AllocationsStayWithinTheInput) {
  // Lengths near 2 GiB with a few bytes of data: nothing is allocated for them.
  const std::string inputs[] = {
      Bytes("08 01 12 FF FF FF FF 07 61 62 63"),                 // string
      Bytes("08 01 12 FF FF FF FF 07 08 01"),                    // sub-message
      Bytes("0A 01 31 12 FF FF FF FF 07 00"),                    // bytes
      Bytes("08 01 32 FF FF FF FF 07 08 00 12 04 08 05 10 00"),  // array element
  };
  // Each type builds its descriptor table on first use; do that before counting.
  {
    proto::message::TRequest req;
    proto::ticket::TTicketResponse tr;
    proto::ticket::TTicketRequest t;
    (void)ErrorOf([&] { req.LoadFromBytes(Bytes("08 01")); });
    (void)ErrorOf([&] { tr.LoadFromBytes(Bytes("08 01")); });
    (void)ErrorOf([&] { t.LoadFromBytes(Bytes("08 01")); });
  }
  g_largest = 0;
  g_track = true;
  for (const std::string& in : inputs) {
    proto::message::TRequest req;
    proto::ticket::TTicketResponse tr;
    proto::ticket::TTicketRequest t;
    (void)ErrorOf([&] { req.LoadFromBytes(in); });
    (void)ErrorOf([&] { tr.LoadFromBytes(in); });
    (void)ErrorOf([&] { t.LoadFromBytes(in); });
  }
  g_track = false;
  EXPECT_LT(g_largest.load(), 4096u);
}

TEST(ProtoBadInput, ManyRepeatedOccurrences) {
  // 100000 payments: decoded in linear time into as many elements.
  std::string data = Bytes(
      "08 02 12 11 0A 07 08 E8 0F 10 01 18 01 12 06 08 00 10 00 18 00 "
      "1A 02 08 01 22 00 42 06 0A 04 08 05 10 00");
  const std::string payment = Bytes("32 08 08 00 12 04 08 05 10 00");
  for (int i = 0; i < 100000; ++i) data += payment;
  proto::ticket::TTicketRequest t;
  t.LoadFromBytes(data);
  EXPECT_EQ(t.payments.size(), 100000u);
  EXPECT_EQ(t.SaveToBytes().size(), data.size());
}

// The fallback of the libFuzzer target: random damage to rich encodings, a few seconds long.
TEST(ProtoBadInput, RandomMutations) {
  const std::string seeds[] = {
      proto_fixtures::MakeReceiptRequest(4).SaveToBytes(),
      proto_fixtures::MakeRegInfoResponse().SaveToBytes(),
      proto_fixtures::MakeZReport().SaveToBytes(),
  };
  std::mt19937 rng(20241122);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string data = seeds[rng() % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !data.empty(); ++e) {
      std::size_t at = rng() % data.size();
      switch (rng() % 5) {
        case 0:
          data[at] = static_cast<char>(rng());
          break;
        case 1:
          data[at] = static_cast<char>(data[at] ^ (1 << (rng() % 8)));
          break;
        case 2:
          data.erase(at, 1 + rng() % 8);
          break;
        case 3:
          data.insert(at, 1, static_cast<char>(rng()));
          break;
        case 4:
          data.resize(at);
          break;
      }
    }
    for (const std::string& err : {DecodeChecked<proto::message::TRequest>(data),
                                   DecodeChecked<proto::message::TResponse>(data),
                                   DecodeChecked<proto::report::TZXReport>(data)}) {
      ASSERT_TRUE(err.empty() || KnownTexts().count(err)) << err;
    }
    ++runs;
  }
  EXPECT_GT(runs, 1000);
}

}  // namespace
