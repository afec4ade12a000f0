// The robot's primitives (named programs started with named parameters) and
// its global variables, exchanged as texts.

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "robot/param_value.h"
#include "robot/robot.h"
#include "robot/robot_impl.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul {

namespace {

// Requests of primitive states in all when the replies keep holding empty lines.
constexpr int kPrimitiveStatesAttempts = 6;

// A blocking primitive start polls at this period ...
constexpr std::chrono::milliseconds kPrimitiveStartPollPeriod{20};
// ... and gives up when the robot has not reported a running program after
// this long (or earlier when it faults or the link drops).
constexpr std::chrono::seconds kPrimitiveStartBound{60};

// The prefix without a trailing space, in the form handed to the text builders; Context adds the
// space for messages composed here.
std::string Tag(const std::string& op) { return "[oxbrin::zul::Robot::" + op + "]"; }
std::string Context(const std::string& op) { return Tag(op) + " "; }

// Measures the finished text in bytes, not the single parameters. A text of exactly
// kLongStringArgMax bytes still passes.
void CheckTextLength(const std::string& op, const std::string& input, const std::string& text) {
  if (text.size() > kLongStringArgMax) {
    throw std::length_error(Context(op) + "Input map [" + input +
                            "] is too long to transmit (requires " + std::to_string(text.size()) +
                            "/" + std::to_string(kLongStringArgMax) + " bytes of bandwidth)");
  }
}

}  // namespace

// All checks and the building of the text come before the request, so an exception from them means
// that nothing was sent.
void Robot::Impl::ExecutePrimitive(const std::string& name,
                                   const std::map<std::string, ParamValue>& input_params,
                                   bool block) {
  const std::string op = "ExecutePrimitive";
  // A lite robot skips the operational check but must still be in the primitive mode.
  if (!lite) CheckOperational(op);
  CheckMode(op, {Mode::NRT_PRIMITIVE_EXECUTION});
  const std::string call =
      zul_impl::BuildPrimitiveCallText(Tag(op), name,
                                       input_params);
  CheckTextLength(op, "input_params", call);
  auto& rt_states = client->rt_states_sub();
  // Must be read before the request. If it is 40 here, the first running sample makes 41 and ends
  // the wait; read afterwards, it could already include a short program's samples, and the wait
  // would run on to its bound.
  const uint64_t running_before = rt_states.ProgramRunningSamples();
  if (client->operations_rpc().GeneralCall(wire::proc::kExecutePrimitive, call, {}, {}, {}).value !=
      kGeneralOK) {
    throw std::runtime_error(Context(op) + "Failed to deliver the request");
  }
  // Without block the call returns once the request is acknowledged. With it, an exception from
  // the wait comes after delivery, so it does not prove that the primitive did not start.
  if (block) {
    WaitUntil(
        op, [&] { return rt_states.ProgramRunningSamples() > running_before; }, kPrimitiveStartPollPeriod,
        kPrimitiveStartBound, "start the primitive",
        Context(op) + "Waiting for primitive to start ...");
  }
}

// Repeats the request while a reply holds an empty line. A failed request is not retried but
// throws at once.
std::map<std::string, ParamValue> Robot::Impl::primitive_states() const {
  const std::string op = "primitive_states";
  std::vector<std::string> lines;
  for (int attempt = 1;; ++attempt) {
    // Drops the lines of a rejected reply so that they cannot mix with the next one.
    lines.clear();
    if (client->jex_data_rpc().RequestPtStates(lines).value != kGeneralOK) {
      throw std::runtime_error(Context(op) + "No reply from the robot");
    }
    bool corrupted = false;
    // A reply without any lines has no empty line either, so it is accepted.
    for (const std::string& line : lines) corrupted = corrupted || line.empty();
    if (!corrupted) break;
    // With 6 attempts allowed, a corrupted sixth reply throws and no seventh request is made.
    if (attempt >= kPrimitiveStatesAttempts) {
      throw std::runtime_error(Context(op) +
                               "Still received corrupted data after several attempts");
    }
  }
  return zul_impl::ReplyLinesToParams(lines);
}

// Makes a single request; unlike primitive_states, it does not look for empty lines.
std::map<std::string, ParamValue> Robot::Impl::global_variables() const {
  std::vector<std::string> lines;
  if (client->operations_rpc().RequestStringList(wire::proc::kGlobalVariables, lines).value !=
      kGeneralOK) {
    throw std::runtime_error(Context("global_variables") + "No reply from the robot");
  }
  return zul_impl::ReplyLinesToParams(lines);
}

void Robot::Impl::SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars) {
  const std::string op = "SetGlobalVariables";
  if (global_vars.empty()) {
    throw std::length_error(Context(op) + "Input map [global_vars] is empty");
  }
  // Costs an extra round trip before the assignment. If it gets no reply, the exception names
  // global_variables, not SetGlobalVariables.
  const std::map<std::string, ParamValue> current = global_variables();
  for (const auto& entry : global_vars) {
    // Every name is checked before anything is sent, so one unknown name leaves all the variables
    // unchanged.
    if (current.count(entry.first) == 0) {
      throw std::invalid_argument(Context(op) + "The specified global variable [" + entry.first +
                                  "] does not exist");
    }
  }
  const std::string text =
      zul_impl::BuildAssignmentText(Tag(op), global_vars);
  CheckTextLength(op, "global_vars", text);
  if (client->operations_rpc().GeneralCall(wire::proc::kSetGlobalVariables, text, {}, {}, {}).value !=
      kGeneralOK) {
    throw std::runtime_error(Context(op) + "Failed to deliver the request");
  }
}

void Robot::ExecutePrimitive(const std::string& primitive_name,
                             const std::map<std::string, ParamValue>& input_params,
                             bool block_until_started) {
  impl_->ExecutePrimitive(primitive_name, input_params, block_until_started);
}

std::map<std::string, ParamValue> Robot::primitive_states() const {
  return impl_->primitive_states();
}

std::map<std::string, ParamValue> Robot::global_variables() const {
  return impl_->global_variables();
}

// Errors raised in the Impl method already carry this public name, so nothing is caught or
// reworded here.
void Robot::SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars) {
  impl_->SetGlobalVariables(global_vars);
}

}  // namespace zul
}  // namespace oxbrin
