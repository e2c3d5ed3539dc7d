#include "qel/ui/embedded_fonts.h"

// The texts are generated at build time from the installed font files
// (tools/compress_base85.cc).
namespace qel::ui::embedded {
extern const char kInterRegularCompressedBase85[];
extern const char kInterSemiBoldCompressedBase85[];
extern const char kInterBoldCompressedBase85[];
}  // namespace qel::ui::embedded

namespace qel::ui {

const char* GetInterRegularCompressedBase85() { return embedded::kInterRegularCompressedBase85; }

const char* GetInterSemiBoldCompressedBase85() {
  return embedded::kInterSemiBoldCompressedBase85;
}

const char* GetInterBoldCompressedBase85() { return embedded::kInterBoldCompressedBase85; }

}  // namespace qel::ui
