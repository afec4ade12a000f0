// The robot kit's procedures as the simulated box answers them (operations
// channel), including primitives, plans and the reply rules tests set.

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

namespace {
// Finite and within [lo, hi], allowing for the float the value travelled as.
bool InRange(double v, double lo, double hi) {
  // The slack is relative above magnitude 1 and absolute below it. The float 0.8f widens to about
  // 0.800000012, so a strict test against 0.8 would refuse it, while the slack of 1e-6 lets it
  // pass. NaN and infinity fail the isfinite test whatever the bounds are.
  const double slack = 1e-6 * std::max(1.0, std::abs(v));
  return std::isfinite(v) && v >= lo - slack && v <= hi + slack;
}
}  // namespace

// -------------------------------------------------------------- reply rules
ReplyRule SimRobot::Impl::TakeRule(bool data_kit, uint16_t id) {
  // Picks the rule for one request. A rule set for this id hides the default rule, even once its
  // own count is used up. A negative count never runs out, zero yields a plain ReplyRule, and a
  // positive count drops by one per use, so a rule with count 2 shapes two requests and the third
  // gets the plain rule.
  std::lock_guard<std::mutex> lock(rules_mu);
  auto& rules = data_kit ? jex_rules : ops_rules;
  auto it = rules.find(id);
  ReplyRule* rule = nullptr;
  if (it != rules.end()) {
    rule = &it->second;
  } else if (default_rule) {
    // Points at the stored default rather than a copy, so the countdown below is shared by all ids
    // that have no rule of their own.
    rule = &*default_rule;
  }
  if (rule == nullptr || rule->count == 0) return ReplyRule{};
  // Copied out under the lock, so the caller can sleep or run the edit without holding `rules_mu`.
  ReplyRule out = *rule;
  if (rule->count > 0) --rule->count;
  return out;
}

// Takes the record by value because OpsLoop goes on using its own copy for the id after logging.
void SimRobot::Impl::LogRequest(RequestRecord rec) {
  std::lock_guard<std::mutex> lock(log_mu);
  request_log.push_back(std::move(rec));
}

// ------------------------------------------------------ operations channel
void SimRobot::Impl::OpsLoop() {
  // Requests are answered one at a time, and the loop ends when Pop returns nothing.
  while (auto req = ops_q.Pop()) {
    RequestRecord rec;
    rec.id = req->procedure_id();
    rec.ints = req->int_args();
    rec.floats = req->float_args();
    rec.strings = req->string_args();
    rec.long_string = req->long_string_arg().to_string();
    rec.tool_name = req->tool_params().name();
    rec.raw_bytes = req->raw_bytes_arg().size();
    // Logged before any rule is applied, so requests that are then failed, delayed or dropped
    // still show up in the log.
    LogRequest(rec);
    const ReplyRule rule = TakeRule(false, rec.id);
    spdlog::debug("[oxbrin-sim] Robot [{}] procedure {} requested", serial, rec.id);
    // The wait comes before the handler, so the request's effect on the robot is late as well as
    // its reply. If the queue closes during the wait, the loop ends without handling this request.
    if (rule.kind == ReplyRule::Kind::kDelay && !ops_q.SleepUnlessClosed(rule.delay_s)) break;
    ZulReply rep;
    rep.procedure_id(rec.id);
    // A forced failure skips the handler and leaves the robot's state as it was. The corrupt,
    // wrong-id, edit and drop rules act after the handler, so the request has already taken effect
    // by then.
    if (rule.kind == ReplyRule::Kind::kFail) {
      rep.success(false);
    } else {
      try {
        rep.success(HandleOps(*req, rep));
      } catch (const std::exception& e) {  // the box answers, whatever came in
        spdlog::error("[oxbrin-sim] Robot [{}] procedure {} failed: {}", serial, rec.id, e.what());
        // The handler may have filled some containers before it threw; a fresh reply keeps those
        // leftovers from going out with the failure.
        rep = ZulReply{};
        rep.procedure_id(rec.id);
        rep.success(false);
      }
    }
    if (rule.kind == ReplyRule::Kind::kCorrupt) CorruptOps(rec.id, rep);
    if (rule.kind == ReplyRule::Kind::kWrongId) rep.procedure_id(rec.id + 1000u);
    if (rule.kind == ReplyRule::Kind::kEdit && rule.edit) {
      // The edit sees the finished reply, with the handler's containers and success flag in place,
      // and can change any of it.
      RunEdit(rec.id, [&] { rule.edit(rep); });
    }
    // Whatever the request changed is reported on the streams before the reply.
    Publish(true, true);
    // Only the reply is withheld: the handler has run and the streams have been published. The
    // reply hook is skipped too.
    if (rule.kind == ReplyRule::Kind::kDrop) continue;
    {
      // The hook runs after the streams are published and before the reply is written, so a test
      // can act in exactly that gap. `hook_mu` stays held during the call, and a throwing hook
      // does not stop the reply.
      std::lock_guard<std::mutex> lock(hook_mu);
      if (ops_reply_hook) {
        try {
          ops_reply_hook(rec.id);
        } catch (...) {
          spdlog::error("[oxbrin-sim] Robot [{}] reply hook threw", serial);
        }
      }
    }
    std::lock_guard<std::mutex> lock(reply_mu);
    Write(ops_reply_pub, rep);
  }
}

// Damages the contents but leaves the procedure id and success flag alone, so the reply still
// looks like an answer to the request. The damage is matched to what each handler puts in its
// containers.
void SimRobot::Impl::CorruptOps(uint16_t id, ZulReply& rep) {
  switch (id) {
    case wire::proc::kServerVersion:
      rep.string_container().clear();
      break;
    case wire::proc::kFile:
      // This entry is the checksum set by OpsFile; one more than the right value no longer matches
      // the file bytes, which stay intact.
      if (!rep.int_container().empty()) rep.int_container()[0] += 1;
      break;
    case wire::proc::kRobotInfo:
      // Leaves the limits one value short: 7 joints give 4 * 7 = 28 floats, and 27 can't be split
      // into four equal blocks.
      if (!rep.float_container().empty()) rep.float_container().pop_back();
      break;
    case wire::proc::kGlobalVariables:
    case wire::proc::kPlanList:
      // Adds one entry beyond those the handler listed and keeps the real ones.
      rep.string_container().push_back("");
      break;
    default:
      rep.int_container().clear();
      rep.float_container().clear();
      rep.string_container().clear();
      rep.raw_bytes_container().clear();
      break;
  }
}

// Narrows the tool's doubles to the floats of the reply. The loop bounds 3, 6 and 7 must stay in
// step with the array sizes on both sides.
void SimRobot::Impl::SetToolReply(const SimTool& t, ZulReply& rep) {
  auto& tp = rep.tool_params();
  tp.name(t.name);
  tp.mass(static_cast<float>(t.mass));
  for (std::size_t i = 0; i < 3; ++i) tp.CoM()[i] = static_cast<float>(t.CoM[i]);
  for (std::size_t i = 0; i < 6; ++i) tp.inertia()[i] = static_cast<float>(t.inertia[i]);
  for (std::size_t i = 0; i < 7; ++i) tp.tcp_location()[i] = static_cast<float>(t.tcp_location[i]);
}

// Reads `st.mode`, so `mu` must be held; handlers that HandleOps locks for meet this.
bool SimRobot::Impl::InModes(std::initializer_list<uint16_t> modes) const {
  return std::find(modes.begin(), modes.end(), st.mode) != modes.end();
}

// ------------------------------------------------- the robot kit's procedures
// Each handler answers one procedure: true for success, the reply's
// containers filled. Unless the table says otherwise it runs under `mu`.

bool SimRobot::Impl::OpsServerVersion(const ZulRequest&, ZulReply& rep) {
  // The table marks this handler kOwnLocks, so HandleOps has not taken `mu` and the version is
  // copied under a lock taken here.
  std::lock_guard<base::PiMutex> lock(mu);
  rep.string_container({st.version});
  return true;
}

bool SimRobot::Impl::OpsFile(const ZulRequest& req, ZulReply& rep) {
  const std::string name = req.long_string_arg().to_string();
  // The only file on offer is named after the serial, with the ending .urdf. A robot described
  // without a URDF answers as if the file did not exist.
  if (name != serial + ".urdf" || desc.urdf.empty()) {
    spdlog::warn("[oxbrin-sim] Robot [{}] has no file [{}]", serial, name);
    return false;
  }
  std::vector<uint8_t> bytes(desc.urdf.begin(), desc.urdf.end());
  // The checksum has to be taken before the bytes are moved into the reply, which leaves the
  // vector without them.
  const uint32_t crc = SimCrc32(bytes.data(), bytes.size());
  rep.string_container({name});
  // The unsigned checksum travels in a signed container with its bits unchanged, so 0xFFFFFFFF
  // arrives as -1 and the reader has to cast it back.
  rep.int_container({static_cast<int32_t>(crc)});
  rep.raw_bytes_container(std::move(bytes));
  return true;
}

bool SimRobot::Impl::OpsRobotInfo(const ZulRequest&, ZulReply& rep) {
  rep.string_container({desc.info_text});
  rep.int_container({desc.dof_e, desc.dof_m, desc.dof(), desc.ft_sensor_fitted ? 1 : 0});
  std::vector<float> f;
  f.reserve(4 * dof);
  // The order of this list is the reply's layout: upper limits, lower limits, speed limits, torque
  // limits, one block after another. With 7 joints, index 7 is the first lower limit and index 14
  // the first speed limit.
  for (const auto* v : {&desc.q_upper, &desc.q_lower, &desc.dq_limit, &desc.tau_limit}) {
    for (double x : *v) f.push_back(static_cast<float>(x));
  }
  rep.float_container(std::move(f));
  return true;
}

bool SimRobot::Impl::OpsSwitchMode(const ZulRequest& req, ZulReply&) {
  // A request without exactly one integer is turned into -1, which lies below every mode id, so
  // SwitchMode refuses it. SwitchMode takes `mu` itself, hence kOwnLocks in the table.
  return SwitchMode(req.int_args().size() == 1 ? req.int_args()[0] : -1);
}

// Relies on HandleOps holding `mu`, as EnableLocked takes no lock.
bool SimRobot::Impl::OpsEnable(const ZulRequest&, ZulReply&) { return EnableLocked(); }

bool SimRobot::Impl::OpsClearFault(const ZulRequest&, ZulReply&) {
  // Only sets a deadline; UpdateTimers clears the fault once it has passed, so the reply arrives
  // while the fault is still reported. Asking again moves the deadline back. With no fault the
  // request succeeds and does nothing, and a critical fault outlasts the deadline.
  if (st.minor_fault || st.critical_fault) {
    st.clear_fault_at = Now() + kClearFaultTime;
    spdlog::info("[oxbrin-sim] Robot [{}] clearing fault ...", serial);
  }
  return true;
}

bool SimRobot::Impl::OpsDigitalOutputs(const ZulRequest& req, ZulReply&) {
  const auto& ints = req.int_args();
  if (ints.size() != kIoPorts) return false;
  for (std::size_t i = 0; i < kIoPorts; ++i) {
    // A value other than 0 or 1 leaves its port as it is, so a request starting 1, 2, 0 sets the
    // first port, keeps the second and clears the third.
    if (ints[i] == 0 || ints[i] == 1) st.digital_outputs[i] = ints[i];
  }
  return true;
}

// Medical model only, arm at rest.
bool SimRobot::Impl::OpsBrake(const ZulRequest& req, ZulReply&) {
  const auto& ints = req.int_args();
  if (desc.model_name != "Tolva4M" || ints.size() != 1) return false;
  // The fastest joint decides, in either direction: speeds of 0.01 and -0.02 are refused because
  // of the second.
  if (st.dq.cwiseAbs().maxCoeff() > 0.017) return false;
  st.brake_engaged = ints[0] != 0;
  return true;
}

bool SimRobot::Impl::OpsReachability(const ZulRequest& req, ZulReply& rep) {
  const auto& ints = req.int_args();
  const auto& floats = req.float_args();
  const std::size_t n = dof;
  // The request holds 7 pose values followed by one seed per joint, so 7 joints need 14 floats.
  // The size test must come before the subtraction below, which would wrap around for fewer than
  // 7.
  if (!kin || ints.size() != 1 || floats.size() < 7) return false;
  const auto na = static_cast<Eigen::Index>(kin->dof());
  const std::size_t seeds = floats.size() - 7;
  if (seeds != n) return false;
  std::array<double, 7> p{};
  for (std::size_t i = 0; i < 7; ++i) p[i] = floats[i];
  Eigen::VectorXd q(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) q[static_cast<Eigen::Index>(i)] = floats[7 + i];
  // The kinematics may cover only the last joints of the robot. Just that tail is solved, and the
  // joints before it keep their seed values in the answer.
  Eigen::VectorXd qa = q.tail(na);
  const bool ok = SolveIk(*kin, ToolFrame(), qa, PoseToIso(p), lower.tail(na), upper.tail(na));
  q.tail(na) = qa;
  // An unreachable pose is an answer, not a failure: the request succeeds with 0 here, and the
  // joint vector is still filled in.
  rep.int_container({ok ? 1 : 0});
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(q[static_cast<Eigen::Index>(i)]);
  rep.float_container(std::move(out));
  return true;
}

bool SimRobot::Impl::OpsGlobalVariables(const ZulRequest&, ZulReply& rep) {
  std::vector<std::string> lines;
  // Written as "name = value", the form that also appears in requests to set variables.
  for (const auto& [k, v] : st.globals) lines.push_back(k + " = " + v);
  rep.string_container(std::move(lines));
  return true;
}

bool SimRobot::Impl::OpsSetGlobalVariables(const ZulRequest& req, ZulReply&) {
  std::vector<std::pair<std::string, std::string>> a;
  if (!ParseAssignments(req.long_string_arg().to_string(), a) || a.empty()) return false;
  // All names are checked before anything is stored, so one unknown name leaves every variable
  // unchanged. New variables can't be created this way.
  for (const auto& kv : a) {
    if (st.globals.count(kv.first) == 0) return false;
  }
  // Applied in list order, so if a name occurs twice the later value stays.
  for (const auto& kv : a) st.globals[kv.first] = kv.second;
  return true;
}

// Locking the external axes and passive force control: IDLE only.
bool SimRobot::Impl::OpsIdleFlag(const ZulRequest& req, ZulReply&) {
  // Serves two ids in the table. The request is judged by its argument count and the mode alone;
  // the integer's value is not looked at.
  return req.int_args().size() == 1 && st.mode == kIdle;
}

bool SimRobot::Impl::OpsSyncWithPositioner(const ZulRequest& req, ZulReply&) {
  return req.int_args().size() == 1;
}

bool SimRobot::Impl::OpsVelocityScale(const ZulRequest& req, ZulReply&) {
  const auto& ints = req.int_args();
  // A percentage that SpeedFactor divides by 100. Zero is allowed and brings that factor to zero.
  if (ints.size() != 1 || ints[0] < 0 || ints[0] > 100) return false;
  if (!InModes({kNrtPlanExecution, kNrtPrimitiveExecution})) return false;
  st.velocity_scale = static_cast<unsigned>(ints[0]);
  return true;
}

bool SimRobot::Impl::OpsExecutePrimitive(const ZulRequest& req, ZulReply&) {
  return StartPrimitive(req.long_string_arg().to_string());
}

bool SimRobot::Impl::OpsExecutePlan(const ZulRequest& req, ZulReply&) {
  const std::string name = req.long_string_arg().to_string();
  // Operational also looks at the safety state and the operating mode, so a plan is refused during
  // a fault, an e-stop or outside external automatic mode.
  if (st.mode != kNrtPlanExecution || !Operational()) return false;
  if (std::find(st.plans.begin(), st.plans.end(), name) == st.plans.end()) return false;
  if (st.plan_duration <= 0.0) {
    // Nothing to do: accepted, and done before any state reports it.
    spdlog::info("[oxbrin-sim] Robot [{}] plan [{}] finished at once", serial, name);
    return true;
  }
  // A non-empty name is what marks a plan as running. UpdateTimers clears it once the plan's
  // duration has passed since `plan_start`. A plan already under way is replaced and the clock
  // starts again.
  st.plan = name;
  st.plan_start = Now();
  st.plan_paused = false;
  spdlog::info("[oxbrin-sim] Robot [{}] running plan [{}]", serial, name);
  return true;
}

bool SimRobot::Impl::OpsPlanList(const ZulRequest&, ZulReply& rep) {
  rep.string_container(st.plans);
  return true;
}

// Pause and resume, one procedure each.
bool SimRobot::Impl::OpsPausePlan(const ZulRequest& req, ZulReply&) {
  if (st.mode != kNrtPlanExecution) return false;
  // Without a plan, both requests succeed and change nothing.
  if (!st.plan.empty()) {
    const double t = Now();
    const bool pause = req.procedure_id() == wire::proc::kPausePlan;
    // A second pause keeps the first pause time; overwriting it would count part of the pause as
    // running time.
    if (pause && !st.plan_paused) {
      st.plan_paused = true;
      st.plan_paused_at = t;
    } else if (!pause && st.plan_paused) {
      st.plan_paused = false;
      // Moves the start forward by the length of the pause, so only running time counts towards
      // the duration. Started at 10, paused at 13 and resumed at 18, the plan gets start 15 and
      // has still run 3 seconds.
      st.plan_start += t - st.plan_paused_at;
    }
  }
  return true;
}

bool SimRobot::Impl::OpsStopPlan(const ZulRequest&, ZulReply&) {
  if (st.mode != kNrtPlanExecution) return false;
  // Stopping also succeeds when no plan is running. The paused flag goes with the name, so that no
  // pause is left over for the next plan.
  st.plan.clear();
  st.plan_paused = false;
  return true;
}

bool SimRobot::Impl::OpsBreakpointMode(const ZulRequest& req, ZulReply&) {
  const auto& ints = req.int_args();
  if (ints.size() != 1 || st.mode != kNrtPlanExecution) return false;
  st.breakpoint_mode = ints[0] != 0;
  return true;
}

bool SimRobot::Impl::OpsStepBreakpoint(const ZulRequest&, ZulReply&) {
  // Accepted on the mode alone; no state changes.
  return st.mode == kNrtPlanExecution;
}

// The tool in use; also the payload calibration's result.
bool SimRobot::Impl::OpsToolInUse(const ZulRequest&, ZulReply& rep) {
  SetToolReply(st.tool, rep);
  return true;
}

bool SimRobot::Impl::OpsNamedTool(const ZulRequest& req, ZulReply& rep) {
  const std::string name = req.tool_params().name();
  // The tool in use is looked at first, so its current values win over an entry of the same name
  // in `named_tools`.
  if (name == st.tool.name) {
    SetToolReply(st.tool, rep);
    return true;
  }
  auto it = st.named_tools.find(name);
  if (it == st.named_tools.end()) return false;
  SetToolReply(it->second, rep);
  return true;
}

bool SimRobot::Impl::OpsDeviceParamNames(const ZulRequest& req, ZulReply& rep) {
  const auto& strings = req.string_args();
  if (strings.size() != 1 || strings[0] != kDevice) return false;
  // These names have to match the ones OpsDeviceParamValue answers; a new parameter needs adding
  // in both places.
  rep.string_container({"id", "maxWidth", "name", "speeds"});
  return true;
}

bool SimRobot::Impl::OpsDeviceParamValue(const ZulRequest& req, ZulReply& rep) {
  const auto& strings = req.string_args();
  if (strings.size() != 2 || strings[0] != kDevice) return false;
  // The parameter decides which container is filled: integers for the id, floats for the width and
  // speeds, strings for the name. The others stay empty.
  if (strings[1] == "id") {
    rep.int_container({3});
  } else if (strings[1] == "maxWidth") {
    rep.float_container({0.1f});
  } else if (strings[1] == "name") {
    rep.string_container({"Simulated gripper"});
  } else if (strings[1] == "speeds") {
    rep.float_container({0.01f, 0.05f, 0.1f});
  } else {
    return false;
  }
  return true;
}

bool SimRobot::Impl::OpsDeviceStatus(const ZulRequest& req, ZulReply& rep) {
  const auto& strings = req.string_args();
  if (strings.size() != 1 || strings[0] != kDevice) return false;
  rep.int_container({1, 1});
  return true;
}

bool SimRobot::Impl::OpsWorkCoordPose(const ZulRequest& req, ZulReply& rep) {
  const auto& strings = req.string_args();
  if (strings.size() != 1 || strings[0] != "WorldOrigin") return false;
  // The identity pose: zero translation, then a unit quaternion with its scalar part first.
  rep.float_container({0, 0, 0, 1, 0, 0, 0});
  return true;
}

// The common gate for the Cartesian settings below. Like InModes it needs `mu` held.
bool SimRobot::Impl::InCartesianModes() const {
  return InModes({kRtCartesianMotionForce, kNrtCartesianMotionForce, kNrtSuperPrimitive});
}

bool SimRobot::Impl::InJointImpedanceModes() const {
  return InModes({kRtJointImpedance, kNrtJointImpedance});
}

// Stiffness within nominal, damping ratios.
bool SimRobot::Impl::OpsCartesianImpedance(const ZulRequest& req, ZulReply&) {
  const auto& floats = req.float_args();
  // Twelve floats: six stiffness values, then six damping ratios in the same axis order, so axis 2
  // has its stiffness at index 2 and its ratio at index 8.
  if (!InCartesianModes() || floats.size() != 12) return false;
  const std::array<double, 6> nominal = NominalCartesianStiffness(desc);
  // Everything is checked before the first write, so a refused request leaves the old impedance
  // whole instead of half replaced. Zero stiffness is allowed.
  for (std::size_t i = 0; i < 6; ++i) {
    if (!InRange(floats[i], 0.0, nominal[i]) || !InRange(floats[6 + i], 0.3, 0.8)) return false;
  }
  for (int i = 0; i < 6; ++i) {
    st.K_x[i] = floats[static_cast<std::size_t>(i)];
    st.Z_x[i] = floats[static_cast<std::size_t>(6 + i)];
  }
  return true;
}

bool SimRobot::Impl::OpsJointImpedance(const ZulRequest& req, ZulReply&) {
  const auto& floats = req.float_args();
  const std::size_t n = dof;
  // Stiffness values come first, then the damping ratios: with 7 joints, 14 floats with the ratios
  // at indexes 7 to 13.
  if (!InJointImpedanceModes() || floats.size() != 2 * n) return false;
  const std::vector<double> nominal = NominalJointStiffness(desc);
  for (std::size_t i = 0; i < n; ++i) {
    if (!InRange(floats[i], 0.0, nominal[i]) || !InRange(floats[n + i], 0.3, 0.8)) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    st.K_q[static_cast<Eigen::Index>(i)] = floats[i];
    st.Z_q[static_cast<Eigen::Index>(i)] = floats[n + i];
  }
  return true;
}

// Most contact wrench: limits the impedance spring.
bool SimRobot::Impl::OpsMaxContactWrench(const ZulRequest& req, ZulReply&) {
  const auto& floats = req.float_args();
  if (!InCartesianModes() || floats.size() != 6) return false;
  for (float f : floats) {
    // The upper bound is the largest double, so in effect any finite value from zero up is
    // accepted, while infinity is refused.
    if (!InRange(f, 0.0, std::numeric_limits<double>::max())) return false;
  }
  for (int i = 0; i < 6; ++i) st.max_contact_wrench[i] = floats[static_cast<std::size_t>(i)];
  return true;
}

bool SimRobot::Impl::OpsNullSpacePosture(const ZulRequest& req, ZulReply&) {
  const auto& floats = req.float_args();
  const std::size_t n = dof;
  if (!InCartesianModes() || floats.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    // Checked against each joint's own limits. The slack in InRange lets a posture exactly at a
    // limit pass after rounding to float.
    if (!InRange(floats[i], lower[k], upper[k])) return false;
  }
  for (std::size_t i = 0; i < n; ++i) st.q_ns[static_cast<Eigen::Index>(i)] = floats[i];
  return true;
}

bool SimRobot::Impl::OpsNullSpaceObjectives(const ZulRequest& req, ZulReply&) {
  // Checks the mode and the count of values; the values themselves are not kept.
  return InCartesianModes() && req.float_args().size() == 3;
}

// Joint inertia scale, and the most contact torque (limits the impedance
// spring): one value per joint each.
bool SimRobot::Impl::OpsJointScales(const ZulRequest& req, ZulReply&) {
  const auto& floats = req.float_args();
  // Two ids share this handler, and the id picks both the lower bound and the vector written.
  const bool inertia = req.procedure_id() == wire::proc::kJointInertiaScale;
  if (!InJointImpedanceModes() || floats.size() != dof) return false;
  for (float f : floats) {
    // An inertia scale must stay clearly above zero, so 0 is refused; a contact torque limit may
    // be zero.
    if (!InRange(f, inertia ? 1e-3 : 0.0, std::numeric_limits<double>::max())) return false;
  }
  // A reference, so the loop writes straight into the chosen state vector and leaves the other
  // alone.
  Eigen::VectorXd& v = inertia ? st.inertia_scale : st.max_contact_torque;
  for (std::size_t i = 0; i < dof; ++i) v[static_cast<Eigen::Index>(i)] = floats[i];
  return true;
}

bool SimRobot::Impl::OpsForceControlAxis(const ZulRequest& req, ZulReply&) {
  // Accepted by mode and argument counts alone; no value is read or stored.
  return InCartesianModes() && req.int_args().size() == 6 && req.float_args().size() == 3;
}

bool SimRobot::Impl::OpsForceControlFrame(const ZulRequest& req, ZulReply&) {
  const auto& strings = req.string_args();
  // The size test on the strings must stand before the comparison, which reads the first one.
  return InCartesianModes() && req.float_args().size() == 7 && strings.size() == 1 &&
         (strings[0] == "WORLD" || strings[0] == "TCP");
}

// The operations channel's procedures, by id.
const SimRobot::Impl::OpsProcedure* SimRobot::Impl::FindOpsProcedure(uint16_t id) {
  using namespace wire::proc;
  using I = Impl;
  // kOwnLocks: the handler takes what it needs (or reads only what never changes).
  static const OpsProcedure kTable[] = {
      {kEnable, &I::OpsEnable},
      {kClearFault, &I::OpsClearFault},
      {kServerVersion, &I::OpsServerVersion, OpsProcedure::kOwnLocks},
      {kFile, &I::OpsFile, OpsProcedure::kOwnLocks},
      {kRobotInfo, &I::OpsRobotInfo, OpsProcedure::kOwnLocks},
      {kSwitchMode, &I::OpsSwitchMode, OpsProcedure::kOwnLocks},
      {kDigitalOutputs, &I::OpsDigitalOutputs},
      {kBrake, &I::OpsBrake},
      {kReachability, &I::OpsReachability},
      {kGlobalVariables, &I::OpsGlobalVariables},
      {kSetGlobalVariables, &I::OpsSetGlobalVariables},
      {kLockExternalAxes, &I::OpsIdleFlag},
      {kSyncWithPositioner, &I::OpsSyncWithPositioner},
      {kVelocityScale, &I::OpsVelocityScale},
      {kExecutePrimitive, &I::OpsExecutePrimitive},
      {kExecutePlan, &I::OpsExecutePlan},
      {kPlanList, &I::OpsPlanList},
      {kPausePlan, &I::OpsPausePlan},
      {kResumePlan, &I::OpsPausePlan},
      {kStopPlan, &I::OpsStopPlan},
      {kBreakpointMode, &I::OpsBreakpointMode},
      {kStepBreakpoint, &I::OpsStepBreakpoint},
      {kToolInUse, &I::OpsToolInUse},
      {kNamedTool, &I::OpsNamedTool},
      {kPayloadCaliResult, &I::OpsToolInUse},
      {kDeviceParamNames, &I::OpsDeviceParamNames},
      {kDeviceParamValue, &I::OpsDeviceParamValue},
      {kDeviceStatus, &I::OpsDeviceStatus},
      {kWorkCoordPose, &I::OpsWorkCoordPose},
      {kCartesianImpedance, &I::OpsCartesianImpedance},
      {kJointImpedance, &I::OpsJointImpedance},
      {kMaxContactWrench, &I::OpsMaxContactWrench},
      {kNullSpacePosture, &I::OpsNullSpacePosture},
      {kNullSpaceObjectives, &I::OpsNullSpaceObjectives},
      {kJointInertiaScale, &I::OpsJointScales},
      {kMaxContactTorque, &I::OpsJointScales},
      {kForceControlAxis, &I::OpsForceControlAxis},
      {kForceControlFrame, &I::OpsForceControlFrame},
      {kPassiveForceControl, &I::OpsIdleFlag},
  };
  // The table is static, so the returned pointer stays valid after the call. Ids are expected once
  // each, as the first match wins.
  for (const OpsProcedure& p : kTable) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The single way into the handlers, used by both OpsLoop and HandleRequest. An unknown id is a
// failed request, not an error.
bool SimRobot::Impl::HandleOps(const ZulRequest& req, ZulReply& rep) {
  const OpsProcedure* p = FindOpsProcedure(req.procedure_id());
  if (p == nullptr) {
    spdlog::warn("[oxbrin-sim] Robot [{}] does not know procedure {}", serial, req.procedure_id());
    return false;
  }
  // These handlers must be called without `mu`: OpsServerVersion and SwitchMode lock it
  // themselves, and taking it here as well would lock it twice on one thread.
  if (p->lock == OpsProcedure::kOwnLocks) return (this->*p->handle)(req, rep);
  std::lock_guard<base::PiMutex> lock(mu);
  return (this->*p->handle)(req, rep);
}

// Parses "Name(a = 1, b = x)" and starts the primitive.
bool SimRobot::Impl::StartPrimitive(const std::string& call) {
  // Reads and writes `st`, so the caller must hold `mu`.
  if (st.mode != kNrtPrimitiveExecution || !Operational()) return false;
  const auto open = call.find('(');
  // The last closing parenthesis is used, so parentheses inside a value remain part of the
  // parameters. Text after it is ignored.
  const auto close = call.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  Primitive p;
  p.name = Trim(call.substr(0, open));
  // For "Hold(a = 1)" the parentheses are at 4 and 10, so 10 - 4 - 1 = 5 characters are taken: "a
  // = 1".
  p.params = call.substr(open + 1, close - open - 1);
  std::vector<std::pair<std::string, std::string>> args;
  // Empty brackets are valid, as in "Hold()", so the parser is asked only when there is something
  // to parse.
  if (!Trim(p.params).empty() && !ParseAssignments(p.params, args)) return false;
  // Returns the first match as a pointer into `args`, valid only while that vector is left
  // unchanged.
  auto arg = [&args](const std::string& k) -> const std::string* {
    for (const auto& kv : args) {
      if (kv.first == k) return &kv.second;
    }
    return nullptr;
  };
  const auto n = static_cast<Eigen::Index>(dof);
  if (p.name == "MoveJ") {
    const std::string* t = arg("target");
    if (t == nullptr) return false;
    const auto tok = Tokens(*t);
    // Exactly one number per joint is needed; a short or long target refuses the call.
    if (tok.size() != dof) return false;
    p.q_target.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = 0.0;
      if (!ToDouble(tok[static_cast<std::size_t>(i)], v)) return false;
      // Targets are given in degrees and held in radians. One beyond a limit is pulled back to it,
      // not refused: with an upper limit of 2.9, a target of 180 degrees (3.14) becomes 2.9.
      p.q_target[i] = std::clamp(v * 3.141592653589793 / 180.0, lower[i], upper[i]);
    }
    p.kind = Primitive::Kind::kMoveJ;
  } else if (p.name == "MovePTP") {
    const std::string* t = arg("target");
    if (t == nullptr || !kin) return false;
    const auto tok = Tokens(*t);
    // Six numbers must be followed by WORLD and at least one more token. Tokens after WORLD are
    // not read, and other reference frames are refused.
    if (tok.size() < 8 || tok[6] != "WORLD") return false;
    double v[6];
    for (std::size_t i = 0; i < 6; ++i) {
      if (!ToDouble(tok[i], v[i])) return false;
    }
    p.pose_target.setIdentity();
    // The first three numbers are the position and the next three are Euler angles in degrees.
    p.pose_target.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
    p.pose_target.linear() = EulerDegToRot(v[3], v[4], v[5]);
    p.kind = Primitive::Kind::kMovePTP;
  } else if (p.name == "ZeroFTSensor") {
    // Takes no target; UpdateTimers does the zeroing and ends it after a fixed time.
    p.kind = Primitive::Kind::kZeroFTSensor;
  } else if (p.name == "Hold") {
    p.kind = Primitive::Kind::kHold;
  } else {
    spdlog::warn("[oxbrin-sim] Robot [{}] does not know primitive [{}]", serial, p.name);
    return false;
  }
  p.start = Now();
  p.running = true;
  // Stored only now that the whole call has been accepted, so a bad call leaves the current
  // primitive running and a good one replaces it.
  st.primitive = p;
  spdlog::info("[oxbrin-sim] Robot [{}] running primitive [{}]", serial, call);
  return true;
}

std::vector<std::string> SimRobot::Impl::PrimitiveStateLines() const {
  const Primitive& p = st.primitive;
  std::vector<std::string> lines;
  // Before any primitive has been started in the current mode there is nothing to report, and the
  // list is empty.
  if (p.kind == Primitive::Kind::kNone) return lines;
  // The clock runs while the primitive does and stands still at its end time afterwards.
  const double t = (p.running ? Now() : p.end) - p.start;
  if (p.kind == Primitive::Kind::kMoveJ || p.kind == Primitive::Kind::kMovePTP) {
    // Reported for the two motions only, as the other primitives have no target to reach.
    lines.push_back(std::string("reachedTarget = ") + (p.reached ? "1" : "0"));
  }
  lines.push_back(std::string("terminated = ") + (p.terminated ? "1" : "0"));
  lines.push_back("timePeriod = " + FormatNumber(std::max(0.0, t)));
  return lines;
}

// Answers a request directly in the caller's thread. It passes by the queue, the request log, the
// reply rules and the hook, and an exception from a handler reaches the caller. As in OpsLoop, the
// streams are published before the reply is handed over.
ZulReply SimRobot::HandleRequest(const ZulRequest& request) {
  ZulReply rep;
  rep.procedure_id(request.procedure_id());
  rep.success(impl_->HandleOps(request, rep));
  impl_->Publish(true, true);
  return rep;
}

}  // namespace sim
}  // namespace oxbrin
