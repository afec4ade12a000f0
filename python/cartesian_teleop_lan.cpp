// Python class CartesianTeleopLAN. Fixed-size lists are taken as lists of any
// length and checked here, with this module's own texts.

#include "python/bindings.h"

#include "python/converters.h"
#include "teleop/cartesian_teleop_lan.h"

namespace oxbrin {
namespace python {

// Registers the class on `m`. Methods whose arguments need no length check are bound directly; the
// others go through lambdas that convert first and call the native object afterwards, so a list of
// the wrong length raises RuntimeError before the teleoperation is touched.
void BindCartesianTeleopLAN(py::module_& m) {
  using qev::CartesianTeleopLAN;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  py::class_<CartesianTeleopLAN>(m, "CartesianTeleopLAN")
      .def(py::init<const Pairs&, const std::vector<std::string>&>(), py::arg("robot_pairs_sn"),
           py::arg("network_interface_whitelist") = std::vector<std::string>{})
      .def("Init", &CartesianTeleopLAN::Init)
      .def("Start", &CartesianTeleopLAN::Start)
      .def("Stop", &CartesianTeleopLAN::Stop)
      .def(
          "SyncPose",
          [](CartesianTeleopLAN& t, unsigned int idx, const std::vector<double>& sync_pose) {
            // The list must hold exactly seven numbers; six or eight throw inside ToArray, and
            // SyncPose isn't called.
            t.SyncPose(idx, ToArray<double, 7>(sync_pose, "sync_pose must have size kPoseSize"));
          },
          py::arg("idx"), py::arg("sync_pose"))
      .def("Activate", &CartesianTeleopLAN::Activate, py::arg("idx"), py::arg("activated"))
      .def(
          "SetCartesianImpedance",
          [](CartesianTeleopLAN& t, unsigned int idx, const std::vector<double>& K_x_ratio,
             const std::vector<double>& Z_x) {
            // K_x_ratio is checked before Z_x, so when both have the wrong length the caller sees
            // the K_x_ratio text.
            const auto k = ToArray<double, 6>(K_x_ratio, "K_x_ratio must have size kCartDoF");
            std::array<double, 6> z;
            // An omitted Z_x arrives as an empty list, the same as an explicit [], and both give
            // 0.7 on all six axes. A list of five is not padded but throws.
            if (Z_x.empty()) {
              z.fill(0.7);
            } else {
              z = ToArray<double, 6>(Z_x, "Z_x must have size kCartDoF if provided");
            }
            t.SetCartesianImpedance(idx, k, z);
          },
          py::arg("idx"), py::arg("K_x_ratio"), py::arg("Z_x") = std::vector<double>{})
      .def("SetNullSpacePostures", &CartesianTeleopLAN::SetNullSpacePostures, py::arg("idx"),
           py::arg("ref_positions"))
      .def(
          "SetInertiaShaping",
          [](CartesianTeleopLAN& t, unsigned int idx,
             const std::vector<std::pair<bool, double>>& shaped_cart_inertia) {
            // Each of the six entries is a (bool, float) pair from Python; only the number of
            // entries is checked here.
            t.SetInertiaShaping(idx, ToArray<std::pair<bool, double>, 6>(
                                         shaped_cart_inertia,
                                         "shaped_cart_inertia must have size kCartDoF"));
          },
          py::arg("idx"), py::arg("shaped_cart_inertia"))
      .def(
          "robot_states",
          [](const CartesianTeleopLAN& t, unsigned int idx) {
            // Passing the call as a lambda runs it inside the helper's try block, so native errors
            // also get the robot_states() text. This path doesn't import oxbrinzul itself, so its
            // types must already be registered.
            return RobotStatesPair([&] { return t.robot_states(idx); });
          },
          py::arg("idx"))
      .def("fault", &CartesianTeleopLAN::fault, py::arg("idx"))
      .def("any_fault", &CartesianTeleopLAN::any_fault)
      .def("ClearFault", &CartesianTeleopLAN::ClearFault, py::arg("timeout_sec") = 30u)
      .def("digital_inputs", &CartesianTeleopLAN::digital_inputs, py::arg("idx"))
      .def(
          "instances",
          [](const CartesianTeleopLAN& t, unsigned int idx) {
            // RobotObjects imports oxbrinzul before running the lambda, which registers the robot
            // types in time for the conversion. The returned tuple shares ownership, so the robots
            // can outlive `t`.
            return RobotObjects([&] { return t.instances(idx); });
          },
          py::arg("idx"))
      .def("__repr__",
           [](const CartesianTeleopLAN&) { return "<oxbrin::qev::CartesianTeleopLAN>"; });
}

}  // namespace python
}  // namespace oxbrin
