// Python class TransparentCartesianTeleopWAN.

#include "python/bindings.h"

#ifdef OXBRIN_HAVE_TRANSPARENT_CARTESIAN_TELEOP_WAN

#include "python/converters.h"
#include "teleop/transparent_cartesian_teleop_wan.h"

namespace oxbrin {
namespace python {

void BindTransparentCartesianTeleopWAN(py::module_& m) {}

}  // namespace python
}  // namespace oxbrin

#else

namespace oxbrin {
namespace python {
void BindTransparentCartesianTeleopWAN(py::module_&) {}
}  // namespace python
}  // namespace oxbrin

#endif
