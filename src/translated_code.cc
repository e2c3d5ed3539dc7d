// The translated game code's mapping rows. A build with `generated/` takes
// the recompiler's table; without it the table is its zero row alone, and
// the program says at start that no translated code is linked.

#include "sorvane_image.h"

#if defined(SORVANE_HAVE_GENERATED)
// Emitted by the recompiler with the translated functions.
extern const qel::PPCFuncMapping PPCFuncMappings[];
#endif

namespace sorvane {

#if defined(SORVANE_HAVE_GENERATED)
const qel::PPCFuncMapping* TranslatedFuncMappings() { return PPCFuncMappings; }
#else
namespace {
constexpr qel::PPCFuncMapping kNoTranslatedCode[] = {{0, nullptr}};
}  // namespace
const qel::PPCFuncMapping* TranslatedFuncMappings() { return kNoTranslatedCode; }
#endif

}  // namespace sorvane
