// Payloads that a peer or a damaged network can deliver: every one must be
// rejected by the topic data type's deserialize (false), never by an exception
// that would unwind through the DDS receive thread.

#include "cdr_test_util.h"
#include "msg_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace msgs_test;

template <class PST>
class MsgBadPayload : public ::testing::Test {};
TYPED_TEST_SUITE(MsgBadPayload, TopicTypes);

template <class PST>
Bytes EncodeSample(PST& type) {
  using Msg = typename PST::type;
  Msg m = Sample<PST>::Make();
  const uint32_t exact = type.getSerializedSizeProvider(&m)();
  return Encode(type, m, std::max(exact, type.m_typeSize));
}

TYPED_TEST(MsgBadPayload, EveryTruncationIsRejected) {
  TypeParam type;
  const Bytes full = EncodeSample(type);
  ASSERT_GT(full.size(), 4u);
  typename TypeParam::type out;
  // From an empty payload, through the header alone, to one byte short.
  for (size_t len = 0; len < full.size(); ++len) {
    bool ok = true;
    EXPECT_NO_THROW(ok = Decode(type, Bytes(full.begin(), full.begin() + len), out)) << len;
    EXPECT_FALSE(ok) << "accepted a payload cut to " << len << " of " << full.size() << " bytes";
  }
  EXPECT_TRUE(Decode(type, full, out));  // and the type still works afterwards
}

TYPED_TEST(MsgBadPayload, UnknownEncapsulationHeadersAreRejected) {
  TypeParam type;
  const Bytes good = EncodeSample(type);
  // A non-zero first byte, or a representation identifier that is neither
  // plain CDR (0, 1) nor parameter-list CDR (2, 3; read with its byte order).
  const std::vector<std::pair<uint8_t, uint8_t>> headers = {
      {0x01, 0x01}, {0xFF, 0x01}, {0x00, 0x04}, {0x00, 0x07}, {0x00, 0x11}, {0x00, 0xFF}};
  for (const auto& h : headers) {
    Bytes bad = good;
    bad[0] = h.first;
    bad[1] = h.second;
    typename TypeParam::type out;
    bool ok = true;
    EXPECT_NO_THROW(ok = Decode(type, bad, out)) << int(h.first) << "," << int(h.second);
    EXPECT_FALSE(ok) << "accepted header " << int(h.first) << "," << int(h.second);
  }
}

// Corruptions inside the body, each at a known offset of a known message.
struct Corruption {
  const char* what;
  size_t offset;     // body offset of the patched word or byte
  uint32_t value;
  bool byte;         // patch one byte instead of a 32-bit word
};

template <class PST>
void ExpectRejected(const typename PST::type& msg, const std::vector<Corruption>& cases) {
  PST type;
  typename PST::type copy = msg;
  const uint32_t exact = type.getSerializedSizeProvider(&copy)();
  const Bytes good = Encode(type, msg, std::max(exact, type.m_typeSize));
  ASSERT_FALSE(good.empty());
  for (const Corruption& c : cases) {
    Bytes body = Body(good);
    ASSERT_LT(c.offset + (c.byte ? 0 : 3), body.size()) << c.what;
    if (c.byte) {
      body[c.offset] = static_cast<uint8_t>(c.value);
    } else {
      PutU32(body, c.offset, c.value);
    }
    typename PST::type out;
    bool ok = true;
    EXPECT_NO_THROW(ok = Decode(type, WithHeader(body), out)) << c.what;
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(MsgBadPayloadBody, HugeOrOverlongCountsAreRejected) {
  {
    zul_msgs::msg::MotionCommands m;
    m.joint_commands().position({1, 2, 3});
    // torque count at 8, position count at 12; 152 + 12 body bytes in all.
    ExpectRejected<zul_msgs::msg::MotionCommandsPubSubType>(
        m, {{"torque count 2^32-1", 8, 0xFFFFFFFFu, false},
            {"torque count 2^31", 8, 0x80000000u, false},
            {"position count one past the payload", 12, 164 / 4, false},
            {"position count as many as bytes remain", 12, 164 - 16, false}});
  }
  {
    zul_msgs::msg::RPCReply r;
    r.string_container({"a", "b"});
    r.raw_bytes_container({1, 2, 3});
    // string count at 16, first string length at 20, second at 28, byte count at 36.
    ExpectRejected<zul_msgs::msg::RPCReplyPubSubType>(
        r, {{"string count 2^32-1", 16, 0xFFFFFFFFu, false},
            {"string length 2^32-1", 20, 0xFFFFFFFFu, false},
            {"string length past the payload", 28, 1000, false},
            {"byte count 2^32-1", 36, 0xFFFFFFFFu, false}});
  }
  {
    oxbrin_jex_msgs::msg::EventLog e;
    ExpectRejected<oxbrin_jex_msgs::msg::EventLogPubSubType>(
        e, {{"description length 2^32-1", 8, 0xFFFFFFFFu, false},
            {"last string length past the end", 32, 2, false}});
  }
  {
    oxbrin_jex_msgs::msg::AllBasicStreamData s;
    // link_contact_pos is the twelfth count: 32 + 11 * 4.
    ExpectRejected<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>(
        s, {{"link_contact_pos count beyond the payload", 76, 100, false},
            {"link_position count 2^32-1", 32, 0xFFFFFFFFu, false}});
  }
  {
    zul_msgs::msg::RPCRequest req;
    // long text length at 16.
    ExpectRejected<zul_msgs::msg::RPCRequestPubSubType>(
        req, {{"long text length 2^32-1", 16, 0xFFFFFFFFu, false}});
  }
}

TEST(MsgBadPayloadBody, BooleanBytesOtherThanZeroOrOneAreRejected) {
  ExpectRejected<teleop_msgs::msg::CartTeleopDataPubSubType>(
      teleop_msgs::msg::CartTeleopData(), {{"engage = 2", 24, 2, true}, {"engage = 0xFF", 24, 0xFF, true}});
  ExpectRejected<std_msgs::msg::BoolPubSubType>(std_msgs::msg::Bool(), {{"data = 0x80", 0, 0x80, true}});
  ExpectRejected<zul_msgs::msg::RealtimeStatesPubSubType>(
      zul_msgs::msg::RealtimeStates(), {{"is_moving = 3", 28, 3, true}});
}

TEST(MsgBadPayloadBody, RandomDamageNeverThrows) {
  // Flip bytes of a populated sample all over; whatever the result, decoding
  // must return (true or false) without an exception or a crash.
  zul_msgs::msg::RPCReplyPubSubType type;
  zul_msgs::msg::RPCReply sample;
  sample.int_container({1, 2});
  sample.float_container({3.0f});
  sample.string_container({"ab", "cde", ""});
  sample.raw_bytes_container({9, 9, 9});
  sample.tool_params().name("t");
  const Bytes good = Encode(type, sample);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> where(4, good.size() - 1);
  std::uniform_int_distribution<int> what(0, 255);
  int rejected = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes bad = good;
    for (int k = 0; k < 3; ++k) {
      const size_t at = where(rng);
      bad[at] = static_cast<uint8_t>(what(rng));
    }
    zul_msgs::msg::RPCReply out;
    bool ok = true;
    EXPECT_NO_THROW(ok = Decode(type, bad, out)) << "damage pattern " << i;
    rejected += ok ? 0 : 1;
  }
  EXPECT_GT(rejected, 0);  // the damage did reach the counts and flags
}

}  // namespace
