// Python class DeviceTeleopLAN (binding oxbrin::qev::DeviceTeleopLan). Start
// hands the teleoperation the program's own command buffers, shared, never
// copied: later writes from Python reach the running loop.

#include "python/bindings.h"

#include "python/converters.h"
#include "teleop/device_teleop_lan.h"

namespace oxbrin {
namespace python {

namespace {

// Every element of cmds as a shared reference to its native buffer, in
// iteration order. An element that is no MotionControlCmds (None included)
// is std::invalid_argument; errors of the iterator itself pass unchanged.
std::vector<std::shared_ptr<qev::MotionControlCmds>> CommandBuffers(const py::iterable& cmds) {
  std::vector<std::shared_ptr<qev::MotionControlCmds>> out;
  for (py::handle item : cmds) {
    if (!py::isinstance<qev::MotionControlCmds>(item)) {
      throw std::invalid_argument(
          "Each element in cmds must be MotionControlCmds or shared_ptr thereof: Unable to cast "
          "Python instance of type " +
          py::str(py::type::handle_of(item)).cast<std::string>() +
          " to C++ type 'std::shared_ptr<oxbrin::qev::MotionControlCmds>'");
    }
    out.push_back(py::cast<std::shared_ptr<qev::MotionControlCmds>>(item));
  }
  return out;
}

}  // namespace

void BindDeviceTeleopLAN(py::module_& m) {
  using qev::DeviceTeleopLan;
  py::class_<DeviceTeleopLan>(m, "DeviceTeleopLAN")
      .def(py::init<const std::vector<std::string>&, const std::vector<std::string>&>(),
           py::arg("robot_sn_vec"),
           py::arg("network_interface_whitelist") = std::vector<std::string>{})
      .def(
          "Init",
          [](DeviceTeleopLan& t, const NoneOr<qev::ZeroFTSensor>& zero_ft_sensor) {
            t.Init(zero_ft_sensor.Get());
          },
          py::arg("zero_ft_sensor") = qev::ZeroFTSensor::Enable)
      .def(
          "Start",
          [](DeviceTeleopLan& t, const py::iterable& cmds) { t.Start(CommandBuffers(cmds)); },
          py::arg("cmds"))
      .def("Stop", &DeviceTeleopLan::Stop)
      .def(
          "SetRobotMaxContactWrench",
          [](DeviceTeleopLan& t, unsigned int idx, const std::vector<double>& max_wrench) {
            t.SetRobotMaxContactWrench(
                idx, ToArray<double, 6>(max_wrench, "max_wrench must have size kCartDoF"));
          },
          py::arg("idx"), py::arg("max_wrench"))
      .def("SetNullSpacePostures", &DeviceTeleopLan::SetNullSpacePostures, py::arg("idx"),
           py::arg("ref_positions"))
      .def(
          "robot_states",
          [](const DeviceTeleopLan& t, unsigned int idx) {
            return RobotStatesOne([&] { return t.robot_states(idx); });
          },
          py::arg("idx"))
      .def("fault", &DeviceTeleopLan::fault, py::arg("idx"))
      .def("any_fault", &DeviceTeleopLan::any_fault)
      .def("ClearFault", &DeviceTeleopLan::ClearFault, py::arg("timeout_sec") = 30u)
      .def("digital_inputs", &DeviceTeleopLan::digital_inputs, py::arg("idx"))
      .def(
          "instance",
          [](const DeviceTeleopLan& t, unsigned int idx) {
            return RobotObject([&] { return t.instance(idx); });
          },
          py::arg("idx"))
      .def("__repr__", [](const DeviceTeleopLan&) { return "<oxbrin::qev::DeviceTeleopLAN>"; });
}

}  // namespace python
}  // namespace oxbrin
