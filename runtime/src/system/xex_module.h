#pragma once

// The loader of one XEX image: its header copy, security values and base
// address, the reading of its image data into guest memory (stored, basic
// blocks or LZX) and, for a title update, the application of its delta
// patches to a base image.
//
// The load sequence drives a module in order: ReadHeader, ReadImage, then,
// for a title update, ApplyPatch on the patch module with the base as
// argument. Those steps are what this class holds so far; the module's place
// among the runtime's modules (the loaded-module base, LoadContinue with the
// PE headers, import binding, protection and symbols, Unload) joins it with
// the kernel state and the module objects.
//
// Guest memory is reached only through the ImageMemory given at construction,
// which outlives the module. A module is loaded on one thread before it is
// shared, and only read afterwards; the class takes no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "system/util/xex2_info.h"

namespace qel::runtime {

class ImageMemory;

class XexModule {
 public:
  explicit XexModule(ImageMemory* memory);
  ~XexModule();
  XexModule(const XexModule&) = delete;
  XexModule& operator=(const XexModule&) = delete;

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
  // whole file the header was taken from. Results:
  //   0 the image is in guest memory (or the patch data kept);
  //   1 no usable file-format record; basic blocks: allocation failed, or a
  //     block reads past the file or writes past the image;
  //   2 unknown compression kind; stored image: allocation failed; LZX: a
  //     block's SHA-1 digest differs from its reference, or a block or chunk
  //     runs past its bounds;
  //   3 base address 0 or no "MZ" signature at the base after reading; LZX:
  //     allocation failed;
  //   other: the error code of the LZX decoder.
  // The allocated image range is not released on failure.
  int ReadImage(const std::uint8_t* data, std::size_t size);

  // Called on a patch module: rewrites `base`'s header copy and its image in
  // guest memory. The base must have been read and not yet finished. Results:
  //   0 applied;
  //   1 this module is not a usable patch image (no patch flag, no
  //     delta-patch descriptor or no block-chain format record) or has no base;
  //   2, 3, 4, 5 the header move falls outside the base header (2 source
  //     offset, 3 source size, 4 target offset or a patched header too small
  //     or too large to be one, 5 no room after the target);
  //   6 the grown image range could not be allocated;
  //   7 the image move falls outside the image;
  //   9 an image delta block's SHA-1 digest differs from its reference, or the
  //     block runs past the patch data;
  //   other: the LZX decoder's error code, or 8 for a delta record outside the
  //     buffer it patches or a patched header that no longer holds its
  //     directory, security block and page runs.
  // Results 1 to 5 of the checks above leave the base unchanged. The decoder's
  // codes may be as small; they come after the header copy or the image has
  // changed, with the error line "XEX header patch application failed" or
  // "XEX patch application failed". After any such later failure the header
  // copy and image may be partly patched and the base is to be discarded. A
  // base identity digest that differs from the descriptor's is only a warning.
  int ApplyPatch(XexModule* base);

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

  std::span<const std::uint8_t> xex_header() const { return xex_header_mem_; }
  const std::vector<std::uint8_t>& patch_data() const { return patch_data_; }
  std::uint32_t module_flags() const;
  bool is_patch() const { return (module_flags() & xex2::kModuleFlagsPatch) != 0; }
  bool is_executable() const { return (module_flags() & xex2::kModuleFlagTitle) != 0; }

  std::uint32_t base_address() const { return base_address_; }
  // Sum of the page runs' page counts times the page size of the heap that
  // holds the base address; 0 without runs; 0xFFFFFFFF when it exceeds 32 bits.
  std::uint32_t image_size() const;

  const xex2_security_info& security_info() const { return security_info_; }
  std::uint32_t security_layout() const { return security_info_.layout; }
  std::uint32_t security_image_size() const { return security_info_.image_size; }
  std::uint32_t load_address() const { return security_info_.load_address; }
  std::uint32_t export_table_address() const { return security_info_.export_table_address; }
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

  int ReadImageUncompressed(const std::uint8_t* data, std::size_t size);
  int ReadImageBasicCompressed(const std::uint8_t* data, std::size_t size,
                               const xex2_format_record& format);
  int ReadImageCompressed(const std::uint8_t* data, std::size_t size,
                          const xex2_format_record& format);

  ImageMemory* memory_;
  std::vector<std::uint8_t> xex_header_mem_;  // the first header-size bytes of the file
  std::vector<std::uint8_t> patch_data_;      // a patch image's data after its header
  std::uint32_t base_address_ = 0;
  xex2_security_info security_info_{};  // layout 0 until a header is taken
};

}  // namespace qel::runtime
