// The host library of a recompiled test module: it binds nothing yet and only
// records that the runtime called its registration function.

#include "qel_test/test_modules.h"

namespace {

int register_calls = 0;
qel::runtime::IModuleRegistrar* last_registrar = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) void QelModule_Register(
    qel::runtime::IModuleRegistrar* registrar) {
  ++register_calls;
  last_registrar = registrar;
}

extern "C" __attribute__((visibility("default"))) int QelTestModule_RegisterCalls() {
  return register_calls;
}

extern "C" __attribute__((visibility("default"))) qel::runtime::IModuleRegistrar*
QelTestModule_LastRegistrar() {
  return last_registrar;
}
