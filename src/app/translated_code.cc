// The translated game code's two mapping tables (the game and its web
// engine). A build with `generated/` takes the recompiler's tables; without
// it each is its zero row alone, and the program says at start that no
// translated code is linked.

#include "app/image_mappings.h"

#if defined(SORVANE_HAVE_GENERATED)
// Emitted by the recompiler with the translated functions of the game and
// of its web-engine module.
extern const qel::PPCFuncMapping PPCFuncMappings[];
extern const qel::PPCFuncMapping PPCWebkitFuncMappings[];
#endif

namespace sorvane {

#if defined(SORVANE_HAVE_GENERATED)
const qel::PPCFuncMapping* TranslatedFuncMappings() { return PPCFuncMappings; }
const qel::PPCFuncMapping* TranslatedWebkitFuncMappings() { return PPCWebkitFuncMappings; }
#else
namespace {
constexpr qel::PPCFuncMapping kNoTranslatedCode[] = {{0, nullptr}};
}  // namespace
const qel::PPCFuncMapping* TranslatedFuncMappings() { return kNoTranslatedCode; }
const qel::PPCFuncMapping* TranslatedWebkitFuncMappings() { return kNoTranslatedCode; }
#endif

}  // namespace sorvane
