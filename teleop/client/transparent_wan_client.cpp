#include "teleop/client/transparent_wan_client.h"

#include <stdexcept>

namespace oxbrin {
namespace qev_client {

TransparentWANClient::TransparentWANClient(const std::pair<std::string, std::string>&,
                                           unsigned int id,
                                           std::shared_ptr<DataStreamOverWAN> data_stream,
                                           qev::Role role, const qev::NetworkCfg&)
    : id_(id), data_stream_(std::move(data_stream)), role_(role) {
  throw std::logic_error("[oxbrin::qev::TransparentCartesianTeleopWAN] not available yet");
}
TransparentWANClient::~TransparentWANClient() = default;
void TransparentWANClient::Init(bool, qev::ZeroFTSensor) {}
void TransparentWANClient::Start() {}
void TransparentWANClient::Engage(bool) {}
void TransparentWANClient::Stop() {}
void TransparentWANClient::Step() {}
std::shared_ptr<zul::Robot> TransparentWANClient::instance() const { return side_.robot; }
bool TransparentWANClient::CheckTeleopConnectionLatency(double& latency_ms) const {
  latency_ms = 0.0;
  return false;
}
void TransparentWANClient::SetTeleopLatencyLimit(double) {}
void TransparentWANClient::SetLocalCartStiff(double) {}
void TransparentWANClient::SetNullSpacePosture(const std::vector<double>&) {}
void TransparentWANClient::SetMaxContactWrench(const std::array<double, 6>&) {}
void TransparentWANClient::SetAxisLockCmd(const qev::AxisLock&) {}
void TransparentWANClient::GetAxisLockState(qev::AxisLock& out) const { out = axis_lock_.Get(); }
qev::AxisLock TransparentWANClient::GetAxisLockState() const { return axis_lock_.Get(); }
void TransparentWANClient::EnableLocalRobot() {}
void TransparentWANClient::LocalRobotCaliSensor() {}
void TransparentWANClient::LocalRobotSwitchRTMode() {}

}  // namespace qev_client
}  // namespace oxbrin
