/*
 * Brings up the communication with one robot, then runs two threads that watch it. Init checks its
 * preconditions, has InitMiddleware open the participants and services on a creator thread, starts
 * the monitors there and waits for connected_ to turn true. MonitorConnection sends the heartbeat
 * and derives connected_ from the sample count; MonitorTimeliness derives its flag from the
 * robot's failure counter. Both loop until StopMonitors sets stop_, which is not cleared again, so
 * a client object is started at most once.
 */
#include "robot/services/zul_client.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "robot/constants.h"
#include "middleware/realtime_creator.h"

namespace oxbrin {
namespace zul_impl {

// exit_entry_ is the last member declared, so the mutex, condition variable and threads that its
// callback uses are already constructed when it is.
ZULClient::ZULClient(const std::vector<std::string>& network_interface_whitelist, bool verbose)
    : network_interface_whitelist_(network_interface_whitelist),
      verbose_(verbose),
      exit_entry_([this] { StopMonitors(); }, base::exit_hold::Stage::kServices) {}

ZULClient::~ZULClient() {
  exit_entry_.Reset();
  // The monitors read rt_states_sub_ and heartbeat_pub_, so they must be joined before the members
  // go; destroying a thread that is still joinable would also end the process through
  // std::terminate.
  StopMonitors();
  if (verbose_) spdlog::info(">>>>> Oxbrin ZUL exited <<<<<");
}

void ZULClient::StopMonitors() noexcept {
  {
    // Setting the flag under the mutex closes the gap between the waiter's test of stop_ and its
    // sleep; without the lock the notification could fall into that gap and the pause would run
    // its full 50 ms.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_.store(true);
  }
  stop_cv_.notify_all();
  // A joined thread is no longer joinable, and one that was not started never was, so a second
  // call or a lite client passes straight through.
  if (connection_thread_.joinable()) {
    connection_thread_.join();
    spdlog::debug("Connection monitor thread exited");
  }
  if (timeliness_thread_.joinable()) {
    timeliness_thread_.join();
    spdlog::debug("Timeliness monitor thread exited");
  }
}

NyrSt ZULClient::InitMiddleware(const std::string& serial_number, bool lite) {
  const std::string suffix = zul::TopicSuffix(serial_number);
  spdlog::debug("[oxbrin::zul::Robot] Middleware topic suffix: [{}]", suffix);
  spdlog::debug("[oxbrin::zul::Robot] Starting communication services ...");
  // Only statuses from kGeneralFault upwards stop the start-up; a lower one that is not kGeneralOK
  // lets it go on, and the function still ends with kGeneralOK.
  auto failed = [](const NyrSt& st) { return st.value >= kGeneralFault; };
  if (!default_node_) {
    default_node_ = std::make_unique<middleware2::DefaultNode>(
        zul::kDefaultNodeName, 0, zul::kRobotDomainId, network_interface_whitelist_);
  }
  if (!rt_udp_node_) {
    rt_udp_node_ = std::make_unique<middleware2::RealtimeUdpNode>(
        zul::kRtUdpNodeName, zul::kRobotDomainId, network_interface_whitelist_);
  }
  if (!lite) {
    auto heartbeat = std::make_shared<middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(
        rt_udp_node_->participant(), zul::kTopicHeartbeat + suffix);
    heartbeat->InitializeRealtimeSocketProfile(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    heartbeat_pub_ = std::move(heartbeat);
    NyrSt st = motion_cmds_pub_.Init(*rt_udp_node_, suffix);
    if (failed(st)) return st;
  }
  NyrSt st = rt_states_sub_.Init(*rt_udp_node_, suffix);
  if (failed(st)) return st;
  st = operations_rpc_.Init(*default_node_, suffix);
  if (failed(st)) return st;
  if (!lite) {
    st = jex_data_stream_.Init(*rt_udp_node_, suffix);
    if (failed(st)) return st;
    st = jex_log_event_.Init(*default_node_, suffix);
    if (failed(st)) return st;
  }
  st = jex_data_rpc_.Init(*default_node_, suffix);
  if (failed(st)) return st;
  spdlog::debug("[oxbrin::zul::Robot] Communication services started");
  return _MakeNyrState(kGeneralOK);
}

void ZULClient::Init(const std::string& serial_number, bool lite) {
  if (started_) {
    throw std::logic_error("[oxbrin::zul::Robot] Communication services are already started");
  }
  if (base::exit_hold::exiting()) {
    throw std::logic_error("[oxbrin::zul::Robot] The process is exiting");
  }
  // Set before the work starts, so a start that fails cannot be repeated on this object; a call
  // refused because the process is exiting leaves it false.
  started_ = true;
  // Every thread of the client (Fast DDS's, which take the scheduling of the
  // thread that creates the entities, and the heartbeat and timeliness
  // monitors) starts from the creator, so that all of them share one
  // priority and none starves another; the caller's thread stays as it was.
  NyrSt st = _MakeNyrState(kGeneralFault);
  middleware2::RunOnRealtimeCreator(
      [&]() {
        st = InitMiddleware(serial_number, lite);
        // The monitors start only once the services are up, since they use heartbeat_pub_ and
        // rt_states_sub_ without waiting for them.
        if (st.value != kGeneralOK || lite) return;
        connection_thread_ = std::thread([this]() { MonitorConnection(rt_states_sub_); });
        timeliness_thread_ = std::thread([this]() { MonitorTimeliness(rt_states_sub_); });
      },
      middleware2::DdsThreadPriority(), "[oxbrin::zul::Robot]");
  if (st.value != kGeneralOK) {
    throw std::runtime_error("[oxbrin::zul::Robot] Failed to start communication services");
  }
  // A lite client has no connection monitor, so connected() stays false and waiting for it would
  // only time out.
  if (lite) return;
  if (verbose_) spdlog::info("[oxbrin::zul::Robot] Searching for [{}] ...", serial_number);
  // Ten polls of 200 ms make the 2 s; the loop ends early once connected_ is set. When the wait
  // fails, the monitors keep running until StopMonitors joins them.
  for (int i = 0; i < 10 && !connected_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!connected_.load()) {
    throw std::runtime_error(
        "[oxbrin::zul::Robot] Failed to connect to [" + serial_number +
        "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) "
        "Ethernet connection with the target robot is established; c) The specified serial "
        "number of the target robot is correct; d) No firewall is active or this ZUL program is "
        "whitelisted; e) ZUL version is compatible with the target robot's software version");
  }
}

void ZULClient::MonitorConnection(const RealtimeStatesSub& states) {
  std_msgs::msg::Bool heartbeat;
  heartbeat.data(false);
  uint64_t last_count = 0;
  // Starts at the limit so that silence does not count as a connection: the first pass without a
  // sample makes it 1050, above 1000. After a sample it is 0, and 20 quiet passes give 1000, still
  // connected; the 21st gives 1050 and disconnects. There it stops growing, so a long silence
  // cannot overflow it.
  int quiet_ms = 1000;
  bool was_connected = false;
  while (!stop_.load()) {
    {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      if (stop_cv_.wait_for(lock, std::chrono::milliseconds(50), [this]() { return stop_.load(); })) {
        break;
      }
    }
    if (!heartbeat_pub_ || !heartbeat_pub_->writer || !heartbeat_pub_->writer->write(&heartbeat)) {
      if (verbose_) spdlog::warn("[oxbrin::zul::Robot] Missed 1 heartbeat signal transmission");
    }
    const uint64_t count = states.msg_count();
    if (count != last_count) {
      last_count = count;
      quiet_ms = 0;
    } else if (quiet_ms <= 1000) {
      quiet_ms += 50;
    }
    if (quiet_ms <= 1000) {
      if (!was_connected && verbose_) spdlog::info("[oxbrin::zul::Robot] Connected to the robot");
      was_connected = true;
      connected_.store(true);
    } else {
      if (was_connected && verbose_) {
        spdlog::warn("[oxbrin::zul::Robot] Disconnected from the robot, waiting for reconnection ...");
      }
      was_connected = false;
      connected_.store(false);
    }
  }
}

void ZULClient::MonitorTimeliness(RealtimeStatesSub& states) {
  constexpr int64_t kWindowNs = 1000000000;
  while (!stop_.load()) {
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    const uint64_t f = states.TimelinessFailures();
    failure_window_.emplace_back(t, f);
    while (!failure_window_.empty() && failure_window_.front().first < t - kWindowNs) {
      failure_window_.pop_front();
    }
    // The entry just added has time t and survives the trimming, so the window is not empty here.
    // The counter is cumulative: newest minus oldest gives the failures within the window, and a
    // single entry gives 0.
    const uint32_t n =
        static_cast<uint32_t>(failure_window_.back().second - failure_window_.front().second);
    // The limit is a percentage of 1000: the default 2.0 gives 20, so 20 failures leave the flag
    // false and 21 set it. It clears again as older entries drop out of the window.
    timeliness_limit_reached_.store(n > 1000.0 * timeliness_limit_.load() * 0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zul_impl
}  // namespace oxbrin
