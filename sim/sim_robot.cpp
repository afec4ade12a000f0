// One simulated robot: start-up, shut-down and the 1 kHz tick that advances
// the simulation and publishes the state streams.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <utility>

#include "robot/types.h"
#include "sim/sim_robot_impl.h"
#include "sim/sim_timeliness.h"

namespace oxbrin {
namespace sim {

const char* ModeName(unsigned mode) {
  return mode < zul::ExtCtrlModeTypeStr.size() ? zul::ExtCtrlModeTypeStr[mode].c_str() : "?";
}

SimRobot::Impl::Impl(std::shared_ptr<SimNodes> nodes_in, const std::string& serial_number,
     const SimOptions& opts, const RobotDescription& description)
    : serial(NormalizeSerial(serial_number)),
      suffix(TopicSuffix(serial_number)),
      options(opts),
      desc(description),
      dof(static_cast<std::size_t>(description.dof())),
      nodes(std::move(nodes_in)) {
  if (dof == 0 || desc.q_upper.size() != dof || desc.q_lower.size() != dof ||
      desc.dq_limit.size() != dof || desc.tau_limit.size() != dof) {
    throw std::invalid_argument("[oxbrin::sim::SimRobot] Robot description of [" + serial +
                                "] has inconsistent joint counts");
  }
  kin = MakeSimKinematics(desc);
  const auto n = static_cast<Eigen::Index>(dof);
  lower = Eigen::Map<const Eigen::VectorXd>(desc.q_lower.data(), n);
  upper = Eigen::Map<const Eigen::VectorXd>(desc.q_upper.data(), n);
  vmax = Eigen::Map<const Eigen::VectorXd>(desc.dq_limit.data(), n);
  const std::vector<double> kq = NominalJointStiffness(desc);
  k_q_nominal = Eigen::Map<const Eigen::VectorXd>(kq.data(), n);
  st.q = Eigen::VectorXd::Zero(n);
  if (desc.q_home.size() == dof) {
    st.q = Eigen::Map<const Eigen::VectorXd>(desc.q_home.data(), n);
  }
  st.q = st.q.cwiseMax(lower).cwiseMin(upper);
  st.dq = Eigen::VectorXd::Zero(n);
  st.q_target = st.q;
  st.joint_speed = vmax;
  st.torque_ext = Eigen::VectorXd::Zero(n);
  st.torque_ctrl = Eigen::VectorXd::Zero(n);
  st.inertia_scale = Eigen::VectorXd::Ones(n);
  st.digital_outputs.fill(0);
  if (options.start_enabled) st.power = State::Power::kEnabled;
  UpdateCartesian(0.0);
  ResetImpedance();
  StartDds();
  stop = false;
  tick_thread = std::thread([this] { TickLoop(); });
  ops_thread = std::thread([this] { OpsLoop(); });
  jex_thread = std::thread([this] { JexLoop(); });
  spdlog::info("[oxbrin-sim] Robot [{}] ({}, {} joints) serving on topics *{}{}", serial,
               desc.model_name, dof, suffix, kin ? "" : " (no kinematics: joint space only)");
}

void SimRobot::Impl::StopThreads() {
  stop = true;
  ops_q.Close();
  jex_q.Close();
  if (tick_thread.joinable()) tick_thread.join();
  if (ops_thread.joinable()) ops_thread.join();
  if (jex_thread.joinable()) jex_thread.join();
}

SimRobot::Impl::~Impl() {
  StopThreads();
  // Subscribers first: no callback may reach the buffers after this.
  hb_sub.reset();
  mc_sub.reset();
  ops_sub.reset();
  jex_sub.reset();
  rt_pub.reset();
  stream_pub.reset();
  ops_reply_pub.reset();
  jex_reply_pub.reset();
  event_pub.reset();
  spdlog::info("[oxbrin-sim] Robot [{}] stopped", serial);
}

// ----------------------------------------------------------------- the tick
void SimRobot::Impl::TickLoop() {
  const double period = 1.0 / std::max(1.0, options.publish_rate_hz);
  auto next = std::chrono::steady_clock::now();
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(period));
  // A control box runs its loop in real time. Where the process may, the tick
  // runs SCHED_FIFO, below the teleoperation loop's timer and tasks, so that
  // ordinary load on a shared machine does not stall the arm; where it may
  // not, it stays an ordinary thread.
  {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  }
  double last = 0.0;
  {
    std::lock_guard<base::PiMutex> lock(mu);
    st.last_tick = Now();
    last = st.last_tick;
  }
  while (!stop) {
    next += step;
    const auto now = std::chrono::steady_clock::now();
    if (now > next + 20 * step) next = now;  // fell far behind: don't burst
    std::this_thread::sleep_until(next);
    const double t = Now();
    // The arm catches up at most kMaxTickGap after a stall; the hand pauses
    // for the rest, as the arm's time did, instead of jumping along its path
    // and yanking the arm.
    const double lost = std::max(0.0, t - last - kMaxTickGap);
    if (lost > 0.0) {
      std::lock_guard<base::PiMutex> lock(hand_mu);
      hand_start += lost;
    }
    last = t;
    HandSample hand_sample = SampleHand(t);
    std::string fault;
    bool heartbeat_lost = false;
    {
      std::lock_guard<base::PiMutex> lock(mu);
      // A late tick covers the time that passed (in substeps), so the arm
      // keeps real time with the hand and the client on a loaded machine.
      const double dt = std::clamp(t - st.last_tick, 1e-5, kMaxTickGap);
      st.last_tick = t;
      st.hand = std::move(hand_sample);
      Step(t, dt, lost);
      fault.swap(st.pending_fault);
      heartbeat_lost = std::exchange(st.pending_heartbeat_loss, false);
    }
    // Events are written outside `mu`: a test's command hook takes `mu` on a
    // DDS listener thread, and the event writer's locks must never wait
    // under it.
    if (heartbeat_lost) {
      PushEvent(2, 2001, "Client heartbeat lost", "Real-time motion stopped",
                "The client stopped or the network link is down",
                "Check the client and the network");
    }
    if (!fault.empty()) {
      spdlog::warn("[oxbrin-sim] Robot [{}] fault: {}", serial, fault);
      PushEvent(3, 1003, fault, "Robot stopped", "The arm moved faster than the robot allows",
                "Clear the fault; command slower motion or higher damping");
    }
    Publish(true, true);
  }
}

void SimRobot::Impl::Step(double t, double dt, double stalled) {
  NoteStates(t);  // what requests and the control API changed since the last tick
  UpdateTimers(t);
  CheckHeartbeat(t, stalled);
  NoteStates(t);
  {
    std::unique_lock<base::PiMutex> rx_lock(rx_mu);
    if (rx.pending) {
      rx.pending = false;
      // The timeliness clock runs from the command's arrival, not this tick.
      st.timeliness_deadline =
          TimelinessDeadline(rx.time, st.timeliness_period, st.timeliness_tolerance);
      const zul_msgs::msg::MotionCommands cmd = rx.last_cmd;
      rx_lock.unlock();
      TakeCommand(cmd);
    }
  }
  CountTimeliness(t);
  const bool can_move = Operational() || (st.mode == kAutoRecovery && st.recovery);
  if (!can_move || !CompliantMode()) {
    st.physics_carry = 0.0;
    Move(t, dt);
    UpdateCartesian(dt);
    return;
  }
  // The compliant arm in steps of exactly kMaxSubstep, whatever the tick's
  // length: a tick takes as many steps as its time rounds to and carries the
  // difference (at most half a step either way) to the next, so a loaded
  // machine's late ticks change neither the arm's dynamics nor its peak
  // speeds, only when they are seen. The hand's point moves on between the
  // steps as its path did.
  st.physics_carry += dt;
  const int n = static_cast<int>(std::lround(st.physics_carry / kMaxSubstep));
  st.physics_carry -= static_cast<double>(n) * kMaxSubstep;
  for (int k = 1; k <= n; ++k) {
    st.hand_lag = std::max(0.0, static_cast<double>(n - k) * kMaxSubstep + st.physics_carry);
    Move(t, kMaxSubstep);
    UpdateCartesian(kMaxSubstep);
    if (!CompliantMode()) break;  // a fault stopped it
  }
  st.hand_lag = 0.0;
}

SimRobot::SimRobot(const std::string& serial_number, const SimOptions& options)
    : SimRobot(serial_number, options, DescriptionForSerial(serial_number, options.robots_dir)) {}

SimRobot::SimRobot(const std::string& serial_number, const SimOptions& options,
                   const RobotDescription& description)
    : SimRobot(std::make_shared<SimNodes>(options), serial_number, options, description) {}

SimRobot::SimRobot(std::shared_ptr<SimNodes> nodes, const std::string& serial_number,
                   const SimOptions& options, const RobotDescription& description)
    : impl_(std::make_unique<Impl>(std::move(nodes), serial_number, options, description)) {}

SimRobot::~SimRobot() = default;

void SimRobot::Halt() { impl_->StopThreads(); }

const std::string& SimRobot::serial_number() const { return impl_->serial; }
const RobotDescription& SimRobot::description() const { return impl_->desc; }

}  // namespace sim
}  // namespace oxbrin
