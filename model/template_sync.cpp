/*
 * Patches joint placements from a robot's URDF into a local template. Both sync functions load the
 * template, call the supplied fetcher, parse its text and walk the <joint> children of <robot>,
 * matching them by name. The URDF path copies attribute text as it stands, while the YAML path
 * parses it into numbers. Each edits a document in memory and hands the finished text to
 * ReplaceFileAtomically as the last step, so an earlier throw leaves the disk alone. A bad
 * template raises std::invalid_argument; a failed fetch, parse or save raises std::runtime_error.
 */
#include "model/template_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <tinyxml2.h>
#include <yaml-cpp/yaml.h>

namespace oxbrin {
namespace zul_impl {
namespace {

const char* const kUrdfCtx = "[oxbrin::zul::Model::SyncURDF] ";
const char* const kYamlCtx = "[oxbrin::zul::Model::SyncKinematicsYAML] ";

std::string FetchUrdf(const UrdfSource& fetch_urdf, const char* ctx) {
  std::string urdf;
  if (fetch_urdf(urdf).value != kGeneralOK) {
    throw std::runtime_error(std::string(ctx) + "Failed to obtain URDF from server");
  }
  return urdf;
}

void ParseRobotUrdf(tinyxml2::XMLDocument& doc, const std::string& urdf, const char* ctx) {
  if (doc.Parse(urdf.c_str(), urdf.size()) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error(std::string(ctx) + "Failed to parse the URDF obtained from server");
  }
}

// The returned element belongs to `doc`, so the document must outlive every use of the pointer.
const tinyxml2::XMLElement* RobotElement(const tinyxml2::XMLDocument& doc, const char* ctx) {
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) {
    throw std::runtime_error(std::string(ctx) + "Failed to find <robot> element in URDF");
  }
  return robot;
}

// Reads "%lf %lf %lf"; false (nothing assigned) when the text holds fewer.
bool ReadTriple(const char* text, double out[3]) {
  return std::sscanf(text, "%lf %lf %lf", &out[0], &out[1], &out[2]) == 3;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary sits beside the target because rename is atomic only within one filesystem. For
  // example, "cfg/arm.urdf" gives "cfg/.arm.urdf.XXXXXX", and a bare "arm.urdf" gives
  // "./.arm.urdf.XXXXXX"; mkstemp fills in the X's.
  std::string tmp = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  struct stat st {};
  bool ok = true;
  // The mask drops the file type bits, so a mode of 0100644 becomes 0644. When `path` doesn't
  // exist yet, stat fails, `ok` stays true and the new file keeps the mode mkstemp gave it.
  if (::stat(path.c_str(), &st) == 0) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    // write may accept fewer bytes than asked, so each pass resumes at `done` until all the
    // content is out.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushing before the rename keeps the new name from reaching the disk ahead of its data.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after an earlier failure; with the operands
  // swapped, the descriptor would leak.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void SyncUrdfTemplate(const std::string& path, const UrdfSource& fetch_urdf) {
  tinyxml2::XMLDocument tmpl(true, tinyxml2::PRESERVE_WHITESPACE);
  if (tmpl.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    throw std::invalid_argument(std::string(kUrdfCtx) + "Failed to load template URDF at [" +
                                path + "]");
  }
  const std::string urdf = FetchUrdf(fetch_urdf, kUrdfCtx);
  tinyxml2::XMLDocument robot_doc(true, tinyxml2::PRESERVE_WHITESPACE);
  ParseRobotUrdf(robot_doc, urdf, kUrdfCtx);
  const tinyxml2::XMLElement* robot = RobotElement(robot_doc, kUrdfCtx);

  // A template without a <robot> element has nothing to update.
  tinyxml2::XMLElement* tmpl_robot = tmpl.FirstChildElement("robot");
  for (auto* joint = robot->FirstChildElement("joint"); joint && tmpl_robot;
       joint = joint->NextSiblingElement("joint")) {
    const char* name = joint->Attribute("name");
    if (name == nullptr) continue;
    tinyxml2::XMLElement* target = tmpl_robot->FirstChildElement("joint");
    // The null test comes first because building a std::string from a null name is undefined
    // behaviour. The search covers only direct children of <robot> and stops at the first match.
    while (target && !(target->Attribute("name") && std::string(target->Attribute("name")) == name)) {
      target = target->NextSiblingElement("joint");
    }
    if (target == nullptr) continue;
    const tinyxml2::XMLElement* from = joint->FirstChildElement("origin");
    tinyxml2::XMLElement* to = target->FirstChildElement("origin");
    // Both attributes must be present before either is copied, so a template joint can't end up
    // with a new rotation beside an old translation.
    if (!from || !to || !from->Attribute("rpy") || !from->Attribute("xyz")) continue;
    to->SetAttribute("rpy", from->Attribute("rpy"));
    to->SetAttribute("xyz", from->Attribute("xyz"));
  }

  tinyxml2::XMLPrinter printer(nullptr, false);
  tmpl.Print(&printer);
  // CStrSize counts the terminating null, hence the minus one; without it a zero byte would end up
  // in the file.
  if (!ReplaceFileAtomically(path, std::string(printer.CStr(), printer.CStrSize() - 1))) {
    throw std::runtime_error(std::string(kUrdfCtx) + "Failed to save updated URDF to [" + path +
                             "]");
  }
}

uint64_t SyncKinematicsYamlTemplate(const std::string& path, const UrdfSource& fetch_urdf) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception&) {
    throw std::invalid_argument(std::string(kYamlCtx) + "Failed to load template YAML at [" +
                                path + "]");
  }
  // IsMap goes first because indexing a scalar node throws a yaml-cpp exception. An empty file
  // loads as a null node and is rejected here too.
  if (!root.IsMap() || !root["kinematics"]) {
    throw std::invalid_argument(std::string(kYamlCtx) +
                                "Missing <kinematics> root node in the template YAML");
  }
  // A YAML::Node copy refers to the same data, so edits through `kinematics` and `entry` show up
  // when `root` is emitted.
  YAML::Node kinematics = root["kinematics"];
  const std::string urdf = FetchUrdf(fetch_urdf, kYamlCtx);
  tinyxml2::XMLDocument robot_doc(true, tinyxml2::PRESERVE_WHITESPACE);
  ParseRobotUrdf(robot_doc, urdf, kYamlCtx);
  const tinyxml2::XMLElement* robot = RobotElement(robot_doc, kYamlCtx);

  uint64_t synced = 0;
  for (auto* joint = robot->FirstChildElement("joint"); joint;
       joint = joint->NextSiblingElement("joint")) {
    const char* name = joint->Attribute("name");
    if (name == nullptr || !kinematics.IsMap()) continue;
    // Looking up through a const reference picks the const operator[], which doesn't add a missing
    // key to the map.
    const YAML::Node& lookup = kinematics;
    if (!lookup[name]) continue;
    const tinyxml2::XMLElement* origin = joint->FirstChildElement("origin");
    if (origin == nullptr) continue;
    YAML::Node entry = kinematics[name];
    double v[3];
    // The xyz and rpy triples are handled independently: if one is absent or has fewer than three
    // numbers, its keys keep their values while the other is still written.
    if (origin->Attribute("xyz") && ReadTriple(origin->Attribute("xyz"), v)) {
      entry["x"] = v[0];
      entry["y"] = v[1];
      entry["z"] = v[2];
    }
    if (origin->Attribute("rpy") && ReadTriple(origin->Attribute("rpy"), v)) {
      entry["roll"] = v[0];
      entry["pitch"] = v[1];
      entry["yaw"] = v[2];
    }
    ++synced;
    spdlog::debug("[oxbrin::zul::Model::SyncKinematicsYAML] Synced [{}]", name);
  }

  YAML::Emitter out;
  out << root;
  // The emitter's state is tested first, so incomplete output can't replace the template. The
  // newline is added because the emitter doesn't end its text with one.
  if (!out.good() || !ReplaceFileAtomically(path, std::string(out.c_str()) + "\n")) {
    throw std::runtime_error(std::string(kYamlCtx) + "Failed to save updated YAML to [" + path +
                             "]");
  }
  return synced;
}

}  // namespace zul_impl
}  // namespace oxbrin
