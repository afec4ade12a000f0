// oxbrinzul: the Python types of the robot kit's Robot (shared with the
// teleoperation objects that drive it) and RobotStates (a read-only copy),
// with the few robot queries a program needs to watch a teleoperation.
// oxbrinqev hands out objects of these types; it never registers them itself.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "robot/data.h"
#include "robot/robot.h"
#include "robot/types.h"

namespace py = pybind11;
using oxbrin::zul::Robot;
using oxbrin::zul::RobotStates;

// Runs when Python first imports the module and registers both types with pybind11. An extension
// that returns a Robot or RobotStates needs this import to have happened first; otherwise pybind11
// knows no Python type for the object and raises TypeError.
PYBIND11_MODULE(oxbrinzul, m) {
  m.doc() = "Robot and RobotStates of the robot kit, as handed out by oxbrinqev";

  // No constructor is bound, so Python code cannot create a record. Vectors and arrays reach
  // Python as freshly built lists, so changing such a list leaves the record as it was.
  py::class_<RobotStates>(m, "RobotStates")
      .def_property_readonly("server_time",
                             [](const RobotStates& s) {
                               // Two integers keep the full resolution that one float could lose:
                               // sec 5 and nanosec 20 give (5, 20).
                               return py::make_tuple(s.server_time.sec, s.server_time.nanosec);
                             })
      .def_readonly("link_position", &RobotStates::link_position)
      .def_readonly("motor_position", &RobotStates::motor_position)
      .def_readonly("link_velocity", &RobotStates::link_velocity)
      .def_readonly("motor_velocity", &RobotStates::motor_velocity)
      .def_readonly("torque", &RobotStates::torque)
      .def_readonly("torque_des", &RobotStates::torque_des)
      .def_readonly("torque_dot", &RobotStates::torque_dot)
      .def_readonly("torque_ext", &RobotStates::torque_ext)
      .def_readonly("torque_interact", &RobotStates::torque_interact)
      .def_readonly("temperature", &RobotStates::temperature)
      .def_readonly("tcp_pose", &RobotStates::tcp_pose)
      .def_readonly("tcp_velocity", &RobotStates::tcp_velocity)
      .def_readonly("flange_pose", &RobotStates::flange_pose)
      .def_readonly("ft_sensor_raw", &RobotStates::ft_sensor_raw)
      .def_readonly("ext_wrench_in_tcp", &RobotStates::ext_wrench_in_tcp)
      .def_readonly("ext_wrench_in_world", &RobotStates::ext_wrench_in_world)
      .def_readonly("ext_wrench_in_tcp_raw", &RobotStates::ext_wrench_in_tcp_raw)
      .def_readonly("ext_wrench_in_world_raw", &RobotStates::ext_wrench_in_world_raw)
      .def("__repr__", [](const RobotStates&) { return "<oxbrinzul.RobotStates>"; });

  // The shared_ptr holder lets Python and C++ own the same robot, which lives until the last owner
  // lets go. mode() is cast to int because the enum has no Python type here, and states() returns
  // a snapshot by value that later updates do not touch.
  py::class_<Robot, std::shared_ptr<Robot>>(m, "Robot")
      .def("serial_number", [](const Robot& r) { return r.info().serial_number; })
      .def("DoF", [](const Robot& r) { return r.info().DoF; })
      .def("connected", &Robot::connected)
      .def("operational", &Robot::operational)
      .def("fault", &Robot::fault)
      .def("mode", [](const Robot& r) { return static_cast<int>(r.mode()); })
      .def("states", [](const Robot& r) { return r.states(); })
      .def("__repr__", [](const Robot& r) {
        return "<oxbrinzul.Robot " + r.info().serial_number + ">";
      });
}
