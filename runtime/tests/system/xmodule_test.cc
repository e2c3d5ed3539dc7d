/*
 * Tests the module object through a subclass that fills in path and name without loading an image.
 * Creating a module gives it a loader record in guest memory that carries the module's handle at
 * 0x48. The lookups go the other way, from record bytes to handle and from handle to object, and
 * check the object's type on the way. Further tests cover name matching, the record's lifetime,
 * the answers of a module without an image, and the saved byte layout. References are dropped by
 * hand where the moment of destruction matters.
 */
#include "qel/system/xmodule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"
#include "qel_test/log_capture.h"

namespace {

using qel::system::object_ref;
using qel::system::UserModule;
using qel::system::XModule;
using qel::test::KernelObjectTest;

// A user module with a path and a name as its load would give them.
class NamedModule : public UserModule {
 public:
  // Writes the protected fields directly after the base constructor has run. No image gets loaded,
  // so the tests see a module that has an identity but no sections, exports or title id.
  NamedModule(qel::system::KernelState* kernel_state, std::string path, std::string name)
      : UserModule(kernel_state) {
    path_ = std::move(path);
    name_ = std::move(name);
  }
};

TEST_F(KernelObjectTest, ANewModuleRecordHoldsOnlyItsHandle) {
  object_ref<NamedModule> module(new NamedModule(kernel(), "game:\\default.xex", "default"));
  EXPECT_EQ(module->type(), XModule::Type::Module);
  EXPECT_EQ(module->module_type(), XModule::ModuleType::kUserModule);
  EXPECT_EQ(module->loaded_image(), nullptr);
  const std::uint32_t record = module->loader_record();
  ASSERT_NE(record, 0u);
  EXPECT_EQ(record % 32, 0u);
  ASSERT_NE(module->handle(), 0u);
  EXPECT_EQ(guest_.Read32(record + 0x48), module->handle());
  // The handle fills the four bytes 0x48 to 0x4B, so the loop skips those and requires the other
  // 96 of the 100 bytes to be zero. A stray write to a neighbouring field fails here with its
  // offset in the trace.
  for (std::uint32_t offset = 0; offset < 100; ++offset) {
    if (offset >= 0x48 && offset < 0x4C) continue;
    SCOPED_TRACE(offset);
    EXPECT_EQ(guest_.Read8(record + offset), 0);
  }
  EXPECT_EQ(module->loader_record_host()->module_handle, module->handle());
}

TEST_F(KernelObjectTest, AModuleAnswersToItsFileNameNameAndPath) {
  object_ref<NamedModule> module(new NamedModule(kernel(), "game:\\default.xex", "default"));
  // Case is ignored, but the whole file name, the whole name or the whole path must be given. A
  // partial path such as "game:\\default" fails, and so does a trailing space.
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"DEFAULT.XEX", true},
      {"default.xex", true},
      {"Default", true},
      {"GAME:\\DEFAULT.XEX", true},
      {"default.exe", false},
      {"game:\\default", false},
      {"", false},
      {"default.xex ", false},
      {"xex", false},
      {"\xFF\xFE", false},  // not UTF-8: matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(module->Matches(c.name), c.matches);
  }
}

// A loader record whose bytes at 0x48 name `handle`.
std::vector<std::uint8_t> RecordNaming(std::uint32_t handle) {
  std::vector<std::uint8_t> record(100, 0);
  // Stores the highest byte first, as the guest does: for 0x1004 the shifts are 24, 16, 8 and 0,
  // giving 00 00 10 04.
  for (int i = 0; i < 4; ++i) record[0x48 + i] = static_cast<std::uint8_t>(handle >> (24 - 8 * i));
  return record;
}

TEST_F(KernelObjectTest, TheModuleHandleLeadsBackToTheModule) {
  object_ref<NamedModule> module(new NamedModule(kernel(), "game:\\a.xex", "a"));
  const std::uint8_t* record = memory().TranslateVirtual(module->loader_record());
  EXPECT_EQ(XModule::GetHandleFromHModule(record), module->handle());
  object_ref<XModule> found = XModule::GetFromHModule(kernel(), record);
  // Compares the pointers, so a second wrapper carrying the same handle would not pass.
  EXPECT_EQ(found.get(), module.get());

  const std::vector<std::uint8_t> raw = RecordNaming(0x1004);
  EXPECT_EQ(raw[0x4A], 0x10);
  EXPECT_EQ(XModule::GetHandleFromHModule(raw.data()), 0x1004u);
  EXPECT_FALSE(XModule::GetFromHModule(kernel(), raw.data()));  // names no object
}

TEST_F(KernelObjectTest, AModuleHandleNamingAnotherObjectFindsNothing) {
  object_ref<qel::system::XThread> thread(new qel::system::XThread(kernel()));
  // The temporary vector lives until the end of the full expression, so its data pointer stays
  // valid during the lookup.
  EXPECT_FALSE(XModule::GetFromHModule(kernel(), RecordNaming(thread->handle()).data()));

  // The failed lookup keeps no reference: the creator's and the handle's
  // are the last ones.
  bool destroyed = false;
  // A raw pointer, because the test gives up the two references one at a time: a leaked reference
  // would leave the probe alive after ReleaseHandle.
  auto* probe = new qel::test::TestObject(kernel(), qel::system::XObject::Type::Thread);
  probe->NoteDestruction(&destroyed);
  EXPECT_FALSE(XModule::GetFromHModule(kernel(), RecordNaming(probe->handle()).data()));
  probe->Release();
  EXPECT_FALSE(destroyed);
  probe->ReleaseHandle();
  EXPECT_TRUE(destroyed);
}

TEST_F(KernelObjectTest, TheLoaderRecordGoesWithTheModule) {
  // Declared outside the block because the address is still needed once the module is gone.
  std::uint32_t record = 0;
  {
    object_ref<NamedModule> module(new NamedModule(kernel(), "game:\\b.xex", "b"));
    record = module->loader_record();
    qel::memory::HeapAllocationInfo info{};
    ASSERT_TRUE(memory().LookupHeap(record)->QueryRegionInfo(record, &info));
    EXPECT_EQ(info.allocation_base, record);
    EXPECT_NE(info.state, 0u);
    module->ReleaseHandle();  // the table's reference; the test's goes next
  }
  qel::memory::HeapAllocationInfo info{};
  ASSERT_TRUE(memory().LookupHeap(record)->QueryRegionInfo(record, &info));
  EXPECT_EQ(info.state, 0u) << "the loader record was not freed";
}

TEST_F(KernelObjectTest, AModuleWithoutImageHasNoSections) {
  object_ref<NamedModule> module(new NamedModule(kernel(), "game:\\default.xex", "default"));
  // Recognisable fill values, which show that a failed GetSection leaves both outputs untouched.
  std::uint32_t address = 0xAAAAAAAA;
  std::uint32_t size = 0xBBBBBBBB;
  EXPECT_EQ(module->GetSection("4D5307E6", &address, &size), qel::X_STATUS_NOT_FOUND);
  EXPECT_EQ(address, 0xAAAAAAAAu);
  EXPECT_EQ(size, 0xBBBBBBBBu);
  EXPECT_EQ(module->title_id(), 0u);
  EXPECT_EQ(module->GetProcAddressByOrdinal(1, 0), 0u);
  EXPECT_EQ(module->GetProcAddressByName("main"), 0u);
}

TEST_F(KernelObjectTest, AModuleSaveRecordHoldsTagPathRecordAndHandles) {
  // Must exist before Save, or the debug line counted at the end would not be captured.
  qel::test::LogCapture log;
  object_ref<NamedModule> module(new NamedModule(kernel(), "game:\\default.xex", "default"));
  std::vector<std::uint8_t> buffer(256, 0xEE);
  qel::stream::ByteStream stream(buffer.data(), buffer.size());
  ASSERT_TRUE(module->Save(&stream));
  ASSERT_FALSE(stream.failed());

  // Limited to the bytes Save wrote, so the reads cannot run on into the 0xEE filler. Both offsets
  // must agree at the end, which shows that nothing follows the last handle.
  qel::stream::ByteStream reader(buffer.data(), stream.offset());
  EXPECT_EQ(buffer[0], 0x44);  // the tag in host order: "DOMX"
  EXPECT_EQ(buffer[3], 0x58);
  EXPECT_EQ(reader.Read<std::uint32_t>(), 0x584D4F44u);
  EXPECT_EQ(reader.Read<std::string>(), "game:\\default.xex");
  EXPECT_EQ(reader.Read<std::uint32_t>(), module->loader_record());
  EXPECT_EQ(reader.Read<std::uint32_t>(), 0u);  // the body is not the object's
  EXPECT_EQ(reader.Read<std::uint32_t>(), 0u);  // no guest body
  EXPECT_EQ(reader.Read<std::uint32_t>(), 1u);  // one handle
  EXPECT_EQ(reader.Read<std::uint32_t>(), module->handle());
  EXPECT_EQ(reader.offset(), stream.offset());
  EXPECT_EQ(log.Count(spdlog::level::debug,
                      fmt::format("XModule {:08X} (game:\\default.xex)", module->handle()), "sys"),
            1);
}

}  // namespace
