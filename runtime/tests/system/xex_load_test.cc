// Loading a synthetic image end to end into the guest image heap: PE header
// checks, code range, import binding through the runtime's export resolver,
// page protection, section and symbol lists, export lookup, the image dump,
// unloading, and the rule that only the title resets its heap.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/runtime.h"
#include "qel/system/xex2_info.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xex_builder.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {
namespace {

using test::Bytes;
using test::XexBuilder;
using test::XexFile;

// Builds a three-page image with known contents, wraps it in a XEX file and loads it into a real
// guest heap. A load has two steps: Load places the image in guest memory, then LoadContinue
// checks the PE headers, binds imports and fills the section and symbol lists. The fixture
// registers its own export table for "testlib" before a module loads, so each kind of import has a
// known result. Tests then read guest memory back, look up exports or damage one field to provoke
// a refusal. Most modules share one base address, so a test unloads the first before it loads the
// next there.
constexpr std::uint32_t kBase = 0x82000000;
constexpr std::uint32_t kPage = 0x10000;  // the image heap's page size
constexpr std::uint32_t kImageSize = 3 * kPage;

// Places inside the image (offsets from the base).
constexpr std::uint32_t kImportSlots = 0x20000;     // kind-0 records
// Each thunk record takes 16 bytes, the same size that the import symbols report later.
constexpr std::uint32_t kImportThunks = 0x20100;    // kind-1 records, 16 bytes apart
constexpr std::uint32_t kExportTable = 0x21000;     // security export table
constexpr std::uint32_t kPeExportDirectory = 0x22000;
// Lies outside the image and is used only as a value to be written into an import slot; the tests
// do not read the memory there.
constexpr std::uint32_t kVariableStorage = 0x8F001230;

constexpr std::uint16_t kOrdinalImplemented = 2;
constexpr std::uint16_t kOrdinalFunction = 9;
// The digits are recognisable in the marker written for an import that is not implemented:
// 0xD123BEEF.
constexpr std::uint16_t kOrdinalUnimplemented = 0x123;
// Neither this ordinal nor the next has a row in the fixture's table, so the resolver does not
// know them.
constexpr std::uint16_t kOrdinalUnknown = 7;
constexpr std::uint16_t kOrdinalThunkOnly = 5;

// The PE structures are little-endian even in this big-endian image, while the XEX records and the
// security export table are big-endian. Mixing up PutLe and PutBe builds an image that the loader
// misreads.
void PutLe16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The top byte is the record's kind and the low 16 bits are the ordinal: ordinal 0x123 gives
// 0x00010123 here, and ordinal 5 as a thunk gives 0x01010005.
std::uint32_t VariableRecord(std::uint16_t ordinal) { return 0x00010000u | ordinal; }
std::uint32_t ThunkRecord(std::uint16_t ordinal) { return 0x01010000u | ordinal; }

// The image body: a header page, a code page and a data page holding the
// import records and both export tables.
struct ImageParts {
  test::PeHeaders pe;
  // Also decides whether BuildImage adds the header record that points at the directory; without
  // that record the loader cannot find it.
  bool with_pe_exports = true;
};

Bytes MakeImage(const ImageParts& parts) {
  Bytes image(kImageSize, 0);
  // The filler repeats after 256 bytes but has no equal neighbours, so a body placed a few bytes
  // off fails the comparison. It has to come first, because the headers and tables below overwrite
  // parts of it.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  test::WritePeHeaders(image, parts.pe);

  // Import records in an unsorted order; ordinal 2 has both kinds.
  const std::uint16_t slots[] = {kOrdinalFunction, kOrdinalImplemented, kOrdinalUnimplemented,
                                 kOrdinalUnknown};
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    test::PutBe32(image, kImportSlots + 4 * i, VariableRecord(slots[i]));
  }
  const std::uint16_t thunks[] = {kOrdinalThunkOnly, kOrdinalImplemented};
  for (std::size_t i = 0; i < std::size(thunks); ++i) {
    // Only the first word of each 16-byte thunk is a record; the remaining 12 bytes keep the
    // filler.
    test::PutBe32(image, kImportThunks + 16 * i, ThunkRecord(thunks[i]));
  }

  // Security export table: high part 0x8200, base ordinal 1, three entries.
  test::PutBe32(image, kExportTable + 32, 0x8200);
  // Count at +36, base ordinal at +40, offsets from +44. An address is the high part shifted up by
  // 16 plus the offset: ordinal 3 is index 2, so 0x82000000 + 0x1020 = 0x82001020.
  test::PutBe32(image, kExportTable + 36, 3);
  test::PutBe32(image, kExportTable + 40, 1);
  for (std::uint32_t i = 0; i < 3; ++i) {
    test::PutBe32(image, kExportTable + 44 + 4 * i, 0x1000 + 0x10 * i);
  }

  // PE export directory: functions at +0x40, names at +0x60, ordinals at +0x70,
  // name text at +0x80. "beta" names function 0, "alpha" function 2.
  if (parts.with_pe_exports) {
    // Two kinds of offsets meet here. The three array positions and the name pointers count from
    // the export directory itself, so 0x40 means d + 0x40, while the function values count from
    // the image base, so 0x10300 means base + 0x10300. The word at +0x10, the ordinal base in the
    // PE layout, keeps its filler, because the lookups do not use it.
    const std::size_t d = kPeExportDirectory;
    PutLe32(image, d + 0x14, 3);
    PutLe32(image, d + 0x18, 2);
    PutLe32(image, d + 0x1C, 0x40);
    PutLe32(image, d + 0x20, 0x60);
    PutLe32(image, d + 0x24, 0x70);
    PutLe32(image, d + 0x40, 0x10100);
    PutLe32(image, d + 0x44, 0x10200);
    PutLe32(image, d + 0x48, 0x10300);
    PutLe32(image, d + 0x60, 0x80);
    PutLe32(image, d + 0x64, 0x88);
    // The ordinals array links a name to a function: name 1 ("alpha") holds 2 and so leads past
    // function 1, which has no name. The names are not in alphabetical order, so a lookup may not
    // count on sorted names.
    PutLe16(image, d + 0x70, 0);
    PutLe16(image, d + 0x72, 2);
    // The length includes the NUL. It is needed because nonzero filler follows, and the text would
    // otherwise run on.
    std::memcpy(image.data() + d + 0x80, "beta", 5);
    std::memcpy(image.data() + d + 0x88, "alpha", 6);
  }
  return image;
}

// The section addresses and sizes match the image's second and third pages, and the exception data
// lies inside .text. The flags make .text readable and executable, and .data readable and
// writable.
test::PeHeaders StandardPe() {
  test::PeHeaders pe;
  pe.exception_rva = 0x10800;
  pe.exception_size = 0x40;
  pe.sections.push_back(test::PeSection{".text", 0x10000, 0x10000, 0x10000, 0x10000, 0x60000020});
  pe.sections.push_back(test::PeSection{".data", 0x20000, 0x10000, 0x20000, 0x10000, 0xC0000040});
  return pe;
}

test::XexImportDirectory StandardImports() {
  test::XexImportDirectory directory;
  // The library used is the second name, and it carries a folder and an extension. Both must be
  // stripped to get "testlib", and "other.xex" shows that the index is respected.
  directory.names = {"other.xex", "game\\testlib.xex"};
  test::XexImportLibrary library;
  library.name_index = 1;
  library.id = 0x11223344;
  library.version = 0x20000;
  library.min_version = 0x10000;
  // Four slots, a zero and two thunks make seven addresses. The zero is dropped and ordinal 2
  // appears as both slot and thunk, so five imports remain.
  for (std::uint32_t i = 0; i < 4; ++i) library.import_addresses.push_back(kBase + kImportSlots + 4 * i);
  library.import_addresses.push_back(0);  // skipped
  for (std::uint32_t i = 0; i < 2; ++i) {
    library.import_addresses.push_back(kBase + kImportThunks + 16 * i);
  }
  directory.libraries.push_back(library);
  return directory;
}

enum class Body { kPlain, kBasic, kLzx };

struct ImageOptions {
  ImageParts parts{StandardPe()};
  Body body = Body::kPlain;
  // Reset this to leave out the import directory, which keeps the import records in the loaded
  // image as they were in the file.
  std::optional<test::XexImportDirectory> imports = StandardImports();
  std::uint32_t module_flags = xex2::kModuleFlagTitle;
  std::uint32_t load_address = kBase;
  // An absolute address that does not follow load_address; a test that moves the image has to
  // change this and the import addresses as well. Zero means the image has no security export
  // table.
  std::uint32_t export_table = kBase + kExportTable;
  // When false, the middle page's run gets kind 2 like its neighbours, so no run is marked as
  // code.
  bool code_run = true;
};

// image_out may be null. Otherwise it receives the bytes the loaded image should have before
// imports are bound, whichever body kind stores them.
XexFile BuildImage(const ImageOptions& options, Bytes* image_out = nullptr) {
  Bytes image = MakeImage(options.parts);
  if (image_out) *image_out = image;
  XexBuilder builder;
  // Three runs of one page each, with kind 1 for the code page and 2 for the others. The entry
  // point is placed inside the code page.
  builder.set_module_flags(options.module_flags)
      .set_load_address(options.load_address)
      .set_export_table_address(options.export_table)
      .add_page_run(1, 2)
      .add_page_run(1, options.code_run ? 1 : 2)
      .add_page_run(1, 2)
      .AddValue(xex2_key_entry_point, options.load_address + 0x10040);
  if (options.imports) {
    builder.AddRecord(xex2_key_import_directory, test::EncodeImportDirectory(*options.imports));
  }
  if (options.parts.with_pe_exports) {
    Bytes record;
    // The directory's offset from the image base. A later test overwrites this word in the
    // finished file to move the directory out of the image.
    test::PutBe32(record, 0, kPeExportDirectory);
    builder.AddRecord(xex2_key_pe_exports, record);
  }
  switch (options.body) {
    case Body::kPlain:
      builder.SetPlainBody(image);
      break;
    case Body::kBasic: {
      // The import page's tail and the last 0x800 bytes come from zero parts.
      std::fill(image.begin() + kExportTable - 0x800, image.begin() + kExportTable, 0);
      // Zero parts can only produce zeros, so the image itself must be zero at 0x20800-0x21000 and
      // 0x2F800-0x30000. Neither range touches the import records or the export tables.
      std::fill(image.end() - 0x800, image.end(), 0);
      // Taken again, because the copy made above still has filler in the two ranges just cleared.
      if (image_out) *image_out = image;
      const auto at = [&](std::size_t offset) { return image.begin() + offset; };
      // The parts add up to the whole image: 0x20800 data, 0x800 zeros, 0xE800 data and 0x800
      // zeros make 0x30000.
      builder.SetBasicBody({{Bytes(at(0), at(kExportTable - 0x800)), 0x800},
                            {Bytes(at(kExportTable), at(kImageSize - 0x800)), 0x800}});
      break;
    }
    case Body::kLzx:
      builder.SetLzxBody(test::lzx::EncodeUncompressed(image, 0x8000), 0x8000, 0x8000, 2);
      break;
  }
  return builder.Build();
}

// The runtime's export resolver with a table of this test's own: an
// implemented variable, an unimplemented one and a function.
class XexLoad : public testing::Test {
 protected:
  // rows_ gets its final size here because ordinals_ stores pointers into it; growing it later
  // would leave them dangling. A null entry means the ordinal is unknown.
  XexLoad() : rows_(3), ordinals_(kExportOrdinalCount, nullptr) {
    MakeRow(0, kOrdinalImplemented, Export::Type::kVariable, "TestVariable");
    MakeRow(1, kOrdinalUnimplemented, Export::Type::kVariable, "TestMissingVariable");
    MakeRow(2, kOrdinalFunction, Export::Type::kFunction, "TestFunction");
  }

  // Done here and not in the constructor, since gtest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    ExportResolver* resolver = guest_.runtime().export_resolver();
    ASSERT_NE(resolver, nullptr);
    resolver->RegisterTable("testlib.xex", &ordinals_);
    // Only the implemented variable is given guest storage. The table was registered as
    // "testlib.xex", and the short name must reach the same table.
    resolver->SetVariableMapping("testlib", kOrdinalImplemented, kVariableStorage);
  }

  // The module works on the fixture's runtime, so it must be destroyed before the fixture; a local
  // in a test body is.
  std::unique_ptr<XexModule> MakeModule() {
    return std::make_unique<XexModule>(guest_.runtime().function_dispatcher(),
                                       guest_.kernel_state());
  }

  // Load and LoadContinue; the module is kept when Load succeeds.
  std::unique_ptr<XexModule> LoadImage(const XexFile& file, bool expect_continue = true,
                                       std::string_view name = "default") {
    // Many callers pass a temporary file, which is gone once this function's caller moves on. A
    // module therefore may not rely on the file's bytes after LoadContinue.
    std::unique_ptr<XexModule> module = MakeModule();
    if (!module->Load(name, "game:\\default.xex", file.bytes.data(), file.bytes.size())) {
      // The function returns a value, so ASSERT is not available. Callers have to check for null
      // themselves before they use the module.
      ADD_FAILURE() << "Load refused the image";
      return nullptr;
    }
    // A module whose LoadContinue fails is still returned, with its image in guest memory, so
    // refusal tests can inspect it and then unload it.
    EXPECT_EQ(module->LoadContinue(), expect_continue);
    return module;
  }

  memory::BaseHeap* heap() { return guest_.memory().LookupHeap(kBase); }

  std::uint32_t Read32(std::uint32_t address) { return guest_.Read32(address); }

  // Starts zeroed, so a failed query is reported here and hands back an empty description instead
  // of stray values.
  memory::HeapAllocationInfo Region(std::uint32_t address) {
    memory::HeapAllocationInfo info{};
    EXPECT_TRUE(heap()->QueryRegionInfo(address, &info));
    return info;
  }

 private:
  void MakeRow(std::size_t index, std::uint16_t ordinal, Export::Type type, const char* name) {
    Export& row = rows_[index];
    row = Export{};
    row.ordinal = ordinal;
    row.type = type;
    // The row was value-initialised just above, so stopping one short of the array's size leaves a
    // terminating NUL.
    std::strncpy(row.name, name, Export::kNameSize - 1);
    ordinals_[ordinal] = &row;
  }

  // Declared before the runtime: the resolver keeps a pointer to the array.
  std::vector<Export> rows_;
  ExportOrdinalArray ordinals_;

 protected:
  // Members are destroyed in reverse order, so the runtime and its resolver go away before the
  // tables they point to.
  test::GuestRuntime guest_;
};

TEST_F(XexLoad, SyntheticImageLoadsEndToEnd) {
  // The page runs are counted in heap pages. With another page size, three runs would not make
  // kImageSize.
  ASSERT_EQ(heap()->page_size(), kPage);
  Bytes image;
  XexFile file = BuildImage({}, &image);
  test::LogCapture log;
  std::unique_ptr<XexModule> module = LoadImage(file);
  ASSERT_NE(module, nullptr);

  EXPECT_EQ(module->name(), "default");
  EXPECT_EQ(module->path(), "game:\\default.xex");
  EXPECT_TRUE(module->is_executable());
  EXPECT_EQ(module->base_address(), kBase);
  EXPECT_EQ(module->image_size(), kImageSize);
  EXPECT_EQ(module->entry_point(), kBase + 0x10040);
  EXPECT_EQ(module->exception_directory_rva(), 0x10800u);
  EXPECT_EQ(module->exception_directory_size(), 0x40u);
  EXPECT_EQ(module->exception_directory_address(), kBase + 0x10800);
  EXPECT_EQ(log.Count(spdlog::level::info, "XEX image loaded at 82000000-82030000 (size 00030000)"),
            1);

  // The code range is the code run's page, not the first page.
  EXPECT_EQ(module->code_low(), kBase + kPage);
  EXPECT_EQ(module->code_high(), kBase + 2 * kPage);
  // The range includes its low end and excludes its high end: 0x82010000 is inside, 0x82020000 is
  // not.
  EXPECT_FALSE(module->ContainsAddress(kBase + kPage - 1));
  EXPECT_TRUE(module->ContainsAddress(kBase + kPage));
  EXPECT_TRUE(module->ContainsAddress(kBase + 2 * kPage - 4));
  EXPECT_FALSE(module->ContainsAddress(kBase + 2 * kPage));

  // Every run read-write, the code run included.
  for (std::uint32_t page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    const memory::HeapAllocationInfo info = Region(kBase + page * kPage);
    EXPECT_EQ(info.state, memory::kPageStateCommitted);
    // The code page is not made read-only or executable in the guest heap.
    EXPECT_EQ(info.protect, memory::kProtectRead | memory::kProtectWrite);
  }

  // Variable imports from the resolver's rows; the rest untouched.
  struct Slot {
    const char* what;
    std::uint32_t offset;
    // The resolver replaces two of the four slots: the implemented variable gets its storage
    // address, and ordinal 0x123 gets 0xD000BEEF with the ordinal in the middle, 0xD123BEEF.
    // Ordinal 9 is known but is a function, so its slot keeps 0x00010009. Thunks keep their
    // records, even the one for the implemented variable.
    std::uint32_t value;
  } slots[] = {
      {"function export through a variable slot", kImportSlots, VariableRecord(kOrdinalFunction)},
      {"implemented variable", kImportSlots + 4, kVariableStorage},
      {"unimplemented variable", kImportSlots + 8, 0xD123BEEF},
      {"unknown ordinal", kImportSlots + 12, VariableRecord(kOrdinalUnknown)},
      {"function thunk", kImportThunks, ThunkRecord(kOrdinalThunkOnly)},
      {"thunk of the implemented variable", kImportThunks + 16, ThunkRecord(kOrdinalImplemented)},
  };
  for (const Slot& slot : slots) {
    SCOPED_TRACE(slot.what);
    EXPECT_EQ(Read32(kBase + slot.offset), slot.value);
  }
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Variable import testlib:0x123 (TestMissingVariable) not implemented"),
            1);
  // The rest of the image is as the file gave it.
  std::span<const std::uint8_t> loaded(guest_.memory().TranslateVirtual(kBase), kImportSlots);
  // Compares the first two pages only, because binding has already changed slots in the third.
  EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), image.begin()));

  // One library, imports ascending by ordinal, one per ordinal.
  ASSERT_EQ(module->import_libraries().size(), 1u);
  const XexModule::ImportLibrary& library = module->import_libraries()[0];
  EXPECT_EQ(library.name, "testlib");
  EXPECT_EQ(library.id, 0x11223344u);
  EXPECT_EQ(library.version, 0x20000u);
  EXPECT_EQ(library.min_version, 0x10000u);
  struct Import {
    // An address of 0 means the library has no record of that kind for the ordinal. Ordinal 2 has
    // both, merged from two separate entries of the address list.
    std::uint32_t ordinal;
    std::uint32_t value_address;
    std::uint32_t thunk_address;
  } imports[] = {
      {kOrdinalImplemented, kBase + kImportSlots + 4, kBase + kImportThunks + 16},
      {kOrdinalThunkOnly, 0, kBase + kImportThunks},
      {kOrdinalUnknown, kBase + kImportSlots + 12, 0},
      {kOrdinalFunction, kBase + kImportSlots, 0},
      {kOrdinalUnimplemented, kBase + kImportSlots + 8, 0},
  };
  ASSERT_EQ(library.imports.size(), std::size(imports));
  for (std::size_t i = 0; i < std::size(imports); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(library.imports[i].ordinal, imports[i].ordinal);
    EXPECT_EQ(library.imports[i].value_address, imports[i].value_address);
    EXPECT_EQ(library.imports[i].thunk_address, imports[i].thunk_address);
  }

  // Sections and symbols.
  ASSERT_EQ(module->pe_sections().size(), 2u);
  EXPECT_STREQ(module->pe_sections()[1].name, ".data");
  EXPECT_EQ(module->pe_sections()[1].address, kBase + 0x20000);
  ASSERT_NE(module->GetPESection(".text"), nullptr);
  EXPECT_EQ(module->GetPESection(".text")->flags, 0x60000020u);
  // A prefix must not match, nor may a partial name match in FindSectionByName below.
  EXPECT_EQ(module->GetPESection(".tex"), nullptr);
  std::span<const BinarySection> sections = module->binary_sections();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, ".text");
  EXPECT_EQ(sections[0].address, kBase + 0x10000);
  EXPECT_EQ(sections[0].size, 0x10000u);
  // Section data is a view of guest memory and not a copy, so writes by the guest show through it.
  EXPECT_EQ(sections[0].host_data, guest_.memory().TranslateVirtual(kBase + 0x10000));
  EXPECT_TRUE(sections[0].executable);
  EXPECT_FALSE(sections[0].writable);
  EXPECT_FALSE(sections[1].executable);
  EXPECT_TRUE(sections[1].writable);
  // The same object is returned, not an equal copy, so the pointer stays tied to the module's
  // list.
  EXPECT_EQ(module->FindSectionByName(".data"), &sections[1]);
  EXPECT_EQ(module->FindSectionByName(".dat"), nullptr);
  std::span<const BinarySymbol> symbols = module->binary_symbols();
  ASSERT_EQ(symbols.size(), std::size(imports));
  for (std::size_t i = 0; i < std::size(imports); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(symbols[i].name, "testlib@" + std::to_string(imports[i].ordinal));
    // Each import gets a symbol, also the ones without a thunk; those have address 0, so several
    // symbols can share that address.
    EXPECT_EQ(symbols[i].address, imports[i].thunk_address);
    EXPECT_EQ(symbols[i].size, 16u);
    EXPECT_EQ(symbols[i].type, SymbolType::kSymbolImport);
  }
}

TEST_F(XexLoad, BodiesOfEveryKindFillTheImageHeapByteExactly) {
  struct Case {
    const char* what;
    Body body;
  } cases[] = {{"stored", Body::kPlain}, {"basic blocks", Body::kBasic}, {"LZX", Body::kLzx}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageOptions options;
    options.body = c.body;
    // With the import directory gone nothing is patched, so all three pages can be compared with
    // the source image.
    options.imports.reset();
    Bytes image;
    XexFile file = BuildImage(options, &image);
    std::unique_ptr<XexModule> module = LoadImage(file);
    ASSERT_NE(module, nullptr);
    const std::uint8_t* loaded = guest_.memory().TranslateVirtual(kBase);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded));
    EXPECT_EQ(Region(kBase).allocation_size, kImageSize);
    // Frees the base address before the next body kind is loaded there.
    module->Unload();
  }
}

TEST_F(XexLoad, SecondLoadContinueChangesNothing) {
  std::unique_ptr<XexModule> module = LoadImage(BuildImage({}));
  ASSERT_NE(module, nullptr);
  // Puts the original record back by hand. If the second call bound the imports again, the slot
  // would return to 0xD123BEEF, and the import and symbol lists could double.
  guest_.Write32(kBase + kImportSlots + 8, VariableRecord(kOrdinalUnimplemented));
  EXPECT_TRUE(module->LoadContinue());
  EXPECT_EQ(Read32(kBase + kImportSlots + 8), VariableRecord(kOrdinalUnimplemented));
  EXPECT_EQ(module->import_libraries().size(), 1u);
  EXPECT_EQ(module->binary_symbols().size(), 5u);
}

TEST_F(XexLoad, WrongPeFieldsAreRefused) {
  struct Case {
    const char* what;
    // Each case spoils one field of otherwise valid headers, so a refusal proves that this field
    // is checked. For example, characteristics of 0x0002 lack the 0x0100 bit that marks a 32-bit
    // machine, and 0x020B is the magic of a 64-bit optional header.
    void (*corrupt)(test::PeHeaders&);
  } cases[] = {
      {"signature", [](test::PeHeaders& pe) { pe.signature = 0x00004551; }},
      {"machine", [](test::PeHeaders& pe) { pe.machine = 0x014C; }},
      {"optional header size", [](test::PeHeaders& pe) { pe.size_of_optional_header = 0xF0; }},
      {"32-bit machine characteristic", [](test::PeHeaders& pe) { pe.characteristics = 0x0002; }},
      {"optional header magic", [](test::PeHeaders& pe) { pe.magic = 0x020B; }},
      {"subsystem", [](test::PeHeaders& pe) { pe.subsystem = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageOptions options;
    c.corrupt(options.parts.pe);
    test::LogCapture log;
    // Load still succeeds, as it does not look at the PE headers; LoadContinue is the step that
    // fails.
    std::unique_ptr<XexModule> module = LoadImage(BuildImage(options), false);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to load XEX PE headers!"), 1);
    EXPECT_TRUE(module->pe_sections().empty());
    EXPECT_TRUE(module->import_libraries().empty());
    // The headers are checked before the imports are bound, so the slot still holds its record.
    EXPECT_EQ(Read32(kBase + kImportSlots + 8), VariableRecord(kOrdinalUnimplemented));
    module->Unload();
  }
}

TEST_F(XexLoad, PeHeadersOutsideTheImageAreRefusedWithTheirLine) {
  struct Case {
    const char* what;
    // The first offset starts inside the image with too little room left for the headers. The
    // second wraps when it is added to the base: 0x82000000 + 0xFFFFFFF0 is 0x81FFFFF0 in 32 bits.
    // The section count of 0xFFFF needs 65535 * 40 = 2621400 bytes, far more than the image's
    // 196608.
    std::uint32_t e_lfanew;
    std::uint16_t section_count;
    const char* line;
  } cases[] = {
      {"PE header past the image", kImageSize - 0x10, 0, "lies outside the image at 82000000"},
      {"PE header offset wrapping", 0xFFFFFFF0, 0, "lies outside the image at 82000000"},
      {"section table past the image", 0x80, 0xFFFF, "sections at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageOptions options;
    options.parts.pe.sections.clear();
    XexFile file = BuildImage(options);
    // Patch the fields in the stored body directly (the builder writes the
    // table at e_lfanew, which must stay inside the buffer).
    const std::size_t body = file.header_size;
    // The plain body starts right after the header, and byte 60 of it is the field that locates
    // the PE header.
    PutLe32(file.bytes, body + 60, c.e_lfanew);
    // The PE header is at 0x80; its signature takes 4 bytes and the machine field 2, so the
    // section count is at +6.
    PutLe16(file.bytes, body + 0x80 + 6, c.section_count);
    test::LogCapture log;
    std::unique_ptr<XexModule> module = LoadImage(file, false);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line), 1);
    // A refusal logs two lines: the specific cause, then this general one.
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to load XEX PE headers!"), 1);
    module->Unload();
  }
}

TEST_F(XexLoad, ImportTablesOutsideTheirBoundsAreRefused) {
  struct Case {
    const char* what;
    // An import record is a 4-byte word that must lie wholly inside the image. An address 2 bytes
    // before the end has its first half inside, and one 4 bytes below the base becomes a huge
    // offset when subtracted unsigned. The last four cases damage the directory's own sizes and
    // counts.
    void (*corrupt)(test::XexImportDirectory&);
    const char* line;
  } cases[] = {
      {"import address past the image",
       [](test::XexImportDirectory& d) { d.libraries[0].import_addresses[0] = kBase + kImageSize; },
       "outside the image"},
      {"import address straddling the image's end",
       [](test::XexImportDirectory& d) {
         d.libraries[0].import_addresses[0] = kBase + kImageSize - 2;
       },
       "outside the image"},
      {"import address below the base",
       [](test::XexImportDirectory& d) { d.libraries[0].import_addresses[0] = kBase - 4; },
       "outside the image"},
      {"directory larger than the header",
       [](test::XexImportDirectory& d) { d.total_size = 0x100000; }, "does not fit"},
      {"name table past its directory",
       [](test::XexImportDirectory& d) { d.name_table_size = 0x10000; }, "runs past"},
      {"library record past its directory",
       [](test::XexImportDirectory& d) { d.libraries[0].record_size = 0x1000; }, "does not fit"},
      {"import count past its record",
       [](test::XexImportDirectory& d) { d.libraries[0].import_count = 200; }, "past its"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageOptions options;
    // The options are created anew in each round, so the damage does not carry over; the optional
    // is filled by default, which makes the dereference valid.
    c.corrupt(*options.imports);
    test::LogCapture log;
    // Bad import tables do not stop Load. They surface in LoadContinue, when the imports are read.
    std::unique_ptr<XexModule> module = LoadImage(BuildImage(options), false);
    ASSERT_NE(module, nullptr);
    EXPECT_GE(log.Count(spdlog::level::err, c.line), 1);
    module->Unload();
  }
}

TEST_F(XexLoad, ImportsWithoutAResolverAreRecordedButNotPatched) {
  // A module over the guest heaps without a kernel state has no resolver.
  auto module = std::make_unique<XexModule>(guest_.runtime().function_dispatcher(), nullptr);
  XexFile file = BuildImage({});
  ASSERT_TRUE(module->Load("default", "", file.bytes.data(), file.bytes.size()));
  ASSERT_TRUE(module->LoadContinue());
  // Both slots keep their file records, yet LoadContinue succeeds: a missing resolver is not a
  // load error.
  EXPECT_EQ(Read32(kBase + kImportSlots + 4), VariableRecord(kOrdinalImplemented));
  EXPECT_EQ(Read32(kBase + kImportSlots + 8), VariableRecord(kOrdinalUnimplemented));
  ASSERT_EQ(module->import_libraries().size(), 1u);
  // Index 0 is ordinal 2, since the list is sorted by ordinal even though its slot comes second in
  // the image.
  EXPECT_EQ(module->import_libraries()[0].imports[0].value_address, kBase + kImportSlots + 4);
}

TEST_F(XexLoad, ExportsAreFoundByOrdinalAndByName) {
  std::unique_ptr<XexModule> with_table = LoadImage(BuildImage({}));
  ASSERT_NE(with_table, nullptr);
  test::LogCapture log;
  // Security table: base ordinal 1, three entries, high part 0x8200.
  EXPECT_EQ(with_table->GetProcAddress(std::uint16_t{1}), 0x82001000u);
  EXPECT_EQ(with_table->GetProcAddress(std::uint16_t{3}), 0x82001020u);
  // With base 1 and three entries the valid ordinals are 1 to 3, so 4 is the first one past the
  // table.
  EXPECT_EQ(with_table->GetProcAddress(std::uint16_t{4}), 0u);
  EXPECT_EQ(with_table->GetProcAddress(std::uint16_t{0}), 0u);
  // Ordinal 0 less the base of 1 wraps to 0xFFFF in 16 bits. The bounds check then rejects it, and
  // the log shows the reduced ordinal instead of the one asked for.
  EXPECT_EQ(log.Count(spdlog::level::err, "GetProcAddress(FFFF): ordinal out of bounds"), 1);
  // Names go through the PE export directory, exactly.
  EXPECT_EQ(with_table->GetProcAddress(std::string_view("alpha")), kBase + 0x10300);
  EXPECT_EQ(with_table->GetProcAddress(std::string_view("beta")), kBase + 0x10100);
  // The three misses differ from "alpha" or "beta" in case, by a missing last letter and by an
  // extra one.
  EXPECT_EQ(with_table->GetProcAddress(std::string_view("Beta")), 0u);
  EXPECT_EQ(with_table->GetProcAddress(std::string_view("alph")), 0u);
  EXPECT_EQ(with_table->GetProcAddress(std::string_view("alphab")), 0u);
  // The next image uses the same base address.
  with_table->Unload();

  // Without the security table, ordinals index the PE directory's functions.
  ImageOptions pe_only;
  pe_only.export_table = 0;
  std::unique_ptr<XexModule> module = LoadImage(BuildImage(pe_only));
  ASSERT_NE(module, nullptr);
  // No base is subtracted on this path, so ordinal 0 is the first function; with the security
  // table, ordinal 0 is invalid.
  EXPECT_EQ(module->GetProcAddress(std::uint16_t{0}), kBase + 0x10100);
  EXPECT_EQ(module->GetProcAddress(std::uint16_t{2}), kBase + 0x10300);
  EXPECT_EQ(module->GetProcAddress(std::uint16_t{3}), 0u);
  module->Unload();

  // Only the security table: no name is found.
  ImageOptions table_only;
  table_only.parts.with_pe_exports = false;
  module = LoadImage(BuildImage(table_only));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetProcAddress(std::string_view("alpha")), 0u);
  // Ordinals still work without the PE directory, because the security table is a source of its
  // own: index 1, offset 0x1010.
  EXPECT_EQ(module->GetProcAddress(std::uint16_t{2}), 0x82001010u);
}

TEST_F(XexLoad, ExportTablesOutsideTheImageAreRefused) {
  // Without the security table ordinals go through the PE directory too.
  ImageOptions pe_only;
  pe_only.export_table = 0;
  std::unique_ptr<XexModule> module = LoadImage(BuildImage(pe_only));
  ASSERT_NE(module, nullptr);
  struct Case {
    const char* what;
    std::uint32_t offset;  // from the PE export directory
    // An offset of 0x20000 counts from the directory at 0x22000 and ends up at 0x42000, past the
    // 0x30000 image. The name pointer 0xFFFFFF00 would wrap round to 0x21F00, inside the image, if
    // it were added in 32 bits; that lookup just finds no match and logs nothing.
    std::uint32_t value;
    const char* name;  // null: look up ordinal 0 instead
    const char* line;  // null: no error line
  } cases[] = {
      {"functions array past the image (by ordinal)", 0x1C, 0x20000, nullptr,
       "XEX PE export 0 of default lies outside the image"},
      {"functions array past the image (by name)", 0x1C, 0x20000, "beta",
       "XEX PE export beta of default lies outside the image"},
      {"names array past the image", 0x20, 0x20000, "alpha",
       "XEX PE export name 0 of default lies outside the image"},
      {"name ordinals past the image", 0x24, 0x20000, "beta",
       "XEX PE export ordinal 0 of default lies outside the image"},
      {"name text past the image", 0x60, 0xFFFFFF00, "beta", nullptr},
      {"name ordinal beyond the functions", 0x70, 0x7, "beta",
       "XEX PE export beta of default names function 7 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t field = kBase + kPeExportDirectory + c.offset;
    // The image is damaged in guest memory after loading, so the lookups must check the directory
    // each time they read it and not just at load.
    std::uint8_t* host = guest_.memory().TranslateVirtual(field);
    std::uint8_t saved[4];
    std::memcpy(saved, host, 4);
    // The name ordinals are 16 bits wide. Writing four bytes would also change the neighbouring
    // entry that belongs to "alpha".
    if (c.offset == 0x70) {
      host[0] = static_cast<std::uint8_t>(c.value);
      host[1] = 0;
    } else {
      for (int i = 0; i < 4; ++i) host[i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    }
    test::LogCapture log;
    if (c.name) {
      EXPECT_EQ(module->GetProcAddress(std::string_view(c.name)), 0u);
    } else {
      EXPECT_EQ(module->GetProcAddress(std::uint16_t{0}), 0u);
    }
    if (c.line) {
      EXPECT_EQ(log.Count(spdlog::level::err, c.line), 1);
    } else {
      EXPECT_EQ(log.Count(spdlog::level::err, "XEX PE export"), 0);
    }
    // Undoes the damage, so the next case begins with an intact directory.
    std::memcpy(host, saved, 4);
  }
  // Restored, the same module answers again.
  EXPECT_EQ(module->GetProcAddress(std::string_view("beta")), kBase + 0x10100);

  // The PE directory itself past the image, and a security table at its end.
  ImageOptions options;
  // Only 20 bytes remain before the image's end, while the table's fixed part takes 44.
  options.export_table = kBase + kImageSize - 20;
  std::unique_ptr<XexModule> outside = MakeModule();
  // Releases the base before the second module loads there.
  module->Unload();
  XexFile file = BuildImage(options);
  // The directory's RVA in the pe-exports record, moved past the image.
  const std::uint32_t record = file.record_offsets.at(xex2_key_pe_exports);
  // Record offsets count from the start of the file, so they index the file's bytes directly.
  test::PutBe32(file.bytes, record, kImageSize);
  ASSERT_TRUE(outside->Load("default", "", file.bytes.data(), file.bytes.size()));
  // Export tables out of range do not fail the load; they are noticed at the first lookup.
  ASSERT_TRUE(outside->LoadContinue());
  test::LogCapture log;
  EXPECT_EQ(outside->GetProcAddress(std::uint16_t{1}), 0u);
  EXPECT_EQ(log.Count(spdlog::level::err, "lies outside the image of default"), 1);
  EXPECT_EQ(outside->GetProcAddress(std::string_view("alpha")), 0u);
  // The count is a running total: one line from the ordinal lookup and one from the name lookup.
  EXPECT_EQ(log.Count(spdlog::level::err, "lies outside the image of default"), 2);
}

TEST_F(XexLoad, ModuleWithoutCodeRunsHasAnEmptyCodeRange) {
  ImageOptions options;
  options.code_run = false;
  std::unique_ptr<XexModule> module = LoadImage(BuildImage(options));
  ASSERT_NE(module, nullptr);
  // The two extreme addresses catch an empty range that is stored so that 0 or 0xFFFFFFFF falls
  // inside it.
  for (const std::uint32_t address : {0u, kBase, kBase + kPage, 0xFFFFFFFFu}) {
    EXPECT_FALSE(module->ContainsAddress(address)) << std::hex << address;
  }
}

TEST_F(XexLoad, UnloadReleasesOnlyTheModulesOwnRange) {
  std::unique_ptr<XexModule> module = LoadImage(BuildImage({}));
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(module->Unload());
  EXPECT_FALSE(module->loaded());
  // Spans taken earlier from xex_header or the identity block are no longer usable once Unload has
  // run.
  EXPECT_TRUE(module->xex_header().empty());
  EXPECT_EQ(Region(kBase).state, memory::kPageStateFree);
  // A second Unload is harmless and still reports success.
  EXPECT_TRUE(module->Unload());

  // A module that never got past the magic releases nothing.
  ASSERT_TRUE(heap()->AllocFixed(kBase, kPage, 0x1000, memory::kAllocReserve | memory::kAllocCommit,
                                 memory::kProtectRead | memory::kProtectWrite));
  std::unique_ptr<XexModule> empty = MakeModule();
  const Bytes junk = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
  EXPECT_FALSE(empty->Load("junk", "", junk.data(), junk.size()));
  // The module owns no range, so Unload must not free the test's allocation at the address where
  // an image would have gone.
  EXPECT_TRUE(empty->Unload());
  EXPECT_EQ(Region(kBase).state, memory::kPageStateCommitted);

  // A DLL whose base is taken by that allocation fails and leaves it alone.
  ImageOptions dll;
  // The title flag would make the load reset the heap and so remove the allocation in the way; a
  // library has to find its base free.
  dll.module_flags = xex2::kModuleFlagLibrary;
  XexFile file = BuildImage(dll);
  std::unique_ptr<XexModule> refused = MakeModule();
  EXPECT_FALSE(refused->Load("dll", "", file.bytes.data(), file.bytes.size()));
  // The refused module knows the base address but never got the pages, and Unload has to tell the
  // two apart.
  EXPECT_TRUE(refused->Unload());
  EXPECT_EQ(Region(kBase).state, memory::kPageStateCommitted);
}

TEST_F(XexLoad, OnlyTheTitleImageResetsItsHeap) {
  // An allocation from before the title is forgotten.
  constexpr std::uint32_t kEarlier = kBase + 0x100000;
  // One page that does not overlap the image, so it can only vanish through a reset of the whole
  // heap.
  ASSERT_TRUE(heap()->AllocFixed(kEarlier, kPage, 0x1000,
                                 memory::kAllocReserve | memory::kAllocCommit,
                                 memory::kProtectRead | memory::kProtectWrite));
  std::unique_ptr<XexModule> title = LoadImage(BuildImage({}));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(Region(kEarlier).state, memory::kPageStateFree);
  // Copied after the imports were bound, so the final comparison also covers the patched slots.
  const Bytes title_bytes(guest_.memory().TranslateVirtual(kBase),
                          guest_.memory().TranslateVirtual(kBase) + kImageSize);

  // A library loaded beside it keeps the title's pages and bytes.
  constexpr std::uint32_t kLibraryBase = kBase + 0x400000;
  ImageOptions library;
  library.module_flags = xex2::kModuleFlagLibrary;
  library.load_address = kLibraryBase;
  // The default export table and import addresses point into the title's image and would be wrong
  // for the moved library.
  library.export_table = 0;
  library.imports.reset();
  std::unique_ptr<XexModule> beside = LoadImage(BuildImage(library), true, "library");
  ASSERT_NE(beside, nullptr);
  EXPECT_EQ(Region(kBase).state, memory::kPageStateCommitted);
  // The title is still an allocation of its own; the library's pages did not merge with it.
  EXPECT_EQ(Region(kBase).allocation_base, kBase);
  EXPECT_EQ(Region(kLibraryBase).allocation_base, kLibraryBase);

  // One at the title's own address is refused without touching the title.
  library.load_address = kBase;
  XexFile overlapping = BuildImage(library);
  std::unique_ptr<XexModule> refused = MakeModule();
  test::LogCapture log;
  EXPECT_FALSE(refused->Load("clash", "", overlapping.bytes.data(), overlapping.bytes.size()));
  EXPECT_EQ(log.Count(spdlog::level::err, "meets the allocation at 82000000"), 1);
  EXPECT_TRUE(refused->Unload());
  EXPECT_EQ(Region(kBase).state, memory::kPageStateCommitted);
  // A refusal has to come before anything is written, since decoding the body first would already
  // have overwritten the title.
  EXPECT_TRUE(std::equal(title_bytes.begin(), title_bytes.end(),
                         guest_.memory().TranslateVirtual(kBase)));
}

TEST_F(XexLoad, LoadedImageIsDumpedWhenAsked) {
  test::TempDir dumps;
  // Neither folder exists yet, so the dump has to create the whole path.
  const std::filesystem::path folder = dumps / "nested" / "dumps";
  test::ScopedEnv env(XexModule::kDumpDirVariable, folder.c_str());
  struct Case {
    const char* name;
    // The file name keeps letters, digits, '.', '-' and '_' and turns other characters into '_':
    // "a+b" becomes "a_b". An empty name becomes "module".
    const char* stem;
  } cases[] = {
      {"default", "default"},
      {"a+b", "a_b"},
      {"", "module"},
      {"dir\\x y.z-_", "dir_x_y.z-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image;
    XexFile file = BuildImage({}, &image);
    test::LogCapture log;
    std::unique_ptr<XexModule> module = LoadImage(file, true, c.name);
    ASSERT_NE(module, nullptr);
    // Base address and size are part of the file name, so images that share a name but differ in
    // either do not overwrite each other's dump.
    const std::string stem = std::string(c.stem) + "_82000000_00030000";
    const std::filesystem::path binary = folder / (stem + ".bin");
    const std::string dumped = test::TempDir::ReadFile(binary);
    // The image as read, before its imports were bound.
    EXPECT_EQ(Bytes(dumped.begin(), dumped.end()), image);
    // The text file records the name as it was given, without the replacements made for the file
    // name.
    EXPECT_EQ(test::TempDir::ReadFile(folder / (stem + ".txt")),
              std::string("name=") + c.name +
                  "\nbase=0x82000000\nsize=0x00030000\nentry=0x82010040\n");
    EXPECT_EQ(log.Count(spdlog::level::info, "Dumped loaded XEX image " + std::string(c.name) +
                                                 " to " + binary.string()),
              1);
    module->Unload();
  }
}

TEST_F(XexLoad, DumpFailuresOnlyWarn) {
  test::TempDir dumps;
  // An ordinary file stands where a folder is needed, so creating "sub" beneath it must fail.
  const std::filesystem::path blocker = dumps.WriteFile("file", "not a folder");
  test::ScopedEnv env(XexModule::kDumpDirVariable, (blocker / "sub").c_str());
  test::LogCapture log;
  std::unique_ptr<XexModule> module = LoadImage(BuildImage({}));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Failed to create XEX dump directory"), 1);
  // The slot is bound, which shows that the load ran on to its end after the failed dump.
  EXPECT_EQ(Read32(kBase + kImportSlots + 4), kVariableStorage);
}

// The kernel module's own rows: an xboxkrnl variable import gets the guest
// address the kernel gave the variable.
TEST(XexLoadWithKernel, KernelVariableImportsGetTheKernelsAddresses) {
  // Uses a runtime with the kernel's modules in place of the fixture, whose runtime resolves
  // against the test's own table.
  test::GuestRuntime guest(test::GuestRuntime::Kernel::kWithModules);
  ASSERT_TRUE(guest.ok());
  Export* variable = nullptr;
  // Takes the first variable with a guest address, whichever ordinal that is, so the test is not
  // tied to a particular kernel export.
  for (std::uint32_t ordinal = 1; ordinal < kExportOrdinalCount && !variable; ++ordinal) {
    Export* row = guest.runtime().export_resolver()->GetExportByOrdinal(
        "xboxkrnl.exe", static_cast<std::uint16_t>(ordinal));
    if (row && row->type == Export::Type::kVariable && row->is_implemented() &&
        row->variable_ptr != 0) {
      variable = row;
    }
  }
  ASSERT_NE(variable, nullptr) << "the kernel maps no variable";

  ImageOptions options;
  options.imports->names = {"xboxkrnl.exe"};
  options.imports->libraries[0].name_index = 0;
  // A single import remains; the other slots are not listed and stay as they are.
  options.imports->libraries[0].import_addresses = {kBase + kImportSlots};
  Bytes image;
  XexFile file = BuildImage(options, &image);
  // The first slot imports the kernel's variable.
  const std::size_t slot = file.header_size + kImportSlots;
  // The plain body starts right after the header, so the slot can be patched in the file. The bare
  // ordinal leaves the top byte at 0, which makes it a variable record.
  test::PutBe32(file.bytes, slot, variable->ordinal);
  auto module = std::make_unique<XexModule>(guest.runtime().function_dispatcher(),
                                            guest.kernel_state());
  ASSERT_TRUE(module->Load("default", "", file.bytes.data(), file.bytes.size()));
  ASSERT_TRUE(module->LoadContinue());
  EXPECT_EQ(guest.Read32(kBase + kImportSlots), variable->variable_ptr) << variable->name;
  ASSERT_EQ(module->import_libraries().size(), 1u);
  // The extension is stripped from the stored name here too.
  EXPECT_EQ(module->import_libraries()[0].name, "xboxkrnl");
  module->Unload();
}

}  // namespace
}  // namespace qel::runtime
