// Saved user modules: a kernel state holding the title and a library it
// loaded restores into a fresh runtime with the modules reloaded from their
// files, their handles, loader records and the title's writes into its image
// kept; corrupt module records are refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/runtime.h"
#include "qel/system/user_module.h"
#include "qel/system/xevent.h"
#include "qel/system/xmodule.h"
#include "qel_test/log_capture.h"
#include "qel_test/saved_record.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::X_STATUS_SUCCESS;
using qel::stream::ByteStream;
using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::UserModule;
using qel::system::XModule;
using qel::system::XObject;
using qel::test::LogCapture;
using Record = qel::test::SavedRecord;
using qel::test::SyntheticTitle;
using qel::test::TitleRuntime;

constexpr const char* kTitlePath = "game:\\default.xex";
constexpr const char* kLibraryPath = "game:\\lib.xex";
constexpr const char* kGameDevice = "\\Device\\Harddisk0\\Partition1";
constexpr std::uint32_t kLibraryEntry = qel::test::kLibraryCodeBase;
constexpr std::uint32_t kLibraryExport = qel::test::kLibraryCodeBase + 0x20;
// A word of the title's first page, which a reload fills from the file.
constexpr std::uint32_t kTitleDataWord = qel::test::kTitleBase + qel::test::kImagePage - 16;
constexpr std::uint32_t kTitleData = 0xC0FFEE11;
constexpr std::size_t kStateBufferSize = 96u << 20;

void GuestReturn(PPCContext& ctx, std::uint8_t* /*base*/) { ctx.r3 = 1; }

class ModuleSave : public testing::Test {
 protected:
  ModuleSave() { title_.AddFunction(kLibraryEntry, &GuestReturn); }

  // A fresh runtime with the title and its library in the game folder; the
  // previous runtime goes first.
  TitleRuntime& NewRuntime() {
    runtime_.reset();
    runtime_ = std::make_unique<TitleRuntime>(title_);
    runtime_->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
    runtime_->WriteGameFile(
        "lib.xex",
        qel::test::Library(kLibraryEntry, qel::test::kLibraryBase, {kLibraryExport}).Build().bytes);
    return *runtime_;
  }
  KernelState* kernel() { return runtime_->kernel_state(); }
  qel::memory::Memory* memory() { return runtime_->runtime().memory(); }
  qel::system::util::ObjectTable* table() { return kernel()->object_table(); }

  // The first free handle of the table.
  std::uint32_t FreeHandle() {
    object_ref<qel::system::XEvent> probe(new qel::system::XEvent(kernel()));
    const std::uint32_t handle = probe->handle();
    probe->Delete();
    return handle;
  }
  // The allocated region that begins at `address`, or a zero size.
  std::uint32_t RegionSize(std::uint32_t address) {
    qel::memory::HeapAllocationInfo info{};
    qel::memory::BaseHeap* heap = memory()->LookupHeap(address);
    if (!heap || !heap->QueryRegionInfo(address, &info) ||
        info.state == qel::memory::kPageStateFree || info.allocation_base != address) {
      return 0;
    }
    return info.allocation_size;
  }

  // The runtime's threads log from their start: the capture is in place
  // before any of them runs and goes after all of them.
  LogCapture log_;
  SyntheticTitle title_;
  std::unique_ptr<TitleRuntime> runtime_;
};

TEST_F(ModuleSave, TheTitleAndALoadedLibraryRestoreIntoAFreshRuntime) {
  ASSERT_TRUE(NewRuntime().ok());
  ASSERT_EQ(runtime_->runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  object_ref<UserModule> title = kernel()->GetExecutableModule();
  ASSERT_TRUE(title);
  object_ref<UserModule> library = kernel()->LoadUserModule(kLibraryPath, false);
  ASSERT_TRUE(library);
  std::uint32_t library_second_handle = 0;
  ASSERT_EQ(table()->DuplicateHandle(library->handle(), &library_second_handle), 0u);
  // Guest state the files do not hold: a write into the title's image and
  // the library's load count.
  qel::StoreBigEndian<std::uint32_t>(memory()->TranslateVirtual(kTitleDataWord), kTitleData);
  library->loader_record_host()->load_count = 3;

  struct Saved {
    std::uint32_t title, title_record, title_header, library, library_record;
    std::string title_path, library_path;
  } saved = {title->handle(),   title->loader_record(),   title->xex_header_base(),
             library->handle(), library->loader_record(), title->path(),
             library->path()};
  ASSERT_NE(saved.title_record, 0u);
  ASSERT_NE(saved.library_record, 0u);

  std::vector<std::uint8_t> buffer(kStateBufferSize);
  ByteStream out(buffer.data(), buffer.size());
  ASSERT_TRUE(memory()->Save(&out));
  ASSERT_TRUE(kernel()->Save(&out));
  const std::size_t saved_size = out.offset();

  title.reset();
  library.reset();
  ASSERT_TRUE(NewRuntime().ok());
  log_.Clear();
  ByteStream in(buffer.data(), saved_size);
  ASSERT_TRUE(memory()->Restore(&in));
  ASSERT_TRUE(kernel()->Restore(&in));
  EXPECT_EQ(in.offset(), saved_size);
  EXPECT_EQ(log_.Count(spdlog::level::err, ""), 0);

  object_ref<UserModule> restored_title = table()->LookupObject<UserModule>(saved.title);
  ASSERT_TRUE(restored_title);
  EXPECT_EQ(restored_title->path(), saved.title_path);
  EXPECT_EQ(restored_title->path(), std::string(kGameDevice) + "\\default.xex");
  EXPECT_EQ(kernel()->GetExecutableModule().get(), restored_title.get());
  EXPECT_EQ(restored_title->entry_point(), qel::test::kTitleEntryPoint);
  // The guest's module handle, the loader record, is the saved one.
  EXPECT_EQ(restored_title->loader_record(), saved.title_record);
  EXPECT_EQ(XModule::GetFromHModule(kernel(), restored_title->loader_record_host()).get(),
            restored_title.get());
  EXPECT_EQ(restored_title->loader_record_host()->image_base, qel::test::kTitleBase);
  EXPECT_EQ(restored_title->loader_record_host()->xex_header_base,
            restored_title->xex_header_base());
  // The image lies once where it was, with the title's own write in it, and
  // the header copy of the save is not left behind beside the new one.
  EXPECT_EQ(RegionSize(qel::test::kTitleBase), qel::test::kTitleImageSize);
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(memory()->TranslateVirtual(kTitleDataWord)),
            kTitleData);
  ASSERT_NE(restored_title->xex_header_base(), 0u);
  if (restored_title->xex_header_base() != saved.title_header) {
    EXPECT_EQ(RegionSize(saved.title_header), 0u);
  }

  object_ref<UserModule> restored_library = table()->LookupObject<UserModule>(saved.library);
  ASSERT_TRUE(restored_library);
  EXPECT_EQ(table()->LookupObject<UserModule>(library_second_handle).get(), restored_library.get());
  EXPECT_EQ(restored_library->path(), saved.library_path);
  EXPECT_TRUE(restored_library->is_dll_module());
  EXPECT_EQ(restored_library->loader_record(), saved.library_record);
  EXPECT_EQ(restored_library->loader_record_host()->load_count, 3u);
  EXPECT_EQ(restored_library->GetProcAddressByOrdinal(1, 0), kLibraryExport);
  EXPECT_EQ(RegionSize(qel::test::kLibraryBase), qel::test::kTitleImageSize);
  // The registry knows both again, each once.
  EXPECT_EQ(kernel()->GetModule("lib.xex").get(), restored_library.get());
  EXPECT_EQ(kernel()->LoadUserModule(kLibraryPath, false).get(), restored_library.get());
  // The kernel modules are the fresh runtime's own.
  EXPECT_TRUE(kernel()->GetKernelModule("xboxkrnl.exe"));
}

TEST_F(ModuleSave, CorruptModuleRecordsAreRefused) {
  ASSERT_TRUE(NewRuntime().ok());
  runtime_->WriteGameFile("junk.xex", qel::test::Bytes{'M', 'Z', 0x90, 0x00, 1, 2, 3, 4});
  ASSERT_EQ(runtime_->runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  object_ref<UserModule> title = kernel()->GetExecutableModule();
  ASSERT_TRUE(title);
  qel::StoreBigEndian<std::uint32_t>(memory()->TranslateVirtual(kTitleDataWord), kTitleData);
  object_ref<UserModule> library = kernel()->LoadUserModule(kLibraryPath, false);
  ASSERT_TRUE(library);
  const std::string device = kGameDevice;
  const std::uint32_t free_handle = FreeHandle();
  const std::uint32_t taken_handle = library->handle();

  struct Case {
    const char* name;
    Record record;
    const char* line;
  } cases[] = {
      {"another tag", Record().U32(XModule::kSaveTag + 1).Text(device + "\\lib.xex"),
       "does not begin with a module tag"},
      {"empty record", Record(), "does not begin with a module tag"},
      {"path longer than the record", Record().U32(XModule::kSaveTag).U32(1000).U32(0),
       "the saved module record is truncated"},
      {"no loader record", Record().U32(XModule::kSaveTag).Text(device + "\\lib.xex"),
       "the saved module record is truncated"},
      {"no object record", Record().U32(XModule::kSaveTag).Text(device + "\\lib.xex").U32(0),
       "the saved object record is truncated"},
      {"file gone",
       Record().U32(XModule::kSaveTag).Text(device + "\\gone.xex").U32(0).Common({free_handle}),
       "LoadFromFile"},
      {"not an image",
       Record().U32(XModule::kSaveTag).Text(device + "\\junk.xex").U32(0).Common({free_handle}),
       "LoadFromFile"},
      {"handle of another object",
       Record().U32(XModule::kSaveTag).Text(device + "\\default.xex").U32(0).Common({taken_handle}),
       "cannot be restored"},
      {"module loaded already",
       Record()
           .U32(XModule::kSaveTag)
           .Text(library->path())
           .U32(library->loader_record())
           .Common({free_handle}),
       "is loaded already"},
      {"executable loaded already",
       Record()
           .U32(XModule::kSaveTag)
           .Text(title->path())
           .U32(title->loader_record())
           .Common({free_handle}),
       "is loaded already"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ByteStream stream = c.record.Stream();
    EXPECT_FALSE(XObject::Restore(kernel(), XObject::Type::Module, &stream));
    EXPECT_GE(log_.Count(spdlog::level::err, c.line, "sys"), 1);
    EXPECT_FALSE(table()->LookupObject<XObject>(free_handle));
    EXPECT_EQ(table()->LookupObject<UserModule>(taken_handle).get(), library.get());
    // The live module is untouched: its image and its registration.
    EXPECT_EQ(library->GetProcAddressByOrdinal(1, 0), kLibraryExport);
    EXPECT_EQ(RegionSize(qel::test::kLibraryBase), qel::test::kTitleImageSize);
    EXPECT_EQ(kernel()->user_modules().size(), 1u);
    EXPECT_EQ(kernel()->GetExecutableModule().get(), title.get());
    EXPECT_EQ(RegionSize(qel::test::kTitleBase), qel::test::kTitleImageSize);
    EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(memory()->TranslateVirtual(kTitleDataWord)),
              kTitleData);
  }
}

TEST_F(ModuleSave, AModuleSavedAloneRestoresWithANewLoaderRecordWhenGuestMemoryWasNotRestored) {
  ASSERT_TRUE(NewRuntime().ok());
  object_ref<UserModule> library = kernel()->LoadUserModule(kLibraryPath, false);
  ASSERT_TRUE(library);
  std::vector<std::uint8_t> buffer(1 << 16);
  ByteStream out(buffer.data(), buffer.size());
  ASSERT_TRUE(library->Save(&out));
  const std::uint32_t handle = library->handle();
  library.reset();

  // A fresh runtime whose guest memory holds nothing of the first.
  ASSERT_TRUE(NewRuntime().ok());
  log_.Clear();
  ByteStream in(buffer.data(), out.offset());
  object_ref<XObject> object = XObject::Restore(kernel(), XObject::Type::Module, &in);
  ASSERT_TRUE(object);
  EXPECT_EQ(log_.Count(spdlog::level::err, ""), 0);
  object_ref<UserModule> restored = table()->LookupObject<UserModule>(handle);
  ASSERT_EQ(restored.get(), object.get());
  ASSERT_NE(restored->loader_record(), 0u);
  // Whatever address it has, the record names this module and its image.
  EXPECT_EQ(XModule::GetFromHModule(kernel(), restored->loader_record_host()).get(),
            restored.get());
  EXPECT_EQ(restored->loader_record_host()->image_base, qel::test::kLibraryBase);
  EXPECT_EQ(restored->GetProcAddressByOrdinal(1, 0), kLibraryExport);
}

}  // namespace
