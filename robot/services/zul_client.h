#pragma once
// Everything a robot object needs to talk to one robot's control box: two
// DDS participants, the services on them, the heartbeat, and the connection
// and timeliness monitors.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exit_hold.h"
#include "base/nyr_state.h"
#include "robot/services/dds_types.h"
#include "robot/services/jex_data_rpc.h"
#include "robot/services/jex_data_stream.h"
#include "robot/services/jex_log_event.h"
#include "robot/services/motion_commands_pub.h"
#include "robot/services/operations_rpc.h"
#include "robot/services/realtime_states_sub.h"

namespace oxbrin {
namespace zul_impl {

class ZULClient {
 public:
  // Keeps the whitelist for the participants "oxbrin_zul_default_node" and
  // "oxbrin_zul_rt_udp_node" on domain 10, which Init opens.
  ZULClient(const std::vector<std::string>& network_interface_whitelist, bool verbose);
  // Stops and joins the monitors, then releases the services and participants.
  virtual ~ZULClient();
  ZULClient(const ZULClient&) = delete;
  ZULClient& operator=(const ZULClient&) = delete;

  // Opens the participants, then starts the heartbeat and the services (a
  // lite client: only the request channels and the real-time states). First
  // failing status, else 100000; throws std::runtime_error when a participant
  // or endpoint cannot be created.
  NyrSt InitMiddleware(const std::string& serial_number, bool lite);
  // InitMiddleware, then (unless lite) the monitors, both from a real-time
  // creator thread (middleware/realtime_creator.h), and a wait of about 2 s
  // for the robot. Throws std::runtime_error when a service fails to start or
  // the robot does not answer; std::logic_error when called a second time or
  // once the process's exit hook has run (base/exit_hold.h).
  void Init(const std::string& serial_number, bool lite);

  // True while the robot's real-time states keep arriving.
  bool connected() const { return connected_.load(); }
  // True while the timeliness failures of the last second exceed the limit.
  bool timeliness_limit_reached() const { return timeliness_limit_reached_.load(); }
  // Limit in percent of 1000 commands per second; the caller checks [0, 100].
  void set_timeliness_limit(double percentage) { timeliness_limit_.store(percentage); }
  double timeliness_limit() const { return timeliness_limit_.load(); }
  bool verbose() const { return verbose_; }

  OperationsRPC& operations_rpc() { return operations_rpc_; }
  JEXDataRpc& jex_data_rpc() { return jex_data_rpc_; }
  JEXDataStream& jex_data_stream() { return jex_data_stream_; }
  JEXLogEvent& jex_log_event() { return jex_log_event_; }
  RealtimeStatesSub& rt_states_sub() { return rt_states_sub_; }
  MotionCommandsPub& motion_cmds_pub() { return motion_cmds_pub_; }

 private:
  // Stops and joins the monitors (the heartbeat with them); idempotent.
  void StopMonitors() noexcept;
  void MonitorConnection(const RealtimeStatesSub& states);
  void MonitorTimeliness(RealtimeStatesSub& states);

  // Opened by InitMiddleware; released after the services.
  std::vector<std::string> network_interface_whitelist_;
  std::unique_ptr<middleware2::DefaultNode> default_node_;
  std::unique_ptr<middleware2::RealtimeUdpNode> rt_udp_node_;
  JEXDataRpc jex_data_rpc_;
  JEXDataStream jex_data_stream_;
  JEXLogEvent jex_log_event_;
  RealtimeStatesSub rt_states_sub_;
  MotionCommandsPub motion_cmds_pub_;
  OperationsRPC operations_rpc_;
  std::thread connection_thread_;
  std::thread timeliness_thread_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> timeliness_limit_reached_{false};
  std::atomic<bool> stop_{false};
  std::shared_ptr<middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>> heartbeat_pub_;
  bool verbose_;
  std::atomic<double> timeliness_limit_{2.0};
  std::deque<std::pair<int64_t, uint64_t>> failure_window_;
  bool started_ = false;
  // Wakes the connection monitor's pause when the client goes away.
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  // At process exit the monitors stop before the middleware's statics go:
  // the heartbeat writer is deleted with them.
  base::exit_hold::Entry exit_entry_;
};

}  // namespace zul_impl
}  // namespace oxbrin
