#pragma once
// Hand the robot-kit objects behind a teleoperation object to Python as
// objects of the oxbrinzul module's types: a robot (shared, never copied), a
// (leader, follower) pair of robots, and robot states (copied).

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "robot/data.h"
#include "robot/robot.h"

namespace oxbrin {
namespace python {

namespace py = pybind11;

// Imports oxbrinzul, whose import registers the Python types of Robot and
// RobotStates. Throws py::error_already_set when it cannot be imported.
void ImportZul();

// Rethrows the exception in flight as std::runtime_error for `method`
// ("instance" or "instances"): a Python error as "<method>() requires
// oxbrinzul..." with the error's description, a native one as
// "<method>() : <text>". Clears any Python error left behind.
[[noreturn]] void RethrowForRobotMethod(const char* method);

// Rethrows the exception in flight as the robot_states() RuntimeError.
[[noreturn]] void RethrowForStates();

// Python object sharing ownership of the robot, or a null object when no
// Python type is registered for it (pybind11 then raises its TypeError for
// an unconvertible return value).
template <typename Op>
py::object RobotObject(Op&& op) {
  try {
    ImportZul();
    std::shared_ptr<zul::Robot> robot = op();
    py::object obj = py::cast(robot);
    if (!obj) PyErr_Clear();
    return obj;
  } catch (...) {
    RethrowForRobotMethod("instance");
  }
}

// Tuple (leader, follower) of Python objects sharing ownership of the robots.
template <typename Op>
py::tuple RobotObjects(Op&& op) {
  try {
    ImportZul();
    std::pair<std::shared_ptr<zul::Robot>, std::shared_ptr<zul::Robot>> robots = op();
    return py::make_tuple(robots.first, robots.second);
  } catch (...) {
    RethrowForRobotMethod("instances");
  }
}

// Python copy of one RobotStates; std::runtime_error when its type is not
// registered (oxbrinzul not imported yet).
py::object StatesObject(const zul::RobotStates& states);

// States of one robot as a Python object.
template <typename Op>
py::object RobotStatesOne(Op&& op) {
  try {
    return StatesObject(op());
  } catch (...) {
    RethrowForStates();
  }
}

// States of a (leader, follower) pair as a tuple.
template <typename Op>
py::tuple RobotStatesPair(Op&& op) {
  try {
    const std::pair<zul::RobotStates, zul::RobotStates> states = op();
    py::object leader = StatesObject(states.first);
    py::object follower = StatesObject(states.second);
    return py::make_tuple(std::move(leader), std::move(follower));
  } catch (...) {
    RethrowForStates();
  }
}

}  // namespace python
}  // namespace oxbrin
