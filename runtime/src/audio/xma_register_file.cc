/*
 * Holds the XMA register values, zeroed at construction, and a table of register names for log
 * messages. The table is shared by all register files, is built on the first lookup that is in
 * range and is never freed, so the pointers GetRegisterInfo returns stay valid.
 */
#include "qel/audio/xma_register_file.h"

#include <cstring>
#include <string>
#include <vector>

namespace qel::audio {

namespace {

// Each info points into the string at the same index of `names`, so the strings must not change or
// move after construction.
struct RegisterNames {
  std::vector<std::string> names = std::vector<std::string>(kXmaRegisterCount);
  std::vector<XmaRegisterInfo> infos = std::vector<XmaRegisterInfo>(kXmaRegisterCount);

  RegisterNames() {
    names[XmaRegister::ContextArrayAddress] = "ContextArrayAddress";
    names[XmaRegister::CurrentContextIndex] = "CurrentContextIndex";
    names[XmaRegister::NextContextIndex] = "NextContextIndex";
    const struct {
      std::uint32_t base;
      const char* suffix;
    } groups[] = {
        {XmaRegister::Context0Unknown610, "Unknown610"}, {XmaRegister::Context0Unknown620, "Unknown620"},
        {XmaRegister::Context0Kick, "Kick"},             {XmaRegister::Context0Unknown660, "Unknown660"},
        {XmaRegister::Context0Lock, "Lock"},             {XmaRegister::Context0Clear, "Clear"},
    };
    for (const auto& group : groups) {
      for (std::uint32_t g = 0; g < XmaRegister::kGroupSize; ++g) {
        // The number counts registers within the group, not contexts: the second kick register
        // becomes "Context1Kick".
        names[group.base + g] = "Context" + std::to_string(g) + group.suffix;
      }
    }
    // Runs after all names are assigned, since assigning a string may move its characters.
    for (std::uint32_t i = 0; i < kXmaRegisterCount; ++i) {
      infos[i].name = names[i].empty() ? nullptr : names[i].c_str();
    }
  }
};

const RegisterNames& Names() {
  static const RegisterNames* names = new RegisterNames;
  return *names;
}

}  // namespace

XmaRegisterFile::XmaRegisterFile() { std::memset(values_, 0, sizeof(values_)); }

const XmaRegisterInfo* XmaRegisterFile::GetRegisterInfo(std::uint32_t index) {
  if (index >= kXmaRegisterCount) return nullptr;
  const XmaRegisterInfo& info = Names().infos[index];
  // An index in range but without a name gives null too, so callers treat it as unknown.
  return info.name ? &info : nullptr;
}

}  // namespace qel::audio
