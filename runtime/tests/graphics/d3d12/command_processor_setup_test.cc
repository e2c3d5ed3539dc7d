// The Direct3D 12 context set-up and shut-down over the recording fake
// device: each step's failure, made by failing the one device call that
// makes the step's object, logs the step's text and fails the set-up (the
// resolve-downscale and occlusion-query steps only warn), and a shut-down
// after any of them releases everything that was made.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d3d12_shaders.h"
#include "swap_test_util.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
namespace shaders = ui::d3d12::shaders;

// The method and the use (counting from 1) of the device call that made
// each object of the device, in creation order.
struct Maker {
  // The device's name for the call, in the form that FakeD3D12Device::FailCall takes. An empty
  // string means that no call was found for the object.
  std::string method;
  // Counted for each method separately, so the first CreateReservedResource is use 1 however many
  // committed resources came before it.
  std::uint32_t use = 0;
};

// The cases reach the fixture's helpers through a reference to it.
class D3D12ContextSetupTest : public ::testing::Test {
 public:
  // The backend goes first, while the binding setting it was set up under still holds. Resetting
  // the setting then ends its scope.
  void TearDown() override {
    backend_.reset();
    bindless_.reset();
  }

  // Builds a backend on a new fake device and returns whether its set-up succeeded. After a failed
  // set-up backend_ and processor_ stay in place, so a case can still look at the processor and
  // shut it down. Each call replaces device_, so objects and indices taken from an earlier device
  // must not be dereferenced afterwards.
  bool Make(bool bindless, const std::function<void(FakeD3D12Device&)>& before_setup = {}) {
    backend_.reset();
    // Emplacing destroys the setting held from the previous Make before storing the new one, so
    // the two scopes don't nest and the value saved for later is the one from outside the test.
    bindless_.emplace("d3d12_bindless", bindless ? "true" : "false");
    FakeD3D12Provider fake = CreateFakeD3D12Provider();
    device_ = fake.device;
    // Counts are taken before the backend exists, since making the provider may itself create
    // objects. They then serve as the index of the first object the set-up makes: with two fences
    // already there, the set-up's first fence is fences()[2].
    fences_before_ = device_->fences().size();
    allocators_before_ = device_->allocators().size();
    command_lists_before_ = device_->uses("CreateCommandList");
    // Failures have to be armed here: the device exists, its earlier calls are already counted,
    // and the backend's constructor below runs the set-up.
    if (before_setup) before_setup(*device_);
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  // The cases read locals that `work` fills in by reference straight after this returns, so the
  // work must be finished by then.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }

  // Which call made `object`, from the device's record of its calls.
  Maker MakerOf(const IUnknown* object) const {
    // The device keeps its objects by kind and its calls in one log, with no link between the two.
    // They are paired by position: the n-th logged call that makes a kind made the n-th object of
    // that kind. With the calls committed, reserved, committed, resources()[2] comes out as
    // CreateCommittedResource, use 2. This holds only while each of these calls made one object,
    // so it is meant for a set-up in which nothing failed.
    struct Kind {
      std::vector<const IUnknown*> objects;
      std::vector<std::string> methods;
    };
    Kind resources, pipelines, root_signatures, query_heaps, fences, allocators;
    for (auto* made : device_->resources()) resources.objects.push_back(made);
    for (auto* made : device_->pipelines()) pipelines.objects.push_back(made);
    for (auto* made : device_->root_signatures()) root_signatures.objects.push_back(made);
    for (auto* made : device_->query_heaps()) query_heaps.objects.push_back(made);
    for (auto* made : device_->fences()) fences.objects.push_back(made);
    for (auto* made : device_->allocators()) allocators.objects.push_back(made);
    // Methods that fill the same object list share one Kind, so their calls merge into a single
    // sequence in the order of that list. Separate sequences for committed and reserved resources
    // would give the wrong positions.
    const std::map<std::string, Kind*> kinds = {
        {"CreateCommittedResource", &resources},
        {"CreateReservedResource", &resources},
        {"CreateComputePipelineState", &pipelines},
        {"CreateGraphicsPipelineState", &pipelines},
        {"CreateRootSignature", &root_signatures},
        {"CreateQueryHeap", &query_heaps},
        {"CreateFence", &fences},
        {"CreateCommandAllocator", &allocators},
    };
    // Uses are numbered by method, as FailCall counts them, while the makers are listed by kind,
    // as the objects are.
    std::map<std::string, std::uint32_t> uses;
    std::map<const Kind*, std::vector<Maker>> makers;
    for (const std::string& call : device_->calls()) {
      auto kind = kinds.find(call);
      // Calls that make none of these kinds, such as CreateCommandList, must not take up a
      // position.
      if (kind == kinds.end()) continue;
      makers[kind->second].push_back({call, ++uses[call]});
    }
    // The device also counts calls by itself. If the log had missed one, the use numbers found
    // here would be too low and the wrong call would be made to fail.
    for (const auto& [method, count] : uses) {
      EXPECT_EQ(count, device_->uses(method)) << method << " calls went unrecorded";
    }
    for (const Kind* kind :
         {&resources, &pipelines, &root_signatures, &query_heaps, &fences, &allocators}) {
      for (std::size_t i = 0; i < kind->objects.size(); ++i) {
        // Both sides are IUnknown pointers, converted when the lists were filled, so this compares
        // identity and not contents.
        if (kind->objects[i] != object) continue;
        const std::vector<Maker>& made = makers[kind];
        // Unequal counts mean the pairing by position has slipped. The expectation doesn't stop
        // the function, hence the bounds check on the next line.
        EXPECT_EQ(made.size(), kind->objects.size());
        return i < made.size() ? made[i] : Maker{};
      }
    }
    // An object that isn't in the lists, or a null one, gives an empty method, which the caller
    // checks before arming a failure.
    return {};
  }
  // The compute pipeline made from `bytecode`.
  FakeD3D12PipelineState* PipelineOf(const void* bytecode, std::size_t size) const {
    // Matches the shader by its bytes, so it doesn't matter whether the pipeline's description
    // points at the same array. Graphics pipelines are passed over before their compute
    // description is read, and the lengths are compared first so that memcmp stays within both
    // blocks.
    for (FakeD3D12PipelineState* pipeline : device_->pipelines()) {
      if (!pipeline->is_compute()) continue;
      const D3D12_SHADER_BYTECODE& cs = pipeline->compute().CS;
      if (cs.BytecodeLength == size && std::memcmp(cs.pShaderBytecode, bytecode, size) == 0) {
        return pipeline;
      }
    }
    return nullptr;
  }
  // Finds a buffer by its size in bytes and its heap type, for buffers the cases don't get from
  // the processor. The first match in creation order wins, so the pair has to be distinctive
  // enough to single out the buffer wanted.
  FakeD3D12Resource* BufferOf(std::uint64_t width, D3D12_HEAP_TYPE heap_type) const {
    for (FakeD3D12Resource* resource : device_->resources()) {
      D3D12_HEAP_PROPERTIES heap = {};
      resource->GetHeapProperties(&heap, nullptr);
      if (static_cast<ID3D12Resource*>(resource)->GetDesc().Width == width &&
          heap.Type == heap_type)
        return resource;
    }
    return nullptr;
  }

  // Declared before backend_, so that member destruction, which runs in reverse, also drops the
  // backend before the setting.
  std::optional<ScopedSetting> bindless_;
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  // Not owned: it is taken from the fake provider before that is moved into the backend, and is
  // replaced by the next Make.
  FakeD3D12Device* device_ = nullptr;
  std::size_t fences_before_ = 0;
  std::size_t allocators_before_ = 0;
  std::uint32_t command_lists_before_ = 0;
};

// Every row sets up twice. The first set-up succeeds and shows which call made the row's object;
// the second, on a new device, has that same call fail. This relies on both set-ups making the
// same calls in the same order up to the failure, so no method name or call number has to be kept
// up to date in the table.
TEST_F(D3D12ContextSetupTest, EachStepsFailureLogsItsTextAndOnlyTheOptionalOnesGoOn) {
  using Locate = std::function<const IUnknown*(D3D12ContextSetupTest&)>;
  // Returns a search to be run later, because the pipeline doesn't exist until the row's first
  // set-up. The bytecode pointer and size are captured by value, as this lambda's parameters are
  // gone by then.
  auto pipeline = [](const void* bytecode, std::size_t size) -> Locate {
    return [=](D3D12ContextSetupTest& test) { return test.PipelineOf(bytecode, size); };
  };
  // Reaches a root signature through a pipeline built with it, found by its shader. A missing
  // pipeline gives null, which the loop's assertion reports.
  auto root_signature_of = [](const void* bytecode, std::size_t size) -> Locate {
    return [=](D3D12ContextSetupTest& test) -> const IUnknown* {
      FakeD3D12PipelineState* made = test.PipelineOf(bytecode, size);
      return made ? made->root_signature() : nullptr;
    };
  };
  struct Row {
    const char* name;
    bool bindless;
    Locate locate;
    spdlog::level::level_enum level;
    const char* text;
    // What Make must return with the failure in place: false for a step the set-up can't do
    // without, true for one it carries on after with a warning.
    bool set_up;
    // The located resource's Map fails rather than the call that made it.
    bool map = false;
  };
  const Row rows[] = {
      {"submission fence", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         // The order in which the set-up makes its two fences matters to this row and the next:
         // the submission fence comes first and the queue operations fence second.
         return test.device_->fences()[test.fences_before_];
       },
       spdlog::level::err, "Failed to create the submission fence", false},
      {"queue operations fence", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.device_->fences()[test.fences_before_ + 1];
       },
       spdlog::level::err,
       "Failed to create the fence for awaiting queue operations done since the latest "
       "submission",
       false},
      {"command allocator", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.device_->allocators()[test.allocators_before_];
       },
       spdlog::level::err, "Failed to create a command allocator", false},
      {"bindless root signature without tessellation", true,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.processor_->root_signature_bindless(false);
       },
       spdlog::level::err,
       "Failed to create the global root signature for bindless resources, the version for use "
       "without tessellation",
       false},
      {"bindless root signature with tessellation", true,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.processor_->root_signature_bindless(true);
       },
       spdlog::level::err,
       "Failed to create the global root signature for bindless resources, the version for use "
       "with tessellation",
       false},
      {"gamma ramp buffer", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.processor_->gamma_ramp_buffer();
       },
       spdlog::level::err, "Failed to create the gamma ramp buffer", false},
      {"gamma ramp upload buffer", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.processor_->gamma_ramp_upload_buffer();
       },
       spdlog::level::err, "Failed to create the gamma ramp upload buffer", false},
      {"gamma ramp root signature", false,
       root_signature_of(shaders::apply_gamma_table_cs, sizeof(shaders::apply_gamma_table_cs)),
       spdlog::level::err, "Failed to create the gamma ramp application root signature", false},
      {"table pipeline", false,
       pipeline(shaders::apply_gamma_table_cs, sizeof(shaders::apply_gamma_table_cs)),
       spdlog::level::err,
       "Failed to create the 256-entry table gamma ramp application compute pipeline", false},
      {"table luma pipeline", false,
       pipeline(shaders::apply_gamma_table_fxaa_luma_cs,
                sizeof(shaders::apply_gamma_table_fxaa_luma_cs)),
       spdlog::level::err,
       "Failed to create the 256-entry table gamma ramp application compute pipeline with "
       "perceptual luma output",
       false},
      {"PWL pipeline", false,
       pipeline(shaders::apply_gamma_pwl_cs, sizeof(shaders::apply_gamma_pwl_cs)),
       spdlog::level::err, "Failed to create the PWL gamma ramp application compute pipeline",
       false},
      {"PWL luma pipeline", false,
       pipeline(shaders::apply_gamma_pwl_fxaa_luma_cs,
                sizeof(shaders::apply_gamma_pwl_fxaa_luma_cs)),
       spdlog::level::err,
       "Failed to create the PWL gamma ramp application compute pipeline with perceptual luma "
       "output",
       false},
      {"FXAA root signature", false, root_signature_of(shaders::fxaa_cs, sizeof(shaders::fxaa_cs)),
       spdlog::level::err, "Failed to create the FXAA root signature", false},
      {"FXAA pipeline", false, pipeline(shaders::fxaa_cs, sizeof(shaders::fxaa_cs)),
       spdlog::level::err, "Failed to create the FXAA compute pipeline", false},
      {"extreme FXAA pipeline", false,
       pipeline(shaders::fxaa_extreme_cs, sizeof(shaders::fxaa_extreme_cs)), spdlog::level::err,
       "Failed to create the extreme-quality FXAA compute pipeline", false},
      {"resolve-downscale root signature", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         // This row and the next expect the same warning, since the text doesn't tell a failed
         // root signature from a failed pipeline.
         return test.processor_->resolve_downscale_root_signature();
       },
       spdlog::level::warn, "Failed to initialize D3D12 resolve-downscale readback pipeline", true},
      {"resolve-downscale pipeline", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.processor_->resolve_downscale_pipeline();
       },
       spdlog::level::warn, "Failed to initialize D3D12 resolve-downscale readback pipeline", true},
      {"gamma ramp upload buffer mapping", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         // The same buffer as in the creation row above, but here the buffer is made and its Map
         // fails, which must be reported with a different text.
         return test.processor_->gamma_ramp_upload_buffer();
       },
       spdlog::level::err, "Failed to map the gamma ramp upload buffer", false, true},
      {"occlusion readback buffer mapping", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         // The occlusion readback buffer is picked out as the 65536-byte buffer in a readback
         // heap. The last row finds it in the same way to fail its creation instead of its
         // mapping.
         return test.BufferOf(65536, D3D12_HEAP_TYPE_READBACK);
       },
       spdlog::level::warn,
       "D3D12CommandProcessor: Failed to map occlusion query readback buffer, using fake sample "
       "counts",
       true, true},
      {"occlusion query heap", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.processor_->occlusion_query_heap();
       },
       spdlog::level::warn,
       "D3D12CommandProcessor: Failed to create occlusion query heap, using fake sample counts",
       true},
      {"occlusion readback buffer", false,
       [](D3D12ContextSetupTest& test) -> const IUnknown* {
         return test.BufferOf(65536, D3D12_HEAP_TYPE_READBACK);
       },
       spdlog::level::warn,
       "D3D12CommandProcessor: Failed to allocate occlusion query readback buffer, using fake "
       "sample counts",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Where the call comes in a set-up that succeeds.
    ASSERT_TRUE(Make(row.bindless));
    Maker maker;
    // SIZE_MAX stands for "not a resource", which is right for rows that fail a fence, pipeline or
    // similar call. Rows that fail a Map need a real index and are checked for it below.
    std::size_t resource_index = SIZE_MAX;
    Gpu([&] {
      const IUnknown* object = row.locate(*this);
      // A fatal assertion inside the lambda leaves just the lambda. The maker then stays empty,
      // and the check after this block is what stops the test itself.
      ASSERT_NE(object, nullptr);
      maker = MakerOf(object);
      for (std::size_t i = 0; i < device_->resources().size(); ++i) {
        if (static_cast<const IUnknown*>(device_->resources()[i]) == object) resource_index = i;
      }
    });
    ASSERT_FALSE(maker.method.empty());
    if (row.map) {
      ASSERT_NE(resource_index, SIZE_MAX);
    }

    // Starts after the successful set-up, so that nothing logged there is counted as part of the
    // failing one.
    LogCapture capture;
    EXPECT_EQ(Make(row.bindless,
                   [&](FakeD3D12Device& device) {
                     if (row.map) {
                       // The index comes from the first device. It names the same buffer on the
                       // new one because resources are made in the same order, and it is given
                       // before that buffer exists.
                       device.FailMapOfResource(resource_index, E_OUTOFMEMORY);
                     } else {
                       // The use number includes calls made while the provider was created. They
                       // are repeated for the new device before this hook runs, so the number
                       // still points at the same call.
                       device.FailCall(maker.method, maker.use, E_OUTOFMEMORY);
                     }
                   }),
              row.set_up);
    EXPECT_EQ(capture.Count(row.level, row.text, "gpu"), 1) << maker.method << " #" << maker.use;
    // No other step reported a failure.
    EXPECT_EQ(capture.Count(spdlog::level::err, "Failed"), row.set_up ? 0 : 1);
    if (row.set_up) {
      Gpu([&] {
        // The pair stands or falls together: when the pipeline fails after its root signature was
        // made, the signature must be dropped too.
        EXPECT_EQ(processor_->resolve_downscale_root_signature() != nullptr,
                  processor_->resolve_downscale_pipeline() != nullptr);
        // Rows that carry on are of two sorts, told apart by their text: those that mention
        // "downscale", and the occlusion-query ones, which take the other branch.
        if (row.level == spdlog::level::warn &&
            std::string(row.text).find("downscale") != std::string::npos) {
          EXPECT_EQ(processor_->resolve_downscale_pipeline(), nullptr);
        } else {
          EXPECT_FALSE(processor_->host_occlusion_queries_available());
          // Also holds for the rows where the heap itself was made and the readback buffer or its
          // mapping failed, so the heap may not be left behind half usable.
          EXPECT_EQ(processor_->occlusion_query_heap(), nullptr);
        }
      });
    }
    // Shut down after the failure, everything made goes but the device's
    // own reference.
    Gpu([&] { processor_->ShutdownContext(); });
    for (FakeD3D12Resource* resource : device_->resources()) {
      EXPECT_EQ(References(resource), 1u);
    }
    for (FakeD3D12PipelineState* made : device_->pipelines()) EXPECT_EQ(References(made), 1u);
    for (FakeD3D12RootSignature* made : device_->root_signatures()) {
      EXPECT_EQ(References(made), 1u);
    }
    for (FakeD3D12QueryHeap* made : device_->query_heaps()) EXPECT_EQ(References(made), 1u);
  }
}

// Kept out of the table because MakerOf doesn't track command lists; the call is armed by its
// number instead.
TEST_F(D3D12ContextSetupTest, TheCommandListFailureIsFatal) {
  LogCapture capture;
  EXPECT_FALSE(Make(false, [&](FakeD3D12Device& device) {
    // Uses count from 1, so one more than the count so far is the next call, the first that the
    // set-up makes. With no earlier calls this fails use 1.
    device.FailCall("CreateCommandList", device.uses("CreateCommandList") + 1, E_OUTOFMEMORY);
  }));
  EXPECT_EQ(capture.Count(spdlog::level::err, "Failed to create the graphics command list", "gpu"),
            1);
}

TEST_F(D3D12ContextSetupTest, TheSwapObjectsAreMadeAsTheSwapUsesThem) {
  // The ramp views are reached differently in the two binding modes but must describe the same
  // data, so one table of expectations serves both.
  for (const bool bindless : {false, true}) {
    SCOPED_TRACE(bindless ? "bindless" : "bindful");
    ASSERT_TRUE(Make(bindless));
    Gpu([&] {
      ID3D12Resource* ramp = processor_->gamma_ramp_buffer();
      ASSERT_NE(ramp, nullptr);
      // Room for both ramps at 4 bytes an element: 256 table entries take 1024 bytes and 384 PWL
      // entries take 1536, together 2560. The upload buffer is three times that, 7680.
      EXPECT_EQ(ramp->GetDesc().Width, 2560u);
      EXPECT_EQ(processor_->gamma_ramp_upload_buffer()->GetDesc().Width, 7680u);
      EXPECT_FALSE(processor_->gamma_ramp_256_entry_table_up_to_date());
      EXPECT_FALSE(processor_->gamma_ramp_pwl_up_to_date());
      EXPECT_TRUE(processor_->host_occlusion_queries_available());
      EXPECT_EQ(processor_->occlusion_query_heap() != nullptr, true);
      EXPECT_NE(processor_->resolve_downscale_pipeline(), nullptr);
      EXPECT_EQ(processor_->native_rhi_device(), nullptr);
      // The two ramp views, as bindless heap slots 18 and 19 carry them.
      struct View {
        bool pwl;
        DXGI_FORMAT format;
        // In elements of the view's format, not bytes. Both formats have 4-byte elements, so the
        // PWL view's first element, 256, lies at byte 1024, right after the table.
        std::uint64_t first;
        std::uint32_t count;
        D3D12CommandProcessor::SystemBindlessView slot;
      };
      const View views[] = {
          {false, DXGI_FORMAT_R10G10B10A2_UNORM, 0, 256,
           D3D12CommandProcessor::SystemBindlessView::kGammaRampTableSRV},
          {true, DXGI_FORMAT_R16G16_UINT, 256, 384,
           D3D12CommandProcessor::SystemBindlessView::kGammaRampPWLSRV},
      };
      for (const View& view : views) {
        SCOPED_TRACE(view.pwl ? "PWL" : "table");
        const FakeD3D12Descriptor* descriptor;
        if (bindless) {
          // With bindless resources the view is expected in its system slot as soon as the set-up
          // is done, so it is read without writing anything first.
          descriptor =
              device_->DescriptorAt(processor_->GetSystemBindlessViewHandlePair(view.slot).first);
        } else {
          // Without bindless resources there is no lasting slot: a submission is opened, a one-use
          // descriptor is requested in it, and the view is written there before being read back.
          ASSERT_TRUE(processor_->BeginSubmission(false));
          D3D12CommandProcessor::DescriptorHandlePair pair;
          ASSERT_TRUE(processor_->RequestOneUseSingleViewDescriptors(1, &pair));
          processor_->WriteGammaRampSRV(view.pwl, pair.first);
          descriptor = device_->DescriptorAt(pair.first);
        }
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->kind, FakeD3D12DescriptorKind::kShaderResourceView);
        EXPECT_EQ(descriptor->resource, ramp);
        EXPECT_EQ(descriptor->shader_resource.Format, view.format);
        EXPECT_EQ(descriptor->shader_resource.ViewDimension, D3D12_SRV_DIMENSION_BUFFER);
        // Direct3D 12 needs this field filled in explicitly, as zero isn't the identity mapping.
        EXPECT_EQ(descriptor->shader_resource.Shader4ComponentMapping,
                  UINT(D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING));
        EXPECT_EQ(descriptor->shader_resource.Buffer.FirstElement, view.first);
        EXPECT_EQ(descriptor->shader_resource.Buffer.NumElements, view.count);
        // These are typed buffer views, whose element size comes from the format; a stride belongs
        // to structured buffers.
        EXPECT_EQ(descriptor->shader_resource.Buffer.StructureByteStride, 0u);
      }
    });
  }
}

}  // namespace
}  // namespace qel::test
