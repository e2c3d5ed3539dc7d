/*
 * Copies a SPIR-V module without its fragment shader interlock: the begin and end instructions,
 * the capabilities, the execution modes and the extension declaration. The instruction stream is
 * walked by word counts, and whatever is not dropped is kept unchanged and in order. An empty
 * result means that the words did not parse.
 */
#include <spirv/unified1/spirv.hpp>

#include <cstring>
#include <string_view>

#include "qel_test/ordering_strip.h"

namespace qel::test {

namespace {

constexpr std::size_t kHeaderWords = 5;

bool IsInterlockCapability(std::uint32_t capability) {
  return capability == spv::CapabilityFragmentShaderSampleInterlockEXT ||
         capability == spv::CapabilityFragmentShaderPixelInterlockEXT ||
         capability == spv::CapabilityFragmentShaderShadingRateInterlockEXT;
}

bool IsInterlockExecutionMode(std::uint32_t mode) {
  switch (mode) {
    case spv::ExecutionModePixelInterlockOrderedEXT:
    case spv::ExecutionModePixelInterlockUnorderedEXT:
    case spv::ExecutionModeSampleInterlockOrderedEXT:
    case spv::ExecutionModeSampleInterlockUnorderedEXT:
    case spv::ExecutionModeShadingRateInterlockOrderedEXT:
    case spv::ExecutionModeShadingRateInterlockUnorderedEXT:
      return true;
    default:
      return false;
  }
}

// The literal string of an instruction's operands from `first`, bounded by
// the instruction.
std::string_view LiteralString(std::span<const std::uint32_t> instruction, std::size_t first) {
  if (first >= instruction.size()) return {};
  const char* text = reinterpret_cast<const char*>(instruction.data() + first);
  // Bounds the search, so that a literal without a terminator does not run into the next
  // instruction.
  const std::size_t room = (instruction.size() - first) * 4;
  return std::string_view(text, strnlen(text, room));
}

}  // namespace

std::vector<std::uint32_t> StripSpirvInterlock(std::span<const std::uint32_t> words) {
  if (words.size() < kHeaderWords || words[0] != spv::MagicNumber) return {};
  // The header can stay as it is. Its ID bound is an upper limit, and the instructions dropped
  // define no IDs that others could refer to.
  std::vector<std::uint32_t> out(words.begin(), words.begin() + kHeaderWords);
  out.reserve(words.size());
  for (std::size_t i = kHeaderWords; i < words.size();) {
    // The upper half of the first word is the length, the lower half the opcode: 0x00020011 is two
    // words of opcode 17, OpCapability.
    const std::uint32_t count = words[i] >> spv::WordCountShift;
    // A count of zero would loop for ever, and one too large would read past the module.
    if (!count || count > words.size() - i) return {};
    const std::span<const std::uint32_t> instruction = words.subspan(i, count);
    const std::uint32_t opcode = words[i] & spv::OpCodeMask;
    bool drop = false;
    switch (opcode) {
      case spv::OpBeginInvocationInterlockEXT:
      case spv::OpEndInvocationInterlockEXT:
        drop = true;
        break;
      case spv::OpCapability:
        drop = count >= 2 && IsInterlockCapability(instruction[1]);
        break;
      case spv::OpExecutionMode:
        // Word 1 is the entry point's ID and word 2 the mode, so three words are needed before it
        // can be read.
        drop = count >= 3 && IsInterlockExecutionMode(instruction[2]);
        break;
      case spv::OpExtension:
        drop = LiteralString(instruction, 1) == "SPV_EXT_fragment_shader_interlock";
        break;
      default:
        break;
    }
    if (!drop) out.insert(out.end(), instruction.begin(), instruction.end());
    i += count;
  }
  return out;
}

}  // namespace qel::test
