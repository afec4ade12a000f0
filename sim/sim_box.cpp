#include "sim/sim_box.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "middleware/realtime_creator.h"
#include "sim/sim_nodes.h"

namespace oxbrin {
namespace sim {

namespace {

struct LiveBoxes {
  std::mutex mu;
  std::set<SimBox*> boxes;
};

// Never destroyed: boxes may outlive the statics.
LiveBoxes& live_boxes() {
  static LiveBoxes* l = new LiveBoxes;
  return *l;
}

}  // namespace

void HaltLiveBoxes() {
  LiveBoxes& l = live_boxes();
  std::lock_guard<std::mutex> lock(l.mu);
  for (SimBox* b : l.boxes) b->Halt();
}

// The participants are made on a real-time creator, so that the threads that
// receive the client's commands and heartbeats run at the priority of the
// box's tick, as on a box's own hardware. Made from an ordinary thread (a
// Python program's), they were ordinary threads beside the real-time tick:
// where real-time load held the box's CPU, they ran only in the slice the
// kernel leaves ordinary threads, the box heard its client in bursts, and
// the arms of a transparent pair reached 0.8 of their speed limits where a
// quiet machine's reach 0.05.
std::shared_ptr<SimNodes> MakeSimNodes(const SimOptions& options) {
  std::shared_ptr<SimNodes> nodes;
  middleware2::RunOnRealtimeCreator([&]() { nodes = std::make_shared<SimNodes>(options); },
                                    middleware2::DdsThreadPriority(), "[oxbrin-sim]");
  return nodes;
}

SimBox::SimBox(const SimOptions& options) : options_(options), nodes_(MakeSimNodes(options)) {
  {
    LiveBoxes& l = live_boxes();
    std::lock_guard<std::mutex> lock(l.mu);
    l.boxes.insert(this);
  }
  spdlog::info("[oxbrin-sim] Control box open on DDS domain {}", options_.domain_id);
}

SimBox::~SimBox() {
  {
    LiveBoxes& l = live_boxes();
    std::lock_guard<std::mutex> lock(l.mu);
    l.boxes.erase(this);
  }
  robots_.clear();  // every robot's endpoints go before the participants
  nodes_.reset();
}

SimRobot& SimBox::AddRobot(const std::string& serial_number) {
  return AddRobot(serial_number, DescriptionForSerial(serial_number, options_.robots_dir));
}

SimRobot& SimBox::AddRobot(const std::string& serial_number, const RobotDescription& description) {
  const std::string sn = NormalizeSerial(serial_number);
  if (robots_.count(sn) != 0) {
    throw std::invalid_argument("[oxbrin::sim::SimBox::AddRobot] Robot [" + sn +
                                "] is already hosted");
  }
  auto robot = std::make_unique<SimRobot>(nodes_, sn, options_, description);
  SimRobot& ref = *robot;
  robots_.emplace(sn, std::move(robot));
  return ref;
}

bool SimBox::RemoveRobot(const std::string& serial_number) {
  return robots_.erase(NormalizeSerial(serial_number)) != 0;
}

SimRobot* SimBox::robot(const std::string& serial_number) {
  auto it = robots_.find(NormalizeSerial(serial_number));
  return it == robots_.end() ? nullptr : it->second.get();
}

void SimBox::Halt() {
  for (auto& kv : robots_) kv.second->Halt();
}

std::vector<std::string> SimBox::serial_numbers() const {
  std::vector<std::string> out;
  for (const auto& kv : robots_) out.push_back(kv.first);
  return out;
}

}  // namespace sim
}  // namespace oxbrin
