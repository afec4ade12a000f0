#include "sim/sim_hand_scripts.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace oxbrin {
namespace sim {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

bool Number(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(v);
}

// 0 at the start, 1 after a second, smooth in between.
double EaseIn(double t) {
  const double x = std::min(1.0, std::max(0.0, t));
  return x * x * (3.0 - 2.0 * x);
}

}  // namespace

std::optional<HandScript> ParseHandScript(const std::string& text, std::string& error) {
  const std::vector<std::string> f = Split(text, ':');
  HandScript h;
  double a = 0.0, b = 0.0, c = 0.0;
  if (f.size() == 4 && f[0] == "joint" && Number(f[1], a) && Number(f[2], b) && Number(f[3], c)) {
    if (a < 1.0 || a != std::floor(a)) {
      error = "the joint number counts from 1";
      return std::nullopt;
    }
    h.kind = HandScript::Kind::kJoint;
    h.joint = static_cast<std::size_t>(a) - 1;
    h.amplitude = b;
    h.period_s = c;
  } else if (f.size() == 3 && f[0] == "circle" && Number(f[1], a) && Number(f[2], b)) {
    h.kind = HandScript::Kind::kCircle;
    h.radius = a;
    h.period_s = b;
    if (a <= 0.0) {
      error = "the radius must be positive";
      return std::nullopt;
    }
  } else {
    error = "expected joint:N:AMPLITUDE:PERIOD or circle:RADIUS:PERIOD";
    return std::nullopt;
  }
  if (!(h.period_s > 0.0)) {
    error = "the period must be positive";
    return std::nullopt;
  }
  return h;
}

SimHand MakeScriptedHand(const HandScript& script, const std::vector<double>& q,
                         const std::array<double, 7>& tcp) {
  SimHand hand;
  hand.stiffness = script.stiffness;
  const double w = 2.0 * M_PI / script.period_s;
  if (script.kind == HandScript::Kind::kJoint) {
    if (script.joint >= q.size()) {
      throw std::invalid_argument("[oxbrin::sim::MakeScriptedHand] The robot has no joint " +
                                  std::to_string(script.joint + 1));
    }
    hand.joint_path = [q, s = script, w](double t) {
      std::vector<double> out = q;
      out[s.joint] += EaseIn(t) * s.amplitude * std::sin(w * t);
      return out;
    };
  } else {
    // Round a circle whose centre is one radius away along -x: it starts at the TCP.
    hand.tcp_path = [tcp, s = script, w](double t) {
      std::array<double, 7> p = tcp;
      const double r = EaseIn(t) * s.radius;
      p[0] += r * (std::cos(w * t) - 1.0);
      p[1] += r * std::sin(w * t);
      return p;
    };
  }
  return hand;
}

}  // namespace sim
}  // namespace oxbrin
