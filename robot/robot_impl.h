#pragma once
// Implementation object behind oxbrin::zul::Robot: the robot's service
// client, its model, information and streaming counter.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rate_limit.h"

#include "robot/constants.h"
#include "robot/data.h"
#include "robot/robot.h"
#include "robot/services/zul_client.h"

namespace oxbrin {
namespace zul {

// Serial number split and normalised: spaces removed, "-" as separator.
struct SerialNumber {
  std::string normalised;
  std::string prefix;  // model name part, before the separator
};

// Checks the format (exactly one "-" or "_") and normalises. Throws
// std::invalid_argument quoting the serial number as given.
SerialNumber ParseSerialNumber(const std::string& serial_number);

class Robot::Impl {
 public:
  // Index into RobotModelStr.
  using RobotModel = uint32_t;

  // The construction sequence: serial number, model, service client,
  // connection, server version, robot information.
  Impl(const std::string& serial_number,
       const std::vector<std::string>& network_interface_whitelist, bool verbose, bool lite);
  virtual ~Impl() = default;

  // Requests the robot information, completes serial number, model name and
  // nominal stiffness, and validates the limits. Throws on failure.
  void InitRobotInfo(const RobotModel& model, const std::string& serial_number, RobotInfo& info);

  // Control modes, status, motion (robot_status.cpp, robot_motion.cpp,
  // robot_recovery.cpp).
  // The status derived from the safety-board and system states.
  OperationalStatus operational_status() const;
  // Status "Ready" or "In reduced state".
  bool operational() const;
  // The reported control mode; 0..12 unchanged, anything else UNKNOWN.
  Mode mode() const;
  // Every motor velocity at most 0.017 in magnitude (none counts as stopped).
  bool stopped() const;
  // System state is one of the fault states.
  bool fault() const;
  // std::runtime_error "[oxbrin::zul::Robot::<op>] Robot is not operational: <status>".
  void CheckOperational(const std::string& op) const;
  // std::logic_error "... Robot is not in an applicable control mode" unless
  // the current mode is one of accepted.
  void CheckMode(const std::string& op, std::initializer_list<Mode> accepted) const;
  // std::logic_error "... Robot is not in IDLE mode" unless in IDLE.
  void CheckIdle(const std::string& op) const;
  // Repeats { log waiting_debug_line (when not empty); sleep period; done() }
  // until done() holds. Throws std::runtime_error "[oxbrin::zul::Robot::<op>] ..."
  // when the robot is in a fault, its e-stop is pressed or its drives are not
  // enabled, it is disconnected (not for a lite robot), or bound has passed
  // ("Robot did not <awaited> within <bound> s").
  void WaitUntil(const std::string& op, const std::function<bool()>& done,
                 std::chrono::milliseconds period, std::chrono::seconds bound,
                 const std::string& awaited, const std::string& waiting_debug_line = "") const;
  // The checks of every pass of a wait: std::runtime_error on a fault, a
  // pressed e-stop, drives not enabled or (unless lite) a lost link.
  void CheckWaitNotInterrupted(const std::string& op) const;
  // Returns once the real-time states report `expected`; polls every 1 ms
  // for at most kModeReportBound, ending early as a wait does (see above).
  void AwaitReportedMode(Mode expected) const;
  // Waits (up to kModeReportBound) for two real-time samples newer than the
  // call and tells whether they report a known mode other than `believed`.
  bool FreshModeDiffers(Mode believed) const;
  // How long SwitchMode waits for the robot's states to show a requested mode.
  static constexpr std::chrono::milliseconds kModeReportBound{2000};
  // The mode switch through IDLE (see Robot::SwitchMode).
  void SwitchMode(Mode mode);
  // Automatic recovery (see Robot::RunAutoRecovery).
  void RunAutoRecovery();
  // End of control modes, status, motion.

  // Primitives and global variables (robot_primitives.cpp); the public
  // operations of the same names forward here.
  void ExecutePrimitive(const std::string& name, const std::map<std::string, ParamValue>& input_params,
                        bool block);
  std::map<std::string, ParamValue> primitive_states() const;
  std::map<std::string, ParamValue> global_variables() const;
  void SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars);
  // End of primitives and global variables.

  // True at most once a second (for the stream calls' timeliness warning,
  // so that a 1 kHz loop does not write a console line every step).
  bool TakeTimelinessWarningTurn() const { return timeliness_warning.Allow(); }

  std::array<std::string, 11> model_names;
  std::shared_ptr<zul_impl::ZULClient> client;
  std::atomic<uint64_t> command_counter{0};
  mutable base::RateLimit timeliness_warning;
  RobotModel model = 0;
  RobotInfo info;
  bool verbose = false;
  bool lite = false;
};

// Completes info for the model: serial number, model name, nominal Cartesian
// and joint stiffness; requires the arm-joint count to match the model's
// stiffness table and every limit to be non-zero. Throws std::logic_error
// ("Unsupported robot model", invalid limits) or std::runtime_error
// ("Failed to obtain robot information" for a mismatched arm-joint count).
void CompleteRobotInfo(uint32_t model, const std::string& serial_number, RobotInfo& info);

}  // namespace zul
}  // namespace oxbrin
