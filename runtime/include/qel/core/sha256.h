#pragma once

// SHA-256 digests (FIPS 180-4) as the 64-character lower-case hexadecimal
// text in which digests are compared and logged. Independent of the guest's
// XeCrypt hash exports. Reentrant.

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::crypto {

// The digest of the text's bytes.
std::string sha256(std::string_view data);
// The digest of the file's bytes, read in binary; an empty text when the file
// cannot be opened or a read fails part-way (never the digest of a truncated
// read). The file is streamed, not held in memory.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace qel::crypto
