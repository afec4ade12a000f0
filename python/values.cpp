// NetworkCfg, MotionControlCmds, AxisLock, the enumerations, GetCoordType,
// the constants and the name lists.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "python/bindings.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace python {

namespace {

using qev::AxisLock;
using qev::CoordType;
using qev::MotionControlCmds;
using qev::NetworkCfg;
using qev::Role;
using qev::ZeroFTSensor;

// Gives the type name only, for example "<oxbrin::qev::AxisLock>"; field values do not appear in
// the text.
std::string Repr(const char* name) {
  return std::string("<oxbrin::qev::") + name + ">";
}

// Makes a scoped enumeration behave as an unscoped one in Python: a member
// equals any object equal to its integer value (and never None).
template <typename E>
void CompareAsInteger(py::enum_<E>& e) {
  // Assigned, not added with def(): def() would chain behind the strict
  // comparison pybind11 gives scoped enumerations.
  e.attr("__eq__") = py::cpp_function(
      [](const py::object& a, const py::object& b) {
        // None is answered first, then Python's own integer comparison decides. A float of the
        // same value is therefore equal, a string is simply unequal without raising, and members
        // of two enumerations treated this way compare equal when their integers match.
        return !b.is_none() && py::int_(a).equal(b);
      },
      py::name("__eq__"), py::is_method(e), py::arg("other"));
  e.attr("__ne__") = py::cpp_function(
      [](const py::object& a, const py::object& b) {
        // The exact negation of __eq__, None included: a member != None is True. Change both
        // together, or a pair of objects could be equal and unequal at once.
        return b.is_none() || !py::int_(a).equal(b);
      },
      py::name("__ne__"), py::is_method(e), py::arg("other"));
  // Equal objects must hash alike: the integer's hash.
  e.attr("__hash__") = py::cpp_function(
      [](const py::object& a) { return py::hash(py::int_(a)); }, py::name("__hash__"),
      py::is_method(e));
}

}  // namespace

// Has to run before the teleoperation classes are bound, since NetworkCfg is a default argument of
// the WAN constructors and is converted at registration.
void BindValueTypes(py::module_& m) {
  // A whitelist read from Python is a converted copy, so appending to it does not reach the
  // configuration; assign a whole new list to the field instead.
  py::class_<NetworkCfg>(m, "NetworkCfg")
      .def(py::init([]() { return NetworkCfg{}; }))
      .def_readwrite("is_tcp_server", &NetworkCfg::is_tcp_server)
      .def_readwrite("public_ipv4_address", &NetworkCfg::public_ipv4_address)
      .def_readwrite("listening_port", &NetworkCfg::listening_port)
      .def_readwrite("lan_interface_whitelist", &NetworkCfg::lan_interface_whitelist)
      .def_readwrite("wan_interface_whitelist", &NetworkCfg::wan_interface_whitelist)
      .def("__repr__", [](const NetworkCfg&) { return Repr("NetworkCfg"); });

  // The shared_ptr holder lets C++ code and Python own the same object together, so it can outlive
  // the script's last reference. The holder type and the make_shared in the factory belong
  // together and should be changed as a pair.
  py::class_<MotionControlCmds, std::shared_ptr<MotionControlCmds>>(m, "MotionControlCmds")
      .def(py::init([]() { return std::make_shared<MotionControlCmds>(); }))
      .def(
          "read",
          [](const MotionControlCmds& c) {
            // One read() supplies all three parts; separate reads for pose, velocity and
            // acceleration could mix values from before and after a write.
            const MotionControlCmds::Values v = c.read();
            return py::make_tuple(py::cast(v.pose), py::cast(v.velocity),
                                  py::cast(v.acceleration));
          },
          "Return tuple (pose:list, velocity:list, acceleration:list)")
      .def(
          "write",
          [](MotionControlCmds& c, const std::vector<double>& pose,
             const std::vector<double>& velocity, const std::vector<double>& acceleration) {
            // All three are checked before any is written: a bad argument changes nothing.
            const auto p = ToArray<double, 7>(pose, "in_pose must have size kPoseSize");
            // With seven pose values but five velocity values, the first conversion passes and
            // this one throws, and c still holds its previous command.
            const auto v = ToArray<double, 6>(velocity, "in_velocity must have size kCartDoF");
            const auto a =
                ToArray<double, 6>(acceleration, "in_acceleration must have size kCartDoF");
            c.write(p, v, a);
          },
          "Write pose, velocity, acceleration from lists", py::arg("pose"), py::arg("velocity"),
          py::arg("acceleration"))
      .def("zero", &MotionControlCmds::zero)
      .def("__repr__",
           [](const MotionControlCmds&) { return Repr("MotionControlCmds"); });

  // Registering this class ahead of the enumerations works because a field's type is looked up
  // when the field is read or set, not when it is defined.
  py::class_<AxisLock>(m, "AxisLock")
      .def(py::init([]() { return AxisLock{}; }))
      .def_readwrite("coord", &AxisLock::coord)
      .def_readwrite("lock_trans_axis", &AxisLock::lock_trans_axis)
      .def_readwrite("lock_ori_axis", &AxisLock::lock_ori_axis)
      .def("__repr__", [](const AxisLock&) { return Repr("AxisLock"); });
}

// Runs before the transparent teleoperation classes, whose Init methods take ZeroFTSensor::Enable
// as a default.
void BindEnumsAndConstants(py::module_& m) {
  py::enum_<Role> role(m, "Role");
  role.value("UNKNOWN", Role::UNKNOWN)
      .value("LAN_TELEOP", Role::LAN_TELEOP)
      .value("WAN_TELEOP_LEADER", Role::WAN_TELEOP_LEADER)
      .value("WAN_TELEOP_FOLLOWER", Role::WAN_TELEOP_FOLLOWER)
      .export_values();
  // Must follow the construction of the enum, which installs pybind11's strict comparisons that
  // this call replaces.
  CompareAsInteger(role);

  py::enum_<CoordType> coord(m, "CoordType");
  // Role and CoordType both export UNKNOWN into the module, and the later export replaces the
  // earlier. The bare name UNKNOWN therefore means CoordType.UNKNOWN, while Role.UNKNOWN is
  // reached through its type.
  coord.value("UNKNOWN", CoordType::UNKNOWN)
      .value("TCP", CoordType::TCP)
      .value("WORLD", CoordType::WORLD)
      .export_values();
  CompareAsInteger(coord);

  // Scoped: equal only to members of its own type.
  py::enum_<ZeroFTSensor>(m, "ZeroFTSensor")
      .value("Enable", ZeroFTSensor::Enable)
      .value("Disable", ZeroFTSensor::Disable)
      .export_values();

  m.def("GetCoordType", &qev::GetCoordType, py::arg("str"));

  // These are copies made at import: assigning to one in Python changes the module attribute and
  // not the limit C++ works with.
  m.attr("kCartDoF") = qev::kCartDoF;
  m.attr("kPoseSize") = qev::kPoseSize;
  m.attr("kIOPorts") = qev::kIOPorts;
  m.attr("kMaxWrenchFeedbackScale") = qev::kMaxWrenchFeedbackScale;
  m.attr("kMaxRobotPairsNum") = qev::kMaxRobotPairsNum;

  // Copied into a vector of std::string first, so Python gets an ordinary list of str, independent
  // of the C++ names.
  m.attr("CoordTypeStr") = py::cast(std::vector<std::string>(qev::CoordTypeStr.begin(),
                                                             qev::CoordTypeStr.end()));
  m.attr("RoleTypeStr") = py::cast(std::vector<std::string>(qev::RoleTypeStr.begin(),
                                                            qev::RoleTypeStr.end()));
}

}  // namespace python
}  // namespace oxbrin
