#include "python/converters.h"

namespace oxbrin {
namespace python {

void ImportZul() {
  // The interpreter caches the module; the reference is dropped at once.
  py::module_::import("oxbrinzul");
}

void RethrowForRobotMethod(const char* method) {
  const std::string name(method);
  try {
    throw;
  } catch (py::error_already_set& e) {
    // what() describes the error as "<type name>: <message>".
    throw std::runtime_error(name + "() requires oxbrinzul. Please install via pip install oxbrinzul\n" +
                             e.what());
  } catch (const std::exception& e) {
    if (PyErr_Occurred()) PyErr_Clear();
    throw std::runtime_error(name + "() : " + e.what());
  } catch (...) {
    if (PyErr_Occurred()) PyErr_Clear();
    throw std::runtime_error(name + "() failed due to unknown error");
  }
}

void RethrowForStates() {
  static const char* const kPrefix =
      "robot_states() requires oxbrinzul, can be installed via pip install oxbrinzul\n";
  try {
    throw;
  } catch (py::error_already_set& e) {
    throw std::runtime_error(kPrefix + std::string(e.what()));
  } catch (const std::exception& e) {
    if (PyErr_Occurred()) PyErr_Clear();
    throw std::runtime_error(kPrefix + std::string(e.what()));
  } catch (...) {
    if (PyErr_Occurred()) PyErr_Clear();
    throw std::runtime_error(std::string(kPrefix) + "unknown error");
  }
}

py::object StatesObject(const zul::RobotStates& states) {
  py::object obj = py::cast(states);
  // Unregistered type: pybind11 leaves a TypeError set and no object; take
  // the error over as the failure's text.
  if (!obj) throw py::error_already_set();
  return obj;
}

}  // namespace python
}  // namespace oxbrin
