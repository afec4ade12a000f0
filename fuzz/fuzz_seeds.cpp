// Writes a small seed corpus for every harness into <dir>/<harness>/: encoded
// samples of each topic type in both byte orders, well-formed and corrupted
// robot replies, stream samples, and value texts in each of the forms the
// robot sends. fuzz/corpus/ holds the same seeds, committed (regenerate them
// with this program when a message or a reader changes).
//
//   fuzz_seeds <dir>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oxbrin_jex_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/EventLogPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCReplyPubSubTypes.h"
#include "oxbrin_jex_msgs/msg/RPCRequestPubSubTypes.h"
#include "robot/services/crc32.h"
#include "robot/wire.h"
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

namespace fs = std::filesystem;
namespace wire = oxbrin::wire;
using Bytes = std::vector<char>;

namespace {

// Set once by main before any seed function runs; each output path is built on it.
fs::path g_root;

// Creates the harness directory when needed and replaces a file of the same name, so the program
// can be run again on an existing corpus. Binary mode keeps newline bytes in encoded samples from
// being translated on platforms that do so.
void Write(const std::string& harness, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / harness;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stores the characters alone, without a terminating zero, since the harness takes the length from
// the input size.
void WriteText(const std::string& harness, const std::string& name, const std::string& text) {
  Write(harness, name, Bytes(text.begin(), text.end()));
}

// Produces what a DDS payload holds: the 4-byte encapsulation header, then the message body in the
// chosen byte order.
template <class Msg>
Bytes Encode(const Msg& msg, eprosima::fastcdr::Cdr::Endianness order) {
  // Room for the body, the 4 header bytes and 8 spare ones. The buffer is fixed while cdr writes
  // into it, so it must not be resized before the encoding is finished.
  Bytes buf(Msg::getCdrSerializedSize(msg) + 4 + 8, 0);
  eprosima::fastcdr::FastBuffer fb(buf.data(), buf.size());
  eprosima::fastcdr::Cdr cdr(fb, order, eprosima::fastcdr::Cdr::DDS_CDR);
  // Has to come before the body: the header tells the decoder which byte order follows.
  cdr.serialize_encapsulation();
  msg.serialize(cdr);
  // Cuts off the unused tail, so the seed ends where the message ends. A one-byte body would start
  // with a buffer of 13 bytes and end with 5.
  buf.resize(cdr.getSerializedDataLength());
  return buf;
}

// One message in both byte orders.
template <class Msg>
void Sample(const std::string& harness, const std::string& name, const Msg& msg) {
  // The suffix keeps the two encodings apart: "filled" becomes filled_le and filled_be.
  Write(harness, name + "_le", Encode(msg, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS));
  Write(harness, name + "_be", Encode(msg, eprosima::fastcdr::Cdr::BIG_ENDIANNESS));
}

// Writes the sample of a freshly constructed message. The directory name is put together from pkg
// and type, so both must match the name of the harness that is to read it.
template <class Msg>
void Default(const std::string& pkg, const std::string& type) {
  Sample("fuzz_msg_" + pkg + "_" + type, "default", Msg());
}

// The types in the first block get only a default sample. Those further down also get a filled
// one, whose non-empty sequences and strings lead the fuzzer into the element decoding that an
// empty message does not reach.
void MessageSeeds() {
  Default<teleop_msgs::msg::JointTeleopData>("teleop_msgs", "JointTeleopData");
  Default<teleop_msgs::msg::CartTeleopData>("teleop_msgs", "CartTeleopData");
  Default<std_msgs::msg::Bool>("std_msgs", "Bool");
  Default<zul_msgs::msg::SystemStatus>("zul_msgs", "SystemStatus");
  Default<zul_msgs::msg::GripperStates>("zul_msgs", "GripperStates");
  Default<zul_msgs::msg::RealtimeStates>("zul_msgs", "RealtimeStates");
  Default<zul_msgs::msg::CartesianCommands>("zul_msgs", "CartesianCommands");

  zul_msgs::msg::RPCRequest req;
  req.procedure_id(wire::proc::kDeviceParamValue);
  // The lists differ in length and element type, and include a negative int and a very large
  // negative float, so the length prefixes and the values are both varied.
  req.int_args({1, -2});
  req.float_args({0.5f, -1e30f});
  req.string_args({"gripper", "width"});
  req.long_string_arg("MoveL(target = 0.1 0.2 0.3 0 0 0 WORLD WORLD)");
  req.raw_bytes_arg({1, 2, 3, 4, 5});
  req.tool_params().name("flange");
  req.tool_params().mass(0.7f);
  Sample("fuzz_msg_zul_msgs_RPCRequest", "default", zul_msgs::msg::RPCRequest());
  Sample("fuzz_msg_zul_msgs_RPCRequest", "filled", req);

  zul_msgs::msg::RPCReply rep;
  rep.procedure_id(wire::proc::kRobotInfo);
  rep.success(true);
  // The counts agree with the floats: 0 + 7 = 7 joints and 4 * 7 = 28 limits.
  rep.int_container({0, 7, 7, 1});
  rep.float_container(std::vector<float>(28, 1.5f));
  rep.string_container({"Tolva4"});
  rep.raw_bytes_container({9, 8, 7});
  Sample("fuzz_msg_zul_msgs_RPCReply", "default", zul_msgs::msg::RPCReply());
  Sample("fuzz_msg_zul_msgs_RPCReply", "filled", rep);

  zul_msgs::msg::JointCommands jc;
  jc.position(std::vector<float>(7, 0.1f));
  jc.velocity(std::vector<float>(7, 0.0f));
  jc.disable_gravity_comp(true);
  Sample("fuzz_msg_zul_msgs_JointCommands", "default", zul_msgs::msg::JointCommands());
  Sample("fuzz_msg_zul_msgs_JointCommands", "filled", jc);
  zul_msgs::msg::MotionCommands mc;
  mc.sequence_num(12345);
  // The filled joint commands are used a second time, nested in the larger message, so jc must be
  // complete before this line.
  mc.joint_commands(jc);
  mc.cartesian_commands().pose({0.5f, 0, 0.3f, 1, 0, 0, 0});
  Sample("fuzz_msg_zul_msgs_MotionCommands", "default", zul_msgs::msg::MotionCommands());
  Sample("fuzz_msg_zul_msgs_MotionCommands", "filled", mc);

  oxbrin_jex_msgs::msg::AllBasicStreamData all;
  all.system_status().system_state(3);
  all.system_status().safety_state(-1);
  // The lists have different lengths on purpose of the format: seven joint values here, three
  // contact forces below, and the lists not set stay empty.
  all.joint().link_position(std::vector<float>(7, 0.2f));
  all.joint().torque(std::vector<float>(7, -1.0f));
  all.joint().link_contact_force({1, 2, 3});
  all.cartesian().tcp_pose({0.4f, 0, 0.5f, 0, 1, 0, 0});
  all.server_time().sec(100);
  all.server_time().nanosec(5);
  Sample("fuzz_msg_oxbrin_jex_msgs_AllBasicStreamData", "default",
         oxbrin_jex_msgs::msg::AllBasicStreamData());
  Sample("fuzz_msg_oxbrin_jex_msgs_AllBasicStreamData", "filled", all);

  oxbrin_jex_msgs::msg::EventLog ev;
  ev.level(2);
  ev.id(1001);
  ev.description("Joint 3 overheated");
  ev.consequences("Stopped");
  ev.probable_causes("");
  ev.recommended_actions("Let it cool");
  Sample("fuzz_msg_oxbrin_jex_msgs_EventLog", "default", oxbrin_jex_msgs::msg::EventLog());
  Sample("fuzz_msg_oxbrin_jex_msgs_EventLog", "filled", ev);

  oxbrin_jex_msgs::msg::RPCRequest jreq;
  jreq.request_id(wire::jex::kPlanInfo);
  Sample("fuzz_msg_oxbrin_jex_msgs_RPCRequest", "filled", jreq);
  oxbrin_jex_msgs::msg::RPCReply jrep;
  jrep.request_id(wire::jex::kPlanInfo);
  jrep.success(true);
  // Eight strings with numbers in the last two places, the same layout as the plan seeds in
  // DataKitReplySeeds.
  jrep.string_container({"a", "b", "c", "d", "e", "f", "0.5", "1"});
  jrep.float_container({0, 1, 2, 3, 4, 5, 6, 7});
  Sample("fuzz_msg_oxbrin_jex_msgs_RPCReply", "default", oxbrin_jex_msgs::msg::RPCReply());
  Sample("fuzz_msg_oxbrin_jex_msgs_RPCReply", "filled", jrep);
}

// Each reply here is meant for one reader of fuzz_robot_replies, although that harness passes it
// to all of them. Well-formed replies stand beside ones that miss a rule by a single step, so that
// mutation starts on both sides of the check.
void ReplySeeds() {
  const std::string h = "fuzz_robot_replies";
  zul_msgs::msg::RPCReply info;
  info.procedure_id(wire::proc::kRobotInfo);
  info.success(true);
  // 2 + 7 = 9 joints, hence 4 * 9 = 36 limits. The loop gives each a different value, from 0.1 to
  // 3.6, so a limit taken from the wrong place shows.
  info.int_container({2, 7, 9, 1});
  std::vector<float> limits;
  for (int i = 0; i < 36; ++i) limits.push_back(0.1f * static_cast<float>(i + 1));
  info.float_container(limits);
  info.string_container({"Tolva4 information"});
  Sample(h, "robot_info", info);
  info.int_container({0, 7, 7, 0});
  // Seven joints need 28 floats.
  info.float_container(std::vector<float>(27, 1.0f));  // one short
  Sample(h, "robot_info_short", info);

  zul_msgs::msg::RPCReply file;
  file.procedure_id(wire::proc::kFile);
  file.success(true);
  const std::vector<uint8_t> content = {'<', 'r', 'o', 'b', 'o', 't', '/', '>'};
  file.raw_bytes_container(content);
  // The checksum is computed from the same bytes that go into the reply, so changing the content
  // keeps the seed valid. The cast only fits the bits into the signed field; CheckFile casts them
  // back.
  file.int_container({static_cast<int32_t>(oxbrin::zul_impl::Crc32(content.data(), content.size()))});
  file.string_container({"robot.urdf"});
  Sample(h, "file", file);

  // Starts a successful reply with the given procedure number and empty containers; each case
  // below fills just what its reader looks at.
  auto reply = [](uint16_t id) {
    zul_msgs::msg::RPCReply r;
    r.procedure_id(id);
    r.success(true);
    return r;
  };
  zul_msgs::msg::RPCReply status = reply(wire::proc::kDeviceStatus);
  status.int_container({1, 0});
  Sample(h, "device_status", status);
  zul_msgs::msg::RPCReply pose = reply(wire::proc::kWorkCoordPose);
  pose.float_container({0.1f, 0.2f, 0.3f, 1, 0, 0, 0});
  Sample(h, "work_coord_pose", pose);
  zul_msgs::msg::RPCReply reach = reply(wire::proc::kReachability);
  // One int and seven floats: accepted when the caller's seed has seven joints, refused for eight.
  // CheckReachability tries both.
  reach.int_container({1});
  reach.float_container({0, -0.5f, 0, 1.2f, 0, 0.7f, 0});
  Sample(h, "reachability", reach);
  zul_msgs::msg::RPCReply param = reply(wire::proc::kDeviceParamValue);
  // More than one float, so the parameter is read as a list of doubles.
  param.float_container({0.01f, 0.05f, 0.1f});
  Sample(h, "device_param_floats", param);
  // The floats must be emptied first, because they take precedence over strings and the text would
  // otherwise not be read as the value.
  param.float_container({});
  param.string_container({"Simulated gripper"});
  Sample(h, "device_param_text", param);
  param.string_container({});
  // A device parameter may carry at most one int, so this reply is the refused case.
  param.int_container({3, 4});
  Sample(h, "device_param_ints", param);
  zul_msgs::msg::RPCReply tool = reply(wire::proc::kNamedTool);
  tool.tool_params().name("Gripper");
  tool.tool_params().mass(0.9f);
  tool.tool_params().CoM({0, 0, 0.05f});
  tool.tool_params().tcp_location({0, 0, 0.15f, 1, 0, 0, 0});
  Sample(h, "tool", tool);
}

// Starts from one well-formed plan reply and changes it in place, so the order of the steps
// matters: each seed is the previous state with one more edit.
void DataKitReplySeeds() {
  const std::string h = "fuzz_data_kit_replies";
  oxbrin_jex_msgs::msg::RPCReply plan;
  plan.request_id(wire::jex::kPlanInfo);
  plan.success(true);
  plan.string_container({"PLAN-Home", "MainNode", "rootNode::MainNode", "", "", "", "0.25", "1"});
  Sample(h, "plan_info", plan);
  // Entry 6 held the number 0.25; now it is text that cannot be converted.
  plan.string_container()[6] = "abc";
  Sample(h, "plan_info_not_a_number", plan);
  // Entry 6 is made a valid number again, so that entry 7 alone is at fault: 99999999999 is beyond
  // the 32-bit maximum of 2147483647.
  plan.string_container()[6] = "0.5";
  plan.string_container()[7] = "99999999999";
  Sample(h, "plan_info_out_of_range", plan);
  // Drops the out-of-range entry 7 and leaves seven strings, one fewer than the well-formed reply.
  plan.string_container().pop_back();
  Sample(h, "plan_info_seven", plan);
  oxbrin_jex_msgs::msg::RPCReply manip;
  manip.request_id(wire::jex::kManipulability);
  manip.success(true);
  manip.float_container({0, 0, 0.12f, 0.3f, 0.5f, 0.8f, 0.6f, 0.7f});
  Sample(h, "manipulability", manip);
}

void StreamSeeds() {
  const std::string h = "fuzz_robot_states";
  oxbrin_jex_msgs::msg::AllBasicStreamData all;
  all.server_time().sec(100);
  all.server_time().nanosec(5);
  auto& j = all.joint();
  // The pointers refer to the lists inside the sample, so the assignment fills the message itself.
  // All ten joint lists get the same seven values.
  for (auto* v : {&j.link_position(), &j.motor_position(), &j.link_velocity(), &j.motor_velocity(),
                  &j.torque(), &j.torque_dot(), &j.torque_ext(), &j.torque_interact(),
                  &j.torque_des(), &j.temperature()}) {
    *v = std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f};
  }
  // A reference into the sample, like j above: changes made through either after the first Sample
  // call show up in the next one.
  auto& c = all.cartesian();
  c.tcp_pose({0.4f, 0, 0.5f, 0, 1, 0, 0});
  c.flange_pose({0.4f, 0, 0.6f, 0, 1, 0, 0});
  // The force part has length sqrt(1 + 4 + 9), about 3.74, which the rotation into world must
  // keep. The raw wrench differs in its first entry, so mixing up the two would show.
  c.ext_wrench_in_tcp({1, -2, 3, 0.1f, -0.2f, 0.3f});
  c.ext_wrench_in_tcp_raw({1.5f, -2, 3, 0.1f, -0.2f, 0.3f});
  Sample(h, "seven_joints", all);
  // With all four orientation entries zero, the squared norm is 0 and the harness expects the
  // world wrench to equal the TCP wrench.
  c.tcp_pose({0, 0, 0, 0, 0, 0, 0});
  // Two lists shrink to six values while the other eight keep seven, so a reader that applies one
  // joint count to every list is caught.
  for (auto* v : {&j.link_position(), &j.torque_des()}) v->resize(6);
  Sample(h, "zero_orientation", all);
  Sample(h, "default", oxbrin_jex_msgs::msg::AllBasicStreamData());
}

void TextSeeds() {
  const std::string h = "fuzz_param_value";
  // Single numbers, words, lists and coordinates come first, then "name = value" lines, which the
  // harness also splits at newlines into reply lines. The last two are numbers out of range: 1e400
  // is past the largest double, about 1.8e308.
  const char* texts[] = {
      "1", "-42", "2.5", "-1.5e-3", "flange", "1 2 3", "0.5 1 -2.25", "a b c",
      "0.1 0.2 0.3 0 0 0 WORLD WORLD 0 0 0 0 0 0 0 0 0 0 0 0 0",
      ("0.1 0.2 0.3 0 0 0 WORK wc1 1 2 3 4 5 6 7 0 0 0 0 0 0 "
       "0.4 0.5 0.6 0 0 90 TRAJ START 1 2 3 4 5 6 7 1 2 3 4 5 6"),
      "reachedTarget = 1\ntimePeriod = 0.25\nname = flange",
      "pos = 1 2 3 4 5 6 7 0 0 0 0 0 0",
      "99999999999", "1e400",
  };
  int i = 0;
  // Files are numbered by position, text0 to text13, so a text inserted in the middle renames all
  // that follow. Append new ones at the end.
  for (const char* t : texts) WriteText(h, "text" + std::to_string(i++), t);
}

// Requests to the simulated box: a channel byte (0 operations, 1 data kit),
// then the request payload; every procedure number once, some with arguments.
void SimSeeds() {
  const std::string h = "fuzz_sim_requests";
  // Takes the payload by value and puts the channel in front, so the encapsulation header starts
  // at offset 1 and the channel byte has to be removed before decoding.
  auto with_channel = [](char channel, Bytes payload) {
    payload.insert(payload.begin(), channel);
    return payload;
  };
  // Every procedure number up to the highest the client sends, and some past it.
  for (uint16_t id = 0; id <= wire::proc::kPassiveForceControl + 2; ++id) {
    zul_msgs::msg::RPCRequest req;
    req.procedure_id(id);
    // Arguments rotate with the number: 3 has none, 4 has a single int, 5 has seven floats and a
    // name, 6 has none again.
    if (id % 3 == 1) req.int_args({1});
    if (id % 3 == 2) {
      req.float_args(std::vector<float>(7, 0.1f));
      req.string_args({"Flange"});
    }
    Write(h, "ops_" + std::to_string(id),
          with_channel(0, Encode(req, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS)));
  }
  // The requests of the data kit carry only their number. As above, the loop runs a few numbers
  // past the highest known one, so that unknown requests are covered too.
  for (uint16_t id = 0; id <= wire::jex::kManipulability + 4; ++id) {
    oxbrin_jex_msgs::msg::RPCRequest req;
    req.request_id(id);
    Write(h, "data_" + std::to_string(id),
          with_channel(1, Encode(req, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  // Must be set before the calls below, which all write under it. The calls do not depend on one
  // another, so their order is free.
  g_root = argv[1];
  MessageSeeds();
  ReplySeeds();
  DataKitReplySeeds();
  StreamSeeds();
  TextSeeds();
  SimSeeds();
  return 0;
}
