#pragma once
// A simulated control box hosting several robots in one process: one pair of
// DDS participants (reliable and real-time) shared by all of its robots, which
// are told apart by their topic suffixes as real robots are.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_robot.h"

namespace oxbrin {
namespace sim {

// The box's two DDS participants on the options' domain and whitelist.
class SimNodes;
std::shared_ptr<SimNodes> MakeSimNodes(const SimOptions& options);

// Halts every box of this process that still exists (SimBox::Halt): for a
// process that exits while a box is still referenced, before its statics go.
void HaltLiveBoxes();

class SimBox {
 public:
  // Opens the participants; no robot yet.
  explicit SimBox(const SimOptions& options = {});
  // Stops every robot, then closes the participants.
  ~SimBox();
  SimBox(const SimBox&) = delete;
  SimBox& operator=(const SimBox&) = delete;

  // Starts a robot; std::invalid_argument if the serial number is already hosted.
  SimRobot& AddRobot(const std::string& serial_number);
  SimRobot& AddRobot(const std::string& serial_number, const RobotDescription& description);
  // Stops and removes a robot; false if it is not hosted.
  bool RemoveRobot(const std::string& serial_number);
  // The hosted robot, or nullptr.
  SimRobot* robot(const std::string& serial_number);
  std::vector<std::string> serial_numbers() const;
  const SimOptions& options() const { return options_; }
  // Halts every hosted robot (SimRobot::Halt).
  void Halt();

 private:
  SimOptions options_;
  std::shared_ptr<SimNodes> nodes_;
  std::map<std::string, std::unique_ptr<SimRobot>> robots_;
};

}  // namespace sim
}  // namespace oxbrin
