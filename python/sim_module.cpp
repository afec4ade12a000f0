// oxbrinsim: test tooling. Hosts simulated robots in the Python process (the
// simulated control box on loopback DDS) and steers them: faults, e-stop,
// operating mode, sensors, inputs, the arm's posture and external wrenches.
// Nothing here calls back into Python from the box's threads.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/sim_command_timer.h"
#include "sim/sim_box.h"
#include "sim/sim_hand_scripts.h"
#include "sim/sim_robot.h"
#include "sim/sim_types.h"
#include "teleop/exit_hold.h"

namespace py = pybind11;
using namespace oxbrin::sim;

namespace {

// The spring, damping and duration of a hand, as the caller gave them.
SimHand WithSpring(SimHand hand, double stiffness, double damping_ratio, double duration_s) {
  // The hand came in by value, so this changes a copy: whatever the Make function filled in stays,
  // and just these three fields are overwritten.
  hand.stiffness = stiffness;
  hand.damping_ratio = damping_ratio;
  hand.duration_s = duration_s;
  return hand;
}

// Turns a Python list into the fixed array the robot's wrench and bias calls take. `what` names
// the argument in the error, so five values passed as a wrench give a ValueError reading "wrench
// must have 6 values".
std::array<double, 6> Six(const std::vector<double>& v, const char* what) {
  // Must come before the copy: seven values would be written past the end of the array, and five
  // would leave the last entry silently at zero.
  if (v.size() != 6) throw std::invalid_argument(std::string(what) + " must have 6 values");
  std::array<double, 6> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

}  // namespace

// The name given here must equal the file name of the built extension, because Python looks up an
// init function derived from it. An exception thrown in this body makes the import fail with an
// ImportError. Types used as default arguments have to be registered before the methods that use
// them.
PYBIND11_MODULE(oxbrinsim, m) {
  m.doc() = "Simulated robot control box for tests and examples (loopback DDS only)";

  // Registered ahead of Robot because inject_fault has SimFault::kMinor as its default, and
  // pybind11 converts a default to a Python object when the method is defined. Placed after Robot,
  // this line would come too late and the import would fail.
  py::enum_<SimFault>(m, "Fault").value("MINOR", SimFault::kMinor).value("CRITICAL", SimFault::kCritical);
  // There is no export_values() call here or for Fault, so members are reached through their type,
  // as in OperatingMode.AUTO, and not as names of the module.
  py::enum_<SimOperatingMode>(m, "OperatingMode")
      .value("EXTERNAL_AUTO", SimOperatingMode::kExternalAuto)
      .value("AUTO", SimOperatingMode::kAuto)
      .value("MANUAL", SimOperatingMode::kManual);

  // Has no constructor, so Python code can read such an object but cannot build one, and assigning
  // to a field raises AttributeError.
  py::class_<PrimitiveSnapshot>(m, "PrimitiveSnapshot")
      .def_readonly("name", &PrimitiveSnapshot::name)
      .def_readonly("params", &PrimitiveSnapshot::params)
      .def_readonly("running", &PrimitiveSnapshot::running)
      .def_readonly("states", &PrimitiveSnapshot::states);

  // Read-only and without a constructor, like PrimitiveSnapshot. The mode_name entry is the one
  // value not stored: it is worked out from ctrl_mode at each read, so the two cannot disagree. A
  // field added to SimSnapshot stays invisible to Python until it gets its own entry here.
  py::class_<SimSnapshot>(m, "Snapshot")
      .def_readonly("ctrl_mode", &SimSnapshot::ctrl_mode)
      .def_property_readonly("mode_name", [](const SimSnapshot& s) { return ModeName(s.ctrl_mode); })
      .def_readonly("system_state", &SimSnapshot::system_state)
      .def_readonly("safety_state", &SimSnapshot::safety_state)
      .def_readonly("digital_inputs", &SimSnapshot::digital_inputs)
      .def_readonly("digital_outputs", &SimSnapshot::digital_outputs)
      .def_readonly("program_running", &SimSnapshot::program_running)
      .def_readonly("q", &SimSnapshot::q)
      .def_readonly("dq", &SimSnapshot::dq)
      .def_readonly("tcp_pose", &SimSnapshot::tcp_pose)
      .def_readonly("flange_pose", &SimSnapshot::flange_pose)
      .def_readonly("ext_wrench_in_tcp", &SimSnapshot::ext_wrench_in_tcp)
      .def_readonly("heartbeats", &SimSnapshot::heartbeats)
      .def_readonly("motion_commands", &SimSnapshot::motion_commands)
      .def_readonly("last_sequence_num", &SimSnapshot::last_sequence_num)
      .def_readonly("states_published", &SimSnapshot::states_published)
      .def_readonly("ext_wrench_in_tcp_raw", &SimSnapshot::ext_wrench_in_tcp_raw)
      .def_readonly("torque_ext", &SimSnapshot::torque_ext)
      .def_readonly("joint_stiffness", &SimSnapshot::joint_stiffness)
      .def_readonly("cartesian_stiffness", &SimSnapshot::cartesian_stiffness)
      .def_readonly("hand_active", &SimSnapshot::hand_active)
      .def_readonly("wall_depth", &SimSnapshot::wall_depth)
      .def_readonly("peak_speed_share", &SimSnapshot::peak_speed_share)
      .def_readonly("peak_speed_joint", &SimSnapshot::peak_speed_joint)
      .def_readonly("wall_force", &SimSnapshot::wall_force)
      .def_readonly("primitive", &SimSnapshot::primitive)
      .def_readonly("plan", &SimSnapshot::plan);

  // The counters are plain read-only fields of the object that was returned; to see newer numbers,
  // call command_stats() again.
  py::class_<SimCommandStats>(m, "CommandStats")
      .def_readonly("received", &SimCommandStats::received)
      .def_readonly("last_sequence_num", &SimCommandStats::last_sequence_num)
      .def_readonly("since_last_s", &SimCommandStats::since_last_s)
      .def_readonly("timeliness_failures", &SimCommandStats::timeliness_failures);

  // Has no constructor: a script gets its robots from Box.add_robot or Box.robot, and the Python
  // object refers to a robot it does not own. The dof and q_ properties read the robot's
  // description at each access. Methods bound by member pointer pass their arguments on unchanged,
  // whereas the lambdas first check lengths or assemble a struct.
  py::class_<SimRobot>(m, "Robot")
      .def_property_readonly("serial_number", &SimRobot::serial_number)
      .def_property_readonly("dof", [](const SimRobot& r) { return r.description().dof(); })
      .def_property_readonly("q_home", [](const SimRobot& r) { return r.description().q_home; })
      .def_property_readonly("q_lower", [](const SimRobot& r) { return r.description().q_lower; })
      .def_property_readonly("q_upper", [](const SimRobot& r) { return r.description().q_upper; })
      .def("snapshot", &SimRobot::snapshot)
      .def("inject_fault", &SimRobot::InjectFault, py::arg("fault") = SimFault::kMinor,
           py::arg("description") = "Simulated fault")
      .def("press_estop", &SimRobot::PressEstop, py::arg("pressed"))
      .def("press_enabling_button", &SimRobot::PressEnablingButton, py::arg("pressed"))
      .def("set_reduced", &SimRobot::SetReduced, py::arg("reduced"))
      .def("set_operating_mode", &SimRobot::SetOperatingMode, py::arg("mode"))
      .def("enable", &SimRobot::Enable)
      .def("reboot", &SimRobot::Reboot, py::arg("boot_time_s") = 0.0)
      .def("set_joint_positions", &SimRobot::SetJointPositions, py::arg("q"))
      .def(
          "set_external_wrench",
          [](SimRobot& r, const std::vector<double>& w, bool in_world) {
            // Six runs before the robot is called, so a list of the wrong length raises and leaves
            // the present wrench as it was.
            r.SetExternalWrench(Six(w, "wrench"), in_world);
          },
          py::arg("wrench"), py::arg("in_world_frame") = false)
      .def(
          "set_ft_sensor_bias",
          [](SimRobot& r, const std::vector<double>& b) { r.SetFtSensorBias(Six(b, "bias")); },
          py::arg("bias"))
      .def("set_digital_input", &SimRobot::SetDigitalInput, py::arg("port"), py::arg("value"))
      // The scripted hand: pulls the joints along a sine about `center`
      // (amplitude and centre per joint, rad), or along joint waypoints, or
      // pulls the TCP along pose waypoints (x y z qw qx qy qz; a zero
      // quaternion pulls the position only). 0 stiffness: the box's default.
      .def(
          "start_hand_joint_sine",
          [](SimRobot& r, const std::vector<double>& center, const std::vector<double>& amplitude,
             double period_s, double stiffness, double damping_ratio, double duration_s) {
            // The joint count comes from the robot itself, not from the caller's lists, so the
            // maker has an independent number to set against the lengths of center and amplitude.
            const auto dof = static_cast<std::size_t>(r.description().dof());
            // Works from the inside out: the maker builds the hand, WithSpring adds the spring
            // settings, and the finished hand goes to the robot in one call. An exception from the
            // maker therefore leaves StartHand uncalled. A call that gives no duration passes
            // infinity.
            r.StartHand(WithSpring(MakeJointSineHand(center, amplitude, period_s, dof), stiffness,
                                   damping_ratio, duration_s));
          },
          py::arg("center"), py::arg("amplitude"), py::arg("period_s"), py::arg("stiffness") = 0.0,
          py::arg("damping_ratio") = 0.7,
          py::arg("duration_s") = std::numeric_limits<double>::infinity())
      .def(
          "start_hand_joint_waypoints",
          [](SimRobot& r, const std::vector<double>& times,
             const std::vector<std::vector<double>>& points, double stiffness,
             double damping_ratio, double duration_s) {
            // Times and points have been converted to C++ vectors by now, so a script may change
            // its own lists afterwards without affecting the hand.
            const auto dof = static_cast<std::size_t>(r.description().dof());
            r.StartHand(WithSpring(MakeJointWaypointHand(times, points, dof), stiffness,
                                   damping_ratio, duration_s));
          },
          py::arg("times"), py::arg("points"), py::arg("stiffness") = 0.0,
          py::arg("damping_ratio") = 0.7,
          py::arg("duration_s") = std::numeric_limits<double>::infinity())
      .def(
          "start_hand_tcp_waypoints",
          [](SimRobot& r, const std::vector<double>& times,
             const std::vector<std::vector<double>>& poses, double stiffness,
             double rot_stiffness, double damping_ratio, double duration_s) {
            // Unlike the two joint variants, this maker gets no joint count, since its waypoints
            // are poses of the TCP and do not depend on how many joints the arm has.
            SimHand hand = WithSpring(MakeTcpWaypointHand(times, poses), stiffness, damping_ratio,
                                      duration_s);
            // WithSpring does not cover this field, so it is set separately, and before StartHand
            // because that call receives the hand as it stands.
            hand.rot_stiffness = rot_stiffness;
            r.StartHand(hand);
          },
          py::arg("times"), py::arg("poses"), py::arg("stiffness") = 0.0,
          py::arg("rot_stiffness") = 0.0, py::arg("damping_ratio") = 0.7,
          py::arg("duration_s") = std::numeric_limits<double>::infinity())
      .def("stop_hand", &SimRobot::StopHand)
      .def_property_readonly("hand_active", &SimRobot::hand_active)
      .def(
          "apply_external_wrench",
          [](SimRobot& r, const std::vector<double>& w, double duration_s, bool in_world) {
            // Python's argument order is wrench, duration, frame. A call with the wrench alone
            // passes an infinite duration and in_world false; the frame is best given by keyword,
            // because a bare True in second place would be taken as a duration of 1.0.
            r.ApplyExternalWrench(Six(w, "wrench"), duration_s, in_world);
          },
          py::arg("wrench"), py::arg("duration_s") = std::numeric_limits<double>::infinity(),
          py::arg("in_world_frame") = false)
      .def("apply_external_joint_torque", &SimRobot::ApplyExternalJointTorque, py::arg("tau"),
           py::arg("duration_s") = std::numeric_limits<double>::infinity())
      .def(
          "set_wall",
          [](SimRobot& r, const std::array<double, 3>& point, const std::array<double, 3>& normal,
             double stiffness, double damping) {
            // Needs no length check of the kind Six makes: point and normal are fixed arrays of
            // three, so a list of two or four values does not convert and the call ends in a
            // TypeError. With only those two given, stiffness is 20000 and damping 200.
            SimWall w;
            w.point = point;
            w.normal = normal;
            w.stiffness = stiffness;
            w.damping = damping;
            r.SetWall(w);
          },
          py::arg("point"), py::arg("normal"), py::arg("stiffness") = 20000.0,
          py::arg("damping") = 200.0)
      .def("clear_wall", &SimRobot::ClearWall)
      .def("reset_peak_speed", &SimRobot::ResetPeakSpeed)
      .def("set_timeliness_tolerance", &SimRobot::SetTimelinessTolerance,
           py::arg("tolerance_s"), py::arg("period_s") = 0.001)
      .def("command_stats", &SimRobot::command_stats)
      .def("set_idle_decay_time", &SimRobot::SetIdleDecayTime, py::arg("seconds"))
      .def("__repr__",
           [](const SimRobot& r) { return "<oxbrinsim.Robot " + r.serial_number() + ">"; });

  // The timer is built on a reference to the robot, so keep_alive<1, 2> ties the robot's Python
  // object (argument 2) to the timer (argument 1). As that robot object in turn keeps its box
  // alive, a script may drop its own names for both and go on using the timer.
  py::class_<CommandTimer>(m, "CommandTimer")
      .def(py::init<SimRobot&, std::size_t>(), py::arg("robot"), py::arg("capacity"),
           py::keep_alive<1, 2>())
      .def("stop", &CommandTimer::Stop)
      .def("gaps_us", &CommandTimer::Gaps)
      .def(
          "stats",
          [](const CommandTimer& t, double period_us) {
            // The period is a parameter of the evaluation, so the same timer can be asked again
            // with another one. The default of 1000 us equals the 0.001 s default of
            // set_timeliness_tolerance.
            const CommandGapStats s = t.Stats(period_us);
            // A plain dict, so CommandGapStats needs no Python type of its own. The keys are
            // written by hand: a field added to the struct has to be added here too.
            py::dict d;
            d["commands"] = s.commands;
            d["missed_periods"] = s.missed_periods;
            d["gap_p50_us"] = s.gap_p50_us;
            d["gap_p99_us"] = s.gap_p99_us;
            d["gap_max_us"] = s.gap_max_us;
            d["overflow"] = s.overflow;
            return d;
          },
          py::arg("period_us") = 1000.0);

  // Robots live as long as their box (a Robot object keeps its box alive);
  // there is no removal, so no Python object can outlive its robot.
  py::class_<SimBox>(m, "Box")
      .def(py::init([](const std::vector<std::string>& whitelist, uint32_t domain_id,
                       double publish_rate_hz, bool start_enabled) {
             // Leaving the argument out gives the loopback address, so this catches a list passed
             // explicitly as empty. It throws before any SimBox exists, and Python sees a
             // ValueError.
             if (whitelist.empty()) {
               // An empty whitelist would send discovery off this machine.
               throw std::invalid_argument("interface_whitelist must not be empty");
             }
             // Starts from the defaults of SimOptions; options other than the four set below keep
             // them and cannot be changed from Python.
             SimOptions o;
             o.interface_whitelist = whitelist;
             o.domain_id = domain_id;
             o.publish_rate_hz = publish_rate_hz;
             o.start_enabled = start_enabled;
             // Python owns the box through this pointer. The reference_internal policy on
             // add_robot and robot makes each returned Robot hold on to its Box, so the box is
             // destroyed only after those objects are gone.
             return std::make_unique<SimBox>(o);
           }),
           py::arg("interface_whitelist") = std::vector<std::string>{"127.0.0.1"},
           py::arg("domain_id") = 10, py::arg("publish_rate_hz") = 1000.0,
           py::arg("start_enabled") = false)
      .def("add_robot",
           py::overload_cast<const std::string&>(&SimBox::AddRobot),
           py::arg("serial_number"), py::return_value_policy::reference_internal)
      .def("robot", &SimBox::robot, py::arg("serial_number"),
           py::return_value_policy::reference_internal)
      .def("serial_numbers", &SimBox::serial_numbers)
      // The box goes silent for good, as a killed box process does: its robots
      // publish and answer nothing more.
      .def("halt", &SimBox::Halt)
      .def("__repr__", [](const SimBox&) { return "<oxbrinsim.Box>"; });

  // At interpreter exit, before the process's statics go, a box that a
  // thread still holds stops its robots' threads: after the teleoperation
  // loops of the process have held their robots, which needs the box's
  // answers (whichever module's hook runs first).
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // Python runs exit hooks in reverse order of registration. If oxbrinqev is imported first and
    // oxbrinsim second, this hook runs first, and halting the boxes straight away would leave the
    // loops without answers while they try to hold. With both modules loaded HoldAll is called
    // twice during one exit, once from each hook.
    oxbrin::qev::exit_hold::HoldAll();
    HaltLiveBoxes();
  }));
}
