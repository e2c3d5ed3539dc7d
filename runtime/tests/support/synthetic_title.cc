/*
 * Makes small executables, libraries and title updates for tests, and sets up a runtime around a
 * table of host functions. Executable and Library return an XexBuilder that can still be changed,
 * and EntryPointPatch makes an update that matches a file built from them. SyntheticTitle collects
 * guest addresses with their host functions, and TitleRuntime passes that table to a Runtime whose
 * game folder is temporary. WaitForExecutionComplete then yields a guest thread's exit status.
 */
#include "qel_test/synthetic_title.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "qel/core/logging.h"
#include "qel/kernel/kernel_init.h"
#include "qel/system/runtime.h"
#include "qel/system/runtime_config.h"
#include "qel/system/xthread.h"
#include "qel_test/lzx_encoder.h"

namespace qel::test {

namespace {

// Optional-header key of the entry point.
constexpr std::uint32_t kEntryPointKey = 0x00010100;
constexpr std::uint32_t kPatchDescriptorKey = 0x000005FF;
// Offset of the first directory entry's value word in the header.
constexpr std::uint32_t kFirstDirectoryValueOffset = 0x18 + 4;
constexpr std::uint32_t kPatchWindow = 0x8000;
// The block-chain format a title update's data is kept in.
constexpr std::uint16_t kPatchCompression = 3;
// Page-run kinds.
constexpr std::uint32_t kCodePages = 1;
constexpr std::uint32_t kDataPages = 2;
// Where an image's export table goes: in its first page, past the PE headers.
constexpr std::uint32_t kExportTableOffset = 0x8000;

// A fixed pattern (0x3C, 0x3D, 0x3E and so on) rather than random bytes: Executable embeds it and
// EntryPointPatch hashes it, so both must get the same block.
Bytes IdentityBlock() {
  Bytes block(256);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0x3C ^ i);
  return block;
}

}  // namespace

// Describes an image of one data page followed by one code page. exports[i] gets ordinal i + 1; an
// empty list leaves out the export table and its address.
XexBuilder Executable(std::uint32_t load_address, std::uint32_t entry_point, std::uint32_t flags,
                      const std::vector<std::uint32_t>& exports) {
  const Bytes identity = IdentityBlock();
  Bytes image = MakePeImage(kTitleImageSize);
  XexBuilder builder;
  if (!exports.empty()) {
    // The export table: the addresses' high half, their count, the first
    // ordinal, then each address's low half.
    PutBe32(image, kExportTableOffset + 32, exports[0] >> 16);
    // The high half is stored once, from exports[0], so all exports must share their upper 16
    // bits: 0x82010120 is split into 0x8201 and 0x0120.
    PutBe32(image, kExportTableOffset + 36, static_cast<std::uint32_t>(exports.size()));
    PutBe32(image, kExportTableOffset + 40, 1);
    for (std::size_t i = 0; i < exports.size(); ++i) {
      PutBe32(image, kExportTableOffset + 44 + 4 * i, exports[i] & 0xFFFF);
    }
    builder.set_export_table_address(load_address + kExportTableOffset);
  }
  // The image is moved into the builder here, so the export table has to be in it already.
  builder.set_module_flags(flags)
      .set_load_address(load_address)
      .set_security_image_size(kTitleImageSize)
      .set_identity_block(identity)
      .add_page_run(1, kDataPages)
      .add_page_run(1, kCodePages)
      .AddValue(kEntryPointKey, entry_point)
      .SetPlainBody(std::move(image));
  return builder;
}

// Takes the entry point before the load address, the reverse of Executable; both are plain 32-bit
// numbers, so the compiler will not notice a swap.
XexBuilder Library(std::uint32_t entry_point, std::uint32_t load_address,
                   const std::vector<std::uint32_t>& exports) {
  return Executable(load_address, entry_point, kModuleFlagDll, exports);
}

// Replaces the value word of the base's first directory entry without looking at its key, so the
// entry point must come first there. The base must also carry the block from IdentityBlock, since
// the digest is taken from that and not from base.
XexFile EntryPointPatch(const XexFile& base, std::uint32_t new_entry_point) {
  XexPatchDescriptor descriptor;
  descriptor.new_version = kTitlePatchVersion;
  descriptor.base_version = kTitleBaseVersion;
  descriptor.base_identity_digest = Sha1Of(IdentityBlock());
  descriptor.patched_header_size = base.header_size;
  descriptor.image_source_size = kTitleImageSize;
  Bytes value;
  PutBe32(value, 0, new_entry_point);
  descriptor.header_delta =
      DeltaLzx(kFirstDirectoryValueOffset, kFirstDirectoryValueOffset,
               static_cast<std::uint16_t>(value.size()), lzx::EncodeUncompressed(value));
  // A named local, because the span below points to it. The end record is the only one in the
  // body, so the patch changes the header and leaves the image as it is.
  const XexDeltaRecord end = DeltaEnd();
  return XexBuilder()
      .set_module_flags(0x10)
      .AddRecord(kPatchDescriptorKey, EncodePatchDescriptor(descriptor))
      .SetPatchBody({EncodeDeltaRecords({&end, 1})}, kPatchWindow, kPatchCompression)
      .Build();
}

// Rows may be added in any address order; image_info sorts them.
SyntheticTitle& SyntheticTitle::AddFunction(std::uint32_t guest_address, PPCFunc* host_function) {
  rows_.push_back({guest_address, host_function});
  return *this;
}

// Rebuilds the table at each call. The result points into sorted_rows_, so another call replaces
// the array behind a copy taken earlier, and the title must outlive any use of that pointer.
const PPCImageInfo& SyntheticTitle::image_info() {
  std::vector<PPCFuncMapping> sorted(rows_);
  // Stable, so rows with the same guest address stay in the order they were added.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const PPCFuncMapping& a, const PPCFuncMapping& b) { return a.guest < b.guest; });
  // The end mark is added after sorting, as its address 0 would otherwise move it to the front.
  sorted.push_back({0, nullptr});
  sorted_rows_ = std::move(sorted);
  image_info_ = PPCImageInfo{kTitleCodeBase, kImageInfoCodeSize, kTitleBase, kImageInfoSize,
                             sorted_rows_.data()};
  return image_info_;
}

TitleRuntime::TitleRuntime(SyntheticTitle& title, RuntimeConfig::AudioFactory audio_factory)
    : TitleRuntime(title, std::move(audio_factory), {}) {}

TitleRuntime::TitleRuntime(SyntheticTitle& title, const std::filesystem::path& user_data_root)
    : TitleRuntime(title, {}, user_data_root) {}

// The runtime's initializer reads folder_, so folder_ must be declared before runtime_. A failed
// setup is reported but does not stop the test; ok_ records it.
TitleRuntime::TitleRuntime(SyntheticTitle& title, RuntimeConfig::AudioFactory audio_factory,
                           const std::filesystem::path& user_data_root)
    : runtime_(std::make_unique<Runtime>(folder_.path(), user_data_root, "", "")) {
  RuntimeConfig config;
  config.tool_mode = true;
  config.kernel_init = &kernel::InitializeKernel;
  config.audio_factory = std::move(audio_factory);
  const X_STATUS status = runtime_->Setup(title.image_info(), std::move(config));
  // Success needs a kernel state as well as a good status, since tests reach the kernel through
  // it.
  ok_ = status == X_STATUS_SUCCESS && runtime_->kernel_state() != nullptr;
  EXPECT_TRUE(ok_) << "the title's runtime could not be set up, status " << std::hex << status;
}

// Runs with the caller's graphics system and leaves tool_mode at its default. The app context is
// set before Setup so that it is in place during initialization.
TitleRuntime::TitleRuntime(SyntheticTitle& title,
                           std::unique_ptr<system::IGraphicsSystem> graphics_system,
                           ui::WindowedAppContext* app_context)
    : runtime_(std::make_unique<Runtime>(folder_.path(), "", "", "")) {
  RuntimeConfig config;
  config.kernel_init = &kernel::InitializeKernel;
  config.graphics_system = std::move(graphics_system);
  runtime_->set_app_context(app_context);
  const X_STATUS status = runtime_->Setup(title.image_info(), std::move(config));
  ok_ = status == X_STATUS_SUCCESS && runtime_->kernel_state() != nullptr;
  EXPECT_TRUE(ok_) << "the title's runtime could not be set up, status " << std::hex << status;
}

// Ends the runtime while folder_ and the other members still exist, whatever their order of
// declaration.
TitleRuntime::~TitleRuntime() { runtime_.reset(); }

system::KernelState* TitleRuntime::kernel_state() { return runtime_->kernel_state(); }

// Creates missing parent folders and replaces an existing file. An absolute path would discard the
// temporary folder when joined, so pass a relative one.
std::filesystem::path TitleRuntime::WriteGameFile(const std::filesystem::path& relative,
                                                  const Bytes& bytes) const {
  const std::filesystem::path path = folder_.path() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "could not write " << path;
  return path;
}

std::uint32_t WaitForExecutionComplete(const system::object_ref<system::XThread>& thread) {
  thread->Wait(0, 0, 0, nullptr);
  QEL_LOG_INFO(log::core(), "Execution complete");
  // Read only after Wait, because a running thread has not yet set its final status.
  return thread->guest_thread_record()->exit_status;
}

}  // namespace qel::test
