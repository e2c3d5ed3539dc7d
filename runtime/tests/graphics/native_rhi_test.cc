// The native rendering interface as code built separately from this library
// sees it: default descriptions, the numbers of its enumerations, the vtable
// slot of every operation and the header standing on its own.

#include "qel/graphics/native_rhi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace native_rhi_include_only {
// Defined in a source file that includes the interface header and no graphics API header. Calling
// it from here compares the record's layout and defaults across two separately compiled files.
qel::graphics::nrhi::TextureDesc DefaultTextureDesc();
qel::graphics::NativeGuestOutputRenderContext DefaultContext();
}  // namespace native_rhi_include_only

namespace native_rhi_vkd3d_types {
// Defined where the platform's own types are complete, while this file sees them only as declared
// names.
qel::graphics::NativeGuestOutputRenderContext MakeD3D12Context(ID3D12Device* device,
                                                              ID3D12CommandQueue* queue,
                                                              ID3D12Resource* output);
std::uint32_t PixelShaderResourceState();
}  // namespace native_rhi_vkd3d_types

namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

// Objects go back through the device's Destroy operations, never delete.
static_assert(!std::is_destructible_v<nrhi::Device>);
static_assert(!std::is_destructible_v<nrhi::Cmd>);
static_assert(!std::is_destructible_v<nrhi::Buffer>);
static_assert(!std::is_destructible_v<nrhi::Texture>);
static_assert(!std::is_destructible_v<nrhi::TextureView>);
static_assert(!std::is_destructible_v<nrhi::BindingLayout>);
static_assert(!std::is_destructible_v<nrhi::Shader>);
static_assert(!std::is_destructible_v<nrhi::Pipeline>);
// The destructors are virtual yet closed to callers: is_destructible is false when the destructor
// is inaccessible, whereas has_virtual_destructor ignores access. The virtual destructor also
// takes up the two slots that the vtable tests below count.
static_assert(std::has_virtual_destructor_v<nrhi::Device> &&
              std::has_virtual_destructor_v<nrhi::Cmd> &&
              std::has_virtual_destructor_v<nrhi::Pipeline>);
// Descriptions stay plain records that callers fill field by field.
static_assert(std::is_standard_layout_v<nrhi::TextureDesc> &&
              std::is_aggregate_v<nrhi::TextureDesc> &&
              std::is_trivially_copyable_v<nrhi::GraphicsPipelineDesc> &&
              std::is_trivially_copyable_v<NativeGuestOutputRenderContext>);

// Compares with literal numbers as well as names, because separately built code has the numbers
// compiled in and would not notice a renumbering.
void ExpectDefaultTextureDesc(const nrhi::TextureDesc& desc) {
  EXPECT_EQ(desc.kind, nrhi::TextureDesc::kKind2D);
  EXPECT_EQ(desc.kind, 0u);
  EXPECT_EQ(desc.width, 1u);
  EXPECT_EQ(desc.height, 1u);
  EXPECT_EQ(desc.depth, 1u);
  EXPECT_EQ(desc.mip_count, 1u);
  EXPECT_EQ(desc.sample_count, 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(desc.format), 0u);
  EXPECT_EQ(desc.usage, 0u);
  // 5 is kCopyDest in the table of fixed numbers below.
  EXPECT_EQ(static_cast<std::uint32_t>(desc.initial_state), 5u);
  for (float channel : desc.clear_color) {
    EXPECT_EQ(channel, 0.0f);
  }
  // A record that was merely zeroed would fail here, so this also shows that the member
  // initialisers ran.
  EXPECT_EQ(desc.clear_depth, 1.0f);
}

TEST(NativeRhiDescriptions, DefaultTextureIsOneTexel2DInCopyDestination) {
  {
    SCOPED_TRACE("default-initialised");
    // No braces on purpose: the values must come from the member initialisers alone.
    nrhi::TextureDesc desc;
    ExpectDefaultTextureDesc(desc);
  }
  {
    SCOPED_TRACE("value-initialised");
    ExpectDefaultTextureDesc(nrhi::TextureDesc{});
  }
  {
    SCOPED_TRACE("made where only the header is included");
    ExpectDefaultTextureDesc(native_rhi_include_only::DefaultTextureDesc());
  }
}

TEST(NativeRhiDescriptions, DefaultContextIsTheAllZeroShutdownContext) {
  // The first context is made in this file, the second where only the interface header is
  // included; both must come out the same.
  for (const NativeGuestOutputRenderContext& context :
       {NativeGuestOutputRenderContext{}, native_rhi_include_only::DefaultContext()}) {
    EXPECT_EQ(context.api, 0u);
    // The OR of the five numbers is 0 only if each of them is 0.
    EXPECT_EQ(context.output_width | context.output_height | context.display_width |
                  context.display_height | context.d3d12_output_state,
              0u);
    EXPECT_EQ(context.device, nullptr);
    EXPECT_EQ(context.cmd, nullptr);
    EXPECT_EQ(context.output, nullptr);
    EXPECT_EQ(context.d3d12_device, nullptr);
    EXPECT_EQ(context.d3d12_queue, nullptr);
    EXPECT_EQ(context.d3d12_output, nullptr);
  }
  // The API numbers start at 1, which leaves the 0 of a default context to mean neither of the
  // two.
  EXPECT_EQ(NativeGuestOutputRenderContext::kApiD3D12, 1u);
  EXPECT_EQ(NativeGuestOutputRenderContext::kApiVulkan, 2u);
}

TEST(NativeRhiDescriptions, ContextHandlesAreThePlatformTypes) {
  // Filled where the platform header is included, read here where the
  // handles are only declared.
  auto* device = reinterpret_cast<ID3D12Device*>(std::uintptr_t{0x1000});
  // Made-up addresses that are only compared, never dereferenced. All three differ, so two handles
  // stored in each other's place would be noticed.
  auto* queue = reinterpret_cast<ID3D12CommandQueue*>(std::uintptr_t{0x2000});
  auto* output = reinterpret_cast<ID3D12Resource*>(std::uintptr_t{0x3000});
  const NativeGuestOutputRenderContext context =
      native_rhi_vkd3d_types::MakeD3D12Context(device, queue, output);
  EXPECT_EQ(context.api, NativeGuestOutputRenderContext::kApiD3D12);
  EXPECT_EQ(context.d3d12_device, device);
  EXPECT_EQ(context.d3d12_queue, queue);
  EXPECT_EQ(context.d3d12_output, output);
  // The state the backend hands over: pixel-shader resource.
  EXPECT_EQ(context.d3d12_output_state, 0x80u);
  // Ties the literal to the platform header's own constant, which this file cannot name.
  EXPECT_EQ(native_rhi_vkd3d_types::PixelShaderResourceState(), 0x80u);
}

// A failure here means that code built against the earlier numbers would ask for something else at
// run time. New entries need numbers that leave the existing ones alone.
TEST(NativeRhiEnumerations, HaveTheirFixedNumbers) {
  struct Case {
    const char* name;
    // What the header gives today.
    std::uint32_t value;
    // What it has to stay, written out as a literal.
    std::uint32_t number;
  };
  // Scoped enumerations do not convert to integers by themselves. Constants that are plain numbers
  // already, such as kLastFormat, go into the table without it.
  auto n = [](auto e) { return static_cast<std::uint32_t>(e); };
  using F = nrhi::Format;
  using M = nrhi::MemoryKind;
  using S = nrhi::ResourceState;
  using B = nrhi::Backend;
  // kLastFormat shares 19 with R11G11B10_FLOAT, so appending a format means changing the
  // kLastFormat row together with the header.
  const Case cases[] = {
      {"NONE", n(F::NONE), 0},
      {"RGBA8_UNORM", n(F::RGBA8_UNORM), 1},
      {"RGBA8_UINT", n(F::RGBA8_UINT), 2},
      {"R8_UNORM", n(F::R8_UNORM), 3},
      {"RG8_UNORM", n(F::RG8_UNORM), 4},
      {"B5G6R5_UNORM", n(F::B5G6R5_UNORM), 5},
      {"RG16_UNORM", n(F::RG16_UNORM), 6},
      {"RGB10A2_UNORM", n(F::RGB10A2_UNORM), 7},
      {"R32_FLOAT", n(F::R32_FLOAT), 8},
      {"RG32_FLOAT", n(F::RG32_FLOAT), 9},
      {"RGB32_FLOAT", n(F::RGB32_FLOAT), 10},
      {"RGBA32_FLOAT", n(F::RGBA32_FLOAT), 11},
      {"D32_FLOAT", n(F::D32_FLOAT), 12},
      {"BC1_UNORM", n(F::BC1_UNORM), 13},
      {"BC2_UNORM", n(F::BC2_UNORM), 14},
      {"BC3_UNORM", n(F::BC3_UNORM), 15},
      {"BC4_UNORM", n(F::BC4_UNORM), 16},
      {"BC5_UNORM", n(F::BC5_UNORM), 17},
      {"RGBA16_FLOAT", n(F::RGBA16_FLOAT), 18},
      {"R11G11B10_FLOAT", n(F::R11G11B10_FLOAT), 19},
      {"kLastFormat", nrhi::kLastFormat, 19},
      {"kDeviceLocal", n(M::kDeviceLocal), 0},
      {"kUpload", n(M::kUpload), 1},
      {"kReadback", n(M::kReadback), 2},
      {"kCommon", n(S::kCommon), 0},
      {"kRenderTarget", n(S::kRenderTarget), 1},
      {"kDepthWrite", n(S::kDepthWrite), 2},
      {"kPixelShaderRead", n(S::kPixelShaderRead), 3},
      {"kCopySource", n(S::kCopySource), 4},
      {"kCopyDest", n(S::kCopyDest), 5},
      {"kGenericRead", n(S::kGenericRead), 6},
      {"kGuestOutput", n(S::kGuestOutput), 7},
      {"kD3D12", n(B::kD3D12), 0},
      {"kVulkan", n(B::kVulkan), 1},
      {"BufferDesc::kUsageGeneral", nrhi::BufferDesc::kUsageGeneral, 0},
      {"BufferDesc::kUsageVertexIndex", nrhi::BufferDesc::kUsageVertexIndex, 1},
      {"BufferDesc::kUsageCopySource", nrhi::BufferDesc::kUsageCopySource, 2},
      {"TextureDesc::kUsageRenderTarget", nrhi::TextureDesc::kUsageRenderTarget, 1},
      {"TextureDesc::kUsageDepthStencil", nrhi::TextureDesc::kUsageDepthStencil, 2},
      {"TextureDesc::kUsageCopySource", nrhi::TextureDesc::kUsageCopySource, 4},
      {"TextureViewDesc::kAllMips", nrhi::TextureViewDesc::kAllMips, 0xFFFFFFFFu},
      {"TextureViewDesc::kSwizzleOne", nrhi::TextureViewDesc::kSwizzleOne, 5},
      {"BindingParamDesc::kKindTextureTable", nrhi::BindingParamDesc::kKindTextureTable, 3},
      {"BindingParamDesc::kVisibilityPixel", nrhi::BindingParamDesc::kVisibilityPixel, 2},
      {"StaticSamplerDesc::kFilterAnisotropic", nrhi::StaticSamplerDesc::kFilterAnisotropic, 2},
      {"GraphicsPipelineDesc::kBlendInvSrcAlpha", nrhi::GraphicsPipelineDesc::kBlendInvSrcAlpha,
       3},
      {"GraphicsPipelineDesc::kCompareLessEqual", nrhi::GraphicsPipelineDesc::kCompareLessEqual,
       2},
      {"GraphicsPipelineDesc::kCullBack", nrhi::GraphicsPipelineDesc::kCullBack, 2},
      {"Cmd::kTopologyTriangleStrip", nrhi::Cmd::kTopologyTriangleStrip, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.number);
  }
}

// Itanium C++ ABI (this host's): a pointer to a virtual member function holds
// 1 + the function's byte offset in the vtable, and no adjustment.
template <typename Member>
int VtableSlot(Member member) {
  // Two words, the function part and the this adjustment; with any other size the decoding below
  // would not apply.
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  // Copying the bytes is the well-defined way to look at the representation, as a member pointer
  // cannot be cast to an integer.
  std::memcpy(words, &member, sizeof(words));
  // A clear low bit means a plain function address, so the member is not virtual. A non-zero
  // adjustment means that it belongs to a base placed at an offset inside the object.
  if ((words[0] & 1) == 0 || words[1] != 0) {
    return -1;  // not a virtual function of the class itself
  }
  // With 8-byte pointers a first word of 17 stands for byte offset 16, which is slot 2.
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// A class's first new virtual function comes after every slot of its
// primary base, the base's destructor included (two slots: complete and
// deleting), so it shows where the base's vtable ends.
struct DeviceTail : nrhi::Device {
  // Device has 18 operations in slots 0 to 17 and its destructor in 18 and 19, so this lands in
  // slot 20. It needs no definition, since only its address is taken and no object is ever made.
  virtual void Tail() = 0;
};
struct CmdTail : nrhi::Cmd {
  // Follows 23 operations and the two destructor slots, so it is expected in slot 25.
  virtual void Tail() = 0;
};
struct BufferTail : nrhi::Buffer {
  virtual void Tail() = 0;
};
struct TextureTail : nrhi::Texture {
  virtual void Tail() = 0;
};
struct ViewTail : nrhi::TextureView {
  virtual void Tail() = 0;
};
struct LayoutTail : nrhi::BindingLayout {
  virtual void Tail() = 0;
};
struct ShaderTail : nrhi::Shader {
  virtual void Tail() = 0;
};
struct PipelineTail : nrhi::Pipeline {
  virtual void Tail() = 0;
};

struct Slot {
  const char* name;
  int slot;
};

// The position in the list is the expected slot, so the lists below must keep the declaration
// order of the interface. A function that is no longer virtual gives -1 and fails. The tail check
// catches what the list cannot: an operation added to the class but not entered here moves the
// tail by one.
void ExpectSlotsInOrder(const std::vector<Slot>& slots, int tail) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(slots[i].name);
    EXPECT_EQ(slots[i].slot, static_cast<int>(i));
  }
  // The destructor follows the last operation directly.
  EXPECT_EQ(tail, static_cast<int>(slots.size()) + 2);
}

// The operation's name serves both as the trace label and as the member whose address is taken. An
// overloaded operation would make that address ambiguous and fail to compile.
#define QEL_SLOT(type, name) Slot{#name, VtableSlot(&type::name)}

// Callers built separately reach an operation by its slot number alone, so moving one or inserting
// one in the middle would make them call a different function.
TEST(NativeRhiClasses, DeviceOperationsOccupyTheirSlots) {
  using D = nrhi::Device;
  ExpectSlotsInOrder(
      {
          QEL_SLOT(D, GetBackend),         QEL_SLOT(D, CreateBuffer),
          QEL_SLOT(D, CreateTexture),      QEL_SLOT(D, MapBuffer),
          QEL_SLOT(D, UnmapBuffer),        QEL_SLOT(D, InvalidateBufferRange),
          QEL_SLOT(D, DestroyShader),      QEL_SLOT(D, DestroyPipeline),
          QEL_SLOT(D, DestroyTextureView), QEL_SLOT(D, DestroyTexture),
          QEL_SLOT(D, DestroyBuffer),      QEL_SLOT(D, CreateTextureView),
          QEL_SLOT(D, CreateBindingLayout), QEL_SLOT(D, CreateShader),
          QEL_SLOT(D, CreateGraphicsPipeline), QEL_SLOT(D, GetSupportedSampleCount),
          QEL_SLOT(D, GetCurrentSubmission), QEL_SLOT(D, GetCompletedSubmission),
      },
      VtableSlot(&DeviceTail::Tail));
}

TEST(NativeRhiClasses, CommandListOperationsOccupyTheirSlots) {
  using C = nrhi::Cmd;
  ExpectSlotsInOrder(
      {
          QEL_SLOT(C, SetBindingLayout),     QEL_SLOT(C, SetPipeline),
          QEL_SLOT(C, SetRootConstants),     QEL_SLOT(C, SetConstantBuffer),
          QEL_SLOT(C, SetShaderResourceBuffer), QEL_SLOT(C, SetTextureView),
          QEL_SLOT(C, SetTextureViewPair),   QEL_SLOT(C, SetTextureViews),
          QEL_SLOT(C, SetRenderTargets),     QEL_SLOT(C, ClearColor),
          QEL_SLOT(C, ClearDepth),           QEL_SLOT(C, SetViewport),
          QEL_SLOT(C, SetScissor),           QEL_SLOT(C, SetVertexBuffer),
          QEL_SLOT(C, SetIndexBuffer),       QEL_SLOT(C, SetPrimitiveTopology),
          QEL_SLOT(C, Draw),                 QEL_SLOT(C, DrawIndexed),
          QEL_SLOT(C, CopyBufferToTexture),  QEL_SLOT(C, CopyTextureToBuffer),
          QEL_SLOT(C, TransitionTexture),    QEL_SLOT(C, FlushBarriers),
          QEL_SLOT(C, SetGpuTimestampBucket),
      },
      VtableSlot(&CmdTail::Tail));
}

TEST(NativeRhiClasses, ObjectQueriesOccupyTheirSlots) {
  {
    SCOPED_TRACE("Buffer");
    // GetSize sits in slot 0 and the destructor in 1 and 2, so the tail is expected in slot 3.
    ExpectSlotsInOrder({QEL_SLOT(nrhi::Buffer, GetSize)}, VtableSlot(&BufferTail::Tail));
  }
  {
    SCOPED_TRACE("Texture");
    ExpectSlotsInOrder({QEL_SLOT(nrhi::Texture, GetWidth), QEL_SLOT(nrhi::Texture, GetHeight),
                        QEL_SLOT(nrhi::Texture, GetFormat)},
                       VtableSlot(&TextureTail::Tail));
  }
  // A destructor only.
  const struct {
    const char* name;
    int tail;
  } destructor_only[] = {
      {"TextureView", VtableSlot(&ViewTail::Tail)},
      {"BindingLayout", VtableSlot(&LayoutTail::Tail)},
      {"Shader", VtableSlot(&ShaderTail::Tail)},
      {"Pipeline", VtableSlot(&PipelineTail::Tail)},
  };
  for (const auto& c : destructor_only) {
    SCOPED_TRACE(c.name);
    // With an empty list only the tail is checked: it must be in slot 2, right after the
    // destructor's two, so a virtual function added to one of these classes fails here.
    ExpectSlotsInOrder({}, c.tail);
  }
}

#undef QEL_SLOT

}  // namespace
