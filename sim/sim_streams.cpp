// The simulated robot's DDS endpoints and what it publishes on its own:
// real-time states, the data-kit stream, the event log; heartbeats and
// motion commands as they arrive.

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

// ---------------------------------------------------------------- DDS setup
void SimRobot::Impl::StartDds() {
  // The two state streams, heartbeats and motion commands use one participant; the request
  // channels and the event log use the other. Each topic name made here carries `suffix`.
  auto* rt = nodes->rt_udp_node.participant();
  auto* def = nodes->default_node.participant();
  rt_pub = std::make_shared<FastDDSPublisher<zul_msgs::msg::RealtimeStatesPubSubType>>(
      rt, "oxbrin_zul/rt_states/" + suffix);
  // Synchronous: a state sample is on the wire when Write returns, so a
  // reply written after it cannot overtake it.
  rt_pub->InitializeRealtimeSocketProfile(true);
  stream_pub =
      std::make_shared<FastDDSPublisher<oxbrin_jex_msgs::msg::AllBasicStreamDataPubSubType>>(
          rt, "oxbrin_jex/basic_stream_data/" + suffix);
  stream_pub->InitializeRealtimeSocketProfile(true);
  hb_sub = std::make_shared<FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(
      rt, "oxbrin_zul/heartbeat/" + suffix, [this] { OnHeartbeat(); }, &hb_buf, 1);
  hb_sub->InitializeRealtimeSocketProfile();
  // The callback gets no argument: OnMotionCommand reads the command from `mc_buf`, the buffer
  // registered here.
  mc_sub = std::make_shared<FastDDSSubscriber<zul_msgs::msg::MotionCommandsPubSubType>>(
      rt, "oxbrin_zul/motion_commands/" + suffix, [this] { OnMotionCommand(); }, &mc_buf, 1);
  mc_sub->InitializeRealtimeSocketProfile();

  const std::string ops = "oxbrin_zul/RPC/" + suffix;
  ops_reply_pub =
      std::make_shared<FastDDSPublisher<zul_msgs::msg::RPCReplyPubSubType>>(def, ops + "_reply");
  ops_reply_pub->InitializeDefaultProfile(10);
  // The callback just queues the request, so the DDS thread does not wait for it to be handled.
  // The reply publisher is set up before this subscriber, so a request that arrives at once
  // already has a way back.
  ops_sub = std::make_shared<FastDDSSubscriber<zul_msgs::msg::RPCRequestPubSubType>>(
      def, ops + "_request", [this] { ops_q.Push(ops_buf); }, &ops_buf, 1);
  ops_sub->InitializeDefaultProfile(10);

  const std::string jex = "oxbrin_jex/non_stream_rpc/" + suffix;
  jex_reply_pub = std::make_shared<FastDDSPublisher<oxbrin_jex_msgs::msg::RPCReplyPubSubType>>(
      def, jex + "_reply");
  jex_reply_pub->InitializeDefaultProfile(10);
  jex_sub = std::make_shared<FastDDSSubscriber<oxbrin_jex_msgs::msg::RPCRequestPubSubType>>(
      def, jex + "_request", [this] { jex_q.Push(jex_buf); }, &jex_buf, 1);
  jex_sub->InitializeDefaultProfile(10);

  event_pub = std::make_shared<FastDDSPublisher<oxbrin_jex_msgs::msg::EventLogPubSubType>>(
      def, "oxbrin_jex/robot_log/" + suffix);
  event_pub->InitializeDefaultProfile(10);
}

void SimRobot::Impl::OnHeartbeat() {
  // The time is stored before the count goes up. WaitForHeartbeat reads the count first, so a
  // count above zero means that the time has been set.
  last_heartbeat.store(Now());
  heartbeats.fetch_add(1);
}

// Runs the test's hook, then files the command in `rx`. The hook runs under `hook_mu`, so it must
// not call SetMotionCommandHook or SetOpsReplyHook, which take the same mutex. A slow hook also
// delays the command: its arrival time is taken after the hook returns.
void SimRobot::Impl::OnMotionCommand() {
  {
    std::lock_guard<std::mutex> lock(hook_mu);
    if (mc_hook) {
      // A test's hook must never take the box down with it.
      try {
        mc_hook(mc_buf);
      } catch (const std::exception& e) {
        spdlog::error("[oxbrin-sim] Robot [{}] motion-command hook threw: {}", serial, e.what());
      } catch (...) {
        spdlog::error("[oxbrin-sim] Robot [{}] motion-command hook threw", serial);
      }
    }
  }
  // Not `mu`: see `Received`.
  const double now = Now();
  std::lock_guard<base::PiMutex> lock(rx_mu);
  // Just the newest command is kept. One that arrives before the previous one was picked up
  // overwrites it, while `count` still counts both.
  rx.last_cmd = mc_buf;
  rx.time = now;
  ++rx.count;
  rx.pending = true;
}

// ------------------------------------------------------------------ publish
void SimRobot::Impl::Publish(bool rt, bool stream) {
  // Held until both samples are written. The messages are filled under `mu` but written after it
  // is released, so without this lock a second call could refill them in between. The order is
  // `pub_mu`, then `mu`.
  std::lock_guard<base::PiMutex> plock(pub_mu);
  bool send_rt = false, send_stream = false;
  {
    std::lock_guard<base::PiMutex> lock(mu);
    NoteStates(Now());  // in the record before any sample says it
    // Silencing skips the sample and its counter, but not NoteStates above: state changes are
    // still recorded while a stream is silent.
    if (rt && !silence_rt.load()) {
      auto& s = rt_msg.system_status();
      s.program_running(ProgramRunning());
      s.timeliness_failures(st.timeliness_failures);
      s.ctrl_mode(st.mode);
      send_rt = true;
    }
    if (stream && !silence_stream.load()) {
      FillStream();
      send_stream = true;
    }
  }
  // Written without `mu`, so a slow write does not hold up code that needs the robot's state.
  if (send_rt) {
    Write(rt_pub, rt_msg);
    // Stored after Write has returned, so a test that sees a mode in snapshot() knows that the
    // sample carrying it has been written.
    published_ctrl_mode.store(rt_msg.system_status().ctrl_mode());
    states_published.fetch_add(1);
  }
  if (send_stream) {
    Write(stream_pub, stream_msg);
    stream_published.fetch_add(1);
  }
}

// Copies the robot's state into `stream_msg`. The caller must hold `mu` for `st` and `pub_mu` for
// the message, as Publish does.
void SimRobot::Impl::FillStream() {
  auto& s = stream_msg.system_status();
  s.system_state(SystemState());
  s.safety_state(SafetyState());
  std::array<bool, 8> safety{};
  // The e-stop is input 7 and the enabling button input 5, as in snapshot(); the other six stay
  // false.
  safety[7] = st.estop;
  safety[5] = st.enabling;
  s.safety_inputs(safety);
  s.digital_inputs(st.digital_inputs);
  auto& j = stream_msg.joint();
  auto fill = [this](std::vector<float>& v, const Eigen::VectorXd& x) {
    v.resize(dof);
    for (std::size_t i = 0; i < dof; ++i) v[i] = static_cast<float>(x[static_cast<Eigen::Index>(i)]);
  };
  fill(j.link_position(), st.q);
  // The motor side repeats the link side: no difference between the two is modelled in positions
  // or velocities.
  fill(j.motor_position(), st.q);
  fill(j.link_velocity(), st.dq);
  fill(j.motor_velocity(), st.dq);
  j.torque().resize(dof);
  j.torque_des().resize(dof);
  j.torque_dot().assign(dof, 0.0f);
  j.torque_ext().resize(dof);
  j.torque_interact().resize(dof);
  j.temperature().assign(dof, 35.0f);
  for (std::size_t i = 0; i < dof; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    const float cmd = static_cast<float>(st.torque_ctrl[k]);
    // The measured torque is the commanded one less the external one: a command of 10 Nm with 3 Nm
    // external gives 7 here, 10 in `torque_des` and 3 in `torque_ext`.
    j.torque()[i] = cmd - static_cast<float>(st.torque_ext[k]);
    j.torque_des()[i] = cmd;
    j.torque_ext()[i] = static_cast<float>(st.torque_ext[k]);
    j.torque_interact()[i] = static_cast<float>(st.torque_ext[k]);
  }
  auto& c = stream_msg.cartesian();
  const auto tcp = IsoToPose(st.tcp);
  const auto flange = IsoToPose(st.flange);
  const auto raw = RawWrench();
  for (std::size_t i = 0; i < 7; ++i) {
    c.tcp_pose()[i] = static_cast<float>(tcp[i]);
    c.flange_pose()[i] = static_cast<float>(flange[i]);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    c.tcp_velocity()[i] = static_cast<float>(st.tcp_vel[i]);
    c.ft_sensor_raw()[i] = desc.ft_sensor_fitted ? static_cast<float>(raw[i]) : 0.0f;
    // The bias is added behind the filter, so a new bias shows at once instead of building up.
    // With 5 N filtered, a bias of 2 and an offset of 2, the stream reports 5. snapshot() makes
    // the same sums; change both together.
    const double filtered = st.wrench_filtered[static_cast<Eigen::Index>(i)] + st.ft_bias[i];
    c.ext_wrench_in_tcp()[i] = static_cast<float>(filtered - st.ft_offset[i]);
    c.ext_wrench_in_tcp_raw()[i] = static_cast<float>(raw[i] - st.ft_offset[i]);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits the wall-clock time into whole seconds and the rest: 1500000000 ns becomes 1 s and
  // 500000000 ns.
  stream_msg.server_time().sec(static_cast<int32_t>(ns / 1000000000));
  stream_msg.server_time().nanosec(static_cast<uint32_t>(ns % 1000000000));
}

void SimRobot::Impl::PushEvent(int level, int id, const std::string& d, const std::string& c,
               const std::string& p, const std::string& r) {
  // `event_msg` is reused for each event, so the lock covers both filling and writing; otherwise
  // two events could mix their texts.
  std::lock_guard<base::PiMutex> lock(event_mu);
  event_msg.level(static_cast<uint16_t>(level));
  event_msg.id(id);
  event_msg.description(d);
  event_msg.consequences(c);
  event_msg.probable_causes(p);
  event_msg.recommended_actions(r);
  Write(event_pub, event_msg);
}

}  // namespace sim
}  // namespace oxbrin
