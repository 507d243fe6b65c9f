// libFuzzer target of the message decoder. The first byte picks the message type, the rest
// is decoded as that type. A decode must end in a codec error or succeed; a decoded message
// must encode, decode again and encode to the same bytes, and give its JSON form.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DORDALIS_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
//   ninja -C build-fuzz proto_fuzz && build-fuzz/proto_fuzz -max_total_time=600 CORPUS_DIR
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uProtoBuf.h"
#include "uProtoJson.h"
#include "uProtoRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& types = proto::AllMessageTypes();
  // Envelopes most of the time: they reach every other type.
  const std::size_t pick = data[0] < 192 ? data[0] % 2 : data[0] % types.size();
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto message = types[pick]->create();
  try {
    message->LoadFromBytes(input);
  } catch (const proto::EPBInputException&) {
    return 0;
  } catch (const proto::EStreamError&) {
    return 0;
  }
  const std::string once = message->SaveToBytes();
  auto again = types[pick]->create();
  again->LoadFromBytes(once);
  if (again->SaveToBytes() != once) std::abort();
  (void)proto::MessageToJsonText(*message);
  return 0;
}
