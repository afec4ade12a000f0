// The data kit's requests as the simulated box answers them: primitive and
// plan states, configuration scores.

#include "sim/sim_robot_impl.h"

namespace oxbrin {
namespace sim {

// ------------------------------------------------------- data-kit channel
void SimRobot::Impl::JexLoop() {
  // Serves one request at a time until Pop hands back nothing. The rule taken for a request
  // decides how its reply is spoiled, and the steps below follow that order: delay, answer,
  // corrupt, wrong id, edit, drop.
  while (auto req = jex_q.Pop()) {
    RequestRecord rec;
    rec.data_kit = true;
    rec.id = req->request_id();
    LogRequest(rec);
    const ReplyRule rule = TakeRule(true, rec.id);
    // If the queue closes during the delay, the loop ends and this request gets no reply.
    if (rule.kind == ReplyRule::Kind::kDelay && !jex_q.SleepUnlessClosed(rule.delay_s)) break;
    JexReply rep;
    rep.request_id(rec.id);
    if (rule.kind == ReplyRule::Kind::kFail) {
      rep.success(false);
    } else {
      rep.success(HandleJex(rec.id, rep));
    }
    // Gives a reply of the wrong shape with the success flag left as it was: plan info and
    // manipulability normally hold 8 entries and are set to 7.
    if (rule.kind == ReplyRule::Kind::kCorrupt) {
      if (rec.id == wire::jex::kPrimitiveStates) {
        rep.string_container().push_back("");
      } else if (rec.id == wire::jex::kPlanInfo) {
        rep.string_container().resize(7);
      } else if (rec.id == wire::jex::kManipulability) {
        rep.float_container().resize(7);
      } else {
        rep.string_container().clear();
        rep.float_container().clear();
      }
    }
    // The sum is cut to 16 bits, so it wraps: id 65000 becomes 464.
    if (rule.kind == ReplyRule::Kind::kWrongId) rep.request_id(static_cast<uint16_t>(rec.id + 1000));
    if (rule.kind == ReplyRule::Kind::kEdit && rule.edit_jex) {
      RunEdit(rec.id, [&] { rule.edit_jex(rep); });
    }
    // By now the request has been logged and handled; only the reply is withheld.
    if (rule.kind == ReplyRule::Kind::kDrop) continue;
    std::lock_guard<std::mutex> lock(jex_reply_mu);
    Write(jex_reply_pub, rep);
  }
}

bool SimRobot::Impl::JexPrimitiveStates(JexReply& rep) {
  rep.string_container(PrimitiveStateLines());
  return true;
}

bool SimRobot::Impl::JexPlanInfo(JexReply& rep) {
  // While the plan is paused the clock stands still: started at 10 s and paused at 14 s, it
  // reports 4 s however late the request comes.
  const double elapsed =
      st.plan.empty() ? 0.0 : (st.plan_paused ? st.plan_paused_at : Now()) - st.plan_start;
  rep.string_container({st.plan, st.plan.empty() ? "" : "MainNode",
                        st.plan.empty() ? "" : "rootNode::MainNode", "", "", "",
                        FormatNumber(elapsed), st.breakpoint_mode && st.plan_paused ? "1" : "0"});
  return true;
}

bool SimRobot::Impl::JexManipulability(JexReply& rep) {
  if (!kin) return false;
  const Matrix6X J = kin->Jacobian(ArmPart(st.q));
  // The eigenvalues of J times its transpose are the squares of the singular values, hence the
  // square roots below.
  const Eigen::Matrix3d Jl = J.topRows<3>() * J.topRows<3>().transpose();
  const Eigen::Matrix3d Ja = J.bottomRows<3>() * J.bottomRows<3>().transpose();
  const Eigen::Vector3d el = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(Jl).eigenvalues();
  const Eigen::Vector3d ea = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(Ja).eigenvalues();
  auto score = [](const Eigen::Vector3d& e) {
    const double mx = e.cwiseAbs().maxCoeff();
    // Smallest over largest singular value: eigenvalues 0.04 and 1 give 0.2. Clamping at 0 keeps a
    // tiny negative rounding error out of the root.
    return mx > 0 ? std::sqrt(std::max(0.0, e.minCoeff()) / mx) : 0.0;
  };
  // After two zeros come three figures for translation, then the same three for rotation: product
  // of the singular values, smallest one, and their ratio.
  rep.float_container(
      {0.0f, 0.0f, static_cast<float>(std::sqrt(std::max(0.0, Jl.determinant()))),
       static_cast<float>(std::sqrt(std::max(0.0, el.minCoeff()))), static_cast<float>(score(el)),
       static_cast<float>(std::sqrt(std::max(0.0, Ja.determinant()))),
       static_cast<float>(std::sqrt(std::max(0.0, ea.minCoeff()))), static_cast<float>(score(ea))});
  return true;
}

// The data kit's requests, by id; each runs under `mu`.
bool SimRobot::Impl::HandleJex(uint16_t id, JexReply& rep) {
  static const JexProcedure kTable[] = {
      {wire::jex::kPrimitiveStates, &Impl::JexPrimitiveStates},
      {wire::jex::kPlanInfo, &Impl::JexPlanInfo},
      {wire::jex::kManipulability, &Impl::JexManipulability},
  };
  for (const JexProcedure& p : kTable) {
    if (p.id == id) {
      std::lock_guard<base::PiMutex> lock(mu);
      return (this->*p.handle)(rep);
    }
  }
  // An unknown id ends here without taking the lock, and the reply says failure.
  return false;
}

// Answers on the caller's thread, past the queue, the request log and the reply rules that JexLoop
// applies.
JexReply SimRobot::HandleDataRequest(const JexRequest& request) {
  JexReply rep;
  rep.request_id(request.request_id());
  rep.success(impl_->HandleJex(request.request_id(), rep));
  return rep;
}

}  // namespace sim
}  // namespace oxbrin
