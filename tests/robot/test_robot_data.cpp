// Robot client pieces that need no robot: serial numbers, robot-information
// replies and their completion, file checks, the long text field, the world
// wrench rotation and the constant tables.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/services/crc32.h"
#include "robot/services/jex_data_stream.h"
#include "robot/services/operations_rpc.h"
#include "robot/types.h"
#include "robot/wire.h"
#include "robot_test_util.h"

namespace oxbrin {
namespace {

using zul::RobotInfo;
using zul_impl::ParseRobotInfoReply;

using test::kLoopback;
using test::ThrownText;

// ---------------------------------------------------------------- serials

TEST(SerialNumber, NormalisesSeparatorAndSpaces) {
  // prefix is whatever stands before the separator once spaces are gone, and it may be empty:
  // "-NNN" still parses, so it is left to the later model check to refuse it.
  struct Case {
    const char* given;
    const char* normalised;
    const char* prefix;
  };
  // Spaces go wherever they stand, inside the parts too: "Tol va4s_N NN" loses both spaces, then
  // its underscore becomes a dash, which gives "Tolva4s-NNN".
  const Case cases[] = {
      {"Tolva4s-NNN", "Tolva4s-NNN", "Tolva4s"},
      {"Tolva4s_NNN", "Tolva4s-NNN", "Tolva4s"},
      {" Tolva4s - NNN ", "Tolva4s-NNN", "Tolva4s"},
      {"Tol va4s_N NN", "Tolva4s-NNN", "Tolva4s"},
      {"Tolva4s\t-NNN", "Tolva4s\t-NNN", "Tolva4s\t"},  // tabs are not removed
      {"-NNN", "-NNN", ""},
  };
  for (const Case& c : cases) {
    const zul::SerialNumber sn = zul::ParseSerialNumber(c.given);
    EXPECT_EQ(sn.normalised, c.normalised) << c.given;
    EXPECT_EQ(sn.prefix, c.prefix) << c.given;
  }
  // The suffix goes the other way, from the normalised dash back to an underscore.
  EXPECT_EQ(zul::TopicSuffix("Tolva4s-NNN"), "Tolva4s_NNN");
}

TEST(SerialNumber, ConstructorRejectsBadFormatQuotingTheGivenText) {
  // Exactly one separator is needed, and dash and underscore count alike, so "Tolva4s-N_NN" has
  // two. A space is no separator: " Tolva4s NNN " has none, and the message must show it with its
  // spaces still in place.
  for (const std::string sn : {"Tolva4s--NNN", "Tolva4s__NNN", "Tolva4s-N_NN", "Tolva4sNNN", "",
                               " Tolva4s NNN "}) {
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { zul::Robot robot(sn, kLoopback); }),
              "[oxbrin::zul::Robot] Format of the provided robot serial number [" + sn +
                  "] is invalid");
  }
}

TEST(SerialNumber, ConstructorRejectsUnsupportedModelBeforeAnyNetworkActivity) {
  struct Case {
    const char* given;
    const char* prefix;
  };
  // These all pass the format check and fail on the prefix. The comparison is case-sensitive
  // ("tolva4"), "_1" arrives with an empty prefix, and "Tolva5 - 1" is quoted without its space
  // because the prefix comes from the normalised text.
  for (const Case c : {Case{"tolva4-1", "tolva4"}, Case{"Unknown-1", "Unknown"},
                       Case{"_1", ""}, Case{"Tolva5 - 1", "Tolva5"}}) {
    EXPECT_EQ(ThrownText<std::logic_error>([&] { zul::Robot robot(c.given, kLoopback); }),
              std::string("[oxbrin::zul::Robot] Robot model [") + c.prefix + "] is not supported");
  }
}

// ------------------------------------------------------- robot information

zul_msgs::msg::RPCReply InfoReply(std::vector<int32_t> ints, std::size_t floats, float value = 1.f) {
  // The ints are read as DoF_e, DoF_m, DoF and the sensor flag, the floats as four blocks of DoF
  // values. The float count is a separate argument so that a test can make it disagree with the
  // ints.
  zul_msgs::msg::RPCReply reply;
  reply.procedure_id(wire::proc::kRobotInfo);
  reply.success(true);
  reply.string_container({"info"});
  reply.int_container(ints);
  reply.float_container(std::vector<float>(floats, value));
  return reply;
}

TEST(RobotInfoReply, FillsCountsAndLimitBlocksUpperFirst) {
  auto reply = InfoReply({1, 2, 3, 1}, 12);
  // Each value is its index plus one, so a block read from the wrong offset shows at once. With
  // DoF 3 the third block starts at index 2 x 3 = 6 and must therefore begin with 7.
  for (std::size_t i = 0; i < 12; ++i) reply.float_container()[i] = static_cast<float>(i + 1);
  RobotInfo info;
  ASSERT_EQ(ParseRobotInfoReply(reply, info).value, kGeneralOK);
  EXPECT_EQ(info.info_text, "info");
  EXPECT_EQ(info.DoF_e, 1u);
  EXPECT_EQ(info.DoF_m, 2u);
  EXPECT_EQ(info.DoF, 3u);
  EXPECT_TRUE(info.ft_sensor_fitted);
  EXPECT_EQ(info.q_upper, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(info.q_lower, (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(info.dq_limit, (std::vector<double>{7, 8, 9}));
  EXPECT_EQ(info.tau_limit, (std::vector<double>{10, 11, 12}));
}

TEST(RobotInfoReply, RefusesMalformedRepliesWithoutTouchingTheRecord) {
  struct Case {
    const char* what;
    zul_msgs::msg::RPCReply reply;
  };
  // A good reply has DoF_e + DoF_m = DoF, no negative count and 4 x DoF floats, so 7 joints need
  // 28. {-1, 8, 7, 0} with 28 floats meets the sum and the length, and only the sign check can
  // refuse it. Four times 2000000000 does not fit a 32-bit int, so the length comparison has to be
  // made in a wider type.
  std::vector<Case> cases = {
      {"inconsistent counts 1+6!=8", InfoReply({1, 6, 8, 0}, 32)},
      {"negative count adding up", InfoReply({-1, 8, 7, 0}, 28)},
      {"all negative", InfoReply({-1, -1, -2, 0}, 0)},
      {"one float short", InfoReply({0, 7, 7, 0}, 27)},
      {"one float too many", InfoReply({0, 7, 7, 0}, 29)},
      // A huge count with a short float list must be refused before anything is sized.
      {"huge DoF", InfoReply({0, 2000000000, 2000000000, 0}, 28)},
      {"three ints", InfoReply({0, 7, 7}, 28)},
      {"no ints", InfoReply({}, 28)},
  };
  // InfoReply puts a text into every reply, so this case takes it out again; its counts and floats
  // are valid.
  cases.push_back({"no text", InfoReply({0, 7, 7, 0}, 28)});
  cases.back().reply.string_container().clear();
  for (Case& c : cases) {
    RobotInfo info;
    // The marker and the empty q_upper show that a refusal comes before the first write, so a
    // caller never sees a half-filled record.
    info.info_text = "untouched";
    EXPECT_EQ(ParseRobotInfoReply(c.reply, info).value, kGeneralFault) << c.what;
    EXPECT_EQ(info.info_text, "untouched") << c.what;
    EXPECT_TRUE(info.q_upper.empty()) << c.what;
  }
}

// Goes through the real parser so that the limit vectors have the sizes CompleteRobotInfo will
// meet. All limits get the same value, and a test then spoils single entries.
RobotInfo ParsedInfo(int dof_e, int dof_m, float limit = 1.f) {
  RobotInfo info;
  const auto reply = InfoReply({dof_e, dof_m, dof_e + dof_m, 0},
                               4 * static_cast<std::size_t>(dof_e + dof_m), limit);
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one.
  EXPECT_EQ(ParseRobotInfoReply(reply, info).value, kGeneralOK);
  return info;
}

TEST(RobotInfoCompletion, NominalStiffnessPerModel) {
  // Joints counted in DoF_e have no entry in a model's stiffness table. They get infinity and come
  // first, ahead of the DoF_m values from the table.
  const double inf = std::numeric_limits<double>::infinity();
  RobotInfo tolva4 = ParsedInfo(0, 7);
  zul::CompleteRobotInfo(1, "Tolva4-1", tolva4);
  EXPECT_EQ(tolva4.serial_number, "Tolva4-1");
  EXPECT_EQ(tolva4.model_name, "Tolva4");
  EXPECT_EQ(tolva4.K_q_nominal, (std::vector<double>{6000, 6000, 4200, 4200, 1500, 1500, 1500}));
  EXPECT_EQ(tolva4.K_x_nominal, (std::array<double, 6>{10000, 10000, 10000, 1500, 1500, 1500}));

  // 2 + 7 joints give nine entries: two infinities, then the seven of the table.
  RobotInfo tolva10 = ParsedInfo(2, 7);
  zul::CompleteRobotInfo(6, "Tolva10-1", tolva10);
  EXPECT_EQ(tolva10.K_q_nominal,
            (std::vector<double>{inf, inf, 12000, 12000, 10000, 10000, 5000, 5000, 5000}));
  EXPECT_EQ(tolva10.K_x_nominal, (std::array<double, 6>{20000, 20000, 20000, 3000, 3000, 3000}));

  RobotInfo corvani = ParsedInfo(1, 7);
  zul::CompleteRobotInfo(9, "CorvaniL-1", corvani);
  EXPECT_EQ(corvani.K_q_nominal,
            (std::vector<double>{inf, 6000, 6000, 4200, 4200, 1500, 1500, 1500}));

  // With three arm joints the last three Cartesian values are 0, not a small stiffness, so code
  // that divides by K_x_nominal must allow for it.
  RobotInfo narvelith = ParsedInfo(0, 3);
  zul::CompleteRobotInfo(8, "Narvelith-1", narvelith);
  EXPECT_EQ(narvelith.K_q_nominal, (std::vector<double>{6000, 6000, 6000}));
  EXPECT_EQ(narvelith.K_x_nominal, (std::array<double, 6>{15000, 15000, 15000, 0, 0, 0}));
}

TEST(RobotInfoCompletion, RefusesUnsupportedModelsMismatchedArmsAndZeroLimits) {
  const std::string unsupported = "[oxbrin::zul::Robot] Unsupported robot model";
  const std::string no_info = "[oxbrin::zul::Robot] Failed to obtain robot information";
  const std::string bad_limits =
      "[oxbrin::zul::Robot] One or more robot joint limits received from server are invalid";
  // Model 10 has a name in RobotModelStr and is refused all the same, so an entry in that table
  // does not make a model supported.
  for (uint32_t model : {0u, 10u, 11u}) {
    RobotInfo info = ParsedInfo(0, 7);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { zul::CompleteRobotInfo(model, "X-1", info); }),
              unsupported);
  }
  // The arm-joint count must match the model's stiffness table.
  for (auto [model, dof_m] : {std::pair<uint32_t, int>{1, 6}, {6, 8}, {8, 7}, {2, 3}}) {
    // Model 1 has seven table entries and gets 6 joints here, model 6 has seven and gets 8, model
    // 8 has three and gets 7. This is a std::runtime_error, while a bad model or limit is a
    // std::logic_error.
    RobotInfo info = ParsedInfo(0, dof_m);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { zul::CompleteRobotInfo(model, "X-1", info); }),
              no_info)
        << model << " " << dof_m;
  }
  // 1e-17f is a nonzero float, so comparing with exactly 0 would let it through. Both signs are
  // tried because the check has to look at the magnitude.
  for (float bad : {0.0f, 1e-17f, -1e-17f}) {
    RobotInfo info = ParsedInfo(0, 7, 1.5f);
    info.dq_limit[3] = bad;
    EXPECT_EQ(ThrownText<std::logic_error>([&] { zul::CompleteRobotInfo(1, "Tolva4-1", info); }),
              bad_limits);
  }
  // A lower position limit is normally below zero, so the limit check must not turn into "greater
  // than zero".
  RobotInfo negative = ParsedInfo(0, 7, 1.5f);
  negative.q_lower.assign(7, -2.8);
  EXPECT_NO_THROW(zul::CompleteRobotInfo(1, "Tolva4-1", negative));
}

// ------------------------------------------------------------------- files

TEST(FileReply, Crc32IsTheIeeeChecksum) {
  const std::string digits = "123456789";
  EXPECT_EQ(zul_impl::Crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
            0xCBF43926u);
  // A null pointer is fine with length 0. This matters for empty files, since data() of an empty
  // vector may be null.
  EXPECT_EQ(zul_impl::Crc32(nullptr, 0), 0u);
}

zul_msgs::msg::RPCReply FileReply(const std::string& name, const std::vector<uint8_t>& bytes,
                                  int32_t crc) {
  // The checksum is passed in, not computed, so that a test can send a wrong one.
  zul_msgs::msg::RPCReply reply;
  reply.procedure_id(wire::proc::kFile);
  reply.success(true);
  reply.string_container({name});
  reply.int_container({crc});
  reply.raw_bytes_container(bytes);
  return reply;
}

TEST(FileReply, AcceptsOnlyTheRequestedNameWithItsChecksum) {
  const std::vector<uint8_t> bytes{'<', 'r', 'o', 'b', 'o', 't', '/', '>', 0xff};
  // The int container is signed, so a checksum with its top bit set travels as a negative number:
  // 0xCBF43926 becomes -873187034. Both sides must be compared as the same 32 bits.
  const int32_t crc = static_cast<int32_t>(zul_impl::Crc32(bytes.data(), bytes.size()));
  // The old content serves twice: each refusal must leave it alone, and the first accepted file
  // must replace it, not be appended to it.
  std::vector<uint8_t> out{1, 2, 3};

  // The checksum is right here, so the name alone causes the refusal; a reply meant for another
  // request must not be taken for this one.
  EXPECT_EQ(zul_impl::CheckFileReply(FileReply("a.urdf", bytes, crc), "b.urdf", out).value,
            kGeneralFault);
  EXPECT_EQ(zul_impl::CheckFileReply(FileReply("a.urdf", bytes, crc + 1), "a.urdf", out).value,
            kGeneralFault);
  auto no_crc = FileReply("a.urdf", bytes, crc);
  no_crc.int_container().clear();
  EXPECT_EQ(zul_impl::CheckFileReply(no_crc, "a.urdf", out).value, kGeneralFault);
  auto no_name = FileReply("a.urdf", bytes, crc);
  no_name.string_container().clear();
  EXPECT_EQ(zul_impl::CheckFileReply(no_name, "a.urdf", out).value, kGeneralFault);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_EQ(zul_impl::CheckFileReply(FileReply("a.urdf", bytes, crc), "a.urdf", out).value,
            kGeneralOK);
  EXPECT_EQ(out, bytes);
  // An empty file carries the CRC of no bytes, 0.
  ASSERT_EQ(zul_impl::CheckFileReply(FileReply("a.urdf", {}, 0), "a.urdf", out).value, kGeneralOK);
  // out still held the previous file, so an empty file has to clear it.
  EXPECT_TRUE(out.empty());
}

TEST(LongStringArg, RefusesTextsTheFieldCannotCarryWhole) {
  zul_msgs::msg::RPCRequest request;
  // The explicit length 3 keeps the zero byte in the string. Read back through c_str(), such a
  // text would end after "a".
  EXPECT_THROW(zul_impl::SetLongStringArg(request, std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_THROW(zul_impl::SetLongStringArg(request, std::string(10001, 'x')), std::length_error);
  // Neither refusal may leave part of its text in the request.
  EXPECT_EQ(std::string(request.long_string_arg().c_str()), "");
  // 10000 characters is the longest text accepted, one fewer than the length refused above.
  const std::string full(10000, 'y');
  zul_impl::SetLongStringArg(request, full);
  EXPECT_EQ(std::string(request.long_string_arg().c_str()), full);
}

// ----------------------------------------------------------- world wrench

zul::RobotStates WithPoseAndWrench(std::array<double, 4> q, std::array<double, 6> wrench) {
  zul::RobotStates s;
  // The quaternion follows the position with its scalar part first, which is why {0, 0, 0, 1}
  // below is a half turn about z.
  s.tcp_pose = {0.1, 0.2, 0.3, q[0], q[1], q[2], q[3]};
  s.ext_wrench_in_tcp = wrench;
  // wrench is this function's own copy, already stored above, so scaling it changes the raw wrench
  // only. The factor 10 exposes a mix-up of the two.
  for (auto& v : wrench) v *= 10;
  s.ext_wrench_in_tcp_raw = wrench;
  return s;
}

TEST(WorldWrench, RotatesForceAndMomentByTheTcpOrientation) {
  const std::array<double, 6> w{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::array<double, 4> q;
    std::array<double, 6> expected;
  };
  const double h = std::sqrt(0.5);
  // A quarter turn about x takes y to z and z to -y, so force (1, 2, 3) becomes (1, -3, 2) and
  // moment (4, 5, 6) becomes (4, -6, 5). The position adds no lever-arm term to the moment. {2, 0,
  // 0, 0} has to be normalised first, and the zero quaternion, which cannot be, counts as no
  // rotation instead of giving NaN.
  const Case cases[] = {
      {"180 deg about z", {0, 0, 0, 1}, {-1, -2, 3, -4, -5, 6}},
      {"unnormalised identity", {2, 0, 0, 0}, w},
      {"zero quaternion", {0, 0, 0, 0}, w},
      {"90 deg about x", {h, h, 0, 0}, {1, -3, 2, 4, -6, 5}},
  };
  for (const Case& c : cases) {
    zul::RobotStates s = WithPoseAndWrench(c.q, w);
    const auto pose_before = s.tcp_pose;
    zul_impl::JEXDataStream::SetExtWrenchInWorld(s);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(s.ext_wrench_in_world[i], c.expected[i], 1e-12) << c.what << " " << i;
      EXPECT_NEAR(s.ext_wrench_in_world_raw[i], 10 * c.expected[i], 1e-11) << c.what << " " << i;
    }
    // Normalising works on a copy: the pose in the record stays exactly as it was received.
    EXPECT_EQ(s.tcp_pose, pose_before) << c.what;
    EXPECT_EQ(s.ext_wrench_in_tcp, w) << c.what;
  }
}

TEST(WorldWrench, StreamWithoutSamplesGivesTheZeroRecord) {
  zul_impl::JEXDataStream stream;
  const zul::RobotStates s = stream.GetRobotStates();
  EXPECT_EQ(s.server_time.sec, 0);
  EXPECT_TRUE(s.link_position.empty());
  EXPECT_TRUE(s.torque_des.empty());
  EXPECT_EQ(s.ext_wrench_in_world, (std::array<double, 6>{}));
  // Before a first sample the two states have different defaults, UNKNOWN here and STARTUP for the
  // safety board.
  EXPECT_EQ(stream.GetSystemState(), nyr::SystemState::UNKNOWN);
  EXPECT_EQ(stream.SafetyBoardState(), nyr::SafetyBoardState::STARTUP);
}

// ----------------------------------------------------------------- tables

TEST(Tables, NamesIndexedByValue) {
  // The enum value is the index, so the order of the strings must follow the enum; inserting a
  // mode in the middle shifts every later name.
  EXPECT_EQ(zul::ModeTypeStr[static_cast<int>(zul::Mode::RT_CARTESIAN_MOTION_FORCE)],
            "RT_CARTESIAN_MOTION_FORCE");
  EXPECT_EQ(zul::ExtCtrlModeTypeStr[static_cast<int>(nyr::ExtCtrlMode::AUTO_RECOVERY)],
            "AUTO_RECOVERY");
  // Index 0 is left out of the comparison. ExtCtrlModeTypeStr must be at least as long as
  // ModeTypeStr, and its names must agree at every shared index from 1 on.
  for (std::size_t i = 1; i < zul::ModeTypeStr.size(); ++i) {
    EXPECT_EQ(zul::ModeTypeStr[i], zul::ExtCtrlModeTypeStr[i]);
  }
  EXPECT_EQ(zul::OperationalStatusStr[static_cast<int>(zul::OperationalStatus::IN_REDUCED_STATE)],
            "In reduced state");
  EXPECT_EQ(zul::RobotModelStr[5], "Tolva4M");
  EXPECT_EQ(zul::RobotModelStr[10], "CorvaniH");
  EXPECT_EQ(zul::SystemStateStr.at(nyr::SystemState::FAULT_EXTERNAL_AUTO), "FAULT_EXTERNAL_AUTO");
  EXPECT_EQ(zul::SafetyBoardStateStr.at(nyr::SafetyBoardState::UNKNOWN), "UNKNOWN");
  // The sizes are pinned, so a state added to either map needs its count changed here too.
  EXPECT_EQ(zul::SystemStateStr.size(), 19u);
  EXPECT_EQ(zul::SafetyBoardStateStr.size(), 11u);
}

}  // namespace
}  // namespace oxbrin
