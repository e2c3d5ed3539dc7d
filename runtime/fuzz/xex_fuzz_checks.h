/*
 * Runs the header readers over bytes that may be malformed and passes each bound on their results
 * to Require. CheckXexRecords needs only a span, so it can run on a bare header.
 * CheckXexModuleHeader first compares the module's pointers with its own header span, then hands
 * that same span to CheckXexRecords. A call whose result is dropped tests only that the reader
 * gets through the input.
 */
#pragma once

// Checks shared by the executable-image targets: every reader of the XEX
// header area run over a header, with the guarantee each gives (a record it
// hands out lies inside the header it was read from).

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "qel/system/xex2_info.h"
#include "system/xex/xex_module.h"

namespace qel::fuzz {

// Testing offset first keeps size - offset from wrapping, and offset + length is never formed,
// since two large values could wrap to a small sum. With size 100 and offset 96, length 4 fits and
// 5 does not; offset 100 passes only with length 0.
inline bool Inside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

// Every record reader over `header` (a module's header copy).
inline void CheckXexRecords(std::span<const std::uint8_t> header) {
  using namespace qel::runtime;
  // An empty result is accepted here and for the optional records below; only a record handed out
  // is held to its bounds.
  if (auto directory = ReadImportDirectory(header)) {
    Require(directory->names.size() <= xex2::kMaxImportNames, "more import names than allowed");
    for (const xex2_import_library& library : directory->libraries) {
      Require(Inside(library.record_offset,
                     xex2::kImportLibraryFixedSize + 4 * library.import_addresses.size(),
                     header.size()),
              "an import library record lies outside the header");
      // Only the low byte selects the name: 0x0102 picks index 2, so at least three names must
      // have been read.
      Require((library.name_index & 0xFF) < directory->names.size(),
              "an import library names a library that was not read");
    }
  }
  if (auto resources = ReadResources(header)) {
    for (const xex2_resource_entry& entry : *resources) {
      Require(entry.name.size() <= 8, "a resource name is longer than its field");
    }
  }
  ReadTlsRecord(header);
  ReadExecutionTitleId(header);
  if (auto descriptor = ReadPatchDescriptor(header)) {
    Require(Inside(descriptor->header_delta_offset, descriptor->header_delta_length, header.size()),
            "a patch descriptor's header delta lies outside the header");
    FormatXexVersion(descriptor->base_version);
    FormatXexVersion(descriptor->new_version);
  }
  for (bool patch : {false, true}) {
    if (auto format = ReadFormatRecord(header, patch)) {
      Require(format->record_size <= header.size(), "a format record is larger than the header");
      // With record_size already held to the header's size, this bounds the blocks by the header
      // too.
      Require(format->basic_blocks.size() * xex2::kBasicBlockSize <= format->record_size,
              "more basic blocks than the format record holds");
    }
  }
}

// A module that took a header: its lookups answer from inside the copy.
inline void CheckXexModuleHeader(const runtime::XexModule& module) {
  using namespace qel::runtime;
  std::span<const std::uint8_t> header = module.xex_header();
  const std::uint8_t* begin = header.data();
  for (xex2_header_keys key :
       {xex2_key_resources, xex2_key_format_record, xex2_key_patch_descriptor, xex2_key_entry_point,
        xex2_key_image_base, xex2_key_import_directory, xex2_key_tls_record, xex2_key_stack_size,
        xex2_key_system_flags, xex2_key_execution_record, xex2_key_pe_exports}) {
    void* slot = nullptr;
    // A key with low byte 0x00 skips the range check, as its slot is not treated as a pointer into
    // the copy.
    if (module.GetOptHeader(key, &slot) && (key & 0xFF) != 0x00) {
      const auto* at = static_cast<const std::uint8_t*>(slot);
      Require(at >= begin && at < begin + header.size(),
              "an optional header points outside the header copy");
    }
    module.GetOptHeaderValue(key);
  }
  const std::uint8_t* security = XexModule::GetSecurityInfo(header);
  Require(security != nullptr && security >= begin && security < begin + header.size(),
          "a module's security block lies outside its header copy");
  std::span<const std::uint8_t> identity = module.identity_block();
  // The end may equal the header's end, being one past the last byte; a start may not.
  Require(identity.size() == xex2::kIdentityBlockSize && identity.data() >= begin &&
              identity.data() + identity.size() <= begin + header.size(),
          "a module's identity block lies outside its header copy");
  for (std::uint32_t i = 0; i < module.page_run_count(); ++i) module.page_run(i);
  module.image_size();
  module.is_patch();
  module.is_executable();
  CheckXexRecords(header);
}

}  // namespace qel::fuzz
