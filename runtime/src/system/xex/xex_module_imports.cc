// Import binding, the section and symbol lists, and export lookup.
//
// Translated code calls the runtime's export functions directly, so function
// imports are only recorded; variable imports, which the game reads as data,
// get the guest address of the runtime's variable written over their slot.

#include <fmt/format.h>

#include <exception>
#include <map>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/utf8_path.h"
#include "qel/system/export_resolver.h"
#include "system/xex/image_memory.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {

namespace {

std::uint16_t LoadLittle16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
std::uint32_t LoadLittle32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Import records: the top byte is the kind.
constexpr std::uint32_t kImportKindVariableMax = 0x00FFFFFF;  // kind 0
constexpr std::uint32_t kImportKindThunk = 0x01;

// The ordinal export table of the security block.
constexpr std::uint32_t kExportTableHighOffset = 32;
constexpr std::uint32_t kExportTableCountOffset = 36;
constexpr std::uint32_t kExportTableBaseOrdinalOffset = 40;
constexpr std::uint32_t kExportTableEntriesOffset = 44;

// The PE export directory (little-endian; array addresses are offsets from
// the directory itself).
constexpr std::uint32_t kPeExportFunctionCountOffset = 0x14;
constexpr std::uint32_t kPeExportNameCountOffset = 0x18;
constexpr std::uint32_t kPeExportFunctionsOffset = 0x1C;
constexpr std::uint32_t kPeExportNamesOffset = 0x20;
constexpr std::uint32_t kPeExportOrdinalsOffset = 0x24;
constexpr std::uint32_t kPeExportDirectorySize = 0x28;

constexpr std::uint32_t kImportThunkSize = 16;

}  // namespace

std::span<const std::uint8_t> XexModule::ImageBytes(std::uint64_t address,
                                                    std::uint64_t size) const {
  const std::uint64_t image_end = std::uint64_t{base_address_} + ImageSize64();
  if (size == 0 || address < base_address_ || address > image_end ||
      size > image_end - address) {
    return {};
  }
  return memory_->View(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size));
}

bool XexModule::SetupImports() {
  if (!FindOptHeader(xex_header_mem_, xex2_key_import_directory)) {
    return true;
  }
  std::optional<xex2_import_directory> directory = ReadImportDirectory(xex_header_mem_);
  if (!directory) {
    QEL_LOG_ERROR(log::core(), "XEX import directory of {} cannot be bound", name_);
    return false;
  }
  for (const xex2_import_library& library : directory->libraries) {
    if (!SetupLibraryImports(library.name, library)) {
      return false;
    }
  }
  return true;
}

bool XexModule::SetupLibraryImports(std::string_view name, const xex2_import_library& library) {
  ImportLibrary import_library;
  try {
    import_library.name = string::utf8_find_base_name_from_path(name, '\\');
  } catch (const std::exception& e) {
    QEL_LOG_ERROR(log::core(), "XEX import library name is not valid UTF-8 ({})", e.what());
    return false;
  }
  import_library.id = library.id;
  import_library.version = library.version;
  import_library.min_version = library.min_version;

  ExportResolver* resolver = export_resolver();
  const std::uint64_t image_end = std::uint64_t{base_address_} + ImageSize64();
  std::map<std::uint32_t, ImportLibraryFn> imports;  // ascending by ordinal
  for (const std::uint32_t address : library.import_addresses) {
    if (address == 0) {
      continue;
    }
    // The records lie inside the image; a slot elsewhere would let the image
    // write over guest memory that is not its own.
    std::span<std::uint8_t> record;
    if (address >= base_address_ && std::uint64_t{address} + 4 <= image_end) {
      record = memory_->Translate(address, 4);
    }
    if (record.empty()) {
      QEL_LOG_ERROR(log::core(),
                    "XEX import library {} names an import record at {:08X}, outside the image "
                    "at {:08X}-{:08X}",
                    import_library.name, address, base_address_, image_end);
      return false;
    }
    const std::uint32_t value = LoadBigEndian<std::uint32_t>(record.data());
    const std::uint32_t ordinal = value & 0xFFFF;
    ImportLibraryFn& import = imports[ordinal];
    import.ordinal = ordinal;

    if (value <= kImportKindVariableMax) {
      import.value_address = address;
      if (resolver == nullptr) {
        continue;
      }
      const Export* row =
          resolver->GetExportByOrdinal(import_library.name, static_cast<std::uint16_t>(ordinal));
      if (row == nullptr || row->type != Export::Type::kVariable) {
        continue;
      }
      const char* export_name = row->name;
      if (row->is_implemented() && row->variable_ptr != 0) {
        StoreBigEndian<std::uint32_t>(record.data(), row->variable_ptr);
        QEL_LOG_DEBUG(log::core(), "Patched variable import {}:{:#x} ({}) -> {:#x}",
                      import_library.name, ordinal, export_name, row->variable_ptr);
      } else {
        // A guest read of it gives a recognisable bad address rather than
        // the raw import record.
        StoreBigEndian<std::uint32_t>(
            record.data(),
            kUnimplementedVariableMarker | ((std::uint32_t{row->ordinal} & 0xFFF) << 16));
        QEL_LOG_WARN(log::core(), "Variable import {}:{:#x} ({}) not implemented",
                     import_library.name, ordinal, export_name);
      }
    } else if ((value >> 24) == kImportKindThunk) {
      import.thunk_address = address;
    }
  }

  import_library.imports.reserve(imports.size());
  for (const auto& [ordinal, import] : imports) {
    import_library.imports.push_back(import);
  }
  QEL_LOG_DEBUG(log::core(), "created symbols for import library {} with {} imports",
                import_library.name, import_library.imports.size());
  import_libs_.push_back(std::move(import_library));
  return true;
}

void XexModule::PopulateBinaryData() {
  binary_sections_.clear();
  binary_symbols_.clear();
  for (const PESection& section : pe_sections_) {
    BinarySection binary;
    binary.name = section.name;  // up to its NUL
    binary.address = section.address;
    binary.size = section.size;
    binary.host_data = memory_->HostPointer(section.address);
    binary.executable = (section.flags & kSectionExecutable) != 0;
    binary.writable = (section.flags & kSectionWritable) != 0;
    binary_sections_.push_back(std::move(binary));
  }
  for (const ImportLibrary& library : import_libs_) {
    for (const ImportLibraryFn& import : library.imports) {
      AddBinarySymbol(BinarySymbol{fmt::format("{}@{}", library.name, import.ordinal),
                                   import.thunk_address, kImportThunkSize,
                                   SymbolType::kSymbolImport});
    }
  }
}

std::optional<std::uint64_t> XexModule::PeExportDirectoryAddress() const {
  std::optional<std::uint32_t> record = FindOptHeaderRecord(xex_header_mem_, xex2_key_pe_exports, 4);
  if (!record) return std::nullopt;
  return std::uint64_t{base_address_} +
         LoadBigEndian<std::uint32_t>(xex_header_mem_.data() + *record);
}

std::span<const std::uint8_t> XexModule::PeExportDirectory(
    std::optional<std::uint64_t> address) const {
  if (!address) return {};
  std::span<const std::uint8_t> directory = ImageBytes(*address, kPeExportDirectorySize);
  if (directory.empty()) {
    QEL_LOG_ERROR(log::core(), "XEX PE export directory at {:#x} lies outside the image of {}",
                  *address, name_);
  }
  return directory;
}

std::uint32_t XexModule::GetProcAddress(std::uint16_t ordinal) const {
  const std::uint32_t table_address = security_info_.export_table_address;
  if (table_address != 0) {
    std::span<const std::uint8_t> table = ImageBytes(table_address, kExportTableEntriesOffset);
    if (table.empty()) {
      QEL_LOG_ERROR(log::core(), "XEX export table at {:08X} lies outside the image of {}",
                    table_address, name_);
      return 0;
    }
    const std::uint32_t high = LoadBigEndian<std::uint32_t>(table.data() + kExportTableHighOffset);
    const std::uint32_t count = LoadBigEndian<std::uint32_t>(table.data() + kExportTableCountOffset);
    const std::uint32_t base_ordinal =
        LoadBigEndian<std::uint32_t>(table.data() + kExportTableBaseOrdinalOffset);
    const auto index = static_cast<std::uint16_t>(ordinal - base_ordinal);
    if (index >= count) {
      QEL_LOG_ERROR(log::core(), "GetProcAddress({:03X}): ordinal out of bounds", index);
      return 0;
    }
    std::span<const std::uint8_t> entry =
        ImageBytes(std::uint64_t{table_address} + kExportTableEntriesOffset + 4 * index, 4);
    if (entry.empty()) {
      QEL_LOG_ERROR(log::core(), "XEX export table at {:08X} has no entry {} inside the image",
                    table_address, index);
      return 0;
    }
    return (high << 16) + LoadBigEndian<std::uint32_t>(entry.data());
  }

  const std::optional<std::uint64_t> directory_address = PeExportDirectoryAddress();
  std::span<const std::uint8_t> directory = PeExportDirectory(directory_address);
  if (directory.empty()) return 0;
  if (ordinal >= LoadLittle32(directory.data() + kPeExportFunctionCountOffset)) {
    return 0;
  }
  std::span<const std::uint8_t> function = ImageBytes(
      *directory_address + LoadLittle32(directory.data() + kPeExportFunctionsOffset) + 4 * ordinal,
      4);
  if (function.empty()) {
    QEL_LOG_ERROR(log::core(), "XEX PE export {} of {} lies outside the image", ordinal, name_);
    return 0;
  }
  return LoadLittle32(function.data()) + base_address_;
}

std::uint32_t XexModule::GetProcAddress(std::string_view name) const {
  const std::optional<std::uint64_t> directory_address = PeExportDirectoryAddress();
  std::span<const std::uint8_t> directory = PeExportDirectory(directory_address);
  if (directory.empty()) return 0;
  const std::uint32_t function_count =
      LoadLittle32(directory.data() + kPeExportFunctionCountOffset);
  const std::uint32_t name_count = LoadLittle32(directory.data() + kPeExportNameCountOffset);
  const std::uint64_t functions =
      *directory_address + LoadLittle32(directory.data() + kPeExportFunctionsOffset);
  const std::uint64_t names =
      *directory_address + LoadLittle32(directory.data() + kPeExportNamesOffset);
  const std::uint64_t ordinals =
      *directory_address + LoadLittle32(directory.data() + kPeExportOrdinalsOffset);

  for (std::uint64_t i = 0; i < name_count; ++i) {
    std::span<const std::uint8_t> name_offset = ImageBytes(names + 4 * i, 4);
    if (name_offset.empty()) {
      QEL_LOG_ERROR(log::core(), "XEX PE export name {} of {} lies outside the image", i, name_);
      return 0;
    }
    // The same length and bytes: the asked name and a terminating NUL. A
    // shorter name at the image's very end cannot be read that far and is
    // no match either.
    std::span<const std::uint8_t> text =
        ImageBytes(*directory_address + LoadLittle32(name_offset.data()), name.size() + 1);
    if (text.empty() || text[name.size()] != 0 ||
        !std::equal(name.begin(), name.end(), text.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
      continue;
    }
    std::span<const std::uint8_t> index_bytes = ImageBytes(ordinals + 2 * i, 2);
    if (index_bytes.empty()) {
      QEL_LOG_ERROR(log::core(), "XEX PE export ordinal {} of {} lies outside the image", i,
                    name_);
      return 0;
    }
    const std::uint16_t index = LoadLittle16(index_bytes.data());
    if (index >= function_count) {
      QEL_LOG_ERROR(log::core(), "XEX PE export {} of {} names function {} of {}", name, name_,
                    index, function_count);
      return 0;
    }
    std::span<const std::uint8_t> function = ImageBytes(functions + 4 * std::uint64_t{index}, 4);
    if (function.empty()) {
      QEL_LOG_ERROR(log::core(), "XEX PE export {} of {} lies outside the image", name, name_);
      return 0;
    }
    return LoadLittle32(function.data()) + base_address_;
  }
  return 0;
}

}  // namespace qel::runtime
