// What a loaded user module answers: its header copy in guest memory and the
// optional headers in it, resource sections, the title id and exports; and
// that sizes an image states are believed only as far as the image goes.

#include "qel/system/user_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xthread.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::X_STATUS_NOT_FOUND;
using qel::X_STATUS_SUCCESS;
using qel::X_STATUS_UNSUCCESSFUL;
using qel::system::object_ref;
using qel::system::UserModule;
using qel::test::Bytes;

// The resource test uses the same digits as text, as the name of a section.
constexpr std::uint32_t kTitleId = 0x4D5307E6;
// A key whose low byte 1 asks for the value word's own address.
constexpr std::uint32_t kImageBaseKey = 0x00010201;

// Offset in the header of the directory entry of `key`.
std::uint32_t DirectoryEntryOffset(const qel::test::XexFile& file, std::uint32_t key) {
  // The directory's entry count is at 0x14 and its entries start at 0x18, eight bytes each: the
  // key word, then the value word. Entry 2 is therefore at 0x18 + 16 = 0x28.
  const std::uint32_t count = qel::test::GetBe32(file.bytes, 0x14);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (qel::test::GetBe32(file.bytes, 0x18 + 8 * i) == key) return 0x18 + 8 * i;
  }
  // ADD_FAILURE fails the test but lets it run on, so a value must still be returned. 0 cannot be
  // mistaken for an entry, since the first one is at 0x18.
  ADD_FAILURE() << "no directory entry " << std::hex << key;
  return 0;
}

// The title id is the word at byte 12 of the 24-byte record; everything else stays zero.
Bytes ExecutionInfo(std::uint32_t title_id) {
  Bytes record(24, 0);
  qel::test::PutBe32(record, 12, title_id);
  return record;
}

// A resource table: `size_word` as its size, then the entries.
struct Resource {
  // At most 8 bytes, the width of the name field in a table entry. A shorter name is padded with
  // zeros.
  std::string name;
  std::uint32_t address;
  std::uint32_t size;
};
// The size word is written as given, not computed from the entries, so a test can state a size
// that disagrees with them. Entry i starts at 4 + 16 * i and holds the name, the address at +8 and
// the size at +12, so two entries fill 4 + 32 = 36 bytes.
Bytes ResourceInfo(std::uint32_t size_word, const std::vector<Resource>& resources) {
  Bytes record;
  qel::test::PutBe32(record, 0, size_word);
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const std::size_t at = 4 + 16 * i;
    record.resize(at + 16, 0);
    std::memcpy(record.data() + at, resources[i].name.data(), resources[i].name.size());
    qel::test::PutBe32(record, at + 8, resources[i].address);
    qel::test::PutBe32(record, at + 12, resources[i].size);
  }
  return record;
}

// The export test compares this function's address with the one the dispatcher holds for a thunk.
void TranslatedExport(PPCContext& ctx, std::uint8_t* /*base*/) { ctx.r3 = 1; }

class UserModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    // This is the address that the export test lists as ordinal 1. The function is added to title_
    // before the runtime is built from it.
    title_.AddFunction(qel::test::kLibraryCodeBase + 0x10, &TranslatedExport);
    guest_ = std::make_unique<qel::test::TitleRuntime>(title_);
    ASSERT_TRUE(guest_->ok());
  }

  // Loads `file` as a library module at game:\<name>.
  object_ref<UserModule> Load(const qel::test::XexFile& file, const char* name = "module.xex") {
    guest_->WriteGameFile(name, file.bytes);
    // The module takes the kernel state of the running guest, so guest_ must exist before any
    // Load().
    object_ref<UserModule> module(new UserModule(guest_->kernel_state()));
    const qel::X_STATUS status = module->LoadFromFile(std::string("game:\\") + name);
    EXPECT_EQ(status, X_STATUS_SUCCESS);
    // EXPECT_EQ does not leave the function, so a failed load returns an empty reference here.
    // Callers check it with ASSERT_TRUE before using the module.
    if (status != X_STATUS_SUCCESS) return object_ref<UserModule>();
    // Kept so that TearDown can release the module's handle even when a test stops early at a
    // failed assertion.
    modules_.push_back(module);
    return module;
  }
  qel::memory::Memory* memory() { return guest_->runtime().memory(); }

  void TearDown() override {
    // The handles go first, while modules_ still holds a reference to each module, and then the
    // references. Both happen before guest_ is destroyed, because the fixture's members outlive
    // TearDown.
    for (object_ref<UserModule>& module : modules_) module->ReleaseHandle();
    modules_.clear();
  }

  // Members are destroyed in reverse order: the module references first, then the runtime, then
  // the title it was built from. Keep this order of declaration.
  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> guest_;
  std::vector<object_ref<UserModule>> modules_;
};

// One library carries a header entry of each kind, and GetOptHeader is asked for all of them.
// Depending on the key, the answer is the stored value itself, the guest address of the value word
// in the directory, or the header's base plus the stored offset of a record.
TEST_F(UserModuleTest, TheGuestHeaderCopyHoldsTheImagesHeader) {
  const qel::test::XexFile file =
      qel::test::Library(qel::test::kLibraryCodeBase)
          .AddValue(UserModule::kDefaultStackSizeKey, 0x8000)
          .AddValue(kImageBaseKey, qel::test::kLibraryBase)
          .AddRecord(UserModule::kExecutionInfoKey, ExecutionInfo(kTitleId))
          .Build();
  object_ref<UserModule> module = Load(file);
  ASSERT_TRUE(module);
  const std::uint32_t header = module->xex_header_base();
  ASSERT_NE(header, 0u);
  // Only the first header_size bytes of the file are compared, as the copy is of the header and
  // not of the image behind it.
  EXPECT_EQ(std::memcmp(memory()->TranslateVirtual(header), file.bytes.data(), file.header_size),
            0);

  struct Case {
    const char* name;
    std::uint32_t key;
    qel::X_STATUS status;
    std::uint32_t value;
  } cases[] = {
      {"a value", UserModule::kDefaultStackSizeKey, X_STATUS_SUCCESS, 0x8000},
      {"the entry point", UserModule::kEntryPointKey, X_STATUS_SUCCESS,
       qel::test::kLibraryCodeBase},
      {"a value word", kImageBaseKey, X_STATUS_SUCCESS,
       header + DirectoryEntryOffset(file, kImageBaseKey) + 4},
      {"a record", UserModule::kExecutionInfoKey, X_STATUS_SUCCESS,
       header + file.record_offsets.at(UserModule::kExecutionInfoKey)},
      {"absent", UserModule::kTlsInfoKey, X_STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a value no case expects, so the absent key shows that a miss writes 0 instead of
    // leaving the caller's variable alone.
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(module->GetOptHeader(c.key, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(module->stack_size(), 0x8000u);
  EXPECT_EQ(module->title_id(), kTitleId);
}

// The size word counts its own four bytes, so 4 + 32 covers both entries, and 4 covers none. With
// 19 there are 15 bytes after the word, one short of an entry, so nothing is found although the
// entries are there.
TEST_F(UserModuleTest, ResourceSectionsAreFoundByName) {
  const std::vector<Resource> resources = {{"4D5307E6", 0x82001000, 0x200},
                                           {"icon", 0x82001200, 0x40}};
  struct Case {
    const char* name;
    std::uint32_t size_word;
    std::vector<Resource> entries;
    const char* lookup;
    qel::X_STATUS status;
    std::uint32_t address;
    std::uint32_t size;
  } cases[] = {
      {"first", 4 + 32, resources, "4D5307E6", X_STATUS_SUCCESS, 0x82001000, 0x200},
      {"second", 4 + 32, resources, "icon", X_STATUS_SUCCESS, 0x82001200, 0x40},
      {"missing", 4 + 32, resources, "other", X_STATUS_NOT_FOUND, 0, 0},
      {"a table of no entries", 4, resources, "4D5307E6", X_STATUS_NOT_FOUND, 0, 0},
      {"a size below one entry", 19, resources, "4D5307E6", X_STATUS_NOT_FOUND, 0, 0},
      // A size word past the header: only the entries in the header count.
      {"a size past the header", 0xFFFFFFF0, resources, "icon", X_STATUS_SUCCESS, 0x82001200, 0x40},
      {"a size past the header, missing", 0xFFFFFFF0, resources, "zzzz", X_STATUS_NOT_FOUND, 0, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its image under its own file name, resources0.xex and so on, so no case
    // loads a file that an earlier one left.
    const std::string name = "resources" + std::to_string(index++) + ".xex";
    object_ref<UserModule> module =
        Load(qel::test::Library(qel::test::kLibraryCodeBase)
                 .AddRecord(UserModule::kResourceInfoKey, ResourceInfo(c.size_word, c.entries))
                 .Build(),
             name.c_str());
    ASSERT_TRUE(module);
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(module->GetSection(c.lookup, &address, &size), c.status);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(size, c.size);
    // The next case's image goes where this one was.
    EXPECT_EQ(module->Unload(), X_STATUS_SUCCESS);
  }
}

// Both lookups must cope with a header that lacks the record they need: the section is not found,
// and the title id reads as 0.
TEST_F(UserModuleTest, AModuleWithoutResourcesOrExecutionInfoHasNone) {
  object_ref<UserModule> module = Load(qel::test::Library(qel::test::kLibraryCodeBase).Build());
  ASSERT_TRUE(module);
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(module->GetSection("4D5307E6", &address, &size), X_STATUS_NOT_FOUND);
  EXPECT_EQ(module->title_id(), 0u);
  // No export table: no exports, by ordinal or by name.
  EXPECT_EQ(module->GetProcAddressByOrdinal(1, 0), 0u);
  EXPECT_EQ(module->GetProcAddressByName("DllMain"), 0u);
}

// Ordinals count from 1 in the order of the export list: 1 is the translated function, 2 the data
// address, and 3 does not exist. A thunk is expected only when a caller is given and a function is
// registered at the export's address; otherwise the export's own address comes back, or 0 when
// there is no such ordinal.
TEST_F(UserModuleTest, ExportsAreReachedThroughThunksOfTheCallersModule) {
  const std::uint32_t translated = qel::test::kLibraryCodeBase + 0x10;
  const std::uint32_t data = qel::test::kLibraryCodeBase + 0x100;  // nothing registered
  object_ref<UserModule> module = Load(
      qel::test::Library(qel::test::kLibraryCodeBase, qel::test::kLibraryBase, {translated, data})
          .Build());
  ASSERT_TRUE(module);
  qel::runtime::FunctionDispatcher* dispatcher = guest_->runtime().function_dispatcher();
  // An address inside the title's code, which makes the title the calling module. A caller of 0
  // means that none is given.
  const std::uint32_t caller = qel::test::kTitleCodeBase + 8;
  struct Case {
    const char* name;
    std::uint16_t ordinal;
    std::uint32_t caller;
    // When true, the address column is not used, because the thunk's exact place is not fixed. It
    // is checked by its range and by the function bound to it.
    bool thunk;
    std::uint32_t address;
  } cases[] = {
      {"no caller: the export's own address", 1, 0, false, translated},
      {"a translated export: a thunk", 1, caller, true, 0},
      {"no function there: its address", 2, caller, false, data},
      {"no such ordinal", 3, caller, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t address = module->GetProcAddressByOrdinal(c.ordinal, c.caller);
    if (!c.thunk) {
      EXPECT_EQ(address, c.address);
      continue;
    }
    // In the reserve after the covered code, bound to the export's function.
    EXPECT_GE(address, qel::test::kTitleCodeBase + qel::test::kImageInfoCodeSize);
    EXPECT_EQ(dispatcher->GetFunction(address), &TranslatedExport);
  }
}

TEST_F(UserModuleTest, ARecordOutsideTheHeaderIsNotFollowed) {
  // The TLS record's offset lies far past the header.
  guest_->WriteGameFile(
      "default.xex",
      qel::test::Executable().AddRawEntry(UserModule::kTlsInfoKey, 0x7FFFFFF0).Build().bytes);
  // Loaded through the runtime and not with Load(), so that the image becomes the executable
  // module and its TLS record is the one the title process would take.
  ASSERT_EQ(guest_->runtime().LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
  object_ref<UserModule> title = guest_->kernel_state()->GetExecutableModule();
  ASSERT_TRUE(title);
  // The header names the record where it says; nobody reads it there.
  std::uint32_t value = 1;
  // GetOptHeader only adds the stored offset to the header's base and reports success even for an
  // offset this large. Code that means to read the record must ask HeaderHolds first, with the
  // record's size.
  EXPECT_EQ(title->GetOptHeader(UserModule::kTlsInfoKey, &value), X_STATUS_SUCCESS);
  EXPECT_EQ(value, title->xex_header_base() + 0x7FFFFFF0);
  EXPECT_FALSE(title->HeaderHolds(value, 16));
  // The title process keeps no TLS slots rather than reading elsewhere, and
  // its main thread starts with the default TLS.
  const qel::system::X_KPROCESS& process = guest_->kernel_state()->guest_globals()->title_process;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(process.tls_slot_bitmap[i], 0u) << i;
  EXPECT_EQ(process.tls_data_size, 0u);
  // The launch has to work without the TLS record, so the test goes on to prepare the main thread.
  qel::system::object_ref<qel::system::XThread> thread = guest_->runtime().PrepareModuleLaunch();
  EXPECT_TRUE(thread);
}

// Covers the partial overlap that the test above does not: a check of the record's first byte
// alone would accept this one, since only the other 15 of its 16 bytes lie outside.
TEST_F(UserModuleTest, ATlsRecordEndingPastTheHeaderIsNotRead) {
  // The record's start is the header's last byte: its four words do not fit.
  qel::test::XexFile file = qel::test::Executable().AddRawEntry(UserModule::kTlsInfoKey, 0).Build();
  // The entry is built with 0 and patched afterwards, because header_size is known only once the
  // file is built. The value word is four bytes after the key.
  const std::uint32_t count = qel::test::GetBe32(file.bytes, 0x14);
  bool patched = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (qel::test::GetBe32(file.bytes, 0x18 + 8 * i) != UserModule::kTlsInfoKey) continue;
    qel::test::PutBe32(file.bytes, 0x18 + 8 * i + 4, file.header_size - 1);
    patched = true;
  }
  // Without this check the test could pass on an unpatched file, whose record offset is still 0.
  ASSERT_TRUE(patched);
  guest_->WriteGameFile("default.xex", file.bytes);
  ASSERT_EQ(guest_->runtime().LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
  const qel::system::X_KPROCESS& process = guest_->kernel_state()->guest_globals()->title_process;
  EXPECT_EQ(process.tls_slot_bitmap[0], 0u);
  EXPECT_EQ(process.tls_data_size, 0u);
}

// The first module is still referenced by `module` and by modules_ when the second one loads. So
// it is Unload() that frees the range, not the end of the object.
TEST_F(UserModuleTest, UnloadReleasesTheImageRange) {
  object_ref<UserModule> module = Load(qel::test::Library(qel::test::kLibraryCodeBase).Build());
  ASSERT_TRUE(module);
  EXPECT_EQ(module->Unload(), X_STATUS_SUCCESS);
  // Unloaded once; a second call has nothing to do.
  EXPECT_EQ(module->Unload(), X_STATUS_SUCCESS);
  // The range is free again: the same image loads at the same base.
  EXPECT_TRUE(Load(qel::test::Library(qel::test::kLibraryCodeBase).Build(), "again.xex"));
}

// A module that was never loaded reports failure, also from Unload(), whereas a second Unload()
// after a successful load reports success. It was not made by Load(), so TearDown does not know it
// and the test releases the handle itself.
TEST_F(UserModuleTest, AModuleWithoutAnImageAnswersNothing) {
  object_ref<UserModule> module(new UserModule(guest_->kernel_state()));
  std::uint32_t value = 0;
  EXPECT_EQ(module->GetOptHeader(UserModule::kEntryPointKey, &value), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(module->LoadXexContinue(), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(module->Unload(), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(module->title_id(), 0u);
  module->ReleaseHandle();
}

}  // namespace
