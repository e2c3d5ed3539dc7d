// The host library of a recompiled test module: it records that the runtime
// called its registration function and, once a test has set a bind base,
// binds its two translated functions there.

#include <cstdint>

#include "qel/system/module_registrar.h"
#include "qel_test/test_modules.h"

namespace {

int register_calls = 0;
qel::runtime::IModuleRegistrar* last_registrar = nullptr;
std::uint32_t bind_base = 0;

void FirstFunction(PPCContext& ctx, std::uint8_t* /*base*/) {
  ctx.r3 = qel::test::kBoundFunctionResult;
}
void SecondFunction(PPCContext& ctx, std::uint8_t* /*base*/) {
  ctx.r3 = qel::test::kBoundFunctionResult + 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void QelModule_Register(
    qel::runtime::IModuleRegistrar* registrar) {
  ++register_calls;
  last_registrar = registrar;
  if (bind_base != 0) {
    registrar->SetFunction(bind_base, &FirstFunction);
    registrar->SetFunction(bind_base + 4, &SecondFunction);
  }
}

extern "C" __attribute__((visibility("default"))) void QelTestModule_SetBindBase(
    std::uint32_t base) {
  bind_base = base;
}

extern "C" __attribute__((visibility("default"))) int QelTestModule_RegisterCalls() {
  return register_calls;
}

extern "C" __attribute__((visibility("default"))) qel::runtime::IModuleRegistrar*
QelTestModule_LastRegistrar() {
  return last_registrar;
}
