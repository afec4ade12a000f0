/*
 * Holds the bring-up steps of a transparent teleoperation: enabling a robot, zeroing its
 * force/torque sensor and switching it to real-time Cartesian motion-force mode. Each step works
 * on one BringupTarget, whose role picks the tags and, when enabling, the nouns of the messages.
 * Errors leave through RethrowTagged, with one exception type passed on as it is. EnableRobot tags
 * them with the Init operation, the other two steps with the class alone.
 */
#include "teleop/client/transparent_bringup.h"

#include <chrono>
#include <stdexcept>
#include <variant>

#include <spdlog/spdlog.h>

#include "teleop/bringup.h"
#include "teleop/client/tags.h"
#include "teleop/frame.h"

namespace oxbrin {
namespace qev_client {

namespace {

using RobotPtr = std::shared_ptr<zul::Robot>;

constexpr int kEnablePolls = 10;
constexpr unsigned int kClearFaultTimeoutS = 30;

struct Words {
  const char* noun;       // "leader robot"
  const char* Noun;       // "Leader robot"
  const char* done_noun;  // as the "now enabled" line writes it
};

// Only the leader keeps a lower-case noun in the closing line, so done_noun cannot simply be
// replaced by Noun.
Words WordsOf(BringupRole role) {
  switch (role) {
    case BringupRole::kLanLeader:
      return {"leader robot", "Leader robot", "leader robot"};
    case BringupRole::kLanFollower:
      return {"follower robot", "Follower robot", "Follower robot"};
    case BringupRole::kWan:
    default:
      return {"robot", "Robot", "Robot"};
  }
}

}  // namespace

const char* BringupInitTag(BringupRole role) {
  // Static storage keeps the characters alive after the return, since the caller gets a bare
  // pointer into the Text object.
  static constexpr auto kWanInit = qev::tag::Op(qev::tag::kTransparentWAN, "Init");
  static constexpr auto kLanInit = qev::tag::Op(qev::tag::kTransparentLAN, "Init");
  return role == BringupRole::kWan ? kWanInit.c_str() : kLanInit.c_str();
}

const char* BringupClassTag(BringupRole role) { return SideContext(role); }

// Takes no exception argument and works on the one being handled, so it must be called from inside
// a catch block.
void RethrowTagged(const std::string& tag) { qev::frame::RethrowRetagged(tag); }

void EnableRobot(const BringupTarget& t) {
  const std::string T = BringupInitTag(t.role);
  const Words w = WordsOf(t.role);
  const std::string& sn = t.serial_number;
  // The LAN texts of these two rows name the robot by its normalised number.
  const std::string& sn_info = t.role == BringupRole::kWan ? t.serial_number : t.info_serial_number;
  zul::Robot& robot = *t.robot;
  try {
    // An operational robot needs no work, so a repeated call ends here without another Enable.
    if (robot.operational()) {
      spdlog::info("{} {} {} is already operational", T, w.Noun, sn_info);
      return;
    }
    if (!robot.estop_released()) {
      const std::string text = T + " E-stop of " + w.noun + " [" + sn_info + "] has not been released";
      // The follower logs a fixed line and the WAN robot the full text; for the leader nothing is
      // logged here, and the exception alone carries the message.
      if (t.role == BringupRole::kLanFollower) spdlog::error("remote estop not released");
      if (t.role == BringupRole::kWan) spdlog::error("{}", text);
      throw std::runtime_error(text);
    }
    if (robot.fault()) {
      spdlog::warn("{} Fault occurred on {} {}, trying to clear ...", T, w.noun, sn);
      // A failed clear is logged but does not end the step: Enable and the polls still follow, and
      // a robot that never becomes operational ends in the polling error.
      if (!robot.ClearFault(kClearFaultTimeoutS)) {
        spdlog::error("{} Fault on {} {} cannot be cleared.", T, w.noun, sn);
      } else {
        spdlog::info("{} Fault on {} {} is cleared", T, w.noun, sn);
      }
    }
    spdlog::info("{} Enabling {} {} ...", T, w.noun, sn);
    robot.Enable();
    // Up to 10 polls a second apart; the error follows the 10th failed poll
    // and its pause.
    qev::bringup::Polling polling;
    polling.pause = std::chrono::seconds(1);
    polling.pause_when_done = false;
    polling.max_polls = kEnablePolls;
    qev::bringup::WaitAll(
        {t.robot}, polling, [](const RobotPtr& r) { return r->operational(); }, {},
        [&](const RobotPtr&) {
          return std::runtime_error(T + " Still waiting for " + w.noun + " " + sn +
                                    " to become operational, please check that the robot 1) "
                                    "has no fault, 2) is in [Auto (remote)] mode");
        });
    spdlog::info("{} {} {} is now enabled", T, w.done_noun, sn);
  } catch (...) {
    RethrowTagged(T);
  }
}

void ZeroSensor(const BringupTarget& t) {
  const std::string T = BringupInitTag(t.role);
  const std::string C = BringupClassTag(t.role);
  const std::string& sn = t.serial_number;
  zul::Robot& robot = *t.robot;
  spdlog::warn("{} Zeroing force/torque sensors, make sure nothing is in contact with the robot {}",
               T, sn);
  {
    // The inner block ends this scope before the completion line, which is written at info level
    // and would be dropped at err. The warning to keep clear of the robot is written before the
    // scope for the same reason.
    qev::frame::ScopedLogLevel quiet(spdlog::level::err, qev::frame::LevelAtExit::kInfo);
    try {
      robot.SwitchMode(zul::Mode::NRT_PRIMITIVE_EXECUTION);
      qev::bringup::StartZeroing(t.robot);
      // The primitive cannot end on a robot that faulted, lost its link or
      // left the primitive mode: say so instead of polling forever.
      qev::bringup::PrimitiveWait wait;
      wait.bound_s = kZeroingTimeoutS;
      wait.pause_when_done = false;
      wait.what = "zeroing its force/torque sensor";
      wait.during = "while zeroing its force/torque sensor";
      wait.left_mode = "left the primitive mode";
      qev::bringup::WaitPrimitive(C, {t.robot}, wait);
    } catch (const std::bad_variant_access&) {
      // Passed on unchanged, without the class tag that other errors get; this handler must stay
      // ahead of the catch-all to have that effect.
      throw;
    } catch (...) {
      RethrowTagged(C);
    }
  }
  spdlog::info("{} {} sensor zeroing complete", T, sn);
}

void SwitchRTMode(const BringupTarget& t) {
  qev::frame::ScopedLogLevel quiet(spdlog::level::warn, qev::frame::LevelAtExit::kInfo);
  try {
    zul::Robot& robot = *t.robot;
    robot.Stop();
    robot.SwitchMode(zul::Mode::RT_CARTESIAN_MOTION_FORCE);
    // The seven values are x, y, z, then qw, qx, qy, qz: no offset and the identity rotation, so
    // the force control axes are those of the world frame.
    robot.SetForceControlFrame(zul::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0});
  } catch (...) {
    RethrowTagged(BringupClassTag(t.role));
  }
}

}  // namespace qev_client
}  // namespace oxbrin
