#pragma once

// The loader of one XEX image and the loaded-image interface (Module) through
// which the runtime sees it once it lies in guest memory: its header copy,
// security values, base address and code range, PE sections, bound import
// libraries, and its exports by ordinal and by name.
//
// The user-module layer drives a load in three calls: Load (header intake and
// image data into guest memory, or kept as patch data for a title update),
// optionally ApplyPatch on a patch module with the base as argument, then
// LoadContinue (PE headers, the optional image dump, code range, import
// binding, page protection, sections and symbols). Unload releases the image
// range; the destructor does not.
//
// Only the title image resets the heap it lands in (forgetting whatever an
// earlier load left there); an image loaded beside the title never does, and
// never takes over pages that are already allocated.
//
// Guest memory is reached only through an ImageMemory: the guest heaps of the
// function dispatcher's memory for a module made from the dispatcher and the
// kernel state, or one the caller gives (tests of the reader). Every address
// and size taken from the image is checked before it is used: a corrupt image
// gives a failed step with an error line (in the "loader" category for the
// image data and patch readers), never a fault.
//
// Ownership: the user-module layer owns the module; the dispatcher, the
// kernel state and a given ImageMemory outlive it.
//
// Threads: a module is loaded on one thread before it is shared and only
// read afterwards; the class takes no lock (the heaps take their own).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/system/load_refusal.h"
#include "qel/system/module.h"
#include "qel/system/xex2_info.h"

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::runtime {

class ExportResolver;
class FunctionDispatcher;
class ImageMemory;

class XexModule : public Module {
 public:
  // One import of a bound library: the guest addresses of its variable slot
  // (kind-0 record) and of its thunk (kind-1 record), 0 where it has none.
  struct ImportLibraryFn {
    std::uint32_t ordinal = 0;
    std::uint32_t value_address = 0;
    std::uint32_t thunk_address = 0;
  };
  // A bound import library; imports ascending by ordinal, one per ordinal.
  struct ImportLibrary {
    std::string name;  // "xboxkrnl" for "xboxkrnl.exe"
    std::uint32_t id = 0;
    std::uint32_t version = 0;
    std::uint32_t min_version = 0;
    std::vector<ImportLibraryFn> imports;
  };
  // One section header of the loaded image.
  struct PESection {
    char name[9] = {};             // 8 bytes and a terminating NUL
    std::uint32_t raw_address = 0;  // PointerToRawData
    std::uint32_t raw_size = 0;     // SizeOfRawData
    std::uint32_t address = 0;      // base address + VirtualAddress
    std::uint32_t size = 0;         // VirtualSize
    std::uint32_t flags = 0;        // Characteristics
  };

  // Section characteristics the runtime reads.
  static constexpr std::uint32_t kSectionExecutable = 0x20000000;
  static constexpr std::uint32_t kSectionWritable = 0x80000000;
  // Written over a variable import that the runtime cannot serve, with the
  // export's ordinal (low 12 bits) at bits 16-27.
  static constexpr std::uint32_t kUnimplementedVariableMarker = 0xD000BEEF;
  // The environment variable naming a folder for image dumps.
  static constexpr const char* kDumpDirVariable = "QELGLUE_DUMP_XEX_IMAGE_DIR";

  // Guest memory is the dispatcher's; imports are bound through the export
  // resolver of the runtime that owns the kernel state (none without one).
  XexModule(FunctionDispatcher* function_dispatcher, system::KernelState* kernel_state);
  // A module over `memory` alone: no dispatcher, no kernel state, so no
  // export resolver and every image counts as the title when it is flagged
  // as one.
  explicit XexModule(ImageMemory* memory);
  ~XexModule() override;

  // Header intake and image data (ReadHeader, ReadImage). False for an
  // unknown magic (nothing logged, nothing changed), for a header that does
  // not fit (logged) and for any ReadImage refusal (logged by it).
  bool Load(std::string_view name, std::string_view path, const void* xex_addr,
            std::size_t xex_length);
  // Finishes the load once; later calls return true and change nothing.
  // False when the PE headers are refused, when the page runs leave the heap
  // that holds the image, or when the import directory or an import address
  // lies outside the header or the image; the other steps always complete.
  bool LoadContinue();
  // Releases the image range this module allocated (nothing for a patch
  // image or a module that never allocated one) and empties the header copy.
  // Always true.
  bool Unload();

  // Takes the header of a whole file: the security layout from the magic
  // ("XEX1" 1, "XEX2" 2), a copy of the first header-size bytes, the security
  // values, and the base address (the security block's load address, replaced
  // by xex2_key_image_base when present). False, changing nothing, for an
  // unknown magic (not logged) or, logged, for a file shorter than its stated
  // header size or a header that cannot hold its directory, security block
  // and page runs.
  bool ReadHeader(const std::uint8_t* data, std::size_t size);

  // Puts the image data that follows the header into guest memory at the
  // base address, or keeps it as patch data for a patch image. `data` is the
  // whole file the header was taken from. kNone when the image is in guest
  // memory (or the patch data kept); otherwise the refusal, named in one
  // error line of the "loader" category: a missing file-format record, an
  // unknown compression kind, a failed allocation, a block that reads past
  // the file or writes past the image, an LZX chunk past its block, a block
  // whose SHA-1 digest differs from its reference, an LZX decoder error, a
  // base address of 0 or no "MZ" signature at the base after reading.
  // The allocated image range is not released on failure.
  LoadRefusal ReadImage(const std::uint8_t* data, std::size_t size);

  // Called on a patch module: rewrites `base`'s header copy and its image in
  // guest memory. The base must have been read and not yet finished. kNone
  // when applied; otherwise the refusal, named in one error line of the
  // "loader" category:
  //   kNotAPatch, kNoBaseImage, kNoPatchDescriptor, kNoFormatRecord: this
  //     module is not a usable patch image (no patch flag, no delta-patch
  //     descriptor or no block-chain format record) or has no base;
  //   kHeaderSourceOutside, kHeaderSourceTooLarge, kHeaderTargetOutside,
  //     kNoRoomAfterTarget, kPatchedHeaderSize: the header move falls outside
  //     the base header, or the patched header is too small or too large to
  //     be one;
  //   kDeltaFailed: a delta record outside the buffer it patches, or the
  //     LZX decoder's error (its code in the line);
  //   kPatchedHeaderInvalid: the patched header no longer holds its
  //     directory, security block and page runs;
  //   kImageGrowFailed: the grown image range could not be allocated;
  //   kImageMoveOutside: the image move falls outside the image;
  //   kBlockPastFile, kDigestMismatch: an image delta block runs past the
  //     patch data, or its SHA-1 digest differs from its reference.
  // The refusals up to kPatchedHeaderSize leave the base unchanged. After any
  // later one the header copy and image may be partly patched and the base
  // is to be discarded. A base identity digest that differs from the
  // descriptor's is only a warning.
  LoadRefusal ApplyPatch(XexModule* base);

  // Directory lookup by key: the first entry with the key wins; false for a
  // header without entries or without the key, leaving the slot as it was.
  // Low byte 0x00 stores the 32-bit value (host order) into the first four
  // bytes of the slot; 0x01 stores the address of the entry's value word in
  // the directory; any other stores the header's start plus the value, which
  // must lie inside the header (logged and false otherwise).
  static bool GetOptHeader(std::span<const std::uint8_t> header, xex2_header_keys key,
                           void** out_ptr);
  bool GetOptHeader(xex2_header_keys key, void** out_ptr) const;
  // The value word of a key whose low byte is 0x00 or 0x01 (the entry point,
  // the image base, the stack size, the system flags).
  std::optional<std::uint32_t> GetOptHeaderValue(xex2_header_keys key) const;

  // The header's start plus its security offset; null when the security block
  // does not start inside the header.
  static const std::uint8_t* GetSecurityInfo(std::span<const std::uint8_t> header);

  // Exports. By ordinal: through the security block's export table when it
  // has one (an ordinal outside it is logged), else through the PE export
  // directory of xex2_key_pe_exports. By name: the PE export directory only,
  // names compared exactly. 0 when there is no such export, or (logged) when
  // a table or entry lies outside the image.
  std::uint32_t GetProcAddress(std::uint16_t ordinal) const;
  std::uint32_t GetProcAddress(std::string_view name) const;

  // The first PE section whose name equals `name`, or null.
  const PESection* GetPESection(const char* name) const;

  // Module.
  const std::string& name() const override { return name_; }
  // Module flags bit 0x00000001: a title executable.
  bool is_executable() const override;
  // Inside the code range [code low, code high); false for every address
  // while the range is empty.
  bool ContainsAddress(std::uint32_t address) override;
  std::uint32_t base_address() const override { return base_address_; }
  // Sum of the page runs' page counts times the page size of the heap that
  // holds the base address; 0 without runs; 0xFFFFFFFF when it exceeds 32 bits.
  std::uint32_t image_size() const override;
  // xex2_key_entry_point, 0 when absent.
  std::uint32_t entry_point() const override;
  std::uint32_t export_table_address() const override {
    return security_info_.export_table_address;
  }
  std::uint32_t exception_directory_rva() const override { return exception_directory_rva_; }
  std::uint32_t exception_directory_size() const override { return exception_directory_size_; }
  std::uint32_t exception_directory_address() const override {
    return base_address_ + exception_directory_rva_;
  }
  std::span<const BinarySection> binary_sections() const override { return binary_sections_; }
  // The first section whose name has the same length and bytes.
  const BinarySection* FindSectionByName(std::string_view name) const override;
  std::span<const BinarySymbol> binary_symbols() const override { return binary_symbols_; }

  const std::string& path() const { return path_; }
  bool loaded() const { return loaded_; }
  bool load_finished() const { return finished_load_; }
  std::uint32_t code_low() const { return low_address_; }
  std::uint32_t code_high() const { return high_address_; }
  const std::vector<ImportLibrary>& import_libraries() const { return import_libs_; }
  const std::vector<PESection>& pe_sections() const { return pe_sections_; }

  std::span<const std::uint8_t> xex_header() const { return xex_header_mem_; }
  const std::vector<std::uint8_t>& patch_data() const { return patch_data_; }
  std::uint32_t module_flags() const;
  bool is_patch() const { return (module_flags() & xex2::kModuleFlagsPatch) != 0; }

  const xex2_security_info& security_info() const { return security_info_; }
  std::uint32_t security_layout() const { return security_info_.layout; }
  std::uint32_t security_image_size() const { return security_info_.image_size; }
  std::uint32_t load_address() const { return security_info_.load_address; }
  std::uint32_t page_run_count() const { return security_info_.page_run_count; }
  xex2_page_run page_run(std::uint32_t index) const;
  // The security block's 256-byte block that identifies the image to patches.
  std::span<const std::uint8_t> identity_block() const;

 private:
  // Re-reads the security values from the header copy by the current layout;
  // false (logged) when the copy no longer holds its directory, security block
  // and page runs. The base address is not touched.
  bool ReadSecurityInfo();
  std::uint64_t ImageSize64() const;
  // The title image may reset its heap: flagged as a title executable, and
  // no executable module is loaded yet.
  bool IsTitleImage() const;
  // AllocFixed of the image range at the base address; notes that this
  // module holds the allocation.
  bool AllocateImage(std::uint32_t size);
  // Allocates the image range and zeroes it into `image`; the refusal, with
  // an error line naming `logged_end`, when it cannot be had.
  LoadRefusal AllocateZeroedImage(std::uint64_t logged_end, std::span<std::uint8_t>* image);

  LoadRefusal ReadImageUncompressed(const std::uint8_t* data, std::size_t size);
  LoadRefusal ReadImageBasicCompressed(const std::uint8_t* data, std::size_t size,
                                       const xex2_format_record& format);
  LoadRefusal ReadImageCompressed(const std::uint8_t* data, std::size_t size,
                                  const xex2_format_record& format);

  // 0 on success, 1 on failure.
  int ReadPEHeaders();
  void MaybeDumpLoadedXexImage();
  // Binds the libraries of the import directory; false (logged) for a
  // directory or an import address that does not fit.
  bool SetupImports();
  bool SetupLibraryImports(std::string_view name, const xex2_import_library& library);
  void PopulateBinaryData();
  ExportResolver* export_resolver() const;
  // The bytes of [address, address + size) when they lie inside the image
  // and in readable guest memory; empty otherwise.
  std::span<const std::uint8_t> ImageBytes(std::uint64_t address, std::uint64_t size) const;
  // The PE export directory named by the optional header: its address (none
  // without the header) and its bytes (empty, with an error line, outside the
  // image).
  std::optional<std::uint64_t> PeExportDirectoryAddress() const;
  std::span<const std::uint8_t> PeExportDirectory(std::optional<std::uint64_t> address) const;

  system::KernelState* kernel_state_ = nullptr;     // not owned
  std::unique_ptr<ImageMemory> own_memory_;          // over the dispatcher's memory
  ImageMemory* memory_ = nullptr;                    // own_memory_ or the caller's
  std::string name_;
  std::string path_;
  std::vector<std::uint8_t> xex_header_mem_;  // the first header-size bytes of the file
  std::vector<std::uint8_t> patch_data_;      // a patch image's data after its header
  std::vector<ImportLibrary> import_libs_;
  std::vector<PESection> pe_sections_;
  bool loaded_ = false;
  bool finished_load_ = false;
  bool image_allocated_ = false;  // this module allocated the range at the base
  std::uint32_t base_address_ = 0;
  std::uint32_t low_address_ = 0;
  std::uint32_t high_address_ = 0;
  std::uint32_t exception_directory_rva_ = 0;
  std::uint32_t exception_directory_size_ = 0;
  xex2_security_info security_info_{};  // layout 0 until a header is taken
};

}  // namespace qel::runtime
