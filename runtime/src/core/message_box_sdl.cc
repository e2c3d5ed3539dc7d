// The message box through SDL, which can show one before it is initialised;
// standard error where there is no display.

#include <SDL2/SDL_messagebox.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/core/message_box.h"
#include "qel/core/utf8.h"

namespace qel {

namespace {

constexpr const char* kCaption = "QelGlue";

bool HaveDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

const char* TypeName(SimpleMessageBoxType type) {
  switch (type) {
    case SimpleMessageBoxType::kInfo:
      return "info";
    case SimpleMessageBoxType::kWarning:
      return "warning";
    case SimpleMessageBoxType::kError:
      return "error";
    default:
      return "message";
  }
}

Uint32 TypeFlags(SimpleMessageBoxType type) {
  switch (type) {
    case SimpleMessageBoxType::kInfo:
      return SDL_MESSAGEBOX_INFORMATION;
    case SimpleMessageBoxType::kWarning:
      return SDL_MESSAGEBOX_WARNING;
    case SimpleMessageBoxType::kError:
      return SDL_MESSAGEBOX_ERROR;
    default:
      return 0;
  }
}

}  // namespace

void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view text) {
  std::string message(text);
  // SDL needs well-formed UTF-8; anything else still reaches standard error.
  if (HaveDisplay() && string::utf8_is_valid(message) &&
      SDL_ShowSimpleMessageBox(TypeFlags(type), kCaption, message.c_str(), nullptr) == 0) {
    return;
  }
  std::fprintf(stderr, "%s (%s): %s\n", kCaption, TypeName(type), message.c_str());
  std::fflush(stderr);
}

}  // namespace qel
