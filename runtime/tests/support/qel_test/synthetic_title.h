#pragma once

// A synthetic title: a default.xex built by the XEX builder whose code range
// is served by hand-written guest functions, handed to the runtime as
// PPCImageInfo mapping rows the way translated code is, and a runtime with
// the kernel modules set up with it over a temporary game folder.
//
// Guest address layout (the heap at 0x80000000 has 64 KiB pages):
//   kTitleBase        the title image: page 0 headers and data, page 1 code
//   kLibraryBase      room for libraries the title loads (same layout)
//   kImageInfoSize    the range the image description covers; the function
//                     table follows it
// Every address from kTitleCodeBase to the end of the covered range is in the
// code range, so functions of the title and of its libraries alike are
// mapping rows of one image description.
//
// Later tests extend the title with their own guest functions (AddFunction
// before Start) and headers (the XexBuilder from Executable or Library),
// and their own imports through the builder's import directory.
//
// Only one TitleRuntime may live at a time (the runtime is process-wide).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qel/system/ppc_context.h"
#include "qel/system/ppc_image_info.h"
#include "qel/system/runtime_config.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xex_builder.h"

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::system {
class IGraphicsSystem;
class KernelState;
class XThread;
template <typename T>
class object_ref;
}  // namespace qel::system

namespace qel::ui {
class WindowedAppContext;
}  // namespace qel::ui

namespace qel::test {

inline constexpr std::uint32_t kTitleBase = 0x82000000;
inline constexpr std::uint32_t kImagePage = 0x10000;
inline constexpr std::uint32_t kTitleImageSize = 2 * kImagePage;
inline constexpr std::uint32_t kTitleCodeBase = kTitleBase + kImagePage;
inline constexpr std::uint32_t kTitleEntryPoint = kTitleCodeBase;
inline constexpr std::uint32_t kLibraryBase = kTitleBase + 4 * kImagePage;
inline constexpr std::uint32_t kLibraryCodeBase = kLibraryBase + kImagePage;
inline constexpr std::uint32_t kImageInfoSize = 0x100000;
inline constexpr std::uint32_t kImageInfoCodeSize = kImageInfoSize - kImagePage;
// Module flags of a title executable and of a library.
inline constexpr std::uint32_t kModuleFlagTitle = 0x00000001;
inline constexpr std::uint32_t kModuleFlagDll = 0x00000008;
// Version of the title's security block that its patches name.
inline constexpr std::uint32_t kTitleBaseVersion = 0x04000321;   // 1.2.3.4
inline constexpr std::uint32_t kTitlePatchVersion = 0x08000765;  // 5.6.7.8

// An executable at `load_address`: PE headers in page 0, a code page after
// it, `flags` as module flags and `entry_point` as the first directory entry
// (the one EntryPointPatch rewrites). More headers may be added before Build.
// `exports` are the guest addresses of ordinals 1, 2, ... in an export table
// in page 0 (all within one 64 KiB range).
XexBuilder Executable(std::uint32_t load_address = kTitleBase,
                      std::uint32_t entry_point = kTitleEntryPoint,
                      std::uint32_t flags = kModuleFlagTitle,
                      const std::vector<std::uint32_t>& exports = {});
// A library beside the title.
XexBuilder Library(std::uint32_t entry_point, std::uint32_t load_address = kLibraryBase,
                   const std::vector<std::uint32_t>& exports = {});
// A title update of `base` (built from Executable) that changes only the
// entry point to `new_entry_point`.
XexFile EntryPointPatch(const XexFile& base, std::uint32_t new_entry_point);

// The image description and its mapping rows.
class SyntheticTitle {
 public:
  SyntheticTitle& AddFunction(std::uint32_t guest_address, PPCFunc* host_function);
  // Sorted rows ending with the zero row; valid until the next AddFunction.
  const PPCImageInfo& image_info();

 private:
  std::vector<PPCFuncMapping> rows_;         // as added
  std::vector<PPCFuncMapping> sorted_rows_;  // what image_info_ points at
  PPCImageInfo image_info_{};
};

// A runtime set up with a title's image description and the kernel modules
// (tool mode: no graphics or input; audio only from `audio_factory`), over a
// temporary game folder. Construction records a test failure when set-up
// fails; check ok().
class TitleRuntime {
 public:
  explicit TitleRuntime(SyntheticTitle& title, RuntimeConfig::AudioFactory audio_factory = {});
  // With a user data folder (the content store's root) of the caller's.
  TitleRuntime(SyntheticTitle& title, const std::filesystem::path& user_data_root);
  // With the emulated GPU on `graphics_system`: set up for presentation on
  // the app context (whose UI thread must be the caller's) when one is
  // given, else headless.
  TitleRuntime(SyntheticTitle& title, std::unique_ptr<system::IGraphicsSystem> graphics_system,
               ui::WindowedAppContext* app_context);
  ~TitleRuntime();
  TitleRuntime(const TitleRuntime&) = delete;
  TitleRuntime& operator=(const TitleRuntime&) = delete;

  bool ok() const { return ok_; }
  Runtime& runtime() { return *runtime_; }
  system::KernelState* kernel_state();
  const TempDir& folder() const { return folder_; }

  // Writes a file of the game folder (folders made as needed) and returns
  // its host path.
  std::filesystem::path WriteGameFile(const std::filesystem::path& relative,
                                      const Bytes& bytes) const;

 private:
  TitleRuntime(SyntheticTitle& title, RuntimeConfig::AudioFactory audio_factory,
               const std::filesystem::path& user_data_root);

  TempDir folder_;
  std::unique_ptr<Runtime> runtime_;
  bool ok_ = false;
};

// What the program's module-wait thread does once the title runs: waits
// without limit for the main thread to end, then logs "Execution complete"
// (info, "core"). The thread's exit status.
std::uint32_t WaitForExecutionComplete(const system::object_ref<system::XThread>& thread);

}  // namespace qel::test
