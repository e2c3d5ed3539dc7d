/*
 * Writes a small executable image carrying a title id, loads it through the runtime's kernel and
 * registers it as the executable module, so that kernel code sees that title running. The steps
 * depend on each other: records, game file, load, registration, id check. The success flag is
 * taken from the id the kernel reports, not from the load alone.
 */
#include "qel_test/running_title.h"

#include <gtest/gtest.h>

#include "qel/system/kernel_state.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/xex_builder.h"

namespace qel::test {

namespace {

// The header that lists a title's alternate title ids: a size word counting
// itself, then the ids.
constexpr std::uint32_t kAlternateTitleIdsKey = 0x000407FF;

}  // namespace

RunningTitle::RunningTitle(TitleRuntime& runtime, std::uint32_t title_id,
                           const std::vector<std::uint32_t>& alternate_title_ids,
                           const std::vector<HeaderRecord>& records) {
  Bytes info(24, 0);
  // The id is stored big-endian at byte 12; the rest of the record stays zero.
  PutBe32(info, 12, title_id);
  XexBuilder image = Library(kLibraryCodeBase);
  image.AddRecord(system::UserModule::kExecutionInfoKey, info);
  if (!alternate_title_ids.empty()) {
    Bytes ids(4 + 4 * alternate_title_ids.size(), 0);
    // Two ids make a 12-byte record: the size word 12, then ids at offsets 4 and 8.
    PutBe32(ids, 0, static_cast<std::uint32_t>(ids.size()));
    for (std::size_t i = 0; i < alternate_title_ids.size(); ++i) {
      PutBe32(ids, 4 + 4 * i, alternate_title_ids[i]);
    }
    image.AddRecord(kAlternateTitleIdsKey, ids);
  }
  for (const HeaderRecord& record : records) image.AddRecord(record.first, record.second);
  runtime.WriteGameFile("title.xex", image.Build().bytes);
  system::KernelState* kernel = runtime.kernel_state();
  module_ = system::object_ref<system::UserModule>(new system::UserModule(kernel));
  const X_STATUS status = module_->LoadFromFile("game:\\title.xex");
  EXPECT_EQ(status, 0u) << "loading the title module";
  // After a failed load the kernel gets no module, but the destructor still releases the handle.
  if (status != 0) return;
  kernel->SetExecutableModule(module_);
  EXPECT_EQ(kernel->title_id(), title_id);
  ok_ = kernel->title_id() == title_id;
}

RunningTitle::~RunningTitle() {
  if (module_) module_->ReleaseHandle();
}

}  // namespace qel::test
