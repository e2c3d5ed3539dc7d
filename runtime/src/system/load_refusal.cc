/*
 * Turns load refusal codes into short names and writes them to the loader's error log beside a
 * formatted detail text. LogLoadRefusal relies on LoadRefusalName for the name, and neither keeps
 * any state.
 */
#include "qel/system/load_refusal.h"

#include <iterator>

#include "qel/core/logging.h"

namespace qel::runtime {

std::string_view LoadRefusalName(LoadRefusal refusal) {
  // In the order of the enumeration.
  static constexpr std::string_view kNames[] = {
      "none",
      "no format record",
      "header outside the file",
      "unknown compression",
      "allocation failed",
      "image not in memory",
      "block past the file",
      "block past the image",
      "chunk past its block",
      "digest mismatch",
      "no base address",
      "missing MZ",
      "decoder error",
      "not a patch",
      "no base image",
      "no patch descriptor",
      "header source outside the base header",
      "header source too large",
      "header target outside the header",
      "no room after the header target",
      "patched header size",
      "patched header invalid",
      "image grow failed",
      "image move outside the image",
      "delta failed",
      "not ELF",
      "ELF header short",
      "not executable",
      "not PowerPC",
      "no program header",
      "no entry point",
      "ELF header size",
      "program headers outside the file",
      "segment outside the image heaps",
      "segment file bytes",
      "segment outside the file",
      "segment alignment",
      "no guest memory",
      "segment not committed",
  };
  // Catches a name added or left out, but not two names in the wrong order. It is tied to the last
  // enumerator, so a refusal added after that one has to be named here instead.
  static_assert(std::size(kNames) ==
                static_cast<std::size_t>(LoadRefusal::kElfSegmentNotCommitted) + 1);
  const auto index = static_cast<std::size_t>(refusal);
  // A value outside the enumeration gets a fallback instead of reading past the table.
  return index < std::size(kNames) ? kNames[index] : std::string_view("unknown refusal");
}

void LogLoadRefusal(LoadRefusal refusal, fmt::string_view detail, fmt::format_args args) {
  // Avoids formatting the detail when the message would be dropped.
  if (!ShouldLog(log::loader(), LogLevel::err)) return;
  const std::string text = fmt::vformat(detail, args);
  // The finished text goes in as an argument, so braces inside it are not parsed again.
  QEL_LOG_ERROR(log::loader(), "{} ({})", text, LoadRefusalName(refusal));
}

}  // namespace qel::runtime
