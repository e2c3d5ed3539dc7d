/*
 * Writes a stream of guest draw packets into guest memory once, executes it on demand through a
 * Direct3D 12 command processor or a null one, and draws the same ring a second time with plain
 * Direct3D 12 calls. The constructor runs the set-up packets and waits for the GPU, after which
 * ExecuteRing, EndSubmission and AwaitGpu replay the same stored packets ring after ring.
 * D3D12HandDrawnRing::Create reads the deferred command list of a ring that has been executed but
 * not yet submitted, copies the state found there and refuses a list of any other shape. Its
 * Submit then records that state and the draws by hand, on the ring's own device and queue, so the
 * ring has to outlive it.
 */
#include "qel_bench/d3d12_draw_ring.h"

#include <bit>
#include <cstring>

#include "graphics/d3d12/deferred_command_list.h"
#include "qel/core/cvar.h"
#include "qel/core/thread.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/physical_heap.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/triangle_frame.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_environment.h"

namespace qel::bench {

namespace ucode = test::ucode;
namespace pm4 = test::pm4;

namespace {

// The three addresses below are physical offsets. They fall in separate parts of the 0x100000
// bytes that the constructor commits at this window, so a longer stream must still end before the
// next one begins.
constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kSetupAddress = 0x10000;
constexpr std::uint32_t kRingAddress = 0x20000;
constexpr std::uint32_t kVertexAddress = 0x40000;
// Width and height of the render target in pixels. The viewport scale and offset of 32 in the
// set-up are half of it and have to change with it.
constexpr std::uint32_t kSide = 64;

// Colour 0 = pixel constant c0.
std::vector<std::uint32_t> PixelShader() {
  ucode::Alu color;
  color.is_export = true;
  color.vector_dest = 0;
  color.vector_mask = 0b1111;
  color.src = {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
               ucode::AluOperand::Register(0)};
  ucode::Program program;
  // The clause covers exactly one instruction, the export added below it; adding instructions
  // means raising the count as well.
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  program.AddInstruction(color.Encode());
  return program.Build();
}

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The offset of draw i, in vertex constant 0.
float DrawOffset(std::uint32_t i) { return float(i % 40) / 40.0f; }

// Writes the constant before the draw that uses it. Draw 10 gets x = 10 / 40 = 0.25 and y = -0.25;
// the offsets repeat every 40 draws, but two neighbouring draws never share one, so the constant
// changes at each draw. RingVertexConstants has to produce the same four dwords.
void WriteDraw(test::Pm4Builder& stream, std::uint32_t i) {
  const float offset = DrawOffset(i);
  stream.SetConstant(pm4::ConstantType::kAlu, 0, {Bits(offset), Bits(-offset), 0, 0});
  stream.DrawIndx({.primitive_type = 4, .source_select = 2, .index_count = 3});
}

}  // namespace

// Opens the processor's register file and system constants to the ring, so that the hand-drawn
// baseline can be given the same constant contents.
class D3D12DrawRing::Processor : public test::D3D12BackendCommandProcessor {
 public:
  using D3D12BackendCommandProcessor::D3D12BackendCommandProcessor;

  // Root parameters 0-4: fetch, vertex float, pixel float, system and
  // bool/loop constants, as the bindful root signature orders them.
  std::vector<std::uint8_t> ConstantBufferBytes(std::uint32_t root_parameter) const {
    const auto* values = reinterpret_cast<const std::uint8_t*>(register_file_->values().data());
    // Takes a register index and a count of dwords, and copies them as bytes; the copy does not
    // follow later register writes.
    const auto range = [values](std::uint32_t first, std::uint32_t dwords) {
      return std::vector<std::uint8_t>(values + 4 * first, values + 4 * (first + dwords));
    };
    // The sizes are those this ring's buffers need: 192 dwords (768 bytes) of fetch constants, a
    // single four-dword constant for each shader, and 40 dwords (160 bytes) of bool and loop
    // constants. A shader that reads beyond c0 needs a larger range here.
    switch (root_parameter) {
      case 0:
        return range(graphics::SHADER_CONSTANT_FETCH_00_0, 32 * 6);
      case 1:
        return range(graphics::SHADER_CONSTANT_000_X, 4);
      case 2:
        return range(graphics::SHADER_CONSTANT_256_X, 4);
      case 3: {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&system_constants_);
        return {bytes, bytes + sizeof(system_constants_)};
      }
      default:
        return range(graphics::SHADER_CONSTANT_BOOL_000_031, 8 + 32);
    }
  }
};

// Each early return leaves ok_ false, so callers have to test ok() before they execute a ring.
D3D12DrawRing::D3D12DrawRing(bool with_null) {
  test::VulkanEnvironment::Get();
  cvar::SetFlagByName("d3d12_adapter", "-2");
  // Pipelines made at once: no draw of the set-up or of a ring is skipped
  // for one a creation thread has not made yet.
  cvar::SetFlagByName("async_shader_compilation", "false");
  std::unique_ptr<ui::d3d12::D3D12Provider> provider = ui::d3d12::D3D12Provider::Create();
  if (!provider) return;
  runtime_ = std::make_unique<test::GuestRuntime>();
  if (!runtime_->ok()) return;
  system_ = std::make_unique<test::D3D12BackendGraphicsSystem>();
  system_->HoldProvider(std::move(provider));
  system_->SetMemory(&runtime_->memory());
  processor_ = std::make_unique<Processor>(system_.get(), runtime_->kernel_state());
  if (!processor_->SetupContext()) return;
  // Set as soon as the context exists, so that the destructor shuts it down even when a later step
  // of the set-up fails.
  context_ = true;
  memory::Memory& memory = runtime_->memory();
  auto* window = static_cast<memory::PhysicalHeap*>(memory.LookupHeap(kPhysicalWindow));
  if (!window || !window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                     memory::kProtectRead | memory::kProtectWrite)) {
    return;
  }

  // A small triangle, moved by c0 from draw to draw.
  auto* vertices = reinterpret_cast<std::uint32_t*>(memory.TranslatePhysical(kVertexAddress));
  // Three x, y pairs. With the viewport below, offset 0 puts the corners between pixels 16 and 24
  // on both axes, and the largest offset, 0.975, between 47.2 and 55.2, so every draw lands inside
  // the 64-pixel target.
  const float corners[6] = {-0.5f, 0.5f, -0.25f, 0.5f, -0.5f, 0.25f};
  // Guest memory is big-endian, hence the byte swap of each float.
  for (std::uint32_t i = 0; i < 6; ++i) vertices[i] = __builtin_bswap32(Bits(corners[i]));

  test::Pm4Builder setup(memory.TranslatePhysical(kSetupAddress), kSetupAddress, 0x1000);
  // One packet per register. These calls only append to the set-up stream; no register changes
  // until a processor executes it.
  auto set = [&](std::uint32_t index, std::uint32_t value) { setup.Type0(index, {value}); };
  set(graphics::RB_SURFACE_INFO, kSide);
  set(graphics::RB_COLOR_INFO, 0);
  set(graphics::RB_COLOR_MASK, 0xF);
  set(graphics::RB_BLENDCONTROL0, 0x00010001);
  set(graphics::RB_DEPTHCONTROL, 0);
  set(graphics::RB_MODECONTROL, 4);
  set(graphics::PA_CL_CLIP_CNTL, 0);
  set(graphics::PA_CL_VTE_CNTL, 0x3F);
  set(graphics::PA_CL_VPORT_XSCALE, Bits(32.0f));
  set(graphics::PA_CL_VPORT_XOFFSET, Bits(32.0f));
  set(graphics::PA_CL_VPORT_YSCALE, Bits(-32.0f));
  set(graphics::PA_CL_VPORT_YOFFSET, Bits(32.0f));
  set(graphics::PA_CL_VPORT_ZSCALE, Bits(1.0f));
  set(graphics::PA_CL_VPORT_ZOFFSET, 0);
  set(graphics::PA_SU_VTX_CNTL, 1);
  set(graphics::PA_SU_SC_MODE_CNTL, 0);
  set(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
  set(graphics::PA_SC_WINDOW_SCISSOR_BR, (kSide << 16) | kSide);
  set(graphics::PA_SC_SCREEN_SCISSOR_BR, (kSide << 16) | kSide);
  set(graphics::VGT_MAX_VTX_INDX, 0xFFFFFF);
  setup.ImLoadImmediate(0, test::TriangleOffsetPositionVertexShader());
  setup.ImLoadImmediate(1, PixelShader());
  // The address and the size, six floats or 24 bytes, are both multiples of 4, which leaves their
  // low two bits free for the values combined with them.
  setup.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress | 3, 6 * 4 | 2});
  // Dword 256 * 4 is where the pixel shader's constants begin, after 256 vertex constants of four
  // dwords. This is the c0 that PixelShader exports and that ConstantBufferBytes(2) returns.
  setup.SetConstant(pm4::ConstantType::kAlu, 256 * 4, {Bits(1), 0, 0, Bits(1)});
  // One draw of the ring, which makes the pipeline and uploads the vertices
  // before the first ring.
  WriteDraw(setup, 0);
  // Read after the draw has been written, so that the executed length includes it.
  const std::uint32_t setup_dwords = setup.write_index();

  test::Pm4Builder ring(memory.TranslatePhysical(kRingAddress), kRingAddress, 0x4000);
  for (std::uint32_t i = 0; i < kDraws; ++i) WriteDraw(ring, i);
  ring_dwords_ = ring.write_index();

  if (with_null) {
    null_ = std::make_unique<graphics::null::NullCommandProcessor>(system_.get(),
                                                                   runtime_->kernel_state());
    // The null processor gets the same registers and shaders before its first ring as the Direct3D
    // 12 one.
    null_->ExecutePacket(kSetupAddress, setup_dwords);
  }
  processor_->ExecutePacket(kSetupAddress, setup_dwords);
  // Closing the submission here makes the first ring start a list of its own, with all its state
  // bound before the first draw, which is what D3D12HandDrawnRing::Create looks for.
  if (!processor_->EndSubmission(true)) return;
  AwaitGpu();
  ok_ = true;
}

// The context is shut down only if SetupContext succeeded; before that point processor_ may not
// even exist.
D3D12DrawRing::~D3D12DrawRing() {
  null_.reset();
  if (context_) processor_->ShutdownContext();
}

graphics::d3d12::D3D12CommandProcessor& D3D12DrawRing::processor() { return *processor_; }

void D3D12DrawRing::ExecuteRing() { processor_->ExecutePacket(kRingAddress, ring_dwords_); }

// Needs a ring constructed with with_null set, since null_ is empty otherwise.
void D3D12DrawRing::ExecuteRingOnNull() { null_->ExecutePacket(kRingAddress, ring_dwords_); }

bool D3D12DrawRing::EndSubmission() { return processor_->EndSubmission(true); }

void D3D12DrawRing::AwaitGpu() {
  processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
}

// Reads the registers as they stand now, so the result matches a ring only once that ring has been
// executed. For the vertex constants it gives the last draw's values alone; RingVertexConstants
// has those of every draw.
std::vector<std::uint8_t> D3D12DrawRing::ConstantBufferBytes(std::uint32_t root_parameter) const {
  return processor_->ConstantBufferBytes(root_parameter);
}

// Four dwords per draw, in draw order, as WriteDraw sets them.
std::vector<std::uint32_t> D3D12DrawRing::RingVertexConstants() const {
  std::vector<std::uint32_t> constants;
  constants.reserve(4 * kDraws);
  for (std::uint32_t i = 0; i < kDraws; ++i) {
    constants.insert(constants.end(), {Bits(DrawOffset(i)), Bits(-DrawOffset(i)), 0, 0});
  }
  return constants;
}

}  // namespace qel::bench

namespace qel::bench {

namespace {

using Command = graphics::d3d12::DeferredCommandList::Command;
using List = graphics::d3d12::DeferredCommandList;

}  // namespace

// Call this after ExecuteRing and before EndSubmission, while the deferred list still holds
// exactly one ring. It returns null when the list does not have the expected shape or a Direct3D
// object cannot be made.
std::unique_ptr<D3D12HandDrawnRing> D3D12HandDrawnRing::Create(D3D12DrawRing& ring) {
  std::unique_ptr<D3D12HandDrawnRing> hand(new D3D12HandDrawnRing);
  const test::DecodedDeferredCommands recorded =
      test::DecodeDeferredCommands(ring.processor().GetDeferredCommandList().stream());
  if (recorded.truncated) return nullptr;

  // What the first draw was recorded with: every command before it, once
  // each (the root constant-buffer views once per parameter).
  std::size_t index = 0;
  // One bit for each kind of state command seen, ten in all, and below it one bit for each root
  // constant buffer.
  std::uint32_t found = 0;
  std::uint32_t constant_buffers = 0;
  for (; index < recorded.commands.size(); ++index) {
    const test::DeferredCommand& command = recorded.commands[index];
    switch (Command(command.id)) {
      case Command::kOMSetRenderTargets: {
        const auto targets = command.At<List::OMSetRenderTargetsArguments>(0);
        hand->render_target_count_ = targets.render_target_count;
        hand->single_handle_ = targets.single_handle_to_descriptor_range;
        hand->has_depth_stencil_ = targets.depth_stencil;
        std::memcpy(hand->render_targets_, targets.render_targets, sizeof(hand->render_targets_));
        hand->depth_stencil_ = targets.depth_stencil_view;
        found |= 1;
        continue;
      }
      case Command::kSetPipelineStateIndirect:
        // The slot holds the state at replay; pipelines were made at once.
        hand->pipeline_ = *command.At<ID3D12PipelineState* const*>(0);
        found |= 2;
        continue;
      case Command::kRSSetViewport:
        hand->viewport_ = command.At<D3D12_VIEWPORT>(0);
        found |= 4;
        continue;
      case Command::kRSSetScissorRect:
        hand->scissor_ = command.At<D3D12_RECT>(0);
        found |= 8;
        continue;
      case Command::kOMSetBlendFactor:
        for (std::uint32_t i = 0; i < 4; ++i) hand->blend_factor_[i] = command.At<float>(4 * i);
        found |= 16;
        continue;
      case Command::kOMSetStencilRef:
        hand->stencil_reference_ = command.At<std::uint32_t>(0);
        found |= 32;
        continue;
      case Command::kSetGraphicsRootSignature:
        hand->root_signature_ = command.At<ID3D12RootSignature*>(0);
        found |= 64;
        continue;
      case Command::kSetDescriptorHeaps: {
        const auto heaps = command.At<List::SetDescriptorHeapsArguments>(0);
        // Only heaps that are present are added, so heaps_ stays without gaps, as
        // SetDescriptorHeaps requires.
        if (heaps.view_heap) hand->heaps_[hand->heap_count_++] = heaps.view_heap;
        if (heaps.sampler_heap) hand->heaps_[hand->heap_count_++] = heaps.sampler_heap;
        found |= 128;
        continue;
      }
      case Command::kSetGraphicsRootConstantBufferView: {
        const auto root = command.At<List::RootAddressArguments>(0);
        // Checked before the shift. The recorded address is dropped, because the baseline places
        // the constants in a buffer of its own.
        if (root.parameter >= kRootConstantBuffers) return nullptr;
        constant_buffers |= 1u << root.parameter;
        continue;
      }
      case Command::kSetGraphicsRootDescriptorTable: {
        const auto root = command.At<List::RootAddressArguments>(0);
        hand->table_parameter_ = root.parameter;
        // This address is kept as recorded and points into the ring's descriptor heap, which the
        // baseline binds too.
        hand->table_.ptr = root.address;
        found |= 256;
        continue;
      }
      case Command::kIASetPrimitiveTopology:
        hand->topology_ = D3D12_PRIMITIVE_TOPOLOGY(command.At<std::uint32_t>(0));
        found |= 512;
        continue;
      default:
        break;
    }
    // The cases above continue the loop, so this is reached at the first command that is not
    // state. Index then stays at what should be the first draw; anything else there fails the
    // check of draw 0 below.
    break;
  }
  // Then one draw each, and the vertex constants set before each but the
  // first.
  if (found != 0x3FF || constant_buffers != 0x1F || !hand->pipeline_ ||
      recorded.commands.size() != index + 2 * D3D12DrawRing::kDraws - 1) {
    // 0x3FF is all ten state bits and 0x1F all five constant buffers. For 1,000 draws, 1,999
    // commands have to remain from index on: 1,000 draws and 999 constant-buffer views.
    return nullptr;
  }
  for (std::uint32_t draw = 0; draw < D3D12DrawRing::kDraws; ++draw) {
    // Draw 0 stands at index by itself. From then on each draw is a pair: draw 1 has its view at
    // index + 1 and its draw at index + 2, draw 2 starts at index + 3.
    const std::size_t at = index + 2 * std::size_t(draw) - (draw ? 1 : 0);
    if (draw &&
        (recorded.commands[at].id != std::uint32_t(Command::kSetGraphicsRootConstantBufferView) ||
         recorded.commands[at].At<List::RootAddressArguments>(0).parameter !=
             kRootVertexFloatConstants)) {
      return nullptr;
    }
    const test::DeferredCommand& command = recorded.commands[at + (draw ? 1 : 0)];
    if (command.id != std::uint32_t(Command::kDrawInstanced) ||
        command.At<List::DrawInstancedArguments>(0).vertex_count_per_instance != 3) {
      return nullptr;
    }
  }

  for (std::uint32_t parameter = 0; parameter < kRootConstantBuffers; ++parameter) {
    hand->buffer_contents_[parameter] = ring.ConstantBufferBytes(parameter);
  }
  hand->vertex_constants_ = ring.RingVertexConstants();

  ui::d3d12::D3D12Provider* provider = ring.processor().GetD3D12Provider();
  ID3D12Device* device = provider->GetDevice();
  // The queue, pipeline, root signature and heaps are borrowed without a reference being added, so
  // the destructor does not release them.
  hand->queue_ = provider->GetDirectQueue();
  std::uint64_t size = 0;
  for (const std::vector<std::uint8_t>& contents : hand->buffer_contents_) {
    // Rounds each buffer up to the alignment, since Direct3D 12 takes constant-buffer views only
    // at multiples of 256 bytes; at that alignment 160 bytes occupy 256 and 768 stay 768. The sum
    // includes the vertex constants' own entry, which Record skips, so Record uses less than the
    // whole buffer.
    size += (contents.size() + kConstantAlignment - 1) / kConstantAlignment * kConstantAlignment;
  }
  size += kConstantAlignment * D3D12DrawRing::kDraws;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  const D3D12_RESOURCE_DESC buffer_desc = ui::d3d12::util::BufferResourceDesc(size);
  void* mapping = nullptr;
  // An empty range tells Direct3D that the CPU will not read through the mapping.
  const D3D12_RANGE no_read = {0, 0};
  if (FAILED(device->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &buffer_desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
          __uuidof(ID3D12Resource), reinterpret_cast<void**>(&hand->constant_buffer_))) ||
      FAILED(hand->constant_buffer_->Map(0, &no_read, &mapping))) {
    return nullptr;
  }
  // The buffer stays mapped for as long as the object lives, and Record writes through this
  // pointer at every ring.
  hand->constant_mapping_ = static_cast<std::uint8_t*>(mapping);
  hand->constant_address_ = hand->constant_buffer_->GetGPUVirtualAddress();
  // A new command list is open for recording. It is closed at once because Submit begins with
  // Reset, which needs a closed list.
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            __uuidof(ID3D12CommandAllocator),
                                            reinterpret_cast<void**>(&hand->allocator_))) ||
      FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, hand->allocator_, nullptr,
                                       __uuidof(ID3D12GraphicsCommandList),
                                       reinterpret_cast<void**>(&hand->list_))) ||
      FAILED(hand->list_->Close()) ||
      FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                 reinterpret_cast<void**>(&hand->fence_)))) {
    return nullptr;
  }
  hand->fence_event_ = thread::Event::CreateAutoResetEvent(false);
  if (!hand->fence_event_) return nullptr;
  return hand;
}

D3D12HandDrawnRing::~D3D12HandDrawnRing() {
  // The GPU may still be using the allocator, the list's commands and the constants, so the wait
  // comes before any release. Without a fence nothing was ever submitted.
  if (fence_) {
    AwaitGpu();
    fence_->Release();
  }
  if (list_) list_->Release();
  if (allocator_) allocator_->Release();
  if (constant_buffer_) constant_buffer_->Release();
}

void D3D12HandDrawnRing::Record(ID3D12GraphicsCommandList* list) {
  // Once: the target, the pipeline and its fixed state, the root signature
  // and its bindings.
  D3D12_CPU_DESCRIPTOR_HANDLE targets[8];
  for (std::uint32_t i = 0; i < 8; ++i) targets[i].ptr = SIZE_T(render_targets_[i]);
  const D3D12_CPU_DESCRIPTOR_HANDLE depth_stencil = {SIZE_T(depth_stencil_)};
  list->OMSetRenderTargets(render_target_count_, render_target_count_ ? targets : nullptr,
                           single_handle_ ? TRUE : FALSE,
                           has_depth_stencil_ ? &depth_stencil : nullptr);
  list->SetPipelineState(pipeline_);
  list->RSSetViewports(1, &viewport_);
  list->RSSetScissorRects(1, &scissor_);
  list->OMSetBlendFactor(blend_factor_);
  list->OMSetStencilRef(stencil_reference_);
  list->SetGraphicsRootSignature(root_signature_);
  list->SetDescriptorHeaps(heap_count_, heaps_);

  // Once per ring: the constant buffers that do not change.
  std::uint64_t offset = 0;
  for (std::uint32_t parameter = 0; parameter < kRootConstantBuffers; ++parameter) {
    const std::vector<std::uint8_t>& contents = buffer_contents_[parameter];
    // Skipped before offset moves on, so it takes no space here; the draws below bind this
    // parameter themselves.
    if (parameter == kRootVertexFloatConstants) continue;
    std::memcpy(constant_mapping_ + offset, contents.data(), contents.size());
    list->SetGraphicsRootConstantBufferView(parameter, constant_address_ + offset);
    offset += (contents.size() + kConstantAlignment - 1) / kConstantAlignment * kConstantAlignment;
  }
  list->SetGraphicsRootDescriptorTable(table_parameter_, table_);
  list->IASetPrimitiveTopology(topology_);

  const std::uint32_t* constants = vertex_constants_.data();
  for (std::uint32_t draw = 0; draw < D3D12DrawRing::kDraws; ++draw) {
    // The draw's vertex constants in a new place, and the root view of it.
    std::memcpy(constant_mapping_ + offset, constants, 16);
    constants += 4;
    // The GPU reads the constants only when the list executes, so each draw needs its own place.
    // With a shared one, all the draws would see the values written last.
    list->SetGraphicsRootConstantBufferView(kRootVertexFloatConstants, constant_address_ + offset);
    offset += kConstantAlignment;
    list->DrawInstanced(3, 1, 0, 0);
  }
}

// The GPU must have finished the previous ring, so AwaitGpu comes between two calls: the allocator
// is reset, and Record overwrites the same constant memory from its start.
bool D3D12HandDrawnRing::Submit() {
  if (FAILED(allocator_->Reset()) || FAILED(list_->Reset(allocator_, nullptr))) return false;
  Record(list_);
  if (FAILED(list_->Close())) return false;
  ID3D12CommandList* lists[] = {list_};
  queue_->ExecuteCommandLists(1, lists);
  // Each submission signals a value one higher than the last, and AwaitGpu waits for the latest.
  return SUCCEEDED(queue_->Signal(fence_, ++fence_value_));
}

bool D3D12HandDrawnRing::AwaitGpu() {
  return ui::d3d12::layer::AwaitFenceValue(fence_, fence_value_, *fence_event_, queue_,
                                           fence_value_);
}

}  // namespace qel::bench
