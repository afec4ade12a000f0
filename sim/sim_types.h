#pragma once
// Value types of the simulated control box: start-up options, the robot
// description it serves, reply faults for tests, and read-only snapshots.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zul_msgs {
namespace msg {
class RPCReply;
}  // namespace msg
}  // namespace zul_msgs
namespace oxbrin_jex_msgs {
namespace msg {
class RPCReply;
}  // namespace msg
}  // namespace oxbrin_jex_msgs

namespace oxbrin {
namespace sim {

// Where and how the simulated box talks: DDS domain, interface whitelist and
// the rate of its state streams.
struct SimOptions {
  uint32_t domain_id = 10;
  std::vector<std::string> interface_whitelist{"127.0.0.1"};
  double publish_rate_hz = 1000.0;
  // Start with the drives enabled (safety board NORMAL). A real box starts
  // "Not enabled" and waits for the Enable request; that is the default.
  bool start_enabled = false;
  // Directory of robot descriptions (models.yaml, <model>.urdf) looked in
  // before the default one: the source tree's sim/robots for a program or
  // module of the build tree, else share/oxbrinqev/robots of the install
  // prefix, found relative to the installed program or Python module.
  std::string robots_dir;
};

// Fixed facts the box serves in its robot-information reply and the URDF it
// serves by file request. Built from the model's description; tests may edit.
struct RobotDescription {
  std::string model_name;  // e.g. "Tolva4"
  std::string info_text;   // first text of the robot-information reply
  int dof_e = 0;           // external axes (listed first in joint vectors)
  int dof_m = 7;           // arm joints
  bool ft_sensor_fitted = true;
  std::vector<double> q_upper, q_lower, dq_limit, tau_limit;  // dof_e + dof_m each
  std::vector<double> q_home;                                 // start posture, rad
  std::string urdf;         // URDF text served as "<serial>.urdf"; empty: none
  std::string flange_link = "flange";
  int dof() const { return dof_e + dof_m; }
};

// Tool data as the box keeps them: the tool in use and named tools.
struct SimTool {
  std::string name = "Flange";  // "Flange": no tool mounted
  double mass = 0.0;
  std::array<double, 3> CoM{};
  std::array<double, 6> inertia{};                          // Ixx Iyy Izz Ixy Ixz Iyz
  std::array<double, 7> tcp_location{0, 0, 0, 1, 0, 0, 0};  // in the flange frame
};

// What happens to the replies of one procedure, for tests of the client's
// request channels. A rule applies to `count` requests (negative: until it is
// cleared); each request it touches uses up one.
struct ReplyRule {
  enum class Kind {
    kNormal,   // answer as usual
    kDrop,     // handle the request, send no reply
    kDelay,    // answer after `delay_s`
    kWrongId,  // answer with another procedure id (the request's + 1000)
    kFail,     // refuse: success=false, nothing done
    kCorrupt,  // answer successfully with damaged content (see SimRobot docs)
    kEdit      // answer as usual, then let `edit` / `edit_jex` change the reply
  };
  Kind kind = Kind::kNormal;
  int count = -1;
  double delay_s = 0.0;
  std::function<void(zul_msgs::msg::RPCReply&)> edit;            // operations channel
  std::function<void(oxbrin_jex_msgs::msg::RPCReply&)> edit_jex;  // data-kit channel

  static ReplyRule Drop(int count = -1) { return Make(Kind::kDrop, count); }
  static ReplyRule Delay(double seconds, int count = -1) {
    ReplyRule r = Make(Kind::kDelay, count);
    r.delay_s = seconds;
    return r;
  }
  static ReplyRule WrongId(int count = -1) { return Make(Kind::kWrongId, count); }
  static ReplyRule Fail(int count = -1) { return Make(Kind::kFail, count); }
  static ReplyRule Corrupt(int count = -1) { return Make(Kind::kCorrupt, count); }
  static ReplyRule Edit(std::function<void(zul_msgs::msg::RPCReply&)> fn, int count = -1) {
    ReplyRule r = Make(Kind::kEdit, count);
    r.edit = std::move(fn);
    return r;
  }
  static ReplyRule EditJex(std::function<void(oxbrin_jex_msgs::msg::RPCReply&)> fn,
                           int count = -1) {
    ReplyRule r = Make(Kind::kEdit, count);
    r.edit_jex = std::move(fn);
    return r;
  }

 private:
  static ReplyRule Make(Kind k, int count) {
    ReplyRule r;
    r.kind = k;
    r.count = count;
    return r;
  }
};

// Streams the box publishes; a silenced stream stops until it is resumed.
enum class SimStream { kRealtimeStates, kBasicStream };

// Faults a test can raise on the simulated box.
enum class SimFault {
  kMinor,     // system state FAULT_EXTERNAL_AUTO; cleared by the ClearFault request
  kCritical,  // safety board CAT_0_STOP as well; cleared only by Reboot()
};

// Operating mode selected on the box's pendant.
enum class SimOperatingMode { kExternalAuto, kAuto, kManual };

// A scripted hand guiding the arm as a person would: at every tick a stiff
// spring-damper pulls the arm towards the path's point for that instant, so
// the arm's own control and the hand both act on it. Give exactly one path.
// Start the path where the arm is and move it smoothly: a path point far
// from the arm yanks it, and a joint faster than its limit faults the robot.
struct SimHand {
  // Joint positions (DoF values, rad) the hand pulls to, `t` seconds after
  // StartHand. Acts on every joint.
  std::function<std::vector<double>(double t)> joint_path;
  // TCP pose x y z qw qx qy qz (world frame) the hand pulls the TCP to, `t`
  // seconds after StartHand. A zero quaternion pulls the position only.
  std::function<std::array<double, 7>(double t)> tcp_path;
  // Spring of the hand: Nm/rad per joint (joint path) or N/m (TCP path);
  // 0 takes the default (20000 either way).
  double stiffness = 0.0;
  // Rotational spring of a TCP path, Nm/rad; 0 takes the default (1000).
  double rot_stiffness = 0.0;
  // Damping ratio of the hand's spring (unit joint inertia).
  double damping_ratio = 0.7;
  // The hand lets go after this many seconds.
  double duration_s = std::numeric_limits<double>::infinity();
};

// A planar obstacle fixed in the world: the plane through `point` with unit
// normal `normal` pointing into free space. A TCP behind the plane is pushed
// out with stiffness x depth plus damping x the speed going in.
struct SimWall {
  std::array<double, 3> point{0.0, 0.0, 0.0};
  std::array<double, 3> normal{0.0, 0.0, 1.0};
  double stiffness = 20000.0;  // N/m
  double damping = 200.0;      // N s/m
};

// Motion commands as the box counts them.
struct SimCommandStats {
  uint64_t received = 0;             // since the robot started
  uint64_t last_sequence_num = 0;    // of the last command received
  double since_last_s = std::numeric_limits<double>::infinity();  // age of the last command
  uint64_t timeliness_failures = 0;  // the count reported in the real-time states
};

// One request as the box received it (operations or data-kit channel).
struct RequestRecord {
  bool data_kit = false;  // true: data-kit request channel
  uint16_t id = 0;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  std::string long_string;
  std::string tool_name;
  std::size_t raw_bytes = 0;
};

// A primitive as the box runs it.
struct PrimitiveSnapshot {
  std::string name;    // empty: none started yet
  std::string params;  // the text between the parentheses of the call
  bool running = false;
  std::map<std::string, std::string> states;  // name -> value text
};

// A change of the states the box reports, from its own record: each entry
// holds the states from the tick that first had them on.
struct SimStateChange {
  uint64_t number = 0;  // running number of the change since the robot started
  double time_s = 0.0;  // the tick's time, steady clock seconds
  uint16_t system_state = 0;
  int16_t safety_state = 0;
  bool program_running = false;
};

// Read-only view of one simulated robot at one instant.
struct SimSnapshot {
  uint16_t ctrl_mode = 0;
  uint16_t system_state = 0;
  int16_t safety_state = 0;
  std::array<bool, 8> safety_inputs{};
  std::array<bool, 18> digital_inputs{};
  std::array<int, 18> digital_outputs{};
  bool program_running = false;
  uint64_t timeliness_failures = 0;
  std::vector<double> q, dq;
  // The compliant arm's fastest joint since the box started or the peak was
  // reset: its speed as a share of its limit (1: the overspeed stop), and
  // its index (-1: none moved).
  double peak_speed_share = 0.0;
  int peak_speed_joint = -1;
  std::array<double, 7> tcp_pose{};
  std::array<double, 7> flange_pose{};
  std::array<double, 6> ext_wrench_in_tcp{};      // filtered, as the stream reports it
  std::array<double, 6> ext_wrench_in_tcp_raw{};  // unfiltered
  std::vector<double> torque_ext;                 // measured external joint torques
  std::vector<double> joint_stiffness;            // in force now, Nm/rad
  std::array<double, 6> cartesian_stiffness{};    // in force now, N/m and Nm/rad
  bool hand_active = false;
  double wall_depth = 0.0;                        // TCP penetration of the wall, m (0: free)
  std::array<double, 3> wall_force{};             // contact force on the TCP, world frame, N
  uint64_t heartbeats = 0;
  uint64_t motion_commands = 0;
  uint64_t last_sequence_num = 0;
  uint64_t states_published = 0;  // real-time states samples
  uint64_t stream_published = 0;  // data-kit stream samples
  uint16_t published_ctrl_mode = 0;  // control mode in the last real-time states sample
  unsigned velocity_scale = 100;
  PrimitiveSnapshot primitive;
  std::string plan;  // running plan, empty if none
};

}  // namespace sim
}  // namespace oxbrin
