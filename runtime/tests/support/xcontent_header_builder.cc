/*
 * Writes a package header into a sparse file: zeros first, then fields at fixed offsets, with the
 * volume type choosing between two layouts.
 */
#include "qel_test/xcontent_header_builder.h"

#include <algorithm>

namespace qel::test {

void WriteXContentHeader(SparseFile& file, const XContentHeaderFields& fields) {
  file.Fill(0, kXContentHeaderSize, 0);
  std::string magic = fields.magic;
  // Cuts or pads the magic to exactly four bytes.
  magic.resize(4, '\0');
  file.Write(0x0000, magic);
  file.Write(0x022C, fields.license_area);
  file.WriteBE32(0x0340, fields.header_size);
  file.WriteBE32(0x0344, fields.content_type);
  file.WriteBE32(0x0348, fields.metadata_version);
  file.WriteBE32(0x0360, fields.title_id);
  // Both layouts use offset 0x0395, with different widths and byte orders, so only one may be
  // written.
  if (fields.volume_type == 1) {
    file.WriteU8(0x0391, fields.svod_features);
    file.WriteLE24(0x0395, fields.svod_start_data_block);
  } else {
    file.WriteU8(0x037B, fields.stfs_flags);
    file.WriteLE16(0x037C, fields.stfs_file_table_block_count);
    file.WriteLE24(0x037E, fields.stfs_file_table_block_number);
    file.WriteBE32(0x0395, fields.stfs_total_block_count);
    file.WriteBE32(0x0399, fields.stfs_free_block_count);
  }
  file.WriteBE32(0x039D, fields.data_file_count);
  file.WriteBE32(0x03A9, fields.volume_type);
  for (std::size_t i = 0; i < fields.display_names.size() && i < 12; ++i) {
    // Names 0 to 8 step from 0x0411; name 9 starts a second run at 0x541A.
    const std::uint64_t slot = i < 9 ? 0x0411 + i * 0x100 : 0x541A + (i - 9) * 0x100;
    const std::u16string& name = fields.display_names[i];
    // 128 two-byte units fill a 0x100 slot completely.
    for (std::size_t c = 0; c < name.size() && c < 128; ++c) {
      file.WriteBE16(slot + c * 2, static_cast<std::uint16_t>(name[c]));
    }
  }
}

}  // namespace qel::test
