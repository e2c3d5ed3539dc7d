/*
 * Builds one process-wide runtime holding two guest modules, an executable and a library, whose
 * functions are tiny host functions that add a constant to r3. The executable's functions go in
 * through the mapping table given to Setup; the library's are set one by one through the
 * dispatcher, which exists only after Setup. Both sets are also recorded in functions_, and a few
 * spread-out addresses of each module are kept as call targets. ok_ is assigned last, so a
 * constructor that returns early never reaches it.
 */
#include "translated_image.h"

#include <utility>

#include "qel/core/status.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/module_registrar.h"
#include "qel/system/ppc_image_info.h"
#include "qel/system/runtime.h"
#include "qel/system/runtime_config.h"

namespace qel::bench {
namespace {

// Adds k + 1 rather than k, so that even target 0 changes r3. Calling the eight once each adds 1 +
// 2 + ... + 8 = 36, which lets a caller tell that they all ran.
template <int k>
void AddGuestFunction(PPCContext& ctx, std::uint8_t* /*base*/) {
  ctx.r3 += k + 1;
}

// Far apart, so that the targets' table slots and map entries do not share
// cache lines: function k * (count / targets) + k of its module.
std::uint32_t TargetAddress(std::uint32_t code_base, std::uint32_t function_count, int k) {
  // With 1024 functions and 8 targets the step is 128, so k = 3 gives 3 * 128 + 3 = 387, and 387 %
  // 8 = 3 picks function 3. That match needs the step to be a multiple of kTargetCount: with 96
  // functions the step is 12, and k = 1 would land on 13 % 8 = 5.
  const auto index = static_cast<std::uint32_t>(k) * (function_count / kTargetCount) +
                     static_cast<std::uint32_t>(k);
  return code_base + index * kFunctionSpacing;
}

// Function i of a module runs kGuestFunctions[i % kTargetCount], which makes
// target k run kGuestFunctions[k].
PPCFunc* FunctionOf(std::uint32_t index) { return kGuestFunctions[index % kTargetCount]; }

}  // namespace

const std::array<PPCFunc*, kTargetCount> kGuestFunctions = {
    &AddGuestFunction<0>, &AddGuestFunction<1>, &AddGuestFunction<2>, &AddGuestFunction<3>,
    &AddGuestFunction<4>, &AddGuestFunction<5>, &AddGuestFunction<6>, &AddGuestFunction<7>,
};

TranslatedImage::TranslatedImage() : runtime_(std::make_unique<Runtime>("", "", "", "")) {
  std::vector<PPCFuncMapping> rows;
  rows.reserve(kFunctionCount + 1);
  for (std::uint32_t i = 0; i < kFunctionCount; ++i) {
    rows.push_back({kCodeBase + i * kFunctionSpacing, FunctionOf(i)});
    functions_.emplace_back(kCodeBase + i * kFunctionSpacing, FunctionOf(i));
  }
  // The image info carries a bare pointer to the rows and no count, so this zero row marks the end
  // and must stay last.
  rows.push_back({0, nullptr});
  const PPCImageInfo image{kCodeBase, kCodeSize, kImageBase, kImageSize, rows.data()};
  RuntimeConfig config;
  config.tool_mode = true;
  if (runtime_->Setup(image, std::move(config)) != X_STATUS_SUCCESS) return;

  runtime::FunctionDispatcher* dispatcher = runtime_->function_dispatcher();
  if (!dispatcher->InitializeFunctionTable(kLibraryCodeBase, kLibraryCodeSize, kLibraryCodeBase,
                                           kLibraryImageSize, false)) {
    return;
  }
  bool library_set = true;
  dispatcher->RegisterModule(
      "library", kLibraryCodeBase, [&](runtime::IModuleRegistrar* registrar) {
        for (std::uint32_t i = 0; i < kLibraryFunctionCount; ++i) {
          const std::uint32_t address = kLibraryCodeBase + i * kFunctionSpacing;
          // SetFunction stands left of the &&, so it is still called for the remaining functions
          // after one fails, and a single failure keeps the flag false.
          library_set = registrar->SetFunction(address, FunctionOf(i)) && library_set;
          functions_.emplace_back(address, FunctionOf(i));
        }
      });
  for (int k = 0; k < kTargetCount; ++k) {
    executable_targets_[k] = TargetAddress(kCodeBase, kFunctionCount, k);
    library_targets_[k] = TargetAddress(kLibraryCodeBase, kLibraryFunctionCount, k);
  }
  ok_ = library_set;
}

// Defined here because unique_ptr needs the complete Runtime type to delete it.
TranslatedImage::~TranslatedImage() = default;

std::uint8_t* TranslatedImage::membase() const { return runtime_->virtual_membase(); }

TranslatedImage& TheImage() {
  static TranslatedImage* image = new TranslatedImage;
  return *image;
}

}  // namespace qel::bench
