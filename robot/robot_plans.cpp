// Bringing the robot into service (enable, fault clearing, the medical
// model's brakes) and running its stored plans.

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul {

namespace {

// The medical model, the only one with brakes under client control.
constexpr Robot::Impl::RobotModel kMedicalModel = 5;
// Index of the e-stop among the safety inputs.
constexpr std::size_t kEstopInput = 7;

// A blocking plan start polls at this period ...
constexpr std::chrono::milliseconds kPlanStartPollPeriod{20};
// ... and gives up when the robot has not reported a running program after
// this long (or earlier when it faults or the link drops).
constexpr std::chrono::seconds kPlanStartBound{60};

std::string Context(const std::string& op) { return "[oxbrin::zul::Robot::" + op + "] "; }

bool Call(Robot::Impl& impl, uint16_t procedure, const std::string& text = "",
          const std::vector<int>& ints = {}) {
  return impl.client->operations_rpc().GeneralCall(procedure, text, ints, {}, {}).value ==
         kGeneralOK;
}

void Deliver(Robot::Impl& impl, const std::string& op, uint16_t procedure,
             const std::string& text = "", const std::vector<int>& ints = {}) {
  if (!Call(impl, procedure, text, ints)) {
    throw std::runtime_error(Context(op) + "Failed to deliver the request");
  }
}

}  // namespace

void Robot::Enable() {
  const std::string op = "Enable";
  if (!impl_->client->connected()) throw std::logic_error(Context(op) + "Robot is not connected");
  if (impl_->client->jex_data_stream().SafetyInputs()[kEstopInput]) {
    throw std::logic_error(Context(op) + "E-stop is not released");
  }
  Deliver(*impl_, op, wire::proc::kEnable);
}

bool Robot::ClearFault(unsigned int timeout_sec) {
  Deliver(*impl_, "ClearFault", wire::proc::kClearFault);
  for (unsigned long long attempt = 1;; ++attempt) {
    if (attempt > timeout_sec) return false;
    // Resumes after a signal for the time that remains; a cancellation
    // (base/cancel.h) ends the wait.
    base::SleepCancellable(std::chrono::seconds(1));
    if (!impl_->fault()) return true;
  }
}

void Robot::Brake(bool engage) {
  const std::string op = "Brake";
  if (impl_->model != kMedicalModel) {
    throw std::logic_error(Context(op) + "This function is only available to medical robots");
  }
  if (!impl_->stopped()) throw std::logic_error(Context(op) + "Robot is not fully stopped");
  if (!Call(*impl_, wire::proc::kBrake, "", {engage ? 1 : 0})) {
    throw std::runtime_error(Context(op) + "Failed to " + (engage ? "engage" : "release") +
                             " the robot brakes");
  }
}

std::vector<std::string> Robot::plan_list() const {
  std::vector<std::string> plans;
  if (impl_->client->operations_rpc().RequestStringList(wire::proc::kPlanList, plans).value !=
      kGeneralOK) {
    throw std::runtime_error(Context("plan_list") + "No reply from the robot");
  }
  return plans;
}

void Robot::ExecutePlan(const std::string& plan_name, bool continue_exec, bool block_until_started) {
  const std::string op = "ExecutePlan";
  if (!impl_->lite) impl_->CheckOperational(op);
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION});
  // The name travels as one text: a NUL would cut it short on the way.
  if (plan_name.find('\0') != std::string::npos) {
    throw std::invalid_argument(Context(op) + "Input parameter [plan_name] holds a NUL character");
  }
  if (plan_name.size() > kLongStringArgMax) {
    throw std::length_error(Context(op) + "Input parameter [plan_name] is longer than " +
                            std::to_string(kLongStringArgMax) + " characters");
  }
  auto& rt_states = impl_->client->rt_states_sub();
  const uint64_t running_before = rt_states.ProgramRunningSamples();
  Deliver(*impl_, op, wire::proc::kExecutePlan, plan_name, {continue_exec ? 1 : 0});
  if (block_until_started) {
    impl_->WaitUntil(
        op, [&] { return rt_states.ProgramRunningSamples() > running_before; }, kPlanStartPollPeriod,
        kPlanStartBound, "start the plan",
        Context(op) + "Waiting for plan to start ...");
  }
}

void Robot::ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started) {
  const std::vector<std::string> plans = plan_list();
  if (index >= plans.size()) {
    throw std::invalid_argument(Context("ExecutePlan") +
                                "Input parameter [index] is outside the valid range");
  }
  ExecutePlan(plans[index], continue_exec, block_until_started);
}

void Robot::PausePlan(bool pause) {
  const std::string op = "PausePlan";
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION});
  if (!Call(*impl_, pause ? wire::proc::kPausePlan : wire::proc::kResumePlan)) {
    throw std::runtime_error(Context(op) + "Failed to execute " + (pause ? "pause" : "resume") +
                             " request");
  }
}

void Robot::StopPlan() {
  const std::string op = "StopPlan";
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION});
  Deliver(*impl_, op, wire::proc::kStopPlan);
}

void Robot::StepBreakpoint() {
  const std::string op = "StepBreakpoint";
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION});
  Deliver(*impl_, op, wire::proc::kStepBreakpoint);
}

PlanInfo Robot::plan_info() const {
  const std::string op = "plan_info";
  impl_->CheckMode(op, {Mode::NRT_PLAN_EXECUTION});
  PlanInfo info;
  if (impl_->client->jex_data_rpc().RequestPlanInfo(info).value != kGeneralOK) {
    throw std::runtime_error(Context(op) + "No reply from the robot");
  }
  return info;
}

}  // namespace zul
}  // namespace oxbrin
