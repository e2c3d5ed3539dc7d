// The message box through user32; standard error where the process has no
// interactive desktop to show it on (a service, a headless session).

#include <windows.h>

#include <cstdio>
#include <string>

#include "qel/core/message_box.h"
#include "qel/core/utf8.h"

namespace qel {

namespace {

constexpr const char* kCaption = "QelGlue";

// A box on a desktop nobody sees would wait for ever for its OK.
bool HaveInteractiveDesktop() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (!station ||
      !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), nullptr) ||
      !(flags.dwFlags & WSF_VISIBLE)) {
    return false;
  }
  HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desktop) return false;
  CloseDesktop(desktop);
  return true;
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

UINT TypeFlags(SimpleMessageBoxType type) {
  UINT flags = MB_OK | MB_TOPMOST | MB_SETFOREGROUND;
  switch (type) {
    case SimpleMessageBoxType::kInfo:
      return flags | MB_ICONINFORMATION;
    case SimpleMessageBoxType::kWarning:
      return flags | MB_ICONWARNING;
    case SimpleMessageBoxType::kError:
      return flags | MB_ICONERROR;
    default:
      return flags;
  }
}

}  // namespace

void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view text) {
  std::string message(text);
  // The box needs well-formed UTF-8; anything else still reaches standard error.
  if (HaveInteractiveDesktop() && string::utf8_is_valid(message)) {
    std::u16string wide = string::to_utf16(message);
    std::u16string caption = string::to_utf16(kCaption);
    if (MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(wide.c_str()),
                    reinterpret_cast<const wchar_t*>(caption.c_str()), TypeFlags(type)) != 0) {
      return;
    }
  }
  std::fprintf(stderr, "%s (%s): %s\n", kCaption, TypeName(type), message.c_str());
  std::fflush(stderr);
}

}  // namespace qel
