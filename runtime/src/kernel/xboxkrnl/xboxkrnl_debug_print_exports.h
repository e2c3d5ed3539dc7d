#pragma once

// The text of a guest debug print (DbgPrint, XamDbgPrint), shared by the
// xboxkrnl and xam exports; each logs it under its own name.

#include <cstdint>
#include <optional>
#include <string>

#include "qel/system/ppc_context.h"

namespace qel::kernel::xboxkrnl {

// Formats the narrow format at r3 with the variadic arguments from r4 on and
// drops trailing white space (space, tab, line feed, vertical tab, form feed,
// carriage return), which may leave the text empty. Nothing when the format
// is 0 or produces no text, or the engine fails: then nothing is logged.
// Runs on the calling guest thread; touches only its context and the guest
// memory the arguments name.
std::optional<std::string> FormatDebugPrint(PPCContext& ctx, std::uint8_t* base);

}  // namespace qel::kernel::xboxkrnl
