// Fuzz harness of one topic data type (chosen at build time): the payload a
// DDS reader hands to the type's deserialize, as any peer on the network can
// send it.
//
// deserialize must reject a malformed payload by returning false, never by an
// exception or a memory fault (the receive thread would die with the process).
// A payload it accepts must encode again and decode to the same bytes: a
// sample the box or the client accepted can be forwarded or echoed.

#include OXBRIN_FUZZ_HEADER

#include <fastdds/rtps/common/SerializedPayload.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Type = OXBRIN_FUZZ_TYPE;
using Msg = Type::type;
using Payload = eprosima::fastrtps::rtps::SerializedPayload_t;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_msg: %s\n", what);
  std::abort();
}

// Encodes into a payload of exactly the size the type reports.
void Encode(Type& type, Msg& msg, Payload& out) {
  const uint32_t size = type.getSerializedSizeProvider(&msg)();
  out.reserve(size);
  if (!type.serialize(&msg, &out)) Fail("an accepted sample does not encode");
  if (out.length > size) Fail("encoding is longer than the reported serialized size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Type type;
  // An exactly sized copy, so that ASan sees any read past the payload.
  Payload in(static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(in.data, data, size);
  in.length = static_cast<uint32_t>(size);

  Msg msg;
  if (!type.deserialize(&in, &msg)) return 0;

  Payload first;
  Encode(type, msg, first);
  Msg again;
  if (!type.deserialize(&first, &again)) Fail("a re-encoded sample is rejected");
  Payload second;
  Encode(type, again, second);
  if (first.length != second.length || std::memcmp(first.data, second.data, first.length) != 0) {
    Fail("decode and encode do not round-trip");
  }
  return 0;
}
