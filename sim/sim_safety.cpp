// Safety and system state of the simulated box: power, e-stop, faults,
// recovery, the operating mode and control-mode switches.

#include <algorithm>

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

// ------------------------------------------------------------ derived state
int16_t SimRobot::Impl::SafetyState() const {
  // The order of the tests is the order of precedence: with both a critical fault and an e-stop,
  // the fault's state is reported. An override set from outside hides everything else.
  if (st.override_on) return st.override_safety;
  if (st.power == State::Power::kBooting) return kSafetyStartup;
  if (st.critical_fault) return kSafetyCat0;
  if (st.estop) return kSafetyCat1;
  if (st.recovery) return kSafetyRecovery;
  // A robot that is not enabled reports the same state as one under e-stop.
  if (st.power == State::Power::kDisabled) return kSafetyCat1;
  if (st.power == State::Power::kReleasing) return kSafetyReleaseBrake;
  return st.reduced ? kSafetyReduced : kSafetyNormal;
}

bool SimRobot::Impl::ProgramRunning() const {
  // A paused plan does not count as running, though its name is still set.
  return (!st.plan.empty() && !st.plan_paused) || st.primitive.running;
}

uint16_t SimRobot::Impl::SystemState() const {
  if (st.override_on) return st.override_system;
  if (st.power == State::Power::kBooting) return kSysInit;
  // Index into the three-entry arrays below, which must keep the order manual, auto, external
  // auto.
  const int m = st.op_mode == SimOperatingMode::kManual ? 0
                : st.op_mode == SimOperatingMode::kAuto ? 1
                                                        : 2;
  if (st.minor_fault || st.critical_fault) {
    return std::array<uint16_t, 3>{kSysFaultManual, kSysFaultAuto, kSysFaultExtAuto}[m];
  }
  if (st.recovery) {
    return std::array<uint16_t, 3>{kSysRecoveryManual, kSysRecoveryAuto, kSysRecoveryExtAuto}[m];
  }
  // Any mode other than IDLE counts as working, even while nothing moves.
  const bool working = st.mode != kIdle || ProgramRunning();
  if (working) {
    return std::array<uint16_t, 3>{kSysWorkingManual, kSysWorkingAuto, kSysWorkingExtAuto}[m];
  }
  return std::array<uint16_t, 3>{kSysStoppedManual, kSysStoppedAuto, kSysStoppedExtAuto}[m];
}

// Ready to move under external control (the client's "Ready" or reduced).
bool SimRobot::Impl::Operational() const {
  // Built on the reported states, so an override affects what requests are accepted, not only what
  // the streams show.
  const int16_t s = SafetyState();
  const uint16_t y = SystemState();
  return (s == kSafetyNormal || s == kSafetyReduced) &&
         (y == kSysStoppedExtAuto || y == kSysWorkingExtAuto);
}

double SimRobot::Impl::SpeedFactor() const {
  // Reduced state and velocity scale multiply: a scale of 40 in reduced state gives 0.25 * 40 /
  // 100 = 0.1.
  return (st.reduced ? 0.25 : 1.0) * static_cast<double>(st.velocity_scale) / 100.0;
}

// Stops whatever moves the arm and drops to IDLE (faults, e-stop, lost link).
void SimRobot::Impl::DropToIdle() {
  // The caller must hold `mu`. Other per-mode settings are left alone, as SwitchMode resets them
  // when the next mode is entered.
  st.mode = kIdle;
  st.joint_target = false;
  st.cart_target_set = false;
  st.plan.clear();
  st.primitive.running = false;
}

void SimRobot::Impl::UpdateTimers(double t) {
  // Booting ends in the disabled state; the brakes are released only after an enable request.
  if (st.power == State::Power::kBooting && t >= st.boot_until) {
    st.power = State::Power::kDisabled;
    spdlog::info("[oxbrin-sim] Robot [{}] booted", serial);
  }
  if (st.power == State::Power::kReleasing && t >= st.release_until) {
    st.power = State::Power::kEnabled;
    spdlog::info("[oxbrin-sim] Robot [{}] enabled", serial);
  }
  // A negative value means no clearing is pending. The deadline is used up even when a critical
  // fault keeps the minor one in place, so another request is then needed.
  if (st.clear_fault_at >= 0.0 && t >= st.clear_fault_at) {
    st.clear_fault_at = -1.0;
    if (st.minor_fault && !st.critical_fault) {
      st.minor_fault = false;
      spdlog::info("[oxbrin-sim] Robot [{}] fault cleared", serial);
    }
  }
  // A paused plan can't finish; resuming shifts its start time to make up for the pause.
  if (!st.plan.empty() && !st.plan_paused && t - st.plan_start >= st.plan_duration) {
    spdlog::info("[oxbrin-sim] Robot [{}] plan [{}] finished", serial, st.plan);
    st.plan.clear();
  }
  Primitive& p = st.primitive;
  if (p.running && p.kind == Primitive::Kind::kZeroFTSensor && t - p.start >= kZeroSensorTime) {
    st.ft_offset = RawWrench();
    p.terminated = true;
  }
  // Terminated and finished are separate: a primitive that terminates after 0.5 s with a minimum
  // program time of 2 s is still reported as running until 2 s have passed.
  if (p.running && p.terminated && t - p.start >= st.min_program_time) {
    p.running = false;
    p.end = t;
    spdlog::info("[oxbrin-sim] Robot [{}] primitive [{}] finished", serial, p.name);
  }
}

void SimRobot::Impl::NoteStates(double t) {
  SimStateChange now;
  now.time_s = t;
  now.system_state = SystemState();
  now.safety_state = SafetyState();
  now.program_running = ProgramRunning();
  // Adds an entry only when a state differs from the newest one; the first call always adds one.
  if (st.changes > 0) {
    const SimStateChange& last = st.change_record[(st.changes - 1) % kStateChangeRecord];
    if (last.system_state == now.system_state && last.safety_state == now.safety_state &&
        last.program_running == now.program_running) {
      return;
    }
  }
  now.number = st.changes;
  // The record is a ring and `changes` counts all entries ever made. With room for 4 and 5 made so
  // far, the newest is in slot 0 and the next, number 5, goes to slot 1 over an older one.
  st.change_record[st.changes % kStateChangeRecord] = now;
  ++st.changes;
}

void SimRobot::Impl::CheckHeartbeat(double t, double stalled) {
  // Time that this box's own loop stood still (its process or its machine
  // stalled) is not the client's silence: a control box on its own hardware
  // does not stall with its client, and the client's heartbeats may still be
  // on their way in once the loop runs again.
  const double heard = last_heartbeat.load();
  // Moves the start of the silence on by the length of the stall. Last heard at 10 with a stall of
  // 2, silence counts from 12, so at 12.1 it is 0.1 and not 2.1.
  if (stalled > 0.0) st.silence_from = std::max(st.silence_from, heard) + stalled;
  const double silent = t - std::max(heard, st.silence_from);
  const bool alive = heartbeats.load() > 0 && silent <= kHeartbeatTimeout;
  if (alive != st.client_alive) {
    st.client_alive = alive;
    if (alive) {
      spdlog::info("[oxbrin-sim] Robot [{}] client connected (heartbeat received)", serial);
    } else {
      spdlog::info("[oxbrin-sim] Robot [{}] client gone (no heartbeat for {} s)", serial,
                   kHeartbeatTimeout);
    }
  }
  // Silence stops the robot in the real-time modes only; elsewhere it just changes `client_alive`.
  const bool rt_mode = st.mode == kRtJointTorque || st.mode == kRtJointImpedance ||
                       st.mode == kRtJointPosition || st.mode == kRtCartesianMotionForce;
  // Only a client that sent heartbeats in this mode is expected to keep sending them.
  if (!rt_mode || heartbeats.load() == st.heartbeats_at_mode_entry) return;
  if (silent > kHeartbeatTimeout) {
    spdlog::warn("[oxbrin-sim] Robot [{}] lost the client's heartbeat, stopping", serial);
    // With the mode now IDLE, the next check returns early, so one loss is handled once.
    DropToIdle();
    st.pending_heartbeat_loss = true;  // logged once `mu` is released
  }
}

bool SimRobot::Impl::EnableLocked() {
  // The caller must hold `mu`. A minor fault does not block enabling.
  if (st.estop || st.critical_fault || st.power == State::Power::kBooting) return false;
  // Success means accepted: UpdateTimers completes the release later. When already releasing or
  // enabled, the request succeeds without restarting the wait.
  if (st.power == State::Power::kDisabled) {
    st.power = State::Power::kReleasing;
    st.release_until = Now() + kBrakeReleaseTime;
    spdlog::info("[oxbrin-sim] Robot [{}] releasing brakes ...", serial);
  }
  return true;
}

bool SimRobot::Impl::SwitchMode(int target) {
  {
    std::lock_guard<base::PiMutex> lock(mu);
    // Checked before narrowing to 16 bits, where 65536 would turn into 0.
    if (target < kIdle || target > kAutoRecovery) return false;
    const auto m = static_cast<uint16_t>(target);
    // Recovery needs its own branch because the robot normally does not count as operational in
    // that state.
    if (m == kAutoRecovery) {
      if (!st.recovery) return false;
    } else if (m != kIdle) {
      if (!Operational()) return false;
      if (desc.model_name == "Narvelith" && m >= kRtJointTorque && m <= kNrtJointPosition) {
        return false;
      }
      // One active mode can't follow another directly; the client has to go through IDLE, which is
      // accepted at any time.
      if (st.mode != kIdle && st.mode != m) return false;
    }
    // Asking for the current mode succeeds and leaves targets, impedance and any running program
    // alone.
    if (st.mode != m) {
      st.mode = m;
      st.joint_target = false;
      st.cart_target_set = false;
      st.joint_speed = vmax;
      st.torque_cmd.clear();
      // Infinity means no deadline applies on entering the mode.
      st.timeliness_deadline = std::numeric_limits<double>::infinity();
      ResetImpedance();
      st.last_seq = 0;
      st.plan.clear();
      st.plan_paused = false;
      st.primitive = Primitive{};
      // CheckHeartbeat compares against this count, so a client that sends no heartbeat in the new
      // mode is not stopped for silence.
      st.heartbeats_at_mode_entry = heartbeats.load();
      spdlog::info("[oxbrin-sim] Robot [{}] control mode switched to [{}]", serial,
                   ModeName(m));
    }
  }
  return true;
}

}  // namespace sim
}  // namespace oxbrin
