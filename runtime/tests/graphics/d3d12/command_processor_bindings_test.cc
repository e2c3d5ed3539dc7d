// The Direct3D 12 command processor's resource bindings over the recording
// fake device: the constant buffers it uploads, the root parameters it
// assigns and records, and what a change of one input rebinds.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/shader.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel/core/string_buffer.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {
namespace {

using graphics::DxbcShader;
using graphics::d3d12::D3D12CommandProcessor;
using P = D3D12CommandProcessor;
using Extras = P::RootBindfulExtraParameterIndices;

// Builds small shaders, asks the processor for a root signature, calls UpdateBindings inside an
// open submission and compares what was recorded with what each draw needed. The fake command list
// receives a submission's calls when EndSubmission replays them, so most checks read it
// afterwards; the test that looks inside a submission decodes the deferred stream instead.
// TestShader pairs real analysed microcode with bindings given by count. The fixture owns the
// backend, and its raw processor pointer is good only as long as that backend lives.
constexpr std::uint32_t kNone = Extras::kUnavailable;

// Guest microcode whose only float constants are `constants`, multiplied
// into the exported position (a shader without constants exports r0).
std::vector<std::uint32_t> ConstantReadingProgram(const std::vector<std::uint32_t>& constants) {
  ucode::Program program;
  std::vector<ucode::Alu> alus;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    ucode::Alu mul;
    mul.vector_opcode = 1;  // mul r1, r1 (or c first), c
    mul.vector_dest = 1;
    mul.vector_mask = 0b1111;
    // The first multiply has no product in r1 to build on, so it reads its constant twice. Later
    // ones multiply r1 by their own constant, which keeps every listed constant in use.
    mul.src = {i ? ucode::AluOperand::Register(1) : ucode::AluOperand::Constant(constants[i]),
               ucode::AluOperand::Constant(constants[i]), ucode::AluOperand::Register(0)};
    alus.push_back(mul);
  }
  ucode::Alu export_alu;
  export_alu.is_export = true;
  export_alu.vector_dest = 62;
  export_alu.vector_mask = 0b1111;
  // Without constants nothing has written r1, so the export falls back to r0. It must not name a
  // constant, or the tests of shaders that read none would lose their empty case.
  export_alu.src = {ucode::AluOperand::Register(constants.empty() ? 0 : 1),
                    ucode::AluOperand::Register(constants.empty() ? 0 : 1),
                    ucode::AluOperand::Register(0)};
  alus.push_back(export_alu);
  // The count covers the export as well, so this has to come after the last push into alus: three
  // constants give a count of 4.
  program.Add(ucode::Exec(
      {.first_instruction = 0, .count = std::uint32_t(alus.size()), .sequence = 0}, true));
  for (const ucode::Alu& alu : alus) program.AddInstruction(alu.Encode());
  return program.Build();
}

// A shader analysed from such microcode, with the bindings the test gives.
class TestShader : public graphics::d3d12::D3D12Shader {
 public:
  // The temporary Ucode made here lives until the private constructor has returned, so the word
  // pointer passed on to the base stays valid throughout AnalyzeUcode.
  TestShader(graphics::xenos::ShaderType type, const std::vector<std::uint32_t>& float_constants,
             std::size_t textures, std::size_t samplers,
             graphics::xenos::TextureFilter filter = graphics::xenos::TextureFilter::kPoint)
      : TestShader(Ucode{ConstantReadingProgram(float_constants)}, type, textures, samplers,
                   filter) {}

 private:
  // Holds the built words in one object, because the base initialiser needs their count, their
  // pointer and a number derived from their size all at once.
  struct Ucode {
    std::vector<std::uint32_t> words;
  };
  TestShader(const Ucode& ucode, graphics::xenos::ShaderType type, std::size_t textures,
             std::size_t samplers, graphics::xenos::TextureFilter filter)
      : D3D12Shader(type, ucode.words.size() * 131 + textures * 7 + samplers, ucode.words.data(),
                    ucode.words.size(), std::endian::little) {
    string::StringBuffer disassembly;
    AnalyzeUcode(disassembly);
    // The microcode holds only ALU instructions, so analysis finds no fetches to turn into
    // bindings. Both lists are therefore made up from the requested counts.
    std::vector<TextureBinding> texture_bindings;
    for (std::uint32_t i = 0; i < textures; ++i) {
      texture_bindings.push_back({i, i, graphics::xenos::FetchOpDimension::k2D, false});
    }
    std::vector<SamplerBinding> sampler_bindings;
    for (std::uint32_t i = 0; i < samplers; ++i) {
      // The first field carries on after the textures while the second starts again from 0: with
      // two textures, sampler 0 gets 2 and 0. The same filter goes into both of the fields that
      // follow.
      sampler_bindings.push_back({std::uint32_t(textures) + i, i, filter, filter,
                                  graphics::xenos::TextureFilter::kPoint,
                                  graphics::xenos::AnisoFilter::kDisabled});
    }
    PublishBindings(std::move(texture_bindings), std::move(sampler_bindings));
    // Adding 1 keeps the layout number of a shader without textures or samplers away from 0.
    SetTextureBindingLayoutUserUID(textures + 1);
    // The filter is weighted by 100 so that shaders with equally many samplers but different
    // filters get different numbers. This holds while a shader has fewer than 100 samplers.
    SetSamplerBindingLayoutUserUID(samplers + 1 + 100 * std::size_t(filter));
  }
};

class D3D12BindingsTest : public ::testing::Test {
 protected:
  // Tests start with a bindful processor. One that needs bindless calls Make(true), which throws
  // this backend away.
  void SetUp() override { Make(false); }
  // The scoped setting ends with this function, so the processor has to take its choice between
  // bindful and bindless while the fixture is being constructed below.
  void Make(bool bindless) {
    backend_.reset();
    ScopedSetting bindless_setting("d3d12_bindless", bindless ? "true" : "false");
    FakeD3D12DeviceCaps caps;
    // The binding tier must not stand in the way of Make(true): with tier 1 the processor stays
    // bindful even when the setting asks for bindless.
    caps.resource_binding_tier = D3D12_RESOURCE_BINDING_TIER_3;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    // When this fails during SetUp, GoogleTest skips the test body, so no test goes on with a null
    // processor_.
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
  }
  void TearDown() override {
    // processor_ points into the backend, so it is cleared before the backend goes.
    processor_ = nullptr;
    backend_.reset();
  }
  // The work passed in captures the tests' locals by reference, so the tests count on it being
  // finished when this returns.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  // The calls replayed on the command list since `from`.
  std::vector<const FakeD3D12Call*> Calls(const std::string& name, std::size_t from = 0) const {
    // The pointers refer to the list's own entries and not to copies, so use them before more
    // calls are recorded.
    std::vector<const FakeD3D12Call*> found;
    auto* list = static_cast<FakeD3D12CommandList*>(processor_->command_list());
    for (std::size_t i = from; i < list->calls().size(); ++i) {
      if (list->calls()[i].name == name) found.push_back(&list->calls()[i]);
    }
    return found;
  }
  // Gives a starting position for Calls. Even when taken in the middle of a submission it lies
  // before that submission's calls, since they reach the list only at the replay.
  std::size_t CallCount() const {
    return static_cast<FakeD3D12CommandList*>(processor_->command_list())->calls().size();
  }
  // The bytes of the fake buffer holding `gpu_address`.
  const std::uint8_t* BufferBytes(std::uint64_t gpu_address) const {
    for (FakeD3D12Resource* resource : device_->resources()) {
      D3D12_RESOURCE_DESC desc;
      resource->GetDesc(&desc);
      const std::uint64_t start = resource->GetGPUVirtualAddress();
      // A start of 0 means the resource has no GPU address, as with textures. The range is half
      // open: a buffer of width 0x100 at 0x1000 holds 0x1000 to 0x10FF, and 0x1100 is looked for
      // in the others.
      if (start && gpu_address >= start && gpu_address < start + desc.Width) {
        return resource->memory() ? resource->memory() + (gpu_address - start) : nullptr;
      }
    }
    return nullptr;
  }
  // Binds for one draw in its own submission; the root parameters recorded.
  std::vector<std::uint64_t> Bind(const TestShader& vertex, const TestShader* pixel,
                                  bool memory_export, bool* ok = nullptr) {
    // Taken before the submission opens, so that what BeginSubmission causes to be recorded is
    // searched too. The checks in this function are EXPECTs because a fatal assertion cannot be
    // used where a value is returned.
    const std::size_t from = CallCount();
    EXPECT_TRUE(processor_->BeginSubmission(true));
    ID3D12RootSignature* root = processor_->GetRootSignature(&vertex, pixel, false);
    EXPECT_NE(root, nullptr);
    const bool bound = processor_->UpdateBindings(&vertex, pixel, root, memory_export);
    if (ok) *ok = bound;
    EXPECT_TRUE(processor_->EndSubmission(false));
    std::vector<std::uint64_t> parameters;
    auto* list = static_cast<FakeD3D12CommandList*>(processor_->command_list());
    for (std::size_t i = from; i < list->calls().size(); ++i) {
      const FakeD3D12Call& call = list->calls()[i];
      // Both kinds of call take the root parameter index as their first argument, so one list can
      // hold them in recorded order.
      if (call.name == "SetGraphicsRootConstantBufferView" ||
          call.name == "SetGraphicsRootDescriptorTable") {
        parameters.push_back(call.args[0]);
      }
    }
    return parameters;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

TEST_F(D3D12BindingsTest, FloatConstantsAreUploadedInMapOrderAndNeverEmpty) {
  Gpu([&] {
    // All 256 vertex constants, four registers each.
    for (std::uint32_t c = 0; c < 1024; ++c) {
      // Each register's value tells its own index: constant 70's second component is register 281,
      // or 0x119, and holds 0x1119.
      processor_->WriteRegister(graphics::SHADER_CONSTANT_000_X + c, 0x1000 + c);
    }
    // The constants lie far apart and include the last one, so packing shows: 70 has to land at
    // byte 16 of the upload and not at 70 * 16 = 1120.
    const TestShader vertex(graphics::xenos::ShaderType::kVertex, {3, 70, 255}, 0, 0);
    const TestShader pixel(graphics::xenos::ShaderType::kPixel, {}, 0, 0);
    const std::size_t from = CallCount();
    Bind(vertex, &pixel, false);
    std::uint64_t addresses[3] = {};
    for (const FakeD3D12Call* call : Calls("SetGraphicsRootConstantBufferView", from)) {
      // Parameter 1 carries the vertex float constants and 2 the pixel ones. A slot that is never
      // set stays 0 and fails the loop below.
      if (call->args[0] < 3) addresses[call->args[0]] = call->args[1];
    }
    for (std::uint64_t address : addresses) EXPECT_NE(address, 0u);
    // Vertex constants 3, 70 and 255, four words each.
    const std::uint8_t* vertex_bytes = BufferBytes(addresses[1]);
    ASSERT_NE(vertex_bytes, nullptr);
    const std::uint32_t constants[3] = {3, 70, 255};
    for (std::uint32_t i = 0; i < 3; ++i) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        std::uint32_t value;
        std::memcpy(&value, vertex_bytes + 16 * i + 4 * c, 4);
        // For i = 1 and c = 2 this is constant 70's third component: register 282, read from byte
        // 24, with the value 0x111A.
        EXPECT_EQ(value, 0x1000 + 4 * constants[i] + c);
      }
    }
    // The pixel shader reads none, yet its buffer is bound: 16 zero bytes,
    // its own, apart from the vertex one.
    EXPECT_NE(addresses[2], addresses[1]);
    const std::uint8_t* pixel_bytes = BufferBytes(addresses[2]);
    ASSERT_NE(pixel_bytes, nullptr);
    const std::uint8_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(pixel_bytes, zeros, 16), 0);
    // The buffer without constants must count as up to date as well, or it would be uploaded again
    // for each draw.
    EXPECT_EQ(processor_->constant_buffers_up_to_date(), P::kAllConstantBuffersUpToDate);
  });
}

TEST_F(D3D12BindingsTest, BindfulTablesTakeConsecutiveRootParametersFromSix) {
  struct Case {
    const char* name;
    std::size_t vertex_textures, vertex_samplers, pixel_textures, pixel_samplers;
    bool pixel_shader;
    Extras expected;
  };
  // The expected indices stand in the order pixel textures, pixel samplers, vertex textures,
  // vertex samplers. A missing table takes no number, so the next one present moves down: without
  // pixel samplers the vertex textures get 7 and not 8.
  const Case cases[] = {
      {"pixel textures without samplers", 1, 0, 2, 0, true, {6, kNone, 7, kNone}},
      {"everything", 1, 1, 1, 1, true, {6, 7, 8, 9}},
      {"vertex samplers only", 0, 2, 0, 0, true, {kNone, kNone, kNone, 6}},
      {"no pixel shader", 1, 1, 0, 0, false, {kNone, kNone, 6, 7}},
      {"nothing", 0, 0, 0, 0, true, {kNone, kNone, kNone, kNone}},
  };
  Gpu([&] {
    // One processor serves all the cases. Bind opens a new submission for each, so tables left
    // from an earlier case cannot hide a missing call.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const TestShader vertex(graphics::xenos::ShaderType::kVertex, {}, c.vertex_textures,
                              c.vertex_samplers);
      const TestShader pixel(graphics::xenos::ShaderType::kPixel, {}, c.pixel_textures,
                             c.pixel_samplers);
      bool ok = false;
      const std::vector<std::uint64_t> parameters =
          Bind(vertex, c.pixel_shader ? &pixel : nullptr, false, &ok);
      ASSERT_TRUE(ok);
      const Extras& extras = processor_->root_bindful_extra_parameter_indices();
      EXPECT_EQ(extras.textures_pixel, c.expected.textures_pixel);
      EXPECT_EQ(extras.samplers_pixel, c.expected.samplers_pixel);
      EXPECT_EQ(extras.textures_vertex, c.expected.textures_vertex);
      EXPECT_EQ(extras.samplers_vertex, c.expected.samplers_vertex);
      // A new submission binds the fixed six and each table present once.
      std::vector<std::uint64_t> expected = {0, 1, 2, 3, 4, 5};
      for (std::uint32_t index : {c.expected.textures_pixel, c.expected.samplers_pixel,
                                  c.expected.textures_vertex, c.expected.samplers_vertex}) {
        if (index != kNone) expected.push_back(index);
      }
      // Comparing whole vectors checks the order of recording and the absence of repeats along
      // with the indices.
      EXPECT_EQ(parameters, expected);
    }
  });
}

TEST_F(D3D12BindingsTest, TogglingMemoryExportRebindsOnlyTheSharedMemoryTable) {
  Gpu([&] {
    const TestShader vertex(graphics::xenos::ShaderType::kVertex, {1}, 1, 1);
    const TestShader pixel(graphics::xenos::ShaderType::kPixel, {2}, 1, 1);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ID3D12RootSignature* root = processor_->GetRootSignature(&vertex, &pixel, false);
    ASSERT_NE(root, nullptr);
    const std::size_t first = CallCount();
    // All four updates share one submission, because opening another would bind everything afresh
    // and hide what a toggle alone does.
    ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, false));
    ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, false));
    ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, true));
    ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, false));
    ASSERT_TRUE(processor_->EndSubmission(false));
    const auto tables = Calls("SetGraphicsRootDescriptorTable", first);
    const auto buffers = Calls("SetGraphicsRootConstantBufferView", first);
    // The first draw binds everything; the repeat nothing; each toggle the
    // shared-memory table (5) alone, pointing at the other variant.
    EXPECT_EQ(buffers.size(), 5u);
    // The first draw's tables are entries 0 to 4: shared memory, then textures and samplers for
    // two stages. The toggles are therefore entries 5 and 6, and the assertion is fatal because
    // they are indexed next.
    ASSERT_EQ(tables.size(), 5u + 2u);
    EXPECT_EQ(tables[5]->args[0], 5u);
    EXPECT_EQ(tables[6]->args[0], 5u);
    EXPECT_NE(tables[5]->args[1], tables[0]->args[1]);
    EXPECT_EQ(tables[6]->args[1], tables[0]->args[1]);
  });
}

TEST_F(D3D12BindingsTest, BindfulTablesStayOnlyWhileTheirPagesAreCurrentAndBound) {
  using Command = graphics::d3d12::DeferredCommandList::Command;
  // Each row draws, runs its `between` step and draws again with the same shaders. The second
  // draw's commands are counted in the deferred stream, since the fake list would not show them
  // until the submission ended.
  Gpu([&] {
    const TestShader vertex(graphics::xenos::ShaderType::kVertex, {1}, 1, 1);
    const TestShader pixel(graphics::xenos::ShaderType::kPixel, {2}, 1, 1);
    ID3D12RootSignature* root = processor_->GetRootSignature(&vertex, &pixel, false);
    ASSERT_NE(root, nullptr);
    // Another user of a pool takes the rest of its page.
    auto fill_view_page = [&] {
      D3D12_CPU_DESCRIPTOR_HANDLE cpu;
      D3D12_GPU_DESCRIPTOR_HANDLE gpu;
      ASSERT_NE(processor_->RequestViewBindfulDescriptors(P::kHeapIndexInvalid,
                                                          P::kViewBindfulHeapSize,
                                                          P::kViewBindfulHeapSize, cpu, gpu),
                P::kHeapIndexInvalid);
    };
    auto fill_sampler_page = [&] {
      D3D12_CPU_DESCRIPTOR_HANDLE cpu;
      D3D12_GPU_DESCRIPTOR_HANDLE gpu;
      ASSERT_NE(processor_->RequestSamplerBindfulDescriptors(
                    P::kHeapIndexInvalid, P::kSamplerHeapSize, P::kSamplerHeapSize, cpu, gpu),
                P::kHeapIndexInvalid);
    };
    // Leaves a submission open, as the loop expects: its closing EndSubmission then ends this
    // second one.
    auto new_submission = [&] {
      ASSERT_TRUE(processor_->EndSubmission(false));
      ASSERT_TRUE(processor_->BeginSubmission(true));
    };
    struct Row {
      const char* name;
      std::function<void()> between;
      bool memory_export;
      bool kept;
      // What the second draw records.
      std::size_t tables;
      std::size_t heaps;
    };
    // The last row is the sum of the two taken-page rows: 3 + 2 tables and 1 + 1 heap calls.
    const Row rows[] = {
        {"nothing changed", [] {}, false, true, 0, 0},
        // The taken page is full: a new one with the shared-memory table and
        // both stages' textures (or samplers).
        {"view page taken", fill_view_page, false, false, 3, 1},
        {"sampler page taken", fill_sampler_page, false, false, 2, 1},
        // The tables stay; only the shared-memory one is pointed elsewhere.
        {"memory export", [] {}, true, true, 1, 0},
        // A new command list has no heaps bound (views, then samplers) and no
        // tables set.
        {"new submission", new_submission, false, false, 5, 2},
    };
    // `from` is an index into the decoded commands and not a word offset into the stream, so each
    // count decodes the stream again from its start.
    auto count = [&](std::size_t from, Command id) {
      const DecodedDeferredCommands decoded =
          DecodeDeferredCommands(processor_->GetDeferredCommandList().stream());
      std::size_t found = 0;
      for (std::size_t i = from; i < decoded.commands.size(); ++i) {
        found += decoded.commands[i].id == std::uint32_t(id);
      }
      return found;
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_TRUE(processor_->BeginSubmission(true));
      ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, false));
      // The counter runs on from row to row, so only its rise across the second draw is compared.
      const std::uint64_t kept = processor_->bindful_tables_kept_count();
      row.between();
      // Taken after `between`, because that step may have opened another submission, for which an
      // earlier position would mean nothing.
      const std::size_t from =
          DecodeDeferredCommands(processor_->GetDeferredCommandList().stream()).commands.size();
      ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, row.memory_export));
      EXPECT_EQ(processor_->bindful_tables_kept_count(), kept + (row.kept ? 1 : 0));
      EXPECT_EQ(count(from, Command::kSetGraphicsRootDescriptorTable), row.tables);
      EXPECT_EQ(count(from, Command::kSetDescriptorHeaps), row.heaps);
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
  });
}

TEST_F(D3D12BindingsTest, BindlessSamplerHeapOverflowOpensANewHeapForBothStages) {
  Make(true);
  Gpu([&] {
    ASSERT_TRUE(processor_->bindless_resources_used());
    const TestShader vertex(graphics::xenos::ShaderType::kVertex, {}, 1, 1);
    const TestShader pixel(graphics::xenos::ShaderType::kPixel, {}, 1, 1);
    // Differs from `pixel` in its filter alone, so the root signature made for the first pair
    // serves this draw too and the sampler is the one new thing.
    const TestShader linear_pixel(graphics::xenos::ShaderType::kPixel, {}, 1, 1,
                                  graphics::xenos::TextureFilter::kLinear);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ID3D12RootSignature* root = processor_->GetRootSignature(&vertex, &pixel, false);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(processor_->UpdateBindings(&vertex, &pixel, root, false));
    // Both stages sample alike: one descriptor serves them.
    EXPECT_EQ(processor_->bindless_sampler_count(), 1u);
    // Parameters no draw makes (bits above the fields) fill the heap.
    for (std::uint32_t i = processor_->bindless_sampler_count(); i < P::kSamplerHeapSize; ++i) {
      bool is_new = false;
      D3D12_CPU_DESCRIPTOR_HANDLE handle;
      // Each request must get the next free index. With 2,000 places and one taken, the loop makes
      // 1,999 requests, for indices 1 to 1,999.
      ASSERT_EQ(processor_->RequestBindlessSamplerDescriptor(0x80000000u | i, is_new, handle), i);
      ASSERT_TRUE(is_new);
    }
    // The heap is full but not yet replaced: a new one is opened by the next distinct sampler, not
    // by the one that takes the last place.
    ASSERT_EQ(processor_->bindless_sampler_count(), P::kSamplerHeapSize);
    ASSERT_EQ(processor_->retired_sampler_heap_count(), 0u);

    // The pixel stage's new sampler is the 2,001st distinct one. (The
    // fake list sees the whole submission when it is replayed at its end.)
    const std::size_t from = CallCount();
    ASSERT_TRUE(processor_->UpdateBindings(&vertex, &linear_pixel, root, false));
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 1u);
    // The vertex sampler and the pixel one, placed again in the new heap.
    EXPECT_EQ(processor_->bindless_sampler_count(), 2u);
    // The submission's own heaps, then the new sampler heap.
    EXPECT_EQ(Calls("SetDescriptorHeaps", from).size(), 2u);
    std::vector<std::uint64_t> buffers, tables;
    std::vector<const FakeD3D12Call*> index_buffers;
    for (const FakeD3D12Call* call : Calls("SetGraphicsRootConstantBufferView", from)) {
      buffers.push_back(call->args[0]);
      // The first draw records seven constant buffer views, so the eighth and ninth are the index
      // buffers of the overflowing draw.
      if (buffers.size() > 7) index_buffers.push_back(call);
    }
    for (const FakeD3D12Call* call : Calls("SetGraphicsRootDescriptorTable", from)) {
      tables.push_back(call->args[0]);
    }
    // The first draw binds everything; the overflowing one both stages'
    // indices (3 pixel, 4 vertex) and the sampler heap (8) alone.
    EXPECT_EQ(buffers, (std::vector<std::uint64_t>{0, 1, 2, 5, 6, 3, 4, 3, 4}));
    EXPECT_EQ(tables, (std::vector<std::uint64_t>{7, 8, 9, 8}));
    ASSERT_EQ(index_buffers.size(), 2u);
    // Each stage's sampler entry (after its one texture) points into the
    // new heap.
    for (const FakeD3D12Call* call : index_buffers) {
      const std::uint8_t* indices = BufferBytes(call->args[1]);
      ASSERT_NE(indices, nullptr);
      std::uint32_t sampler_index;
      std::memcpy(&sampler_index, indices + 4, 4);
      // The new heap holds two samplers, so only 0 and 1 are valid indices.
      EXPECT_LT(sampler_index, 2u);
    }
  });
}

}  // namespace
}  // namespace qel::test
