// Python class TransparentCartesianTeleopWAN. Fixed-size lists are taken as
// fixed arrays: a list of another length does not convert (TypeError). None
// for a value of a registered type is a RuntimeError with an empty text.

#include "python/bindings.h"

#include <memory>

#include "python/converters.h"
#include "python/transparent_bindings.h"
#include "teleop/transparent_cartesian_teleop_wan.h"

namespace oxbrin {
namespace python {

// Builds the Python class for one site's side of the teleoperation, so state and instance queries
// give one robot per idx where the LAN class gives two. Bring-up and axis lock come from the same
// shared templates as there. Both NetworkCfg and ZeroFTSensor serve as default arguments and must
// already be registered, which the order in InitModule ensures.
void BindTransparentCartesianTeleopWAN(py::module_& m) {
  using qev::TransparentCartesianTeleopWAN;
  using T = TransparentCartesianTeleopWAN;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  py::class_<T> c(m, "TransparentCartesianTeleopWAN");
  // Uses a factory instead of a plain py::init so that role and network_cfg can arrive wrapped in
  // NoneOr and a None is met by Get(). The role has no default: each site has to state its own.
  c.def(py::init([](const Pairs& robot_pairs_sn, const NoneOr<qev::Role>& role,
                    const NoneOr<qev::NetworkCfg>& network_cfg) {
          // Both Get() calls are evaluated before the constructor runs, so a rejected None leaves
          // no half-built teleoperation object behind.
          return std::make_unique<T>(robot_pairs_sn, role.Get(), network_cfg.Get());
        }),
        py::arg("robot_pairs_sn"), py::arg("role"), py::arg("network_cfg") = qev::NetworkCfg{})
      .def(
          "CheckTeleopConnectionLatency",
          [](const T& t, unsigned int idx) {
            // The C++ method reports latency through a reference, which a Python float cannot
            // receive, so both results travel back as a tuple. Starting at zero keeps the second
            // value defined even if the call does not write it.
            double latency_ms = 0.0;
            const bool connected = t.CheckTeleopConnectionLatency(idx, latency_ms);
            return py::make_tuple(connected, latency_ms);
          },
          py::arg("idx"), "Return (connected: bool, latency_ms: float)")
      .def(
          "robot_states",
          [](const T& t, unsigned int idx) {
            // Converts a single robot's states, unlike RobotStatesPair in the LAN class.
            return RobotStatesOne([&] { return t.robot_states(idx); });
          },
          py::arg("idx"))
      .def("fault", &T::fault, py::arg("idx"))
      .def("digital_inputs", &T::digital_inputs, py::arg("idx"))
      .def("stopped", &T::stopped, py::arg("idx"))
      .def(
          "instance",
          [](const T& t, unsigned int idx) { return RobotObject([&] { return t.instance(idx); }); },
          py::arg("idx"));
  BindTransparentBringUp(c);
  c.def("SetNullSpacePosture", &T::SetNullSpacePosture, py::arg("idx"),
        py::arg("ref_joint_positions"))
      .def("SetMaxContactWrench", &T::SetMaxContactWrench, py::arg("idx"), py::arg("max_wrench"))
      .def("SetTeleopLatencyLimit", &T::SetTeleopLatencyLimit, py::arg("idx"),
           py::arg("threshold_ms") = oxbrin::qev::kDefaultLatencyLimitMs);
  BindTransparentAxisLock(c);
  c.def("ClearFault", &T::ClearFault, py::arg("timeout_sec") = 30u)
      .def("__repr__", [](const T&) { return "<oxbrin::qev::TransparentCartesianTeleopWAN>"; });
}

}  // namespace python
}  // namespace oxbrin
