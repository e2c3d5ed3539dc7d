/*
 * Runs a primitive processor against fake shared memory and a fake host buffer store, and checks
 * how guest draw registers and index buffers turn into host draws. The fixture builds a guest
 * memory, a register file and one processor around them; a test initializes that processor, or one
 * of its own, then fills registers and indices and calls Process. Results carry a handle through
 * which the fake gives back the host indices for comparison. The registers and the conversion
 * cache persist between draws of a test, so the order of the steps matters.
 */
#include "qel/graphics/primitive_processor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/trace_writer.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/fake_primitive_processor.h"
#include "qel_test/fake_shared_memory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

namespace graphics = qel::graphics;
using graphics::PrimitiveProcessor;
using graphics::xenos::Endian;
using graphics::xenos::IndexFormat;
using graphics::xenos::PrimitiveType;
using qel::test::FakePrimitiveProcessor;
using BufferType = PrimitiveProcessor::ProcessedIndexBufferType;
using VsType = graphics::Shader::HostVertexShaderType;

constexpr std::uint32_t kIndexBase = 0x10000;
// Base of the guest virtual window onto physical memory: physical 0x10002 is reached by the guest
// CPU at 0xA0010002.
constexpr std::uint32_t kWindow = 0xA0000000;

// The values go as they are into the draw initiator from bit 6 up, and the error for a refused
// source prints the same number.
enum class Source : std::uint32_t { kDma = 0, kImmediate = 1, kAuto = 2 };

class PrimitiveProcessorTest : public ::testing::Test {
 protected:
  // A failed assertion here makes googletest skip the test body, so tests can use the memory
  // without checking it again.
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    ASSERT_TRUE(shared_.Initialize());
    // Commits 2 MB, which covers the index buffers the tests write or convert; the highest of them
    // is at 0x100000.
    ASSERT_TRUE(guest_.CommitPhysicalWindow(0x200000));
  }

  // Kept out of SetUp so that a test can choose capabilities and put scoped settings in place
  // first. By default the host supports nothing natively, which turns the conversions on.
  bool Init(const FakePrimitiveProcessor::Capabilities& capabilities =
                FakePrimitiveProcessor::kNothingNative) {
    return processor_.Initialize(capabilities);
  }

  // Packs the draw into one register: type from bit 0, source from bit 6, major mode from bit 8,
  // the 32-bit flag at bit 11 and the count from bit 16. The count therefore has 16 bits, at most
  // 65535, and a major mode above 7 would spill into the 32-bit flag.
  void SetDraw(PrimitiveType type, Source source, std::uint32_t count, bool is_32bit = false,
               std::uint32_t major_mode = 0) {
    regs_[graphics::VGT_DRAW_INITIATOR] = std::uint32_t(type) | (std::uint32_t(source) << 6) |
                                          (major_mode << 8) | (std::uint32_t(is_32bit) << 11) |
                                          (count << 16);
  }
  // The count shares its register with the byte order in the top two bits. It is separate from the
  // count in SetDraw, so a test can make a draw ask for more indices than the buffer holds.
  void SetIndexBuffer(std::uint32_t base, std::uint32_t count, Endian endian) {
    regs_[graphics::VGT_DMA_BASE] = base;
    regs_[graphics::VGT_DMA_SIZE] = count | (std::uint32_t(endian) << 30);
  }
  // The enable bit is only ever set, not cleared, so restart stays requested for the rest of the
  // test and later calls change just the reset index.
  void SetReset(std::uint32_t reset_index) {
    regs_[graphics::PA_SU_SC_MODE_CNTL] |= 1u << 21;
    regs_[graphics::VGT_MULTI_PRIM_IB_RESET_INDX] = reset_index;
  }
  // Index values stored as the guest stores them in the given byte order
  // (the physical view is never watched: no callback runs).
  void WriteIndices16(std::uint32_t base, const std::vector<std::uint16_t>& values,
                      Endian endian = Endian::kNone) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Only 8-in-16 swaps the bytes; with another order the values are stored as given.
      std::uint16_t raw = endian == Endian::k8in16 ? qel::ByteSwap(values[i]) : values[i];
      std::memcpy(guest_->TranslatePhysical(base + std::uint32_t(2 * i)), &raw, 2);
    }
  }
  // Stores the words unswapped, so callers pass them as the guest would see them in memory: index
  // 5 for an 8-in-32 buffer is written as 0x05000000.
  void WriteIndices32(std::uint32_t base, const std::vector<std::uint32_t>& values) {
    std::memcpy(guest_->TranslatePhysical(base), values.data(), values.size() * 4);
  }
  // A store by the guest CPU through its window, which a watch catches.
  void GuestStore16(std::uint32_t physical_address, std::uint16_t raw_value) {
    *reinterpret_cast<volatile std::uint16_t*>(
        guest_->TranslateVirtual(kWindow + physical_address)) = raw_value;
  }
  // Draws with whatever the registers hold now; nullopt means the processor refused the draw.
  std::optional<PrimitiveProcessor::ProcessingResult> Process() {
    PrimitiveProcessor::ProcessingResult result;
    if (!processor_.Process(result)) return std::nullopt;
    return result;
  }

  // Declaration order matters: the trace writer, the shared memory and the processor are
  // constructed from guest_, and the processor also from regs_, trace_ and shared_, so it must
  // come last.
  qel::test::GuestMemory guest_;
  graphics::RegisterFile regs_;
  graphics::TraceWriter trace_{guest_->physical_membase()};
  qel::test::FakeSharedMemory shared_{guest_.memory()};
  FakePrimitiveProcessor processor_{regs_, guest_.memory(), trace_, shared_};
};

TEST_F(PrimitiveProcessorTest, BuiltinIndexBufferHoldsOnlyTheNeededParts) {
  struct Case {
    const char* name;
    FakePrimitiveProcessor::Capabilities capabilities;
    std::size_t size;
    std::size_t expansion, fans, quads;
  };
  // Marks a part that the buffer does not hold, matching the offset the processor reports for it.
  constexpr std::size_t kNone = SIZE_MAX;
  // Each expanded primitive takes four 32-bit indices and a restart index, 20 bytes, and the last
  // one needs no restart: 20 * 65535 - 4 bytes for one primitive per vertex.
  const std::size_t kAllExpansion = 20 * 65535 - 4;
  // The sizes follow from a draw of at most 65535 vertices. Rectangles use three each, so 21845
  // primitives suffice. A fan gives 65533 triangles of three 16-bit indices, 393198 bytes. Quads
  // give 16383 * 6 indices of two bytes, 196596 bytes. With everything converted, the parts lie in
  // the order expansion, fans, quads. The capabilities are positional, and an empty initializer
  // means that the host has them all.
  const Case cases[] = {
      {"rectangle lists", {true, true, true, true, true, false}, 20 * 21845 - 4, 0, kNone, kNone},
      {"point sprites", {true, true, true, true, false, true}, kAllExpansion, 0, kNone, kNone},
      {"fans", {true, false, true, true, true, true}, 393198, kNone, 0, kNone},
      {"quads", {true, true, true, false, true, true}, 196596, kNone, kNone, 0},
      {"everything", FakePrimitiveProcessor::kNothingNative, kAllExpansion + 393198 + 196596, 0,
       kAllExpansion, kAllExpansion + 393198},
      {"nothing", {}, 0, kNone, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrimitiveProcessor processor(regs_, guest_.memory(), trace_, shared_);
    ASSERT_TRUE(processor.Initialize(c.capabilities));
    // When no conversion is needed, no buffer may be requested at all, not even an empty one.
    EXPECT_EQ(processor.builtin_buffer_creations, c.size ? 1 : 0);
    EXPECT_EQ(processor.builtin_buffer.size(), c.size);
    EXPECT_EQ(processor.builtin_ib_offset_vertex_expansion(), c.expansion);
    EXPECT_EQ(processor.builtin_ib_offset_triangle_fans_as_lists(), c.fans);
    EXPECT_EQ(processor.builtin_ib_offset_quad_lists_as_triangle_lists(), c.quads);
    if (c.expansion != kNone) {
      EXPECT_EQ(processor.BuiltinIndices(c.expansion, true, 10),
                (std::vector<std::uint32_t>{0, 1, 2, 3, 0xFFFFFFFF, 4, 5, 6, 7, 0xFFFFFFFF}));
      // The rectangle-only buffer is recognized by its size, since it is the one case whose
      // expansion part covers fewer primitives.
      const std::size_t primitives = c.size == 20 * 21845 - 4 ? 21845 : 65535;
      const std::uint32_t last = std::uint32_t(4 * (primitives - 1));
      // There are primitives * 5 - 1 indices, so starting at primitives * 5 - 6 reads the final
      // five: the restart before the last primitive and its four corners. For 65535 primitives
      // these corners are 262136 to 262139.
      EXPECT_EQ(processor.BuiltinIndices(c.expansion + (primitives * 5 - 6) * 4, true, 5),
                (std::vector<std::uint32_t>{0xFFFFFFFF, last, last + 1, last + 2, last + 3}));
    }
    if (c.fans != kNone) {
      // Triangle i of a fan is i + 1, i + 2, 0, with the shared center last; the last one, i =
      // 65532, ends at vertex 65534.
      EXPECT_EQ(processor.BuiltinIndices(c.fans, false, 6),
                (std::vector<std::uint32_t>{1, 2, 0, 2, 3, 0}));
      EXPECT_EQ(processor.BuiltinIndices(c.fans + 393198 - 6, false, 3),
                (std::vector<std::uint32_t>{65533, 65534, 0}));
    }
    if (c.quads != kNone) {
      // A quad is split along its 0-2 diagonal. The last whole quad starts at 4 * 16382 = 65528,
      // and the three vertices left over from 65535 are not referenced.
      EXPECT_EQ(processor.BuiltinIndices(c.quads, false, 12),
                (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
      EXPECT_EQ(processor.BuiltinIndices(c.quads + 196596 - 12, false, 6),
                (std::vector<std::uint32_t>{65528, 65529, 65530, 65528, 65530, 65531}));
    }
  }
  FakePrimitiveProcessor failing(regs_, guest_.memory(), trace_, shared_);
  // Has to be set before Initialize, which is where the built-in buffer is requested; its failure
  // must fail the initialization.
  failing.fail_builtin_buffer = true;
  EXPECT_FALSE(failing.Initialize(FakePrimitiveProcessor::kNothingNative));
}

TEST_F(PrimitiveProcessorTest, ForceSettingsConvertWhatTheHostHas) {
  // Both settings are in force before Init, which decides the conversions and sizes the built-in
  // buffer.
  qel::test::ScopedSetting fans("force_convert_triangle_fans_to_lists", "true");
  qel::test::ScopedSetting loops("force_convert_line_loops_to_strips", "true");
  ASSERT_TRUE(Init({}));
  EXPECT_TRUE(processor_.convert_triangle_fans_to_lists());
  EXPECT_TRUE(processor_.convert_line_loops_to_strips());
  EXPECT_FALSE(processor_.convert_quad_lists_to_triangle_lists());
  // Only the fan part is present: line loops become strips without any built-in indices.
  EXPECT_EQ(processor_.builtin_buffer.size(), 393198u);
}

// Runs the guest types through a processor that converts everything, with and without
// tessellation, then the convertible ones through a processor that converts nothing.
TEST_F(PrimitiveProcessorTest, HostTypesFollowTheGuestTypeAndTessellation) {
  struct Case {
    PrimitiveType guest;
    bool tessellated;
    std::uint32_t tessellation_mode;
    std::optional<PrimitiveType> host;  // nullopt: refused
    // Stays kVertex unless the draw is expanded in the vertex shader or tessellated.
    VsType vs = VsType::kVertex;
  };
  using P = PrimitiveType;
  const Case cases[] = {
      {P::kPointList, false, 0, P::kTriangleStrip, VsType::kPointListAsTriangleStrip},
      {P::kLineList, false, 0, P::kLineList},
      {P::kLineStrip, false, 0, P::kLineStrip},
      {P::kTriangleList, false, 0, P::kTriangleList},
      {P::kTriangleFan, false, 0, P::kTriangleList},
      {P::kTriangleStrip, false, 0, P::kTriangleStrip},
      {P::kRectangleList, false, 0, P::kTriangleStrip, VsType::kRectangleListAsTriangleStrip},
      {P::kLineLoop, false, 0, P::kLineStrip},
      {P::kQuadList, false, 0, P::kTriangleList},
      {P::kQuadStrip, false, 0, std::nullopt},
      {P::kPolygon, false, 0, std::nullopt},
      {P::kTriangleWithWFlags, false, 0, std::nullopt},
      {P::kTriangleList, true, 1, P::kTriangleList, VsType::kTriangleDomainCPIndexed},
      {P::kQuadList, true, 0, P::kQuadList, VsType::kQuadDomainCPIndexed},
      {P::kTrianglePatch, true, 2, P::kTrianglePatch, VsType::kTriangleDomainPatchIndexed},
      {P::kQuadPatch, true, 2, P::kQuadPatch, VsType::kQuadDomainPatchIndexed},
      {P::kTriangleList, true, 2, std::nullopt},
      {P::kLineStrip, true, 0, std::nullopt},
  };
  ASSERT_TRUE(Init());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << std::uint32_t(c.guest) << " tessellated "
                                    << c.tessellated << " mode " << c.tessellation_mode);
    // The registers outlast an iteration, so both are written for every case, or a tessellated
    // case would leak into the next.
    regs_[graphics::VGT_OUTPUT_PATH_CNTL] = c.tessellated ? 1 : 0;
    regs_[graphics::VGT_HOS_CNTL] = c.tessellation_mode;
    // Patches take an explicit major mode; the index buffer carries 32-bit
    // tessellation factors for adaptive tessellation.
    SetDraw(c.guest, Source::kDma, 6, true, c.tessellated ? 1 : 0);
    SetIndexBuffer(kIndexBase, 6, Endian::kNone);
    // A fresh capture per case keeps the count of one error from including the refusals of earlier
    // cases.
    qel::test::LogCapture log;
    auto result = Process();
    ASSERT_EQ(result.has_value(), c.host.has_value());
    if (!result) {
      EXPECT_EQ(log.Count(spdlog::level::err,
                          c.tessellated ? "Unsupported tessellation mode"
                                        : "Unsupported primitive "
                                          "type",
                          "gpu"),
                1);
      continue;
    }
    EXPECT_EQ(result->host_primitive_type, *c.host);
    EXPECT_EQ(result->host_vertex_shader_type, c.vs);
    EXPECT_EQ(std::uint32_t(result->tessellation_mode), c.tessellation_mode);
  }
  // Without conversions the host draws the guest's types.
  FakePrimitiveProcessor native(regs_, guest_.memory(), trace_, shared_);
  ASSERT_TRUE(native.Initialize({}));
  // The last case above left tessellation on; it has to be off for these plain draws.
  regs_[graphics::VGT_OUTPUT_PATH_CNTL] = 0;
  for (P type : {P::kPointList, P::kTriangleFan, P::kRectangleList, P::kLineLoop, P::kQuadList}) {
    SCOPED_TRACE(std::uint32_t(type));
    SetDraw(type, Source::kAuto, 12);
    PrimitiveProcessor::ProcessingResult result;
    ASSERT_TRUE(native.Process(result));
    EXPECT_EQ(result.host_primitive_type, type);
    // Auto-indexed and unconverted, such a draw needs no index buffer.
    EXPECT_EQ(result.index_buffer_type, BufferType::kNone);
  }
}

TEST_F(PrimitiveProcessorTest, AutoIndexedConversionsUseTheBuiltinBuffer) {
  struct Case {
    PrimitiveType type;
    std::uint32_t vertices;
    std::uint32_t host_count;
    BufferType buffer;
    std::uint32_t closing_index = 0;
  };
  using P = PrimitiveType;
  // Worked counts: a loop of 5 becomes a strip of 6 whose extra index, 5, is reported as the
  // closing one, and a loop of 1 draws nothing. A fan of 5 gives 3 triangles, 9 indices. 65535
  // vertices hold 16383 whole quads, 98298 indices. 7 vertices hold 2 rectangles and 3 points give
  // 3 primitives, each taking 5 indices less the final restart: 9 and 14.
  const Case cases[] = {
      {P::kLineLoop, 1, 0, BufferType::kNone},
      {P::kLineLoop, 5, 6, BufferType::kNone, 5},
      {P::kTriangleFan, 2, 0, BufferType::kHostBuiltinForAuto},
      {P::kTriangleFan, 5, 9, BufferType::kHostBuiltinForAuto},
      {P::kQuadList, 65535, 98298, BufferType::kHostBuiltinForAuto},
      {P::kRectangleList, 7, 9, BufferType::kHostBuiltinForAuto},
      {P::kPointList, 3, 14, BufferType::kHostBuiltinForAuto},
      {P::kTriangleList, 3, 3, BufferType::kNone},
  };
  ASSERT_TRUE(Init());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << std::uint32_t(c.type) << " x" << c.vertices);
    SetDraw(c.type, Source::kAuto, c.vertices);
    auto result = Process();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->guest_draw_vertex_count, c.vertices);
    EXPECT_EQ(result->host_draw_vertex_count, c.host_count);
    EXPECT_EQ(result->index_buffer_type, c.buffer);
    EXPECT_EQ(result->line_loop_closing_index, c.closing_index);
    // The type is tested before the buffer kind, as fans and quads have their own parts while
    // rectangles and points share the expansion part. The fan of 2 vertices still names its part
    // although it draws nothing.
    const std::size_t expected_handle =
        c.type == P::kTriangleFan ? processor_.builtin_ib_offset_triangle_fans_as_lists()
        : c.type == P::kQuadList  ? processor_.builtin_ib_offset_quad_lists_as_triangle_lists()
        : c.buffer == BufferType::kNone ? SIZE_MAX
                                        : processor_.builtin_ib_offset_vertex_expansion();
    EXPECT_EQ(result->host_index_buffer_handle, expected_handle);
  }
  EXPECT_TRUE(processor_.host_buffers.empty());
  EXPECT_TRUE(shared_.uploads.empty()) << "auto-indexed draws read no guest indices";

  // An expanded draw of guest indices reads them in the vertex shader.
  SetDraw(PrimitiveType::kRectangleList, Source::kDma, 6);
  // The odd base checks that the low address bit is dropped for 16-bit indices.
  SetIndexBuffer(kIndexBase + 1, 6, Endian::k8in16);
  auto dma = Process();
  ASSERT_TRUE(dma);
  EXPECT_EQ(dma->index_buffer_type, BufferType::kHostBuiltinForDMA);
  EXPECT_EQ(dma->guest_index_base, kIndexBase);
  EXPECT_EQ(dma->host_shader_index_endian, Endian::k8in16);
  // The vertex shader fetches the indices itself, so the page that holds them must have been
  // uploaded to shared memory.
  EXPECT_EQ(shared_.UploadedPages(), std::vector<std::uint32_t>{kIndexBase >> 12});

  qel::test::LogCapture log;
  // Immediate indices are refused with an error, not drawn as auto-indexed.
  SetDraw(PrimitiveType::kLineList, Source::kImmediate, 4);
  EXPECT_FALSE(Process());
  EXPECT_EQ(log.Count(spdlog::level::err, "Unsupported vertex index source 1"), 1);
}

// Restart for 16-bit strips, where the host's restart value is fixed and the guest's is not. Most
// steps use an address of their own, because WriteIndices16 bypasses the watches and a result
// cached for an old address could be served again.
TEST_F(PrimitiveProcessorTest, SixteenBitResetIndicesAreReplacedOrWidened) {
  ASSERT_TRUE(Init());
  SetDraw(PrimitiveType::kTriangleStrip, Source::kDma, 6);
  SetIndexBuffer(kIndexBase, 6, Endian::kNone);

  // 0xFFFF is the host's own restart value.
  SetReset(0xFFFF);
  WriteIndices16(kIndexBase, {0, 1, 2, 0xFFFF, 3, 4});
  auto same = Process();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->index_buffer_type, BufferType::kGuestDMA);
  EXPECT_TRUE(same->host_primitive_reset_enabled);
  EXPECT_EQ(same->host_index_format, IndexFormat::kInt16);

  SetReset(0x1234);
  WriteIndices16(kIndexBase, {0, 1, 2, 0x1234, 3, 4});
  auto replaced = Process();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->index_buffer_type, BufferType::kHostConverted);
  EXPECT_EQ(replaced->host_index_format, IndexFormat::kInt16);
  EXPECT_TRUE(replaced->host_primitive_reset_enabled);
  EXPECT_EQ(processor_.HostIndices(replaced->host_index_buffer_handle),
            (std::vector<std::uint32_t>{0, 1, 2, 0xFFFF, 3, 4}));
  // The host buffer request carries the guest address of the indices for coalignment.
  EXPECT_TRUE(processor_.host_buffers.back().coaligned);
  EXPECT_EQ(processor_.host_buffers.back().coalignment_address, kIndexBase);

  // 0xFFFF as a real index next to the reset index: 32-bit host indices.
  const std::uint32_t other = kIndexBase + 0x100;
  SetIndexBuffer(other, 6, Endian::kNone);
  WriteIndices16(other, {0xFFFF, 1, 2, 0x1234, 3, 4});
  auto widened = Process();
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->host_index_format, IndexFormat::kInt32);
  EXPECT_EQ(processor_.HostIndices(widened->host_index_buffer_handle),
            (std::vector<std::uint32_t>{0xFFFF, 1, 2, 0xFFFFFFFF, 3, 4}));

  // The reset index absent: the guest's buffer as it is, and that finding is
  // cached (a change the guest CPU did not make is not seen).
  const std::uint32_t absent = kIndexBase + 0x200;
  SetIndexBuffer(absent, 6, Endian::kNone);
  WriteIndices16(absent, {0, 1, 2, 5, 3, 4});
  auto kept = Process();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->index_buffer_type, BufferType::kGuestDMA);
  EXPECT_TRUE(kept->host_primitive_reset_enabled);
  WriteIndices16(absent, {0, 1, 2, 0x1234, 3, 4});
  auto cached = Process();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->index_buffer_type, BufferType::kGuestDMA);

  // Absent, with a real 0xFFFF: host restart would cut the strip there.
  const std::uint32_t real_ffff = kIndexBase + 0x300;
  SetIndexBuffer(real_ffff, 6, Endian::kNone);
  WriteIndices16(real_ffff, {0, 1, 0xFFFF, 2, 3, 4});
  auto no_restart = Process();
  ASSERT_TRUE(no_restart);
  EXPECT_EQ(no_restart->index_buffer_type, BufferType::kGuestDMA);
  EXPECT_FALSE(no_restart->host_primitive_reset_enabled);

  // A reset index beyond 16 bits never matches a 16-bit index.
  SetReset(0x123456);
  auto off = Process();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->host_primitive_reset_enabled);
  EXPECT_EQ(off->index_buffer_type, BufferType::kGuestDMA);

  // In the guest's byte order: with 8-in-16 the reset index is byte-swapped.
  SetReset(0x1234);
  const std::uint32_t swapped = kIndexBase + 0x400;
  SetIndexBuffer(swapped, 4, Endian::k8in16);
  // In memory these are 0x0700, 0x3412, 0x0800 and 0x0900, so the scan has to look for 0x3412.
  WriteIndices16(swapped, {7, 0x1234, 8, 9}, Endian::k8in16);
  // The count drops to 4 to match the buffer; a count of 6 would be clamped with a warning.
  SetDraw(PrimitiveType::kTriangleStrip, Source::kDma, 4);
  auto guest_order = Process();
  ASSERT_TRUE(guest_order);
  ASSERT_EQ(guest_order->index_buffer_type, BufferType::kHostConverted);
  // The copy stays in the guest's byte order and the shader still swaps it. The inserted 0xFFFF
  // reads the same either way.
  EXPECT_EQ(guest_order->host_shader_index_endian, Endian::k8in16);
  EXPECT_EQ(processor_.HostIndices(guest_order->host_index_buffer_handle),
            (std::vector<std::uint32_t>{0x0700, 0xFFFF, 0x0800, 0x0900}));
}

TEST_F(PrimitiveProcessorTest, GuestIndexBuffersAreCheckedAndClamped) {
  ASSERT_TRUE(Init());
  struct Case {
    Endian guest_endian;
    Endian used_endian;
    int warnings;
  };
  // Swap modes meant for 32-bit units are reduced to what they do inside a 16-bit index: 8-in-32
  // still exchanges its two bytes, while 16-in-32 only moves halves and leaves the bytes alone.
  // Both warn once.
  const Case swaps[] = {{Endian::k8in32, Endian::k8in16, 1},
                        {Endian::k16in32, Endian::kNone, 1},
                        {Endian::k8in16, Endian::k8in16, 0}};
  for (const Case& c : swaps) {
    SCOPED_TRACE(std::uint32_t(c.guest_endian));
    SetDraw(PrimitiveType::kTriangleList, Source::kDma, 3);
    SetIndexBuffer(kIndexBase, 3, c.guest_endian);
    qel::test::LogCapture log;
    auto result = Process();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->host_shader_index_endian, c.used_endian);
    EXPECT_EQ(log.Count(spdlog::level::warn, "32-bit endian swap mode"), c.warnings);
  }

  qel::test::LogCapture log;
  SetDraw(PrimitiveType::kTriangleList, Source::kDma, 9);
  SetIndexBuffer(kIndexBase, 6, Endian::kNone);
  auto clamped = Process();
  ASSERT_TRUE(clamped);
  // Both counts are reduced to the 6 indices available, so the guest count reported is not the one
  // in the draw register.
  EXPECT_EQ(clamped->guest_draw_vertex_count, 6u);
  EXPECT_EQ(clamped->host_draw_vertex_count, 6u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "9 vertices attempted to be drawn with an index buffer "
                      "only containing 6"),
            1);

  SetDraw(PrimitiveType::kTriangleList, Source::kDma, 6, true);
  // Six 32-bit indices take 0x18 bytes and would end at 0x20000008, 8 bytes past the 512 MB of
  // physical memory.
  SetIndexBuffer(0x1FFFFFF0, 6, Endian::kNone);
  EXPECT_FALSE(Process());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Index buffer at 0x1FFFFFF0, 0x18 bytes required, is out of the physical "
                      "memory bounds"),
            1);

  // 32-bit indices: the 24-bit mask in the guest's byte order finds the
  // reset index; without full 32-bit support the copy is swapped and masked.
  FakePrimitiveProcessor narrow(regs_, guest_.memory(), trace_, shared_);
  // Only full 32-bit indices are missing here. A line strip needs no change of type, so the
  // conversion comes from the indices alone.
  ASSERT_TRUE(narrow.Initialize({false, true, true, true, true, true}));
  SetReset(0x00ABCDEF);
  SetDraw(PrimitiveType::kLineStrip, Source::kDma, 3, true);
  SetIndexBuffer(kIndexBase, 3, Endian::k8in32);
  // Swapped, the second word is 0x77ABCDEF; its low 24 bits equal the reset index, so it becomes
  // 0xFFFFFFFF in spite of the 0x77 on top. The others become 5 and 6.
  WriteIndices32(kIndexBase, {0x05000000, 0xEFCDAB77, 0x06000000});
  PrimitiveProcessor::ProcessingResult wide;
  ASSERT_TRUE(narrow.Process(wide));
  EXPECT_EQ(wide.index_buffer_type, BufferType::kHostConverted);
  EXPECT_EQ(wide.host_shader_index_endian, Endian::kNone);
  EXPECT_EQ(narrow.HostIndices(wide.host_index_buffer_handle),
            (std::vector<std::uint32_t>{5, 0xFFFFFFFF, 6}));
}

TEST_F(PrimitiveProcessorTest, TessellatedThirtyTwoBitIndicesAreMaskedTo24Bits) {
  ASSERT_TRUE(Init());  // no full 32-bit indices
  regs_[graphics::VGT_OUTPUT_PATH_CNTL] = 1;
  SetDraw(PrimitiveType::kTrianglePatch, Source::kDma, 3, true, 1);
  SetIndexBuffer(kIndexBase, 3, Endian::k8in32);
  // The first word swaps to 0xFF000001 and loses its top byte, which leaves 1. Masking before the
  // swap would give 0x010000FF's low bytes instead.
  WriteIndices32(kIndexBase, {0x010000FF, 0x02000000, 0x03000000});
  auto result = Process();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index_buffer_type, BufferType::kHostConverted);
  // The copy is already swapped, so the shader must not swap it again.
  EXPECT_EQ(result->host_shader_index_endian, Endian::kNone);
  EXPECT_EQ(processor_.HostIndices(result->host_index_buffer_handle),
            (std::vector<std::uint32_t>{0x000001, 2, 3}));
}

TEST_F(PrimitiveProcessorTest, ConversionsAreCachedForTheFrameUntilTheGuestWritesThem) {
  ASSERT_TRUE(Init());
  SetDraw(PrimitiveType::kTriangleFan, Source::kDma, 5);
  SetIndexBuffer(kIndexBase, 5, Endian::kNone);
  WriteIndices16(kIndexBase, {10, 11, 12, 13, 14});
  auto first = Process();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index_buffer_type, BufferType::kHostConverted);
  EXPECT_EQ(processor_.HostIndices(first->host_index_buffer_handle),
            (std::vector<std::uint32_t>{11, 12, 10, 12, 13, 10, 13, 14, 10}));
  auto again = Process();
  ASSERT_TRUE(again);
  // The same handle and an unchanged buffer count together show that the cached conversion was
  // used.
  EXPECT_EQ(again->host_index_buffer_handle, first->host_index_buffer_handle);
  EXPECT_EQ(processor_.host_buffers.size(), 1u);

  // A guest store into the indices drops the conversion.
  GuestStore16(kIndexBase + 2, 20);
  auto changed = Process();
  ASSERT_TRUE(changed);
  EXPECT_EQ(processor_.host_buffers.size(), 2u);
  EXPECT_EQ(processor_.HostIndices(changed->host_index_buffer_handle),
            (std::vector<std::uint32_t>{20, 12, 10, 12, 13, 10, 13, 14, 10}));

  processor_.EndFrame();
  ASSERT_TRUE(Process());
  // The fake's list starts again with the frame, so one buffer means a new conversion; a surviving
  // cache entry would have left it empty.
  EXPECT_EQ(processor_.host_buffers.size(), 1u) << "a new frame converts again";
}

TEST_F(PrimitiveProcessorTest, DrawsBelowTheCacheMinimumConvertEachTimeWithoutWatches) {
  // Set before Init. The minimum is inclusive: 99 indices are not cached, 100 are.
  qel::test::ScopedSetting minimum("primitive_processor_cache_min_indices", "100");
  ASSERT_TRUE(Init());
  const std::uint32_t base = 0x50000;
  SetDraw(PrimitiveType::kTriangleFan, Source::kDma, 99);
  SetIndexBuffer(base, 99, Endian::kNone);
  ASSERT_TRUE(Process());
  ASSERT_TRUE(Process());
  EXPECT_EQ(processor_.host_buffers.size(), 2u);
  auto& window = *static_cast<qel::memory::PhysicalHeap*>(guest_->LookupHeap(kWindow));
  // An uncached conversion has nothing to invalidate, so its page must stay unwatched. Both index
  // runs start at 0x50000 and take at most 200 bytes, within that one page.
  EXPECT_FALSE(window.IsHostPageWatched(base >> 12));

  SetDraw(PrimitiveType::kTriangleFan, Source::kDma, 100);
  SetIndexBuffer(base, 100, Endian::kNone);
  ASSERT_TRUE(Process());
  ASSERT_TRUE(Process());
  // Two draws add just one buffer to the earlier two, as the second draw finds the first one's
  // conversion.
  EXPECT_EQ(processor_.host_buffers.size(), 3u);
  EXPECT_TRUE(window.IsHostPageWatched(base >> 12));
}

// Cached conversions are linked by 256 KB buckets of guest memory, and one that crosses a boundary
// belongs to both. Dropping it through either bucket must unlink it from the other.
TEST_F(PrimitiveProcessorTest, AnEntryAcrossTwoBucketsLeavesBoth) {
  ASSERT_TRUE(Init());
  auto convert_at = [&](std::uint32_t base) {
    SetDraw(PrimitiveType::kLineLoop, Source::kDma, 32);
    SetIndexBuffer(base, 32, Endian::kNone);
    auto result = Process();
    // EXPECT rather than ASSERT, since a fatal assertion returns void and this lambda returns a
    // handle.
    EXPECT_TRUE(result);
    return result ? result->host_index_buffer_handle : SIZE_MAX;
  };
  // 64 bytes over the 256 KB boundary at 0x40000.
  const std::size_t spanning = convert_at(0x3FFE0);
  EXPECT_EQ(convert_at(0x3FFE0), spanning);
  // The write lands in the second bucket's half. An exact request answers with just the range that
  // was written.
  EXPECT_EQ(processor_.MemoryInvalidationCallback(0x40010, 4, true),
            (std::pair<std::uint32_t, std::uint32_t>{0x40010, 4}));
  const std::size_t rebuilt = convert_at(0x3FFE0);
  EXPECT_NE(rebuilt, spanning);
  // The freed entry is reused elsewhere; a write in the first bucket must
  // not reach it through a stale link.
  processor_.MemoryInvalidationCallback(0x3FFE0, 4, true);
  const std::size_t elsewhere = convert_at(0x100000);
  // With no entry left in the first bucket, the answer is the whole address range. The handle
  // check that follows shows that the entry at 0x100000 was not dropped along the way.
  EXPECT_EQ(processor_.MemoryInvalidationCallback(0x3FFE0, 4, true),
            (std::pair<std::uint32_t, std::uint32_t>{0, 0xFFFFFFFF}));
  EXPECT_EQ(convert_at(0x100000), elsewhere);
  // A non-exact write widens to whole buckets.
  EXPECT_EQ(processor_.MemoryInvalidationCallback(0x100008, 2, false),
            (std::pair<std::uint32_t, std::uint32_t>{0x100000, 0x40000}));
  // An address past physical memory also gives the whole range, with no bucket looked up for it.
  EXPECT_EQ(processor_.MemoryInvalidationCallback(0x20000000, 4, false),
            (std::pair<std::uint32_t, std::uint32_t>{0, 0xFFFFFFFF}));
}

TEST_F(PrimitiveProcessorTest, AGuestWriteDuringAConversionKeepsItOutOfTheCache) {
  ASSERT_TRUE(Init());
  SetDraw(PrimitiveType::kTriangleFan, Source::kDma, 4);
  SetIndexBuffer(kIndexBase, 4, Endian::kNone);
  WriteIndices16(kIndexBase, {1, 2, 3, 4});
  // The hook runs inside Process and changes the fourth index from 4 to 9 while the conversion is
  // under way, so the watch has to be in place by then.
  processor_.on_host_buffer_request = [&] { GuestStore16(kIndexBase + 6, 9); };
  ASSERT_TRUE(Process());
  // Removed so that the second draw runs without another store.
  processor_.on_host_buffer_request = nullptr;
  auto after = Process();
  ASSERT_TRUE(after);
  // Had the first conversion been cached, there would be one buffer and the draw could still show
  // the old index.
  EXPECT_EQ(processor_.host_buffers.size(), 2u);
  EXPECT_EQ(processor_.HostIndices(after->host_index_buffer_handle),
            (std::vector<std::uint32_t>{2, 3, 1, 3, 9, 1}));
}

TEST_F(PrimitiveProcessorTest, AFailedHostBufferFailsTheDrawAndCachesNothing) {
  ASSERT_TRUE(Init());
  SetDraw(PrimitiveType::kQuadList, Source::kDma, 8);
  SetIndexBuffer(kIndexBase, 8, Endian::kNone);
  // Fails the request for the converted indices, not the built-in buffer, which Init has already
  // created.
  processor_.fail_host_buffers = true;
  EXPECT_FALSE(Process());
  processor_.fail_host_buffers = false;
  // The same draw now succeeds with 2 quads, 12 indices. Its one recorded buffer shows that the
  // failed attempt left no entry behind to be found.
  auto result = Process();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->host_draw_vertex_count, 12u);
  EXPECT_EQ(processor_.host_buffers.size(), 1u);
}

}  // namespace
