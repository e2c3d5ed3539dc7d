/*
 * Keeps one guest shader's microcode in host byte order together with the translations made from
 * it, one per modification value. The constructor copies the words and swaps them if they come in
 * big-endian; GetOrCreateTranslation then builds translations on demand, stores them in a map and
 * remembers the last one returned. That shortcut has to be reset whenever its entry is removed.
 * The dump methods write microcode and valid translations to files named after the hash, the
 * modification and the stage. GetInterpolatorInputMask combines the register use found by the
 * analysis with two register values.
 */
#include "qel/graphics/shader.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"

namespace qel::graphics {

namespace {

const char* StageExtension(xenos::ShaderType type) {
  return type == xenos::ShaderType::kPixel ? "frag" : "vert";
}

// Makes the dump folder absolute and creates it. A folder that cannot be
// prepared is logged; the file opens that follow then fail and are skipped.
std::filesystem::path PrepareDumpFolder(const std::filesystem::path& base_path) {
  if (base_path.empty()) {
    // An empty path stays empty, so the file names appended to it are relative to the current
    // directory.
    return base_path;
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(base_path, error);
  if (error) {
    QEL_LOG_WARN(qel::log::gpu(), "Shader dump folder {} cannot be made absolute: {}",
                 base_path.string(), error.message());
    return base_path;
  }
  std::filesystem::create_directories(absolute, error);
  if (error) {
    QEL_LOG_WARN(qel::log::gpu(), "Shader dump folder {} cannot be created: {}", absolute.string(),
                 error.message());
  }
  return absolute;
}

void WriteDumpFile(const std::filesystem::path& path, const char* mode, const void* data,
                   std::size_t size) {
  std::FILE* file = qel::filesystem::OpenFile(path, mode);
  if (!file) {
    return;
  }
  // A size of zero still creates or truncates the file; only the write is skipped, as data may be
  // null for an empty vector.
  if (size) {
    std::fwrite(data, 1, size, file);
  }
  std::fclose(file);
}

}  // namespace

Shader::Shader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
               const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
               std::endian ucode_source_endian)
    : shader_type_(shader_type), ucode_data_hash_(ucode_data_hash) {
  ucode_data_.resize(ucode_dword_count);
  // With no words to copy, ucode_dwords is not touched and may be null.
  if (!ucode_dword_count) {
    return;
  }
  if (ucode_source_endian == std::endian::big) {
    // Or-ing the addresses tests both at once: the low five bits are zero only if source and
    // destination are each 32-byte aligned. 0x1000 | 0x2010 leaves 0x10, so the unaligned copy
    // runs.
    std::uintptr_t alignment_bits = reinterpret_cast<std::uintptr_t>(ucode_dwords) |
                                    reinterpret_cast<std::uintptr_t>(ucode_data_.data());
    if ((alignment_bits & 31) == 0) {
      qel::memory::copy_and_swap_32_aligned(ucode_data_.data(), ucode_dwords, ucode_dword_count);
    } else {
      qel::memory::copy_and_swap_32_unaligned(ucode_data_.data(), ucode_dwords, ucode_dword_count);
    }
  } else {
    std::copy(ucode_dwords, ucode_dwords + ucode_dword_count, ucode_data_.begin());
  }
}

Shader::~Shader() {
  // Translations may refer to the shader from their destructors.
  last_translation_ = nullptr;
  // Clearing in the body destroys the translations while the shader's other members still exist.
  translations_.clear();
}

Shader::Translation* Shader::GetOrCreateTranslation(std::uint64_t modification, bool* is_new) {
  // The null check is needed because a reset clears only the pointer and leaves
  // last_translation_modification_ at its old value.
  if (last_translation_ && last_translation_modification_ == modification) {
    if (is_new) {
      *is_new = false;
    }
    return last_translation_;
  }
  Translation* translation;
  auto it = translations_.find(modification);
  if (it != translations_.end()) {
    if (is_new) {
      *is_new = false;
    }
    translation = it->second.get();
  } else {
    translation = CreateTranslationInstance(modification);
    // The map owns the translation. The cached and returned pointers only borrow it and end with
    // DestroyTranslation or the shader.
    translations_.emplace(modification, std::unique_ptr<Translation>(translation));
    if (is_new) {
      *is_new = true;
    }
  }
  last_translation_modification_ = modification;
  last_translation_ = translation;
  return translation;
}

// Pure lookup: creates nothing, leaves the cached last translation alone and returns null for an
// unknown modification.
Shader::Translation* Shader::GetTranslation(std::uint64_t modification) const {
  auto it = translations_.find(modification);
  return it != translations_.end() ? it->second.get() : nullptr;
}

void Shader::DestroyTranslation(std::uint64_t modification) {
  // Without this, the next GetOrCreateTranslation with the same modification would return the
  // destroyed object.
  if (modification == last_translation_modification_) last_translation_ = nullptr;
  translations_.erase(modification);
}

Shader::Translation* Shader::CreateTranslationInstance(std::uint64_t modification) {
  return new Translation(*this, modification);
}

std::pair<std::filesystem::path, std::filesystem::path> Shader::DumpUcode(
    const std::filesystem::path& base_path) const {
  std::filesystem::path folder = PrepareDumpFolder(base_path);
  const char* extension = StageExtension(shader_type_);

  std::filesystem::path binary_path =
      folder / fmt::format("shader_{:016X}.ucode.bin.{}", ucode_data_hash_, extension);
  // Host order, four bytes per word, as the shader holds them.
  WriteDumpFile(binary_path, "wb", ucode_data_.data(), ucode_data_.size() * sizeof(std::uint32_t));

  std::filesystem::path text_path;
  // Until the analysis has run there is no disassembly, and the returned text path stays empty.
  if (is_ucode_analyzed_) {
    text_path = folder / fmt::format("shader_{:016X}.ucode.{}", ucode_data_hash_, extension);
    WriteDumpFile(text_path, "w", ucode_disassembly_.data(), ucode_disassembly_.size());
  }
  return {binary_path, text_path};
}

std::string Shader::Translation::GetTranslatedBinaryString() const {
  return std::string(reinterpret_cast<const char*>(translated_binary_.data()),
                     translated_binary_.size());
}

std::pair<std::filesystem::path, std::filesystem::path> Shader::Translation::Dump(
    const std::filesystem::path& base_path, const char* path_prefix) const {
  if (!is_valid_) {
    return {};
  }
  std::filesystem::path folder = PrepareDumpFolder(base_path);
  const char* extension = StageExtension(shader_.type());
  std::string_view prefix = path_prefix ? path_prefix : "";

  std::filesystem::path binary_path =
      folder / fmt::format("shader_{:016X}_{:016X}.{}.bin.{}", shader_.ucode_data_hash(),
                           modification_, prefix, extension);
  WriteDumpFile(binary_path, "wb", translated_binary_.data(), translated_binary_.size());

  std::filesystem::path text_path;
  if (!host_disassembly_.empty()) {
    text_path = folder / fmt::format("shader_{:016X}_{:016X}.{}.{}", shader_.ucode_data_hash(),
                                     modification_, prefix, extension);
    WriteDumpFile(text_path, "w", host_disassembly_.data(), host_disassembly_.size());
  }
  return {binary_path, text_path};
}

// Returns one bit per interpolator the shader may read, less the one taken by the generated
// parameters, whose index goes to the out parameter (0xFFFFFFFF if none). Needs the analysis
// results. With a static bound of 3 and the parameters enabled at index 1, the mask 0b111 becomes
// 0b101 and the out value is 1.
std::uint32_t Shader::GetInterpolatorInputMask(std::uint32_t sq_program_cntl,
                                               std::uint32_t sq_context_misc,
                                               std::uint32_t& param_gen_interpolator_out) const {
  std::uint32_t count = register_static_address_bound_;
  if (uses_register_dynamic_addressing_) {
    // SQ_PROGRAM_CNTL PS_NUM_REG: the registers the pixel shader may address.
    count = std::max(count, ((sq_program_cntl >> 8) & 0x3F) + 1);
  }
  // Dynamic addressing can raise count to 64; the cap keeps the shift below in range and the mask
  // within 16 bits.
  count = std::min(count, 16u);
  std::uint32_t mask = (1u << count) - 1;
  // SQ_PROGRAM_CNTL PARAM_GEN and SQ_CONTEXT_MISC PARAM_GEN_POS.
  std::uint32_t param_gen_interpolator = (sq_context_misc >> 8) & 0xFF;
  if ((sq_program_cntl & (1u << 18)) && param_gen_interpolator < count) {
    mask &= ~(1u << param_gen_interpolator);
    param_gen_interpolator_out = param_gen_interpolator;
  } else {
    param_gen_interpolator_out = 0xFFFFFFFFu;
  }
  return mask;
}

}  // namespace qel::graphics
