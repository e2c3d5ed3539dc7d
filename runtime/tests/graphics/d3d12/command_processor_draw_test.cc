// Pieces of the Direct3D 12 draw path over the recording fake device: the
// host topology of each processed primitive type, and the vertex buffers a
// vertex shader fetches from.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/shader.h"
#include "qel/core/string_buffer.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {
namespace {

using graphics::Shader;
using graphics::xenos::PrimitiveType;
using VsType = Shader::HostVertexShaderType;

// Tests three steps of a draw against a fake device whose buffers the CPU can read: choosing a
// host topology, accepting or refusing vertex fetch constants, and uploading guest vertices. The
// fixture builds a fresh backend for each test and commits guest memory behind the physical
// window. Test bodies run on the GPU thread, where they write registers and then call the command
// processor directly instead of feeding it packets. The vertex buffer tests build a small shader
// first, because the slots it fetches from decide which fetch constants a request looks at.
constexpr std::uint32_t kPhysicalWindow = 0xA0000000;

// ASSERT_ macros return only from the function or lambda they stand in, so a failed one inside a
// Gpu() body ends that body and not the whole test.
class D3D12DrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeD3D12Provider fake = CreateFakeD3D12Provider();
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    // Commits 1 MiB from the start of the window as readable and writable. The rewrite test stores
    // at window offset 0x20000, which lies inside this range; without the commit its stores would
    // have no committed page to land on.
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void TearDown() override {
    // The processor belongs to the backend, so the raw pointer is cleared before its owner is
    // destroyed.
    processor_ = nullptr;
    backend_.reset();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }

  // A vertex shader fetching from fetch constant slot 3 * constant + sub.
  std::unique_ptr<graphics::d3d12::D3D12Shader> FetchingShader(std::uint32_t constant,
                                                               std::uint32_t sub) {
    ucode::Program program;
    ucode::VertexFetch fetch;
    fetch.dest = 1;
    fetch.fetch_constant = constant;
    fetch.fetch_constant_sub = sub;
    fetch.format = 6;  // 8_8_8_8
    fetch.stride = 1;
    ucode::Alu export_alu;
    export_alu.is_export = true;
    export_alu.vector_dest = 62;
    export_alu.vector_mask = 0b1111;
    // Register 1 is the destination of the fetch above, so the export depends on the fetched data.
    export_alu.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                      ucode::AluOperand::Register(0)};
    // The sequence names a fetch and then an ALU instruction, so the two AddInstruction calls
    // below must keep that order and count must stay 2.
    program.Add(ucode::Exec(
        {.first_instruction = 0, .count = 2, .sequence = ucode::Sequence({ucode::Slot::kFetch,
                                                                          ucode::Slot::kAlu})},
        true));
    program.AddInstruction(fetch.Encode());
    program.AddInstruction(export_alu.Encode());
    const std::vector<std::uint32_t> words = program.Build();
    auto shader = std::make_unique<graphics::d3d12::D3D12Shader>(
        graphics::xenos::ShaderType::kVertex, 0x1234 + constant * 3 + sub, words.data(),
        words.size(), std::endian::little);
    string::StringBuffer disassembly;
    shader->AnalyzeUcode(disassembly);
    return shader;
  }
  // A vertex fetch constant takes two consecutive registers, so slot 7 is written at offsets 14
  // and 15 from SHADER_CONSTANT_FETCH_00_0. The low two bits of dword_0 hold the type, the rest of
  // it the address.
  void SetFetchConstant(std::uint32_t slot, std::uint32_t dword_0, std::uint32_t dword_1) {
    processor_->WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + 2 * slot, dword_0);
    processor_->WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + 2 * slot + 1, dword_1);
  }
  // The shared memory buffer's bytes at a guest physical address, as the
  // GPU holds them.
  const std::uint8_t* SharedMemoryBytes(std::uint32_t address) const {
    // The downcast holds only because SetUp gave the backend the fake provider, whose resources
    // expose their memory to the CPU.
    auto* buffer = static_cast<FakeD3D12Resource*>(processor_->shared_memory()->GetBuffer());
    return buffer && buffer->memory() ? buffer->memory() + address : nullptr;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

TEST_F(D3D12DrawTest, EveryProcessedPrimitiveTypeHasItsHostTopology) {
  struct Case {
    PrimitiveType host;
    VsType vertex_shader;
    // Matters to the 0x11 and 0x12 rows, where it selects the patch size: 0x11 expects one control
    // point at 0 and three at 2, while 0x12 expects one at 1 and four at 2.
    std::uint32_t hos_control;
    D3D_PRIMITIVE_TOPOLOGY expected;  // UNDEFINED: refused
  };
  // With this shader type lists become patches with one control point per corner, three for
  // triangles and four for quads. A line list has no such patch and is refused.
  const VsType kTriangleDomain = VsType(3);
  const Case cases[] = {
      {PrimitiveType::kPointList, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_POINTLIST},
      {PrimitiveType::kLineList, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_LINELIST},
      {PrimitiveType::kLineStrip, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_LINESTRIP},
      {PrimitiveType::kTriangleList, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
      {PrimitiveType::kTriangleStrip, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP},
      {PrimitiveType::kRectangleList, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
      {PrimitiveType::kQuadList, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_LINELIST_ADJ},
      {PrimitiveType::kTriangleFan, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_UNDEFINED},
      {PrimitiveType::kLineLoop, VsType::kVertex, 0, D3D_PRIMITIVE_TOPOLOGY_UNDEFINED},
      {PrimitiveType::kTriangleList, kTriangleDomain, 0,
       D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST},
      {PrimitiveType::kQuadList, kTriangleDomain, 0,
       D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST},
      {PrimitiveType(0x11), VsType(1), 0, D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST},
      {PrimitiveType(0x11), VsType(1), 2, D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST},
      {PrimitiveType(0x12), VsType(6), 1, D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST},
      {PrimitiveType(0x12), VsType(6), 2, D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST},
      {PrimitiveType::kLineList, kTriangleDomain, 0, D3D_PRIMITIVE_TOPOLOGY_UNDEFINED},
  };
  Gpu([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(std::uint32_t(c.host)) + " with vertex shader type " +
                   std::to_string(std::uint32_t(c.vertex_shader)) + ", VGT_HOS_CNTL " +
                   std::to_string(c.hos_control));
      // Written for every row, since a register keeps its value and the previous row's would
      // otherwise carry over.
      processor_->WriteRegister(graphics::VGT_HOS_CNTL, c.hos_control);
      LogCapture log;
      D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
      const bool ok = processor_->GetHostPrimitiveTopology(c.host, c.vertex_shader, topology);
      EXPECT_EQ(ok, c.expected != D3D_PRIMITIVE_TOPOLOGY_UNDEFINED);
      EXPECT_EQ(topology, c.expected);
      // A refusal must log exactly one error and a success none, so the capture is created anew
      // for each row.
      EXPECT_EQ(log.Count(spdlog::level::err, "returned by the primitive processor is not supported"),
                ok ? 0 : 1);
    }
  });
}

TEST_F(D3D12DrawTest, VertexFetchConstantsOfTheWrongTypeFailTheDraw) {
  struct Case {
    std::uint32_t type;
    const char* allow_invalid;
    // Expected both as the result of the request and as the residency of slot 7 afterwards.
    bool ok;
    const char* warning;
  };
  // Type 3 passes even with the setting off, and types 0 and 2 fail even with it on. Only type 1
  // depends on the setting.
  const Case cases[] = {
      {3, "false", true, nullptr},
      {0, "true", false, "is completely invalid!"},
      {2, "true", false, "is completely invalid!"},
      {1, "false", false, "has \"invalid\" type!"},
      {1, "true", true, nullptr},
  };
  Gpu([&] {
    const auto shader = FetchingShader(2, 1);
    // Constant 2 with sub 1 is slot 3 * 2 + 1 = 7, hence bit 7 of the first bitmap word. The loop
    // below writes and checks that same slot.
    ASSERT_EQ(shader->constant_register_map().vertex_fetch_bitmap[0], 1u << 7);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.type) + ", allowed " + c.allow_invalid);
      ScopedSetting allow("gpu_allow_invalid_fetch_constants", c.allow_invalid);
      // For type 3 this writes 0x1003, address 0x1000 with the type in the low bits. The first
      // case leaves the slot resident and the second expects it not to be, so residency must not
      // survive from one case to the next.
      SetFetchConstant(7, 0x1000 | c.type, 64);
      LogCapture log;
      EXPECT_EQ(processor_->RequestVertexBuffers(*shader), c.ok);
      EXPECT_EQ(processor_->IsVertexBufferResident(7), c.ok);
      // A null warning leaves the log unchecked; it does not assert silence.
      if (c.warning) {
        EXPECT_EQ(log.Count(spdlog::level::warn, c.warning), 1);
        EXPECT_EQ(log.Count(spdlog::level::warn, "Vertex fetch constant 7 ("), 1);
      }
    }
  });
}

TEST_F(D3D12DrawTest, AVertexBufferRewrittenByTheGuestReachesTheGpu) {
  constexpr std::uint32_t kAddress = 0x20000;
  Gpu([&] {
    const auto shader = FetchingShader(0, 0);
    std::uint8_t* guest = backend_->runtime().memory().TranslatePhysical(kAddress);
    std::memset(guest, 0x11, 64);
    // The request records its upload into the open submission, and ending the submission executes
    // it, so the GPU's bytes are read only after EndSubmission.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    SetFetchConstant(0, kAddress | 3, 64);
    ASSERT_TRUE(processor_->RequestVertexBuffers(*shader));
    ASSERT_TRUE(processor_->EndSubmission(false));
    const std::uint8_t* gpu = SharedMemoryBytes(kAddress);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu[0], 0x11);
    EXPECT_EQ(gpu[63], 0x11);

    // The guest CPU rewrites the buffer through its window (the watch sees
    // it) and writes the same fetch constant again, as it does each frame.
    auto* window = reinterpret_cast<volatile std::uint8_t*>(
        backend_->runtime().memory().TranslateVirtual(kPhysicalWindow + kAddress));
    // Volatile keeps all 64 byte stores as real accesses at 0xA0020000 onwards.
    for (std::uint32_t i = 0; i < 64; ++i) window[i] = 0x22;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    SetFetchConstant(0, kAddress | 3, 64);
    // The constant has the same value as before, so a check that only compared values would
    // wrongly keep the old 0x11 bytes.
    EXPECT_FALSE(processor_->IsVertexBufferResident(0));
    ASSERT_TRUE(processor_->RequestVertexBuffers(*shader));
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->IsVertexBufferResident(0));
    // Reads through the pointer taken after the first upload, so the shared memory buffer must be
    // updated in place, not replaced.
    EXPECT_EQ(gpu[0], 0x22);
    EXPECT_EQ(gpu[63], 0x22);
  });
}

}  // namespace
}  // namespace qel::test
