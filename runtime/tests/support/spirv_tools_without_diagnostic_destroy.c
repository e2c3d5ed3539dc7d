// A SPIR-V tools library that lacks spvDiagnosticDestroy. Plain C, so that
// the loader can unload it again (a library made of the C++ archive is kept
// loaded by the C++ runtime's unique symbols). Initialization refuses it
// before any of these is called.

#include <spirv-tools/libspirv.h>

spv_context spvContextCreate(spv_target_env env) {
  (void)env;
  return 0;
}

void spvContextDestroy(spv_context context) { (void)context; }

spv_result_t spvValidateBinary(const spv_const_context context, const uint32_t* words,
                               const size_t num_words, spv_diagnostic* diagnostic) {
  (void)context;
  (void)words;
  (void)num_words;
  (void)diagnostic;
  return SPV_UNSUPPORTED;
}
