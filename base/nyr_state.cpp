/*
 * Supplies the one category object that statuses point to; it maps the four known codes to fixed
 * texts and any other value to a fallback.
 */
#include "base/nyr_state.h"

namespace {

class NyrGeneralStateCategoryImpl final : public NyrStateCategory {
 public:
  const char* name() const override { return "General"; }
  const char* message(int value) const override {
    switch (value) {
      case kGeneralOK:
        return "OK";
      case kGeneralWarning:
        return "Warning";
      case kGeneralFault:
        return "Fault";
      case kGeneralCriticalFault:
        return "Critical fault";
      default:
        return "(unrecognized)";
    }
  }
};

}  // namespace

const NyrStateCategory* NyrGeneralStateCategory() {
  // Built on the first call, so a status created during static initialisation already finds it.
  static const NyrGeneralStateCategoryImpl instance;
  return &instance;
}
