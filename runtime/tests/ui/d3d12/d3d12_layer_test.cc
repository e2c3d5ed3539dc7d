// Our DXGI-like layer over vkd3d: entry tables, adapters over the stand-in
// loader's devices and over lavapipe, devices and library lifetime.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/core/sanitizer_build.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;
using qel::ui::d3d12::layer::GetLiveObjects;
using qel::ui::d3d12::layer::IsVkd3dResident;
using qel::ui::d3d12::layer::Library;

class D3D12LayerTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    qel::test::VulkanEnvironment::Get().EnableValidationForEveryInstance();
    VulkanTest::SetUp();
    dxgi_ = Library::Load(Library::Kind::kDxgi);
    d3d12_ = Library::Load(Library::Kind::kD3D12);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which copes with
    // null handles.
    ASSERT_NE(dxgi_, nullptr);
    ASSERT_NE(d3d12_, nullptr);
    create_factory_ =
        reinterpret_cast<PFN_CREATE_DXGI_FACTORY2>(dxgi_->GetProcAddress("CreateDXGIFactory2"));
    create_device_ =
        reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(d3d12_->GetProcAddress("D3D12CreateDevice"));
    ASSERT_NE(create_factory_, nullptr);
    ASSERT_NE(create_device_, nullptr);
  }

  void TearDown() override {
    // The handles go first, because the counts and the unload check below describe the state after
    // both are freed. Resetting a handle that a test has already dropped does nothing.
    d3d12_.reset();
    dxgi_.reset();
    EXPECT_EQ(GetLiveObjects().factories, 0u);
    EXPECT_EQ(GetLiveObjects().adapters, 0u);
    EXPECT_TRUE(qel::test::Vkd3dUnloaded());
    stand_in_.Reset();
    VulkanTest::TearDown();
  }

  // Gives the caller one reference to release. A failed creation is only recorded by the EXPECT
  // and the pointer returned stays null, which is why callers assert on it before use.
  IDXGIFactory6* CreateFactory(UINT flags = 0) {
    IDXGIFactory6* factory = nullptr;
    EXPECT_EQ(create_factory_(flags, __uuidof(IDXGIFactory6), reinterpret_cast<void**>(&factory)),
              S_OK);
    return factory;
  }

  static std::string Name(IDXGIAdapter1* adapter) {
    DXGI_ADAPTER_DESC1 desc;
    EXPECT_EQ(adapter->GetDesc1(&desc), S_OK);
    std::string name;
    // Each wide character is cut to a char, which keeps ASCII names such as "cpu" intact; the loop
    // relies on the description's terminating zero.
    for (const WCHAR* c = desc.Description; *c; ++c) name.push_back(static_cast<char>(*c));
    return name;
  }

  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  std::unique_ptr<Library> dxgi_;
  std::unique_ptr<Library> d3d12_;
  PFN_CREATE_DXGI_FACTORY2 create_factory_ = nullptr;
  PFN_D3D12_CREATE_DEVICE create_device_ = nullptr;
};

TEST_F(D3D12LayerTest, EntryTablesHoldTheirFunctionsOnly) {
  struct Case {
    Library::Kind kind;
    const char* name;
    bool present;
  };
  // The absent rows include names that belong to the other library, and CreateDXGIFactory, which
  // is the start of a name that is present: a lookup comparing only the beginning would wrongly
  // find it.
  const Case cases[] = {
      {Library::Kind::kDxgi, "CreateDXGIFactory2", true},
      {Library::Kind::kDxgi, "DXGIGetDebugInterface1", true},
      {Library::Kind::kDxgi, "D3D12CreateDevice", false},
      {Library::Kind::kDxgi, "CreateDXGIFactory", false},
      {Library::Kind::kD3D12, "D3D12CreateDevice", true},
      {Library::Kind::kD3D12, "D3D12GetDebugInterface", true},
      {Library::Kind::kD3D12, "D3D12SerializeRootSignature", true},
      {Library::Kind::kD3D12, "CreateDXGIFactory2", false},
      {Library::Kind::kD3D12, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Library& library = c.kind == Library::Kind::kDxgi ? *dxgi_ : *d3d12_;
    EXPECT_EQ(library.GetProcAddress(c.name) != nullptr, c.present);
  }
  // A null name has to be answered with null rather than read.
  EXPECT_EQ(dxgi_->GetProcAddress(nullptr), nullptr);
}

TEST_F(D3D12LayerTest, DebugInterfacesAreAbsent) {
  auto dxgi_debug = reinterpret_cast<PFN_DXGI_GET_DEBUG_INTERFACE1>(
      dxgi_->GetProcAddress("DXGIGetDebugInterface1"));
  auto d3d12_debug = reinterpret_cast<PFN_D3D12_GET_DEBUG_INTERFACE>(
      d3d12_->GetProcAddress("D3D12GetDebugInterface"));
  // Starts as a non-null dummy so that the null check after the call proves the call cleared its
  // output. It is set again before each call because the previous one nulled it.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(dxgi_debug(0, __uuidof(IDXGIInfoQueue), &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(dxgi_debug(0, __uuidof(IDXGIDebug), &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(1);
  // The two libraries refuse with different codes: E_NOTIMPL here, E_NOINTERFACE from the DXGI
  // entry above.
  EXPECT_EQ(d3d12_debug(__uuidof(ID3D12Debug), &object), E_NOTIMPL);
  EXPECT_EQ(object, nullptr);
}

TEST_F(D3D12LayerTest, ListsStandInDevicesInDriverAndPreferenceOrder) {
  // The order is mixed on purpose: the CPU device comes second in driver order but last under both
  // real preferences, so an adapter list that ignored the preference would not match.
  stand_in_.SetDevices({
      StandInPhysicalDevice::Capable("integrated", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU),
      StandInPhysicalDevice::Capable("cpu", VK_PHYSICAL_DEVICE_TYPE_CPU),
      StandInPhysicalDevice::Capable("discrete", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
      StandInPhysicalDevice::Capable("", VK_PHYSICAL_DEVICE_TYPE_OTHER),
  });
  IDXGIFactory6* factory = CreateFactory();
  ASSERT_NE(factory, nullptr);
  // The instance asked for window surfaces on X11.
  std::vector<qel::test::StandInInstanceCreation> instances = stand_in_.instance_creations();
  // One factory makes exactly one instance; the fatal check also guards the reads of instances[0]
  // below.
  ASSERT_EQ(instances.size(), 1u);
  for (const char* extension : {"VK_KHR_surface", "VK_KHR_xlib_surface"}) {
    EXPECT_NE(std::find(instances[0].extensions.begin(), instances[0].extensions.end(),
                        extension),
              instances[0].extensions.end())
        << extension;
  }

  struct Case {
    const char* name;
    // -1: EnumAdapters1.
    int preference;
    // Adapter names expected as the index rises from 0.
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"driver order", -1, {"integrated", "cpu", "discrete", ""}},
      {"unspecified", DXGI_GPU_PREFERENCE_UNSPECIFIED, {"integrated", "cpu", "discrete", ""}},
      {"high performance", DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
       {"discrete", "integrated", "", "cpu"}},
      {"minimum power", DXGI_GPU_PREFERENCE_MINIMUM_POWER, {"integrated", "discrete", "", "cpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    // The loop has no bound of its own and ends at the first result other than S_OK. With four
    // devices, indices 0 to 3 succeed and index 4 must give DXGI_ERROR_NOT_FOUND with a null
    // adapter.
    for (UINT i = 0;; ++i) {
      IDXGIAdapter1* adapter = nullptr;
      // DXGI_GPU_PREFERENCE_UNSPECIFIED is 0, so a negative value is free to select the plain
      // enumeration.
      HRESULT result =
          c.preference < 0
              ? factory->EnumAdapters1(i, &adapter)
              : factory->EnumAdapterByGpuPreference(i, DXGI_GPU_PREFERENCE(c.preference),
                                                    __uuidof(IDXGIAdapter1),
                                                    reinterpret_cast<void**>(&adapter));
      if (result != S_OK) {
        EXPECT_EQ(result, DXGI_ERROR_NOT_FOUND);
        EXPECT_EQ(adapter, nullptr);
        break;
      }
      order.push_back(Name(adapter));
      DXGI_ADAPTER_DESC1 desc;
      ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
      // order.back() is the name just added, so the software flag must be set on the CPU device
      // and clear on the other three.
      EXPECT_EQ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0, order.back() == "cpu");
      // The adapter's parent is its factory.
      IDXGIFactory1* parent = nullptr;
      ASSERT_EQ(adapter->GetParent(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&parent)),
                S_OK);
      // The pointers differ in type, so both are brought to IUnknown before they are compared.
      EXPECT_EQ(static_cast<IUnknown*>(parent), static_cast<IUnknown*>(factory));
      // GetParent added a reference to the factory; keeping it would make the final factory
      // Release return more than 0.
      parent->Release();
      adapter->Release();
    }
    EXPECT_EQ(order, c.order);
  }

  IDXGIAdapter1* warp = nullptr;
  ASSERT_EQ(factory->EnumWarpAdapter(__uuidof(IDXGIAdapter1), reinterpret_cast<void**>(&warp)),
            S_OK);
  // The software adapter is found by its kind, not its place: it is second in driver order.
  EXPECT_EQ(Name(warp), "cpu");
  // LUIDs tell the adapters apart and find them again.
  DXGI_ADAPTER_DESC1 warp_desc;
  // The description is a copy, so its LUID can still be used for the lookup after the adapter is
  // released.
  ASSERT_EQ(warp->GetDesc1(&warp_desc), S_OK);
  warp->Release();
  IDXGIAdapter1* by_luid = nullptr;
  ASSERT_EQ(factory->EnumAdapterByLuid(warp_desc.AdapterLuid, __uuidof(IDXGIAdapter1),
                                       reinterpret_cast<void**>(&by_luid)),
            S_OK);
  EXPECT_EQ(Name(by_luid), "cpu");
  by_luid->Release();
  // Reaching 0 shows that each adapter and parent reference taken above was given back.
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(D3D12LayerTest, FactoryAnswersItsInterfacesAndFeatures) {
  // The debug flag must not stop creation, and GetCreationFlags has to report it back below.
  IDXGIFactory6* factory = CreateFactory(DXGI_CREATE_FACTORY_DEBUG);
  ASSERT_NE(factory, nullptr);
  struct Case {
    const char* name;
    IID iid;
    bool answered;
  };
  // Older factory interfaces are answered by the same object; an adapter or device interface is
  // refused, since a factory is neither.
  const Case cases[] = {
      {"IUnknown", __uuidof(IUnknown), true},
      {"IDXGIFactory", __uuidof(IDXGIFactory), true},
      {"IDXGIFactory2", __uuidof(IDXGIFactory2), true},
      {"IDXGIFactory5", __uuidof(IDXGIFactory5), true},
      {"IDXGIFactory6", __uuidof(IDXGIFactory6), true},
      {"IDXGIAdapter1", __uuidof(IDXGIAdapter1), false},
      {"ID3D12Device", __uuidof(ID3D12Device), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IUnknown* object = nullptr;
    HRESULT result = factory->QueryInterface(c.iid, reinterpret_cast<void**>(&object));
    EXPECT_EQ(result, c.answered ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(object != nullptr, c.answered);
    // A successful query added a reference that has to be returned, or the last Release would not
    // reach 0.
    if (object) object->Release();
  }
  EXPECT_EQ(factory->GetCreationFlags(), DXGI_CREATE_FACTORY_DEBUG);
  // Starts as TRUE so that reading FALSE afterwards proves the call wrote the answer.
  BOOL tearing = TRUE;
  EXPECT_EQ(factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing,
                                         sizeof(tearing)),
            S_OK);
  EXPECT_EQ(tearing, FALSE);
  // A size of 1 does not match the 4 bytes of a BOOL, so the query is refused.
  EXPECT_EQ(factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, 1),
            E_INVALIDARG);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(D3D12LayerTest, CreatesDevicesOnLavapipe) {
  IDXGIFactory6* factory = CreateFactory();
  ASSERT_NE(factory, nullptr);
  IDXGIAdapter1* adapter = nullptr;
  ASSERT_EQ(factory->EnumAdapters1(0, &adapter), S_OK);
  DXGI_ADAPTER_DESC1 desc;
  ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
  // lavapipe renders on the CPU, so its adapter carries the software flag.
  EXPECT_NE(desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE, 0u);

  // A null output only tests.
  EXPECT_TRUE(SUCCEEDED(create_device_(adapter, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                                       nullptr)));
  // Still only the adapter held by this test: the call without an output left nothing alive.
  EXPECT_EQ(GetLiveObjects().adapters, 1u);
  // lavapipe offers feature level 11_0 only.
  ID3D12Device* device = nullptr;
  EXPECT_TRUE(FAILED(create_device_(adapter, D3D_FEATURE_LEVEL_12_0, __uuidof(ID3D12Device),
                                    reinterpret_cast<void**>(&device))));
  EXPECT_EQ(device, nullptr);

  ASSERT_EQ(create_device_(adapter, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                           reinterpret_cast<void**>(&device)),
            S_OK);
  ASSERT_NE(device, nullptr);
  // The LUID ties the device to the adapter it was made from. It is a struct without a comparison
  // operator, so its halves are compared one by one.
  LUID luid = device->GetAdapterLuid();
  EXPECT_EQ(luid.LowPart, desc.AdapterLuid.LowPart);
  EXPECT_EQ(luid.HighPart, desc.AdapterLuid.HighPart);
  // The device keeps its adapter, and the adapter its factory.
  EXPECT_EQ(adapter->Release(), 1u);
  // Release returns the references that remain, here the adapter's one. From this point the test
  // owns neither object, and only the device keeps the chain alive.
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(GetLiveObjects().adapters, 1u);
  EXPECT_EQ(GetLiveObjects().factories, 1u);

  // A null adapter takes the first one.
  ID3D12Device* default_device = nullptr;
  ASSERT_EQ(create_device_(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                           reinterpret_cast<void**>(&default_device)),
            S_OK);
  // The same LUID as the adapter at index 0.
  EXPECT_EQ(default_device->GetAdapterLuid().LowPart, desc.AdapterLuid.LowPart);
  EXPECT_EQ(default_device->Release(), 0u);

  // The last device reference takes the chain down with it: the device lets go of the adapter and
  // the adapter of the factory, so both counts fall to 0.
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(GetLiveObjects().adapters, 0u);
  EXPECT_EQ(GetLiveObjects().factories, 0u);
}

TEST_F(D3D12LayerTest, VideoMemoryInfoNeedsTheMemoryBudgetExtension) {
  // lavapipe has no VK_EXT_memory_budget: the adapter refuses to guess.
  IDXGIFactory6* factory = CreateFactory();
  ASSERT_NE(factory, nullptr);
  IDXGIAdapter3* adapter = nullptr;
  ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_UNSPECIFIED,
                                                __uuidof(IDXGIAdapter3),
                                                reinterpret_cast<void**>(&adapter)),
            S_OK);
  DXGI_QUERY_VIDEO_MEMORY_INFO info = {};
  // Refusal is the expected result here, rather than S_OK with invented numbers.
  EXPECT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info),
            DXGI_ERROR_UNSUPPORTED);
  adapter->Release();
  factory->Release();

  // With the extension (the stand-in lists it and answers the budget).
  qel::test::StandInRealDeviceOverrides overrides;
  overrides.extra_extensions = {"VK_EXT_memory_budget"};
  // 1536 << 20 is 1,610,612,736 bytes (1536 MiB) of budget, and 300 << 20 is 314,572,800 bytes in
  // use. The query below must return both unchanged.
  overrides.heap_budgets = std::vector<VkDeviceSize>{VkDeviceSize(1536) << 20};
  overrides.heap_usages = {VkDeviceSize(300) << 20};
  stand_in_.SetRealDeviceOverrides(overrides);
  // A new factory, because the first one was made and released before the overrides were in place.
  factory = CreateFactory();
  ASSERT_NE(factory, nullptr);
  ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_UNSPECIFIED,
                                                __uuidof(IDXGIAdapter3),
                                                reinterpret_cast<void**>(&adapter)),
            S_OK);
  // lavapipe's one heap is device-local: all of it is local.
  ASSERT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info), S_OK);
  EXPECT_EQ(info.Budget, std::uint64_t(1536) << 20);
  EXPECT_EQ(info.CurrentUsage, std::uint64_t(300) << 20);
  // info still holds the local group's numbers, so the zeros below prove that this call overwrote
  // them.
  ASSERT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &info), S_OK);
  EXPECT_EQ(info.Budget, 0u);
  EXPECT_EQ(info.CurrentUsage, 0u);
  // Node 1, an unknown group and no output are refused.
  EXPECT_EQ(adapter->QueryVideoMemoryInfo(1, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info),
            E_INVALIDARG);
  EXPECT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP(2), &info), E_INVALIDARG);
  EXPECT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, nullptr),
            E_INVALIDARG);
  adapter->Release();
  factory->Release();
}

// A compiler whose bytecode is the target's name.
int target_echo_calls = 0;
// Returning the target as bytecode lets the test see that D3DCompile passed the argument through
// unchanged. The call count is a global because a plain function pointer cannot carry state.
HRESULT WINAPI TargetEchoingCompiler(const void*, SIZE_T, const char*, const D3D_SHADER_MACRO*,
                                     ID3DInclude*, const char*, const char* target, UINT, UINT,
                                     ID3DBlob** out, ID3DBlob**) {
  ++target_echo_calls;
  const std::size_t length = std::strlen(target);
  // The blob gets the characters without a terminating zero, 6 bytes for "vs_5_0", so readers must
  // go by its size.
  if (FAILED(qel::ui::d3d12::layer::D3DCreateBlob(length, out))) return E_OUTOFMEMORY;
  std::memcpy((*out)->GetBufferPointer(), target, length);
  return S_OK;
}

// Goes through three states in order: no compiler, a replacement, and none again.
TEST_F(D3D12LayerTest, ShaderCompilerIsReplaceableAndAbsentByDefault) {
  using qel::ui::d3d12::layer::D3DCompile;
  using qel::ui::d3d12::layer::D3DCreateBlob;
  using qel::ui::d3d12::layer::SetShaderCompiler;
  const char source[] = "float4 main() : SV_Target { return 1; }";
  // A non-null dummy, so that the null check below shows a failed compile clears its code output.
  ID3DBlob* code = reinterpret_cast<ID3DBlob*>(1);
  ID3DBlob* errors = nullptr;
  EXPECT_EQ(D3DCompile(source, sizeof(source) - 1, "name", nullptr, nullptr, "main", "ps_5_0", 0,
                       0, &code, &errors),
            E_FAIL);
  EXPECT_EQ(code, nullptr);
  ASSERT_NE(errors, nullptr);
  // The string is built from the blob's size, so a stray terminating zero in the message would
  // make the comparison fail.
  EXPECT_EQ(std::string(static_cast<const char*>(errors->GetBufferPointer()),
                        errors->GetBufferSize()),
            "HLSL compiler not available on this host");
  EXPECT_EQ(errors->Release(), 0u);
  // Without an error output it still fails.
  EXPECT_EQ(D3DCompile(source, sizeof(source) - 1, nullptr, nullptr, nullptr, "main", "ps_5_0",
                       0, 0, &code, nullptr),
            E_FAIL);

  const PFN_D3D_COMPILE replacement = &TargetEchoingCompiler;
  // Cleared here so that repeated runs in one process count from 0.
  target_echo_calls = 0;
  // SetShaderCompiler returns the compiler it replaces: null now, and the replacement when it is
  // taken out below.
  EXPECT_EQ(SetShaderCompiler(replacement), nullptr);
  ASSERT_EQ(D3DCompile(source, sizeof(source) - 1, nullptr, nullptr, nullptr, "main", "vs_5_0", 0,
                       0, &code, nullptr),
            S_OK);
  EXPECT_EQ(target_echo_calls, 1);
  EXPECT_EQ(std::string(static_cast<const char*>(code->GetBufferPointer()),
                        code->GetBufferSize()),
            "vs_5_0");
  // A blob answers IUnknown and ID3D10Blob, nothing else.
  IUnknown* unknown = nullptr;
  ASSERT_EQ(code->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
  ID3D12Device* not_a_device = nullptr;
  EXPECT_EQ(code->QueryInterface(__uuidof(ID3D12Device), reinterpret_cast<void**>(&not_a_device)),
            E_NOINTERFACE);
  EXPECT_EQ(code->Release(), 0u);
  // Taking the replacement out also keeps it from staying installed for later tests in the
  // process.
  EXPECT_EQ(SetShaderCompiler(nullptr), replacement);
  EXPECT_EQ(D3DCompile(source, sizeof(source) - 1, nullptr, nullptr, nullptr, "main", "vs_5_0", 0,
                       0, &code, nullptr),
            E_FAIL);

  // Blobs of any size, zero included.
  for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(65536)}) {
    SCOPED_TRACE(size);
    ID3DBlob* blob = nullptr;
    ASSERT_EQ(D3DCreateBlob(size, &blob), S_OK);
    EXPECT_EQ(blob->GetBufferSize(), size);
    // Even a blob of size 0 must give a non-null pointer.
    EXPECT_NE(blob->GetBufferPointer(), nullptr);
    EXPECT_EQ(blob->Release(), 0u);
  }
  EXPECT_EQ(D3DCreateBlob(4, nullptr), E_POINTER);
}

TEST_F(D3D12LayerTest, RootSignaturesSerializeThroughVkd3d) {
  auto serialize = reinterpret_cast<PFN_D3D12_SERIALIZE_ROOT_SIGNATURE>(
      d3d12_->GetProcAddress("D3D12SerializeRootSignature"));
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // One parameter of four 32-bit constants is enough for a root signature that is not empty.
  parameter.Constants.Num32BitValues = 4;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = 1;
  desc.pParameters = &parameter;
  ID3DBlob* blob = nullptr;
  ID3DBlob* error = nullptr;
  ASSERT_EQ(serialize(&desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &error), S_OK);
  ASSERT_NE(blob, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(blob->GetBufferPointer());
  // Has to come before the next check, which reads four bytes whatever the size.
  ASSERT_GE(blob->GetBufferSize(), 4u);
  // "DXBC" is the tag that opens the container of a serialized root signature.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 4), "DXBC");
  blob->Release();
  // A successful call may leave the error blob null.
  if (error) error->Release();
}

TEST_F(D3D12LayerTest, LibrariesStayLoadedWhileObjectsLive) {
  // Capturing has to start before the handles are freed, because freeing them writes the line that
  // is counted below.
  qel::test::LogCapture capture;
  IDXGIFactory6* factory = CreateFactory();
  ASSERT_NE(factory, nullptr);
  // Both handles go while the factory still holds its reference, the case in which the libraries
  // must stay loaded.
  d3d12_.reset();
  dxgi_.reset();
  // Unloading would pull vkd3d's code from under the factory.
  EXPECT_EQ(capture.Count(spdlog::level::err,
                          "Direct3D 12 libraries freed with 1 DXGI factories and 0 adapters alive",
                          "core"),
            1);
  EXPECT_TRUE(IsVkd3dResident());
  // Works only because vkd3d is still mapped, and it leaves no live object, so the next handle can
  // unload the libraries.
  EXPECT_EQ(factory->Release(), 0u);
  // The next handles take the libraries over and unload them at the end.
  dxgi_ = Library::Load(Library::Kind::kDxgi);
  ASSERT_NE(dxgi_, nullptr);
  dxgi_.reset();
  EXPECT_TRUE(qel::test::Vkd3dUnloaded());
}

TEST_F(D3D12LayerTest, FailedInstanceCreationIsReported) {
  // Makes vkd3d's own instance creation fail, so the factory call has to pass on a failure from
  // deep below it.
  stand_in_.InjectResult("vkCreateInstance", 1, VK_ERROR_INITIALIZATION_FAILED);
  qel::test::LogCapture capture;
  // Starts non-null to show that a failed creation clears the output.
  IDXGIFactory2* factory = reinterpret_cast<IDXGIFactory2*>(1);
  EXPECT_TRUE(FAILED(create_factory_(0, __uuidof(IDXGIFactory2),
                                     reinterpret_cast<void**>(&factory))));
  EXPECT_EQ(factory, nullptr);
  // Exactly one error line: the failure is neither silent nor logged twice.
  EXPECT_EQ(capture.Count(spdlog::level::err, "Failed to create a vkd3d instance", "core"), 1);
}

// Where the process mapped a library of this soname from (the file the
// soname's link names, such as libvkd3d.so.1.x.y); empty when it is not
// mapped.
std::string MappedPath(const std::string& file_name) {
  // Linux lists a process's mappings here one per line, with the file's path last.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The fields before the path hold no slash, so the first one starts the path. Anonymous
    // mappings and entries such as [heap] have none and are skipped.
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // rfind at position 0 is a prefix test, so libvkd3d.so.1 also matches libvkd3d.so.1.x.y. A
    // library has several mappings; the first one found is enough.
    if (std::filesystem::path(path).filename().string().rfind(file_name, 0) == 0) return path;
  }
  return {};
}

TEST_F(D3D12LayerTest, LoadsBySonameFromTheSystemSearchOnly) {
  // Frees what SetUp loaded, since a library that is still resident would be reused without a
  // search.
  d3d12_.reset();
  dxgi_.reset();
#if defined(QEL_ADDRESS_SANITIZER) || defined(QEL_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizer builds keep vkd3d loaded since the set-up's load, so no "
                  "later load searches for it";
#endif
  // The precondition of the whole test: with vkd3d still resident, the load below would pass
  // without looking at any folder.
  ASSERT_FALSE(IsVkd3dResident());
  // Decoys in the current folder would break the load if they were taken.
  qel::test::TempDir folder;
  folder.WriteFile(qel::ui::d3d12::layer::kVkd3dLibraryName, "not a library");
  folder.WriteFile(qel::ui::d3d12::layer::kVulkanLoaderName, "not a library");
  // The current folder belongs to the whole process. It is put back straight after the load and
  // before the next fatal check, so a failed load cannot leave later tests inside the temporary
  // folder.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  dxgi_ = Library::Load(Library::Kind::kDxgi);
  std::filesystem::current_path(previous);
  ASSERT_NE(dxgi_, nullptr);
  std::string vkd3d = MappedPath(qel::ui::d3d12::layer::kVkd3dLibraryName);
  ASSERT_FALSE(vkd3d.empty());
  // The path must not begin with the temporary folder: rfind at position 0 gives npos when the
  // prefix is absent.
  EXPECT_EQ(vkd3d.rfind(folder.path().string(), 0), std::string::npos) << vkd3d;
  EXPECT_NE(vkd3d.find("/lib"), std::string::npos) << vkd3d;
}

}  // namespace
