// Python class TransparentCartesianTeleopLAN. Fixed-size lists are taken as
// fixed arrays: a list of another length does not convert (TypeError). None
// for a value of a registered type is a RuntimeError with an empty text.

#include "python/bindings.h"

#include "python/converters.h"
#include "python/transparent_bindings.h"
#include "teleop/transparent_cartesian_teleop_lan.h"

namespace oxbrin {
namespace python {

// Builds one Python class in steps on a single class object, mixing methods bound here with two
// groups added by the templates shared with the WAN class. Calls pick a robot pair by idx, and
// state queries return both robots of that pair. The shared bring-up methods have
// ZeroFTSensor::Enable as a default, which is converted during registration, so
// BindEnumsAndConstants must have run before this function.
void BindTransparentCartesianTeleopLAN(py::module_& m) {
  using qev::TransparentCartesianTeleopLAN;
  using T = TransparentCartesianTeleopLAN;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using Array6 = std::array<double, 6>;
  // Held in a variable because the shared templates need the class object itself; one unbroken
  // chain of def calls could not pass through them.
  py::class_<T> c(m, "TransparentCartesianTeleopLAN");
  c.def(py::init<const Pairs&, const std::vector<std::string>&>(), py::arg("robot_pairs_sn"),
        py::arg("network_interface_whitelist") = std::vector<std::string>{})
      .def(
          "robot_states",
          [](const T& t, unsigned int idx) {
            // The query is handed over as a callable, so it is the converter that makes the call,
            // not this line.
            return RobotStatesPair([&] { return t.robot_states(idx); });
          },
          py::arg("idx"))
      .def("digital_inputs", &T::digital_inputs, py::arg("idx"))
      .def("fault", &T::fault, py::arg("idx"))
      .def("any_fault", &T::any_fault)
      .def("stopped", &T::stopped, py::arg("idx"))
      .def(
          "instances",
          [](const T& t, unsigned int idx) {
            return RobotObjects([&] { return t.instances(idx); });
          },
          py::arg("idx"));
  // T is deduced from c, so these methods call this class's own Init, Start and Stop.
  BindTransparentBringUp(c);
  c.def("SetRepulsiveForce", &T::SetRepulsiveForce, py::arg("idx"), py::arg("repulsive_force"),
        py::arg("in_world") = true)
      .def("SetWrenchFeedbackScalingFactor", &T::SetWrenchFeedbackScalingFactor, py::arg("idx"),
           py::arg("factor") = 1.0);
  BindTransparentAxisLock(c);
  // SetFollowerCartStiff is registered twice, and pybind11 tries the overloads in order.
  // SetFollowerCartStiff(0, 0.5) fits the double version; a list of six numbers does not convert
  // to a double and falls through to the K_x version; a list of five fits neither and raises
  // TypeError.
  c.def("SetLeaderNullSpacePosture", &T::SetLeaderNullSpacePosture, py::arg("idx"),
        py::arg("ref_joint_positions"))
      .def("SetFollowerNullSpacePosture", &T::SetFollowerNullSpacePosture, py::arg("idx"),
           py::arg("ref_joint_positions"))
      .def("SetFollowerMaxContactWrench", &T::SetFollowerMaxContactWrench, py::arg("idx"),
           py::arg("max_wrench"))
      .def("SetLeaderMaxContactWrench", &T::SetLeaderMaxContactWrench, py::arg("idx"),
           py::arg("max_wrench"))
      .def("SetFollowerCartStiff",
           py::overload_cast<unsigned int, double>(&T::SetFollowerCartStiff), py::arg("idx"),
           py::arg("stiff_scale"))
      .def("SetFollowerCartStiff",
           py::overload_cast<unsigned int, const Array6&>(&T::SetFollowerCartStiff), py::arg("idx"),
           py::arg("K_x"))
      .def("ClearFault", &T::ClearFault, py::arg("timeout_sec") = 30u)
      .def("__repr__", [](const T&) { return "<oxbrin::qev::TransparentCartesianTeleopLAN>"; });
}

}  // namespace python
}  // namespace oxbrin
