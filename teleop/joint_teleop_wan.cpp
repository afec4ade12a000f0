#include "teleop/joint_teleop_wan.h"

#include <stdexcept>

namespace oxbrin {
namespace qev {

class JointTeleopWAN::Impl {
 public:
  Impl(const std::string&, const NetworkCfg&) {
    throw std::logic_error("[oxbrin::qev::JointTeleopWAN] Not available yet");
  }
  virtual ~Impl() = default;
};

JointTeleopWAN::JointTeleopWAN(const std::string& robot_sn, const NetworkCfg& network_cfg)
    : impl_(std::make_unique<Impl>(robot_sn, network_cfg)) {}
JointTeleopWAN::~JointTeleopWAN() = default;
void JointTeleopWAN::Init() {}
void JointTeleopWAN::SyncPose(bool, const std::vector<double>&) {}
void JointTeleopWAN::Start() {}
void JointTeleopWAN::Stop() {}
void JointTeleopWAN::Activate(bool) {}
bool JointTeleopWAN::activated() const { return false; }
bool JointTeleopWAN::peer_connected() const { return false; }
void JointTeleopWAN::SetSoftLimit(double) {}
void JointTeleopWAN::SetInertiaShaping(const std::vector<std::pair<bool, double>>&) {}
void JointTeleopWAN::SetJointImpedance(const std::vector<double>&, const std::vector<double>&) {}
std::size_t JointTeleopWAN::DoF() const { return 0; }
bool JointTeleopWAN::fault() const { return false; }
bool JointTeleopWAN::ClearFault(unsigned int) { return false; }
std::array<bool, 18> JointTeleopWAN::digital_inputs() const { return {}; }
std::shared_ptr<oxbrin::zul::Robot> JointTeleopWAN::instance() const { return nullptr; }
oxbrin::zul::RobotStates JointTeleopWAN::robot_states() const { return {}; }

}  // namespace qev
}  // namespace oxbrin
