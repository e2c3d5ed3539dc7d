// The Direct3D 12 presenter on vkd3d and lavapipe: its built-in shaders (as
// the host's shader tools read them and as they draw), its creation and
// destruction, the guest output refresh and the capture.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "d3d12_shaders.h"
#include "d3d12_test_fixture.h"
#include "guest_output_bilinear_dither_fs.h"
#include "qel/core/cvar.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/raw_image.h"
#include "qel/ui/surface.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::VulkanStandIn;
using qel::ui::Presenter;
using qel::ui::RawImage;
using qel::ui::Surface;
using qel::ui::d3d12::D3D12Presenter;
using Effect = Presenter::GuestOutputPaintEffect;
namespace shaders = qel::ui::d3d12::shaders;

// The dithering matrix, as the presenters' shaders take it.
#define QEL_DITHER_ENTRY(m) m
// The include passes its entries through QEL_DITHER_ENTRY, so the macro has to be defined before
// it and is dropped right after. The 256 entries are a 16 x 16 matrix stored row by row: the
// dithering test reads the entry of pixel (x, y) at y * 16 + x.
constexpr int kDitherMatrix[256] = {
#include "ui/presenter_dither_matrix.inc"
};
#undef QEL_DITHER_ENTRY

// Maps a matrix entry to the amount added to a colour in the 0 to 1 range. An entry of 0 gives
// -127.5 / 65280 = -1/512 and one of 255 gives +1/512, just under half of an 8-bit step (1/510).
// The division is done in double and rounded to float once; the tests compare the result exactly,
// so the rounding matters.
float DitherOffset(std::size_t index) {
  return static_cast<float>((kDitherMatrix[index] - 127.5) / 65280.0);
}

// Passed to CreatePresenter as the GPU loss callback; the tests do not react to a loss.
void IgnoreGpuLoss(bool, bool) {}

// One built-in shader with what the tests need to choose their expectations. The span only refers
// to the shader header's array and copies nothing.
struct ShaderCase {
  const char* name;
  std::span<const std::uint32_t> container;
  // Selects the expected input semantic (SV_Position or SV_VertexID) and whether a texture and a
  // sampler must be declared.
  bool is_pixel;
};

// The order is relied on: ResourceDefinitionsNameTheInterface picks its shaders by index, 0 for
// the vertex shader and 1 and 2 for the pixel shaders.
const ShaderCase kShaderCases[] = {
    {"rectangle vertex shader", shaders::guest_output_paint_vs, false},
    {"bilinear pixel shader", shaders::guest_output_bilinear_ps, true},
    {"bilinear dithering pixel shader", shaders::guest_output_bilinear_dither_ps, true},
};

TEST(D3D12PresenterShaders, ContainersConvertToValidSpirvWithTheirInterfaces) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  for (const ShaderCase& shader : kShaderCases) {
    SCOPED_TRACE(shader.name);
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(shader.container));

    std::vector<qel::test::DxbcScannedSignatureElement> inputs;
    ASSERT_TRUE(qel::test::ParseDxbcInputSignature(shader.container, inputs));
    // Fatal, because the next check reads inputs[0].
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].semantic_name, shader.is_pixel ? "SV_Position" : "SV_VertexID");

    // Every shader: 16 bytes of root constants at b0 space 0; the pixel
    // shaders also the source texture at t0 and its sampler at s0.
    std::vector<qel::test::DxbcScannedDescriptor> descriptors;
    ASSERT_TRUE(qel::test::ScanDxbcDescriptors(shader.container, descriptors));
    // A set, so that the order in which a container declares its descriptors does not matter to
    // the comparison.
    std::set<std::pair<std::uint32_t, std::uint32_t>> declared;  // (type, register)
    for (const qel::test::DxbcScannedDescriptor& d : descriptors) {
      EXPECT_EQ(d.register_space, 0u);
      EXPECT_EQ(d.count, 1u);
      declared.insert({d.type, d.register_index});
    }
    // These are descriptor range types, in which 2 is a constant buffer, 0 a texture and 3 a
    // sampler. The resource definitions read further down number the same things differently, with
    // 0 for a constant buffer and 2 for a texture, so the values cannot be shared between the two
    // tests.
    std::set<std::pair<std::uint32_t, std::uint32_t>> expected = {{2, 0}};
    if (shader.is_pixel) expected.insert({{0, 0}, {3, 0}});
    EXPECT_EQ(declared, expected);
  }
}

// The float table of the dithering shader's immediate constant buffer (the
// x of each four-component entry), or empty without one.
std::vector<float> DitherTableOfTheContainer(std::span<const std::uint32_t> container) {
  std::vector<float> table;
  // A custom data block carries its class in the bits of the first token from bit 11 up, above the
  // opcode, which is why the token is shifted by 11 before the comparison.
  constexpr std::uint32_t kCustomData = 53, kImmediateConstantBufferClass = 3;
  for (const qel::test::DxbcInstruction& instruction : qel::test::ReadDxbcProgram(
           qel::test::FindDxbcChunk(container, qel::graphics::dxbc::kChunkSHEX))) {
    if (instruction.opcode != kCustomData ||
        (instruction.token() >> 11) != kImmediateConstantBufferClass) {
      continue;
    }
    // Two words of header and 256 entries of four words make 1026. A table of another size gives
    // an empty result, which the caller's size check then reports.
    if (instruction.words.size() != 2 + 256 * 4) return {};
    for (std::size_t entry = 0; entry < 256; ++entry) {
      const std::uint32_t* words = &instruction.words[2 + entry * 4];
      // Only x may carry data. The words are compared as raw bits, so a y, z or w with any bit set
      // makes the whole table count as absent.
      if (words[1] || words[2] || words[3]) return {};
      float value;
      // Copies the bits instead of converting the integer: the word already holds a float's
      // representation.
      std::memcpy(&value, &words[0], 4);
      table.push_back(value);
    }
  }
  // Still empty here if the program has no immediate constant buffer, which is what the test
  // expects of the shader without dithering.
  return table;
}

// What a container's resource definitions say: the constant buffer with its
// variables, and the bindings.
struct ResourceDefinitions {
  // Offset and size are in bytes from the start of the constant buffer, and type is the type's
  // name as the chunk spells it, such as "int2".
  struct Variable {
    std::string name;
    std::uint32_t offset, size;
    std::string type;
    // Lets the test compare whole vectors, so a missing, extra or reordered element fails as well
    // as a changed one.
    bool operator==(const Variable&) const = default;
  };
  // The numbers are kept as the chunk stores them. The meaning of type is the one listed in the
  // test below, not that of a descriptor range.
  struct Binding {
    std::string name;
    std::uint32_t type, bind_point, bind_count, space;
    bool operator==(const Binding&) const = default;
  };
  std::string buffer_name;
  std::uint32_t buffer_size = 0;
  std::vector<Variable> variables;
  std::vector<Binding> bindings;
};

::testing::AssertionResult ReadResourceDefinitions(std::span<const std::uint32_t> container,
                                                   ResourceDefinitions& out) {
  // Follows the offsets in the chunk's header to the constant buffer, its variables and the
  // bindings. The offsets are in bytes from the start of the chunk. The results are appended to
  // out, so the caller passes a fresh object, and a failure part of the way through leaves what
  // was read before it.
  std::span<const std::uint32_t> rdef =
      qel::test::FindDxbcChunk(container, qel::graphics::dxbc::kChunkRDEF);
  const std::size_t bytes = rdef.size_bytes();
  // Takes a byte offset although the span is indexed in words, hence the check for a multiple of 4
  // and the division: offset 28 is rdef[7].
  auto word = [&](std::uint32_t byte_offset) -> std::optional<std::uint32_t> {
    if (byte_offset % 4 || byte_offset + 4 > bytes) return std::nullopt;
    return rdef[byte_offset / 4];
  };
  // Reads a zero-terminated string. The search for the terminator is bounded by the chunk's end,
  // and a string that runs up to that end without one counts as malformed instead of being cut
  // short.
  auto text = [&](std::uint32_t byte_offset) -> std::optional<std::string> {
    const char* chars = reinterpret_cast<const char*>(rdef.data());
    if (byte_offset >= bytes) return std::nullopt;
    std::size_t length = strnlen(chars + byte_offset, bytes - byte_offset);
    if (byte_offset + length >= bytes) return std::nullopt;
    return std::string(chars + byte_offset, length);
  };
  // The size is tested first, so that the header words read here and below (up to rdef[7]) are
  // present.
  if (rdef.size() < 15 || rdef[7] != 0x25441313) {
    return ::testing::AssertionFailure() << "no RD11 resource definitions";
  }
  // Exactly one constant buffer is accepted, so the code below can take the record at rdef[1]
  // without a loop.
  if (rdef[0] != 1) return ::testing::AssertionFailure() << rdef[0] << " constant buffers";
  std::uint32_t buffer = rdef[1];
  // A word that could not be read is replaced by the chunk's size, an offset that text() rejects.
  // A broken link in the chain thus ends as an empty name, and one test below covers all of it.
  auto buffer_name = text(word(buffer).value_or(bytes));
  auto variable_count = word(buffer + 4), variables = word(buffer + 8),
       buffer_size = word(buffer + 12);
  if (!buffer_name || !variable_count || !variables || !buffer_size) {
    return ::testing::AssertionFailure() << "malformed constant buffer";
  }
  out.buffer_name = *buffer_name;
  out.buffer_size = *buffer_size;
  for (std::uint32_t i = 0; i < *variable_count; ++i) {
    // Variable records are 40 bytes apart, so variable 1 starts 40 bytes after the first. Within
    // one, the name's offset is at 0, the variable's offset at 4, its size at 8 and the offset of
    // its type record at 16.
    std::uint32_t at = *variables + i * 40;
    auto name = text(word(at).value_or(bytes));
    auto offset = word(at + 4), size = word(at + 8), type = word(at + 16);
    // Two steps: the variable points to its type record, and the word 32 bytes into that record
    // points to the type's name. If the first step fails, the chunk's size plus 32 is out of range
    // too, so the name comes out empty.
    auto type_name = text(word(type.value_or(bytes) + 32).value_or(bytes));
    if (!name || !offset || !size || !type_name) {
      return ::testing::AssertionFailure() << "malformed variable " << i;
    }
    out.variables.push_back({*name, *offset, *size, *type_name});
  }
  for (std::uint32_t i = 0; i < rdef[2]; ++i) {
    // Binding records are also 40 bytes each, with the register at 20, the count at 24 and the
    // register space at 32. The number of bindings is in rdef[2] and the offset of the first one
    // in rdef[3].
    std::uint32_t at = rdef[3] + i * 40;
    auto name = text(word(at).value_or(bytes));
    auto type = word(at + 4), bind_point = word(at + 20), bind_count = word(at + 24),
         space = word(at + 32);
    if (!name || !type || !bind_point || !bind_count || !space) {
      return ::testing::AssertionFailure() << "malformed binding " << i;
    }
    out.bindings.push_back({*name, *type, *bind_point, *bind_count, *space});
  }
  return ::testing::AssertionSuccess();
}

TEST(D3D12PresenterShaders, ResourceDefinitionsNameTheInterface) {
  using Variable = ResourceDefinitions::Variable;
  using Binding = ResourceDefinitions::Binding;
  // Binding types: 0 constant buffer, 2 texture, 3 sampler.
  const Binding constants = {"push_consts_pl", 0, 0, 1, 0};
  // Listed in the order in which the chunk holds them, sampler, texture, then constant buffer,
  // because the vectors are compared element by element.
  const std::vector<Binding> pixel_bindings = {
      {"pl_bilinear_sampler", 3, 0, 1, 0}, {"pl_bilinear_source", 2, 0, 1, 0}, constants};
  // Two variables of 8 bytes fill the 16 bytes of root constants. Draw packs its pixel constants
  // in this same layout: two integers, then two floats.
  const std::vector<Variable> pixel_variables = {{"pl_bilinear_output_offset", 0, 8, "int2"},
                                                 {"pl_bilinear_output_size_inv", 8, 8, "float2"}};
  // Holds a reference into kShaderCases, which outlives the test.
  struct Case {
    const ShaderCase& shader;
    std::vector<Variable> variables;
    std::vector<Binding> bindings;
  };
  const Case cases[] = {
      {kShaderCases[0],
       {{"pl_triangle_strip_rect_offset", 0, 8, "float2"},
        {"pl_triangle_strip_rect_size", 8, 8, "float2"}},
       {constants}},
      {kShaderCases[1], pixel_variables, pixel_bindings},
      {kShaderCases[2], pixel_variables, pixel_bindings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader.name);
    // Made anew for each shader, since ReadResourceDefinitions appends to the vectors.
    ResourceDefinitions definitions;
    ASSERT_TRUE(ReadResourceDefinitions(c.shader.container, definitions));
    EXPECT_EQ(definitions.buffer_name, "push_consts_pl");
    EXPECT_EQ(definitions.buffer_size, 16u);
    EXPECT_EQ(definitions.variables, c.variables);
    EXPECT_EQ(definitions.bindings, c.bindings);
  }
}

// The Vulkan presenter's table: the float constants of the one 256-element
// constant array of its dithering module.
std::vector<float> DitherTableOfTheVulkanModule() {
  const std::uint32_t* words = guest_output_bilinear_dither_fs;
  std::size_t count = std::size(guest_output_bilinear_dither_fs);
  // Constant values by result id. Integer constants land here too, with their bits read as a
  // float, but they do no harm: values are only looked up through the ids that the 256-element
  // array names.
  std::map<std::uint32_t, float> floats;
  std::vector<float> table;
  constexpr std::uint32_t kOpConstant = 43, kOpConstantComposite = 44;
  // Starts after the five-word SPIR-V header. The step is taken at the end of the body, because
  // each instruction gives its own length.
  for (std::size_t i = 5; i < count;) {
    // The first word of an instruction holds its length in words, this word included, in the upper
    // half and the opcode in the lower half.
    std::uint32_t length = words[i] >> 16, opcode = words[i] & 0xFFFF;
    // A length of zero would keep i in place and the loop would not end.
    if (!length) break;
    // Four words are the opcode word, the type id, the result id and one 32-bit value, so 64-bit
    // constants, which take five words, are left out.
    if (opcode == kOpConstant && length == 4) {
      float value;
      std::memcpy(&value, &words[i + 3], 4);
      floats[words[i + 2]] = value;
    } else if (opcode == kOpConstantComposite && length == 3 + 256) {
      // After the opcode word, the type id and the result id come the 256 element ids, from word 3
      // on, in array order.
      for (std::uint32_t j = 0; j < 256; ++j) {
        auto it = floats.find(words[i + 3 + j]);
        // SPIR-V defines constants before they are used, so one pass is enough. An id not seen so
        // far means that the array is not made of plain 32-bit constants, and the empty result
        // fails the caller's size check.
        if (it == floats.end()) return {};
        table.push_back(it->second);
      }
    }
    i += length;
  }
  return table;
}

TEST(D3D12PresenterShaders, DitherTableIsTheMatrixAsTheVulkanPresenterHasIt) {
  // Confirms that the table belongs to the dithering shader alone: the plain bilinear shader must
  // have no such constant buffer.
  EXPECT_TRUE(DitherTableOfTheContainer(shaders::guest_output_bilinear_ps).empty());
  std::vector<float> table = DitherTableOfTheContainer(shaders::guest_output_bilinear_dither_ps);
  std::vector<float> vulkan_table = DitherTableOfTheVulkanModule();
  // Both sizes are checked fatally, because the loop indexes the two tables up to 255.
  ASSERT_EQ(table.size(), 256u);
  ASSERT_EQ(vulkan_table.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // Exact comparisons: the two presenters have to add bit for bit the same offsets, not merely
    // close ones.
    EXPECT_EQ(table[i], DitherOffset(i));
    EXPECT_EQ(table[i], vulkan_table[i]);
  }
}

// A 32-bit word of the guest output format: red in bits 0-9, green 10-19,
// blue 20-29, alpha 30-31.
constexpr std::uint32_t GuestOutputWord(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                        std::uint32_t a = 3) {
  // Each value is masked to its field, so one that is too large loses its upper bits instead of
  // spilling into the next channel. GuestOutputWord(1023, 0, 0) is 0xC00003FF, the two top bits
  // coming from the default alpha of 3.
  return (r & 0x3FF) | ((g & 0x3FF) << 10) | ((b & 0x3FF) << 20) | ((a & 3) << 30);
}

// Holds back the GPU work of a Direct3D 12 queue: Close puts, on its
// Vulkan queue, a wait for an event that only Open sets from the host, so
// that everything submitted afterwards runs only once the gate is open
// (lavapipe runs a queue's batches one after the other). vkd3d's own queue
// waits cannot wait for a value the host signals later.
class QueueGate {
 public:
  ~QueueGate() {
    // Without this pointer Close did not get as far as loading the functions, so there is nothing
    // to open or destroy.
    if (!functions_.vkDestroyEvent) return;
    // Must come before the wait for the idle queue. With the event still unset, the queue could
    // not become idle and the destructor would hang.
    Open();
    // queue_ is set only if the wait was really submitted. The command buffer and the event must
    // not be destroyed while the GPU may still use them, hence the wait for idle first. The queue
    // itself is not owned and has to outlive the gate.
    if (queue_) {
      VkQueue vk_queue = acquire_(queue_);
      functions_.vkQueueWaitIdle(vk_queue);
      release_(queue_);
    }
    if (pool_) functions_.vkDestroyCommandPool(device_, pool_, nullptr);
    if (event_) functions_.vkDestroyEvent(device_, event_, nullptr);
  }

  ::testing::AssertionResult Close(ID3D12Device* device, ID3D12CommandQueue* queue) {
    void* vkd3d = dlopen(qel::ui::d3d12::layer::kVkd3dLibraryName, RTLD_NOW | RTLD_NOLOAD);
    void* loader = dlopen(qel::ui::d3d12::layer::kVulkanLoaderName, RTLD_NOW | RTLD_NOLOAD);
    if (!vkd3d || !loader) return ::testing::AssertionFailure() << "vkd3d is not loaded";
    auto get_vk_device = reinterpret_cast<PFN_vkd3d_get_vk_device>(
        dlsym(vkd3d, "vkd3d_get_vk_device"));
    auto get_family = reinterpret_cast<PFN_vkd3d_get_vk_queue_family_index>(
        dlsym(vkd3d, "vkd3d_get_vk_queue_family_index"));
    acquire_ = reinterpret_cast<PFN_vkd3d_acquire_vk_queue>(
        dlsym(vkd3d, "vkd3d_acquire_vk_queue"));
    release_ = reinterpret_cast<PFN_vkd3d_release_vk_queue>(
        dlsym(vkd3d, "vkd3d_release_vk_queue"));
    auto get_device_proc = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
        dlsym(loader, "vkGetDeviceProcAddr"));
    // The lookups above used RTLD_NOLOAD, which opens a library only if it is loaded already.
    // Closing the handles drops just the references taken here, so the function pointers stay
    // valid for as long as vkd3d itself remains loaded.
    dlclose(loader);
    dlclose(vkd3d);
    if (!get_vk_device || !get_family || !acquire_ || !release_ || !get_device_proc) {
      return ::testing::AssertionFailure() << "an entry point is missing";
    }
    // The Vulkan device beneath the Direct3D one. It is borrowed, so the destructor does not
    // destroy it.
    device_ = get_vk_device(device);
// The members of functions_ have the names of the Vulkan functions, so that one name serves as the
// member, the PFN_ type and the string to look up.
#define QEL_GATE_FUNCTION(name) \
  functions_.name = reinterpret_cast<PFN_##name>(get_device_proc(device_, #name));
    QEL_GATE_FUNCTION(vkCreateEvent)
    QEL_GATE_FUNCTION(vkDestroyEvent)
    QEL_GATE_FUNCTION(vkSetEvent)
    QEL_GATE_FUNCTION(vkCreateCommandPool)
    QEL_GATE_FUNCTION(vkDestroyCommandPool)
    QEL_GATE_FUNCTION(vkAllocateCommandBuffers)
    QEL_GATE_FUNCTION(vkBeginCommandBuffer)
    QEL_GATE_FUNCTION(vkEndCommandBuffer)
    QEL_GATE_FUNCTION(vkCmdWaitEvents)
    QEL_GATE_FUNCTION(vkQueueSubmit)
    QEL_GATE_FUNCTION(vkQueueWaitIdle)
#undef QEL_GATE_FUNCTION
    VkEventCreateInfo event_info = {};
    event_info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    if (functions_.vkCreateEvent(device_, &event_info, nullptr, &event_) != VK_SUCCESS) {
      // The value of a handle after a failed creation is not to be relied on. Clearing it keeps
      // the destructor from destroying it; pool_ is treated the same way.
      event_ = VK_NULL_HANDLE;
      return ::testing::AssertionFailure() << "vkCreateEvent failed";
    }
    VkCommandPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // A command buffer may only be submitted to a queue of the family its pool was made for, so
    // the family is asked of the very queue that is to be held back.
    pool_info.queueFamilyIndex = get_family(queue);
    if (functions_.vkCreateCommandPool(device_, &pool_info, nullptr, &pool_) != VK_SUCCESS) {
      pool_ = VK_NULL_HANDLE;
      return ::testing::AssertionFailure() << "vkCreateCommandPool failed";
    }
    VkCommandBufferAllocateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer_info.commandPool = pool_;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    // Not kept as a member: destroying the pool in the destructor frees the buffer with it.
    VkCommandBuffer buffer;
    if (functions_.vkAllocateCommandBuffers(device_, &buffer_info, &buffer) != VK_SUCCESS) {
      return ::testing::AssertionFailure() << "vkAllocateCommandBuffers failed";
    }
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    functions_.vkBeginCommandBuffer(buffer, &begin);
    // The host stage as the source matches an event set with vkSetEvent. All commands as the
    // destination holds back whatever comes later on the queue, of any kind, including later
    // submissions and not just this command buffer.
    functions_.vkCmdWaitEvents(buffer, 1, &event_, VK_PIPELINE_STAGE_HOST_BIT,
                               VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0, nullptr, 0,
                               nullptr);
    functions_.vkEndCommandBuffer(buffer);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &buffer;
    // Vulkan requires that a queue is not used from two threads at once. Acquiring it keeps vkd3d
    // off the queue during the submission, and releasing it promptly lets vkd3d submit its own
    // work behind the wait.
    VkQueue vk_queue = acquire_(queue);
    VkResult result = functions_.vkQueueSubmit(vk_queue, 1, &submit, VK_NULL_HANDLE);
    release_(queue);
    if (result != VK_SUCCESS) return ::testing::AssertionFailure() << "vkQueueSubmit failed";
    // Recorded last, so that the destructor waits for the queue only after a successful
    // submission.
    queue_ = queue;
    return ::testing::AssertionSuccess();
  }

  // From any thread.
  void Open() {
    // The exchange lets just one of several callers set the event, so a test, its helper thread
    // and the destructor may all call this. Without an event it does nothing. Close has to have
    // returned before another thread calls it, since event_ is a plain member.
    if (event_ && !open_.exchange(true)) functions_.vkSetEvent(device_, event_);
  }

 private:
  struct {
    PFN_vkCreateEvent vkCreateEvent = nullptr;
    PFN_vkDestroyEvent vkDestroyEvent = nullptr;
    PFN_vkSetEvent vkSetEvent = nullptr;
    PFN_vkCreateCommandPool vkCreateCommandPool = nullptr;
    PFN_vkDestroyCommandPool vkDestroyCommandPool = nullptr;
    PFN_vkAllocateCommandBuffers vkAllocateCommandBuffers = nullptr;
    PFN_vkBeginCommandBuffer vkBeginCommandBuffer = nullptr;
    PFN_vkEndCommandBuffer vkEndCommandBuffer = nullptr;
    PFN_vkCmdWaitEvents vkCmdWaitEvents = nullptr;
    PFN_vkQueueSubmit vkQueueSubmit = nullptr;
    PFN_vkQueueWaitIdle vkQueueWaitIdle = nullptr;
  } functions_;
  PFN_vkd3d_acquire_vk_queue acquire_ = nullptr;
  PFN_vkd3d_release_vk_queue release_ = nullptr;
  VkDevice device_ = VK_NULL_HANDLE;
  // Not reference-counted here; non-null means that the wait was submitted.
  ID3D12CommandQueue* queue_ = nullptr;
  VkEvent event_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  std::atomic<bool> open_{false};
};

// Holds a presenter made from the base fixture's provider, and stands in for the GPU backend by
// writing guest output on the direct queue. The uploads stay alive in pending_writes_ until
// FinishWrites, because Direct3D 12 does not keep the objects of running work alive by itself.
class D3D12PresenterTest : public qel::test::D3D12Test {
 protected:
  void SetUp() override {
    D3D12Test::SetUp();
    // A fatal failure in the base only leaves the base's SetUp, so it has to be asked about before
    // the provider is used.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(CreatePresenter());
    // Drops what was logged during the setup, so that a test sees only its own lines.
    capture_.Clear();
  }

  void TearDown() override {
    // The order matters: the presenter goes while its device and queue still exist, then the
    // writes are waited for on the queue, and only then does the base fixture take these down.
    presenter_.reset();
    FinishWrites();
    D3D12Test::TearDown();
  }

  void CreatePresenter() {
    // The old presenter goes first, so that two do not exist at once and the reference counts
    // taken by the tests belong to a single one.
    presenter_.reset();
    std::unique_ptr<Presenter> presenter = provider_->CreatePresenter(IgnoreGpuLoss);
    ASSERT_NE(presenter, nullptr);
    // Hands the ownership over from the base class pointer. The downcast relies on provider_ being
    // a Direct3D 12 one.
    presenter_.reset(static_cast<D3D12Presenter*>(presenter.release()));
  }

  template <typename T>
  T* Create(const std::function<HRESULT(void**)>& make) {
    // Stays null if make fails without writing to it, so a caller gets null together with the
    // recorded failure. Otherwise the caller owns the one reference and has to release it.
    void* object = nullptr;
    EXPECT_EQ(make(&object), S_OK);
    return static_cast<T*>(object);
  }

  ID3D12Resource* CreateTexture(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags) {
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    // One layer, one mip level and one sample make subresource 0 the whole texture, which the
    // copies in this fixture count on.
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = flags;
    return Create<ID3D12Resource>([&](void** out) {
      return device()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                               __uuidof(ID3D12Resource), out);
    });
  }

  // Records into a new list the copy of rows of 4 * texel_words bytes into
  // the texture (which is in `state`, and is left in it).
  struct PendingWrite {
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    ID3D12Resource* upload = nullptr;
  };
  ID3D12GraphicsCommandList* RecordUpload(ID3D12Resource* texture, D3D12_RESOURCE_STATES state,
                                          const void* texels, std::uint32_t texel_bytes) {
    D3D12_RESOURCE_DESC desc = texture->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total = 0;
    // Asks the device for the buffer layout of the copy: where the texture's data starts, how far
    // apart its rows are, and the total size to allocate.
    device()->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    PendingWrite write;
    write.upload = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, total, D3D12_RESOURCE_STATE_GENERIC_READ);
    if (!write.upload) return nullptr;
    void* mapping = nullptr;
    EXPECT_EQ(write.upload->Map(0, nullptr, &mapping), S_OK);
    const std::size_t row_bytes = std::size_t(desc.Width) * texel_bytes;
    // The rows of texels are packed, while those in the buffer are RowPitch apart, a multiple of
    // 256 in Direct3D 12. A row of 8 texels of 4 bytes has 32 bytes but takes up 256, so each row
    // is copied by itself.
    for (std::uint32_t y = 0; y < desc.Height; ++y) {
      std::memcpy(static_cast<std::uint8_t*>(mapping) + footprint.Offset +
                      std::size_t(y) * footprint.Footprint.RowPitch,
                  static_cast<const std::uint8_t*>(texels) + y * row_bytes, row_bytes);
    }
    write.upload->Unmap(0, nullptr);
    write.allocator = Create<ID3D12CommandAllocator>([&](void** out) {
      return device()->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              __uuidof(ID3D12CommandAllocator), out);
    });
    write.list = Create<ID3D12GraphicsCommandList>([&](void** out) {
      return device()->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, write.allocator,
                                         nullptr, __uuidof(ID3D12GraphicsCommandList), out);
    });
    if (!write.allocator || !write.list) return nullptr;
    // The texture is not in a state for copying into, so the copy stands between two barriers, and
    // the second puts it back into the state in which the presenter or the draw expects it.
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = texture;
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = state;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
    write.list->ResourceBarrier(1, &barrier);
    D3D12_TEXTURE_COPY_LOCATION destination = {};
    destination.pResource = texture;
    destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION source = {};
    source.pResource = write.upload;
    source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    source.PlacedFootprint = footprint;
    write.list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    // Swapping the two states turns the same barrier round, from COPY_DEST back to the caller's
    // state.
    std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
    write.list->ResourceBarrier(1, &barrier);
    EXPECT_EQ(write.list->Close(), S_OK);
    // Keeps the allocator, the list and the upload buffer until FinishWrites. The caller only
    // executes the list and must not release it.
    pending_writes_.push_back(write);
    return write.list;
  }

  // What a refresher of the GPU backend does: writes the words into the
  // slot's texture on the direct queue, leaving it in
  // PIXEL_SHADER_RESOURCE, without waiting; afterwards the queue signals
  // written_ to the write's number.
  bool WriteGuestOutput(ID3D12Resource* texture, const std::vector<std::uint32_t>& words) {
    D3D12_RESOURCE_DESC desc = texture->GetDesc();
    // RecordUpload reads width times height words from the vector without knowing its size, so a
    // mismatch is reported here.
    EXPECT_EQ(words.size(), std::size_t(desc.Width) * desc.Height);
    ID3D12GraphicsCommandList* list = RecordUpload(
        texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, words.data(), 4);
    if (!list) return false;
    ID3D12CommandList* lists[] = {list};
    queue()->ExecuteCommandLists(1, lists);
    // The fence is made at the first write and again after FinishWrites has released it.
    if (!written_) {
      written_ = Create<ID3D12Fence>([&](void** out) {
        return device()->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), out);
      });
    }
    // The signal is queued behind the copy, so the fence reaches the write's number only once the
    // GPU has finished that write. Nothing waits here.
    return written_ && SUCCEEDED(queue()->Signal(written_, ++writes_submitted_));
  }

  // Waits for every write and releases what they used.
  void FinishWrites() {
    if (!pending_writes_.empty() || written_) {
      // An empty list on the same queue runs behind all writes submitted so far, so once it is
      // done they are too, and their objects can be released. If a QueueGate is closed on the
      // queue, it has to be opened first.
      RunCommands([](ID3D12GraphicsCommandList*) {});
    }
    for (PendingWrite& write : pending_writes_) {
      if (write.list) write.list->Release();
      if (write.allocator) write.allocator->Release();
      if (write.upload) write.upload->Release();
    }
    pending_writes_.clear();
    if (written_) written_->Release();
    written_ = nullptr;
  }

  // Zero before the first write and after FinishWrites, since there is no fence at those times.
  std::uint64_t WritesCompleted() const { return written_ ? written_->GetCompletedValue() : 0; }

  // What the refresher was given, noted at the moment of the call. The resource pointer holds no
  // reference, so it serves for comparisons only, unless the test adds a reference of its own.
  struct RefreshRecord {
    ID3D12Resource* resource;
    D3D12_RESOURCE_DESC desc;
    bool is_8_bit_at_call;
    std::uint64_t writes_completed_at_call;
  };

  // Refreshes with a refresher that records what it was given and writes
  // the words (or fails without any).
  bool Refresh(std::uint32_t width, std::uint32_t height,
               std::optional<std::vector<std::uint32_t>> words, bool set_8_bit = false) {
    // The same width and height are passed for both pairs of sizes. The result is the refresher's
    // own, or false if the presenter did not get as far as calling it, in which case records_
    // gains no entry.
    return presenter_->RefreshGuestOutput(
        width, height, width, height, [&](Presenter::GuestOutputRefreshContext& base) {
          auto& context = static_cast<D3D12Presenter::D3D12GuestOutputRefreshContext&>(base);
          // Recorded before the write below is submitted, so the number of completed writes tells
          // what the GPU had finished when the presenter called the refresher.
          records_.push_back({context.GetResource(), context.GetResource()->GetDesc(),
                              context.is_8_bit(), WritesCompleted()});
          if (set_8_bit) context.SetIs8Bit(true);
          if (!words) return false;
          return WriteGuestOutput(context.GetResource(), *words);
        });
  }

  static std::vector<std::uint32_t> Solid(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t word) {
    return std::vector<std::uint32_t>(std::size_t(width) * height, word);
  }

  // Shared by the whole process: it counts the Vulkan calls by name and can make the nth one fail.
  // A test that injects failures therefore resets it when done or lets the injected failure be
  // used up.
  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<D3D12Presenter> presenter_;
  std::vector<PendingWrite> pending_writes_;
  ID3D12Fence* written_ = nullptr;
  // Not set back by FinishWrites, so the numbers go on rising while a new fence starts at 0. After
  // one write and a FinishWrites, the next write signals 2.
  std::uint64_t writes_submitted_ = 0;
  std::vector<RefreshRecord> records_;
};

// The number of references an object has besides the caller's.
ULONG References(IUnknown* object) {
  // Release returns the count that remains after the added reference is taken back, which is the
  // present total, the caller's own reference included if it holds one. The tests compare two such
  // totals, so only the difference matters.
  object->AddRef();
  return object->Release();
}

TEST_F(D3D12PresenterTest, CreatedWithItsObjectsAndDestroyedWithEveryReferenceReleased) {
  // The presenter of SetUp is dropped first, so that the counts below are those without any
  // presenter.
  presenter_.reset();
  const ULONG device_references = References(device());
  const ULONG queue_references = References(queue());
  const std::uint32_t pools = stand_in_.Uses("vkCreateCommandPool");
  const std::uint32_t command_buffers = stand_in_.Uses("vkAllocateCommandBuffers");
  ASSERT_NO_FATAL_FAILURE(CreatePresenter());
  EXPECT_TRUE(capture_.lines().empty());

  EXPECT_EQ(presenter_->GetSupportedSurfaceTypes(),
            Surface::TypeBit(Surface::TypeIndex::kXlibWindow));
  // Our layer's DXGI reports no tearing presents.
  EXPECT_FALSE(presenter_->dxgi_supports_tearing());
  EXPECT_EQ(&presenter_->GetProvider(), provider_.get());
  EXPECT_NE(presenter_->paint_root_signature(), nullptr);
  EXPECT_NE(presenter_->paint_pipeline(Effect::kBilinearEffect), nullptr);
  EXPECT_NE(presenter_->paint_pipeline(Effect::kBilinearDitherEffect), nullptr);
  EXPECT_NE(presenter_->paint_pipeline(Effect::kBilinearEffect),
            presenter_->paint_pipeline(Effect::kBilinearDitherEffect));
  // The paint's three allocators and its list.
  EXPECT_EQ(stand_in_.Uses("vkCreateCommandPool") - pools,
            D3D12Presenter::kPaintContextCommandAllocatorCount);
  EXPECT_GE(stand_in_.Uses("vkAllocateCommandBuffers") - command_buffers, 1u);
  // Trackers start at submission 1.
  EXPECT_EQ(presenter_->GetUISubmissionTracker().current_submission(), 1u);
  EXPECT_EQ(presenter_->GetUISubmissionTracker().GetCompletedSubmission(), 0u);
  // Everything it made holds the device, and the trackers the queue.
  EXPECT_GT(References(device()), device_references);
  EXPECT_GT(References(queue()), queue_references);

  // With guest output textures and a capture too.
  ASSERT_TRUE(Refresh(8, 8, Solid(8, 8, GuestOutputWord(1, 2, 3))));
  ASSERT_TRUE(Refresh(16, 8, Solid(16, 8, GuestOutputWord(1, 2, 3))));
  RawImage image;
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  presenter_.reset();
  // The test's own uploads and fence also hold references to the device. They have to go before
  // the counts can match those from the start.
  FinishWrites();
  EXPECT_EQ(References(device()), device_references);
  EXPECT_EQ(References(queue()), queue_references);
}

TEST_F(D3D12PresenterTest, UIDrawContextHoldsItsListForItsLifetime) {
  ID3D12CommandAllocator* allocator = Create<ID3D12CommandAllocator>([&](void** out) {
    return device()->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            __uuidof(ID3D12CommandAllocator), out);
  });
  ASSERT_NE(allocator, nullptr);
  ID3D12GraphicsCommandList* list = Create<ID3D12GraphicsCommandList>([&](void** out) {
    return device()->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                       __uuidof(ID3D12GraphicsCommandList), out);
  });
  ASSERT_NE(list, nullptr);
  const ULONG references = References(list);
  {
    // Every argument has a value of its own, so that two members mixed up in the constructor would
    // show. The scope ends the context's life before the count is checked again.
    qel::ui::d3d12::D3D12UIDrawContext context(*presenter_, 640, 360, list, 7, 5);
    EXPECT_EQ(References(list), references + 1);
    EXPECT_EQ(&context.presenter(), presenter_.get());
    EXPECT_EQ(context.render_target_width(), 640u);
    EXPECT_EQ(context.render_target_height(), 360u);
    EXPECT_EQ(context.command_list(), list);
    EXPECT_EQ(context.submission_index_current(), 7u);
    EXPECT_EQ(context.submission_index_completed(), 5u);
  }
  EXPECT_EQ(References(list), references);
  // The list was created open, and nothing was recorded. The final counts of 0 show that neither
  // the context nor the presenter kept a reference.
  list->Close();
  EXPECT_EQ(list->Release(), 0u);
  EXPECT_EQ(allocator->Release(), 0u);
}

TEST_F(D3D12PresenterTest, FailedCreationStepsLogAndReleaseEverything) {
  // The fixture's own presenter is not needed, and without it the counts below cover nothing but
  // what a failed creation leaves behind.
  presenter_.reset();
  struct Case {
    const char* call;
    // Which call of that name fails, counted from the reset at the start of the case. With two
    // shader modules per pipeline, use 4 is the pixel shader of the second pipeline, so the first
    // pipeline exists already and has to be released. Use 3 of the command pools likewise fails
    // after two allocators were made.
    std::uint32_t use;
    const char* message;
  };
  // vkd3d makes the root signature's set layout, pipeline layout and static
  // sampler, a vertex and a pixel shader module per pipeline, one command
  // pool per allocator and one command buffer per list.
  const Case cases[] = {
      {"vkCreateDescriptorSetLayout", 1,
       "D3D12Presenter: Failed to create the guest output bilinear filtering presentation root "
       "signature"},
      {"vkCreateShaderModule", 1,
       "D3D12Presenter: Failed to create the guest output painting pipeline for effect 0 "
       "writing to a swap chain buffer"},
      {"vkCreateShaderModule", 4,
       "D3D12Presenter: Failed to create the guest output painting pipeline for effect 1 "
       "writing to a swap chain buffer"},
      {"vkCreateCommandPool", 1,
       "D3D12Presenter: Failed to create a command allocator for drawing to a swap chain"},
      {"vkCreateCommandPool", 3,
       "D3D12Presenter: Failed to create a command allocator for drawing to a swap chain"},
      {"vkAllocateCommandBuffers", 1,
       "D3D12Presenter: Failed to create the command list for drawing to a swap chain"},
  };
  const ULONG device_references = References(device());
  const ULONG queue_references = References(queue());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.use));
    capture_.Clear();
    // Puts the call counts back to zero and drops the previous injection, so that the use numbers
    // of each case start from 1.
    stand_in_.Reset();
    stand_in_.InjectResult(c.call, c.use, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(provider_->CreatePresenter(IgnoreGpuLoss), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, c.message, "core"), 1) << c.message;
    // Equal counts after each failure show that the objects made before the failing step were
    // released again.
    EXPECT_EQ(References(device()), device_references);
    EXPECT_EQ(References(queue()), queue_references);
  }
  stand_in_.Reset();
}

TEST_F(D3D12PresenterTest, SettingsAreRegisteredWithTheirDefaultsAndRanges) {
  struct Case {
    const char* name;
    const char* default_value;
    qel::cvar::Lifecycle lifecycle;
    // An empty limit means that the setting has none on that side, and the registered constraint
    // must then be empty too.
    std::optional<double> min, max;
  };
  using qel::cvar::Lifecycle;
  const Case cases[] = {
      {"d3d12_allow_variable_refresh_rate_and_tearing", "true", Lifecycle::kHotReload, {}, {}},
      {"d3d12_strict_vsync_present", "false", Lifecycle::kRequiresRestart, {}, {}},
      {"d3d12_frame_latency_waitable_object", "false", Lifecycle::kRequiresRestart, {}, {}},
      {"d3d12_max_frame_latency", "1", Lifecycle::kRequiresRestart, 1, 16},
      {"d3d12_present_frame_limiter", "false", Lifecycle::kHotReload, {}, {}},
      {"d3d12_present_frame_limiter_fps", "120.000000", Lifecycle::kHotReload, 1, 1000},
      {"d3d12_present_frame_limiter_sleep_margin_us", "1000", Lifecycle::kHotReload, 0, 5000},
      {"d3d12_present_frame_limiter_spin_us", "150", Lifecycle::kHotReload, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->category, "UI/D3D12");
    // Defaults are compared as the registry's text, which is why the floating-point one is written
    // with six decimals.
    EXPECT_EQ(entry->default_value, c.default_value);
    EXPECT_EQ(entry->lifecycle, c.lifecycle);
    EXPECT_FALSE(entry->debug_only);
    EXPECT_EQ(entry->constraints.min, c.min);
    EXPECT_EQ(entry->constraints.max, c.max);
  }
}

// Draws with the presenter's root signature: the source texture (a float
// texture of the test's) into a render target of the format, at the
// rectangle in pixels, with the pipeline; returns the render target's
// texels, rows packed.
struct Rectangle {
  // The corner is signed and counted in pixels from the target's top left, with y growing
  // downwards.
  std::int32_t x, y;
  std::uint32_t width, height;
};

class D3D12PresenterPaintTest : public D3D12PresenterTest {
 protected:
  std::vector<std::uint8_t> Draw(ID3D12PipelineState* pipeline, DXGI_FORMAT target_format,
                                 std::uint32_t texel_bytes, std::uint32_t target_width,
                                 std::uint32_t target_height, const Rectangle& rect,
                                 std::uint32_t source_width, std::uint32_t source_height,
                                 const std::vector<float>& source_rgba) {
    // Stays empty if an object could not be created or the readback not mapped, so callers check
    // the size before they index the result.
    std::vector<std::uint8_t> texels;
    ID3D12Resource* source =
        CreateTexture(DXGI_FORMAT_R32G32B32A32_FLOAT, source_width, source_height,
                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_FLAG_NONE);
    ID3D12Resource* target =
        CreateTexture(target_format, target_width, target_height,
                      D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    // Only the heap of the source view is visible to shaders, since the draw reads it through a
    // descriptor table; a render target view is used by the command list alone.
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ID3D12DescriptorHeap* view_heap = Create<ID3D12DescriptorHeap>([&](void** out) {
      return device()->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap), out);
    });
    heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ID3D12DescriptorHeap* rtv_heap = Create<ID3D12DescriptorHeap>([&](void** out) {
      return device()->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap), out);
    });
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
    UINT64 total = 0;
    ID3D12Resource* readback = nullptr;
    // Each step depends on the ones before it, and a failure leaves readback or upload null. The
    // code then falls through to the releases at the end instead of returning early.
    if (source && target && view_heap && rtv_heap) {
      D3D12_RESOURCE_DESC target_desc = target->GetDesc();
      device()->GetCopyableFootprints(&target_desc, 0, 1, 0, &footprint, nullptr, nullptr,
                                      &total);
      readback = CreateBuffer(D3D12_HEAP_TYPE_READBACK, total, D3D12_RESOURCE_STATE_COPY_DEST);
    }
    ID3D12GraphicsCommandList* upload =
        readback ? RecordUpload(source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                source_rgba.data(), 16)
                 : nullptr;
    if (upload) {
      ID3D12CommandList* lists[] = {upload};
      // Not waited for: RunCommands submits the draw to the same queue afterwards, so the copy and
      // its closing barrier are done before the draw samples the source.
      queue()->ExecuteCommandLists(1, lists);
      D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
      srv.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
      srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      srv.Texture2D.MipLevels = 1;
      device()->CreateShaderResourceView(source, &srv,
                                         view_heap->GetCPUDescriptorHandleForHeapStart());
      device()->CreateRenderTargetView(target, nullptr,
                                       rtv_heap->GetCPUDescriptorHandleForHeapStart());
      RunCommands([&](ID3D12GraphicsCommandList* list) {
        D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
        // A colour that the tests can recognise outside the rectangle. In 8 bits it is 64, 128,
        // 191 (from 63.75, 127.5 and 191.25), and its alpha of 0 differs from the 255 that the
        // shaders write.
        const float clear[4] = {0.25f, 0.5f, 0.75f, 0.0f};
        list->ClearRenderTargetView(rtv, clear, 0, nullptr);
        list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
        D3D12_VIEWPORT viewport = {0, 0, float(target_width), float(target_height), 0, 1};
        list->RSSetViewports(1, &viewport);
        D3D12_RECT scissor = {0, 0, LONG(target_width), LONG(target_height)};
        list->RSSetScissorRects(1, &scissor);
        list->SetGraphicsRootSignature(presenter_->paint_root_signature());
        list->SetPipelineState(pipeline);
        list->SetDescriptorHeaps(1, &view_heap);
        list->SetGraphicsRootDescriptorTable(D3D12Presenter::kPaintRootParameterSource,
                                             view_heap->GetGPUDescriptorHandleForHeapStart());
        // The rectangle in normalized device coordinates (y up).
        const float vertex_constants[4] = {
            -1.0f + 2.0f * rect.x / target_width, 1.0f - 2.0f * rect.y / target_height,
            2.0f * rect.width / target_width, -2.0f * rect.height / target_height};
        // For the rectangle {5, 3, 8, 4} in a 16 x 9 target the constants are -0.375, 0.333, 1 and
        // -0.889. The height is negative because pixel rows go down while y in normalized device
        // coordinates goes up.
        list->SetGraphicsRoot32BitConstants(D3D12Presenter::kPaintRootParameterVertexConstants,
                                            4, vertex_constants, 0);
        std::uint32_t pixel_constants[4];
        // The inverse size turns a position within the rectangle into a source coordinate from 0
        // to 1, whatever the size of the source.
        const float size_inv[2] = {1.0f / rect.width, 1.0f / rect.height};
        pixel_constants[0] = std::uint32_t(rect.x);
        pixel_constants[1] = std::uint32_t(rect.y);
        // Copies the bits of the two floats behind the two integers, in the order int2 offset,
        // float2 inverse size that the shaders' constant buffer declares.
        std::memcpy(&pixel_constants[2], size_inv, 8);
        list->SetGraphicsRoot32BitConstants(D3D12Presenter::kPaintRootParameterPixelConstants,
                                            4, pixel_constants, 0);
        list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        // Four vertices make the two triangles of the strip. No vertex buffer is bound, as the
        // vertex shader works from SV_VertexID and the constants alone.
        list->DrawInstanced(4, 1, 0, 0);
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = target;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        // The target was created in RENDER_TARGET and has to change to COPY_SOURCE before it can
        // be copied to the readback buffer. It is released after this one draw, so it is not put
        // back.
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
        list->ResourceBarrier(1, &barrier);
        D3D12_TEXTURE_COPY_LOCATION destination = {};
        destination.pResource = readback;
        destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        destination.PlacedFootprint = footprint;
        D3D12_TEXTURE_COPY_LOCATION copy_source = {};
        copy_source.pResource = target;
        copy_source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        list->CopyTextureRegion(&destination, 0, 0, 0, &copy_source, nullptr);
      });
      void* mapping = nullptr;
      EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
      if (mapping) {
        // Removes the padding of the buffer's rows: at 16 pixels of 4 bytes, 64 bytes are taken
        // from each RowPitch. The callers can then index texels as y * width + x.
        const std::size_t row_bytes = std::size_t(target_width) * texel_bytes;
        texels.resize(row_bytes * target_height);
        for (std::uint32_t y = 0; y < target_height; ++y) {
          std::memcpy(texels.data() + y * row_bytes,
                      static_cast<const std::uint8_t*>(mapping) + footprint.Offset +
                          std::size_t(y) * footprint.Footprint.RowPitch,
                      row_bytes);
        }
        readback->Unmap(0, nullptr);
      }
    }
    // The commands are finished by now, so the GPU no longer uses these objects. Those that were
    // not created are null and skipped. The upload's own objects are left to FinishWrites.
    for (IUnknown* object : std::initializer_list<IUnknown*>{readback, rtv_heap, view_heap,
                                                             target, source}) {
      if (object) object->Release();
    }
    return texels;
  }

  // Bytes 0-3 of an 8-bit render target texel as (r, g, b, a).
  static std::array<int, 4> Bgra(const std::vector<std::uint8_t>& texels, std::size_t index) {
    // DXGI_FORMAT_B8G8R8A8_UNORM has blue in the first byte, so bytes 2 and 0 change places to
    // give red first.
    const std::uint8_t* t = &texels[index * 4];
    return {t[2], t[1], t[0], t[3]};
  }
};

TEST_F(D3D12PresenterPaintTest, BilinearEffectDrawsTheSourceIntoTheRectangleWithAlphaOne) {
  constexpr std::uint32_t kSourceWidth = 8, kSourceHeight = 4;
  // Texels of exact 8-bit values, alpha 0.25 (never shown).
  std::vector<float> source(kSourceWidth * kSourceHeight * 4);
  // A different value for each channel of a texel, so that swapped channels or shifted texels
  // would show. Texel 0 has 13, 84 and 155, and channel 1 of texel 3 has 87 + 71 + 13 = 171.
  auto value = [](std::uint32_t texel, std::uint32_t channel) {
    return int((texel * 29 + channel * 71 + 13) % 256);
  };
  for (std::uint32_t i = 0; i < kSourceWidth * kSourceHeight; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) source[i * 4 + c] = value(i, c) / 255.0f;
    source[i * 4 + 3] = 0.25f;
  }
  struct Case {
    const char* name;
    Rectangle rect;
  };
  // One source texel per pixel, so that the samples are at texel centres.
  const Case cases[] = {
      {"at the origin", {0, 0, kSourceWidth, kSourceHeight}},
      {"offset", {5, 3, kSourceWidth, kSourceHeight}},
  };
  // Larger than either rectangle, so that both cases also have pixels outside it to check. The
  // offset one ends at x = 13 and y = 7.
  constexpr std::uint32_t kTargetWidth = 16, kTargetHeight = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> texels =
        Draw(presenter_->paint_pipeline(Effect::kBilinearEffect), DXGI_FORMAT_B8G8R8A8_UNORM, 4,
             kTargetWidth, kTargetHeight, c.rect, kSourceWidth, kSourceHeight, source);
    ASSERT_EQ(texels.size(), kTargetWidth * kTargetHeight * 4u);
    for (std::uint32_t y = 0; y < kTargetHeight; ++y) {
      for (std::uint32_t x = 0; x < kTargetWidth; ++x) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        std::array<int, 4> pixel = Bgra(texels, y * kTargetWidth + x);
        // Signed, because pixels to the left of or above the rectangle give negative positions.
        std::int32_t sx = std::int32_t(x) - c.rect.x, sy = std::int32_t(y) - c.rect.y;
        if (sx < 0 || sy < 0 || sx >= std::int32_t(c.rect.width) ||
            sy >= std::int32_t(c.rect.height)) {
          // The clear colour outside.
          EXPECT_EQ(pixel, (std::array<int, 4>{64, 128, 191, 0}));
          continue;
        }
        std::uint32_t texel = sy * kSourceWidth + sx;
        EXPECT_EQ(pixel, (std::array<int, 4>{value(texel, 0), value(texel, 1), value(texel, 2),
                                             255}));
      }
    }
  }
}

TEST_F(D3D12PresenterPaintTest, BilinearEffectFiltersAScaledSource) {
  // A 2 x 2 source drawn into 8 x 8 pixels: pixel p samples at
  // (p + 0.5) / 8 of the source, between its texel centres.
  const std::vector<float> source = {0.0f, 0.0f, 1.0f, 1.0f,  1.0f, 0.0f, 0.0f, 1.0f,
                                     0.0f, 1.0f, 0.0f, 1.0f,  1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<std::uint8_t> texels = Draw(presenter_->paint_pipeline(Effect::kBilinearEffect),
                                          DXGI_FORMAT_B8G8R8A8_UNORM, 4, 8, 8, {0, 0, 8, 8}, 2,
                                          2, source);
  ASSERT_EQ(texels.size(), 8u * 8u * 4u);
  auto texel = [&](int x, int y, int c) {
    // Clamping the coordinates repeats the edge texels, as the sampler is expected to do for
    // positions beyond the outermost texel centres.
    return source[(std::clamp(y, 0, 1) * 2 + std::clamp(x, 0, 1)) * 4 + c];
  };
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      // Clamped bilinear filtering at (x + 0.5) / 8 * 2 - 0.5 texels.
      double u = (x + 0.5) / 8.0 * 2.0 - 0.5, v = (y + 0.5) / 8.0 * 2.0 - 0.5;
      // Floor and not truncation, since u is negative near the left edge. At x = 0, u is -0.375,
      // so x0 is -1 and fu 0.625, and both neighbours clamp to texel 0. At x = 3, u is 0.375,
      // which mixes in 37.5% of the second texel.
      int x0 = int(std::floor(u)), y0 = int(std::floor(v));
      double fu = u - x0, fv = v - y0;
      std::array<int, 4> pixel = Bgra(texels, y * 8 + x);
      for (int c = 0; c < 3; ++c) {
        double expected = (texel(x0, y0, c) * (1 - fu) + texel(x0 + 1, y0, c) * fu) * (1 - fv) +
                          (texel(x0, y0 + 1, c) * (1 - fu) + texel(x0 + 1, y0 + 1, c) * fu) * fv;
        // One 8-bit step of tolerance leaves room for the limited precision of the sampler's
        // filter weights.
        EXPECT_NEAR(pixel[c], expected * 255.0, 1.0) << c;
      }
      EXPECT_EQ(pixel[3], 255);
    }
  }
}

TEST_F(D3D12PresenterPaintTest, DitherEffectAddsTheTableEntryOfThePixelInTheRectangle) {
  // The same shaders into a float target, so that the offsets are read back
  // exactly: a flat 0.5 source gives 0.5 + offset at each pixel.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  // The presenter's own root signature, so that Draw can bind its constants and source in the same
  // way for this pipeline.
  desc.pRootSignature = presenter_->paint_root_signature();
  desc.VS = {shaders::guest_output_paint_vs, sizeof(shaders::guest_output_paint_vs)};
  desc.PS = {shaders::guest_output_bilinear_dither_ps,
             sizeof(shaders::guest_output_bilinear_dither_ps)};
  desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  // All bits set: a mask of 0, which the cleared description would have, discards every sample.
  desc.SampleMask = UINT_MAX;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  // With no culling the winding of the strip does not matter; the rectangle's negative height
  // would otherwise play a part in it.
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 1;
  desc.RTVFormats[0] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  desc.SampleDesc.Count = 1;
  ID3D12PipelineState* float_pipeline = Create<ID3D12PipelineState>([&](void** out) {
    return device()->CreateGraphicsPipelineState(&desc, __uuidof(ID3D12PipelineState), out);
  });
  ASSERT_NE(float_pipeline, nullptr);
  // Offset by (3, 5) in a 20 x 22 target: the table is indexed from the
  // rectangle's corner.
  const Rectangle rect = {3, 5, 16, 16};
  // A flat source of the rectangle's size gives 0.5 wherever it is sampled, so anything beyond
  // that in the result comes from the dithering.
  std::vector<float> flat(16 * 16 * 4, 0.5f);
  std::vector<std::uint8_t> bytes =
      Draw(float_pipeline, DXGI_FORMAT_R32G32B32A32_FLOAT, 16, 20, 22, rect, 16, 16, flat);
  float_pipeline->Release();
  ASSERT_EQ(bytes.size(), 20u * 22u * 16u);
  std::vector<float> texels(bytes.size() / 4);
  std::memcpy(texels.data(), bytes.data(), bytes.size());
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      // Texels are addressed in the whole target, 20 to a row: the rectangle's corner pixel is
      // texel 5 * 20 + 3 = 103 and must carry the offset of table entry 0.
      const float* pixel = &texels[((y + rect.y) * 20 + (x + rect.x)) * 4];
      // Added in float, as the shader adds it, so that the comparison can be exact.
      const float expected = 0.5f + DitherOffset(y * 16 + x);
      EXPECT_EQ(pixel[0], expected);
      EXPECT_EQ(pixel[1], expected);
      EXPECT_EQ(pixel[2], expected);
      EXPECT_EQ(pixel[3], 1.0f);
    }
  }

  // Into the window's format with the presenter's pipeline: halfway between
  // two 8-bit steps the entries above the middle round up, and the sum is
  // clamped at 0 and 1.
  struct Case {
    const char* name;
    float value;
  };
  const Case cases[] = {{"halfway", 100.5f / 255.0f}, {"black", 0.0f}, {"white", 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> source(16 * 16 * 4, c.value);
    std::vector<std::uint8_t> window_texels =
        Draw(presenter_->paint_pipeline(Effect::kBilinearDitherEffect),
             DXGI_FORMAT_B8G8R8A8_UNORM, 4, 16, 16, {0, 0, 16, 16}, 16, 16, source);
    ASSERT_EQ(window_texels.size(), 16u * 16u * 4u);
    for (std::size_t i = 0; i < 256; ++i) {
      SCOPED_TRACE(i);
      // In 8-bit steps the offset is (entry - 127.5) / 256. At 100.5, an entry of 128 gives about
      // 100.502 and rounds to 101, while 127 gives about 100.498 and rounds to 100. For entries
      // from 0 to 255 the offset stays below half a step, so black stays 0 and white 255.
      double sum = std::clamp(double(c.value) + DitherOffset(i), 0.0, 1.0);
      int expected = int(std::lround(sum * 255.0));
      std::array<int, 4> pixel = Bgra(window_texels, i);
      EXPECT_EQ(pixel, (std::array<int, 4>{expected, expected, expected, 255}));
    }
  }
}

TEST_F(D3D12PresenterTest, SameSizeRefreshReusesTheTextureWithoutWaiting) {
  // The writes wait on the GPU for a gate that is opened only after the
  // second refresh of the first slot: a refresh that waited for the first
  // write would see it complete (the watchdog opens the gate to end such a
  // wait).
  QueueGate gate;
  // Closed before the first refresh, so that all writes of the test are queued behind it.
  ASSERT_TRUE(gate.Close(device(), queue()));
  std::atomic<bool> done{false};
  // Opens the gate after about 10 seconds at the latest, 1000 sleeps of 10 ms, so that a refresh
  // that does wait leads to a failed check instead of a hang.
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gate.Open();
  });
  const std::uint32_t word = GuestOutputWord(10, 20, 30);
  // With nothing painted the base alternates between two slots.
  bool refreshed = Refresh(64, 32, Solid(64, 32, word), true) &&
                   Refresh(64, 32, Solid(64, 32, word)) && Refresh(64, 32, Solid(64, 32, word));
  // The outcome is kept in a bool and asserted only after the join. An ASSERT that returned
  // earlier would destroy a thread that is still joinable, which ends the process.
  gate.Open();
  done = true;
  watchdog.join();
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(records_.size(), 3u);
  // With two slots in turn, the third refresh comes back to the first slot, and at an unchanged
  // size it must be given the same texture.
  EXPECT_EQ(records_[2].resource, records_[0].resource);
  EXPECT_NE(records_[1].resource, records_[0].resource);
  // Zero means that not even the first write had finished when the third refresher was called, so
  // the presenter had not waited for it.
  EXPECT_EQ(records_[2].writes_completed_at_call, 0u);
  // The flag is cleared before every call, whatever the last refresher of
  // the slot set.
  for (const RefreshRecord& record : records_) EXPECT_FALSE(record.is_8_bit_at_call);
  // The textures as the backend writes them.
  for (const RefreshRecord& record : records_) {
    EXPECT_EQ(record.desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
    EXPECT_EQ(record.desc.Width, 64u);
    EXPECT_EQ(record.desc.Height, 32u);
    EXPECT_EQ(record.desc.MipLevels, 1u);
    EXPECT_EQ(record.desc.DepthOrArraySize, 1u);
    EXPECT_EQ(record.desc.SampleDesc.Count, 1u);
    // The 10-bit format whose words GuestOutputWord builds.
    EXPECT_EQ(record.desc.Format, DXGI_FORMAT_R10G10B10A2_UNORM);
    EXPECT_EQ(record.desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET |
                                     D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  }
  FinishWrites();
}

TEST_F(D3D12PresenterTest, NewSizeWaitsForTheSlotsLastRefreshBeforeReplacingIt) {
  QueueGate gate;
  ASSERT_TRUE(gate.Close(device(), queue()));
  const std::uint32_t word = GuestOutputWord(10, 20, 30);
  // The first two refreshes fill both slots, so that the third, with the new size, falls on the
  // first slot while its write is still held back.
  ASSERT_TRUE(Refresh(64, 32, Solid(64, 32, word)));
  ASSERT_TRUE(Refresh(64, 32, Solid(64, 32, word)));
  EXPECT_EQ(WritesCompleted(), 0u);
  // The old texture stays alive while we hold it, so its replacement is a
  // new one.
  ID3D12Resource* old_texture = records_[0].resource;
  // This also keeps the address from being given to the new texture, which would make the
  // comparison of the pointers below meaningless.
  old_texture->AddRef();
  // The gate opens from another thread only a while after the refresh
  // began: the new texture is made only once the first write is done.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.Open();
  });
  // Blocks in the presenter until the opener thread lets the GPU go on. The result is asserted
  // only after the join, as a joinable thread must not be left behind by an early return.
  bool refreshed = Refresh(80, 40, Solid(80, 40, word));
  opener.join();
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(records_.size(), 3u);
  // At least 1 and not exactly 1, because once the gate is open the second write may have finished
  // by then as well.
  EXPECT_GE(records_[2].writes_completed_at_call, 1u);
  EXPECT_NE(records_[2].resource, old_texture);
  EXPECT_EQ(records_[2].desc.Width, 80u);
  EXPECT_EQ(records_[2].desc.Height, 40u);
  // The old texture's upload is still pending until here, and it has to be finished before the
  // last reference is given up.
  FinishWrites();
  // The presenter let its reference go: ours is the last one.
  EXPECT_EQ(old_texture->Release(), 0u);
}

TEST_F(D3D12PresenterTest, EightBitFlagIsWhatTheRefresherSet) {
  struct Case {
    bool set;
  };
  for (const Case& c : {Case{false}, Case{true}, Case{false}}) {
    SCOPED_TRACE(c.set);
    // Both start as the opposite of what is expected, so the checks would also fail if the
    // refresher were not called or did not reach these lines.
    bool seen_at_call = true, seen_after = !c.set;
    ASSERT_TRUE(presenter_->RefreshGuestOutput(
        4, 4, 4, 4, [&](Presenter::GuestOutputRefreshContext& base) {
          auto& context = static_cast<D3D12Presenter::D3D12GuestOutputRefreshContext&>(base);
          seen_at_call = context.is_8_bit();
          if (c.set) context.SetIs8Bit(true);
          seen_after = context.is_8_bit();
          return WriteGuestOutput(context.GetResource(), Solid(4, 4, 0));
        }));
    EXPECT_FALSE(seen_at_call);
    EXPECT_EQ(seen_after, c.set);
  }
}

TEST_F(D3D12PresenterTest, FailedTextureCreationSkipsTheRefresherAndIsRetried) {
  // vkd3d makes one Vulkan image per committed texture.
  stand_in_.InjectResult("vkCreateImage", stand_in_.Uses("vkCreateImage") + 1,
                         VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // The failure was injected for the count so far plus one, so it hits the very next image, the
  // one of this refresh. It is used up by that call, and the later refresh succeeds without a
  // reset.
  EXPECT_FALSE(Refresh(48, 24, Solid(48, 24, 0)));
  EXPECT_TRUE(records_.empty());
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "D3D12Presenter: Failed to create the guest output 48x24 texture",
                           "core"),
            1);
  RawImage image;
  // The failed refresh must not leave the slot looking as if it had an image to show.
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image));
  // The next refresh tries again.
  EXPECT_TRUE(Refresh(48, 24, Solid(48, 24, GuestOutputWord(1023, 0, 0))));
  ASSERT_EQ(records_.size(), 1u);
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  EXPECT_EQ(image.width, 48u);
  // The first byte is red: the full 10-bit value of 1023 becomes 255.
  EXPECT_EQ(image.data[0], 255);
}

TEST_F(D3D12PresenterTest, CaptureBeforeAnyRefreshMakesNothing) {
  const char* const kCalls[] = {"vkCreateBuffer", "vkCreateImage", "vkAllocateMemory",
                                "vkCreateCommandPool", "vkQueueSubmit"};
  std::vector<std::uint32_t> uses;
  // Taken after the setup, so that only calls made by the capture itself would raise the counts.
  for (const char* call : kCalls) uses.push_back(stand_in_.Uses(call));
  RawImage image;
  // An arbitrary mark that shows afterwards whether the failed capture touched the caller's image.
  image.width = 7;
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image));
  EXPECT_EQ(image.width, 7u);
  EXPECT_TRUE(image.data.empty());
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    EXPECT_EQ(stand_in_.Uses(kCalls[i]), uses[i]) << kCalls[i];
  }
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(D3D12PresenterTest, FailedCaptureStepsLogReleaseAndChangeNothing) {
  ASSERT_TRUE(Refresh(8, 8, Solid(8, 8, GuestOutputWord(1023, 1023, 0))));
  // Releases the upload's objects before the device references are counted, so that the count
  // holds nothing that could go away during the cases.
  FinishWrites();
  struct Case {
    const char* call;
    // The nth call since the reset at the start of the case. For vkQueueSubmit the first is the
    // execution of the copy and the second the signal of the fence, so use 2 fails when the copy
    // has been submitted already.
    std::uint32_t use;
    const char* message;
  };
  // The capture's own Vulkan calls: its readback buffer, the allocator's
  // pool, the list's command buffer, the execution and then the fence
  // signal, the mapping.
  const Case cases[] = {
      {"vkCreateBuffer", 1, "D3D12Presenter: Failed to create the guest output capture buffer"},
      {"vkCreateCommandPool", 1,
       "D3D12Presenter: Failed to create the guest output capturing command allocator"},
      {"vkAllocateCommandBuffers", 1,
       "D3D12Presenter: Failed to create the guest output capturing command list"},
      {"vkQueueSubmit", 2, "D3D12Presenter: Failed to signal the guest output capturing fence"},
      {"vkMapMemory", 1, "D3D12Presenter: Failed to map the guest output capture buffer"},
  };
  const ULONG device_references = References(device());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.use));
    capture_.Clear();
    stand_in_.Reset();
    stand_in_.InjectResult(c.call, c.use, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    RawImage image;
    image.width = 3;
    EXPECT_FALSE(presenter_->CaptureGuestOutput(image));
    EXPECT_EQ(image.width, 3u);
    EXPECT_TRUE(image.data.empty());
    EXPECT_EQ(capture_.Count(spdlog::level::err, c.message, "core"), 1) << c.message;
    // The same count after every case shows that the buffer, allocator, list and fence made before
    // the failing step are gone.
    EXPECT_EQ(References(device()), device_references);
  }
  // Removes the last injection before the capture that has to succeed.
  stand_in_.Reset();
  // Nothing was left behind: a capture works again.
  RawImage image;
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  ASSERT_EQ(image.data.size(), 8u * 8u * 4u);
  EXPECT_EQ(image.data[0], 255);
  EXPECT_EQ(image.data[2], 0);
}

TEST_F(D3D12PresenterTest, CaptureShowsWhatTheRefresherWroteAsAScreenshot) {
  constexpr std::uint32_t kWidth = 1280, kHeight = 720;
  std::vector<std::uint32_t> words(kWidth * kHeight);
  // Different steps per channel make neighbouring pixels and whole rows differ, so that a wrong
  // stride or channel order would show. Pixel 4 has red 148, green 409, blue 4 and alpha 0.
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    words[i] = GuestOutputWord((i * 37) % 1024, (i * 101 + 5) % 1024, (i / 1280 * 7 + i) % 1024,
                               i % 4);
  }
  // All colour bits, and 512 in each channel.
  words[0] = 0x3FFFFFFF;
  words[1] = GuestOutputWord(512, 0, 0, 0);
  words[2] = GuestOutputWord(0, 512, 0, 0);
  words[3] = GuestOutputWord(0, 0, 512, 0);
  ASSERT_TRUE(Refresh(kWidth, kHeight, words));
  RawImage image;
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  // Four bytes for each of the 1280 pixels, with no padding between the rows, which is why the
  // pixels can be indexed without the stride below.
  EXPECT_EQ(image.stride, 5120u);
  ASSERT_EQ(image.data.size(), 5120u * kHeight);
  auto pixel = [&](std::size_t i) {
    return std::array<int, 4>{image.data[i * 4], image.data[i * 4 + 1], image.data[i * 4 + 2],
                              image.data[i * 4 + 3]};
  };
  EXPECT_EQ(pixel(0), (std::array<int, 4>{255, 255, 255, 255}));
  // 512 * 255 / 1023 is about 127.6, so rounding to the nearest gives 128 where cutting off would
  // give 127.
  EXPECT_EQ(pixel(1), (std::array<int, 4>{128, 0, 0, 255}));
  EXPECT_EQ(pixel(2), (std::array<int, 4>{0, 128, 0, 255}));
  EXPECT_EQ(pixel(3), (std::array<int, 4>{0, 0, 128, 255}));
  // Each channel to the nearest 8-bit value; the 2-bit alpha is not shown.
  std::size_t mismatches = 0;
  // Stops after ten mismatches, so that a wholly wrong image does not report all of its 921600
  // pixels.
  for (std::size_t i = 0; i < words.size() && mismatches < 10; ++i) {
    std::array<int, 4> expected;
    for (std::uint32_t c = 0; c < 3; ++c) {
      // Channel c sits at bit 10 * c. The factor 255 / 1023 equals 85 / 341, and with an odd
      // divisor no value falls exactly halfway between two steps, so the rule for halves does not
      // matter.
      expected[c] = int(std::lround(((words[i] >> (10 * c)) & 0x3FF) * 255.0 / 1023.0));
    }
    expected[3] = 255;
    if (pixel(i) != expected) {
      ADD_FAILURE() << "pixel " << i;
      ++mismatches;
    }
  }
  // The texture is left for painting: a second capture reads it again.
  RawImage again;
  // Also shows that the capture put the texture back into the state it found it in, since the
  // second one starts from the same assumptions as the first.
  ASSERT_TRUE(presenter_->CaptureGuestOutput(again));
  EXPECT_EQ(again.data, image.data);
  EXPECT_TRUE(capture_.lines().empty());
}

}  // namespace
