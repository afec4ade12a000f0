// Type names, sizes and flags of every generated message type.

#include "builtin_interfaces/msg/Time.h"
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
#include "zul_msgs/msg/ToolParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using eprosima::fastdds::dds::TopicDataType;

// One row of the table that the first test walks through. The two function members keep the
// concrete message type usable after the template that knew it has returned, so a single loop can
// check unrelated types in the same way.
struct TopicRow {
  std::string name;  // DDS type name
  size_t max_body;   // maximum body size from alignment 0
  // The body rounded up to a multiple of 4, plus 4 bytes for the encapsulation header in front of
  // it: a body of 58 gives 60 + 4 = 64, a body of 1 gives 4 + 4 = 8.
  uint32_t type_size;
  // One flag serves three expectations because they agree for every row here. A type for which
  // they differ would need separate columns.
  bool fixed;  // is_bounded, is_plain, construct_sample in place
  std::function<std::unique_ptr<TopicDataType>()> make;
  std::function<size_t(size_t)> max_from;  // the message's getMaxCdrSerializedSize
};

// PST is a type support class, and PST::type is the message it handles. The sizes are passed in by
// hand, not computed from PST, so that a changed layout in the generated code shows up as a
// mismatch.
template <class PST>
TopicRow Row(const char* name, size_t max_body, uint32_t type_size, bool fixed) {
  // The lambdas capture nothing: PST is compiled into them. Each call of the first one returns a
  // new object owned by the caller.
  return {name, max_body, type_size, fixed, [] { return std::unique_ptr<TopicDataType>(new PST()); },
          [](size_t a) { return PST::type::getMaxCdrSerializedSize(a); }};
}

// DDS endpoints match by type name, so the dds_ part and the closing underscore belong to the
// contract with the other side. A new topic type needs a row here to get the checks of the first
// test.
std::vector<TopicRow> TopicTable() {
  return {
      Row<teleop_msgs::msg::JointTeleopDataPubSubType>("teleop_msgs::msg::dds_::JointTeleopData_", 58, 64, true),
      Row<teleop_msgs::msg::CartTeleopDataPubSubType>("teleop_msgs::msg::dds_::CartTeleopData_", 40, 44, true),
      Row<std_msgs::msg::BoolPubSubType>("std_msgs::msg::dds_::Bool_", 1, 8, true),
      Row<zul_msgs::msg::SystemStatusPubSubType>("zul_msgs::msg::dds_::SystemStatus_", 18, 24, true),
      Row<zul_msgs::msg::GripperStatesPubSubType>("zul_msgs::msg::dds_::GripperStates_", 9, 16, true),
      Row<zul_msgs::msg::RealtimeStatesPubSubType>("zul_msgs::msg::dds_::RealtimeStates_", 29, 36, true),
      Row<zul_msgs::msg::RPCRequestPubSubType>("zul_msgs::msg::dds_::RPCRequest_", 1037156, 1037160, false),
      Row<zul_msgs::msg::RPCReplyPubSubType>("zul_msgs::msg::dds_::RPCReply_", 1027152, 1027156, false),
      Row<zul_msgs::msg::JointCommandsPubSubType>("zul_msgs::msg::dds_::JointCommands_", 2426, 2432, false),
      Row<zul_msgs::msg::CartesianCommandsPubSubType>("zul_msgs::msg::dds_::CartesianCommands_", 116, 120, true),
      Row<zul_msgs::msg::MotionCommandsPubSubType>("zul_msgs::msg::dds_::MotionCommands_", 2552, 2556, false),
      Row<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>("oxbrin_jex_msgs::msg::dds_::AllBasicStreamData_",
                                                              5040, 5044, false),
      Row<oxbrin_jex_msgs::msg::EventLogPubSubType>("oxbrin_jex_msgs::msg::dds_::EventLog_", 1048, 1052, false),
      Row<oxbrin_jex_msgs::msg::RPCRequestPubSubType>("oxbrin_jex_msgs::msg::dds_::RPCRequest_", 2, 8, true),
      Row<oxbrin_jex_msgs::msg::RPCReplyPubSubType>("oxbrin_jex_msgs::msg::dds_::RPCReply_", 26412, 26416, false),
  };
}

TEST(MsgTypeTable, NamesSizesAndFlagsOfEveryTopicType) {
  for (const TopicRow& row : TopicTable()) {
    // All rows share the same assertions, so a failure has to carry the row's name to be
    // traceable.
    SCOPED_TRACE(row.name);
    auto type = row.make();
    EXPECT_EQ(std::string(type->getName()), row.name);
    EXPECT_EQ(row.max_from(0), row.max_body);
    EXPECT_EQ(type->m_typeSize, row.type_size);
    EXPECT_FALSE(type->m_isGetKeyDefined);
    EXPECT_EQ(type->is_bounded(), row.fixed);
    EXPECT_EQ(type->is_plain(), row.fixed);

    // construct_sample: in place for fixed-size messages, untouched otherwise.
    std::vector<unsigned char> mem(row.type_size + 64, 0xA5);
    // The 0xA5 fill makes a write visible when the type refuses to build in place. The 64 spare
    // bytes are needed because type_size counts encoded bytes, while the message object in memory
    // may take more.
    const bool built = type->construct_sample(mem.data());
    EXPECT_EQ(built, row.fixed);
    if (built) {
      void* fresh = type->createData();
      std::vector<unsigned char> scratch(row.type_size + 64, 0);
      // A zeroed sample in place encodes exactly like a fresh default one.
      eprosima::fastrtps::rtps::SerializedPayload_t a(row.type_size), b(row.type_size);
      // The two samples are compared through their encoded form, since padding inside the C++
      // objects may hold different bytes even when all fields agree.
      ASSERT_TRUE(type->serialize(mem.data(), &a));
      ASSERT_TRUE(type->serialize(fresh, &b));
      // This must stop the test on a mismatch: the memcmp below reads a.length bytes from both
      // payloads.
      ASSERT_EQ(a.length, b.length);
      EXPECT_EQ(std::memcmp(a.data, b.data, a.length), 0);
      type->deleteData(fresh);
    } else {
      EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](unsigned char c) { return c == 0xA5; }));
    }

    // No key: getKey refuses and leaves the handle alone.
    void* sample = type->createData();
    eprosima::fastrtps::rtps::InstanceHandle_t handle;
    // A handle starts out as zeros, so a nonzero marker is needed to tell an untouched handle from
    // one that was cleared.
    handle.value[0] = 0x42;
    EXPECT_FALSE(type->getKey(sample, &handle, true));
    EXPECT_EQ(handle.value[0], 0x42);
    type->deleteData(sample);
    type->deleteData(nullptr);  // must be harmless
  }
}

// These four kinds of part travel inside other messages and have no row in TopicTable, so only
// their size is checked. Time, the jex SystemStatus, BasicJointData and BasicCartesianData add up
// to 8 + 30 + 4848 + 152 = 5038, just under the 5040 listed for AllBasicStreamData.
TEST(MsgTypeTable, NestedOnlyTypesHaveTheirMaximumSizes) {
  EXPECT_EQ(builtin_interfaces::msg::Time::getMaxCdrSerializedSize(0), 8u);
  EXPECT_EQ(zul_msgs::msg::ToolParams::getMaxCdrSerializedSize(0), 328u);
  EXPECT_EQ(oxbrin_jex_msgs::msg::SystemStatus::getMaxCdrSerializedSize(0), 30u);
  EXPECT_EQ(oxbrin_jex_msgs::msg::BasicJointData::getMaxCdrSerializedSize(0), 4848u);
  EXPECT_EQ(oxbrin_jex_msgs::msg::BasicCartesianData::getMaxCdrSerializedSize(0), 152u);
}

// The argument is the position at which the message begins, and the result counts the bytes from
// there on, padding included. A message nested in another one seldom begins at 0, so an error here
// would make the enclosing maximum wrong.
TEST(MsgTypeTable, MaximumSizeFromUnalignedPositions) {
  struct Case {
    const char* what;
    std::function<size_t(size_t)> max_from;
    size_t from;
    size_t expected;
  };
  // JointTeleopData from 1 needs 3 bytes of padding before its 58, hence 61. CartTeleopData
  // behaves differently: start plus size is 40 for the starts 1, 2 and 3, as the shift disappears
  // in padding it has anyway, but 48 for start 5. Bool needs no alignment, so its size stays 1
  // wherever it begins.
  const std::vector<Case> cases = {
      {"JointTeleopData", teleop_msgs::msg::JointTeleopData::getMaxCdrSerializedSize, 1, 61},
      {"JointTeleopData", teleop_msgs::msg::JointTeleopData::getMaxCdrSerializedSize, 2, 60},
      {"JointTeleopData", teleop_msgs::msg::JointTeleopData::getMaxCdrSerializedSize, 3, 59},
      {"CartTeleopData", teleop_msgs::msg::CartTeleopData::getMaxCdrSerializedSize, 1, 39},
      {"CartTeleopData", teleop_msgs::msg::CartTeleopData::getMaxCdrSerializedSize, 2, 38},
      {"CartTeleopData", teleop_msgs::msg::CartTeleopData::getMaxCdrSerializedSize, 3, 37},
      {"CartTeleopData", teleop_msgs::msg::CartTeleopData::getMaxCdrSerializedSize, 5, 43},
      {"Bool", std_msgs::msg::Bool::getMaxCdrSerializedSize, 3, 1},
      {"Time", builtin_interfaces::msg::Time::getMaxCdrSerializedSize, 1, 11},
      {"zul SystemStatus", zul_msgs::msg::SystemStatus::getMaxCdrSerializedSize, 1, 17},
      {"zul SystemStatus", zul_msgs::msg::SystemStatus::getMaxCdrSerializedSize, 4, 14},
      {"RealtimeStates", zul_msgs::msg::RealtimeStates::getMaxCdrSerializedSize, 4, 25},
      {"JointCommands", zul_msgs::msg::JointCommands::getMaxCdrSerializedSize, 1, 2429},
      {"MotionCommands", zul_msgs::msg::MotionCommands::getMaxCdrSerializedSize, 4, 2556},
      {"EventLog", oxbrin_jex_msgs::msg::EventLog::getMaxCdrSerializedSize, 2, 1046},
      {"jex SystemStatus", oxbrin_jex_msgs::msg::SystemStatus::getMaxCdrSerializedSize, 1, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.max_from(c.from), c.expected) << c.what << " from " << c.from;
  }
}

// For a message without a key, the key size helper hands back the start position it was given, so
// 7 gives 7 and not 0. Code that reads the result as a plain size has to check isKeyDefined first.
TEST(MsgTypeTable, KeyHelpersDescribeNoKey) {
  EXPECT_FALSE(zul_msgs::msg::MotionCommands::isKeyDefined());
  EXPECT_EQ(zul_msgs::msg::MotionCommands::getKeyMaxCdrSerializedSize(0), 0u);
  EXPECT_EQ(zul_msgs::msg::MotionCommands::getKeyMaxCdrSerializedSize(7), 7u);
  zul_msgs::msg::MotionCommandsPubSubType type;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(type.m_keyBuffer[i], 0) << i;
}

// Receivers can rely on a default message holding zeros and empty containers. A default tool
// therefore has an all-zero quaternion, which is no valid rotation and must be filled in before
// use.
TEST(MsgDefaults, EveryFieldStartsAtZero) {
  zul_msgs::msg::RPCRequest req;
  EXPECT_EQ(req.procedure_id(), 0);
  EXPECT_TRUE(req.int_args().empty());
  EXPECT_TRUE(req.string_args().empty());
  EXPECT_EQ(req.long_string_arg().size(), 0u);
  EXPECT_TRUE(req.raw_bytes_arg().empty());
  EXPECT_EQ(req.tool_params().mass(), 0.0f);
  EXPECT_EQ(req.tool_params().tcp_location()[3], 0.0f);  // the quaternion's w too

  oxbrin_jex_msgs::msg::AllBasicStreamData s;
  // High indexes are read here and below because an array that is only partly initialized could
  // still show zero at its front.
  EXPECT_FALSE(s.system_status().digital_inputs()[17]);
  EXPECT_TRUE(s.joint().link_contact_pos().empty());
  EXPECT_EQ(s.cartesian().ext_wrench_in_tcp_raw()[5], 0.0f);
  EXPECT_EQ(s.server_time().nanosec(), 0u);
}

// Equality goes by float value, not by bytes, and reaches into the nested joint_commands. Both ==
// and != are exercised, since EXPECT_EQ uses the one and EXPECT_NE the other.
TEST(MsgComparison, FloatEqualityNaNAndSignedZero) {
  zul_msgs::msg::MotionCommands a;
  a.joint_commands().position() = {0.0f, 1.0f};
  zul_msgs::msg::MotionCommands b = a;
  EXPECT_EQ(a, b);
  b.joint_commands().position()[0] = -0.0f;
  EXPECT_EQ(a, b);  // 0.0 == -0.0
  b.joint_commands().position()[1] = std::numeric_limits<float>::quiet_NaN();
  zul_msgs::msg::MotionCommands c = b;
  // A consequence for callers: comparing two messages to detect a change reports one every time
  // while a NaN is present.
  EXPECT_NE(b, c);  // a NaN is unequal even to its exact copy

  oxbrin_jex_msgs::msg::EventLog e1, e2;
  e2.id(1);
  EXPECT_NE(e1, e2);

  oxbrin_jex_msgs::msg::AllBasicStreamData s1, s2;
  s2.server_time().nanosec(1);
  EXPECT_NE(s1, s2);
}

TEST(MsgComparison, LongTextComparesUpToItsFirstZero) {
  zul_msgs::msg::RPCRequest a, b;
  a.long_string_arg("abc");
  // The explicit length 7 keeps the zero and the text behind it in the std::string. c_str() then
  // passes a bare pointer, which carries no length.
  b.long_string_arg(std::string("abc\0def", 7).c_str());
  EXPECT_EQ(a, b);
  b.long_string_arg("abd");
  EXPECT_NE(a, b);
}

// The value travels from r to copy, to moved, to assigned, and each stage is compared with r,
// which is not modified after it is filled. A field left out of one of these operations breaks the
// comparison at that stage.
TEST(MsgComparison, CopyAndMoveKeepEveryField) {
  zul_msgs::msg::RPCReply r;
  r.procedure_id(70000);
  r.success(true);
  r.string_container({"x", "yz"});
  r.raw_bytes_container(std::vector<uint8_t>(10, 7));
  r.tool_params().name("gripper");
  zul_msgs::msg::RPCReply copy(r);
  EXPECT_EQ(copy, r);
  // From here on copy is not read again, because its contents after the move are unspecified.
  zul_msgs::msg::RPCReply moved(std::move(copy));
  EXPECT_EQ(moved, r);
  zul_msgs::msg::RPCReply assigned;
  assigned = moved;
  EXPECT_EQ(assigned, r);
}

}  // namespace
