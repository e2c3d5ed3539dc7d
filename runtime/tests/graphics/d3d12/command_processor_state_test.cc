// The Direct3D 12 command processor's register writes and command-list
// state caches over the recording fake device: which constant buffers go
// stale, which fetch constants lose their sync and residency, and which
// state changes reach the replayed command list.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/flags.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
using P = D3D12CommandProcessor;

// Work runs on the GPU thread: a test puts the processor in a known state, writes registers or
// calls state setters, and reads back what changed. PrepareDraw first makes constant buffers,
// texture bindings and vertex buffers fully valid, so Stale, OutOfSync and NotResident then show
// just what a write invalidated. The state-cache tests instead open a submission, repeat the
// setters, end it, and count the calls that ListCalls finds in the fake command list. That list
// gets its calls when a submission is replayed, so they are counted after EndSubmission.
constexpr std::uint32_t kAllTextures = 0xFFFFFFFF;

// Guest memory holds words in the opposite byte order to the register file, so runs are written
// swapped and expected back plain: 0x01020300 goes into memory as 0x00030201.
std::uint32_t Swap(std::uint32_t value) { return __builtin_bswap32(value); }

class D3D12CommandProcessorStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeD3D12Provider fake = CreateFakeD3D12Provider();
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
  }
  void TearDown() override {
    processor_ = nullptr;
    backend_.reset();
  }
  // The lambdas passed in capture test locals by reference, so the work has to be finished when
  // this returns. An ASSERT that fails inside one leaves just that lambda, and the test goes on
  // after the call.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }

  // A frame open, the given constants read by the shaders, every constant
  // buffer built, every texture binding in sync and every vertex buffer
  // resident.
  void PrepareDraw(const std::vector<std::uint32_t>& vertex_constants,
                   const std::vector<std::uint32_t>& pixel_constants, bool open_frame = true) {
    // Without a frame the flags below are still set, which lets a case show that constant writes
    // outside a frame leave them alone.
    if (open_frame) {
      ASSERT_TRUE(processor_->BeginSubmission(true));
    }
    std::uint64_t vertex[4] = {}, pixel[4] = {};
    // The upper bits of the constant's number pick one of four words and the low six bits the bit
    // in it: 255 is word 3, bit 63, and 64 is word 1, bit 0.
    for (std::uint32_t c : vertex_constants) vertex[c >> 6] |= std::uint64_t(1) << (c & 63);
    for (std::uint32_t c : pixel_constants) pixel[c >> 6] |= std::uint64_t(1) << (c & 63);
    processor_->SetFloatConstantMaps(vertex, pixel);
    // Marked after the maps are set, so that the buffers count as built whatever setting the maps
    // did to the flags.
    processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
    processor_->texture_cache()->RequestTextures(kAllTextures);
    ASSERT_EQ(processor_->texture_cache()->texture_bindings_in_sync(), kAllTextures);
    for (std::uint32_t slot = 0; slot < P::kVertexBufferCount; ++slot) {
      processor_->MarkVertexBufferResident(slot, slot * 0x100, 0x10);
    }
  }
  // Inverts the up-to-date flags and masks them to the known buffers, so 0 means nothing was
  // invalidated and a set bit names a buffer that must be rebuilt.
  std::uint32_t Stale() const {
    return P::kAllConstantBuffersUpToDate & ~processor_->constant_buffers_up_to_date();
  }
  std::vector<std::uint32_t> NotResident() const {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t slot = 0; slot < P::kVertexBufferCount; ++slot) {
      if (!processor_->IsVertexBufferResident(slot)) slots.push_back(slot);
    }
    return slots;
  }
  // All 32 bits stand for bindings, so the complement needs no mask: 0b110 means that bindings 1
  // and 2 were dropped.
  std::uint32_t OutOfSync() const {
    return ~processor_->texture_cache()->texture_bindings_in_sync();
  }
  FakeD3D12CommandList* command_list() const {
    return static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // The pointers lead into the list's own record of calls, so they are to be used before the list
  // is cleared or records more.
  std::vector<const FakeD3D12Call*> ListCalls(const std::string& name) const {
    std::vector<const FakeD3D12Call*> found;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name == name) found.push_back(&call);
    }
    return found;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
};

TEST_F(D3D12CommandProcessorStateTest, FloatConstantWritesStaleOnlyBuffersOfConstantsInUse) {
  struct Case {
    const char* name;
    std::uint32_t index;
    std::vector<std::uint32_t> vertex_used;
    std::vector<std::uint32_t> pixel_used;
    bool frame_open;
    std::uint32_t stale;
  };
  // A constant spans four registers, vertex ones from 0x4000 and pixel ones from 0x4400. 0x43FF is
  // 0x3FF past the vertex base, so constant 255, component 3 (w); 0x4100 is constant 64, the first
  // bit of the second map word.
  const Case cases[] = {
      {"vertex 255 w, used", 0x43FF, {255}, {}, true, P::kVertexFloatConstantsUpToDate},
      {"vertex 255 w, 254 used", 0x43FF, {254}, {0, 255}, true, 0},
      {"pixel 0 x, used", 0x4400, {}, {0}, true, P::kPixelFloatConstantsUpToDate},
      {"pixel 0 x, vertex 0 used", 0x4400, {0}, {1}, true, 0},
      {"vertex 64, used", 0x4100, {64}, {}, true, P::kVertexFloatConstantsUpToDate},
      {"pixel 255 w, used", 0x47FF, {}, {255}, true, P::kPixelFloatConstantsUpToDate},
      {"no frame open", 0x4000, {0}, {0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gpu([&] {
      PrepareDraw(c.vertex_used, c.pixel_used, c.frame_open);
      processor_->WriteRegister(c.index, 0x3F800000);
      EXPECT_EQ(Stale(), c.stale);
      EXPECT_EQ(processor_->register_file()[c.index], 0x3F800000u);
      // Closes the frame so that the next case starts from a new one, or from none.
      if (c.frame_open) {
        ASSERT_TRUE(processor_->EndSubmission(true));
      }
    });
  }
}

TEST_F(D3D12CommandProcessorStateTest, ConstantRunsAreCopiedSwappedAndTestTheMapsTheyCover) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::uint32_t count;
    std::vector<std::uint32_t> vertex_used;
    std::vector<std::uint32_t> pixel_used;
    bool frame_open;
    std::uint32_t stale;
  };
  // Eight registers from 0x43FC are vertex constant 255 and pixel constant 0, so a run may stale
  // either buffer, both or none. Twelve from 0x40FC are constants 63, 64 and 65: bit 63 of map
  // word 0 and bits 0 and 1 of word 1, which leaves constant 66 outside.
  const Case cases[] = {
      {"both maps, vertex used", 0x43FC, 8, {255}, {}, true, P::kVertexFloatConstantsUpToDate},
      {"both maps, pixel used", 0x43FC, 8, {}, {0}, true, P::kPixelFloatConstantsUpToDate},
      {"both maps, both used", 0x43FC, 8, {255}, {0}, true,
       P::kVertexFloatConstantsUpToDate | P::kPixelFloatConstantsUpToDate},
      {"both maps, neighbours used", 0x43FC, 8, {254}, {1}, true, 0},
      // Constants 63 to 65 straddle two words of the map.
      {"across map words", 0x40FC, 12, {65}, {}, true, P::kVertexFloatConstantsUpToDate},
      {"across map words, beyond", 0x40FC, 12, {66}, {62}, true, 0},
      {"whole vertex range", 0x4000, 1024, {200}, {}, true, P::kVertexFloatConstantsUpToDate},
      {"no frame open", 0x43FC, 8, {255}, {0}, false, 0},
      {"bool and loop", 0x4900, 40, {}, {}, true, P::kBoolLoopConstantsUpToDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gpu([&] {
      PrepareDraw(c.vertex_used, c.pixel_used, c.frame_open);
      std::vector<std::uint32_t> guest(c.count);
      // The value is not the same read backwards, so a missing swap shows, and it changes with i,
      // so a shifted copy does too.
      for (std::uint32_t i = 0; i < c.count; ++i) guest[i] = Swap(0x01020300 + i);
      processor_->WriteRegistersFromMem(c.start, guest.data(), c.count);
      EXPECT_EQ(Stale(), c.stale);
      std::uint32_t wrong = 0;
      for (std::uint32_t i = 0; i < c.count; ++i) {
        wrong += processor_->register_file()[c.start + i] != 0x01020300 + i;
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(OutOfSync(), 0u);
      EXPECT_TRUE(NotResident().empty());
      if (c.frame_open) {
        ASSERT_TRUE(processor_->EndSubmission(true));
      }
    });
  }
}

TEST_F(D3D12CommandProcessorStateTest, ConstantRunsCopyAlikeWhateverTheirAlignment) {
  // Whether the source and the register-file destination are both 32-byte
  // aligned picks the copy; every alignment must store the same words.
  struct Case {
    std::uint32_t start;
    std::uint32_t source_offset;
    std::uint32_t count;
  };
  // Offsets are in words, and eight words make 32 bytes. Source +1 misaligns only the source,
  // 0x4001 shifts only the destination, and 0x4008 with +8 moves both by a whole 32 bytes.
  const Case cases[] = {
      {0x4000, 0, 64}, {0x4000, 1, 64}, {0x4001, 0, 63}, {0x4008, 8, 56},
      {0x4800, 0, 192}, {0x4803, 5, 7}, {0x4900, 0, 40}, {0x4400, 0, 1},
  };
  alignas(32) std::uint32_t guest[256];
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("start 0x{:04X}, source +{}, {} words", c.start, c.source_offset,
                             c.count));
    Gpu([&] {
      PrepareDraw({}, {});
      for (std::uint32_t i = 0; i < c.count; ++i) {
        guest[c.source_offset + i] = Swap(c.start * 0x10000 + i * 0x11);
      }
      processor_->WriteRegistersFromMem(c.start, guest + c.source_offset, c.count);
      std::uint32_t wrong = 0;
      for (std::uint32_t i = 0; i < c.count; ++i) {
        wrong += processor_->register_file()[c.start + i] != c.start * 0x10000 + i * 0x11;
      }
      EXPECT_EQ(wrong, 0u);
      // Nothing past the run.
      EXPECT_NE(processor_->register_file()[c.start + c.count],
                c.start * 0x10000 + c.count * 0x11);
      ASSERT_TRUE(processor_->EndSubmission(true));
    });
  }
}

TEST_F(D3D12CommandProcessorStateTest, FetchConstantWritesDropSyncAndResidency) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t out_of_sync;
    std::vector<std::uint32_t> not_resident;
    std::uint32_t stale;
  };
  // From 0x4800 on, a texture takes six registers and a vertex buffer two of the same registers.
  // 0x48BF is offset 191, so texture 191 / 6 = 31 and slot 191 / 2 = 95. The run at 0x4806 covers
  // offsets 6 to 17, which are textures 1 and 2 and slots 3 to 8.
  const Case cases[] = {
      {"first word", 0x4800, 1, 1u << 0, {0}, P::kFetchConstantsUpToDate},
      {"last word", 0x48BF, 1, 1u << 31, {95}, P::kFetchConstantsUpToDate},
      {"run over textures 1 and 2", 0x4806, 12, 0b110, {3, 4, 5, 6, 7, 8},
       P::kFetchConstantsUpToDate},
      // Pixel constant 255 and fetch constant 0: register by register.
      {"run across two ranges", 0x47FC, 8, 1u << 0, {0, 1},
       P::kFetchConstantsUpToDate | P::kPixelFloatConstantsUpToDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gpu([&] {
      // Pixel constant 255 is in use so that the last case, whose first four words belong to it,
      // also stales the pixel buffer.
      PrepareDraw({}, {255});
      std::vector<std::uint32_t> guest(c.count);
      for (std::uint32_t i = 0; i < c.count; ++i) guest[i] = Swap(0xA0B0C000 + i);
      if (c.count == 1) {
        processor_->WriteRegister(c.start, 0xA0B0C000);
      } else {
        processor_->WriteRegistersFromMem(c.start, guest.data(), c.count);
      }
      EXPECT_EQ(OutOfSync(), c.out_of_sync);
      EXPECT_EQ(NotResident(), c.not_resident);
      EXPECT_EQ(Stale(), c.stale);
      for (std::uint32_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(processor_->register_file()[c.start + i], 0xA0B0C000 + i) << i;
      }
      ASSERT_TRUE(processor_->EndSubmission(true));
    });
  }
}

TEST_F(D3D12CommandProcessorStateTest, ResidencyRangesAreOrderedAndClamped) {
  struct Case {
    std::uint32_t first, last;
    std::vector<std::uint32_t> not_resident;
  };
  // The bounds are inclusive and may come in either order, and slots past 95 are dropped: 100 and
  // 90 become 90 to 100 and then 90 to 95. Slots 63 and 64 lie on either side of a 64-bit
  // boundary.
  const Case cases[] = {
      {100, 90, {90, 91, 92, 93, 94, 95}},
      {90, 100, {90, 91, 92, 93, 94, 95}},
      {96, 120, {}},
      {63, 64, {63, 64}},
      {7, 7, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    Gpu([&] {
      PrepareDraw({}, {}, false);
      processor_->InvalidateVertexBufferResidencyRange(c.first, c.last);
      EXPECT_EQ(NotResident(), c.not_resident);
    });
  }
  Gpu([&] {
    PrepareDraw({}, {}, false);
    // Slot 96 is the first one past the end; the single-slot call ignores it and the largest value
    // alike.
    processor_->InvalidateVertexBufferResidency(96);
    processor_->InvalidateVertexBufferResidency(0xFFFFFFFF);
    EXPECT_TRUE(NotResident().empty());
  });
}

TEST_F(D3D12CommandProcessorStateTest, AGammaRampWriteOutdatesOnlyItsRamp) {
  Gpu([&] {
    processor_->SetGammaRampsUpToDate();
    processor_->OnGammaRamp256EntryTableValueWritten();
    EXPECT_FALSE(processor_->gamma_ramp_256_entry_table_up_to_date());
    EXPECT_TRUE(processor_->gamma_ramp_pwl_up_to_date());
    processor_->SetGammaRampsUpToDate();
    processor_->OnGammaRampPWLValueWritten();
    EXPECT_TRUE(processor_->gamma_ramp_256_entry_table_up_to_date());
    EXPECT_FALSE(processor_->gamma_ramp_pwl_up_to_date());
  });
}

// Repeats setters in two submissions and counts what reaches the list. A cache skips a value equal
// to the last one in the same submission but forgets it between submissions, because a command
// list does not start with the previous one's state.
TEST_F(D3D12CommandProcessorStateTest, FixedFunctionStateIsRecordedOncePerSubmission) {
  Gpu([&] {
    const D3D12_VIEWPORT viewport = {0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f};
    D3D12_VIEWPORT other = viewport;
    other.MaxDepth = 0.5f;
    D3D12_VIEWPORT not_a_number = viewport;
    not_a_number.Width = std::numeric_limits<float>::quiet_NaN();
    const D3D12_RECT scissor = {0, 0, 1280, 720};
    D3D12_RECT other_scissor = scissor;
    other_scissor.bottom = 360;

    for (std::uint32_t submission = 0; submission < 2; ++submission) {
      ASSERT_TRUE(processor_->BeginSubmission(false));
      // The first of each kind is recorded even if equal to the last
      // submission's.
      processor_->SetViewport(viewport);
      processor_->SetViewport(viewport);
      processor_->SetScissorRect(scissor);
      processor_->SetScissorRect(scissor);
      processor_->SetStencilReference(0x80);
      processor_->SetStencilReference(0x80);
      if (submission == 1) {
        processor_->SetViewport(other);
        // NaN is unequal to itself, so a comparison by value finds a change both times and records
        // both.
        processor_->SetViewport(not_a_number);
        processor_->SetViewport(not_a_number);
        processor_->SetScissorRect(other_scissor);
        processor_->SetStencilReference(0x81);
      }
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
    // Both submissions end up in the same list. One viewport comes from the first and four from
    // the second: the base, the changed depth and two with NaN.
    const std::vector<const FakeD3D12Call*> viewports = ListCalls("RSSetViewports");
    ASSERT_EQ(viewports.size(), 5u);
    EXPECT_EQ(viewports[0]->DataAt<D3D12_VIEWPORT>(0).Width, 1280.0f);
    EXPECT_EQ(viewports[2]->DataAt<D3D12_VIEWPORT>(0).MaxDepth, 0.5f);
    EXPECT_TRUE(std::isnan(viewports[3]->DataAt<D3D12_VIEWPORT>(0).Width));
    EXPECT_TRUE(std::isnan(viewports[4]->DataAt<D3D12_VIEWPORT>(0).Width));
    const std::vector<const FakeD3D12Call*> scissors = ListCalls("RSSetScissorRects");
    ASSERT_EQ(scissors.size(), 3u);
    EXPECT_EQ(scissors[2]->DataAt<D3D12_RECT>(0).bottom, 360);
    const std::vector<const FakeD3D12Call*> stencils = ListCalls("OMSetStencilRef");
    ASSERT_EQ(stencils.size(), 3u);
    EXPECT_EQ(stencils[0]->args[0], 0x80u);
    EXPECT_EQ(stencils[2]->args[0], 0x81u);
  });
}

TEST_F(D3D12CommandProcessorStateTest, TopologyPipelineAndRootSignatureSkipRepeats) {
  Gpu([&] {
    // Made-up addresses stand for the objects. They are only compared and recorded, and nothing
    // may dereference them.
    auto* root_signature = reinterpret_cast<ID3D12RootSignature*>(std::uintptr_t(0x1000));
    auto* other_root_signature = reinterpret_cast<ID3D12RootSignature*>(std::uintptr_t(0x2000));
    auto* pipeline = reinterpret_cast<ID3D12PipelineState*>(std::uintptr_t(0x3000));

    for (std::uint32_t submission = 0; submission < 2; ++submission) {
      ASSERT_TRUE(processor_->BeginSubmission(false));
      // What a submission starts with is not recorded again.
      processor_->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_UNDEFINED);
      processor_->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      processor_->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      processor_->SetExternalPipeline(pipeline);
      processor_->SetExternalPipeline(pipeline);
      processor_->SetExternalGraphicsRootSignature(root_signature);
      // Marks the eight low parameter bits as bound, so that the zero expected below has to come
      // from setting the signature again.
      processor_->SetRootParametersUpToDate(0xFF);
      // The same one records nothing, but its parameters are bound anew.
      processor_->SetExternalGraphicsRootSignature(root_signature);
      EXPECT_EQ(processor_->root_parameters_up_to_date(), 0u);
      if (submission == 1) {
        processor_->SetExternalGraphicsRootSignature(other_root_signature);
      }
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
    const std::vector<const FakeD3D12Call*> topologies = ListCalls("IASetPrimitiveTopology");
    ASSERT_EQ(topologies.size(), 2u);
    for (const FakeD3D12Call* topology : topologies) {
      EXPECT_EQ(topology->args[0], std::uint64_t(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST));
    }
    EXPECT_EQ(ListCalls("SetPipelineState").size(), 2u);
    const std::vector<const FakeD3D12Call*> roots = ListCalls("SetGraphicsRootSignature");
    // One from the first submission and two from the second, where the signature changes.
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0]->args[0], reinterpret_cast<std::uint64_t>(root_signature));
    EXPECT_EQ(roots[2]->args[0], reinterpret_cast<std::uint64_t>(other_root_signature));
  });
}

TEST_F(D3D12CommandProcessorStateTest, DebugMarkersAreCutAndOnlyRecordedWhenEnabled) {
  struct Case {
    const char* setting;
    std::size_t text_length;
    bool recorded;
  };
  // At most 255 characters are kept: 300 are cut to 255, with a size of 256, while 10 stay 10,
  // with a size of 11.
  const Case cases[] = {
      {"true", 300, true},
      {"true", 10, true},
      {"false", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + std::to_string(c.text_length));
    ScopedSetting markers("gpu_debug_markers", c.setting);
    // The decision is taken once per process otherwise.
    graphics::testing::ResetGpuDebugMarkersDecision();
    Gpu([&] {
      // The list keeps calls across cases, so the ones from the case before would spoil the
      // counts.
      command_list()->ClearCalls();
      processor_->UpdateDebugMarkersEnabled();
      EXPECT_EQ(processor_->debug_markers_enabled(), c.recorded);
      const std::string text(c.text_length, 'm');
      ASSERT_TRUE(processor_->BeginSubmission(false));
      processor_->PushDebugMarker("%s", text.c_str());
      processor_->InsertDebugMarker("draw %u", 7u);
      processor_->PopDebugMarker();
      ASSERT_TRUE(processor_->EndSubmission(false));
      const std::vector<const FakeD3D12Call*> begins = ListCalls("BeginEvent");
      const std::vector<const FakeD3D12Call*> markers_set = ListCalls("SetMarker");
      const std::vector<const FakeD3D12Call*> ends = ListCalls("EndEvent");
      if (!c.recorded) {
        EXPECT_TRUE(begins.empty());
        EXPECT_TRUE(markers_set.empty());
        EXPECT_TRUE(ends.empty());
        return;
      }
      ASSERT_EQ(begins.size(), 1u);
      const std::size_t kept = std::min<std::size_t>(c.text_length, 255);
      // The size counts the terminator.
      EXPECT_EQ(begins[0]->args[2], kept + 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(begins[0]->data.data())),
                std::string(kept, 'm'));
      ASSERT_EQ(markers_set.size(), 1u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(markers_set[0]->data.data())),
                "draw 7");
      EXPECT_EQ(ends.size(), 1u);
    });
  }
  // By now the last ScopedSetting is gone, so the next decision is made from the restored setting.
  graphics::testing::ResetGpuDebugMarkersDecision();
}

}  // namespace
}  // namespace qel::test
