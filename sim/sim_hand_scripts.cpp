/*
 * Builds the hands that guide a simulated arm, each as a function from time to a joint or TCP
 * position. ParseHandScript turns text into a HandScript, and MakeScriptedHand turns that into a
 * path around the pose it is given; the other makers take numbers directly. Each path captures
 * copies of its inputs, so the hand may outlive the caller's vectors. Arguments are checked while
 * the hand is being made, because the path functions repeat none of those checks.
 */
#include "sim/sim_hand_scripts.h"

#include <algorithm>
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
  // getline drops an empty last field, so it is added back: "joint:1:" gives three fields, the
  // last one empty, and an unfinished script is not mistaken for a shorter one.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

bool Number(const std::string& s, double& v) {
  // strtod converts nothing from an empty text and leaves end on the terminator, which would pass
  // as 0.
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(v);
}

// 0 at the start, 1 after a second, smooth in between.
double EaseIn(double t) {
  const double x = std::min(1.0, std::max(0.0, t));
  // The slope is zero at both ends, so the motion fades in without a jump in speed: 0.25 s gives
  // about 0.16 and 0.5 s gives 0.5.
  return x * x * (3.0 - 2.0 * x);
}

// Linear between waypoints, held at the ends.
std::vector<double> Interpolate(const std::vector<double>& times,
                                const std::vector<std::vector<double>>& points, double t) {
  if (t <= times.front()) return points.front();
  if (t >= times.back()) return points.back();
  // The returns above leave t strictly between the first and last times, so k is at least 1 and
  // within range. With times 0 and 2, t = 0.5 gives k = 1 and s = 0.25. Strictly increasing times
  // keep the divisor above zero.
  const auto it = std::upper_bound(times.begin(), times.end(), t);
  const std::size_t k = static_cast<std::size_t>(it - times.begin());
  const double s = (t - times[k - 1]) / (times[k] - times[k - 1]);
  std::vector<double> out(points[k].size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = points[k - 1][i] + s * (points[k][i] - points[k - 1][i]);
  }
  return out;
}

void CheckWaypoints(const std::vector<double>& times, const std::vector<std::vector<double>>& points,
                    std::size_t size) {
  if (times.empty() || times.size() != points.size()) {
    throw std::invalid_argument("times and points must be non-empty and of equal length");
  }
  for (std::size_t k = 0; k < times.size(); ++k) {
    // Equal neighbouring times are refused as well, since Interpolate divides by their difference.
    if (!std::isfinite(times[k]) || (k > 0 && !(times[k] > times[k - 1]))) {
      throw std::invalid_argument("times must be finite and increasing");
    }
    if (points[k].size() != size) {
      throw std::invalid_argument("each point must have " + std::to_string(size) + " values");
    }
  }
}

}  // namespace

std::optional<HandScript> ParseHandScript(const std::string& text, std::string& error) {
  const std::vector<std::string> f = Split(text, ':');
  HandScript h;
  double a = 0.0, b = 0.0, c = 0.0;
  if (f.size() == 4 && f[0] == "joint" && Number(f[1], a) && Number(f[2], b) && Number(f[3], c)) {
    // Refuses 0, negative and fractional joint numbers before the cast below, which would cut 2.5
    // to 2. Joint "3" is stored as index 2.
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
  // Shared by both kinds. A period of zero would later be a divisor in MakeScriptedHand.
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
      // Both factors are 0 at t = 0, so the swing starts exactly at q. With amplitude 0.2 and a
      // period of 4 s, the joint is 0.2 rad away after 1 s.
      out[s.joint] += EaseIn(t) * s.amplitude * std::sin(w * t);
      return out;
    };
  } else {
    // Round a circle whose centre is one radius away along -x: it starts at the TCP.
    hand.tcp_path = [tcp, s = script, w](double t) {
      std::array<double, 7> p = tcp;
      const double r = EaseIn(t) * s.radius;
      // Zero at t = 0 and never positive: with radius 0.1 and a period of 4 s, the TCP is 0.2 m
      // away along -x after 2 s, back at its starting y. Height and orientation stay as given.
      p[0] += r * (std::cos(w * t) - 1.0);
      p[1] += r * std::sin(w * t);
      return p;
    };
  }
  return hand;
}

SimHand MakeJointSineHand(const std::vector<double>& center, const std::vector<double>& amplitude,
                          double period_s, std::size_t dof) {
  if (center.size() != dof || amplitude.size() != dof) {
    throw std::invalid_argument("center and amplitude must have " + std::to_string(dof) +
                                " values");
  }
  if (!(period_s > 0.0) || !std::isfinite(period_s)) {
    throw std::invalid_argument("period_s must be positive");
  }
  SimHand hand;
  hand.joint_path = [center, amplitude, period_s](double t) {
    std::vector<double> q(center.size());
    // There is no easing in here: the path begins at center with its full speed, about 0.31 rad/s
    // for 0.1 rad and a period of 2 s.
    const double s = std::sin(2.0 * M_PI * t / period_s);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = center[i] + amplitude[i] * s;
    return q;
  };
  return hand;
}

SimHand MakeJointWaypointHand(const std::vector<double>& times,
                              const std::vector<std::vector<double>>& points, std::size_t dof) {
  CheckWaypoints(times, points, dof);
  SimHand hand;
  hand.joint_path = [times, points](double t) { return Interpolate(times, points, t); };
  return hand;
}

SimHand MakeTcpWaypointHand(const std::vector<double>& times,
                            const std::vector<std::vector<double>>& poses) {
  CheckWaypoints(times, poses, 7);
  SimHand hand;
  // All seven numbers are blended one by one, orientation included. Four zeros in the last places
  // of neighbouring waypoints therefore stay zeros, which SampleHand reads as position only.
  hand.tcp_path = [times, poses](double t) {
    const std::vector<double> p = Interpolate(times, poses, t);
    std::array<double, 7> out{};
    // Fits the array because CheckWaypoints has held each pose to 7 values.
    std::copy(p.begin(), p.end(), out.begin());
    return out;
  };
  return hand;
}

}  // namespace sim
}  // namespace oxbrin
