// Streaming and sending motion commands. Each call checks the robot, then its
// arguments, then rewrites the one buffered command in place and publishes
// it under the buffer's lock: no allocation once the buffer has its size, and
// a mode switch (which empties the buffer and restarts the numbering under
// the same lock) can never slip in between filling and publishing.

#include <spdlog/spdlog.h>

#include <cfloat>
#include <stdexcept>

#include "robot/robot_impl.h"

namespace oxbrin {
namespace zul {

namespace {

// Builds the prefix of this file's exception texts. It allocates, so the calls below reach it only
// when they are about to throw.
std::string Context(const std::string& op) { return "[oxbrin::zul::Robot::" + op + "] "; }

// Requires an exact match, so a vector that is too long is refused as well as one that is too
// short. The names come in as C strings so that a passing check constructs no std::string.
void CheckSize(const char* op, const char* name, const std::vector<double>& v, uint64_t dof) {
  if (v.size() != dof) {
    throw std::invalid_argument(Context(op) + "Size of input vector [" + name +
                                "] does not match robot DoF");
  }
}

// Doubles to floats, element by element, reusing the sequence's storage.
void Narrow(const std::vector<double>& in, std::vector<float>& out) {
  // Resizing within the existing capacity does not reallocate, and clear() keeps the capacity. A
  // sequence emptied by one command can therefore be refilled by a later one without touching the
  // heap.
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
}

// N is deduced from both arguments, so arrays of different length do not compile. This is why the
// Cartesian calls need no size check at run time.
template <std::size_t N>
void Narrow(const std::array<double, N>& in, std::array<float, N>& out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace

namespace {

// Operational and mode checks of a motion call, then the timeliness warning
// of the stream calls (at most once a second: they run in 1 ms steps).
// Nothing is allocated unless a check fails (the texts are built only then).
void CheckMotion(const Robot::Impl& impl, const char* op, std::initializer_list<Mode> modes,
                 bool stream) {
  // The cheap bool test comes first because CheckOperational takes a std::string, which would be
  // built from op on every step. Unlike ExecutePrimitive, this check makes no exception for a lite
  // robot.
  if (!impl.operational()) impl.CheckOperational(op);
  // Read once, so that every accepted mode is compared with the same value even if the robot
  // changes mode meanwhile.
  const Mode current = impl.mode();
  bool accepted = false;
  for (Mode m : modes) accepted = accepted || m == current;
  if (!accepted) impl.CheckMode(op, modes);
  // The order of the conditions matters: taking the warning turn uses it up for the second, so it
  // comes last and is spent only when a warning is really written. The warning does not stop the
  // command, which is still published.
  if (stream && impl.verbose && impl.client->timeliness_limit_reached() &&
      impl.TakeTimelinessWarningTurn()) {
    spdlog::warn(
        "[oxbrin::zul::Robot::{}] Timeliness failure: the number of commands that failed to "
        "arrive the robot in real time has reached the specified limit. Performance degradation "
        "and unexpected behavior may occur, please use with caution!",
        op);
  }
}

}  // namespace

void Robot::StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp,
                              bool enable_soft_limits) {
  static const char* op = "StreamJointTorque";
  Impl& m = *impl_;
  CheckMotion(m, op, {Mode::RT_JOINT_TORQUE}, true);
  // Runs after CheckMotion, so a call that has both the wrong mode and a wrong size reports the
  // mode.
  CheckSize(op, "torques", torques, m.info.DoF);
  m.client->motion_cmds_pub().FillAndPublish([&](zul_msgs::msg::MotionCommands& msg) {
    auto& j = msg.joint_commands();
    Narrow(torques, j.torque());
    // The message is reused, so sequences this command does not supply must be emptied or values
    // from an earlier command would go out again.
    j.position().clear();
    j.velocity().clear();
    j.acceleration().clear();
    j.max_vel().clear();
    j.max_acc().clear();
    // The message holds "disable" flags while the parameters say "enable", hence the negation:
    // enable_gravity_comp = true sends false.
    j.disable_gravity_comp(!enable_gravity_comp);
    j.disable_soft_limit(!enable_soft_limits);
    // Counted inside the callback, under the buffer's lock, so numbers go out in the order of
    // publishing. From a counter of 0 the first command carries 1, and a call refused by the
    // checks uses up no number.
    msg.sequence_num(++m.command_counter);
  });
}

void Robot::StreamJointPosition(const std::vector<double>& positions,
                                const std::vector<double>& velocities,
                                const std::vector<double>& accelerations) {
  static const char* op = "StreamJointPosition";
  Impl& m = *impl_;
  CheckMotion(m, op, {Mode::RT_JOINT_IMPEDANCE, Mode::RT_JOINT_POSITION}, true);
  const uint64_t dof = m.info.DoF;
  CheckSize(op, "positions", positions, dof);
  CheckSize(op, "velocities", velocities, dof);
  CheckSize(op, "accelerations", accelerations, dof);
  m.client->motion_cmds_pub().FillAndPublish([&](zul_msgs::msg::MotionCommands& msg) {
    auto& j = msg.joint_commands();
    Narrow(positions, j.position());
    Narrow(velocities, j.velocity());
    Narrow(accelerations, j.acceleration());
    // Torque is sent as dof zeros here, whereas SendJointPosition leaves the sequence empty.
    j.torque().assign(dof, 0.0f);
    j.max_vel().clear();
    j.max_acc().clear();
    // Both flags are reset explicitly because StreamJointTorque may have left them true in the
    // shared message.
    j.disable_gravity_comp(false);
    j.disable_soft_limit(false);
    msg.sequence_num(++m.command_counter);
  });
}

void Robot::SendJointPosition(const std::vector<double>& positions,
                              const std::vector<double>& velocities,
                              const std::vector<double>& max_vel,
                              const std::vector<double>& max_acc) {
  static const char* op = "SendJointPosition";
  Impl& m = *impl_;
  CheckMotion(m, op, {Mode::NRT_JOINT_IMPEDANCE, Mode::NRT_JOINT_POSITION}, false);
  const uint64_t dof = m.info.DoF;
  CheckSize(op, "positions", positions, dof);
  CheckSize(op, "velocities", velocities, dof);
  CheckSize(op, "max_vel", max_vel, dof);
  CheckSize(op, "max_acc", max_acc, dof);
  // Iterates over pointers so that neither vector is copied. DBL_EPSILON is about 2.2e-16, so
  // zero, negative and even tinier positive limits are refused, and an accepted limit cannot
  // become zero when narrowed to float.
  for (const auto* limits : {&max_vel, &max_acc}) {
    for (double v : *limits) {
      // Written so that NaN is refused as well.
      if (!(v >= DBL_EPSILON)) {
        throw std::invalid_argument(Context(op) +
                                    "Input parameters [max_vel] and [max_acc] must be greater "
                                    "than 0");
      }
    }
  }
  m.client->motion_cmds_pub().FillAndPublish([&](zul_msgs::msg::MotionCommands& msg) {
    auto& j = msg.joint_commands();
    Narrow(positions, j.position());
    Narrow(velocities, j.velocity());
    Narrow(max_vel, j.max_vel());
    Narrow(max_acc, j.max_acc());
    // Torque and acceleration are not parameters of this call, so both are emptied rather than
    // left from an earlier command.
    j.torque().clear();
    j.acceleration().clear();
    j.disable_gravity_comp(false);
    j.disable_soft_limit(false);
    msg.sequence_num(++m.command_counter);
  });
}

void Robot::StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                       const std::array<double, 6>& wrench,
                                       const std::array<double, 6>& velocity,
                                       const std::array<double, 6>& acceleration) {
  static const char* op = "StreamCartesianMotionForce";
  Impl& m = *impl_;
  CheckMotion(m, op, {Mode::RT_CARTESIAN_MOTION_FORCE}, true);
  m.client->motion_cmds_pub().FillAndPublish([&](zul_msgs::msg::MotionCommands& msg) {
    // Only the Cartesian part is written. Joint values from an earlier joint mode cannot linger
    // beside it, because a mode switch empties the buffer.
    auto& c = msg.cartesian_commands();
    Narrow(pose, c.pose());
    Narrow(wrench, c.wrench());
    Narrow(velocity, c.velocity());
    Narrow(acceleration, c.acceleration());
    // The stream call takes no limits. Writing zeros replaces those that a
    // SendCartesianMotionForce may have stored in the same message.
    c.max_linear_vel(0.0f);
    c.max_angular_vel(0.0f);
    c.max_linear_acc(0.0f);
    c.max_angular_acc(0.0f);
    msg.sequence_num(++m.command_counter);
  });
}

void Robot::SendCartesianMotionForce(const std::array<double, 7>& pose,
                                     const std::array<double, 6>& wrench,
                                     const std::array<double, 6>& velocity,
                                     double max_linear_vel, double max_angular_vel,
                                     double max_linear_acc, double max_angular_acc) {
  static const char* op = "SendCartesianMotionForce";
  Impl& m = *impl_;
  CheckMotion(m, op, {Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_SUPER_PRIMITIVE}, false);
  for (double v : {max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc}) {
    // Negated like the joint limits so that NaN fails too. One bad value among the four refuses
    // the whole command before the buffer is touched.
    if (!(v >= DBL_EPSILON)) {
      throw std::invalid_argument(
          Context(op) +
          "Input parameters [max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc] "
          "must be greater than 0");
    }
  }
  m.client->motion_cmds_pub().FillAndPublish([&](zul_msgs::msg::MotionCommands& msg) {
    auto& c = msg.cartesian_commands();
    Narrow(pose, c.pose());
    Narrow(wrench, c.wrench());
    Narrow(velocity, c.velocity());
    // This call has no acceleration parameter, so all six elements are overwritten with zero to
    // keep streamed values from being sent again.
    c.acceleration().fill(0.0f);
    c.max_linear_vel(static_cast<float>(max_linear_vel));
    c.max_angular_vel(static_cast<float>(max_angular_vel));
    c.max_linear_acc(static_cast<float>(max_linear_acc));
    c.max_angular_acc(static_cast<float>(max_angular_acc));
    msg.sequence_num(++m.command_counter);
  });
}

}  // namespace zul
}  // namespace oxbrin
