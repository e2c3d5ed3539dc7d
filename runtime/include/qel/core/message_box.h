#pragma once

// A native message box for fatal start-up problems, shown before (or
// without) the program's window.

#include <cstdint>
#include <string_view>

namespace qel {

enum class SimpleMessageBoxType : std::int32_t {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
};

// Shows a modal box with the caption "QelGlue", the type's icon (none for an
// unknown type) and one OK button, and waits until it is closed. Without a
// display, or when the box cannot be shown, the text goes to standard error.
// Any thread.
void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view text);

}  // namespace qel
