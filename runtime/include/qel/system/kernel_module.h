#pragma once

// A built-in kernel module (xboxkrnl, xam, xbdm): a module object that no
// image backs. Translated code calls the native export functions directly by
// name, so a kernel module is consulted only when guest code asks for an
// export at run time: it turns an ordinal into a guest address, the
// variable's own for a variable export, and for a function export a thunk in
// the calling module's thunk reserve bound to the native "__imp__" shim of
// the export. Thunks are cached per calling module and ordinal.
//
// Ownership: created by the kernel's initialisation, held by the kernel
// state's module list until the kernel state goes. A host-owned object: the
// handle table's purge and the kernel's save skip it.
//
// Threads: look-ups run on any guest thread through the kernel exports,
// invalidation while a module is unloaded; the thunk cache has a mutex of
// its own, held across a miss's thunk allocation so that two threads asking
// at once for one ordinal from one module get one thunk.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel/system/xmodule.h"

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::runtime {
class ExportResolver;
}  // namespace qel::runtime

namespace qel::system {

class KernelModule : public XModule {
 public:
  // {calling module's code base, ordinal}.
  struct ThunkKey {
    std::uint32_t caller_module_base;
    std::uint16_t ordinal;
    bool operator==(const ThunkKey& other) const = default;
  };
  struct ThunkKeyHash {
    std::size_t operator()(const ThunkKey& key) const;
  };

  // `path` is the module's guest path ("pl:\xboxkrnl.exe"); the name is its
  // last component without the extension ("xboxkrnl").
  KernelModule(KernelState* kernel_state, std::string_view path);
  ~KernelModule() override;

  const std::string& path() const override { return path_; }
  const std::string& name() const override { return name_; }

  // 0 when the module has no such export, when a function export has no
  // native implementation or no thunk can be had from the caller's module.
  std::uint32_t GetProcAddressByOrdinal(std::uint16_t ordinal,
                                        std::uint32_t caller_address) override;
  // Not supported: logs an error and returns 0.
  std::uint32_t GetProcAddressByName(std::string_view name) override;

  // Drops every cached thunk t with low <= t < high (the thunk range of a
  // module that was unregistered from the function dispatcher).
  void InvalidateThunkCacheInRange(std::uint32_t low, std::uint32_t high);

 protected:
  Runtime* runtime_;                          // not owned
  memory::Memory* memory_;                    // not owned
  runtime::ExportResolver* export_resolver_;  // not owned

 private:
  std::string name_;
  std::string path_;
  std::mutex thunk_cache_mutex_;
  std::unordered_map<ThunkKey, std::uint32_t, ThunkKeyHash> thunk_cache_;  // guarded by it
};

}  // namespace qel::system
