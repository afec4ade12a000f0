// Python class JointTeleopWAN.

#include "python/bindings.h"

#ifdef OXBRIN_HAVE_JOINT_TELEOP_WAN

#include "python/converters.h"
#include "teleop/joint_teleop_wan.h"

namespace oxbrin {
namespace python {

void BindJointTeleopWAN(py::module_& m) {}

}  // namespace python
}  // namespace oxbrin

#else

namespace oxbrin {
namespace python {
void BindJointTeleopWAN(py::module_&) {}
}  // namespace python
}  // namespace oxbrin

#endif
