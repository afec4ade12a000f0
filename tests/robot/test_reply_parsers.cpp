// The robot client's readers of reply and stream messages, without a robot:
// per reader, a table of malformed replies with the failure (status, log line
// or exception) each must give and the output it must leave alone, and the
// well-formed cases. The fuzzers in fuzz/ drive the same functions.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "robot/services/jex_data_rpc.h"
#include "robot/services/jex_data_stream.h"
#include "robot/services/operations_rpc.h"
#include "robot_test_util.h"

namespace oxbrin {
namespace {

using test::LogCapture;
using test::ThrownText;
using OpsReply = zul_msgs::msg::RPCReply;
using JexReply = oxbrin_jex_msgs::msg::RPCReply;

constexpr int kOk = kGeneralOK;
constexpr int kFail = kGeneralFault;

// Debug lines are part of the verdict: the fixture lets them through.
class ReplyParsers : public ::testing::Test {
 protected:
  // The level is saved and put back because it would otherwise stay at debug for the tests that
  // run later in the same program.
  void SetUp() override {
    saved_ = spdlog::default_logger()->level();
    spdlog::set_level(spdlog::level::debug);
  }
  void TearDown() override { spdlog::set_level(saved_); }
  // True when exactly one captured line has this level and text.
  bool Logged(spdlog::level::level_enum level, const std::string& text) const {
    // Exactly one match is required, so a line that is logged twice fails as well. Tests that loop
    // over cases must clear the capture in each round, or equal lines from earlier rounds would be
    // counted too.
    int n = 0;
    for (const auto& l : capture_.lines()) n += l.first == level && l.second == text;
    return n == 1;
  }

  LogCapture capture_;

 private:
  spdlog::level::level_enum saved_ = spdlog::level::info;
};

// Builds an operations reply marked as successful, so that a refusal in these tests can only come
// from the contents of the containers.
OpsReply Ops(std::vector<int32_t> ints, std::vector<float> floats = {},
             std::vector<std::string> strings = {}) {
  OpsReply r;
  r.success(true);
  r.int_container(std::move(ints));
  r.float_container(std::move(floats));
  r.string_container(std::move(strings));
  return r;
}

// ------------------------------------------------------- operations channel

TEST_F(ReplyParsers, DeviceStatusNeedsTwoFlags) {
  for (const auto& ints : {std::vector<int32_t>{}, std::vector<int32_t>{1}}) {
    capture_.clear();
    // The preset is the exact opposite of what the good reply below produces, so both a stray
    // write on failure and a missing write on success are noticed.
    std::pair<bool, bool> status{true, false};
    EXPECT_EQ(zul_impl::ParseDeviceStatusReply(Ops(ints), status).value, kFail);
    EXPECT_EQ(status, std::make_pair(true, false));
    EXPECT_TRUE(Logged(spdlog::level::debug, "Size of int container is " +
                                                 std::to_string(ints.size()) + ", expecting 2"));
  }
  std::pair<bool, bool> status{true, false};
  // Any nonzero integer counts as true, negative ones included: 0 and -7 give false and true.
  ASSERT_EQ(zul_impl::ParseDeviceStatusReply(Ops({0, -7}), status).value, kOk);
  EXPECT_EQ(status, std::make_pair(false, true));
}

TEST_F(ReplyParsers, WorkCoordPoseNeedsExactlySevenFloats) {
  // An empty reply and the counts on either side of 7 are tried. A longer reply is refused too,
  // not cut to size.
  for (std::size_t n : {0, 6, 8}) {
    capture_.clear();
    std::array<double, 7> pose{9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(zul_impl::ParseWorkCoordPoseReply(Ops({}, std::vector<float>(n, 1.0f)), pose).value,
              kFail)
        << n;
    EXPECT_EQ(pose, (std::array<double, 7>{9, 9, 9, 9, 9, 9, 9}));
    EXPECT_TRUE(
        Logged(spdlog::level::debug, "Size mismatch between float_container and pose_output"));
  }
  std::array<double, 7> pose{};
  // These values have an exact float form, so widening them to double allows a comparison without
  // tolerance.
  ASSERT_EQ(zul_impl::ParseWorkCoordPoseReply(Ops({}, {0.5f, 0, -1, 1, 0, 0, 0}), pose).value, kOk);
  EXPECT_EQ(pose, (std::array<double, 7>{0.5, 0, -1, 1, 0, 0, 0}));
}

// The third argument of the reader is the number of seeds sent with the request, and the reply
// must hold exactly that many floats. The flag count and the float count are broken one at a time,
// so each expected line belongs to one check.
TEST_F(ReplyParsers, ReachabilityNeedsOneFlagAndOneValuePerSeed) {
  struct Case {
    std::vector<int32_t> ints;
    std::size_t floats;
    const char* line;
  };
  const Case cases[] = {
      {{}, 3, "Size of int container is 0, expecting 1"},
      {{1, 1}, 3, "Size of int container is 2, expecting 1"},
      {{1}, 2, "Size of float container is 2, expecting 3"},
      {{1}, 4, "Size of float container is 4, expecting 3"},
  };
  for (const Case& c : cases) {
    capture_.clear();
    // The 9 stands for a result from an earlier call, which a refused reply must not clear or
    // replace.
    std::pair<bool, std::vector<double>> result{false, {9}};
    EXPECT_EQ(
        zul_impl::ParseReachabilityReply(Ops(c.ints, std::vector<float>(c.floats, 1.0f)), 3, result)
            .value,
        kFail)
        << c.line;
    EXPECT_EQ(result.second, std::vector<double>{9}) << c.line;
    EXPECT_TRUE(Logged(spdlog::level::debug, c.line)) << c.line;
  }
  std::pair<bool, std::vector<double>> result{false, {9}};
  ASSERT_EQ(zul_impl::ParseReachabilityReply(Ops({2}, {4, 5.5f, 6}), 3, result).value, kOk);
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, (std::vector<double>{4, 5.5, 6}));
  // Zero seeds with zero floats is a valid reply, and it empties the vector left by the call
  // before.
  ASSERT_EQ(zul_impl::ParseReachabilityReply(Ops({0}), 0, result).value, kOk);
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second.empty());
}

// The containers are looked at in the order int, float, text, and the first one with content
// decides the type. The first row fills all three and yields the int 3; the second has no int and
// yields 0.25 as a double.
TEST_F(ReplyParsers, DeviceParameterIsTypedByItsFirstNonEmptyContainer) {
  using zul_impl::DeviceParamValue;
  struct Case {
    const char* what;
    OpsReply reply;
    bool stored;
    DeviceParamValue value;
  };
  const Case cases[] = {
      {"one int", Ops({3}, {1.5f}, {"x"}), true, DeviceParamValue(3)},
      {"one float", Ops({}, {0.25f}, {"x"}), true, DeviceParamValue(0.25)},
      {"floats", Ops({}, {1, 2, 3}), true, DeviceParamValue(std::vector<double>{1, 2, 3})},
      {"one text", Ops({}, {}, {"grip"}), true, DeviceParamValue(std::string("grip"))},
      {"texts", Ops({}, {}, {"a", "b"}), true,
       DeviceParamValue(std::vector<std::string>{"a", "b"})},
      {"nothing", Ops({}), false, DeviceParamValue()},
  };
  for (const Case& c : cases) {
    // The entry already present shows that the reader adds to the caller's map and does not
    // replace it.
    zul_impl::DeviceParamMap params{{"kept", DeviceParamValue(1)}};
    ASSERT_EQ(zul_impl::ParseDeviceParamReply(c.reply, "p", params).value, kOk) << c.what;
    // A reply with nothing in it still returns OK but adds no entry, so callers cannot assume that
    // the name exists after a successful read.
    EXPECT_EQ(params.count("p"), c.stored ? 1u : 0u) << c.what;
    if (c.stored) {
      EXPECT_EQ(params.at("p"), c.value) << c.what;
    }
    EXPECT_EQ(params.at("kept"), DeviceParamValue(1)) << c.what;
  }
  // A name already in the map keeps its first value.
  zul_impl::DeviceParamMap params{{"p", DeviceParamValue(1)}};
  ASSERT_EQ(zul_impl::ParseDeviceParamReply(Ops({2}), "p", params).value, kOk);
  EXPECT_EQ(params.at("p"), DeviceParamValue(1));
  // More than one int is no supported type: the whole request fails.
  capture_.clear();
  // A second int is not skipped in favor of another container. The reader fails without adding the
  // name.
  EXPECT_EQ(zul_impl::ParseDeviceParamReply(Ops({1, 2}), "q", params).value, kFail);
  EXPECT_EQ(params.count("q"), 0u);
  EXPECT_TRUE(Logged(spdlog::level::debug, "int vector is not a supported variant"));
}

TEST_F(ReplyParsers, ToolRecordIsWidenedFieldByField) {
  zul_msgs::msg::ToolParams from;
  from.mass(1.5f);
  from.CoM({0.1f, 0.2f, 0.3f});
  from.inertia({1, 2, 3, 4, 5, 6});
  from.tcp_location({0, 0, 0.2f, 1, 0, 0, 0});
  zul::ToolParams to;
  zul_impl::CopyToolParams(from, to);
  EXPECT_EQ(to.mass, 1.5);
  // 0.2f widened to double is about 0.200000003, not 0.2, so the expected value has to take the
  // same route through float.
  EXPECT_EQ(to.CoM[1], static_cast<double>(0.2f));
  EXPECT_EQ(to.inertia[5], 6.0);
  EXPECT_EQ(to.tcp_location[2], static_cast<double>(0.2f));
  EXPECT_EQ(to.tcp_location[3], 1.0);
}

// ------------------------------------------------------ data-kit channel

JexReply PlanTexts(std::vector<std::string> texts) {
  JexReply r;
  r.success(true);
  r.string_container(std::move(texts));
  return r;
}

// The eight texts of a plan reply: six that are copied as they are, then a decimal number and an
// integer flag. Error messages count from 1, so these last two are text 7 and text 8.
std::vector<std::string> Plan(const std::string& value, const std::string& flag) {
  return {"plan", "node", "path", "4", "5", "6", value, flag};
}

TEST_F(ReplyParsers, PlanInfoRefusesAWrongCount) {
  for (std::size_t n : {0, 7, 9}) {
    capture_.clear();
    zul::PlanInfo info;
    info.text_1 = "before";
    std::vector<std::string> texts = Plan("0.5", "1");
    // Cuts the list to 0 or 7 entries or pads it to 9. The padding is a valid number, so that only
    // the count is wrong.
    texts.resize(n, "0");
    EXPECT_EQ(zul_impl::ParsePlanInfoReply(PlanTexts(texts), info).value, kFail) << n;
    EXPECT_EQ(info.text_1, "before");
    // A wrong plan count is logged as an error, unlike the wrong counts on the operations channel,
    // which are logged at debug level.
    EXPECT_TRUE(Logged(spdlog::level::err,
                       "[oxbrin::zul::Robot] Size of plan info container is incorrect"));
  }
}

TEST_F(ReplyParsers, PlanInfoRefusesMalformedNumbersNamingTheOperation) {
  const std::string context = "[oxbrin::zul::Robot::plan_info] Malformed plan info reply: ";
  struct Case {
    std::string value, flag;
    bool out_of_range;
    std::string text;
  };
  // Text that does not start with a number gives invalid_argument; a well-formed number too large
  // for its type gives out_of_range, such as 1e400 for a double or 99999999999 for an int. Long
  // texts are quoted only up to 40 characters, which keeps the message short whatever the reply
  // contains.
  const Case cases[] = {
      {"abc", "1", false, "text 7 [abc] is not a decimal number"},
      {"", "1", false, "text 7 [] is not a decimal number"},
      {"1e400", "1", true, "text 7 [1e400] is out of range"},
      {"0.5", "x", false, "text 8 [x] is not a decimal integer"},
      {"0.5", " ", false, "text 8 [ ] is not a decimal integer"},
      {"0.5", "99999999999", true, "text 8 [99999999999] is out of range"},
      {std::string(100, 'z'), "1", false,
       "text 7 [" + std::string(40, 'z') + "...] is not a decimal number"},
  };
  for (const Case& c : cases) {
    zul::PlanInfo info;
    info.text_1 = "before";
    const auto parse = [&] {
      zul_impl::ParsePlanInfoReply(PlanTexts(Plan(c.value, c.flag)), info);
    };
    // ThrownText marks an exception of another type in its result, so the single comparison below
    // covers both type and message.
    const std::string thrown = c.out_of_range ? ThrownText<std::out_of_range>(parse)
                                              : ThrownText<std::invalid_argument>(parse);
    EXPECT_EQ(thrown, context + c.text);
    EXPECT_EQ(info.text_1, "before") << c.text;  // nothing written
    // This matters most in the rows where only text 8 is bad: text 7 was a valid 0.5 by then, yet
    // value is still 0. Both numbers must be parsed before the first field is written.
    EXPECT_EQ(info.value, 0.0) << c.text;
  }
}

TEST_F(ReplyParsers, PlanInfoReadsTextsAndNumbers) {
  struct Case {
    std::string value, flag;
    double expected_value;
    bool expected_flag;
  };
  // Leading blanks are accepted, and any nonzero flag is true, so -3 counts. The flag is read as
  // an integer: 1.9 stops at the dot and gives 1.
  const Case cases[] = {
      {"0.5", "1", 0.5, true},
      {"2", "0", 2.0, false},
      {" -1.25e2", "-3", -125.0, true},
      {"7.5s", "1.9", 7.5, true},  // trailing characters are ignored
  };
  for (const Case& c : cases) {
    zul::PlanInfo info;
    ASSERT_EQ(zul_impl::ParsePlanInfoReply(PlanTexts(Plan(c.value, c.flag)), info).value, kOk)
        << c.value;
    EXPECT_EQ(info.text_1, "plan");
    EXPECT_EQ(info.text_3, "path");
    EXPECT_EQ(info.text_6, "6");
    EXPECT_EQ(info.value, c.expected_value) << c.value;
    EXPECT_EQ(info.flag, c.expected_flag) << c.flag;
  }
}

// Each float equals its own index, so the expected arrays show which positions are read: 2 to 4
// for the first output and 5 to 7 for the second. Positions 0 and 1 are not returned, and a ninth
// value is ignored.
TEST_F(ReplyParsers, ManipulabilityNeedsEightFloats) {
  // The success flag is never set in this test, yet eight floats give OK: the reader judges by the
  // count alone.
  JexReply reply;
  reply.float_container({0, 1, 2, 3, 4, 5, 6});
  std::array<double, 3> a{9, 9, 9}, b{9, 9, 9};
  EXPECT_EQ(zul_impl::ParseManipulabilityReply(reply, a, b).value, kFail);
  EXPECT_EQ(a, (std::array<double, 3>{9, 9, 9}));
  EXPECT_EQ(b, (std::array<double, 3>{9, 9, 9}));
  EXPECT_TRUE(Logged(spdlog::level::debug, "Remote procedure failed"));
  for (std::size_t n : {8, 9}) {
    std::vector<float> f{0, 1, 2, 3, 4, 5, 6, 7, 8};
    f.resize(n);
    reply.float_container(f);
    ASSERT_EQ(zul_impl::ParseManipulabilityReply(reply, a, b).value, kOk) << n;
    EXPECT_EQ(a, (std::array<double, 3>{2, 3, 4}));
    EXPECT_EQ(b, (std::array<double, 3>{5, 6, 7}));
  }
}

// ---------------------------------------------------------------- stream

TEST(RobotStatesSample, EveryFieldComesFromItsOwnSourceAndFollowsTheJointCount) {
  oxbrin_jex_msgs::msg::AllBasicStreamData m;
  m.server_time().sec(12);
  m.server_time().nanosec(34);
  auto& j = m.joint();
  // Source k holds k*100 + i, so a swapped vector shows at once.
  auto fill = [](std::vector<float>& v, int k, std::size_t n) {
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(k * 100 + static_cast<int>(i));
  };
  auto fill_all = [&](std::size_t n) {
    fill(j.link_position(), 1, n);
    fill(j.motor_position(), 2, n);
    fill(j.link_velocity(), 3, n);
    fill(j.motor_velocity(), 4, n);
    fill(j.torque(), 5, n);
    fill(j.torque_dot(), 6, n);
    fill(j.torque_ext(), 7, n);
    fill(j.torque_interact(), 8, n);
    fill(j.torque_des(), 9, n);
    fill(j.temperature(), 10, n);
    fill(j.link_contact_force(), 11, n);
  };
  fill_all(7);
  auto& c = m.cartesian();
  // The quaternion is stored with w first, so 0, 0, 0, 1 is a pure z component.
  c.tcp_pose({1, 2, 3, 0, 0, 0, 1});  // 180 degrees about z
  c.tcp_velocity({1, 2, 3, 4, 5, 6});
  c.flange_pose({4, 5, 6, 1, 0, 0, 0});
  c.ft_sensor_raw({7, 7, 7, 7, 7, 7});
  c.ext_wrench_in_tcp({1, 2, 3, 4, 5, 6});
  c.ext_wrench_in_tcp_raw({10, 20, 30, 40, 50, 60});

  zul::RobotStates s;
  zul_impl::ParseRobotStates(m, s);
  EXPECT_EQ(s.server_time.sec, 12);
  EXPECT_EQ(s.server_time.nanosec, 34u);
  // The table points at the vectors inside s, so the same entries can be used again after the
  // second parse.
  const std::pair<const std::vector<double>*, int> fields[] = {
      {&s.link_position, 1}, {&s.motor_position, 2}, {&s.link_velocity, 3}, {&s.motor_velocity, 4},
      {&s.torque, 5},        {&s.torque_dot, 6},     {&s.torque_ext, 7},    {&s.torque_interact, 8},
      {&s.torque_des, 9},    {&s.temperature, 10}};
  for (const auto& [v, k] : fields) {
    // The size check has to stop the test, because the loop below indexes seven elements.
    ASSERT_EQ(v->size(), 7u) << k;
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*v)[i], k * 100 + static_cast<int>(i)) << k;
  }
  EXPECT_EQ(s.tcp_pose, (std::array<double, 7>{1, 2, 3, 0, 0, 0, 1}));
  EXPECT_EQ(s.tcp_velocity, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s.flange_pose, (std::array<double, 7>{4, 5, 6, 1, 0, 0, 0}));
  EXPECT_EQ(s.ft_sensor_raw, (std::array<double, 6>{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(s.ext_wrench_in_tcp, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
  // The half turn about z negates x and y and keeps z, for force and torque alike: 1, 2, 3 becomes
  // -1, -2, 3. The TCP position has no part in it; a shift of the reference point to the origin
  // would add position times force, here 12, -6, 0, to the torque.
  EXPECT_EQ(s.ext_wrench_in_world, (std::array<double, 6>{-1, -2, 3, -4, -5, 6}));
  EXPECT_EQ(s.ext_wrench_in_world_raw, (std::array<double, 6>{-10, -20, 30, -40, -50, 60}));

  // A following sample with fewer joints shrinks every vector.
  fill_all(6);
  // Parsing into the same object is the point here: writing only the first six elements would
  // leave a stale seventh joint behind.
  zul_impl::ParseRobotStates(m, s);
  for (const auto& [v, k] : fields) EXPECT_EQ(v->size(), 6u) << k;
}

}  // namespace
}  // namespace oxbrin
