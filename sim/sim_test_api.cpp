// The control API of a simulated robot: what tests, the Python tooling module
// and oxbrin-sim's options use to steer it and to read what it does.

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

// Replaces an earlier rule for the same procedure, including what was left of its count. The rules
// have their own mutex, so setting one does not wait for the state lock `mu`.
void SimRobot::SetReplyRule(uint16_t procedure_id, const ReplyRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->ops_rules[procedure_id] = rule;
}

void SimRobot::SetDataReplyRule(uint16_t request_id, const ReplyRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->jex_rules[request_id] = rule;
}

void SimRobot::SetDefaultReplyRule(const ReplyRule& rule) {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->default_rule = rule;
}

// Drops the rules of both channels and the default rule under one lock, so no request can be
// matched against a half-cleared set.
void SimRobot::ClearReplyRules() {
  std::lock_guard<std::mutex> lock(impl_->rules_mu);
  impl_->ops_rules.clear();
  impl_->jex_rules.clear();
  impl_->default_rule.reset();
}

void SimRobot::SetVersion(const std::string& version) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.version = version;
}

// Sets a flag that Publish tests for each sample. A Publish that has already passed the test still
// sends its sample, so one more may arrive after this returns.
void SimRobot::SilenceStream(SimStream stream, bool silent) {
  (stream == SimStream::kRealtimeStates ? impl_->silence_rt : impl_->silence_stream)
      .store(silent);
  spdlog::info("[oxbrin-sim] Robot [{}] {} {}", impl_->serial,
               stream == SimStream::kRealtimeStates ? "real-time states" : "data-kit stream",
               silent ? "silenced" : "resumed");
}

void SimRobot::SilenceAll(bool silent) {
  SilenceStream(SimStream::kRealtimeStates, silent);
  SilenceStream(SimStream::kBasicStream, silent);
}

// Adds to the running count instead of setting it; the sum goes out with the next real-time states
// sample.
void SimRobot::AddTimelinessFailures(uint64_t n) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.timeliness_failures += n;
}

void SimRobot::EmitEvent(int level, int id, const std::string& description,
                         const std::string& consequences, const std::string& probable_causes,
                         const std::string& recommended_actions) {
  impl_->PushEvent(level, id, description, consequences, probable_causes, recommended_actions);
}

// Polls until at least one reader is matched with the event writer. `current_count` covers readers
// matched now, so one that has left does not count. The check comes before the time test: a
// timeout of 0 still looks once, and the call can overrun its timeout by about one 10 ms sleep.
bool SimRobot::WaitForEventLogReader(double timeout_s) const {
  const double end = Now() + timeout_s;
  do {
    eprosima::fastdds::dds::PublicationMatchedStatus status;
    if (impl_->event_pub->writer->get_publication_matched_status(status) ==
            ReturnCode_t::RETCODE_OK &&
        status.current_count > 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Now() < end);
  return false;
}

bool SimRobot::WaitForHeartbeat(double timeout_s) const {
  const double start = Now();
  do {
    // A beat up to 0.2 s before the call counts as current. For a call at 100.0 s, a last beat at
    // 99.9 returns true at once, while one at 99.7 makes it wait for the next. The count test
    // keeps the initial value of `last_heartbeat` from passing as a beat.
    if (impl_->heartbeats.load() > 0 && impl_->last_heartbeat.load() >= start - 0.2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Now() < start + timeout_s);
  return false;
}

// Puts the box into the fault under `mu`, then sends the event with `mu` released. A client that
// reacts to the event therefore finds the fault already set, and the DDS write does not hold up
// the state.
void SimRobot::InjectFault(SimFault fault, const std::string& description) {
  {
    std::lock_guard<base::PiMutex> lock(impl_->mu);
    // A critical fault sets both flags, so resetting `minor_fault` alone does not end it; Reboot()
    // resets both.
    if (fault == SimFault::kCritical) impl_->st.critical_fault = true;
    impl_->st.minor_fault = true;
    impl_->DropToIdle();
  }
  spdlog::warn("[oxbrin-sim] Robot [{}] {} fault: {}", impl_->serial,
               fault == SimFault::kCritical ? "critical" : "minor", description);
  impl_->PushEvent(fault == SimFault::kCritical ? 4 : 3, fault == SimFault::kCritical ? 1002 : 1001,
                   description, "Robot stopped", "Injected by the simulation",
                   fault == SimFault::kCritical ? "Reboot the robot" : "Clear the fault");
}

// Acts on changes alone: pressing a pressed button or releasing a released one does nothing.
// Releasing does not give the drives their power back; they stay disabled until they are enabled
// again.
void SimRobot::PressEstop(bool pressed) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  auto& st = impl_->st;
  if (pressed && !st.estop) {
    st.estop = true;
    // A box that is still booting keeps that state, so the press does not cut the boot short.
    if (st.power != Impl::State::Power::kBooting) st.power = Impl::State::Power::kDisabled;
    impl_->DropToIdle();
    spdlog::warn("[oxbrin-sim] Robot [{}] e-stop pressed", impl_->serial);
  } else if (!pressed && st.estop) {
    st.estop = false;
    spdlog::info("[oxbrin-sim] Robot [{}] e-stop released", impl_->serial);
  }
}

void SimRobot::PressEnablingButton(bool pressed) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.enabling = pressed;
}

void SimRobot::SetReduced(bool reduced) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.reduced = reduced;
}

void SimRobot::SetOperatingMode(SimOperatingMode mode) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  // Selecting the mode already in force leaves a running motion alone; a real change stops it
  // first.
  if (mode != impl_->st.op_mode) impl_->DropToIdle();
  impl_->st.op_mode = mode;
}

void SimRobot::Enable() {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->EnableLocked();
}

// Places one joint `overshoot` rad above its upper limit: with a limit of 2.0 and an overshoot of
// 0.1 it stands at 2.1. The overshoot must be positive for the joint to be really outside. `index`
// counts from 0 over the whole joint vector, external axes first, while the log counts from 1.
void SimRobot::ForceRecovery(std::size_t index, double overshoot) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  if (index >= impl_->dof) throw std::out_of_range("[oxbrin::sim::SimRobot::ForceRecovery] index");
  auto& st = impl_->st;
  st.q[static_cast<Eigen::Index>(index)] = impl_->upper[static_cast<Eigen::Index>(index)] + overshoot;
  st.dq.setZero();
  st.recovery = true;
  impl_->DropToIdle();
  spdlog::warn("[oxbrin-sim] Robot [{}] joint {} beyond its limit: recovery state", impl_->serial,
               index + 1);
}

// Clears faults and recovery and stops the arm. The e-stop, the state override, the tools and the
// global variables are not reset here.
void SimRobot::Reboot(double boot_time_s) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  auto& st = impl_->st;
  impl_->DropToIdle();
  st.minor_fault = st.critical_fault = st.recovery = false;
  st.clear_fault_at = -1.0;
  // Brings a joint that ForceRecovery pushed out back to its limit, 2.1 to 2.0 for a limit of 2.0.
  // Otherwise the arm would come up out of range with its recovery flag already cleared.
  st.q = st.q.cwiseMax(impl_->lower).cwiseMin(impl_->upper);
  st.dq.setZero();
  // A boot time of zero or less skips the booting state and goes straight to disabled. In neither
  // case does the box come back enabled.
  st.power = boot_time_s > 0.0 ? Impl::State::Power::kBooting : Impl::State::Power::kDisabled;
  st.boot_until = Now() + boot_time_s;
  spdlog::info("[oxbrin-sim] Robot [{}] rebooting", impl_->serial);
}

// Stores the values to report beside the robot's real state, which is left as it is.
// ClearStateOverride therefore needs to reset nothing but the flag.
void SimRobot::OverrideStates(nyr::SystemState system_state, nyr::SafetyBoardState safety_state) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.override_on = true;
  impl_->st.override_system = wire::Value(system_state);
  impl_->st.override_safety = wire::Value(safety_state);
}

void SimRobot::ClearStateOverride() {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.override_on = false;
}

// Moves the arm in one step, without a motion in between. `q` needs one value per joint, external
// axes included, and is taken as given, without clamping to the joint limits.
void SimRobot::SetJointPositions(const std::vector<double>& q) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  if (q.size() != impl_->dof) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::SetJointPositions] wrong size");
  }
  auto& st = impl_->st;
  for (std::size_t i = 0; i < q.size(); ++i) st.q[static_cast<Eigen::Index>(i)] = q[i];
  st.dq.setZero();
  // Targets from an earlier motion are dropped, or the controller would pull the arm back towards
  // them.
  st.joint_target = false;
  st.cart_target_set = false;
  // Must come after `q` is set and before `cart_target` is taken from `st.tcp`; in another order
  // the Cartesian target would be the pose of the old posture.
  impl_->UpdateCartesian(0.0);
  // The controller holds the new posture.
  st.q_target = st.q;
  st.q_ns = st.q;
  st.cart_target = st.tcp;
  // Feed-forward left over from an earlier command would push the arm out of the posture just set.
  st.dq_ff.setZero();
  st.ddq_ff.setZero();
}

// The wrench stays until another call replaces it. ApplyExternalWrench writes the same three
// fields, so the later of the two calls wins; a zero wrench ends the push.
void SimRobot::SetExternalWrench(const std::array<double, 6>& wrench, bool in_world_frame) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.wrench = wrench;
  impl_->st.wrench_world = in_world_frame;
  impl_->st.wrench_until = std::numeric_limits<double>::infinity();
}

void SimRobot::SetFtSensorBias(const std::array<double, 6>& bias) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.ft_bias = bias;
}

void SimRobot::SetDigitalInput(std::size_t port, bool value) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  // Valid ports run from 0 to `kIoPorts` - 1.
  if (port >= kIoPorts) throw std::out_of_range("[oxbrin::sim::SimRobot::SetDigitalInput] port");
  impl_->st.digital_inputs[port] = value;
}

// Changes the tool in use and leaves `named_tools` alone; AddNamedTool does the reverse. Adding a
// name that exists already replaces that tool.
void SimRobot::SetTool(const SimTool& tool) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.tool = tool;
}

void SimRobot::AddNamedTool(const SimTool& tool) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.named_tools[tool.name] = tool;
}

void SimRobot::SetPlans(const std::vector<std::string>& plans) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.plans = plans;
}

void SimRobot::SetPlanDuration(double seconds) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.plan_duration = seconds;
}

void SimRobot::SetGlobalVariable(const std::string& name, const std::string& value_text) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.globals[name] = value_text;
}

std::map<std::string, std::string> SimRobot::global_variables() const {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  return impl_->st.globals;
}

// Holds `mu` throughout, so the values taken from `st` belong to one instant. The publish counters
// are atomics that Publish raises after releasing `mu`, so they may be a sample ahead of or behind
// those values.
SimSnapshot SimRobot::snapshot() const {
  SimSnapshot s;
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  const auto& st = impl_->st;
  s.ctrl_mode = st.mode;
  s.system_state = impl_->SystemState();
  s.safety_state = impl_->SafetyState();
  s.safety_inputs[7] = st.estop;
  s.safety_inputs[5] = st.enabling;
  s.digital_inputs = st.digital_inputs;
  s.digital_outputs = st.digital_outputs;
  s.program_running = impl_->ProgramRunning();
  s.timeliness_failures = st.timeliness_failures;
  s.q.assign(st.q.data(), st.q.data() + st.q.size());
  s.dq.assign(st.dq.data(), st.dq.data() + st.dq.size());
  s.peak_speed_share = st.peak_speed_share;
  s.peak_speed_joint = st.peak_speed_joint;
  s.tcp_pose = IsoToPose(st.tcp);
  s.flange_pose = IsoToPose(st.flange);
  const auto raw = impl_->RawWrench();
  for (std::size_t i = 0; i < 6; ++i) {
    s.ext_wrench_in_tcp_raw[i] = raw[i] - st.ft_offset[i];
    s.ext_wrench_in_tcp[i] =
        st.wrench_filtered[static_cast<Eigen::Index>(i)] + st.ft_bias[i] - st.ft_offset[i];
  }
  s.torque_ext.assign(st.torque_ext.data(), st.torque_ext.data() + st.torque_ext.size());
  s.joint_stiffness.assign(st.K_q.data(), st.K_q.data() + st.K_q.size());
  for (std::size_t i = 0; i < 6; ++i) s.cartesian_stiffness[i] = st.K_x[static_cast<Eigen::Index>(i)];
  s.hand_active = st.hand.active;
  s.wall_depth = st.wall_contact.depth;
  for (int i = 0; i < 3; ++i) s.wall_force[static_cast<std::size_t>(i)] = st.wall_contact.force[i];
  s.heartbeats = impl_->heartbeats.load();
  {
    // `rx_mu` is taken inside `mu`, here and in command_stats(). Code that holds `rx_mu` must not
    // take `mu`, or the two could deadlock.
    std::lock_guard<base::PiMutex> rx_lock(impl_->rx_mu);
    s.motion_commands = impl_->rx.count;
    s.last_sequence_num = impl_->rx.last_cmd.sequence_num();
  }
  s.states_published = impl_->states_published.load();
  s.stream_published = impl_->stream_published.load();
  s.published_ctrl_mode = impl_->published_ctrl_mode.load();
  s.velocity_scale = st.velocity_scale;
  s.primitive.name = st.primitive.name;
  s.primitive.params = st.primitive.params;
  s.primitive.running = st.primitive.running;
  for (const auto& line : impl_->PrimitiveStateLines()) {
    // Splits at the first " = ", three characters long: "a = b = c" gives the name "a" and the
    // value "b = c". Lines without it are left out.
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) s.primitive.states[line.substr(0, eq)] = line.substr(eq + 3);
  }
  s.plan = st.plan;
  return s;
}

// Returns the recorded changes, oldest first. The record is a ring in which change n sits in slot
// n modulo its size, so older changes are overwritten. With a size of 4 and 6 changes, `first` is
// 2 and the slots are read in the order 2, 3, 0, 1.
std::vector<SimStateChange> SimRobot::state_changes() const {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  const auto& st = impl_->st;
  const uint64_t first = st.changes > kStateChangeRecord ? st.changes - kStateChangeRecord : 0;
  std::vector<SimStateChange> out;
  out.reserve(static_cast<std::size_t>(st.changes - first));
  for (uint64_t n = first; n < st.changes; ++n) out.push_back(st.change_record[n % kStateChangeRecord]);
  return out;
}

// Returns a copy, so the caller can walk through it while new requests are logged.
std::vector<RequestRecord> SimRobot::requests() const {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  return impl_->request_log;
}

// Both request channels share one log, so an id is counted together with its channel. The count
// starts again after ClearRequestLog().
std::size_t SimRobot::request_count(uint16_t id, bool data_kit) const {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->request_log.begin(), impl_->request_log.end(),
                    [&](const RequestRecord& r) { return r.id == id && r.data_kit == data_kit; }));
}

void SimRobot::ClearRequestLog() {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  impl_->request_log.clear();
}

zul_msgs::msg::MotionCommands SimRobot::last_motion_command() const {
  std::lock_guard<base::PiMutex> lock(impl_->rx_mu);
  return impl_->rx.last_cmd;
}

// OnMotionCommand holds `hook_mu` while the hook runs, so this call waits for a running hook to
// end. Once it returns, the old hook is no longer in use and what it refers to may be destroyed.
// An empty function turns the hook off.
void SimRobot::SetMotionCommandHook(
    std::function<void(const zul_msgs::msg::MotionCommands&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->hook_mu);
  impl_->mc_hook = std::move(hook);
}

void SimRobot::SetOpsReplyHook(std::function<void(uint16_t)> hook) {
  std::lock_guard<std::mutex> lock(impl_->hook_mu);
  impl_->ops_reply_hook = std::move(hook);
}

void SimRobot::StartHand(const SimHand& hand) {
  const bool joint = static_cast<bool>(hand.joint_path), tcp = static_cast<bool>(hand.tcp_path);
  // Equal flags mean that both paths were given or neither was.
  if (joint == tcp) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::StartHand] Give exactly one path: "
                                "joint_path or tcp_path");
  }
  // Zero passes, since for the stiffnesses it asks for the default. The duration is tested on its
  // own because infinity, its default, must be accepted; NaN needs its own test because it would
  // pass `<= 0.0`.
  auto ok = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!ok(hand.stiffness) || !ok(hand.rot_stiffness) || !ok(hand.damping_ratio) ||
      std::isnan(hand.duration_s) || hand.duration_s <= 0.0) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::StartHand] Stiffness, damping ratio "
                                "and duration must be finite and not negative");
  }
  std::lock_guard<base::PiMutex> lock(impl_->hand_mu);
  impl_->hand = hand;
  // This is t = 0 for the path functions.
  impl_->hand_start = Now();
  // Starting and stopping both raise the generation, so a hand that replaces another can be told
  // from the one before, even though `hand` is set both times.
  ++impl_->hand_generation;
  spdlog::info("[oxbrin-sim] Robot [{}] a hand takes the arm ({} path)", impl_->serial,
               joint ? "joint" : "TCP");
}

void SimRobot::StopHand() {
  std::lock_guard<base::PiMutex> lock(impl_->hand_mu);
  if (impl_->hand) spdlog::info("[oxbrin-sim] Robot [{}] the hand lets go", impl_->serial);
  impl_->hand.reset();
  ++impl_->hand_generation;
}

// Tells whether a hand is set. snapshot() reports `st.hand.active` instead, which is kept under
// `mu`, so the two can differ for a moment.
bool SimRobot::hand_active() const {
  std::lock_guard<base::PiMutex> lock(impl_->hand_mu);
  return impl_->hand.has_value();
}

void SimRobot::ApplyExternalWrench(const std::array<double, 6>& wrench, double duration_s,
                                   bool in_world_frame) {
  // An infinite duration is allowed and makes the wrench last until it is replaced. NaN is tested
  // by name because it would pass `< 0.0`.
  if (std::isnan(duration_s) || duration_s < 0.0 ||
      !std::all_of(wrench.begin(), wrench.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::ApplyExternalWrench] Wrench must be "
                                "finite and the duration not negative");
  }
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.wrench = wrench;
  impl_->st.wrench_world = in_world_frame;
  impl_->st.wrench_until = Now() + duration_s;
}

// Needs one torque per joint, external axes included. A new call replaces the earlier torques and
// their end time; they do not add up. It is independent of the wrench, which has its own fields.
void SimRobot::ApplyExternalJointTorque(const std::vector<double>& tau, double duration_s) {
  if (tau.size() != impl_->dof) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::ApplyExternalJointTorque] Size of [tau] "
                                "does not match the robot's DoF");
  }
  if (std::isnan(duration_s) || duration_s < 0.0 ||
      !std::all_of(tau.begin(), tau.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::ApplyExternalJointTorque] Torques must "
                                "be finite and the duration not negative");
  }
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.joint_torque_ext = tau;
  impl_->st.joint_torque_until = Now() + duration_s;
}

void SimRobot::SetWall(const SimWall& wall) {
  const Eigen::Vector3d n(wall.normal[0], wall.normal[1], wall.normal[2]);
  // The normal is divided by its length below, so a length near zero has no usable direction and
  // is refused.
  if (!n.allFinite() || n.norm() < 1e-9 || !std::isfinite(wall.stiffness) ||
      wall.stiffness < 0.0 || !std::isfinite(wall.damping) || wall.damping < 0.0 ||
      !std::all_of(wall.point.begin(), wall.point.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::SetWall] The normal must not be zero, "
                                "stiffness and damping finite and not negative");
  }
  SimWall w = wall;
  const Eigen::Vector3d u = n.normalized();
  // Stored with length 1, so (0, 0, 2) becomes (0, 0, 1). Depth and speed measured along a longer
  // normal would be scaled up, and the contact force with them.
  w.normal = {u.x(), u.y(), u.z()};
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.wall = w;
}

void SimRobot::ClearWall() {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.wall.reset();
}

// Call this before the motion to be measured; snapshot() then gives the peak since this point.
void SimRobot::ResetPeakSpeed() {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.peak_speed_share = 0.0;
  impl_->st.peak_speed_joint = -1;
}

// With a period of 0.001 s and a tolerance of 0.002 s, a command is overdue 3 ms after the last
// one arrived, and each further millisecond counts once more. The period must be positive:
// CountMissedPeriods moves the deadline on by one period at a time and would never finish with
// zero.
void SimRobot::SetTimelinessTolerance(double tolerance_s, double period_s) {
  if (!std::isfinite(tolerance_s) || tolerance_s < 0.0 || !std::isfinite(period_s) ||
      period_s <= 0.0) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot::SetTimelinessTolerance] Tolerance must "
                                "be finite and not negative, the period positive");
  }
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.timeliness_tolerance = tolerance_s;
  impl_->st.timeliness_period = period_s;
}

void SimRobot::SetMinProgramTime(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) {
    throw std::invalid_argument(
        "[oxbrin::sim::SimRobot::SetMinProgramTime] Time must be finite and not negative");
  }
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  impl_->st.min_program_time = seconds;
}

SimCommandStats SimRobot::command_stats() const {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  SimCommandStats s;
  {
    std::lock_guard<base::PiMutex> rx_lock(impl_->rx_mu);
    s.received = impl_->rx.count;
    s.last_sequence_num = impl_->rx.last_cmd.sequence_num();
    // A negative time means that no command has arrived yet; the age then stays infinite.
    if (impl_->rx.time >= 0.0) s.since_last_s = Now() - impl_->rx.time;
  }
  s.timeliness_failures = impl_->st.timeliness_failures;
  return s;
}

void SimRobot::SetIdleDecayTime(double seconds) {
  std::lock_guard<base::PiMutex> lock(impl_->mu);
  // Zero and negative times are raised to 0.0001 s instead of being refused.
  impl_->st.idle_decay = std::max(seconds, 1e-4);
}

}  // namespace sim
}  // namespace oxbrin
