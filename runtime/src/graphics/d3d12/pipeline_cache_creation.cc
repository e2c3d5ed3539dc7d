// Direct3D 12 graphics pipeline states made from pipeline descriptions,
// with the built-in tessellation shaders and float24 depth pixel shaders
// in place where the description asks for them; and the "D3D12 Pipelines"
// threads that make queued ones, highest priority first.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/pipeline/storage_format.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

namespace shaders = ui::d3d12::shaders;

// 4 MiB for each creation thread. Such a thread runs the shader translator on this stack as well
// as the driver's pipeline creation.
constexpr std::size_t kCreationThreadStackSize = 0x400000;

// Taking the array by reference keeps its size, so sizeof gives the whole length in bytes: 100
// words give 400. The result only points at the code.
template <std::size_t kSize>
D3D12_SHADER_BYTECODE Bytecode(const std::uint32_t (&code)[kSize]) {
  return {code, sizeof(code)};
}
// The result points into the vector, which must stay alive and unchanged until the pipeline has
// been created from it.
D3D12_SHADER_BYTECODE Bytecode(const std::vector<std::uint8_t>& code) {
  return {code.data(), code.size()};
}

// Indexed by PipelineBlendFactor, so the order must follow that enum. The stored fields are four
// bits wide, and sixteen entries keep any value of them inside the table.
constexpr D3D12_BLEND kBlendFactors[16] = {
    D3D12_BLEND_ZERO,          D3D12_BLEND_ONE,           D3D12_BLEND_SRC_COLOR,
    D3D12_BLEND_INV_SRC_COLOR, D3D12_BLEND_SRC_ALPHA,     D3D12_BLEND_INV_SRC_ALPHA,
    D3D12_BLEND_DEST_COLOR,    D3D12_BLEND_INV_DEST_COLOR, D3D12_BLEND_DEST_ALPHA,
    D3D12_BLEND_INV_DEST_ALPHA, D3D12_BLEND_BLEND_FACTOR, D3D12_BLEND_INV_BLEND_FACTOR,
    D3D12_BLEND_SRC_ALPHA_SAT,
    // Never stored; kept valid.
    D3D12_BLEND_ZERO,          D3D12_BLEND_ZERO,          D3D12_BLEND_ZERO,
};
// Indexed by the three-bit blend operation of the description. Values 5 to 7 fall back to
// addition.
constexpr D3D12_BLEND_OP kBlendOps[8] = {
    D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_SUBTRACT, D3D12_BLEND_OP_MIN, D3D12_BLEND_OP_MAX,
    D3D12_BLEND_OP_REV_SUBTRACT, D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD,
};

// WCHAR is 16 bits on this host; the names are ASCII.
std::vector<WCHAR> Wide(const std::string& text) {
  std::vector<WCHAR> wide(text.begin(), text.end());
  // SetName reads up to a terminator, which the copied range doesn't include.
  wide.push_back(0);
  return wide;
}

}  // namespace

// Fills one Direct3D description from the packed one and creates the object. Nothing is translated
// here: both translations and the geometry shader must be ready beforehand. A combination the
// switches don't accept returns null, in most cases without a log line. It runs on the creation
// threads as well as on the thread that drains the queue, so it must not change members of the
// cache.
ID3D12PipelineState* PipelineCache::CreateD3D12Pipeline(
    const PipelineRuntimeDescription& runtime_description) {
  const PipelineDescription& description = runtime_description.description;
  const bool has_pixel_shader = runtime_description.pixel_shader != nullptr;
  if (has_pixel_shader) {
    QEL_LOG_DEBUG(log::gpu(), "Creating graphics pipeline with VS {:016X}, PS {:016X}",
                  description.vs_ucode_hash, description.ps_ucode_hash);
  } else {
    QEL_LOG_DEBUG(log::gpu(), "Creating graphics pipeline with VS {:016X}",
                  description.vs_ucode_hash);
  }

  D3D12_GRAPHICS_PIPELINE_STATE_DESC state_desc;
  // Later code relies on the zeros: a stage that isn't set stays empty, depth, stencil and
  // blending stay off, and the formats stay DXGI_FORMAT_UNKNOWN.
  std::memset(&state_desc, 0, sizeof(state_desc));
  state_desc.pRootSignature = runtime_description.root_signature;
  switch (description.state.strip_cut) {
    case 1:
      state_desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF;
      break;
    case 2:
      state_desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFFFFFF;
      break;
    default:
      state_desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
      break;
  }

  const D3D12Shader::D3D12Translation* vertex_shader = runtime_description.vertex_shader;
  if (!vertex_shader || !vertex_shader->is_translated()) {
    QEL_LOG_ERROR(log::gpu(), "Vertex shader {:016X} not translated", description.vs_ucode_hash);
    return nullptr;
  }
  // Taken from the modification in the key, not from the registers, so a queued or stored
  // description gives the same result whenever it is created. The type decides whether the guest's
  // vertex shader is bound as the vertex or as the domain shader.
  const auto host_vertex_shader_type =
      DxbcShaderTranslator::Modification(description.vs_modification).host_vertex_shader_type();
  const std::uint32_t topology_or_tessellation = description.state.topology_or_tessellation;
  using HostType = Shader::HostVertexShaderType;
  if (host_vertex_shader_type == HostType::kVertex) {
    state_desc.VS = Bytecode(vertex_shader->translated_binary());
    // For this host type the two bits are a topology type. Value 3 has no meaning here and is
    // refused.
    switch (topology_or_tessellation) {
      case 0:
        state_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
        break;
      case 1:
        state_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
        break;
      case 2:
        state_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        break;
      default:
        return nullptr;
    }
  } else if (std::uint32_t(host_vertex_shader_type) <= 6) {
    // In the tessellated types the translated guest shader runs as the domain shader, while the
    // vertex and hull shaders are built-in ones. Direct3D 12 requires the patch topology type with
    // a hull shader.
    state_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH;
    state_desc.DS = Bytecode(vertex_shader->translated_binary());
    // The same two bits now hold the tessellation mode: 0 discrete, 1 continuous, 2 adaptive.
    switch (topology_or_tessellation) {
      case 2:
        state_desc.VS = Bytecode(shaders::tessellation_adaptive_vs);
        // Adaptive mode has hull shaders for the two patch-indexed types only; a
        // control-point-indexed type gives no pipeline.
        if (host_vertex_shader_type == HostType::kTriangleDomainPatchIndexed) {
          state_desc.HS = Bytecode(shaders::tessellation_adaptive_triangle_hs);
        } else if (host_vertex_shader_type == HostType::kQuadDomainPatchIndexed) {
          state_desc.HS = Bytecode(shaders::tessellation_adaptive_quad_hs);
        } else {
          return nullptr;
        }
        break;
      case 0:
      case 1: {
        const bool discrete = topology_or_tessellation == 0;
        state_desc.VS = Bytecode(shaders::tessellation_indexed_vs);
        // The hull shader must match the control points per patch: three or four when control
        // points are indexed, one when the patch is. A triangle domain with indexed control points
        // in mode 1 thus takes the continuous 3cp shader.
        switch (host_vertex_shader_type) {
          case HostType::kTriangleDomainCPIndexed:
            state_desc.HS = discrete ? Bytecode(shaders::tessellation_discrete_triangle_3cp_hs)
                                     : Bytecode(shaders::tessellation_continuous_triangle_3cp_hs);
            break;
          case HostType::kTriangleDomainPatchIndexed:
            state_desc.HS = discrete ? Bytecode(shaders::tessellation_discrete_triangle_1cp_hs)
                                     : Bytecode(shaders::tessellation_continuous_triangle_1cp_hs);
            break;
          case HostType::kQuadDomainCPIndexed:
            state_desc.HS = discrete ? Bytecode(shaders::tessellation_discrete_quad_4cp_hs)
                                     : Bytecode(shaders::tessellation_continuous_quad_4cp_hs);
            break;
          case HostType::kQuadDomainPatchIndexed:
            state_desc.HS = discrete ? Bytecode(shaders::tessellation_discrete_quad_1cp_hs)
                                     : Bytecode(shaders::tessellation_continuous_quad_1cp_hs);
            break;
          default:
            return nullptr;
        }
      } break;
      default:
        return nullptr;
    }
  } else {
    return nullptr;
  }

  // On the interlock path the fixed-function depth, stencil, blend and render target state is left
  // zeroed, and only the sample count is set.
  const bool interlock = IsPixelShaderInterlockPath();
  if (has_pixel_shader) {
    const D3D12Shader::D3D12Translation* pixel_shader = runtime_description.pixel_shader;
    if (!pixel_shader->is_translated()) {
      QEL_LOG_ERROR(log::gpu(), "Pixel shader {:016X} not translated",
                    description.ps_ucode_hash);
      return nullptr;
    }
    state_desc.PS = Bytecode(pixel_shader->translated_binary());
  } else if (interlock) {
    // With fixed-function depth off on this path, a draw without a guest pixel shader gets this
    // one instead of an empty stage.
    state_desc.PS = Bytecode(depth_only_pixel_shader_);
  } else if (render_target_cache_.depth_float24_convert_in_pixel_shader() &&
             !description.depth_off() && description.state.depth_float24) {
    // Needed only when depth is tested or written in the float24 format. Other draws without a
    // guest pixel shader keep the stage empty, including those that use stencil alone.
    state_desc.PS = render_target_cache_.depth_float24_round()
                        ? Bytecode(shaders::float24_rounding_ps)
                        : Bytecode(shaders::float24_truncating_ps);
  }

  if (description.state.expansion_shader) {
    const std::vector<std::uint32_t>* geometry_shader = runtime_description.geometry_shader;
    // The pointer leads into the geometry shader map, whose entries outlive the pipelines'
    // descriptions. Creating the pipeline without the shader would draw the primitives unexpanded,
    // so it fails instead.
    if (!geometry_shader || geometry_shader->empty()) {
      QEL_LOG_ERROR(log::gpu(), "No expansion geometry shader for VS {:016X}",
                    description.vs_ucode_hash);
      return nullptr;
    }
    // The vector counts 32-bit words and Direct3D wants bytes: 250 words are 1000 bytes.
    state_desc.GS = {geometry_shader->data(), geometry_shader->size() * sizeof(std::uint32_t)};
  }

  D3D12_RASTERIZER_DESC& rasterizer = state_desc.RasterizerState;
  rasterizer.FillMode = description.state.wireframe ? D3D12_FILL_MODE_WIREFRAME
                                                     : D3D12_FILL_MODE_SOLID;
  // Value 3, rasterization disabled, passes through the default here and is dealt with after the
  // pixel shader and depth state have been chosen.
  switch (description.state.cull) {
    case 1:
      rasterizer.CullMode = D3D12_CULL_MODE_FRONT;
      break;
    case 2:
      rasterizer.CullMode = D3D12_CULL_MODE_BACK;
      break;
    default:
      rasterizer.CullMode = D3D12_CULL_MODE_NONE;
      break;
  }
  rasterizer.FrontCounterClockwise = description.state.front_ccw ? TRUE : FALSE;
  rasterizer.DepthBias = description.depth_bias_units;
  rasterizer.DepthBiasClamp = 0.0f;
  // Depth changes less from one host pixel to the next when the resolution is scaled up, so the
  // slope factor grows with the larger of the two scales. A slope of 1.5 at a scale of 2 by 3
  // becomes 4.5. The constant bias above is not scaled.
  rasterizer.SlopeScaledDepthBias =
      description.depth_bias_slope * float(std::max(render_target_cache_.draw_resolution_scale_x(),
                                                    render_target_cache_.draw_resolution_scale_y()));
  rasterizer.DepthClipEnable = description.state.depth_clip ? TRUE : FALSE;
  rasterizer.MultisampleEnable = FALSE;
  rasterizer.AntialiasedLineEnable = FALSE;
  rasterizer.ConservativeRaster = D3D12_CONSERVATIVE_RASTERIZATION_MODE_OFF;

  const std::uint32_t sample_count_log2 = description.state.sample_count_log2;
  if (interlock) {
    // Only 0 and 2 pass, for one and four samples. Since no render target is described here, the
    // count is forced in the rasterizer and SampleDesc stays at one.
    if (sample_count_log2 == 1 || sample_count_log2 == 3) return nullptr;
    state_desc.SampleMask = UINT_MAX;
    rasterizer.ForcedSampleCount = 1u << sample_count_log2;
    state_desc.SampleDesc.Count = 1;
  } else {
    // 3 would mean eight samples, which is refused; 0 to 2 give one, two and four.
    if (sample_count_log2 == 3) return nullptr;
    state_desc.SampleMask = UINT_MAX;
    state_desc.SampleDesc.Count = 1u << sample_count_log2;
    if (sample_count_log2 == 1 && !render_target_cache_.msaa_2x_supported()) {
      // Two samples as the top-left and bottom-right ones of four.
      state_desc.SampleDesc.Count = 4;
      // Bits 0 and 3 are set, so samples 1 and 2 are never written.
      state_desc.SampleMask = 0b1001;
    }

    D3D12_DEPTH_STENCIL_DESC& depth_stencil = state_desc.DepthStencilState;
    // A compare of 7 with writes on still comes here, because Direct3D writes depth only while the
    // depth test is enabled.
    if (!description.depth_off()) {
      depth_stencil.DepthEnable = TRUE;
      depth_stencil.DepthWriteMask = description.state.depth_write ? D3D12_DEPTH_WRITE_MASK_ALL
                                                                   : D3D12_DEPTH_WRITE_MASK_ZERO;
      // The guest's functions count from 0 in the order in which Direct3D's count from 1: 0
      // becomes NEVER (1) and 7 becomes ALWAYS (8). The stencil functions and operations below are
      // shifted in the same way, so operation 0 becomes KEEP (1).
      depth_stencil.DepthFunc = D3D12_COMPARISON_FUNC(description.state.depth_compare + 1);
    }
    if (description.state.stencil_test) {
      const PackedStencil& stencil = description.stencil;
      depth_stencil.StencilEnable = TRUE;
      depth_stencil.StencilReadMask = UINT8(description.state.stencil_read_mask);
      depth_stencil.StencilWriteMask = UINT8(stencil.stencil_write_mask);
      depth_stencil.FrontFace.StencilFailOp = D3D12_STENCIL_OP(stencil.front_fail + 1);
      depth_stencil.FrontFace.StencilDepthFailOp = D3D12_STENCIL_OP(stencil.front_depth_fail + 1);
      depth_stencil.FrontFace.StencilPassOp = D3D12_STENCIL_OP(stencil.front_pass + 1);
      depth_stencil.FrontFace.StencilFunc = D3D12_COMPARISON_FUNC(stencil.front_compare + 1);
      depth_stencil.BackFace.StencilFailOp = D3D12_STENCIL_OP(stencil.back_fail + 1);
      depth_stencil.BackFace.StencilDepthFailOp = D3D12_STENCIL_OP(stencil.back_depth_fail + 1);
      depth_stencil.BackFace.StencilPassOp = D3D12_STENCIL_OP(stencil.back_pass + 1);
      depth_stencil.BackFace.StencilFunc = D3D12_COMPARISON_FUNC(stencil.back_compare + 1);
    }
    // A draw that uses only stencil needs the format too. With both off the format stays unknown,
    // as for a draw without a depth buffer.
    if (!description.depth_stencil_off()) {
      state_desc.DSVFormat = D3D12RenderTargetCache::GetDepthDSVDXGIFormat(
          xenos::DepthRenderTargetFormat(description.state.depth_float24));
    }

    D3D12_BLEND_DESC& blend = state_desc.BlendState;
    // Without this Direct3D would apply the blend state and write mask of target 0 to all the
    // targets.
    blend.IndependentBlendEnable = TRUE;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const PackedTarget& target = description.targets[i];
      if (!target.bound) continue;
      // Ends as the highest bound index plus one. With targets 0 and 2 bound it is 3, and slot 1
      // keeps an unknown format and a zero write mask.
      state_desc.NumRenderTargets = i + 1;
      state_desc.RTVFormats[i] = render_target_cache_.GetColorDrawDXGIFormat(
          xenos::ColorRenderTargetFormat(target.color_format));
      if (state_desc.RTVFormats[i] == DXGI_FORMAT_UNKNOWN) return nullptr;
      D3D12_RENDER_TARGET_BLEND_DESC& target_blend = blend.RenderTarget[i];
      std::uint32_t bits;
      std::memcpy(&bits, &target, sizeof(bits));
      // One comparison covers all six blend fields, bits 5 to 26. The off value has bits 5 and 16
      // set, which is a source factor of one, a destination factor of zero and addition, for both
      // colour and alpha. That equals plain writing, so blending stays disabled.
      if ((bits & PackedTarget::kBlendMask) != PackedTarget::kBlendingOff) {
        target_blend.BlendEnable = TRUE;
        target_blend.SrcBlend = kBlendFactors[target.src_blend];
        target_blend.DestBlend = kBlendFactors[target.dest_blend];
        target_blend.BlendOp = kBlendOps[target.blend_op];
        target_blend.SrcBlendAlpha = kBlendFactors[target.src_blend_alpha];
        target_blend.DestBlendAlpha = kBlendFactors[target.dest_blend_alpha];
        target_blend.BlendOpAlpha = kBlendOps[target.blend_op_alpha];
      }
      // Set with blending off as well, since a mask left at zero would discard the colour. The bit
      // order is Direct3D's own: R is 1, A is 8.
      target_blend.RenderTargetWriteMask = UINT8(target.write_mask);
    }
  }

  // Direct3D 12 skips rasterization when there is no pixel shader and both depth and stencil are
  // off. This has to follow the code above, as it undoes whichever pixel shader was picked, the
  // interlock path's included.
  if (description.state.cull == 3) {
    state_desc.DepthStencilState.DepthEnable = FALSE;
    state_desc.DepthStencilState.StencilEnable = FALSE;
    state_desc.PS = {};
  }

  const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider ? provider->GetDevice() : nullptr;
  ID3D12PipelineState* state = nullptr;
  // A missing provider or device takes the same path as a failed call, so the caller sees one kind
  // of failure: null.
  if (!device || FAILED(device->CreateGraphicsPipelineState(
                     &state_desc, __uuidof(ID3D12PipelineState),
                     reinterpret_cast<void**>(&state))) ||
      !state) {
    if (has_pixel_shader) {
      QEL_LOG_ERROR(log::gpu(), "Failed to create graphics pipeline with VS {:016X}, PS {:016X}",
                    description.vs_ucode_hash, description.ps_ucode_hash);
    } else {
      QEL_LOG_ERROR(log::gpu(), "Failed to create graphics pipeline with VS {:016X}",
                    description.vs_ucode_hash);
    }
    return nullptr;
  }
  const std::string name =
      has_pixel_shader
          ? fmt::format("VS {:016X}, PS {:016X}", description.vs_ucode_hash,
                        description.ps_ucode_hash)
          : fmt::format("VS {:016X}", description.vs_ucode_hash);
  state->SetName(Wide(name).data());
  return state;
}

// The counters and the event are set up before the first thread starts, because the threads use
// them at once.
void PipelineCache::StartCreationThreads() {
  {
    std::lock_guard<std::mutex> lock(creation_mutex_);
    creation_threads_busy_ = 0;
    creation_completion_set_event_ = false;
    creation_threads_shutdown_from_ = kNoCreationThreadShutdown;
  }
  creation_completion_event_ = thread::Event::CreateManualResetEvent(true);
  // Without the event no thread is started. The thread list stays empty, which makes
  // IsCreatingPipelines and CompleteQueuedPipelineCreations return at once.
  if (!creation_completion_event_) return;
  const std::uint32_t count = graphics::internal::GetPipelineCreationThreadCount(
      QEL_FLAG(d3d12_pipeline_creation_threads), logical_processor_count_());
  for (std::uint32_t i = 0; i < count; ++i) {
    thread::Thread::CreationParameters parameters;
    parameters.stack_size = kCreationThreadStackSize;
    std::unique_ptr<thread::Thread> creation_thread =
        thread::Thread::Create(parameters, [this, i] { CreationThread(i); });
    // Fewer threads only make creation slower; Create has logged.
    if (!creation_thread) break;
    creation_thread->set_name("D3D12 Pipelines");
    // Stopping at the first failure keeps a thread's index equal to its position in the list.
    creation_threads_.push_back(std::move(creation_thread));
  }
}

void PipelineCache::StopCreationThreads() {
  if (!creation_threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(creation_mutex_);
      // Index 0 and all above it are told to end. The change is made under the lock so that a
      // thread about to wait can't miss it, and the lock is released before the joins because the
      // threads need it to leave.
      creation_threads_shutdown_from_ = 0;
    }
    creation_condition_.notify_all();
    for (const std::unique_ptr<thread::Thread>& creation_thread : creation_threads_) {
      // A thread in the middle of a creation finishes that pipeline first, so this can take as
      // long as one translation and creation.
      thread::Wait(creation_thread.get(), false);
    }
    creation_threads_.clear();
  }
  {
    // What is still queued is never created; the records go with the map.
    std::lock_guard<std::mutex> lock(creation_mutex_);
    creation_queue_ = {};
    creation_threads_busy_ = 0;
    creation_completion_set_event_ = false;
    creation_threads_shutdown_from_ = kNoCreationThreadShutdown;
  }
  creation_completion_event_.reset();
}

// Holds the creation lock except while creating. Each pass takes a pipeline, or else signals
// completion if asked, ends, or sleeps; after a wake-up all conditions are tested again, so a
// spurious one does no harm.
void PipelineCache::CreationThread(std::size_t thread_index) {
  std::unique_lock<std::mutex> lock(creation_mutex_);
  while (true) {
    if (thread_index < creation_threads_shutdown_from_ && !creation_queue_.empty()) {
      Pipeline* pipeline = creation_queue_.top();
      creation_queue_.pop();
      // Raised under the same lock as the pop, so a record is always seen either in the queue or
      // in the busy count.
      ++creation_threads_busy_;
      // Creation may take the translation lock, which must not happen with this one held; it also
      // lets the other threads work meanwhile.
      lock.unlock();
      CreateQueuedPipeline(*pipeline);
      lock.lock();
      --creation_threads_busy_;
      continue;
    }
    // Reached only when this thread found nothing to take. If others are still busy, the last of
    // them to finish comes through here and signals. Clearing the flag makes it happen once per
    // request.
    if (creation_completion_set_event_ && !creation_threads_busy_) {
      creation_completion_set_event_ = false;
      creation_completion_event_->Set();
    }
    if (thread_index >= creation_threads_shutdown_from_) return;
    creation_condition_.wait(lock);
  }
}

// Runs on the thread that popped the record, the only one to touch its pending fields by then. The
// result is a copy: the new root signature goes into it and into the record's atomic field, not
// into the record's runtime description.
bool PipelineCache::PrepareRuntimeDescriptionForQueuedCreation(
    Pipeline& pipeline, PipelineRuntimeDescription& description_out) {
  description_out = pipeline.runtime_description;
  description_out.root_signature = GetRootSignatureByHandle(&pipeline);
  // The exchange clears the field before translating, so a translation that fails is not tried
  // again through this record.
  if (D3D12Shader::D3D12Translation* vertex_shader =
          std::exchange(pipeline.pending_vertex_translation, nullptr)) {
    if (!EnsureTranslated(*vertex_shader, "vertex", true)) return false;
  }
  if (D3D12Shader::D3D12Translation* pixel_shader =
          std::exchange(pipeline.pending_pixel_translation, nullptr)) {
    if (!EnsureTranslated(*pixel_shader, "pixel", true)) return false;
    const std::uint32_t host_vertex_shader_type =
        std::uint32_t(DxbcShaderTranslator::Modification(
                          description_out.vertex_shader->modification())
                          .host_vertex_shader_type());
    // The signature chosen when the draw was described came before this pixel shader was
    // translated, so it is looked up again from both shaders. The last argument is true for the
    // tessellated host types, 1 to 6.
    ID3D12RootSignature* root_signature = command_processor_.GetRootSignature(
        &static_cast<const DxbcShader&>(description_out.vertex_shader->shader()),
        &static_cast<const DxbcShader&>(pixel_shader->shader()),
        host_vertex_shader_type >= 1 && host_vertex_shader_type <= 6);
    if (!root_signature) return false;
    description_out.root_signature = root_signature;
    // Before the state: a draw that sees the state reads this one after it.
    std::atomic_ref<ID3D12RootSignature*>(pipeline.root_signature)
        .store(root_signature, std::memory_order_release);
  }
  return true;
}

// The state is stored in either case. A failure stores null, which readers can't tell from a
// pipeline that isn't finished yet.
void PipelineCache::CreateQueuedPipeline(Pipeline& pipeline) {
  PipelineRuntimeDescription description;
  StorePipelineState(pipeline, PrepareRuntimeDescriptionForQueuedCreation(pipeline, description)
                                   ? CreateD3D12Pipeline(description)
                                   : nullptr);
}

// Pairs with the acquire load in GetPipelineStateByHandle: whoever sees the pointer also sees the
// root signature stored before it.
void PipelineCache::StorePipelineState(Pipeline& pipeline, ID3D12PipelineState* state) {
  std::atomic_ref<ID3D12PipelineState*>(pipeline.state).store(state, std::memory_order_release);
}

// The priority and the pending translations must be set before this call. The queue is ordered as
// records are pushed, and another thread may take the record as soon as the lock is released.
void PipelineCache::QueuePipelineCreation(Pipeline& pipeline) {
  {
    std::lock_guard<std::mutex> lock(creation_mutex_);
    creation_queue_.push(&pipeline);
  }
  creation_condition_.notify_one();
}

// Works beside the creation threads and takes the same highest priority first. Its own work isn't
// added to the busy count, as the count is for waiting on other threads. On return the queue is
// empty, but those threads may still be creating.
void PipelineCache::CreateQueuedPipelinesOnProcessorThread() {
  std::unique_lock<std::mutex> lock(creation_mutex_);
  while (!creation_queue_.empty()) {
    Pipeline* pipeline = creation_queue_.top();
    creation_queue_.pop();
    lock.unlock();
    CreateQueuedPipeline(*pipeline);
    lock.lock();
  }
}

bool PipelineCache::IsCreatingPipelines() const {
  if (creation_threads_.empty()) return false;
  std::lock_guard<std::mutex> lock(creation_mutex_);
  // Both tests are needed: a popped record has left the queue while its state is still null.
  return !creation_queue_.empty() || creation_threads_busy_ != 0;
}

// Without creation threads only the storage request has any effect, as pipelines were then created
// when they were configured.
void PipelineCache::EndSubmission() {
  RequestStorageFlushes();
  CompleteQueuedPipelineCreations();
}

void PipelineCache::CompleteQueuedPipelineCreations() {
  if (creation_threads_.empty()) return;
  CreateQueuedPipelinesOnProcessorThread();
  {
    std::lock_guard<std::mutex> lock(creation_mutex_);
    // Tested under the lock after the queue was drained. At zero, the states of all pipelines
    // taken earlier have been stored, and there is nothing to wait for.
    if (!creation_threads_busy_) return;
    // Reset comes before the flag and under the same lock. A thread must hold the lock to see the
    // flag, so its Set can't fall before the Reset and be lost, which would leave the wait below
    // hanging.
    creation_completion_event_->Reset();
    creation_completion_set_event_ = true;
  }
  // If the last busy thread finished in between, it is asleep or will see the flag itself; a
  // sleeping thread has to be woken to signal. One is enough, since any thread can do it.
  creation_condition_.notify_one();
  thread::Wait(creation_completion_event_.get(), false);
}

std::uint8_t PipelineCache::GetCreationPriority(std::uint32_t pixel_shader_color_targets,
                                                std::uint32_t written_color_targets,
                                                bool depth_written) {
  // One bit per target, kept where the shader outputs a colour and the draw writes it. Shader
  // targets 0b0110 with written targets 0b0101 leave 0b0100: target 2 but not target 0, so the
  // priority is 2.
  const std::uint32_t written = pixel_shader_color_targets & written_color_targets;
  if (written & 1) return 3;
  if (written) return 2;
  // No colour is written here. Depth alone still affects later draws and ranks above a draw that
  // writes neither.
  return depth_written ? 1 : 0;
}

}  // namespace qel::graphics::d3d12
