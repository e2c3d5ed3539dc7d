// The Direct3D 12 utilities on vkd3d and lavapipe: root signatures, buffer
// views, and an assembled compute shader run through all the pools.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/ui/d3d12/d3d12_cpu_descriptor_pool.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_submission_tracker.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/log_capture.h"

namespace {

namespace util = qel::ui::d3d12::util;
using qel::ui::d3d12::D3D12CpuDescriptorPool;
using qel::ui::d3d12::D3D12DescriptorHeapPool;
using qel::ui::d3d12::D3D12SubmissionTracker;
using qel::ui::d3d12::D3D12UploadBufferPool;

// Adds nothing to the fixture but a suite name, so each test runs with a provider of its own. The
// first two tests need no GPU work: they check view descriptions and the logging of refused root
// signatures. The last two dispatch an assembled shader over buffers prefilled with a marker, then
// read every word back to see that the views covered exactly the intended range.
class D3D12UtilTest : public qel::test::D3D12Test {};

// Raw views address 32-bit words, so both the byte size and the byte offset are divided by 4 and
// rounded down. The shader resource and unordered access forms must agree on the result.
TEST_F(D3D12UtilTest, RawViewsCountWholeElements) {
  struct Case {
    std::uint32_t size;
    std::uint64_t offset;
    std::uint32_t elements;
    std::uint64_t first;
  };
  // Ten bytes hold 2 whole words; offset 6 falls in word 1; 3 bytes hold no whole word, giving an
  // empty view; 64 bytes at 256 are 16 words from word 64.
  const Case cases[] = {{10, 0, 2, 0}, {10, 6, 2, 1}, {3, 3, 0, 0}, {64, 256, 16, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.offset);
    D3D12_SHADER_RESOURCE_VIEW_DESC srv = util::BufferRawSRVDesc(c.size, c.offset);
    EXPECT_EQ(srv.Format, DXGI_FORMAT_R32_TYPELESS);
    EXPECT_EQ(srv.ViewDimension, D3D12_SRV_DIMENSION_BUFFER);
    // This is Direct3D 12's default component mapping, which passes the four components through in
    // order.
    EXPECT_EQ(srv.Shader4ComponentMapping, 0x1688u);
    EXPECT_EQ(srv.Buffer.NumElements, c.elements);
    EXPECT_EQ(srv.Buffer.FirstElement, c.first);
    EXPECT_EQ(srv.Buffer.Flags, D3D12_BUFFER_SRV_FLAG_RAW);
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav = util::BufferRawUAVDesc(c.size, c.offset);
    EXPECT_EQ(uav.Format, DXGI_FORMAT_R32_TYPELESS);
    EXPECT_EQ(uav.ViewDimension, D3D12_UAV_DIMENSION_BUFFER);
    EXPECT_EQ(uav.Buffer.NumElements, c.elements);
    EXPECT_EQ(uav.Buffer.FirstElement, c.first);
    EXPECT_EQ(uav.Buffer.CounterOffsetInBytes, 0u);
    EXPECT_EQ(uav.Buffer.Flags, D3D12_BUFFER_UAV_FLAG_RAW);
  }
}

TEST_F(D3D12UtilTest, RefusedRootSignaturesAreLogged) {
  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  range.NumDescriptors = 1;
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable.NumDescriptorRanges = 1;
  table.DescriptorTable.pDescriptorRanges = &range;
  // Each bad variant is a copy with a single field changed, so a refusal can be traced to that
  // field. The structures point at one another, so the ranges have to stay alive until the last
  // case has run.
  D3D12_ROOT_PARAMETER bad_type = table;
  // 77 is 0x4d, the number the expected error texts below contain.
  bad_type.ParameterType = D3D12_ROOT_PARAMETER_TYPE(77);
  D3D12_DESCRIPTOR_RANGE bad_range = range;
  bad_range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE(77);
  D3D12_ROOT_PARAMETER bad_range_table = table;
  bad_range_table.DescriptorTable.pDescriptorRanges = &bad_range;
  struct Case {
    const char* name;
    const D3D12_ROOT_PARAMETER* parameter;
    bool created;
    // In vkd3d's error text.
    const char* reason;
  };
  const Case cases[] = {
      {"a UAV table", &table, true, nullptr},
      {"an unknown parameter type", &bad_type, false, "root parameter type 0x4d."},
      {"an unknown range type", &bad_range_table, false, "descriptor range type 0x4d."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the call under test, so the counts include no lines from
    // an earlier case.
    qel::test::LogCapture capture;
    D3D12_ROOT_SIGNATURE_DESC desc = {};
    desc.NumParameters = 1;
    desc.pParameters = c.parameter;
    // A refusal is reported as a null pointer plus log lines; on success the caller owns the
    // reference and releases it below.
    ID3D12RootSignature* root_signature = util::CreateRootSignature(*provider_, desc);
    EXPECT_EQ(root_signature != nullptr, c.created);
    EXPECT_EQ(capture.Count(spdlog::level::err, "Failed to serialize a root signature", "core"),
              c.created ? 0 : 1);
    if (root_signature) root_signature->Release();
    // vkd3d's own text follows as a line of its own, without its line end.
    std::vector<std::string> errors;
    for (const qel::test::CapturedLine& line : capture.lines()) {
      if (line.level == spdlog::level::err) errors.push_back(line.message);
    }
    if (c.reason) {
      // Fatal, because the checks that follow index both entries.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0], "Failed to serialize a root signature");
      EXPECT_NE(errors[1].find(c.reason), std::string::npos) << errors[1];
      // The expected reasons end in a full stop, so a line end left on the message would show up
      // here as a different last character.
      EXPECT_EQ(errors[1].back(), '.');
    } else {
      // The accepted table must log no error at all, not just lack the serialization message.
      EXPECT_TRUE(errors.empty());
    }
  }
}

// Markers go from the upload pool to a default-heap buffer, the shader overwrites part of it
// through a raw view, and a copy in a readback buffer is compared word by word. The test submits
// by itself instead of using RunCommands, so that the submission tracker and the Reclaim calls of
// the pools are exercised too.
TEST_F(D3D12UtilTest, AssembledComputeShaderFillsARawBuffer) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::RawBufferFillComputeShader());
  ASSERT_TRUE(qel::test::DxbcConvertsToValidSpirv(shader));

  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  range.NumDescriptors = 1;
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable.NumDescriptorRanges = 1;
  table.DescriptorTable.pDescriptorRanges = &range;
  table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = 1;
  root_desc.pParameters = &table;
  ID3D12RootSignature* root_signature = util::CreateRootSignature(*provider_, root_desc);
  ASSERT_NE(root_signature, nullptr);
  // The container is a vector of 32-bit words, while the pipeline needs its length in bytes.
  ID3D12PipelineState* pipeline = util::CreateComputePipeline(
      device(), shader.data(), shader.size() * sizeof(std::uint32_t), root_signature);
  ASSERT_NE(pipeline, nullptr);

  // 32 words, filled with a marker through the upload pool; the view starts
  // at byte 6, so thread i writes word i + 1.
  constexpr std::uint32_t kWords = 32;
  constexpr std::uint32_t kMarker = 0xDEADBEEF;
  constexpr std::uint32_t kBytes = kWords * 4;
  // Starts as a copy destination because the marker copy is its first use. The unordered access
  // flag has to be given at creation, or the later transition and the view would be invalid.
  ID3D12Resource* target =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kBytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ID3D12Resource* readback =
      CreateBuffer(D3D12_HEAP_TYPE_READBACK, kBytes, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(readback, nullptr);
  D3D12UploadBufferPool upload_pool(*provider_, 65536);
  ID3D12Resource* upload = nullptr;
  std::size_t upload_offset = 0;
  // The leading 1 is the submission that will use this memory, and it has to match the one awaited
  // below. The pool may place the block anywhere in its buffer, so the copy has to use
  // upload_offset.
  auto* upload_words = reinterpret_cast<std::uint32_t*>(
      upload_pool.Request(1, kBytes, 16, &upload, &upload_offset, nullptr));
  ASSERT_NE(upload_words, nullptr);
  for (std::uint32_t i = 0; i < kWords; ++i) upload_words[i] = kMarker;

  // The view is made in a CPU pool and copied into the shader-visible heap.
  auto cpu_pool = std::make_shared<D3D12CpuDescriptorPool>(
      *provider_, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 11);
  D3D12CpuDescriptorPool::Descriptor view = cpu_pool->AllocateDescriptor();
  ASSERT_FALSE(view.empty());
  // The size allows one word for each thread and offset 6 rounds down to word 1, so the words on
  // either side lie outside the view.
  util::CreateBufferRawUAV(device(), view.GetHandle(), target,
                           qel::test::kRawBufferFillThreads * 4, 6);
  D3D12DescriptorHeapPool heap_pool(device(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2048);
  std::uint32_t heap_offset = 0;
  // Something else used the heap first, so the offset is not 0.
  ASSERT_EQ(heap_pool.Request(1, D3D12DescriptorHeapPool::kHeapIndexInvalid, 0, 5, heap_offset),
            0u);
  // Passing back heap index 0 asks to carry on in the same heap. The five descriptors taken before
  // occupy 0 to 4, so this one lands at 5.
  ASSERT_EQ(heap_pool.Request(1, 0, 1, 1, heap_offset), 0u);
  ASSERT_EQ(heap_offset, 5u);
  // The descriptor size depends on the device, so handles are moved by offset times increment. The
  // CPU and GPU handles have to advance by the same 5 descriptors, or the root table would point
  // at something other than the copied view.
  const std::uint32_t increment = provider_->GetViewDescriptorSize();
  D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap_pool.GetCurrentHeapCpuStart();
  cpu.ptr += std::size_t(heap_offset) * increment;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap_pool.GetCurrentHeapGpuStart();
  gpu.ptr += std::uint64_t(heap_offset) * increment;
  // The copy takes effect at once on the CPU, not on the command list, so the view is in place
  // before the dispatch is submitted. Its source must be a heap that is not shader-visible.
  device()->CopyDescriptorsSimple(1, cpu, view.GetHandle(),
                                  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

  D3D12SubmissionTracker tracker;
  ASSERT_TRUE(tracker.Initialize(device(), queue()));
  ID3D12CommandAllocator* allocator = nullptr;
  ASSERT_EQ(device()->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                             __uuidof(ID3D12CommandAllocator),
                                             reinterpret_cast<void**>(&allocator)),
            S_OK);
  ID3D12GraphicsCommandList* list = nullptr;
  // The pipeline is given as the list's initial state, which is why no SetPipelineState call
  // follows.
  ASSERT_EQ(device()->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, pipeline,
                                        __uuidof(ID3D12GraphicsCommandList),
                                        reinterpret_cast<void**>(&list)),
            S_OK);
  list->CopyBufferRegion(target, 0, upload, upload_offset, kBytes);
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = target;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  list->ResourceBarrier(1, &barrier);
  ID3D12DescriptorHeap* heaps[] = {heap_pool.GetCurrentHeap()};
  // The heap and the root signature are both bound before the table, because the table's GPU
  // handle refers into the bound heap and its index belongs to the bound signature.
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(root_signature);
  list->SetComputeRootDescriptorTable(0, gpu);
  list->Dispatch(1, 1, 1);
  // Besides changing the state, this barrier makes the shader's writes finish before the copy to
  // the readback buffer reads them.
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
  list->ResourceBarrier(1, &barrier);
  list->CopyBufferRegion(readback, 0, target, 0, kBytes);
  ASSERT_EQ(list->Close(), S_OK);
  ID3D12CommandList* lists[] = {list};
  queue()->ExecuteCommandLists(1, lists);
  // The list just executed counts as submission 1, the number given in every pool request above.
  // Only after it has been awaited may the pools be told that their memory and descriptors are
  // free again.
  ASSERT_TRUE(tracker.NextSubmission());
  ASSERT_TRUE(tracker.AwaitSubmissionCompletion(1));
  upload_pool.Reclaim(tracker.GetCompletedSubmission());
  heap_pool.Reclaim(tracker.GetCompletedSubmission());

  void* mapped = nullptr;
  D3D12_RANGE read_range = {0, kBytes};
  ASSERT_EQ(readback->Map(0, &read_range, &mapped), S_OK);
  std::vector<std::uint32_t> words(kWords);
  std::memcpy(words.data(), mapped, kBytes);
  // An empty range tells Direct3D that the CPU wrote nothing to the mapping.
  D3D12_RANGE written = {0, 0};
  readback->Unmap(0, &written);
  for (std::uint32_t i = 0; i < kWords; ++i) {
    SCOPED_TRACE(i);
    // Word 0 lies before the view and keeps its marker. Thread i writes 3 * i + 7 to word i + 1,
    // so word 1 holds 7 and word 2 holds 10.
    bool covered = i >= 1 && i <= qel::test::kRawBufferFillThreads;
    EXPECT_EQ(words[i], covered ? 3 * (i - 1) + 7 : kMarker);
  }

  list->Release();
  allocator->Release();
  readback->Release();
  target->Release();
  pipeline->Release();
  root_signature->Release();
}

// The shader adds a word read through a raw view to one read through a typed view and stores the
// sum through a typed unordered access view. All three views start at a non-zero place, so one
// that ignored its offset would give wrong sums or overwrite markers.
TEST_F(D3D12UtilTest, RawAndTypedViewsOverUploadPages) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::BufferViewsSumComputeShader());
  ASSERT_TRUE(qel::test::DxbcConvertsToValidSpirv(shader));
  constexpr std::uint32_t kThreads = qel::test::kRawBufferFillThreads;

  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[0].NumDescriptors = 2;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[1].NumDescriptors = 1;
  // Places the output after the two inputs in the table: slots 0 and 1 are the shader resource
  // views and slot 2 is the unordered access view, the same order in which cpu(0) to cpu(2) are
  // filled below.
  ranges[1].OffsetInDescriptorsFromTableStart = 2;
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable.NumDescriptorRanges = 2;
  table.DescriptorTable.pDescriptorRanges = ranges;
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = 1;
  root_desc.pParameters = &table;
  ID3D12RootSignature* root_signature = util::CreateRootSignature(*provider_, root_desc);
  ASSERT_NE(root_signature, nullptr);
  ID3D12PipelineState* pipeline = util::CreateComputePipeline(
      device(), shader.data(), shader.size() * sizeof(std::uint32_t), root_signature);
  ASSERT_NE(pipeline, nullptr);

  // Both sources lie in one upload page, after other data.
  D3D12UploadBufferPool upload_pool(*provider_, 65536);
  // Takes the first 40 bytes of the page, so the raw block, aligned to 256, can't start at offset
  // 0.
  ASSERT_NE(upload_pool.Request(1, 40, 4, nullptr, nullptr, nullptr), nullptr);
  ID3D12Resource* page = nullptr;
  std::size_t raw_offset = 0;
  auto* raw = reinterpret_cast<std::uint32_t*>(
      upload_pool.Request(1, kThreads * 4, 256, &page, &raw_offset, nullptr));
  ASSERT_NE(raw, nullptr);
  std::size_t typed_offset = 0;
  // The page isn't asked for here: the typed view below is made over the page of the raw block, so
  // the test relies on both requests landing in the same one.
  auto* typed = reinterpret_cast<std::uint32_t*>(
      upload_pool.Request(1, kThreads * 4, 4, nullptr, &typed_offset, nullptr));
  ASSERT_NE(typed, nullptr);
  // The two sources grow at different rates, so a shifted view changes the sum. Thread 3 should
  // store 300 + 8 = 308.
  for (std::uint32_t i = 0; i < kThreads; ++i) {
    raw[i] = 100 * i;
    typed[i] = i + 5;
  }

  // The result is element i + 2 of a buffer of marked words.
  constexpr std::uint32_t kWords = kThreads + 4;
  constexpr std::uint32_t kMarker = 0x5A5A5A5A;
  ID3D12Resource* target = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kWords * 4,
                                        D3D12_RESOURCE_STATE_COPY_DEST,
                                        D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ID3D12Resource* readback =
      CreateBuffer(D3D12_HEAP_TYPE_READBACK, kWords * 4, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(readback, nullptr);
  ID3D12Resource* marker_page = nullptr;
  std::size_t marker_offset = 0;
  auto* markers = reinterpret_cast<std::uint32_t*>(
      upload_pool.Request(1, kWords * 4, 4, &marker_page, &marker_offset, nullptr));
  ASSERT_NE(markers, nullptr);
  for (std::uint32_t i = 0; i < kWords; ++i) markers[i] = kMarker;

  D3D12DescriptorHeapPool heap_pool(device(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16);
  std::uint32_t first = 0;
  // Three neighbouring descriptors are needed, since one table covers all three views.
  ASSERT_EQ(heap_pool.Request(1, D3D12DescriptorHeapPool::kHeapIndexInvalid, 0, 3, first), 0u);
  const std::uint32_t increment = provider_->GetViewDescriptorSize();
  // Gives the handle of slot i in that block. It reads first by reference, so it may be called
  // only after the request has set it.
  auto cpu = [&](std::uint32_t i) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = heap_pool.GetCurrentHeapCpuStart();
    handle.ptr += std::size_t(first + i) * increment;
    return handle;
  };
  // The raw helper takes its size and offset in bytes, while the typed ones count elements. Hence
  // typed_offset is divided by 4, which is exact because the block was requested with an alignment
  // of 4. These views are written straight into the shader-visible heap, without a CPU pool
  // between.
  util::CreateBufferRawSRV(device(), cpu(0), page, kThreads * 4, raw_offset);
  util::CreateBufferTypedSRV(device(), cpu(1), page, DXGI_FORMAT_R32_UINT, kThreads,
                             typed_offset / 4);
  util::CreateBufferTypedUAV(device(), cpu(2), target, DXGI_FORMAT_R32_UINT, kThreads, 2);
  D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap_pool.GetCurrentHeapGpuStart();
  gpu.ptr += std::uint64_t(first) * increment;

  // The call waits for the GPU, so the readback buffer can be mapped right after it, and the
  // locals captured by reference are still alive while the lambda records.
  RunCommands([&](ID3D12GraphicsCommandList* list) {
    list->CopyBufferRegion(target, 0, marker_page, marker_offset, kWords * 4);
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = target;
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    list->ResourceBarrier(1, &barrier);
    ID3D12DescriptorHeap* heaps[] = {heap_pool.GetCurrentHeap()};
    list->SetDescriptorHeaps(1, heaps);
    // RunD3D12Commands creates its list without a pipeline, so it has to be set here before the
    // dispatch.
    list->SetPipelineState(pipeline);
    list->SetComputeRootSignature(root_signature);
    list->SetComputeRootDescriptorTable(0, gpu);
    list->Dispatch(1, 1, 1);
    barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    list->ResourceBarrier(1, &barrier);
    list->CopyBufferRegion(readback, 0, target, 0, kWords * 4);
  });

  void* mapped = nullptr;
  D3D12_RANGE read_range = {0, kWords * 4};
  ASSERT_EQ(readback->Map(0, &read_range, &mapped), S_OK);
  std::vector<std::uint32_t> words(kWords);
  std::memcpy(words.data(), mapped, kWords * 4);
  D3D12_RANGE written = {0, 0};
  readback->Unmap(0, &written);
  for (std::uint32_t i = 0; i < kWords; ++i) {
    SCOPED_TRACE(i);
    // Words 0 and 1 and the last two keep the marker. Word 2 belongs to thread 0 and holds 0 + 5 =
    // 5; word 3 holds 100 + 6 = 106.
    bool covered = i >= 2 && i < 2 + kThreads;
    EXPECT_EQ(words[i], covered ? 100 * (i - 2) + (i - 2) + 5 : kMarker);
  }
  readback->Release();
  target->Release();
  pipeline->Release();
  root_signature->Release();
}

}  // namespace
