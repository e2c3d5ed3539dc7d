#pragma once

// Shared by the Direct3D 12 pipeline cache tests: a backend over the
// recording fake device (or vkd3d), guest shaders built as microcode and
// loaded through the cache, register writes by name, and access to the
// cache's private steps.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shader.h"
#include "qel/core/string_buffer.h"
#include "qel/core/wait_handle.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/graphics/register_file.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/ucode_builder.h"

namespace qel::graphics::d3d12 {

class PipelineCacheTestAccess {
 public:
  using RuntimeDescription = PipelineCache::PipelineRuntimeDescription;
  static bool Describe(PipelineCache& cache, D3D12Shader::D3D12Translation* vertex_shader,
                       D3D12Shader::D3D12Translation* pixel_shader,
                       const PrimitiveProcessor::ProcessingResult& result,
                       std::uint32_t depth_control, std::uint32_t color_mask,
                       std::uint32_t bound_render_targets, const std::uint32_t* formats,
                       RuntimeDescription& out) {
    return cache.GetCurrentStateDescription(vertex_shader, pixel_shader, result, depth_control,
                                            color_mask, bound_render_targets, formats, out,
                                            false);
  }
  static ID3D12PipelineState* Create(PipelineCache& cache, const RuntimeDescription& description) {
    return cache.CreateD3D12Pipeline(description);
  }
  static bool Translate(PipelineCache& cache, D3D12Shader::D3D12Translation& translation) {
    std::lock_guard<std::mutex> lock(cache.translation_mutex_);
    if (!translation.shader().is_ucode_analyzed()) {
      translation.shader().AnalyzeUcode(cache.ucode_disasm_buffer_);
    }
    return cache.TranslateAnalyzedShader(*cache.shader_translator_, translation, nullptr, nullptr,
                                         nullptr);
  }
  static std::size_t geometry_shader_count(const PipelineCache& cache) {
    return cache.geometry_shaders_.size();
  }
  static void CreateGeometryShader(PipelineCache::GeometryShaderKey key,
                                   std::vector<std::uint32_t>& code) {
    PipelineCache::CreateDxbcGeometryShader(key, code);
  }

  // The processor count the creation threads and the storage translation
  // threads are sized by, from the next Initialize and storage opening on.
  static void SetLogicalProcessorCount(PipelineCache& cache, std::uint32_t (*count)()) {
    cache.logical_processor_count_ = count;
  }
  // Ends the creation threads but keeps them counted, so that asynchronous
  // creation still applies and only EndSubmission (on the calling thread)
  // drains the queue, in priority order.
  static void EndCreationThreadsKeepingThem(PipelineCache& cache) {
    {
      std::lock_guard<std::mutex> lock(cache.creation_mutex_);
      cache.creation_threads_shutdown_from_ = 0;
    }
    cache.creation_condition_.notify_all();
    for (const auto& creation_thread : cache.creation_threads_) {
      thread::Wait(creation_thread.get(), false);
    }
  }
  static std::size_t creation_queue_size(const PipelineCache& cache) {
    std::lock_guard<std::mutex> lock(cache.creation_mutex_);
    return cache.creation_queue_.size();
  }
  static std::uint8_t creation_priority(const void* handle) {
    return static_cast<const PipelineCache::Pipeline*>(handle)->creation_priority;
  }
  // The description a pipeline handle stands for, as the storage keeps it.
  static PipelineCache::PipelineDescription DescriptionOf(const void* handle) {
    return static_cast<const PipelineCache::Pipeline*>(handle)->runtime_description.description;
  }
  // Whether the writer has taken everything queued for it.
  static bool storage_write_queues_empty(PipelineCache& cache) {
    return cache.storage_writer_.QueuesEmpty();
  }
  static D3D12Shader* LoadShaderWithHash(PipelineCache& cache, graphics::xenos::ShaderType type,
                                         const std::vector<std::uint32_t>& guest_words,
                                         std::uint64_t hash) {
    return cache.LoadShader(type, guest_words.data(), std::uint32_t(guest_words.size()), hash);
  }
};

}  // namespace qel::graphics::d3d12

namespace qel::test {

using graphics::d3d12::D3D12Shader;
using graphics::d3d12::PipelineCache;
using graphics::d3d12::PipelineCacheTestAccess;
using Translation = D3D12Shader::D3D12Translation;
using Modification = graphics::DxbcShaderTranslator::Modification;

// The guest's word order, as LoadShader takes it.
inline std::vector<std::uint32_t> BigEndian(std::vector<std::uint32_t> words) {
  for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

struct ProgramOptions {
  // Texture fetches (fetch constant each) before the exports.
  std::vector<std::uint32_t> texture_fetch_constants = {};
  // Changes the microcode and nothing else: the constant multiplied in.
  std::uint32_t constant = 0;
  bool kill = false;
  // A pixel shader also exports depth (from the constant's x).
  bool write_depth = false;
  // A jump to a control-flow index beyond the program: translation fails.
  bool broken = false;
  // The colour target a pixel shader exports to.
  std::uint32_t color_export = 0;
};

// One exec: the fetches, an optional kill, then c[constant] exported (to
// colour 0 of a pixel shader; to the position and interpolator 0 of a
// vertex shader).
inline std::vector<std::uint32_t> GuestProgram(bool vertex, const ProgramOptions& options = {}) {
  ucode::Program program;
  std::uint32_t sequence = 0;
  const std::size_t fetches = options.texture_fetch_constants.size();
  for (std::size_t i = 0; i < fetches; ++i) {
    sequence |= std::uint32_t(ucode::Slot::kFetch) << (2 * i);
  }
  std::vector<ucode::Alu> alus;
  if (options.kill) {
    ucode::Alu kill_ne;
    kill_ne.scalar_opcode = 38;
    kill_ne.scalar_dest = 2;
    kill_ne.scalar_mask = 0b0001;
    kill_ne.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                   ucode::AluOperand::Register(1, "x")};
    alus.push_back(kill_ne);
  }
  auto export_constant = [&](std::uint32_t export_register) {
    ucode::Alu move;
    move.vector_opcode = 2;  // max c, c: the constant itself
    move.is_export = true;
    move.vector_dest = export_register;
    move.vector_mask = 0b1111;
    move.src = {ucode::AluOperand::Constant(options.constant),
                ucode::AluOperand::Constant(options.constant), ucode::AluOperand::Register(0)};
    alus.push_back(move);
  };
  if (vertex) {
    export_constant(62);
    export_constant(0);
  } else {
    export_constant(options.color_export);
    if (options.write_depth) export_constant(61);
  }
  if (options.broken) {
    program.Add(ucode::Jump({.target = 100}));
  }
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = std::uint32_t(fetches + alus.size()),
                           .sequence = sequence},
                          true));
  for (std::uint32_t fetch_constant : options.texture_fetch_constants) {
    ucode::TextureFetch fetch;
    fetch.dest = 1;
    fetch.fetch_constant = fetch_constant;
    program.AddInstruction(fetch.Encode());
  }
  for (const ucode::Alu& alu : alus) program.AddInstruction(alu.Encode());
  return program.Build();
}

inline graphics::PrimitiveProcessor::ProcessingResult TriangleListResult() {
  graphics::PrimitiveProcessor::ProcessingResult result = {};
  result.guest_primitive_type = graphics::xenos::PrimitiveType::kTriangleList;
  result.host_primitive_type = graphics::xenos::PrimitiveType::kTriangleList;
  result.host_vertex_shader_type = graphics::Shader::HostVertexShaderType::kVertex;
  result.tessellation_mode = graphics::xenos::TessellationMode::kDiscrete;
  result.host_index_format = graphics::xenos::IndexFormat::kInt16;
  result.host_primitive_reset_enabled = false;
  return result;
}

// The backend over a provider, its pipeline cache and register writes, all
// on the "GPU Commands" thread.
class D3D12PipelineCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { backend_.reset(); }

  bool Make(const FakeD3D12DeviceCaps& caps = {}, FakeD3D12Tools tools = FakeD3D12Tools::kNone,
            std::uint32_t vendor_id = 0x10DE) {
    backend_.reset();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, vendor_id, tools);
    device_ = fake.device;
    return MakeOver(std::move(fake.provider));
  }
  bool MakeOver(std::unique_ptr<ui::d3d12::D3D12Provider> provider) {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  PipelineCache& cache() const { return *processor_->pipeline_cache(); }
  graphics::d3d12::D3D12RenderTargetCache& render_targets() const {
    return *processor_->render_target_cache();
  }
  void Reg(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }
  void RegFloat(std::uint32_t index, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    Reg(index, bits);
  }
  // A triangle list into a 1280-wide colour and depth surface.
  void SetDrawable() {
    Reg(graphics::RB_MODECONTROL, 4);
    Reg(graphics::RB_SURFACE_INFO, 1280);
    Reg(graphics::SQ_PROGRAM_CNTL, 0);
    Reg(graphics::VGT_DRAW_INITIATOR, 4);
  }

  D3D12Shader* Load(graphics::xenos::ShaderType type, const std::vector<std::uint32_t>& words) {
    const std::vector<std::uint32_t> guest = BigEndian(words);
    return cache().LoadShader(type, guest.data(), std::uint32_t(guest.size()));
  }
  D3D12Shader* LoadVertex(const ProgramOptions& options = {}) {
    return Load(graphics::xenos::ShaderType::kVertex, GuestProgram(true, options));
  }
  D3D12Shader* LoadPixel(const ProgramOptions& options = {}) {
    return Load(graphics::xenos::ShaderType::kPixel, GuestProgram(false, options));
  }
  static Translation* TranslationOf(D3D12Shader* shader, std::uint64_t modification) {
    return static_cast<Translation*>(shader->GetOrCreateTranslation(modification));
  }
  Translation* VertexTranslation(D3D12Shader* shader) {
    return TranslationOf(shader, cache().shader_translator().GetDefaultVertexShaderModification(0));
  }
  Translation* PixelTranslation(D3D12Shader* shader) {
    return TranslationOf(shader, cache().shader_translator().GetDefaultPixelShaderModification(0));
  }
  // The pipeline the fake device made last, or null.
  FakeD3D12PipelineState* LastFakePipeline() const {
    return device_->pipelines().empty() ? nullptr : device_->pipelines().back();
  }
  FakeD3D12PipelineState* FakeOf(ID3D12PipelineState* state) const {
    for (FakeD3D12PipelineState* made : device_->pipelines()) {
      if (static_cast<ID3D12PipelineState*>(made) == state) return made;
    }
    return nullptr;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

}  // namespace qel::test
