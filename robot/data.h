#pragma once
// Value records of the robot client: the robot's fixed facts, its measured
// states, tool data, gripper values, plan information and received events.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace oxbrin {
namespace zul {

// Fixed facts of one robot, filled once while the robot object is built.
struct RobotInfo {
  std::string serial_number;  // normalised: no spaces, "-" as separator
  std::string info_text;      // first text of the robot's information reply, as sent
  std::string model_name;     // entry of RobotModelStr
  uint64_t DoF_e = 0;         // external axes
  uint64_t DoF_m = 0;         // arm joints
  uint64_t DoF = 0;           // DoF_e + DoF_m
  std::array<double, 6> K_x_nominal{};  // 3 translational, then 3 rotational
  std::vector<double> K_q_nominal;      // DoF_e times +inf, then the arm joints' stiffness
  std::vector<double> q_lower;          // per joint, robot joint order
  std::vector<double> q_upper;
  std::vector<double> dq_limit;
  std::vector<double> tau_limit;
  bool ft_sensor_fitted = false;
};

// Time stamp of the robot's server.
struct ServerTime {
  int32_t sec = 0;
  uint32_t nanosec = 0;
};

// Latest measured states of a robot. Joint vectors list the external axes
// first; poses are x, y, z, qw, qx, qy, qz; wrenches are force, then moment.
struct RobotStates {
  ServerTime server_time;
  std::vector<double> link_position;
  std::vector<double> motor_position;
  std::vector<double> link_velocity;
  std::vector<double> motor_velocity;
  std::vector<double> torque;
  std::vector<double> torque_des;
  std::vector<double> torque_dot;
  std::vector<double> torque_ext;
  std::vector<double> torque_interact;
  std::vector<double> temperature;
  std::array<double, 7> tcp_pose{};
  std::array<double, 6> tcp_velocity{};
  std::array<double, 7> flange_pose{};
  std::array<double, 6> ft_sensor_raw{};
  std::array<double, 6> ext_wrench_in_tcp{};
  std::array<double, 6> ext_wrench_in_world{};  // ext_wrench_in_tcp rotated into the world frame
  std::array<double, 6> ext_wrench_in_tcp_raw{};
  std::array<double, 6> ext_wrench_in_world_raw{};
};

// Physical data of a tool (its name travels beside it).
struct ToolParams {
  double mass = 0.0;
  std::array<double, 3> CoM{};
  std::array<double, 6> inertia{};
  std::array<double, 7> tcp_location{};
};

// Gripper values carried by the real-time states.
struct GripperStatesData {
  double width = 0.0;
  double force = 0.0;
  bool is_moving = false;
};

// Information on the running plan, as the robot's data service reports it.
struct PlanInfo {
  std::string text_1;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  std::string text_5;
  std::string text_6;
  double value = 0.0;
  bool flag = false;
};

// One event of the robot's event log, stamped when the client received it.
struct RobotEvent {
  int level = 0;  // 1 info, 2 warning, 3 error, 4 critical; other values kept as sent
  int id = 0;
  std::string description;
  std::string consequences;
  std::string probable_causes;
  std::string recommended_actions;
  std::chrono::system_clock::time_point time;
};

}  // namespace zul
}  // namespace oxbrin
