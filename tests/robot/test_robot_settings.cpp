// Robot settings against one simulated control box: which control modes each
// setting accepts, the argument ranges, how the arguments are packed as the
// box receives them, and the two local settings.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace {

using test::ThrownText;
using test::WaitFor;
using zul::Mode;

// Checks the settings of one connected robot from both ends: what the caller sees thrown, and what
// the simulated box logs as received. The box and the robot are created once and shared, so the
// control mode, the outputs and the request log carry over from test to test. A test that depends
// on the mode therefore enters it first, and the log is cleared just before the calls whose
// requests are counted. Two tables drive the broad checks, one pairing settings with modes and one
// pairing arguments with error texts; the remaining tests look at packing, check order, refusals
// and local settings.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the reply rules are reset between tests. The mode, the timeliness limit and the digital
// inputs and outputs stay as the previous test left them.
class Settings : public ::testing::Test {
 protected:
  // The box is created first and the robot is given the same serial number, which ties the two
  // together.
  static void SetUpTestSuite() {
    sim::SimOptions opt;
    opt.start_enabled = true;
    const std::string serial = test::UniqueSerial("Tolva4s");
    sim_ = new sim::SimRobot(serial, opt);
    robot_ = new zul::Robot(serial, test::kLoopback);
    // The tests send requests straight away, so the suite waits here until the robot is
    // operational.
    ASSERT_TRUE(WaitFor([] { return robot_->impl().operational(); }, 5.0));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the robot goes while its box still exists.
    delete robot_;
    delete sim_;
  }
  // The box is shared, so a rule left behind would also decide the replies that later tests get
  // for that procedure.
  void TearDown() override { sim_->ClearReplyRules(); }

  // Puts the box into `mode` through IDLE and waits until the robot reports it.
  static void Enter(Mode mode) {
    // Switches on the operations channel directly, so entering a mode does not depend on the
    // public SwitchMode call.
    auto& ops = robot_->impl().client->operations_rpc();
    ASSERT_EQ(ops.SwitchCtrlMode(nyr::ExtCtrlMode::IDLE).value, kGeneralOK);
    if (mode != Mode::IDLE) {
      // The cast relies on Mode and nyr::ExtCtrlMode giving the same number to the same mode.
      ASSERT_EQ(ops.SwitchCtrlMode(static_cast<nyr::ExtCtrlMode>(mode)).value, kGeneralOK);
    }
    // A successful reply does not show that robot_ has already seen the new mode, so poll what it
    // reports before returning.
    ASSERT_TRUE(WaitFor([mode] { return robot_->impl().mode() == mode; }, 2.0));
  }

  // The only request the box received while `call` ran.
  static sim::RequestRecord OnlyRequest(const std::function<void()>& call) {
    // Drops what earlier steps logged, so that the count below covers `call` alone.
    sim_->ClearRequestLog();
    call();
    const auto requests = sim_->requests();
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(requests.size(), 1u);
    // back() on an empty vector is undefined, so a call that sent nothing yields a blank record
    // and the test can go on to report its mismatches.
    return requests.empty() ? sim::RequestRecord{} : requests.back();
  }

  // Narrows the expected values to float so they can be compared exactly with the received ones.
  // The double 0.3 and the float 0.3f are different numbers, so comparing without the cast would
  // fail.
  static std::vector<float> Floats(std::initializer_list<double> values) {
    std::vector<float> out;
    for (double v : values) out.push_back(static_cast<float>(v));
    return out;
  }

  // Static because the suite-level functions and the captureless lambdas in the tests use them
  // without a fixture object.
  static sim::SimRobot* sim_;
  static zul::Robot* robot_;
};

sim::SimRobot* Settings::sim_ = nullptr;
zul::Robot* Settings::robot_ = nullptr;

// Valid arguments for every mode-bound setting, with its procedure and the
// modes it accepts.
struct ModeCase {
  // Method name exactly as it appears in the bracketed context of the exception text, which the
  // test builds from it.
  std::string op;
  // Number under which the box logs the request.
  uint16_t procedure;
  // A set holding Mode::UNKNOWN stands for any mode.
  std::set<Mode> modes;  // empty: IDLE-only text
  // The arguments must be valid, so that the mode is the only possible reason for a refusal.
  std::function<void(zul::Robot&)> call;
};

// Takes the robot's info because the joint vectors need one value per joint and the posture must
// lie within the joint limits. The lambdas capture their vectors by value, since they run after
// this function has returned.
std::vector<ModeCase> ModeCases(const zul::RobotInfo& info) {
  const std::set<Mode> cart = {Mode::RT_CARTESIAN_MOTION_FORCE, Mode::NRT_CARTESIAN_MOTION_FORCE,
                               Mode::NRT_SUPER_PRIMITIVE};
  const std::set<Mode> joint = {Mode::RT_JOINT_IMPEDANCE, Mode::NRT_JOINT_IMPEDANCE};
  const std::vector<double> zeros(info.DoF, 0.0);
  std::vector<double> mid(info.DoF);
  // The midpoint is inside the limits of any joint: limits of -2 and 3 give 0.5.
  for (std::size_t i = 0; i < info.DoF; ++i) mid[i] = 0.5 * (info.q_lower[i] + info.q_upper[i]);
  return {
      {"SetCartesianImpedance", 70, cart,
       [](zul::Robot& r) { r.SetCartesianImpedance({1, 1, 1, 1, 1, 1}, {.5, .5, .5, .5, .5, .5}); }},
      {"SetMaxContactWrench", 72, cart, [](zul::Robot& r) { r.SetMaxContactWrench({}); }},
      {"SetNullSpacePosture", 73, cart, [mid](zul::Robot& r) { r.SetNullSpacePosture(mid); }},
      {"SetNullSpaceObjectives", 74, cart,
       [](zul::Robot& r) { r.SetNullSpaceObjectives(0.5, 0.5, 0.5); }},
      {"SetForceControlAxis", 80, cart,
       [](zul::Robot& r) { r.SetForceControlAxis({}, {0.1, 0.1, 0.1}); }},
      {"SetForceControlFrame", 81, cart,
       [](zul::Robot& r) { r.SetForceControlFrame(zul::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0}); }},
      {"SetJointImpedance", 71, joint, [zeros](zul::Robot& r) { r.SetJointImpedance(zeros, {}); }},
      {"SetJointInertiaScale", 75, joint,
       [dof = info.DoF](zul::Robot& r) { r.SetJointInertiaScale(std::vector<double>(dof, 1.0)); }},
      {"SetMaxContactTorque", 76, joint, [zeros](zul::Robot& r) { r.SetMaxContactTorque(zeros); }},
      {"SetBreakpointMode", 27, {Mode::NRT_PLAN_EXECUTION},
       [](zul::Robot& r) { r.SetBreakpointMode(true); }},
      {"SetVelocityScale", 20, {Mode::NRT_PLAN_EXECUTION, Mode::NRT_PRIMITIVE_EXECUTION},
       [](zul::Robot& r) { r.SetVelocityScale(100); }},
      {"LockExternalAxes", 13, {}, [](zul::Robot& r) { r.LockExternalAxes(true); }},
      {"SetPassiveForceControl", 82, {}, [](zul::Robot& r) { r.SetPassiveForceControl(false); }},
      {"SyncWithPositioner", 14, {Mode::UNKNOWN},  // any mode
       [](zul::Robot& r) { r.SyncWithPositioner(true); }},
      {"SetDigitalOutputs", 8, {Mode::UNKNOWN}, [](zul::Robot& r) { r.SetDigitalOutputs({}); }},
  };
}

TEST_F(Settings, EachSettingIsSentOnlyInItsControlModes) {
  const auto cases = ModeCases(robot_->info());
  // Each set in the table is accepted by at least one of these modes and, apart from the any-mode
  // entries, refused by at least one, so both branches below are exercised.
  for (Mode mode : {Mode::IDLE, Mode::RT_JOINT_IMPEDANCE, Mode::NRT_PLAN_EXECUTION,
                    Mode::NRT_PRIMITIVE_EXECUTION, Mode::RT_CARTESIAN_MOTION_FORCE}) {
    Enter(mode);
    for (const ModeCase& c : cases) {
      // The assertions are shared by all combinations, so the trace is what tells which setting
      // and mode failed.
      SCOPED_TRACE(c.op + " in mode " + std::to_string(static_cast<int>(mode)));
      const bool any = c.modes.count(Mode::UNKNOWN) != 0;
      const bool idle_only = c.modes.empty();
      // SetVelocityScale has a non-empty set, so it is accepted in NRT_PLAN_EXECUTION and refused
      // in IDLE. LockExternalAxes has an empty set, so it is accepted in IDLE and nowhere else.
      const bool accepted = any || (idle_only ? mode == Mode::IDLE : c.modes.count(mode) != 0);
      sim_->ClearRequestLog();
      if (accepted) {
        EXPECT_NO_THROW(c.call(*robot_));
        EXPECT_EQ(sim_->request_count(c.procedure), 1u);
      } else {
        const std::string text = idle_only ? "Robot is not in IDLE mode"
                                           : "Robot is not in an applicable control mode";
        EXPECT_EQ(ThrownText<std::logic_error>([&] { c.call(*robot_); }),
                  "[oxbrin::zul::Robot::" + c.op + "] " + text);
        // The refusal must come from the robot object itself, before anything reaches the box.
        EXPECT_TRUE(sim_->requests().empty());
      }
    }
  }
}

// The box records integers, floats and strings in separate lists, so each check names the list an
// argument must land in and its order there. The mode is switched between groups because a setting
// called in the wrong mode would throw instead of being sent.
TEST_F(Settings, ArgumentsArePackedAsTheBoxReceivesThem) {
  const zul::RobotInfo info = robot_->info();
  const std::size_t dof = info.DoF;

  Enter(Mode::RT_CARTESIAN_MOTION_FORCE);
  auto r = OnlyRequest([] {
    robot_->SetCartesianImpedance({1, 2, 3, 4, 5, 6}, {0.3, 0.4, 0.5, 0.6, 0.7, 0.8});
  });
  EXPECT_EQ(r.id, wire::proc::kCartesianImpedance);
  EXPECT_TRUE(r.ints.empty());
  EXPECT_TRUE(r.strings.empty());
  EXPECT_TRUE(r.long_string.empty());
  // One flat list: the six stiffness values, then the six damping values.
  EXPECT_EQ(r.floats, Floats({1, 2, 3, 4, 5, 6, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}));

  r = OnlyRequest([] { robot_->SetMaxContactWrench({10, 20, 30, 1, 2, 3}); });
  EXPECT_EQ(r.floats, Floats({10, 20, 30, 1, 2, 3}));

  r = OnlyRequest([] { robot_->SetNullSpaceObjectives(0, 1, 0.1); });
  EXPECT_EQ(r.floats, Floats({0, 1, 0.1}));

  r = OnlyRequest([] {
    robot_->SetForceControlAxis({true, false, true, false, false, true}, {0.005, 1, 2});
  });
  // The axis flags travel as integers 1 and 0, while the speeds go into the float list.
  EXPECT_EQ(r.ints, (std::vector<int32_t>{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(r.floats, Floats({0.005, 1, 2}));

  r = OnlyRequest([] {
    robot_->SetForceControlFrame(zul::CoordType::TCP, {0.1, 0.2, 0.3, 0, 1, 0, 0});
  });
  // The frame is sent as its name, not as the enum's number.
  EXPECT_EQ(r.strings, (std::vector<std::string>{"TCP"}));
  EXPECT_EQ(r.floats, Floats({0.1, 0.2, 0.3, 0, 1, 0, 0}));
  r = OnlyRequest([] {
    robot_->SetForceControlFrame(zul::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0});
  });
  EXPECT_EQ(r.strings, (std::vector<std::string>{"WORLD"}));

  std::vector<double> posture(dof);
  // Even joints sit at their lower limit and odd joints at their upper one. This shows that both
  // limits are accepted, and neighbouring joints get different kinds of values, which helps expose
  // a wrong order.
  for (std::size_t i = 0; i < dof; ++i) posture[i] = i % 2 ? info.q_upper[i] : info.q_lower[i];
  r = OnlyRequest([&] { robot_->SetNullSpacePosture(posture); });
  // Fatal, because the loop below indexes up to dof.
  ASSERT_EQ(r.floats.size(), dof);
  for (std::size_t i = 0; i < dof; ++i) EXPECT_EQ(r.floats[i], static_cast<float>(posture[i]));

  Enter(Mode::RT_JOINT_IMPEDANCE);
  // No damping given: 0.7 for every joint, after the stiffness values.
  std::vector<double> K_q(dof);
  // 100, 200, 300 and so on, so a misplaced joint shows up. The values must not exceed the robot's
  // nominal stiffness, or the call is refused.
  for (std::size_t i = 0; i < dof; ++i) K_q[i] = 100.0 * static_cast<double>(i + 1);
  r = OnlyRequest([&] { robot_->SetJointImpedance(K_q, {}); });
  // Stiffness of joint i is at i and its damping at dof + i. With 7 joints that makes 14 floats,
  // and the damping of joint 0 is at index 7.
  ASSERT_EQ(r.floats.size(), 2 * dof);
  for (std::size_t i = 0; i < dof; ++i) {
    EXPECT_EQ(r.floats[i], static_cast<float>(K_q[i]));
    EXPECT_EQ(r.floats[dof + i], 0.7f);
  }
  // The torque limits themselves are accepted as contact torques; the range test covers a value
  // just above.
  r = OnlyRequest([&] { robot_->SetMaxContactTorque(info.tau_limit); });
  ASSERT_EQ(r.floats.size(), dof);
  EXPECT_EQ(r.floats.back(), static_cast<float>(info.tau_limit.back()));

  Enter(Mode::NRT_PRIMITIVE_EXECUTION);
  r = OnlyRequest([] { robot_->SetVelocityScale(0); });
  EXPECT_EQ(r.ints, (std::vector<int32_t>{0}));
  // Zero is a valid scale, and the snapshot shows that the box applied it as well as received it.
  EXPECT_EQ(sim_->snapshot().velocity_scale, 0u);
  r = OnlyRequest([] { robot_->SetVelocityScale(100); });
  EXPECT_EQ(r.ints, (std::vector<int32_t>{100}));

  Enter(Mode::IDLE);
  r = OnlyRequest([] { robot_->LockExternalAxes(false); });
  EXPECT_EQ(r.ints, (std::vector<int32_t>{0}));
  r = OnlyRequest([] { robot_->SetPassiveForceControl(true); });
  EXPECT_EQ(r.ints, (std::vector<int32_t>{1}));

  // Ports not in the map go out as -1 and the box keeps their outputs.
  r = OnlyRequest([] { robot_->SetDigitalOutputs({{3, true}, {17, false}}); });
  // One entry per port, 0 to 17, with the port number as the index.
  std::vector<int32_t> expected(18, -1);
  expected[3] = 1;
  expected[17] = 0;
  EXPECT_EQ(r.ints, expected);
  EXPECT_EQ(sim_->snapshot().digital_outputs[3], 1);
  r = OnlyRequest([] { robot_->SetDigitalOutputs({}); });
  // An empty map still sends a request, with every port marked -1. Output 3 therefore keeps the 1
  // set by the previous request.
  EXPECT_EQ(r.ints, std::vector<int32_t>(18, -1));
  EXPECT_EQ(sim_->snapshot().digital_outputs[3], 1);
}

// A setting with its arguments, run in its mode: "" when it must be sent,
// else the std::invalid_argument text (after the bracketed context).
struct RangeCase {
  std::string name;
  // Must be a mode that accepts the setting; otherwise the mode check throws first and the
  // arguments are never judged.
  Mode mode;
  // Receives the connected robot's info so that the arguments can be placed relative to its real
  // limits and DoF.
  std::function<void(zul::Robot&, const zul::RobotInfo&)> call;
  std::string error;
};

// Each case spoils one thing and keeps the other arguments valid, so the expected text can only
// come from that one; the case with two bad values is there to fix the order of the checks.
TEST_F(Settings, ArgumentRangesAreClosedAndNothingOutsideIsSent) {
  using A6 = std::array<double, 6>;
  const Mode cart = Mode::RT_CARTESIAN_MOTION_FORCE;
  const Mode joint = Mode::RT_JOINT_IMPEDANCE;
  const A6 Z{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const std::string kx = "Input parameter [K_x] contains value outside the valid range";
  const std::string zx = "Input parameter [Z_x] contains value outside the valid range";
  const std::string vel = "Input parameter [max_linear_vel] contains value outside the valid range";
  // Takes the vector by value, so the caller's limits stay untouched and a changed copy is
  // returned.
  auto with = [](std::vector<double> v, std::size_t i, double x) {
    v[i] = x;
    return v;
  };
  auto mid_posture = [](const zul::RobotInfo& in) {
    std::vector<double> q(in.DoF);
    for (std::size_t i = 0; i < in.DoF; ++i) q[i] = 0.5 * (in.q_lower[i] + in.q_upper[i]);
    return q;
  };
  // Cases of the same mode stand together, so the loop below switches mode only four times.
  const std::vector<RangeCase> cases = {
      {"K_x at nominal, Z_x at both ends", cart,
       [](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetCartesianImpedance(in.K_x_nominal, {0.3, 0.8, 0.3, 0.8, 0.3, 0.8});
       },
       ""},
      {"Z_x 0.29", cart,
       [](zul::Robot& r, const zul::RobotInfo&) {
         r.SetCartesianImpedance({}, {0.29, 0.5, 0.5, 0.5, 0.5, 0.5});
       },
       zx},
      {"K_x above nominal", cart,
       [Z](zul::Robot& r, const zul::RobotInfo& in) {
         A6 K = in.K_x_nominal;
         // The next double above the nominal value. Rounded to float it could equal the nominal
         // value again, so the range must be checked before the values are narrowed for sending.
         K[5] = std::nextafter(K[5], 1e9);
         r.SetCartesianImpedance(K, Z);
       },
       kx},
      {"bad Z_x[0] reported before bad K_x[1]", cart,
       [](zul::Robot& r, const zul::RobotInfo&) {
         // Both parameters are bad, K_x at index 1 and Z_x at index 0. A check that went through
         // all of K_x first would report K_x instead.
         r.SetCartesianImpedance({0, -1, 0, 0, 0, 0}, {0.9, 0.5, 0.5, 0.5, 0.5, 0.5});
       },
       zx},
      {"NaN stiffness", cart,
       [Z](zul::Robot& r, const zul::RobotInfo&) { r.SetCartesianImpedance({kNaN}, Z); }, kx},
      {"negative contact wrench", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetMaxContactWrench({0, 0, 0, 0, 0, -0.1}); },
       "Input parameter [max_wrench] contains negative value"},
      {"posture of DoF-1 values", cart,
       [mid_posture](zul::Robot& r, const zul::RobotInfo& in) {
         auto q = mid_posture(in);
         q.pop_back();
         r.SetNullSpacePosture(q);
       },
       "Size of input vector [ref_positions] does not match robot DoF"},
      {"posture past the upper limit", cart,
       [mid_posture, with](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetNullSpacePosture(with(mid_posture(in), 2, in.q_upper[2] + 1e-6));
       },
       "Input parameter [ref_positions] contains value outside the valid range"},
      {"objectives 0, 0, 0.1", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetNullSpaceObjectives(0, 0, 0.1); }, ""},
      {"objectives 0, 0, 0.05", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetNullSpaceObjectives(0, 0, 0.05); },
       "Input parameter [ref_positions_tracking] is outside the valid range"},
      {"objectives 1.01, 0, 0.5", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetNullSpaceObjectives(1.01, 0, 0.5); },
       "Input parameter [linear_manipulability] is outside the valid range"},
      {"objectives 0, -0.01, 0.5", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetNullSpaceObjectives(0, -0.01, 0.5); },
       "Input parameter [angular_manipulability] is outside the valid range"},
      {"force-control speed 0.004", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetForceControlAxis({}, {0.1, 0.004, 0.1}); },
       vel},
      {"force-control speed 2.01", cart,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetForceControlAxis({}, {0.1, 0.1, 2.01}); },
       vel},
      {"force-control frame 2", cart,
       [](zul::Robot& r, const zul::RobotInfo&) {
         r.SetForceControlFrame(static_cast<zul::CoordType>(2), {0, 0, 0, 1, 0, 0, 0});
       },
       "Input parameter [root_coord] is invalid"},
      {"K_q of DoF-1 values", joint,
       [](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetJointImpedance(std::vector<double>(in.DoF - 1, 0.0), {});
       },
       "Size of input vector [K_q] does not match robot DoF"},
      {"Z_q of DoF+1 values", joint,
       [](zul::Robot& r, const zul::RobotInfo& in) {
         // K_q has the right size and valid values, so the extra Z_q value is the only thing to
         // report.
         r.SetJointImpedance(std::vector<double>(in.DoF, 0.0), std::vector<double>(in.DoF + 1, 0.5));
       },
       "Size of input vector [Z_q] does not match robot DoF"},
      {"K_q at nominal, Z_q at both ends", joint,
       [with](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetJointImpedance(in.K_q_nominal, with(std::vector<double>(in.DoF, 0.3), 1, 0.8));
       },
       ""},
      {"K_q above nominal", joint,
       [with](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetJointImpedance(with(in.K_q_nominal, 0, in.K_q_nominal[0] + 1), {});
       },
       "Input parameter [K_q] contains value outside the valid range"},
      {"Z_q 0.81", joint,
       [with](zul::Robot& r, const zul::RobotInfo& in) {
         // The bad value is on the last joint, so a check that stopped one joint early would miss
         // it.
         r.SetJointImpedance(std::vector<double>(in.DoF, 0.0),
                             with(std::vector<double>(in.DoF, 0.5), in.DoF - 1, 0.81));
       },
       "Input parameter [Z_q] contains value outside the valid range"},
      {"inertia scale 0.74", joint,
       [with](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetJointInertiaScale(with(std::vector<double>(in.DoF, 0.75), 0, 0.74));
       },
       "Input parameter [inertia_scales] contains value outside the valid range"},
      {"inertia scales of DoF-1 values", joint,
       [](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetJointInertiaScale(std::vector<double>(in.DoF - 1, 1.0));
       },
       "Size of input vector [inertia_scales] does not match robot DoF"},
      {"contact torque above the torque limit", joint,
       [with](zul::Robot& r, const zul::RobotInfo& in) {
         r.SetMaxContactTorque(with(in.tau_limit, 3, in.tau_limit[3] * 1.01));
       },
       "Input parameter [max_torques] contains value outside the valid range"},
      {"velocity scale 101", Mode::NRT_PLAN_EXECUTION,
       [](zul::Robot& r, const zul::RobotInfo&) { r.SetVelocityScale(101); },
       "Input parameter [velocity_scale] cannot exceed 100%"},
      {"digital output port 18", Mode::IDLE,
       [](zul::Robot& r, const zul::RobotInfo&) {
         // Port 0 is valid, yet nothing may be sent: one bad port refuses the whole map.
         r.SetDigitalOutputs({{0, true}, {18, true}});
       },
       "Input map contains port index outside the valid range"},
  };
  const zul::RobotInfo info = robot_->info();
  // No case uses UNKNOWN, so the first case is certain to enter its mode.
  Mode current = Mode::UNKNOWN;
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != current) {
      Enter(c.mode);
      current = c.mode;
    }
    // Cleared after Enter, whose own switch requests must not be counted.
    sim_->ClearRequestLog();
    const std::string thrown =
        ThrownText<std::invalid_argument>([&] { c.call(*robot_, info); });
    if (c.error.empty()) {
      EXPECT_EQ(thrown, "nothing thrown");
      EXPECT_EQ(sim_->requests().size(), 1u);
    } else {
      // The first ']' closes the method context, and adding 2 skips it and the space. If nothing
      // was thrown, find returns npos and the sum wraps to 1, so the comparison fails with "othing
      // thrown" rather than substr throwing.
      EXPECT_EQ(thrown.substr(thrown.find(']') + 2), c.error);
      EXPECT_TRUE(sim_->requests().empty());
    }
  }
}

// Both calls have bad arguments as well as the wrong mode, and the mode must be what is reported.
// The text decides this, since std::invalid_argument is itself a std::logic_error.
TEST_F(Settings, TheModeIsCheckedBeforeTheArguments) {
  Enter(Mode::IDLE);
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->SetVelocityScale(101); }),
            "[oxbrin::zul::Robot::SetVelocityScale] Robot is not in an applicable control mode");
  EXPECT_EQ(ThrownText<std::logic_error>([] { robot_->SetJointImpedance({}, {1.0}); }),
            "[oxbrin::zul::Robot::SetJointImpedance] Robot is not in an applicable control mode");
}

TEST_F(Settings, ARefusedSettingIsReportedAsNotDelivered) {
  Enter(Mode::RT_CARTESIAN_MOTION_FORCE);
  sim_->SetReplyRule(wire::proc::kMaxContactWrench, sim::ReplyRule::Fail());
  // SyncWithPositioner is accepted in any mode, so both refusals can be tested without another
  // switch.
  sim_->SetReplyRule(wire::proc::kSyncWithPositioner, sim::ReplyRule::Fail());
  sim_->ClearRequestLog();
  // A refusal by the box surfaces as std::runtime_error, unlike the logic errors raised for a
  // wrong mode or bad arguments.
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->SetMaxContactWrench({}); }),
            "[oxbrin::zul::Robot::SetMaxContactWrench] Failed to deliver the request");
  EXPECT_EQ(ThrownText<std::runtime_error>([] { robot_->SyncWithPositioner(false); }),
            "[oxbrin::zul::Robot::SyncWithPositioner] Failed to deliver the request");
  // A refusal is final: no further tries.
  EXPECT_EQ(sim_->request_count(wire::proc::kMaxContactWrench), 1u);
  EXPECT_EQ(sim_->request_count(wire::proc::kSyncWithPositioner), 1u);
}

TEST_F(Settings, TimelinessLimitAndDigitalInputsAreLocal) {
  auto& client = *robot_->impl().client;
  sim_->ClearRequestLog();
  // Both ends of the range are accepted. 2.5 comes last because the next loop expects it to
  // survive every rejected value.
  for (double ok : {0.0, 100.0, 2.5}) {
    EXPECT_NO_THROW(robot_->SetTimelinessFailureLimit(ok));
    EXPECT_EQ(client.timeliness_limit(), ok);
  }
  for (double bad : {-0.1, 100.5, kNaN}) {
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot_->SetTimelinessFailureLimit(bad); }),
              "[oxbrin::zul::Robot::SetTimelinessFailureLimit] Input parameter [percentage] is "
              "outside the valid range");
    // A rejected value must leave the previous limit in place.
    EXPECT_EQ(client.timeliness_limit(), 2.5);
  }
  robot_->SetTimelinessFailureLimit(2.0);

  sim_->SetDigitalInput(0, true);
  sim_->SetDigitalInput(17, true);
  // Input changes reach the robot with a delay, so wait for the one set last before reading them
  // all.
  ASSERT_TRUE(WaitFor([] { return robot_->digital_inputs()[17]; }, 2.0));
  const auto inputs = robot_->digital_inputs();
  // Ports 0 and 17 are the first and the last, so an index shifted by one would show here.
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i], i == 0 || i == 17) << i;
  // Covers everything since the log was cleared at the top: neither setting the limit nor reading
  // the inputs sent a request.
  EXPECT_TRUE(sim_->requests().empty());
}

}  // namespace
}  // namespace oxbrin
