#pragma once
// Helpers for the message tests: encode and decode through a topic data type,
// build payloads by hand, and read or patch little-endian words in them.

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace msgs_test {

using Bytes = std::vector<uint8_t>;
using Payload = eprosima::fastrtps::rtps::SerializedPayload_t;

// Encodes `msg` with the topic data type into a zero-filled payload of
// `capacity` bytes (the type size when 0). Returns the written bytes, header
// included; empty if serialize refused.
template <class PubSubType>
Bytes Encode(PubSubType& type, typename PubSubType::type msg, uint32_t capacity = 0) {
  Payload payload(capacity ? capacity : type.m_typeSize);
  std::memset(payload.data, 0, payload.max_size);
  if (!type.serialize(&msg, &payload)) return {};
  return Bytes(payload.data, payload.data + payload.length);
}

// Decodes `bytes` into `out` through the topic data type. `encapsulation`
// receives what the payload says about its byte order.
template <class PubSubType>
bool Decode(PubSubType& type, const Bytes& bytes, typename PubSubType::type& out,
            uint16_t* encapsulation = nullptr) {
  Payload payload(static_cast<uint32_t>(bytes.size()) + 1);  // never zero-sized
  if (!bytes.empty()) std::memcpy(payload.data, bytes.data(), bytes.size());
  payload.length = static_cast<uint32_t>(bytes.size());
  payload.encapsulation = 0xBEEF;
  const bool ok = type.deserialize(&payload, &out);
  if (encapsulation) *encapsulation = payload.encapsulation;
  return ok;
}

// Encodes a message with the message's own serialize, header included, in the
// given byte order. `capacity` bounds the buffer.
template <class Msg>
Bytes EncodeRaw(const Msg& msg, eprosima::fastcdr::Cdr::Endianness order, size_t capacity) {
  std::vector<char> buf(capacity, 0);
  eprosima::fastcdr::FastBuffer fb(buf.data(), buf.size());
  eprosima::fastcdr::Cdr cdr(fb, order, eprosima::fastcdr::Cdr::DDS_CDR);
  cdr.serialize_encapsulation();
  msg.serialize(cdr);
  return Bytes(buf.begin(), buf.begin() + cdr.getSerializedDataLength());
}

// Body bytes after the 4-byte encapsulation header.
inline Bytes Body(const Bytes& b) { return b.size() < 4 ? Bytes{} : Bytes(b.begin() + 4, b.end()); }

inline uint32_t U32At(const Bytes& body, size_t off) {
  uint32_t v;
  std::memcpy(&v, body.data() + off, 4);
  return v;
}
inline float F32At(const Bytes& body, size_t off) {
  float v;
  std::memcpy(&v, body.data() + off, 4);
  return v;
}
inline void PutU32(Bytes& body, size_t off, uint32_t v) { std::memcpy(body.data() + off, &v, 4); }

// A little-endian payload header followed by `body`.
inline Bytes WithHeader(const Bytes& body) {
  Bytes b(4 + body.size());
  b[1] = 0x01;
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}

}  // namespace msgs_test
