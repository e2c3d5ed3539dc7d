// The Direct3D 12 provider on vkd3d and lavapipe (d3d12_adapter -2), under
// the validation layer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/core/sanitizer_build.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/graphics_device_list.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"
#include "qel_test/vulkaninfo.h"

namespace {

using qel::test::ScopedSetting;
using qel::test::StandInPhysicalDevice;
using qel::ui::GetGraphicsDeviceList;
using qel::ui::GraphicsDeviceList;
using qel::ui::d3d12::D3D12Provider;
using qel::ui::d3d12::layer::GetLiveObjects;
using qel::ui::d3d12::layer::IsVkd3dResident;

constexpr char kNoAdapter[] =
    "Failed to get an adapter supporting Direct3D 12 with the feature level of at least 11_0";
constexpr char kFatalFirstParagraph[] = "Unable to initialize Direct3D 12 graphics subsystem.";

// Fixture of every test here. Members are built before SetUp and destroyed after TearDown, so
// adapter -2 stays selected around the whole test unless a test nests its own ScopedSetting, and
// the log is captured throughout. Each test must leave no factory, no adapter and no loaded vkd3d
// behind, as TearDown checks it.
class D3D12ProviderTest : public qel::test::VulkanTest {
 protected:
  // Validation is requested before the base set-up, so that an instance made there or later falls
  // under it. The device list is reached through free functions and thus outlives a test: emptying
  // it keeps an earlier test's list from satisfying the expectations of this one.
  void SetUp() override {
    qel::test::VulkanEnvironment::Get().EnableValidationForEveryInstance();
    VulkanTest::SetUp();
    qel::ui::SetGraphicsDeviceList({});
  }

  // Runs after the locals of the test body are destroyed, also when an ASSERT left the body early,
  // so a provider held in a unique_ptr is already gone. The checks are EXPECTs because the base
  // TearDown has to run even if one fails.
  void TearDown() override {
    // Nothing outlives the provider.
    EXPECT_EQ(GetLiveObjects().factories, 0u);
    EXPECT_EQ(GetLiveObjects().adapters, 0u);
    EXPECT_TRUE(qel::test::Vkd3dUnloaded());
    VulkanTest::TearDown();
  }

  ScopedSetting software_adapter_{"d3d12_adapter", "-2"};
  // Messages add up over a test. The expectations are exact counts, so a loop that creates several
  // providers clears the capture before each one.
  qel::test::LogCapture capture_;
};

// A failed Create returns null, logs both the reason and the fatal text, and unloads vkd3d, but
// still publishes the adapters it enumerated.
TEST_F(D3D12ProviderTest, FailsWithoutAQualifyingAdapterAndUnloads) {
  struct Case {
    const char* adapter;
    // Empty means that the real driver's devices stay visible; otherwise these replace them.
    std::vector<StandInPhysicalDevice> devices;
  };
  // With lavapipe alone the list has the single index 0, so "3" is out of range, and "-1" finds
  // nothing because it does not settle for a software adapter.
  const Case cases[] = {
      // lavapipe is the only adapter, and it is a software one.
      {"-1", {}},
      {"3", {}},
      // Index 1 exists but is not a Direct3D 12 device: no other is tried.
      {"1",
       {StandInPhysicalDevice::Capable("first", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
        StandInPhysicalDevice::Capable("", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adapter);
    qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
    stand_in.Reset();
    if (!c.devices.empty()) {
      stand_in.SetDevices(c.devices);
      // vkd3d refuses the stand-in's devices (they lack extensions it
      // requires); should it not, their creation is refused as well.
      stand_in.InjectResult("vkCreateDevice", 1, VK_ERROR_INITIALIZATION_FAILED,
                            qel::test::VulkanStandIn::kAlways);
    }
    capture_.Clear();
    // Overrides the fixture's -2 for this iteration only, and must be in place before Create.
    ScopedSetting adapter("d3d12_adapter", c.adapter);
    EXPECT_EQ(D3D12Provider::Create(), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, kNoAdapter, "core"), 1);
    // The mend: the fatal text is logged, and the process goes on.
    EXPECT_EQ(capture_.Count(spdlog::level::err, kFatalFirstParagraph, "core"), 1);
    // Checks the joint of the fatal text: the reason ends with a period, then a blank line, then
    // the paragraph that begins with "See".
    EXPECT_EQ(capture_.Count("feature level of at least 11_0.\n\nSee "), 1);
    EXPECT_TRUE(qel::test::Vkd3dUnloaded());
    EXPECT_EQ(GetLiveObjects().adapters, 0u);
    GraphicsDeviceList list = GetGraphicsDeviceList();
    EXPECT_EQ(list.setting_name, "d3d12_adapter");
    // -1 stands for no adapter selected, which differs from an empty list: the names below are
    // filled in all the same.
    EXPECT_EQ(list.selected_index, -1);
    // At most one rather than exactly one creation, since vkd3d may refuse the device before it
    // ever calls vkCreateDevice.
    if (!c.devices.empty()) {
      // Only the adapter at the index was tried on the device.
      EXPECT_LE(stand_in.device_creations().size(), 1u);
      // An adapter without a name is listed by its index.
      EXPECT_EQ(list.device_names, (std::vector<std::string>{"first", "Adapter 1"}));
    } else {
      // Only the size is checked, as the name comes from the installed driver; the next test
      // compares it with vulkaninfo.
      EXPECT_EQ(list.device_names.size(), 1u);
    }
    // Comes after the last look at device_creations. Without it the refusal of vkCreateDevice from
    // the last case would still be set when this test ends.
    stand_in.Reset();
  }
}

// Compares three accounts of the same adapter: what vulkaninfo says, what the provider logs and
// lists, and what the device itself answers.
TEST_F(D3D12ProviderTest, SoftwareAdapterIsListedChosenAndReported) {
  std::optional<qel::test::VulkanInfo> info = qel::test::VulkanInfo::Run(true);
  ASSERT_TRUE(info.has_value()) << "vulkaninfo is needed as the independent account";
  std::string name = info->Value("deviceName");
  // stoul reads base 10 here, so Number has to give decimal text: a "0x" prefix would end the
  // parse at its zero and yield 0.
  std::uint32_t vendor = std::stoul(info->Number("vendorID"));
  std::uint32_t device_id = std::stoul(info->Number("deviceID"));
  // An adapter without a name is listed by its index, so an empty name would make the expected
  // texts below wrong.
  ASSERT_FALSE(name.empty());

  std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
  ASSERT_NE(provider, nullptr);
  // 04X pads to four digits but never cuts: 4318 gives 0x10DE, 65541 gives 0x10005.
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           fmt::format("DXGI adapter 0: {} (vendor 0x{:04X}, device 0x{:04X}) "
                                       "[software]",
                                       name, vendor, device_id),
                           "gpu"),
            1);
  // This line is for the chosen adapter, the one above for each listed one. They already differ
  // after "adapter", so neither is counted for the other.
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           fmt::format("DXGI adapter: {} (vendor 0x{:04X}, device 0x{:04X})", name,
                                       vendor, device_id),
                           "gpu"),
            1);
  GraphicsDeviceList list = GetGraphicsDeviceList();
  EXPECT_EQ(list.setting_name, "d3d12_adapter");
  EXPECT_EQ(list.device_names, std::vector<std::string>{name});
  // The position in the published list, not the value of the setting, which is -2 here.
  EXPECT_EQ(list.selected_index, 0);
  EXPECT_EQ(provider->GetAdapterVendorID(), vendor);

  ASSERT_NE(provider->GetDXGIFactory(), nullptr);
  ASSERT_NE(provider->GetDirectQueue(), nullptr);
  ID3D12Device* device = provider->GetDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(provider->GetGraphicsAnalysis(), nullptr);
  EXPECT_NE(provider->GetD3D12SerializeRootSignatureFunction(), nullptr);

  // No shader tool exists here: none is looked for, and it is said.
  EXPECT_EQ(provider->GetD3DDisassembleFunction(), nullptr);
  EXPECT_EQ(provider->GetDxbcConverterCreateInstanceFunction(), nullptr);
  EXPECT_EQ(provider->GetDxcCreateInstanceFunction(), nullptr);
  // The missing libraries are optional: Create has succeeded, and each is reported once, at debug
  // level only.
  for (const char* line : {"Failed to load D3DCompiler_47.dll", "Failed to load dxilconv.dll",
                           "Failed to load dxcompiler.dll"}) {
    EXPECT_EQ(capture_.Count(spdlog::level::debug, line, "core"), 1) << line;
  }

  // The descriptor sizes are the device's.
  struct SizeCase {
    D3D12_DESCRIPTOR_HEAP_TYPE type;
    std::uint32_t provided;
  };
  const SizeCase sizes[] = {
      {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, provider->GetViewDescriptorSize()},
      {D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, provider->GetSamplerDescriptorSize()},
      {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, provider->GetRTVDescriptorSize()},
      {D3D12_DESCRIPTOR_HEAP_TYPE_DSV, provider->GetDSVDescriptorSize()},
  };
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE(c.type);
    // Without this, a size of zero on both sides would pass the comparison that follows.
    EXPECT_NE(c.provided, 0u);
    EXPECT_EQ(c.provided, device->GetDescriptorHandleIncrementSize(c.type));
    EXPECT_EQ(provider->GetDescriptorSize(c.type), c.provided);
  }

  // The capability facts are the device's own answers.
  D3D12_FEATURE_DATA_D3D12_OPTIONS options = {};
  // An ASSERT, because after a failed query the zeroed structure would be compared as if it were
  // an answer.
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)),
            S_OK);
  EXPECT_EQ(provider->GetResourceBindingTier(), std::uint32_t(options.ResourceBindingTier));
  // Pinned as well as compared, since the expected report below spells out "tier 3".
  EXPECT_EQ(provider->GetResourceBindingTier(), 3u);
  EXPECT_EQ(provider->GetTiledResourcesTier(), std::uint32_t(options.TiledResourcesTier));
  EXPECT_EQ(provider->AreRasterizerOrderedViewsSupported(), options.ROVsSupported != 0);
  EXPECT_EQ(provider->IsPSSpecifiedStencilReferenceSupported(),
            options.PSSpecifiedStencilRefSupported != 0);
  D3D12_FEATURE_DATA_D3D12_OPTIONS2 options2 = {};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS2, &options2, sizeof(options2)),
            S_OK);
  EXPECT_EQ(provider->GetProgrammableSamplePositionsTier(),
            std::uint32_t(options2.ProgrammableSamplePositionsTier));
  D3D12_FEATURE_DATA_GPU_VIRTUAL_ADDRESS_SUPPORT address = {};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_GPU_VIRTUAL_ADDRESS_SUPPORT, &address,
                                        sizeof(address)),
            S_OK);
  EXPECT_EQ(provider->GetVirtualAddressBitsPerResource(),
            address.MaxGPUVirtualAddressBitsPerResource);
  // vkd3d answers neither OPTIONS7 nor OPTIONS8: the defaults stand.
  D3D12_FEATURE_DATA_D3D12_OPTIONS7 options7 = {};
  // These two failures are the premise of the defaults checked next and of the two fixed "no"
  // entries in the report. Should vkd3d begin to answer, this fails first and shows why the others
  // need a new expectation.
  EXPECT_TRUE(FAILED(device->CheckFeatureSupport(kD3D12FeatureD3D12Options7, &options7,
                                                 sizeof(options7))));
  D3D12_FEATURE_DATA_D3D12_OPTIONS8 options8 = {};
  EXPECT_TRUE(FAILED(device->CheckFeatureSupport(kD3D12FeatureD3D12Options8, &options8,
                                                 sizeof(options8))));
  EXPECT_EQ(provider->GetHeapFlagCreateNotZeroed(), D3D12_HEAP_FLAG_NONE);
  EXPECT_FALSE(provider->AreUnalignedBlockTexturesSupported());
  // vkd3d 1.2 draws nothing with lines with adjacency.
  EXPECT_FALSE(provider->AreLinesWithAdjacencyDrawn());

  auto yes_no = [](bool value) { return value ? "yes" : "no"; };
  // The report is one message of several lines, so order and wording both count. The enums are
  // cast to int to print as tier numbers.
  std::string report = fmt::format(
      "Direct3D 12 device and OS features:\n"
      "* Max GPU virtual address bits per resource: {}\n"
      "* Non-zeroed heap creation: no\n"
      "* Pixel-shader-specified stencil reference: {}\n"
      "* Programmable sample positions: tier {}\n"
      "* Rasterizer-ordered views: {}\n"
      "* Resource binding: tier 3\n"
      "* Tiled resources: tier {}\n"
      "* Unaligned block-compressed textures: no",
      address.MaxGPUVirtualAddressBitsPerResource,
      yes_no(options.PSSpecifiedStencilRefSupported), int(options2.ProgrammableSamplePositionsTier),
      yes_no(options.ROVsSupported), int(options.TiledResourcesTier));
  EXPECT_EQ(capture_.Count(spdlog::level::info, report, "gpu"), 1);
}

TEST_F(D3D12ProviderTest, QueuePriorityFollowsTheSetting) {
  constexpr char kPrivilege[] = "Failed to enable SeIncreaseBasePriorityPrivilege";
  struct Case {
    const char* priority;
    INT expected;
    // How often the privilege warning is expected; only "2" asks for the privilege.
    int privilege_warnings;
  };
  const Case cases[] = {
      {"0", D3D12_COMMAND_QUEUE_PRIORITY_NORMAL, 0},
      {"1", D3D12_COMMAND_QUEUE_PRIORITY_HIGH, 0},
      // The base-priority privilege never exists here.
      {"2", D3D12_COMMAND_QUEUE_PRIORITY_HIGH, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    capture_.Clear();
    ScopedSetting priority("d3d12_queue_priority", c.priority);
    // Declared after the setting and local to the loop, so it is destroyed first and every case
    // creates its provider anew.
    std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
    ASSERT_NE(provider, nullptr);
    D3D12_COMMAND_QUEUE_DESC desc = provider->GetDirectQueue()->GetDesc();
    EXPECT_EQ(desc.Type, D3D12_COMMAND_LIST_TYPE_DIRECT);
    EXPECT_EQ(desc.Priority, c.expected);
    EXPECT_EQ(desc.Flags, D3D12_COMMAND_QUEUE_FLAG_NONE);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, kPrivilege, "core"), c.privilege_warnings);
    // Falling back from a refused realtime queue has a message of its own. It stays absent even
    // for "2", where the missing privilege alone leads to the high priority.
    EXPECT_EQ(capture_.Count("global realtime priority, falling back"), 0);
  }
}

TEST_F(D3D12ProviderTest, DebugSettingWarnsAndKeepsAPlainFactory) {
  constexpr char kDebugLayer[] = "Failed to enable the Direct3D 12 debug layer";
  constexpr char kDred[] = "Failed to enable DRED - device removal diagnostics will be limited";
  struct Case {
    const char* debug;
    const char* break_on_error;
    // Expected count of each of the two warnings, not their sum.
    int warnings;
  };
  const Case cases[] = {
      {"false", "false", 0},
      {"true", "false", 1},
      // Without a DXGI debug layer the break settings change nothing.
      {"true", "true", 1},
      {"false", "true", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.debug) + " " + c.break_on_error);
    capture_.Clear();
    ScopedSetting debug("d3d12_debug", c.debug);
    ScopedSetting break_on_error("d3d12_break_on_error", c.break_on_error);
    std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, kDebugLayer, "core"), c.warnings);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, kDred, "core"), c.warnings);
    EXPECT_EQ(capture_.Count("DRED (Device Removed Extended Data) enabled"), 0);
    // The factory was made without the debug flag.
    IDXGIFactory3* factory3 = nullptr;
    // GetCreationFlags exists only from IDXGIFactory3 on. A successful QueryInterface adds a
    // reference, which must be released before the provider goes, or the factory would outlive it
    // and fail TearDown.
    ASSERT_EQ(provider->GetDXGIFactory()->QueryInterface(__uuidof(IDXGIFactory3),
                                                         reinterpret_cast<void**>(&factory3)),
              S_OK);
    EXPECT_EQ(factory3->GetCreationFlags(), 0u);
    factory3->Release();
    // No debug layer, so no info queue that a filter would go to.
    ID3D12InfoQueue* info_queue = nullptr;
    EXPECT_EQ(provider->GetDevice()->QueryInterface(__uuidof(ID3D12InfoQueue),
                                                    reinterpret_cast<void**>(&info_queue)),
              E_NOINTERFACE);
    EXPECT_EQ(info_queue, nullptr);
  }
}

TEST_F(D3D12ProviderTest, DestructionReleasesEverythingAndUnloads) {
  std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(IsVkd3dResident());
  // The factory is held by the provider and by the adapter that the device
  // holds.
  IDXGIFactory2* factory = provider->GetDXGIFactory();
  // AddRef returns the new count, so this reads it: one from the provider, one from the adapter,
  // one just added makes 3. The Release below restores 2.
  EXPECT_EQ(factory->AddRef(), 3u);
  EXPECT_EQ(factory->Release(), 2u);
  EXPECT_EQ(GetLiveObjects().factories, 1u);
  EXPECT_EQ(GetLiveObjects().adapters, 1u);
  // The factory pointer is not owned and dangles from here on; only the live counts may be asked.
  provider.reset();
  EXPECT_EQ(GetLiveObjects().factories, 0u);
  EXPECT_EQ(GetLiveObjects().adapters, 0u);
  EXPECT_TRUE(qel::test::Vkd3dUnloaded());
}

// Holding extra references across the destruction shows how many the provider gives up: too few
// would leave the Release calls below above zero, too many would free an object still in use.
TEST_F(D3D12ProviderTest, ProviderHoldsOneReferenceOfEach) {
  std::unique_ptr<D3D12Provider> provider = D3D12Provider::Create();
  ASSERT_NE(provider, nullptr);
  ID3D12CommandQueue* queue = provider->GetDirectQueue();
  ID3D12Device* device = provider->GetDevice();
  IDXGIFactory2* factory = provider->GetDXGIFactory();
  queue->AddRef();
  device->AddRef();
  factory->AddRef();
  // Leaves only what the destruction logs.
  capture_.Clear();
  provider.reset();
  // Our references keep the objects, and so vkd3d, alive.
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "Direct3D 12 libraries freed with 1 DXGI factories and 1 adapters alive",
                           "core"),
            1);
  EXPECT_TRUE(IsVkd3dResident());
  // The provider released its own: ours are the last ones (the queue holds
  // the device, the device its adapter, the adapter the factory).
  EXPECT_EQ(queue->Release(), 0u);
  // The order matters: the queue holds the device, so releasing the device first would return 1,
  // not 0. With the device goes its adapter, and with that the adapter's reference to the factory.
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(GetLiveObjects().adapters, 0u);
  EXPECT_EQ(factory->Release(), 0u);
  // All objects are gone, yet vkd3d is still loaded, because the provider could not unload it
  // while they lived. The short-lived handle below does so, which TearDown relies on.
  EXPECT_EQ(GetLiveObjects().factories, 0u);
  // The next library handle takes vkd3d over and unloads it at its end.
  EXPECT_NE(qel::ui::d3d12::layer::Library::Load(qel::ui::d3d12::layer::Library::Kind::kD3D12),
            nullptr);
}

// Asking for availability creates no provider, so no later destruction would unload vkd3d: the
// query itself must leave it unloaded.
TEST_F(D3D12ProviderTest, ApiAvailabilityLoadsNothingForGood) {
  EXPECT_TRUE(D3D12Provider::IsD3D12APIAvailable());
  EXPECT_TRUE(qel::test::Vkd3dUnloaded());
}

}  // namespace
