/*
 * Supplies the typed message tests with their input: a test picks a type from TopicTypes, calls
 * Make on the matching specialization, and encodes, damages or compares the result. Make returns a
 * new message by value, so a test can call it again for a second, equal copy. Fields that are not
 * set keep their defaults, and the values that are set mostly differ from those, so a field lost
 * in a round trip breaks the equality check. A new topic type needs both a specialization and an
 * entry in the list.
 */
#pragma once
// One populated sample per topic data type, with values that exercise signs,
// extremes, empty and oversized containers. Shared by the message tests.

#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "teleop_msgs/msg/JointTeleopDataPubSubTypes.h"
#include "zul_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "zul_msgs/msg/JointCommandsPubSubTypes.h"
#include "zul_msgs/msg/MotionCommandsPubSubTypes.h"
#include "zul_msgs/msg/RPCReplyPubSubTypes.h"
#include "zul_msgs/msg/RPCRequestPubSubTypes.h"
#include "zul_msgs/msg/RealtimeStatesPubSubTypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace msgs_test {

// Declared but not defined, so a listed type without its own sample fails to compile instead of
// being tested with an empty message.
template <class PST>
struct Sample;

template <>
struct Sample<teleop_msgs::msg::JointTeleopDataPubSubType> {
  static teleop_msgs::msg::JointTeleopData Make() {
    teleop_msgs::msg::JointTeleopData d;
    d.positions({0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f});
    // Only the last of the seven is set, so an array that is cut short or shifted shows.
    d.velocities()[6] = 1e-3f;
    d.activated(true);
    d.pending_activation_sync(true);
    return d;
  }
};
// The time needs more than 32 bits and is negative, so both width and sign are tested. Six floats
// fill body bytes 0 to 23, the flag sits at 24, and padding moves the time to 32.
template <>
struct Sample<teleop_msgs::msg::CartTeleopDataPubSubType> {
  static teleop_msgs::msg::CartTeleopData Make() {
    teleop_msgs::msg::CartTeleopData d;
    d.effort_wrench({1, 2, 3, -4, -5, -6});
    d.engage(true);
    d.milliseconds_since_epoch(-1234567890123);
    return d;
  }
};
template <>
struct Sample<std_msgs::msg::BoolPubSubType> {
  static std_msgs::msg::Bool Make() {
    std_msgs::msg::Bool b;
    b.data(true);
    return b;
  }
};
template <>
struct Sample<zul_msgs::msg::RealtimeStatesPubSubType> {
  static zul_msgs::msg::RealtimeStates Make() {
    zul_msgs::msg::RealtimeStates r;
    r.system_status().program_running(true);
    // Sets all 64 bits, so a counter narrowed to 32 bits would not compare equal.
    r.system_status().timeliness_failures(std::numeric_limits<uint64_t>::max());
    r.system_status().ctrl_mode(11);
    r.gripper_states().width(0.08f);
    r.gripper_states().force(20.0f);
    // This flag is the last byte of the body, so it is what a payload cut by one byte loses.
    r.gripper_states().is_moving(true);
    return r;
  }
};
template <>
struct Sample<zul_msgs::msg::RPCRequestPubSubType> {
  static zul_msgs::msg::RPCRequest Make() {
    zul_msgs::msg::RPCRequest r;
    r.procedure_id(65535);
    r.int_args({-1, 0, 2147483647});
    r.float_args({1.5f});
    // With their closing zero these take 1, 2, 6 and 301 bytes, which need 3, 2, 2 and 3 padding
    // bytes before the next length word.
    r.string_args({"", "x", "three", std::string(300, 's')});
    // Exactly the longest text that decoding keeps; one more character would be cut and the round
    // trip would no longer be equal.
    r.long_string_arg(std::string(10000, 'L').c_str());
    // Zeros at both ends show that the bytes are carried by count and do not end at a zero as text
    // does.
    r.raw_bytes_arg({0, 1, 254, 255, 0});
    r.tool_params().name("tool");
    r.tool_params().mass(1.25f);
    r.tool_params().CoM({0.1f, 0.2f, 0.3f});
    r.tool_params().inertia()[5] = 0.01f;
    r.tool_params().tcp_location({0, 0, 0.1f, 1, 0, 0, 0});
    return r;
  }
};
template <>
struct Sample<zul_msgs::msg::RPCReplyPubSubType> {
  static zul_msgs::msg::RPCReply Make() {
    zul_msgs::msg::RPCReply r;
    // Above 2147483647, so it survives only as an unsigned 32-bit value.
    r.procedure_id(4000000000u);
    r.success(true);
    r.int_container({7});
    r.float_container({-0.0f, 3.5f});
    r.string_container({"ok", ""});
    // 1001 is one more than a multiple of four, so three padding bytes must precede the tool
    // name's length.
    r.raw_bytes_container(std::vector<uint8_t>(1001, 0x5A));
    r.tool_params().name(std::string(300, 'n'));  // longer than the size estimate
    return r;
  }
};
// Combines one oversized sequence, one of a single element and others left empty. A test must size
// its buffer from the size provider, because 150 floats alone take 600 bytes.
template <>
struct Sample<zul_msgs::msg::JointCommandsPubSubType> {
  static zul_msgs::msg::JointCommands Make() {
    zul_msgs::msg::JointCommands j;
    j.torque(std::vector<float>(150, 2.0f));  // beyond the 100 of the size estimate
    j.max_acc({9.0f});
    j.disable_gravity_comp(true);
    return j;
  }
};
template <>
struct Sample<zul_msgs::msg::CartesianCommandsPubSubType> {
  static zul_msgs::msg::CartesianCommands Make() {
    zul_msgs::msg::CartesianCommands c;
    c.pose({1, 2, 3, 0, 1, 0, 0});
    c.wrench()[2] = -10.0f;
    c.max_linear_vel(0.5f);
    // Last field of the body, so a decoder that stops early misses it.
    c.max_angular_acc(2.0f);
    return c;
  }
};
template <>
struct Sample<zul_msgs::msg::MotionCommandsPubSubType> {
  static zul_msgs::msg::MotionCommands Make() {
    zul_msgs::msg::MotionCommands m;
    m.sequence_num(123456789012345ull);
    // Seven zeros are not the same as no values: the count 7 must come back, not an empty vector.
    m.joint_commands().torque(std::vector<float>(7, 0.0f));
    m.joint_commands().position({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
    m.joint_commands().velocity(std::vector<float>(7, -1.0f));
    m.cartesian_commands().velocity()[5] = 0.25f;
    return m;
  }
};
template <>
struct Sample<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType> {
  static oxbrin_jex_msgs::msg::AllBasicStreamData Make() {
    oxbrin_jex_msgs::msg::AllBasicStreamData s;
    s.system_status().system_state(3);
    s.system_status().safety_state(-32768);
    s.system_status().safety_inputs()[0] = true;
    s.system_status().digital_inputs()[17] = true;
    s.joint().link_position(std::vector<float>(7, 0.5f));
    // Two entries beside seven in link_position: each sequence has its own count, and equal
    // lengths must not be assumed.
    s.joint().link_contact_pos({1.0f, 2.0f});
    s.cartesian().flange_pose()[3] = 1.0f;
    s.cartesian().ext_wrench_in_tcp_raw()[5] = -3.0f;
    s.server_time().sec(-1);
    s.server_time().nanosec(999999999u);
    return s;
  }
};
// With their closing zero the four texts take 301, 2, 3 and 4 bytes, which leave remainders 1, 2,
// 3 and 0 when divided by four, so every alignment case occurs.
template <>
struct Sample<oxbrin_jex_msgs::msg::EventLogPubSubType> {
  static oxbrin_jex_msgs::msg::EventLog Make() {
    oxbrin_jex_msgs::msg::EventLog e;
    e.level(7);  // outside the known levels: still carried
    e.id(-42);
    e.description(std::string(300, 'd'));
    e.consequences("c");
    e.probable_causes("pc");
    e.recommended_actions("ra!");
    return e;
  }
};
template <>
struct Sample<oxbrin_jex_msgs::msg::RPCRequestPubSubType> {
  static oxbrin_jex_msgs::msg::RPCRequest Make() {
    oxbrin_jex_msgs::msg::RPCRequest r;
    // 513 is 0x0201, two different bytes; read in the wrong byte order it would become 258.
    r.request_id(513);
    return r;
  }
};
template <>
struct Sample<oxbrin_jex_msgs::msg::RPCReplyPubSubType> {
  static oxbrin_jex_msgs::msg::RPCReply Make() {
    oxbrin_jex_msgs::msg::RPCReply r;
    r.request_id(513);
    r.success(true);
    // The empty text comes last: its length word is at 24 and its zero byte at 28, so three
    // padding bytes precede the float count at 32.
    r.string_container({"a", "bc", ""});
    r.float_container({1, 2, 3});
    return r;
  }
};

using TopicTypes =
    ::testing::Types<teleop_msgs::msg::JointTeleopDataPubSubType, teleop_msgs::msg::CartTeleopDataPubSubType,
                     std_msgs::msg::BoolPubSubType, zul_msgs::msg::RealtimeStatesPubSubType,
                     zul_msgs::msg::RPCRequestPubSubType, zul_msgs::msg::RPCReplyPubSubType,
                     zul_msgs::msg::JointCommandsPubSubType, zul_msgs::msg::CartesianCommandsPubSubType,
                     zul_msgs::msg::MotionCommandsPubSubType, oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType,
                     oxbrin_jex_msgs::msg::EventLogPubSubType, oxbrin_jex_msgs::msg::RPCRequestPubSubType,
                     oxbrin_jex_msgs::msg::RPCReplyPubSubType>;

}  // namespace msgs_test
