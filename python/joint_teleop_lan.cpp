// Python class JointTeleopLAN.

#include "python/bindings.h"

#include "python/converters.h"
#include "teleop/joint_teleop_lan.h"

namespace oxbrin {
namespace python {

// Registers the class on `m`. List arguments go straight to the native methods with no length
// check in this binding.
void BindJointTeleopLAN(py::module_& m) {
  using qev::JointTeleopLAN;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Default arguments are turned into Python objects once, when this registration runs. Omitting
  // Z_q passes seven values of 0.7, whatever DoF(idx) reports, and omitting sync_positions passes
  // an empty list on to SyncPose.
  py::class_<JointTeleopLAN>(m, "JointTeleopLAN")
      .def(py::init<const Pairs&, const std::vector<std::string>&>(), py::arg("robot_pairs_sn"),
           py::arg("network_interface_whitelist") = std::vector<std::string>{})
      .def("Init", &JointTeleopLAN::Init)
      .def("SyncPose", &JointTeleopLAN::SyncPose, py::arg("idx"),
           py::arg("sync_positions") = std::vector<double>{})
      .def("Start", &JointTeleopLAN::Start)
      .def("Stop", &JointTeleopLAN::Stop)
      .def("Activate", &JointTeleopLAN::Activate, py::arg("idx"), py::arg("activated"))
      .def("SetSoftLimit", &JointTeleopLAN::SetSoftLimit, py::arg("idx"), py::arg("zone_degrees"))
      .def("SetJointImpedance", &JointTeleopLAN::SetJointImpedance, py::arg("idx"),
           py::arg("K_q_ratio"), py::arg("Z_q") = std::vector<double>(7, 0.7))
      .def("SetInertiaShaping", &JointTeleopLAN::SetInertiaShaping, py::arg("idx"),
           py::arg("shaped_joint_inertia"))
      .def(
          "robot_states",
          [](const JointTeleopLAN& t, unsigned int idx) {
            // The native call runs inside RobotStatesPair, which turns its exceptions into
            // RuntimeError and returns a (leader, follower) tuple of copies; a later change in the
            // robots doesn't alter a tuple already returned.
            return RobotStatesPair([&] { return t.robot_states(idx); });
          },
          py::arg("idx"))
      .def("DoF", &JointTeleopLAN::DoF, py::arg("idx"))
      .def("fault", &JointTeleopLAN::fault, py::arg("idx"))
      .def("any_fault", &JointTeleopLAN::any_fault)
      .def("ClearFault", &JointTeleopLAN::ClearFault, py::arg("timeout_sec") = 30u)
      .def("digital_inputs", &JointTeleopLAN::digital_inputs, py::arg("idx"))
      .def(
          "instances",
          [](const JointTeleopLAN& t, unsigned int idx) {
            // Unlike robot_states, this imports oxbrinzul on its own, so it works as the first use
            // of that module. Capturing by reference is fine because the helper runs the lambda
            // before it returns.
            return RobotObjects([&] { return t.instances(idx); });
          },
          py::arg("idx"))
      .def("__repr__", [](const JointTeleopLAN&) { return "<oxbrin::qev::JointTeleopLAN>"; });
}

}  // namespace python
}  // namespace oxbrin
