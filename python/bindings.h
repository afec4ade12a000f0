#pragma once
// Registration functions of the oxbrinqev module, one per group of Python
// types, and the argument helpers they share.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxbrin {
namespace python {

namespace py = pybind11;

// NetworkCfg, MotionControlCmds, AxisLock.
void BindValueTypes(py::module_& m);
// Role, CoordType, ZeroFTSensor (members exported to module level),
// GetCoordType, the constants and the name lists.
void BindEnumsAndConstants(py::module_& m);
// The teleoperation classes.
void BindTransparentCartesianTeleopLAN(py::module_& m);
void BindTransparentCartesianTeleopWAN(py::module_& m);
void BindJointTeleopLAN(py::module_& m);
void BindJointTeleopWAN(py::module_& m);
void BindCartesianTeleopLAN(py::module_& m);
void BindDeviceTeleopLAN(py::module_& m);

// A parameter of a registered type that may arrive as None, which the module
// reports as RuntimeError with an empty text (pybind11 2.10 would turn its
// own empty-text cast error into a TypeError for incompatible arguments).
template <typename T>
struct NoneOr {
  const T* ptr = nullptr;
  // The value; std::runtime_error with an empty text for None.
  const T& Get() const {
    if (ptr == nullptr) throw std::runtime_error("");
    return *ptr;
  }
};

// Copies a list that the caller passed into a fixed array, after checking its
// length: std::runtime_error `message` when it differs.
template <typename T, std::size_t N>
std::array<T, N> ToArray(const std::vector<T>& v, const char* message) {
  if (v.size() != N) throw std::runtime_error(message);
  std::array<T, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = v[i];
  return a;
}

}  // namespace python
}  // namespace oxbrin

namespace pybind11 {
namespace detail {

// Loads a NoneOr<T> from None (empty) or from anything T's caster accepts;
// shown in signatures as T.
template <typename T>
struct type_caster<oxbrin::python::NoneOr<T>> {
  PYBIND11_TYPE_CASTER(oxbrin::python::NoneOr<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      value.ptr = nullptr;
      return true;
    }
    if (!sub_.load(src, convert)) return false;
    value.ptr = &cast_op<const T&>(sub_);
    return true;
  }
  static handle cast(const oxbrin::python::NoneOr<T>& src, return_value_policy policy,
                     handle parent) {
    if (src.ptr == nullptr) return none().release();
    return make_caster<T>::cast(*src.ptr, policy, parent);
  }

 private:
  make_caster<T> sub_;
};

}  // namespace detail
}  // namespace pybind11
