// The Direct3D 12 ownership transfer pixel shaders: every valid key's
// container converts with libvkd3d-shader into SPIR-V that SPIRV-Tools
// accepts, and declares exactly the views, constants and signatures of its
// root signature.

// vkd3d_shader.h uses size_t without its header.
#include <cstddef>
#include <cstdint>

#include <vkd3d_shader.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphics/d3d12/render_target_cache_transfer_shaders.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/spirv_check.h"

namespace qel::graphics::d3d12 {
namespace {

// All sixteen values are valid colour formats, while a depth format is 0 or 1.
// InvalidKeysBuildNothing relies on the same limits when it expects depth format 2 or 3 to be
// refused.
constexpr std::uint32_t kColorFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint32_t kDepthFormats[] = {0, 1};

// Modes 2, 3, 5 and 7 fall through to a depth source. A new mode that reads colour must be added
// here by hand, because the kind of source is not taken from kTransferModes as the kind of output
// is.
bool ModeReadsColor(std::uint32_t mode) { return mode == 0 || mode == 1 || mode == 4 || mode == 6; }

// Lists the keys with the mode as the slowest changing field and the host depth form as the
// fastest. The command line test steps through this order, so changing it changes which keys are
// sampled there.
std::vector<TransferShaderKey> AllValidKeys() {
  std::vector<TransferShaderKey> keys;
  for (std::uint32_t mode = 0; mode < kTransferModeCount; ++mode) {
    const bool color_source = ModeReadsColor(mode);
    const bool color_dest = kTransferModes[mode].output == TransferOutput::kColor;
    std::vector<std::uint32_t> sources, dests;
    if (color_source) {
      sources.assign(std::begin(kColorFormats), std::end(kColorFormats));
    } else {
      sources.assign(std::begin(kDepthFormats), std::end(kDepthFormats));
    }
    if (color_dest) {
      dests.assign(std::begin(kColorFormats), std::end(kColorFormats));
    } else {
      dests.assign(std::begin(kDepthFormats), std::end(kDepthFormats));
    }
    // Modes without host depth make a single pass through the innermost loop with the host fields
    // untouched. Setting them would make the key invalid, and extra passes would add duplicates.
    const bool host_depth = mode == 6 || mode == 7;
    for (std::uint32_t dest_samples = 0; dest_samples < 3; ++dest_samples) {
      for (std::uint32_t source_samples = 0; source_samples < 3; ++source_samples) {
        for (std::uint32_t source : sources) {
          for (std::uint32_t dest : dests) {
            // Host depth: a render target of each sample count, or the
            // destination's stored copy.
            for (std::uint32_t host = 0; host < (host_depth ? 4u : 1u); ++host) {
              TransferShaderKey key;
              key.mode = mode;
              key.dest_msaa_samples = dest_samples;
              key.source_msaa_samples = source_samples;
              key.source_format = source;
              key.dest_format = dest;
              if (host_depth) {
                // Passes 0 to 2 are the sample field of a separate host depth target and pass 3 is
                // the stored copy. The sample field is left alone for the copy, as a copy with its
                // own sample count is an invalid key.
                if (host == 3) {
                  key.host_depth_is_dest_copy = 1;
                } else {
                  key.host_depth_msaa_samples = host;
                }
              }
              keys.push_back(key);
            }
          }
        }
      }
    }
  }
  return keys;
}

// Returns the SPIR-V bytes, or an empty vector if conversion fails. messages_out can hold warnings
// after a success too, so callers should test the bytes first.
std::vector<std::uint8_t> ToSpirv(const std::vector<std::uint32_t>& container,
                                  std::string& messages_out) {
  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  // The container is kept in 32-bit words but the library expects a size in bytes.
  info.source = {container.data(), container.size() * sizeof(std::uint32_t)};
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
  info.log_level = VKD3D_SHADER_LOG_WARNING;
  // Starts out zeroed so that the release at the end gets a null pointer if a failed compile
  // stores no code.
  vkd3d_shader_code spirv = {};
  char* messages = nullptr;
  const int result = vkd3d_shader_compile(&info, &spirv, &messages);
  // Copied into the string before the library's buffer is freed on the next line.
  messages_out = messages ? messages : "";
  vkd3d_shader_free_messages(messages);
  std::vector<std::uint8_t> bytes;
  // Negative results are errors. The code is copied out because its buffer is freed before the
  // return.
  if (result >= 0) {
    const auto* begin = static_cast<const std::uint8_t*>(spirv.code);
    bytes.assign(begin, begin + spirv.size);
  } else {
    // Guarantees some text on failure even if the library gave none. The caller treats an empty
    // string as success, so a silent failure would otherwise pass.
    messages_out += "vkd3d_shader_compile returned " + std::to_string(result);
  }
  vkd3d_shader_free_shader_code(&spirv);
  return bytes;
}

// The fourCCs of the container's chunks, in order.
std::vector<std::uint32_t> ChunkFourCCs(const std::vector<std::uint32_t>& container) {
  std::vector<std::uint32_t> fourccs;
  if (container.size() < dxbc::kContainerHeaderWords) return fourccs;
  // Word 7 of the container is the chunk count and the chunk offsets follow from word 8. Offsets
  // are in bytes, so dividing by 4 gives a word index. Entries outside the container are skipped,
  // which leaves a shorter list that fails the caller's comparison instead of reading past the
  // end.
  const std::uint32_t count = container[7];
  for (std::uint32_t i = 0; i < count && 8 + i < container.size(); ++i) {
    const std::uint32_t offset = container[8 + i] / 4;
    if (offset < container.size()) fourccs.push_back(container[offset]);
  }
  return fourccs;
}

// Operand tokens naming oStencilRef in the program (its declaration and
// each write), found by walking the instructions of the SHEX chunk.
std::size_t CountStencilReferenceOperands(const std::vector<std::uint32_t>& container) {
  // Indexes the words without range checks, so it must be given a container that
  // BuildTransferPixelShader has reported as built.
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < container[7]; ++i) {
    const std::uint32_t at = container[8 + i] / 4;
    if (container[at] != dxbc::kChunkSHEX) continue;
    // A chunk is its fourCC, its size in bytes, then its data. The data starts at word at + 2, and
    // the first two words of a program are its version and length, so instructions start at word
    // at + 4.
    const std::uint32_t end = at + 2 + container[at + 1] / 4;
    std::uint32_t token = at + 4;
    while (token < end) {
      const std::uint32_t length = container[token] >> 24;
      // An instruction's top byte is taken as its length in words. A length of zero would keep the
      // walk on the same token forever, so it ends the walk.
      if (!length) break;
      // An instruction's first operand follows its opcode token; oStencilRef
      // is only ever a destination, so the first.
      if (length >= 2 && ((container[token + 1] >> 12) & 0xFF) == 41) ++count;
      token += length;
    }
  }
  return count;
}

// Labels a failing key with its raw fields as samples/format, not with real sample counts. A mode
// 6 key from 1-sample format 2 to 2-sample format 1 with 4-sample host depth reads "mode 6 0/2 ->
// 1/1 host 2".
std::string KeyName(TransferShaderKey key) {
  return "mode " + std::to_string(key.mode) + " " + std::to_string(key.source_msaa_samples) + "/" +
         std::to_string(key.source_format) + " -> " + std::to_string(key.dest_msaa_samples) + "/" +
         std::to_string(key.dest_format) + " host " + std::to_string(key.host_depth_msaa_samples) +
         (key.host_depth_is_dest_copy ? " copy" : "");
}

// The SRV registers and constant-buffer registers a root signature binds.
void ExpectedBindings(std::uint32_t used, std::vector<std::uint32_t>& srvs,
                      std::vector<std::uint32_t>& cbvs) {
  srvs.clear();
  cbvs.clear();
  // Registers are added in rising order, and the caller compares the lists element by element. A
  // mask with the colour view and the address constant gives srvs {0} and cbvs {1}.
  if (used & kTransferUsedColorSRV) srvs.push_back(0);
  if (used & kTransferUsedDepthSRV) srvs.push_back(1);
  if (used & kTransferUsedStencilSRV) srvs.push_back(2);
  if (used & kTransferUsedHostDepthSRV) srvs.push_back(3);
  if (used & kTransferUsedStencilMaskConstant) cbvs.push_back(0);
  if (used & kTransferUsedAddressConstant) cbvs.push_back(1);
  if (used & kTransferUsedHostDepthAddressConstant) cbvs.push_back(2);
}

TEST(D3D12TransferShaders, EveryValidKeyConvertsAndBindsItsRootSignature) {
  // The expected total is 9 x 504 = 4536 keys. It is written out by mode, so adding a mode or a
  // format means updating the sum as well as the lists above.
  const std::vector<TransferShaderKey> keys = AllValidKeys();
  // 9 sample pairs times, per mode, sources x destinations (x 4 host depth
  // forms): 16 x 2, 16 x 16, 2 x 2, 2 x 16, 16 x 2, 2 x 2, 16 x 2 x 4, 2 x 2 x 4.
  ASSERT_EQ(keys.size(), 9u * (32 + 256 + 4 + 32 + 32 + 4 + 128 + 16));
  struct OptionsRow {
    const char* name;
    TransferShaderOptions options;
  };
  // The two rows without the stencil reference send all keys through the SPIR-V converter. In the
  // first row the keys with depth output are checked by their tokens instead.
  const OptionsRow rows[] = {
      {"stencil reference, native 2x, unorm16 gamma", {1, 1, true, true, false, true, true}},
      {"no stencil reference, emulated 2x, scale 2x3", {2, 3, false, false, true, false, false}},
      {"no stencil reference, native 2x, unorm16 gamma, rounded float24",
       {1, 1, false, true, false, true, true}},
  };
  std::vector<std::uint32_t> words;
  std::vector<qel::test::DxbcScannedDescriptor> descriptors;
  std::vector<qel::test::DxbcScannedSignatureElement> inputs;
  std::vector<std::uint32_t> srvs, cbvs;
  for (const OptionsRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t failures = 0;
    for (TransferShaderKey key : keys) {
      SCOPED_TRACE(KeyName(key));
      ASSERT_TRUE(IsTransferShaderKeyValid(key));
      ASSERT_TRUE(BuildTransferPixelShader(row.options, key, words));
      const bool stencil_reference = TransferShaderWritesStencilReference(row.options, key);
      // Two operands are expected: one declaration and a single write. The other branch expects
      // none, so a shader cannot use the output without the option.
      if (stencil_reference) {
        // This host's shader compiler has no stencil reference output: the
        // declaration and the write are checked in the tokens instead.
        EXPECT_EQ(CountStencilReferenceOperands(words), 2u);
      } else {
        std::string messages;
        const std::vector<std::uint8_t> spirv = ToSpirv(words, messages);
        // No SPIR-V means that conversion failed, and the messages then become the error text. An
        // empty string is left just when conversion and validation both succeeded.
        const std::string invalid = spirv.empty() ? messages : qel::test::ValidateSpirv(spirv);
        EXPECT_EQ(invalid, "");
        // FAIL returns from the test, so a fault shared by thousands of keys stops at the sixth
        // bad shader in a row of options.
        if (!invalid.empty() && ++failures > 5) FAIL() << "too many failures";
        EXPECT_EQ(CountStencilReferenceOperands(words), 0u);
      }

      // The same key can map to a different root signature depending on the stencil reference
      // option. The table entry for that index is a bit mask, which ExpectedBindings turns into
      // register lists.
      const std::uint32_t root_signature =
          GetTransferRootSignatureIndex(key, row.options.stencil_reference_output);
      ExpectedBindings(kTransferRootSignatureParameters[root_signature], srvs, cbvs);
      ASSERT_TRUE(qel::test::ScanDxbcDescriptors(words, descriptors));
      std::vector<std::uint32_t> scanned_srvs, scanned_cbvs;
      for (const auto& d : descriptors) {
        EXPECT_EQ(d.register_space, 0u);
        EXPECT_EQ(d.count, 1u);
        // Type 0 is collected as a shader resource view and type 2 as a constant buffer; other
        // types fail. The lists must match in order as well as content, so a view that is declared
        // but not bound, or bound but not declared, is caught.
        if (d.type == 0) scanned_srvs.push_back(d.register_index);
        if (d.type == 2) scanned_cbvs.push_back(d.register_index);
        EXPECT_TRUE(d.type == 0 || d.type == 2) << "descriptor type " << d.type;
      }
      EXPECT_EQ(scanned_srvs, srvs);
      EXPECT_EQ(scanned_cbvs, cbvs);

      ASSERT_TRUE(qel::test::ParseDxbcInputSignature(words, inputs));
      // A multisampled destination adds the sample index as a second input, so sample field 0
      // expects one element and fields 1 and 2 expect two. The assertion also guards the indexing
      // below.
      ASSERT_EQ(inputs.size(), key.dest_msaa_samples ? 2u : 1u);
      EXPECT_EQ(inputs[0].semantic_name, "SV_Position");
      if (key.dest_msaa_samples) {
        EXPECT_EQ(inputs[1].semantic_name, "SV_SampleIndex");
      }

      // Checks the helper's answer against the mode table, because that answer chose which checks
      // ran above.
      EXPECT_EQ(stencil_reference, row.options.stencil_reference_output &&
                                       kTransferModes[key.mode].output == TransferOutput::kDepth);
      const std::vector<std::uint32_t> chunks = ChunkFourCCs(words);
      std::vector<std::uint32_t> expected_chunks = {dxbc::kChunkRDEF, dxbc::kChunkISGN,
                                                    dxbc::kChunkOSGN, dxbc::kChunkSHEX};
      // The extra chunk has a fixed place between the program and the statistics, and the
      // comparison depends on that order.
      if (stencil_reference) expected_chunks.push_back(dxbc::kChunkSFI0);
      expected_chunks.push_back(dxbc::kChunkSTAT);
      EXPECT_EQ(chunks, expected_chunks);
      if (stencil_reference) {
        for (std::uint32_t i = 0; i < words[7]; ++i) {
          const std::uint32_t at = words[8 + i] / 4;
          if (words[at] == dxbc::kChunkSFI0) {
            // The chunk's data is one 64-bit set of flags stored as two words, low word first. Bit
            // 9 must be the only one set.
            EXPECT_EQ(words[at + 1], 8u);
            EXPECT_EQ(words[at + 2], 0x200u);
            EXPECT_EQ(words[at + 3], 0u);
          }
        }
      }
    }
  }
}

TEST(D3D12TransferShaders, ASampleOfKeysPassesTheCommandLineTools) {
  const std::string missing = qel::test::MissingDxbcTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TransferShaderOptions options;
  options.gamma_render_target_as_unorm16 = true;
  const std::vector<TransferShaderKey> keys = AllValidKeys();
  std::vector<std::uint32_t> words;
  // The step of 331 picks 14 of the 4536 keys, from index 0 to index 4303, which keeps the number
  // of tool runs small. With the present order they fall in modes 0, 1, 3, 4 and 6.
  for (std::size_t i = 0; i < keys.size(); i += 331) {
    SCOPED_TRACE(KeyName(keys[i]));
    ASSERT_TRUE(BuildTransferPixelShader(options, keys[i], words));
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(words));
  }
}

TEST(D3D12TransferShaders, InvalidKeysBuildNothing) {
  struct Row {
    const char* name;
    std::uint32_t key;
  };
  // Returns the raw integer instead of the key, so that a row can also set bits that belong to no
  // field.
  auto make = [](std::uint32_t mode, std::uint32_t source, std::uint32_t dest) {
    TransferShaderKey key;
    key.mode = mode;
    key.source_format = source;
    key.dest_format = dest;
    return key.key;
  };
  // The next three keys set sample or host depth fields, which the helper above does not take.
  TransferShaderKey three_samples;
  three_samples.mode = 1;
  three_samples.dest_msaa_samples = 3;
  TransferShaderKey host_depth_outside_host_mode;
  host_depth_outside_host_mode.mode = 0;
  host_depth_outside_host_mode.host_depth_msaa_samples = 1;
  TransferShaderKey copy_with_samples;
  copy_with_samples.mode = 6;
  copy_with_samples.host_depth_is_dest_copy = 1;
  copy_with_samples.host_depth_msaa_samples = 2;
  // Each row breaks one rule in a key that would otherwise be accepted. The last one takes a valid
  // colour to colour key in mode 1 and adds bit 18.
  const Row rows[] = {
      {"depth source format 2", make(2, 2, 0)},
      {"depth source format 2 into colour", make(3, 2, 0)},
      {"depth destination format 3", make(0, 0, 3)},
      {"four-sample field 3", three_samples.key},
      {"host depth outside a host depth mode", host_depth_outside_host_mode.key},
      {"stored copy with its own samples", copy_with_samples.key},
      {"bits above the key", make(1, 0, 0) | (1u << 18)},
  };
  // Starts with content so that the check for an empty vector proves that a refused build clears
  // its output. It is filled again after each row for the same reason.
  std::vector<std::uint32_t> words = {1, 2, 3};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferShaderKey key;
    key.key = row.key;
    EXPECT_FALSE(IsTransferShaderKeyValid(key));
    EXPECT_FALSE(BuildTransferPixelShader({}, key, words));
    EXPECT_TRUE(words.empty());
    words = {1, 2, 3};
  }
}

}  // namespace
}  // namespace qel::graphics::d3d12
