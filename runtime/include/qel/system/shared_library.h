#pragma once

// The host side of recompiled shared modules: SharedLibrary owns the host
// library that holds a module's translated code, and NormalizeGuestPath gives
// the key under which the kernel state files such a module by guest path.
//
// A library is named by the program when it registers the module, never by
// guest data, and is loaded only from the program's own folder by absolute
// path: "<executable folder>/<name>.so". Names holding a path separator or
// "..", and empty names, are refused, so no name can reach outside that
// folder or fall back to the system's library search.
//
// SharedLibrary is move-only and not locked: its owner (the kernel state,
// under the global critical region) serialises its use. Failures are logged
// at error level in the "sys" category.

#include <string>
#include <string_view>

#include "qel/core/dynamic_library.h"

namespace qel::system {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary() { Close(); }
  SharedLibrary(SharedLibrary&& other) noexcept = default;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads "<executable folder>/<name>.so"; `name` is given without extension
  // (a name ending in ".so" looks for "<name>.so.so"). False, with a log line,
  // when a library is already held (which stays), when the name is refused or
  // when the host cannot load the file. True when a library is held
  // afterwards.
  bool Load(const std::string& name);
  // Releases the library, if any; none is held afterwards, even when the
  // host refused to unload it (logged).
  void Close();
  // The exported symbol's address; null when no library is held or it lacks
  // the symbol.
  void* GetSymbol(const char* name) const;

  bool is_loaded() const { return library_.is_open(); }

 private:
  platform::DynamicLibrary library_;
};

// The registry key of a guest path: separators turned into '/' (runs
// collapsed), a leading device prefix up to and including the first ":/"
// removed ("game:/", "d:/"), "." and ".." resolved, leading '/' removed and
// ASCII letters lower-cased. So "GAME:\Bin\Mod.XEX" and "game:/bin//mod.xex"
// give the same key, "bin/mod.xex". Text that is not valid UTF-8 is logged
// and returned unchanged: it can match no key made from a valid path. A pure
// function.
std::string NormalizeGuestPath(std::string_view guest_path);

}  // namespace qel::system
