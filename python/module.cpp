// Entry point of the oxbrinqev extension module: the interpreter-version
// check, then every Python type in registration order.

#include <Python.h>

#include <exception>

#include "python/bindings.h"
#include "base/cancel.h"
#include "python/version_check.h"
#include "teleop/exit_hold.h"

namespace {

namespace py = pybind11;
using namespace oxbrin::python;

void InitModule(py::module_& m) {
  m.doc() = "Python bindings of the oxbrinqev teleoperation kit";
  BindValueTypes(m);
  BindEnumsAndConstants(m);
  BindTransparentCartesianTeleopLAN(m);
  BindTransparentCartesianTeleopWAN(m);
  BindJointTeleopLAN(m);
  BindJointTeleopWAN(m);
  BindCartesianTeleopLAN(m);
  BindDeviceTeleopLAN(m);
  // At interpreter exit, before any static of the process is destroyed, every
  // loop still running (kept alive by a thread that was never joined) stops
  // with its robots held.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { oxbrin::qev::exit_hold::HoldAll(); }));
  // The blocking calls hold the interpreter lock; their waits ask here
  // whether a signal is pending (Ctrl-C) and end with its KeyboardInterrupt
  // before anything further happens to the robots.
  oxbrin::base::SetCancelCheck([] {
    if (PyGILState_Check() != 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
  });
}

#define OXBRIN_STR2(x) #x
#define OXBRIN_STR(x) OXBRIN_STR2(x)

}  // namespace

// Written out instead of PYBIND11_MODULE so the version check is the tested
// function of version_check.h.
extern "C" PYBIND11_EXPORT PyObject* PyInit_oxbrinqev() {
  const char* compiled = OXBRIN_STR(PY_MAJOR_VERSION) "." OXBRIN_STR(PY_MINOR_VERSION);
  const std::string mismatch = InterpreterVersionMismatch(compiled, Py_GetVersion());
  if (!mismatch.empty()) {
    PyErr_SetString(PyExc_ImportError, mismatch.c_str());
    return nullptr;
  }
  py::detail::get_internals();
  static py::module_::module_def def;
  auto m = py::module_::create_extension_module("oxbrinqev", nullptr, &def);
  try {
    InitModule(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
