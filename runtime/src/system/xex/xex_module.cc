/*
 * Carries an image from file bytes to a finished module and answers questions about it from the
 * state kept along the way. ReadHeader fills the header copy, security values and base address,
 * and nearly every later step reads those instead of the file. LoadContinue then works on the
 * image in guest memory: it checks the range, parses the PE headers, derives the code range and
 * opens the pages. Flags, optional-header values and page runs are decoded from the header copy on
 * each call, so they change when that copy is patched or emptied.
 */
#include "system/xex/xex_module.h"

#include <algorithm>
#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/system/export_resolver.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/user_module.h"
#include "system/xex/guest_image_memory.h"
#include "system/xex/image_memory.h"

namespace qel::runtime {

namespace {

// PE/COFF fields are little-endian.
std::uint16_t LoadLittle16(const std::uint8_t* bytes) {
  // The shift binds tighter than the OR, so bytes 4D 5A give 0x5A4D.
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
std::uint32_t LoadLittle32(const std::uint8_t* bytes) {
  // Each byte is widened to unsigned 32 bits first; as a plain int, a last byte of 0x80 or more
  // would be shifted into the sign bit.
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// The PE image at the base address (offsets from the PE signature).
constexpr std::uint32_t kPeOffsetField = 60;  // e_lfanew, from the base
// The bytes 'P', 'E', 0, 0 read as a little-endian word.
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::uint16_t kPeMachinePowerPcBe = 0x01F2;
constexpr std::uint16_t kPeOptionalHeaderSize = 0x00E0;
constexpr std::uint16_t kPe32BitMachine = 0x0100;
constexpr std::uint16_t kPeOptionalMagic = 0x010B;
constexpr std::uint16_t kPeSubsystemXbox = 14;
constexpr std::uint32_t kPeMachineOffset = 4;
constexpr std::uint32_t kPeSectionCountOffset = 6;
constexpr std::uint32_t kPeOptionalHeaderSizeOffset = 20;
constexpr std::uint32_t kPeCharacteristicsOffset = 22;
constexpr std::uint32_t kPeMagicOffset = 24;
// Field 68 of the optional header, which starts at 24: 24 + 68 = 92.
constexpr std::uint32_t kPeSubsystemOffset = 92;
// Data directory entry 3: the optional header starts at 24, its directories 96 bytes in, 8 bytes
// each, so 24 + 96 + 3 * 8 = 144. The size word follows at 148.
constexpr std::uint32_t kPeExceptionRvaOffset = 144;
constexpr std::uint32_t kPeExceptionSizeOffset = 148;
// 4 signature bytes, 20 of file header and 0xE0 of optional header make 248. This fixed offset
// holds only because ReadPEHeaders refuses any other optional header size.
constexpr std::uint32_t kPeSectionsOffset = 248;
constexpr std::uint32_t kPeSectionSize = 40;

}  // namespace

// own_memory_ is declared before memory_ in the class and so is initialized first; swapping the
// two declarations would make memory_ take its pointer from a unique_ptr not yet constructed.
XexModule::XexModule(FunctionDispatcher* function_dispatcher, system::KernelState* kernel_state)
    : Module(function_dispatcher),
      kernel_state_(kernel_state),
      own_memory_(std::make_unique<GuestImageMemory>(Module::memory())),
      memory_(own_memory_.get()) {}

XexModule::XexModule(ImageMemory* memory) : Module(nullptr), memory_(memory) {}

// Defined here and not in the header, where ImageMemory is only forward-declared: destroying the
// unique_ptr needs the complete type.
XexModule::~XexModule() = default;

bool XexModule::Load(std::string_view name, std::string_view path, const void* xex_addr,
                     std::size_t xex_length) {
  const auto* data = static_cast<const std::uint8_t*>(xex_addr);
  if (data == nullptr || !ReadHeader(data, xex_length)) {
    return false;
  }
  // Set before the image is read, because Unload returns early on an unloaded module: after a
  // failed ReadImage it must still release a range that was allocated. loaded() therefore does not
  // tell whether Load succeeded.
  loaded_ = true;
  name_ = name;
  path_ = path;
  // ReadImage names its refusal in its one error line.
  return ReadImage(data, xex_length) == LoadRefusal::kNone;
}

bool XexModule::LoadContinue() {
  if (finished_load_) {
    return true;
  }
  // Set before any step runs, so a call after a failed one also returns true. Callers must act on
  // the result of the first call.
  finished_load_ = true;

  // The run lengths come from the file, so their total stays in 64 bits and is tested before any
  // page address is narrowed to 32 bits.
  const std::uint64_t image_size = ImageSize64();
  if (!memory_->HoldsRange(base_address_, image_size)) {
    QEL_LOG_ERROR(log::core(),
                  "XEX page runs cover {:#x} bytes from {:08X}, past the heap that holds the image",
                  image_size, base_address_);
    return false;
  }

  if (ReadPEHeaders() != 0) {
    QEL_LOG_ERROR(log::core(), "Failed to load XEX PE headers!");
    return false;
  }

  QEL_LOG_INFO(log::core(), "XEX image loaded at {:08X}-{:08X} (size {:08X})", base_address_,
               base_address_ + image_size, image_size);

  MaybeDumpLoadedXexImage();

  // The code range: every run of code pages, wherever it lies.
  const std::uint64_t page_size = memory_->PageSize(base_address_);
  // Starting values that give an empty range when no run holds code, since low then lies above
  // high. With a base of 0x82000000, 0x10000-byte pages and runs of 2 data, 3 code and 1 data
  // pages, low becomes 0x82020000 and high 0x82050000. Data pages between two code runs count as
  // inside.
  std::uint64_t low = 0xFFFFFFFF;
  std::uint64_t high = 0;
  std::uint64_t page = 0;
  for (std::uint32_t i = 0; i < page_run_count(); ++i) {
    const xex2_page_run run = page_run(i);
    if (run.kind == xex2::kPageRunKindCode) {
      const std::uint64_t start = base_address_ + page * page_size;
      low = std::min(low, start);
      high = std::max(high, start + run.page_count * page_size);
    }
    // Runs lie back to back and store no address, so runs of other kinds must advance the page
    // count too.
    page += run.page_count;
  }
  low_address_ = static_cast<std::uint32_t>(low);
  // Code that ends at the top of the address space has the end 0x100000000, which would narrow to
  // 0 and empty the range; the clamp keeps it at 0xFFFFFFFF.
  high_address_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(high, 0xFFFFFFFF));

  if (!SetupImports()) {
    return false;
  }

  // Every run ends up readable and writable, code runs included: translated
  // code never executes guest pages, and the title writes into its own.
  page = 0;
  for (std::uint32_t i = 0; i < page_run_count(); ++i) {
    const xex2_page_run run = page_run(i);
    // An empty run has nothing to protect and does not move the page count, so Protect is never
    // given a size of 0.
    if (run.page_count != 0) {
      memory_->Protect(static_cast<std::uint32_t>(base_address_ + page * page_size),
                       static_cast<std::uint32_t>(run.page_count * page_size));
    }
    page += run.page_count;
  }

  PopulateBinaryData();
  return true;
}

bool XexModule::Unload() {
  if (!loaded_) {
    return true;
  }
  loaded_ = false;
  // Only a range this module allocated: a failed load may have found the
  // base address taken by another image.
  if (!is_patch() && image_allocated_) {
    memory_->Release(base_address_);
  }
  image_allocated_ = false;
  // Must come after the is_patch test above, which reads the module flags from this copy; once it
  // is empty the flags read as 0 and a patch no longer looks like one.
  xex_header_mem_.clear();
  return true;
}

bool XexModule::IsTitleImage() const {
  if ((module_flags() & xex2::kModuleFlagTitle) == 0) {
    return false;
  }
  return kernel_state_ == nullptr || !kernel_state_->GetExecutableModule();
}

bool XexModule::AllocateImage(std::uint32_t size) {
  if (!memory_->AllocFixed(base_address_, size)) {
    return false;
  }
  // Noted only on success, since Unload takes this flag as the right to release the range.
  image_allocated_ = true;
  return true;
}

// Takes an empty span from View as a range that cannot be read, and tests for it before touching
// the bytes. The section list and exception values are written only after the last check, so a
// refusal leaves them as they were.
int XexModule::ReadPEHeaders() {
  std::span<const std::uint8_t> signature = memory_->View(base_address_, 2);
  if (signature.empty() || signature[0] != 'M' || signature[1] != 'Z') {
    QEL_LOG_ERROR(log::core(), "XEX image at {:08X} does not begin with an MZ signature",
                  base_address_);
    return 1;
  }
  std::span<const std::uint8_t> offset_field = memory_->View(base_address_ + kPeOffsetField, 4);
  if (offset_field.empty()) {
    QEL_LOG_ERROR(log::core(), "XEX image at {:08X} is too short for its PE header offset",
                  base_address_);
    return 1;
  }
  // Added in 64 bits so that a corrupt offset cannot wrap round to a low address: 0x82000000 +
  // 0x80000000 stays 0x102000000 and is refused below.
  const std::uint64_t pe_address = std::uint64_t{base_address_} + LoadLittle32(offset_field.data());
  std::span<const std::uint8_t> pe;
  if (pe_address + kPeSectionsOffset <= 0xFFFFFFFF) {
    pe = memory_->View(static_cast<std::uint32_t>(pe_address), kPeSectionsOffset);
  }
  if (pe.empty()) {
    QEL_LOG_ERROR(log::core(), "XEX PE header at {:#x} lies outside the image at {:08X}",
                  pe_address, base_address_);
    return 1;
  }
  // A PowerPC executable for the console; anything else is refused as is.
  if (LoadLittle32(pe.data()) != kPeSignature ||
      LoadLittle16(pe.data() + kPeMachineOffset) != kPeMachinePowerPcBe ||
      LoadLittle16(pe.data() + kPeOptionalHeaderSizeOffset) != kPeOptionalHeaderSize ||
      (LoadLittle16(pe.data() + kPeCharacteristicsOffset) & kPe32BitMachine) == 0 ||
      LoadLittle16(pe.data() + kPeMagicOffset) != kPeOptionalMagic ||
      LoadLittle16(pe.data() + kPeSubsystemOffset) != kPeSubsystemXbox) {
    // Logs nothing itself; LoadContinue writes the error line for this case.
    return 1;
  }

  const std::uint32_t section_count = LoadLittle16(pe.data() + kPeSectionCountOffset);
  const std::uint64_t table_address = pe_address + kPeSectionsOffset;
  const std::uint64_t table_size = std::uint64_t{section_count} * kPeSectionSize;
  std::span<const std::uint8_t> table;
  // The table's start already fits in 32 bits through the header check above, so only its end can
  // go too far. An end of exactly 4 GiB is allowed, being one past the last byte.
  if (table_address + table_size <= 0x100000000) {
    table = memory_->View(static_cast<std::uint32_t>(table_address),
                          static_cast<std::uint32_t>(table_size));
  }
  // An image without sections is accepted: its empty table is no error and the loop below does not
  // run.
  if (section_count != 0 && table.empty()) {
    QEL_LOG_ERROR(log::core(), "XEX PE section table of {} sections at {:#x} lies outside the image",
                  section_count, table_address);
    return 1;
  }
  pe_sections_.clear();
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const std::uint8_t* header = table.data() + std::size_t{i} * kPeSectionSize;
    PESection section;
    std::memcpy(section.name, header, 8);
    // A name of exactly 8 characters has no terminator in the file; GetPESection compares with
    // strcmp and relies on this one.
    section.name[8] = '\0';
    section.size = LoadLittle32(header + 8);
    section.address = base_address_ + LoadLittle32(header + 12);
    section.raw_size = LoadLittle32(header + 16);
    section.raw_address = LoadLittle32(header + 20);
    // Bytes 24 to 35 of the entry, the relocation and line-number fields, are skipped.
    section.flags = LoadLittle32(header + 36);
    pe_sections_.push_back(section);
  }
  exception_directory_rva_ = LoadLittle32(pe.data() + kPeExceptionRvaOffset);
  exception_directory_size_ = LoadLittle32(pe.data() + kPeExceptionSizeOffset);
  return 0;
}

// Stored names hold at most 8 characters, so a longer `name` never matches.
const XexModule::PESection* XexModule::GetPESection(const char* name) const {
  if (name == nullptr) {
    return nullptr;
  }
  for (const PESection& section : pe_sections_) {
    if (std::strcmp(section.name, name) == 0) {
      return &section;
    }
  }
  return nullptr;
}

bool XexModule::is_executable() const {
  return (module_flags() & xex2::kModuleFlagTitle) != 0;
}

bool XexModule::ContainsAddress(std::uint32_t address) {
  return low_address_ <= address && address < high_address_;
}

std::uint32_t XexModule::entry_point() const {
  return GetOptHeaderValue(xex2_key_entry_point).value_or(0);
}

const BinarySection* XexModule::FindSectionByName(std::string_view name) const {
  for (const BinarySection& section : binary_sections_) {
    if (section.name.size() == name.size() && section.name == name) {
      return &section;
    }
  }
  return nullptr;
}

ExportResolver* XexModule::export_resolver() const {
  if (kernel_state_ == nullptr || kernel_state_->runtime() == nullptr) {
    return nullptr;
  }
  return kernel_state_->runtime()->export_resolver();
}

bool XexModule::ReadHeader(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  std::optional<xex2_header> header = CheckXex2File(file);
  if (!header) {
    return false;
  }
  xex_header_mem_.assign(data, data + header->header_size);
  // Must be set before the call below, which picks the block's format by this field and then
  // replaces the whole struct.
  security_info_.layout = header->magic == xex2::kMagicXex2 ? 2 : 1;
  // CheckXex2File accepted the security block, so this cannot fail.
  ReadSecurityInfo();
  base_address_ = security_info_.load_address;
  if (std::optional<std::uint32_t> image_base = GetOptHeaderValue(xex2_key_image_base)) {
    base_address_ = *image_base;
  }
  return true;
}

bool XexModule::ReadSecurityInfo() {
  std::span<const std::uint8_t> header = xex_header_mem_;
  if (header.size() < xex2::kMainHeaderSize) {
    QEL_LOG_ERROR(log::core(), "XEX header of {:#x} bytes is shorter than its main header",
                  header.size());
    return false;
  }
  const std::uint32_t count =
      LoadBigEndian<std::uint32_t>(header.data() + xex2::kDirectoryCountOffset);
  // Multiplied in 64 bits, because a huge count from the file could wrap a 32-bit product to a
  // small number and pass.
  if (std::uint64_t{count} * xex2::kDirectoryEntrySize > header.size() - xex2::kDirectoryOffset) {
    QEL_LOG_ERROR(log::core(),
                  "XEX optional-header directory of {} entries runs past the {:#x}-byte header",
                  count, header.size());
    return false;
  }
  // Qualified because the member function of the same name hides the free one.
  std::optional<xex2_security_info> info = runtime::ReadSecurityInfo(header, security_info_.layout);
  if (!info) {
    return false;
  }
  // Assigned only after a full parse, so a failure keeps the previous values.
  security_info_ = *info;
  return true;
}

// Gives 0 before a header is taken and after Unload, which makes is_executable and is_patch both
// false then.
std::uint32_t XexModule::module_flags() const {
  if (xex_header_mem_.size() < xex2::kMainHeaderSize) {
    return 0;
  }
  return LoadBigEndian<std::uint32_t>(xex_header_mem_.data() + xex2::kModuleFlagsOffset);
}

// Kept in 64 bits so that LoadContinue sees an oversized total as it is, while image_size clamps
// it. As an example, 0x20 pages of 0x10000 bytes give 0x200000.
std::uint64_t XexModule::ImageSize64() const {
  if (security_info_.page_run_count == 0 || memory_ == nullptr) {
    return 0;
  }
  return TotalPageCount(xex_header_mem_, security_info_) * memory_->PageSize(base_address_);
}

std::uint32_t XexModule::image_size() const {
  std::uint64_t size = ImageSize64();
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

xex2_page_run XexModule::page_run(std::uint32_t index) const {
  if (index >= security_info_.page_run_count) {
    // An index past the end yields a run of no pages, which adds nothing to a caller's sum.
    return xex2_page_run{0, 0};
  }
  return ReadPageRun(xex_header_mem_, security_info_, index);
}

std::span<const std::uint8_t> XexModule::identity_block() const {
  // Layout 0 means that no header has been taken, so the block's offset has no meaning yet.
  if (security_info_.layout == 0) {
    return {};
  }
  return std::span<const std::uint8_t>(xex_header_mem_)
      .subspan(security_info_.identity_block_offset, xex2::kIdentityBlockSize);
}

bool XexModule::GetOptHeader(std::span<const std::uint8_t> header, xex2_header_keys key,
                             void** out_ptr) {
  std::optional<xex2_opt_header> entry = FindOptHeader(header, key);
  if (!entry) {
    return false;
  }
  // The out slot is pointer-sized; the console's readers pass a 32-bit
  // variable's address for value keys, so only its first four bytes change.
  switch (key & 0xFF) {
    case 0x00: {
      const std::uint32_t value = entry->value;
      std::memcpy(out_ptr, &value, sizeof(value));
      break;
    }
    // An entry is a key word followed by its value word, hence the 4: an entry at 0x30 yields the
    // header's start plus 0x34. The word there is still big-endian, unlike the host-order value
    // stored for 0x00.
    case 0x01:
      *out_ptr = const_cast<std::uint8_t*>(header.data() + entry->entry_offset + 4);
      break;
    default:
      // Only the start of the record is checked; how far it reaches is for the reader to check.
      if (entry->value >= header.size()) {
        QEL_LOG_ERROR(log::core(),
                      "XEX optional header {:08X} points at {:#x}, outside the {:#x}-byte header",
                      static_cast<std::uint32_t>(key), entry->value, header.size());
        return false;
      }
      *out_ptr = const_cast<std::uint8_t*>(header.data() + entry->value);
      break;
  }
  return true;
}

// Pointers handed out here lead into the header copy, so they last only until it is replaced or
// Unload empties it.
bool XexModule::GetOptHeader(xex2_header_keys key, void** out_ptr) const {
  return GetOptHeader(xex_header_mem_, key, out_ptr);
}

std::optional<std::uint32_t> XexModule::GetOptHeaderValue(xex2_header_keys key) const {
  std::optional<xex2_opt_header> entry = FindOptHeader(xex_header_mem_, key);
  if (!entry) {
    return std::nullopt;
  }
  return entry->value;
}

// The result points into the caller's bytes and lives no longer than they do.
const std::uint8_t* XexModule::GetSecurityInfo(std::span<const std::uint8_t> header) {
  if (header.size() < xex2::kMainHeaderSize) {
    return nullptr;
  }
  const std::uint32_t offset =
      LoadBigEndian<std::uint32_t>(header.data() + xex2::kSecurityOffsetOffset);
  return offset < header.size() ? header.data() + offset : nullptr;
}

}  // namespace qel::runtime
