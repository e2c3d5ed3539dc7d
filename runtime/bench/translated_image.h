#pragma once

// The synthetic translated image of the indirect-call figures: an executable
// module of many small guest functions, set up through the runtime's image
// form of Setup from its mapping rows, and a second module registered after
// it, as a recompiled library would be. Translated code of the executable
// reaches its own functions through its guest function table, those of the
// second module only through ResolveIndirectFunction.
//
// The guest functions live in translated_image.cc, out of sight of the
// benchmarks, so that no call to them is inlined.
//
// TheImage() sets the runtime up once per process and never tears it down
// (the runtime is process-wide); benchmarks use it from their one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qel/system/ppc_context.h"

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::bench {

// The executable: its code, its image and the function table after it, as
// translated code has them built in.
inline constexpr std::uint32_t kCodeBase = 0x82000000;
inline constexpr std::uint32_t kCodeSize = 0x40000;
inline constexpr std::uint32_t kImageBase = 0x82000000;
inline constexpr std::uint32_t kImageSize = 0x60000;
inline constexpr std::uint32_t kFunctionTableBase = kImageBase + kImageSize;
// One slot per 4-byte address of the code and its 64 KiB thunk reserve.
inline constexpr std::uint32_t kFunctionTableSlots = (kCodeSize + 0x10000) / 4;
// A translated function every 16 bytes of code.
inline constexpr std::uint32_t kFunctionSpacing = 16;
inline constexpr std::uint32_t kFunctionCount = kCodeSize / kFunctionSpacing;

// The second module.
inline constexpr std::uint32_t kLibraryCodeBase = 0x84000000;
inline constexpr std::uint32_t kLibraryCodeSize = 0x10000;
inline constexpr std::uint32_t kLibraryImageSize = 0x20000;
inline constexpr std::uint32_t kLibraryFunctionCount = kLibraryCodeSize / kFunctionSpacing;

// The call targets of a figure: guest functions far apart in their module,
// each with a host function of its own.
inline constexpr int kTargetCount = 8;

// Adds `k + 1` to r3 for the k-th guest function.
extern const std::array<PPCFunc*, kTargetCount> kGuestFunctions;

class TranslatedImage {
 public:
  // Sets the runtime up with both modules; ok() tells whether it worked.
  TranslatedImage();
  ~TranslatedImage();
  TranslatedImage(const TranslatedImage&) = delete;
  TranslatedImage& operator=(const TranslatedImage&) = delete;

  bool ok() const { return ok_; }
  std::uint8_t* membase() const;

  // Guest addresses of the targets in the executable, and in the second
  // module; target k runs kGuestFunctions[k].
  const std::array<std::uint32_t, kTargetCount>& executable_targets() const {
    return executable_targets_;
  }
  const std::array<std::uint32_t, kTargetCount>& library_targets() const {
    return library_targets_;
  }
  // Every guest address set and its function, in the order they were set.
  const std::vector<std::pair<std::uint32_t, PPCFunc*>>& functions() const { return functions_; }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::array<std::uint32_t, kTargetCount> executable_targets_{};
  std::array<std::uint32_t, kTargetCount> library_targets_{};
  std::vector<std::pair<std::uint32_t, PPCFunc*>> functions_;
  bool ok_ = false;
};

// The process's image, made on first use and never destroyed.
TranslatedImage& TheImage();

}  // namespace qel::bench
