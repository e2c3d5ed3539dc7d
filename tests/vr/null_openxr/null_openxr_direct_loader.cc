// A loader that is no loader: it hands out the null runtime's own functions,
// with nothing between, for the cases the real loader hides (a runtime
// without a core function).

#include "null_openxr.h"

extern "C" SORVANE_NULL_XR_EXPORT XrResult XRAPI_CALL
xrGetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* function) {
  return sorvane::vr::test::NullXrGetInstanceProcAddr()(instance, name, function);
}
