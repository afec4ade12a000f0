// CDR encoding of the generated messages: golden bytes, field offsets, round
// trips through the topic data types and decoding of big-endian payloads.

#include "cdr_test_util.h"
#include "msg_samples.h"

#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "teleop_msgs/msg/JointTeleopDataPubSubTypes.h"
#include "zul_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "zul_msgs/msg/GripperStatesPubSubTypes.h"
#include "zul_msgs/msg/JointCommandsPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"
#include "zul_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "zul_msgs/msg/SystemStatusPubSubTypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace msgs_test;
using eprosima::fastcdr::Cdr;

// ---------------------------------------------------------------------------
// Golden bytes of default messages: a little-endian header, then a body that
// is all zero except for the length words of strings (1 for an empty string).

struct Golden {
  const char* what;
  Bytes encoded;
  size_t body_size;
  std::vector<size_t> string_length_offsets;  // body offsets holding the word 1
};

template <class PST>
Bytes EncodeDefault() {
  PST type;
  return Encode(type, typename PST::type());
}

TEST(MsgGolden, DefaultMessagesEncodeToTheDocumentedBytes) {
  const std::vector<Golden> cases = {
      {"JointTeleopData", EncodeDefault<teleop_msgs::msg::JointTeleopDataPubSubType>(), 58, {}},
      {"CartTeleopData", EncodeDefault<teleop_msgs::msg::CartTeleopDataPubSubType>(), 40, {}},
      {"Bool", EncodeDefault<std_msgs::msg::BoolPubSubType>(), 1, {}},
      {"zul SystemStatus", EncodeDefault<zul_msgs::msg::SystemStatusPubSubType>(), 18, {}},
      {"GripperStates", EncodeDefault<zul_msgs::msg::GripperStatesPubSubType>(), 9, {}},
      {"RealtimeStates", EncodeDefault<zul_msgs::msg::RealtimeStatesPubSubType>(), 29, {}},
      // procedure_id, pad, 3 counts, long text at 16, pad, byte count at 24,
      // ToolParams at 28: name length at 28, pad, 17 floats from 36.
      {"zul RPCRequest", EncodeDefault<zul_msgs::msg::RPCRequestPubSubType>(), 104, {16, 28}},
      // procedure_id, success, pad, 3 counts, byte count at 20, ToolParams at 24.
      {"zul RPCReply", EncodeDefault<zul_msgs::msg::RPCReplyPubSubType>(), 100, {24}},
      {"JointCommands", EncodeDefault<zul_msgs::msg::JointCommandsPubSubType>(), 26, {}},
      {"CartesianCommands", EncodeDefault<zul_msgs::msg::CartesianCommandsPubSubType>(), 116, {}},
      {"MotionCommands", EncodeDefault<zul_msgs::msg::MotionCommandsPubSubType>(), 152, {}},
      {"AllBasicStreamData", EncodeDefault<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>(), 240, {}},
      {"EventLog", EncodeDefault<oxbrin_jex_msgs::msg::EventLogPubSubType>(), 37, {8, 16, 24, 32}},
      {"jex RPCRequest", EncodeDefault<oxbrin_jex_msgs::msg::RPCRequestPubSubType>(), 2, {}},
      {"jex RPCReply", EncodeDefault<oxbrin_jex_msgs::msg::RPCReplyPubSubType>(), 12, {}},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.what);
    Bytes body(g.body_size, 0);
    for (size_t off : g.string_length_offsets) PutU32(body, off, 1);
    EXPECT_EQ(g.encoded, WithHeader(body));
  }
}

// ---------------------------------------------------------------------------
// Field placement in populated messages.

TEST(MsgLayout, MotionCommandsWithSevenJointTargets) {
  zul_msgs::msg::MotionCommands m;
  m.sequence_num(0x0102030405060708ull);
  m.joint_commands().position() = {1, 2, 3, 4, 5, 6, 7};
  m.joint_commands().velocity() = std::vector<float>(7, 0.5f);
  m.joint_commands().acceleration() = std::vector<float>(7, -0.25f);
  m.joint_commands().disable_soft_limit(true);
  m.cartesian_commands().pose() = {0.1f, 0.2f, 0.3f, 1.0f, 0.0f, 0.0f, 0.0f};
  m.cartesian_commands().max_angular_acc(9.5f);

  zul_msgs::msg::MotionCommandsPubSubType type;
  const Bytes bytes = Encode(type, m);
  const Bytes body = Body(bytes);
  ASSERT_EQ(body.size(), 236u);
  EXPECT_EQ(zul_msgs::msg::MotionCommands::getCdrSerializedSize(m, 0), 236u);
  EXPECT_EQ(type.getSerializedSizeProvider(&m)(), 240u);

  uint64_t seq;
  std::memcpy(&seq, body.data(), 8);
  EXPECT_EQ(seq, 0x0102030405060708ull);
  EXPECT_EQ(U32At(body, 8), 0u);     // torque count follows sequence_num directly
  EXPECT_EQ(U32At(body, 12), 7u);    // position count
  EXPECT_EQ(F32At(body, 16), 1.0f);  // first position
  EXPECT_EQ(F32At(body, 40), 7.0f);  // last position
  EXPECT_EQ(U32At(body, 44), 7u);    // velocity count
  EXPECT_EQ(U32At(body, 76), 7u);    // acceleration count
  EXPECT_EQ(U32At(body, 108), 0u);   // max_vel count
  EXPECT_EQ(U32At(body, 112), 0u);   // max_acc count
  EXPECT_EQ(body[116], 0);           // disable_gravity_comp
  EXPECT_EQ(body[117], 1);           // disable_soft_limit
  EXPECT_EQ(F32At(body, 120), 0.1f); // pose after two alignment bytes
  EXPECT_EQ(F32At(body, 132), 1.0f); // qw
  EXPECT_EQ(F32At(body, 232), 9.5f); // max_angular_acc is last
}

TEST(MsgLayout, StreamDataWithSevenJoints) {
  oxbrin_jex_msgs::msg::AllBasicStreamData s;
  s.system_status().system_state(0xABCD);
  s.system_status().safety_state(-2);
  s.system_status().digital_inputs()[17] = true;
  auto& j = s.joint();
  for (auto* v : {&j.link_position(), &j.motor_position(), &j.link_velocity(), &j.motor_velocity(), &j.torque(),
                  &j.torque_dot(), &j.torque_ext(), &j.torque_interact(), &j.torque_des(), &j.temperature(),
                  &j.link_contact_force(), &j.link_contact_pos()}) {
    *v = std::vector<float>(7, 3.0f);
  }
  s.cartesian().tcp_pose()[0] = 0.75f;
  s.server_time().sec(-1);
  s.server_time().nanosec(std::numeric_limits<uint32_t>::max());

  oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType type;
  const Bytes body = Body(Encode(type, s));
  ASSERT_EQ(body.size(), 576u);
  EXPECT_EQ(body[0] | body[1] << 8, 0xABCD);
  EXPECT_EQ(body[29], 1);             // last digital input
  EXPECT_EQ(U32At(body, 32), 7u);     // link_position count after two alignment bytes
  EXPECT_EQ(F32At(body, 416), 0.75f); // tcp_pose
  EXPECT_EQ(U32At(body, 568), 0xFFFFFFFFu);  // sec -1
  EXPECT_EQ(U32At(body, 572), 0xFFFFFFFFu);  // nanosec max
}

TEST(MsgLayout, CartTeleopTimeIsEightByteAligned) {
  teleop_msgs::msg::CartTeleopData d;
  d.effort_wrench()[5] = -1.5f;
  d.engage(true);
  d.milliseconds_since_epoch(1700000000123);
  teleop_msgs::msg::CartTeleopDataPubSubType type;
  const Bytes body = Body(Encode(type, d));
  ASSERT_EQ(body.size(), 40u);
  EXPECT_EQ(F32At(body, 20), -1.5f);
  EXPECT_EQ(body[24], 1);
  int64_t t;
  std::memcpy(&t, body.data() + 32, 8);
  EXPECT_EQ(t, 1700000000123);
}

TEST(MsgLayout, RealtimeStatesFieldsAtFixedOffsets) {
  zul_msgs::msg::RealtimeStates r;
  r.system_status().program_running(true);
  r.system_status().timeliness_failures(5);
  r.system_status().ctrl_mode(9);
  r.gripper_states().width(0.04f);
  r.gripper_states().is_moving(true);
  zul_msgs::msg::RealtimeStatesPubSubType type;
  const Bytes body = Body(Encode(type, r));
  ASSERT_EQ(body.size(), 29u);
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(U32At(body, 8), 5u);
  EXPECT_EQ(body[16], 9);
  EXPECT_EQ(F32At(body, 20), 0.04f);
  EXPECT_EQ(body[28], 1);
}

TEST(MsgLayout, RobotKitRequestAndReplyIdentifierWidths) {
  zul_msgs::msg::RPCRequest req;
  req.procedure_id(0xBEEF);
  zul_msgs::msg::RPCRequestPubSubType req_type;
  const Bytes req_body = Body(Encode(req_type, req));
  EXPECT_EQ(req_body[0], 0xEF);
  EXPECT_EQ(req_body[1], 0xBE);
  EXPECT_EQ(U32At(req_body, 4), 0u);  // first count after two alignment bytes

  zul_msgs::msg::RPCReply rep;
  rep.procedure_id(70000);  // above 65535: fits the reply's 32 bits
  rep.success(true);
  zul_msgs::msg::RPCReplyPubSubType rep_type;
  const Bytes rep_body = Body(Encode(rep_type, rep));
  EXPECT_EQ(U32At(rep_body, 0), 70000u);
  EXPECT_EQ(rep_body[4], 1);
  zul_msgs::msg::RPCReply back;
  ASSERT_TRUE(Decode(rep_type, WithHeader(rep_body), back));
  EXPECT_EQ(back.procedure_id(), 70000u);
}

TEST(MsgLayout, ToolParamsNameIsPaddedToFour) {
  // An empty name and a name of three characters both take 8 bytes before mass.
  for (const char* name : {"", "abc"}) {
    zul_msgs::msg::ToolParams t;
    t.name(name);
    t.mass(2.5f);
    EXPECT_EQ(zul_msgs::msg::ToolParams::getCdrSerializedSize(t, 0), 76u) << name;
    const Bytes b = EncodeRaw(t, Cdr::LITTLE_ENDIANNESS, 512);
    const Bytes body = Body(b);
    ASSERT_EQ(body.size(), 76u) << name;
    EXPECT_EQ(F32At(body, 8), 2.5f) << name;
  }
}

TEST(MsgLayout, DataKitReplyStringsThenFloats) {
  oxbrin_jex_msgs::msg::RPCReply r;
  r.request_id(3);
  r.success(true);
  r.string_container({"a", "bc"});
  r.float_container({4.0f});
  oxbrin_jex_msgs::msg::RPCReplyPubSubType type;
  const Bytes body = Body(Encode(type, r));
  ASSERT_EQ(body.size(), 32u);
  EXPECT_EQ(body[2], 1);            // success
  EXPECT_EQ(U32At(body, 4), 2u);    // string count
  EXPECT_EQ(U32At(body, 8), 2u);    // "a": length 2
  EXPECT_EQ(body[12], 'a');
  EXPECT_EQ(U32At(body, 16), 3u);   // "bc" after two alignment bytes
  EXPECT_EQ(body[21], 'c');
  EXPECT_EQ(body[22], 0);
  EXPECT_EQ(U32At(body, 24), 1u);   // float count after one alignment byte
  EXPECT_EQ(F32At(body, 28), 4.0f);
}

TEST(MsgLayout, EventLogStringsAreAlignedToFour) {
  oxbrin_jex_msgs::msg::EventLog e;
  e.level(2);
  e.id(-7);
  e.description("abcde");  // length 6: next string at 12 + 6 = 18, aligned to 20
  e.recommended_actions("restart");
  oxbrin_jex_msgs::msg::EventLogPubSubType type;
  const Bytes body = Body(Encode(type, e));
  EXPECT_EQ(body[0], 2);
  EXPECT_EQ(U32At(body, 4), static_cast<uint32_t>(-7));
  EXPECT_EQ(U32At(body, 8), 6u);
  EXPECT_EQ(U32At(body, 20), 1u);  // consequences, empty
  EXPECT_EQ(U32At(body, 28), 1u);  // probable_causes, empty
  EXPECT_EQ(U32At(body, 36), 8u);  // recommended_actions
  EXPECT_EQ(body.size(), 48u);
  EXPECT_EQ(oxbrin_jex_msgs::msg::EventLog::getCdrSerializedSize(e, 0), 48u);
}

// ---------------------------------------------------------------------------
// Round trips of populated messages through every topic data type, in both
// byte orders.

template <class PST>
class MsgRoundTrip : public ::testing::Test {};

TYPED_TEST_SUITE(MsgRoundTrip, TopicTypes);

TYPED_TEST(MsgRoundTrip, LittleEndianThroughTheTopicType) {
  using Msg = typename TypeParam::type;
  TypeParam type;
  const Msg original = Sample<TypeParam>::Make();
  // Capacity from the size provider: some samples exceed the size estimate.
  const uint32_t exact = type.getSerializedSizeProvider(const_cast<Msg*>(&original))();
  const Bytes bytes = Encode(type, original, std::max(exact, type.m_typeSize));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.size(), exact);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01);

  Msg decoded = Sample<TypeParam>::Make();  // decoding overwrites in place
  decoded = Msg();
  uint16_t enc = 0;
  ASSERT_TRUE(Decode(type, bytes, decoded, &enc));
  EXPECT_EQ(enc, CDR_LE);
  EXPECT_TRUE(decoded == original);
}

TYPED_TEST(MsgRoundTrip, BigEndianPayloadDecodesToTheSameValues) {
  using Msg = typename TypeParam::type;
  TypeParam type;
  const Msg original = Sample<TypeParam>::Make();
  const size_t cap = Msg::getCdrSerializedSize(original, 0) + 4;
  const Bytes be = EncodeRaw(original, Cdr::BIG_ENDIANNESS, cap);
  const Bytes le = EncodeRaw(original, Cdr::LITTLE_ENDIANNESS, cap);
  ASSERT_EQ(be[1], 0x00);
  ASSERT_EQ(be.size(), le.size());
  Msg decoded;
  uint16_t enc = 0xFFFF;
  ASSERT_TRUE(Decode(type, be, decoded, &enc));
  EXPECT_EQ(enc, CDR_BE);
  EXPECT_TRUE(decoded == original);
}

TYPED_TEST(MsgRoundTrip, PayloadTooSmallForTheMessageIsRefused) {
  using Msg = typename TypeParam::type;
  TypeParam type;
  const Msg original = Sample<TypeParam>::Make();
  const uint32_t exact = type.getSerializedSizeProvider(const_cast<Msg*>(&original))();
  // One byte short of the message, and too short even for the header.
  for (uint32_t capacity : {exact - 1, 2u}) {
    Payload payload(capacity);
    payload.length = 77;
    bool ok = true;
    EXPECT_NO_THROW(ok = type.serialize(const_cast<Msg*>(&original), &payload)) << capacity;
    EXPECT_FALSE(ok) << capacity;
    EXPECT_EQ(payload.length, 77u) << capacity;  // untouched on failure
  }
}

// ---------------------------------------------------------------------------
// Contents that the encoding treats specially.

TEST(MsgContents, DecodingAnEmptySequenceClearsTheMember) {
  zul_msgs::msg::MotionCommandsPubSubType type;
  const Bytes bytes = Encode(type, zul_msgs::msg::MotionCommands());
  zul_msgs::msg::MotionCommands target;
  target.joint_commands().position({1, 2, 3});
  ASSERT_TRUE(Decode(type, bytes, target));
  EXPECT_TRUE(target.joint_commands().position().empty());
}

TEST(MsgContents, EmbeddedZeroEndsTheEncodedText) {
  oxbrin_jex_msgs::msg::EventLog e;
  e.description(std::string("ab\0cd", 5));
  oxbrin_jex_msgs::msg::EventLogPubSubType type;
  // The size provider counts the full text: more than is written, harmless.
  // 12 + 6 characters and zero, aligned to 20, then three empty strings.
  EXPECT_EQ(oxbrin_jex_msgs::msg::EventLog::getCdrSerializedSize(e, 0), 41u);
  EXPECT_EQ(type.getSerializedSizeProvider(&e)(), 45u);
  const Bytes body = Body(Encode(type, e));
  EXPECT_EQ(U32At(body, 8), 3u);  // "ab" and the zero byte
  oxbrin_jex_msgs::msg::EventLog back;
  ASSERT_TRUE(Decode(type, WithHeader(body), back));
  EXPECT_EQ(back.description(), "ab");
}

TEST(MsgContents, LongTextIsCutToTenThousandCharacters) {
  // A peer may send a longer text than the member holds: the first 10000
  // characters are kept and decoding succeeds.
  zul_msgs::msg::RPCRequest req;
  zul_msgs::msg::RPCRequestPubSubType type;
  Bytes body = Body(Encode(type, req));  // default: long text at 16, length 1
  const std::string text(10005, 'q');
  Bytes longer(body.begin(), body.begin() + 16);
  longer.resize(16 + 4);
  PutU32(longer, 16, static_cast<uint32_t>(text.size() + 1));
  longer.insert(longer.end(), text.begin(), text.end());
  longer.push_back(0);
  while (longer.size() % 4) longer.push_back(0);
  longer.insert(longer.end(), body.begin() + 24, body.end());  // byte count and ToolParams

  zul_msgs::msg::RPCRequest back;
  ASSERT_TRUE(Decode(type, WithHeader(longer), back));
  EXPECT_EQ(back.long_string_arg().size(), 10000u);
  EXPECT_EQ(std::string(back.long_string_arg().c_str()), std::string(10000, 'q'));
}

TEST(MsgContents, OversizedByteSequenceTravelsWhole) {
  zul_msgs::msg::RPCRequest req;
  req.raw_bytes_arg(std::vector<uint8_t>(1000003, 0xC3));
  const size_t size = zul_msgs::msg::RPCRequest::getCdrSerializedSize(req, 0);
  EXPECT_EQ(size, 104u + 1000003u + 1u);  // plus one alignment byte before ToolParams
  const Bytes b = EncodeRaw(req, Cdr::LITTLE_ENDIANNESS, size + 4);
  zul_msgs::msg::RPCRequestPubSubType type;
  zul_msgs::msg::RPCRequest back;
  ASSERT_TRUE(Decode(type, b, back));
  EXPECT_EQ(back.raw_bytes_arg().size(), 1000003u);
  EXPECT_TRUE(back == req);
}

}  // namespace
