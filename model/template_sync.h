#pragma once
// Bringing a user's robot description templates (URDF, kinematics YAML) in
// line with the joint placements of the URDF that the robot serves.

#include <cstdint>
#include <functional>
#include <string>

#include "base/nyr_state.h"

namespace oxbrin {
namespace zul_impl {

// Fetches the URDF text the robot serves; 100000 on success.
using UrdfSource = std::function<NyrSt(std::string& urdf)>;

// Copies the "rpy" and "xyz" origin texts of every robot joint into the first
// same-named joint of the template URDF at `path`, and saves it in place.
// The template is checked before the robot is asked; on failure it is left
// untouched. Errors carry the context "[oxbrin::zul::Model::SyncURDF]".
void SyncUrdfTemplate(const std::string& path, const UrdfSource& fetch_urdf);

// Copies the robot's joint origins into the "kinematics" map of the YAML
// template at `path` (keys x, y, z, roll, pitch, yaw) and writes it in place.
// Returns the number of joints synced. Errors carry the context
// "[oxbrin::zul::Model::SyncKinematicsYAML]".
uint64_t SyncKinematicsYamlTemplate(const std::string& path, const UrdfSource& fetch_urdf);

// Replaces the file at `path` with `content` through a temporary file in the
// same folder renamed into place, so a crash never leaves it truncated. Keeps
// the file's permission bits. Returns false when any step fails.
bool ReplaceFileAtomically(const std::string& path, const std::string& content);

}  // namespace zul_impl
}  // namespace oxbrin
