#pragma once
// What the Python classes TransparentCartesianTeleopLAN and
// TransparentCartesianTeleopWAN share, bound once for both: bringing all
// pairs or one pair up and down, engaging, and the axis lock. None for a
// value of a registered type is a RuntimeError with an empty text.

#include "python/bindings.h"

#include "python/converters.h"
#include "teleop/client/types.h"

namespace oxbrin {
namespace python {

// Init, Start, Stop, InitWithIdx, StartWithIdx, StopWithIdx and Engage.
template <typename T>
void BindTransparentBringUp(py::class_<T>& c) {
  c.def(
       "Init",
       [](T& t, bool limit_wrist_singular, const NoneOr<qev::ZeroFTSensor>& zero_ft_sensor) {
         t.Init(limit_wrist_singular, zero_ft_sensor.Get());
       },
       py::arg("limit_wrist_singular") = true,
       py::arg("zero_ft_sensor") = qev::ZeroFTSensor::Enable)
      .def("Start", &T::Start)
      .def("Stop", &T::Stop)
      .def(
          "InitWithIdx",
          [](T& t, unsigned int idx, bool limit_wrist_singular,
             const NoneOr<qev::ZeroFTSensor>& zero_ft_sensor) {
            t.InitWithIdx(idx, limit_wrist_singular, zero_ft_sensor.Get());
          },
          py::arg("idx"), py::arg("limit_wrist_singular") = true,
          py::arg("zero_ft_sensor") = qev::ZeroFTSensor::Enable)
      .def("StartWithIdx", &T::StartWithIdx, py::arg("idx"))
      .def("StopWithIdx", &T::StopWithIdx, py::arg("idx"))
      .def("Engage", &T::Engage, py::arg("idx"), py::arg("engaged"));
}

// SetAxisLockCmd and GetAxisLockState.
template <typename T>
void BindTransparentAxisLock(py::class_<T>& c) {
  c.def(
       "SetAxisLockCmd",
       [](T& t, unsigned int idx, const NoneOr<qev::AxisLock>& cmd) {
         t.SetAxisLockCmd(idx, cmd.Get());
       },
       py::arg("idx"), py::arg("cmd"))
      .def("GetAxisLockState", py::overload_cast<unsigned int>(&T::GetAxisLockState),
           py::arg("idx"));
}

}  // namespace python
}  // namespace oxbrin
