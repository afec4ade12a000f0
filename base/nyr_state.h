#pragma once
// Status results of the scheduler, its threads and the internal services.

#include <cstdint>

// Interprets the integer code of a status: gives the category's name and a
// code's text.
class NyrStateCategory {
 public:
  virtual ~NyrStateCategory() = default;
  virtual const char* name() const = 0;
  virtual const char* message(int value) const = 0;
};

// The one category's codes; they grow with severity.
enum NyrGeneralState : int32_t {
  kGeneralOK = 100000,
  kGeneralWarning = 200000,
  kGeneralFault = 300000,
  kGeneralCriticalFault = 400000,
};

// The single "General" category instance (the same address on every call).
const NyrStateCategory* NyrGeneralStateCategory();

// Outcome of an internal operation: a code and the category that names it.
struct NyrSt {
  int32_t value = 0;
  const NyrStateCategory* category = NyrGeneralStateCategory();
};

// Makes a status of the General category.
inline NyrSt _MakeNyrState(NyrGeneralState state) {
  return NyrSt{static_cast<int32_t>(state), NyrGeneralStateCategory()};
}
