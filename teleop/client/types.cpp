/*
 * Holds the name tables and defaults that the teleoperation code shares, turns a name into its
 * table index, and guards the copies of a robot's Cartesian command buffer. Both lookups scan
 * their table in order and fall back to the unknown entry at 0. The buffer's zero, read and write
 * keep its mutex for the whole copy, so a reader gets three arrays from the same update.
 */
#include "teleop/client/types.h"

#include <mutex>

namespace oxbrin {
namespace qev {

const std::string kVersion = "v1.6";

// Parentheses make seven equal entries; braces would make a vector of the two numbers 7 and 0.02.
const std::vector<double> kDefaultKqRatio(7, 0.02);
const std::vector<double> kDefaultZq(7, 0.7);

const std::array<std::string, 4> RoleTypeStr = {"UNKNOWN", "LAN_TELEOP", "WAN_TELEOP_LEADER",
                                                 "WAN_TELEOP_FOLLOWER"};
const std::array<std::string, 3> CoordTypeStr = {"UNKNOWN", "TCP", "WORLD"};

CoordType GetCoordType(const std::string& text) {
  for (std::size_t i = 0; i < CoordTypeStr.size(); ++i) {
    // The index is cast to the enum, so the table must keep the enum's order: "WORLD" matches at
    // 2.
    if (CoordTypeStr[i] == text) return static_cast<CoordType>(i);
  }
  return CoordType::UNKNOWN;
}

void MotionControlCmds::zero() {
  std::lock_guard<Mutex> lock(mtx);
  pose = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  velocity.fill(0.0);
  acceleration.fill(0.0);
}

MotionControlCmds::Values MotionControlCmds::read() const {
  std::lock_guard<Mutex> lock(mtx);
  return {pose, velocity, acceleration};
}

void MotionControlCmds::write(const std::array<double, 7>& new_pose,
                              const std::array<double, 6>& new_velocity,
                              const std::array<double, 6>& new_acceleration) {
  std::lock_guard<Mutex> lock(mtx);
  pose = new_pose;
  velocity = new_velocity;
  acceleration = new_acceleration;
}

}  // namespace qev

namespace qev_client {

const std::array<std::string, 8> TeleopModelStr = {
    "Unknown", "Tolva4", "Tolva4s", "Tolva4R", "Tolva4sR", "Tolva4M", "Tolva10", "Tolva10s"};
const std::array<std::string, 7> LinkNameStr = {"link1", "link2", "link3", "link4",
                                                "link5", "link6", "link7"};

unsigned int getRobotModel(const std::string& model_name) {
  for (std::size_t i = 0; i < TeleopModelStr.size(); ++i) {
    if (TeleopModelStr[i] == model_name) return static_cast<unsigned int>(i);
  }
  return 0;
}

}  // namespace qev_client
}  // namespace oxbrin
