// Python class JointTeleopWAN: one local robot coupled with the robot of a
// peer site that runs the same class.

#include "python/bindings.h"

#include "python/converters.h"
#include "teleop/joint_teleop_wan.h"

namespace oxbrin {
namespace python {

// Exposes one C++ teleoperation object as a Python class. Most calls go straight to the member
// function of the same name; lambdas stand in where an argument needs a check or a result needs
// converting for Python. The default for network_cfg becomes a Python object while this function
// runs, so NetworkCfg must be registered before it, as InitModule does by calling BindValueTypes
// first.
void BindJointTeleopWAN(py::module_& m) {
  using qev::JointTeleopWAN;
  using qev::NetworkCfg;
  // With no holder named, pybind11 keeps the object in a unique_ptr: Python owns it, and its
  // destructor runs once the last Python reference is gone.
  py::class_<JointTeleopWAN>(m, "JointTeleopWAN")
      .def(py::init<const std::string&, const NetworkCfg&>(), py::arg("robot_sn"),
           py::arg("network_cfg") = NetworkCfg{})
      .def("Init", &JointTeleopWAN::Init)
      .def("SyncPose", &JointTeleopWAN::SyncPose, py::arg("sync_with_remote"),
           py::arg("sync_positions") = std::vector<double>{})
      .def("Start", &JointTeleopWAN::Start)
      .def("Stop", &JointTeleopWAN::Stop)
      .def("Activate", &JointTeleopWAN::Activate, py::arg("activated"))
      .def("SetSoftLimit", &JointTeleopWAN::SetSoftLimit, py::arg("zone_degrees"))
      .def(
          "SetJointImpedance",
          [](JointTeleopWAN& t, const std::vector<double>& K_q_ratio,
             const std::vector<double>& Z_q) {
            // The argument is required, yet a caller can still pass an empty list. That ends here
            // as a ValueError before the robot is touched, while an empty Z_q, its default, is
            // handed on as it is.
            if (K_q_ratio.empty()) throw std::invalid_argument("K_q_ratio must be provided");
            t.SetJointImpedance(K_q_ratio, Z_q);
          },
          py::arg("K_q_ratio"), py::arg("Z_q") = std::vector<double>{})
      .def("SetInertiaShaping", &JointTeleopWAN::SetInertiaShaping,
           py::arg("shaped_joint_inertia"))
      .def("robot_states",
           [](const JointTeleopWAN& t) { return RobotStatesOne([&] { return t.robot_states(); }); })
      .def("DoF", &JointTeleopWAN::DoF)
      .def("fault", &JointTeleopWAN::fault)
      .def("ClearFault", &JointTeleopWAN::ClearFault, py::arg("timeout_sec") = 30u)
      .def("digital_inputs",
           [](const JointTeleopWAN& t) {
             // The array is copied, so the list of 18 bools Python receives is a snapshot and does
             // not follow later input changes.
             const std::array<bool, 18> in = t.digital_inputs();
             return std::vector<bool>(in.begin(), in.end());
           })
      .def("instance",
           [](const JointTeleopWAN& t) { return RobotObject([&] { return t.instance(); }); })
      .def("activated", &JointTeleopWAN::activated)
      .def("peer_connected", &JointTeleopWAN::peer_connected)
      .def("__repr__", [](const JointTeleopWAN&) { return "<oxbrin::qev::JointTeleopWAN>"; });
}

}  // namespace python
}  // namespace oxbrin
