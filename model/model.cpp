/*
 * Connects a live robot to the rigid-body engine. Model forwards its calls to Impl, which fetches
 * the active tool and the URDF over the robot's service client, builds a BodyTree from them and
 * wraps it in a RigidBodyModel. Reload has to succeed once before the engine can be used, which
 * the Model constructor ensures. After that, poses, Jacobians and dynamics terms come from the
 * local engine at the state of the last Update, while reachability, the configuration scores and
 * the template syncs go back to the robot and need it alive.
 */
#include "model/model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/nyr_state.h"
#include "model/body_tree.h"
#include "model/rigid_body_model.h"
#include "model/template_sync.h"
#include "robot/constants.h"
#include "robot/robot_impl.h"
#include "robot/services/zul_client.h"
#include "robot/wire.h"

namespace oxbrin {
namespace zul_impl {

// Only element 2 of each triple is read; the two scores differ just in the thresholds passed to
// the lambda.
std::pair<double, double> ConfigurationScores(const std::array<double, 3>& first,
                                              const std::array<double, 3>& second) {
  // Piecewise linear: 0..20 below 0.08, 20..40 up to `high`, then 40..100 over `span`.
  auto score = [](double v, double high, double span) {
    // The tests must run from the highest threshold down, since each later branch relies on the
    // earlier ones having failed. With high 0.15 and span 0.07, v = 0.185 gives 0.035 / 0.07 * 60
    // + 40 = 70, and from 0.22 upwards the cap holds the score at 100.
    if (v >= high) return std::min((v - high) / span * 60.0 + 40.0, 100.0);
    // Meets its neighbours without a jump: 20 at v = 0.08 and 40 as v nears `high`. For high =
    // 0.15, v = 0.115 gives 30.
    if (v >= 0.08) return (v - 0.08) / (high - 0.08) * 20.0 + 20.0;
    if (v >= 0.0) return v / 0.08 * 20.0;
    // Reached for negative values and also for NaN, which fails all three comparisons.
    return 0.0;
  };
  // The first score saturates at 0.15 + 0.07 = 0.22, the second at 0.3 + 0.45 = 0.75.
  return {score(first[2], 0.15, 0.07), score(second[2], 0.3, 0.45)};
}

}  // namespace zul_impl

namespace zul {
namespace {

const char* const kCtx = "[oxbrin::zul::Model] ";

}  // namespace

class Model::Impl {
  using RigidBodyModel = zul_impl::RigidBodyModel;
  using ToolDescription = zul_impl::ToolDescription;
  using BodyTree = zul_impl::BodyTree;
  static constexpr const char* kNoToolName = zul_impl::kNoToolName;

 public:
  // Copies the robot's facts but builds no engine: model_ stays null until Reload succeeds, so
  // model() must not be called before that.
  Impl(const Robot& robot, const Eigen::Vector3d& gravity) : gravity_(gravity) {
    const Robot::Impl& robot_impl = robot.impl();
    if (!robot_impl.client) {
      throw std::runtime_error(std::string(kCtx) + "Failed to access Robot instance");
    }
    // The robot's facts never change once it is built; its service client
    // is watched, not owned, so a model that outlives its robot refuses the
    // robot's operations instead of reaching into a destroyed object (or
    // keeping the robot's link and heartbeat alive).
    client_ = robot_impl.client;
    serial_number_ = robot_impl.info.serial_number;
    dof_ = robot_impl.info.DoF;
    // The size test comes first so that an index beyond the name table is never used for the
    // lookup.
    if (robot_impl.model < RobotModelStr.size() && RobotModelStr[robot_impl.model] == "Narvelith") {
      throw std::logic_error(std::string(kCtx) + "Narvelith is not supported");
    }
  }
  virtual ~Impl() = default;

  // Fetches "<serial>.urdf" from the robot; OK (and `urdf` replaced) when the
  // request succeeded or ended with a warning, else the request's status.
  NyrSt GetUrdfContent(const std::string& op, std::string& urdf) const {
    const std::string file_name = serial_number_ + ".urdf";
    std::vector<uint8_t> bytes;
    const NyrSt st = Client(op)->operations_rpc().RequestFile(wire::proc::kFile, file_name, bytes);
    // Statuses below kGeneralFault are folded into kGeneralOK further down, so callers can compare
    // with kGeneralOK and still accept a warning. On a fault `urdf` keeps its old content.
    if (st.value >= kGeneralFault) return st;
    urdf.assign(bytes.begin(), bytes.end());
    return _MakeNyrState(kGeneralOK);
  }

  // Fetches the active tool and the URDF.
  void SyncDataFromServer(std::string& urdf, ToolDescription& tool) const {
    ToolParams params;
    std::string name;
    // Stricter than the URDF request: here any status other than kGeneralOK, a warning included,
    // ends the sync.
    if (Client("Reload")->operations_rpc().RequestToolParams("", name, params).value !=
        kGeneralOK) {
      throw std::runtime_error(std::string(kCtx) + "Failed to sync tool model data from server");
    }
    spdlog::debug("[oxbrin::zul::Model::Reload] Synced tool model data from server");
    if (GetUrdfContent("Reload", urdf).value != kGeneralOK) {
      throw std::runtime_error(std::string(kCtx) + "Failed to sync robot model data from server");
    }
    spdlog::debug("[oxbrin::zul::Model::Reload] Synced robot model data from server");
    // `tool` is filled only after both requests succeeded, so a failed sync leaves the caller's
    // description as it was.
    tool.name = name;
    tool.mass = params.mass;
    tool.CoM = params.CoM;
    tool.inertia = params.inertia;
    tool.tcp_location = params.tcp_location;
  }

  // Builds a new engine from the robot's URDF and tool and installs it only
  // once every check passed; on failure the previous engine stays in force.
  void Reload() {
    std::string urdf;
    ToolDescription tool;
    // Runs before anything is built; an exception from here on, up to the final move, leaves
    // model_ untouched.
    SyncDataFromServer(urdf, tool);
    const std::size_t robot_dof = dof_;
    // The bare arm first: its DoF is checked before the tool is mounted, so a
    // wrong URDF reports its DoF whatever the tool.
    auto bare = std::make_unique<RigidBodyModel>(BodyTree::FromUrdf(urdf), gravity_);
    bare->CheckDoF(robot_dof);
    std::unique_ptr<RigidBodyModel> next;
    if (tool.name == kNoToolName) {
      spdlog::debug("[oxbrin::zul::Model] No end-effector tool installed");
      next = std::move(bare);
    } else {
      // A built tree is immutable, so mounting the tool means parsing the URDF a second time into
      // a new tree instead of extending the bare one.
      next = std::make_unique<RigidBodyModel>(BodyTree::FromUrdf(urdf, tool), gravity_);
      // The tool hangs on a fixed joint and adds no coordinate, so the expected DoF is the same as
      // for the bare arm.
      next->CheckDoF(robot_dof);
      spdlog::debug("[oxbrin::zul::Model] Robot tool detected, including new tool model");
    }
    // Destroys the previous engine, so references obtained from engine() dangle from here on. The
    // new engine starts with zero positions and velocities until the next Update.
    model_ = std::move(next);
    spdlog::debug("[oxbrin::zul::Model] Reload complete");
  }

  std::pair<bool, std::vector<double>> reachable(const std::array<double, 7>& pose,
                                                 const std::vector<double>& seed_positions,
                                                 bool flag) const {
    // Checked before the request, so a seed of the wrong length is never sent to the robot.
    if (seed_positions.size() != dof_) {
      throw std::invalid_argument(
          "[oxbrin::zul::Model::reachable] Size of input vector [seed_positions] does not match "
          "robot DoF");
    }
    std::pair<bool, std::vector<double>> result{false, {}};
    // Any status but kGeneralOK throws. A pose the robot calls unreachable is no error: it comes
    // back as false in the first member of the result.
    if (Client("reachable")
            ->operations_rpc()
            .RequestReachability(pose, seed_positions, flag, result)
            .value != kGeneralOK) {
      throw std::runtime_error("[oxbrin::zul::Model::reachable] No reply from the robot");
    }
    return result;
  }

  std::pair<double, double> configuration_score() const {
    std::array<double, 3> first{}, second{};
    if (Client("configuration_score")->jex_data_rpc().RequestManipulability(first, second).value !=
        kGeneralOK) {
      throw std::runtime_error("[oxbrin::zul::Model::configuration_score] No reply from the robot");
    }
    return zul_impl::ConfigurationScores(first, second);
  }

  void SyncURDF(const std::string& path) const {
    // The fetch is passed as a callback that carries the operation name, so an error about a
    // vanished robot names SyncURDF.
    zul_impl::SyncUrdfTemplate(
        path, [this](std::string& urdf) { return GetUrdfContent("SyncURDF", urdf); });
  }

  uint64_t SyncKinematicsYAML(const std::string& path) const {
    return zul_impl::SyncKinematicsYamlTemplate(
        path, [this](std::string& urdf) { return GetUrdfContent("SyncKinematicsYAML", urdf); });
  }

  RigidBodyModel& model() { return *model_; }
  const RigidBodyModel& model() const { return *model_; }

 private:
  // The robot's service client while the robot lives; std::runtime_error
  // "[oxbrin::zul::Model::<op>] Robot instance no longer exists" after.
  std::shared_ptr<zul_impl::ZULClient> Client(const std::string& op) const {
    // Locking yields shared ownership, so the client cannot be destroyed while the caller's
    // request is running, even if the robot goes away meanwhile.
    std::shared_ptr<zul_impl::ZULClient> client = client_.lock();
    if (!client) {
      throw std::runtime_error("[oxbrin::zul::Model::" + op + "] Robot instance no longer exists");
    }
    return client;
  }

  Eigen::Vector3d gravity_;
  // Weak on purpose: each operation must go through Client(), which checks that the robot still
  // exists.
  std::weak_ptr<zul_impl::ZULClient> client_;
  std::string serial_number_;
  std::size_t dof_ = 0;
  std::unique_ptr<RigidBodyModel> model_;
};

// Reload runs before impl_ is set and its exceptions pass through, so a constructed Model always
// has an engine and the forwarding methods need no null check.
Model::Model(const Robot& robot, const Eigen::Vector3d& gravity) {
  auto impl = std::make_unique<Impl>(robot, gravity);
  impl->Reload();
  impl_ = std::move(impl);
}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
Model::~Model() = default;

void Model::Reload() { impl_->Reload(); }

void Model::Update(const std::vector<double>& positions, const std::vector<double>& velocities) {
  impl_->model().Update(positions, velocities);
}

Eigen::MatrixXd Model::J(const std::string& link) { return impl_->model().J(link); }
Eigen::MatrixXd Model::dJ(const std::string& link) { return impl_->model().dJ(link); }
Eigen::Matrix4d Model::T(const std::string& link) { return impl_->model().T(link); }
// M, C, g and c are recomputed from the last Update at each call; nothing is cached between calls,
// so keep the result if it is needed twice.
Eigen::MatrixXd Model::M() { return impl_->model().M(); }
Eigen::MatrixXd Model::C() { return impl_->model().C(); }
Eigen::VectorXd Model::g() { return impl_->model().g(); }
Eigen::VectorXd Model::c() { return impl_->model().c(); }
std::vector<std::string> Model::link_names() const { return impl_->model().link_names(); }

std::pair<bool, std::vector<double>> Model::reachable(const std::array<double, 7>& pose,
                                                      const std::vector<double>& seed_positions,
                                                      bool flag) const {
  return impl_->reachable(pose, seed_positions, flag);
}

std::pair<double, double> Model::configuration_score() const {
  return impl_->configuration_score();
}

void Model::SyncURDF(const std::string& path) { impl_->SyncURDF(path); }

uint64_t Model::SyncKinematicsYAML(const std::string& path) {
  return impl_->SyncKinematicsYAML(path);
}

zul_impl::RigidBodyModel& Model::engine() { return impl_->model(); }

}  // namespace zul
}  // namespace oxbrin
