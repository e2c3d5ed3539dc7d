// The layer's swap chain on vkd3d and lavapipe, into an X window of an Xvfb
// the test starts: what the window shows after Present, resizing, buffer
// rotation and the frame latency object.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "d3d12_test_fixture.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel_test/xvfb.h"

namespace {

// Tests open a window on a private X server, ask the DXGI factory for a swap chain on it, and
// check the window's pixels or what the calls return. In the pixel tests, DrawHalves paints the
// current back buffer, Present hands it over, ReadWindow polls until the picture settles, and
// Filled compares rectangles with the expected colours. The fixture holds the server, the
// connection, the window and a render target view heap that these steps share. OpenWindow must
// come before CreateSwapChain, and a test releases the swap chains it gets before TearDown
// destroys the window.
constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlack = 0x000000;

class D3D12SwapChainTest : public qel::test::D3D12Test {
 protected:
  // A fatal failure inside the base SetUp only returns from that function, so it has to be looked
  // for here before device() is used. A missing Xvfb skips the test, while one that is present but
  // does not run fails it.
  void SetUp() override {
    D3D12Test::SetUp();
    if (HasFatalFailure()) return;
    xvfb_.emplace();
    if (xvfb_->missing()) GTEST_SKIP() << xvfb_->error();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
    display_ = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(display_, nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    // One descriptor is enough: DrawHalves overwrites it for the buffer at hand, and D3D12 reads a
    // render target descriptor when the clear is recorded, not when it executes.
    heap_desc.NumDescriptors = 1;
    ASSERT_EQ(device()->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&rtv_heap_)),
              S_OK);
  }

  // Runs after a SetUp that stopped early too, so each resource is checked before it is given up.
  // The window goes before the connection it was made on.
  void TearDown() override {
    if (rtv_heap_) rtv_heap_->Release();
    if (display_) {
      if (window_) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
    // The server must outlive the connection: Xlib ends the process when it finds its server gone.
    xvfb_.reset();
    D3D12Test::TearDown();
  }

  // Call once per test, as window_ keeps a single window. The grey background is what the server
  // paints before anything is presented, and ReadWindow takes that colour to mean that no frame
  // has arrived.
  void OpenWindow(std::uint32_t width, std::uint32_t height) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0,
                                  0, 0x808080);
    XMapWindow(display_, window_);
    // Waits until the server has handled the requests, so the window exists and is mapped before a
    // swap chain is made for it.
    XSync(display_, False);
  }

  void ResizeWindow(std::uint32_t width, std::uint32_t height) {
    XResizeWindow(display_, window_, width, height);
    XSync(display_, False);
  }

  // The caller owns the one reference returned. Failures are recorded with EXPECT, because ASSERT
  // cannot be used in a function that returns a value; callers therefore have to check for null.
  IDXGISwapChain3* CreateSwapChain(std::uint32_t width, std::uint32_t height,
                                   DXGI_SCALING scaling, UINT flags = 0) {
    DXGI_SWAP_CHAIN_DESC1 desc = {};
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // FollowsTheWindowAndResizesBuffers depends on this count: it expects the indices 0, 1, 2, 0
    // and a refusal of buffer 3.
    desc.BufferCount = 3;
    desc.Scaling = scaling;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    desc.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
    desc.Flags = flags;
    IDXGISwapChain1* swap_chain1 = nullptr;
    EXPECT_EQ(provider_->GetDXGIFactory()->CreateSwapChainForXlibWindow(
                  queue(), display_, window_, &desc, &swap_chain1),
              S_OK);
    if (!swap_chain1) return nullptr;
    IDXGISwapChain3* swap_chain = nullptr;
    EXPECT_EQ(swap_chain1->QueryInterface(__uuidof(IDXGISwapChain3),
                                          reinterpret_cast<void**>(&swap_chain)),
              S_OK);
    // QueryInterface added a reference of its own, so this one is dropped whether or not the query
    // succeeded.
    swap_chain1->Release();
    return swap_chain;
  }

  // The current back buffer: left half red, right half green.
  void DrawHalves(IDXGISwapChain3* swap_chain) {
    ID3D12Resource* buffer = nullptr;
    ASSERT_EQ(swap_chain->GetBuffer(swap_chain->GetCurrentBackBufferIndex(),
                                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&buffer)),
              S_OK);
    // The size comes from the buffer, not from the window, so the halves stay right after
    // ResizeBuffers and when the two sizes differ. A width of 64 gives red columns 0 to 31 and
    // green columns 32 to 63.
    D3D12_RESOURCE_DESC desc = buffer->GetDesc();
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap_->GetCPUDescriptorHandleForHeapStart();
    device()->CreateRenderTargetView(buffer, nullptr, rtv);
    RunCommands([&](ID3D12GraphicsCommandList* list) {
      D3D12_RESOURCE_BARRIER barrier = {};
      barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barrier.Transition.pResource = buffer;
      barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_PRESENT;
      barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_RENDER_TARGET;
      list->ResourceBarrier(1, &barrier);
      const LONG half = static_cast<LONG>(desc.Width / 2);
      const D3D12_RECT left = {0, 0, half, static_cast<LONG>(desc.Height)};
      const D3D12_RECT right = {half, 0, static_cast<LONG>(desc.Width),
                                static_cast<LONG>(desc.Height)};
      const float red[4] = {1, 0, 0, 1};
      const float green[4] = {0, 1, 0, 1};
      list->ClearRenderTargetView(rtv, red, 1, &left);
      list->ClearRenderTargetView(rtv, green, 1, &right);
      // The same barrier reversed: the buffer has to be back in the PRESENT state before it is
      // presented.
      std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
      list->ResourceBarrier(1, &barrier);
    });
    // GetBuffer added a reference, and ResizeBuffers fails while one is still held.
    buffer->Release();
  }

  // The window's pixels once they stop changing and show no grey
  // background colour any more.
  std::optional<qel::test::XvfbDisplay::WindowPixels> ReadWindow() {
    std::optional<qel::test::XvfbDisplay::WindowPixels> last;
    // At most 100 reads with 20 ms between them, so about two seconds plus the reads themselves.
    // After that the last read is returned as it is, possibly empty or still grey, and the
    // caller's checks report it.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto pixels = xvfb_->ReadWindowPixels(window_);
      // Two successive reads must match. Testing only the top left pixel for grey is enough, since
      // the red half covers that corner in every picture drawn here. A failed read empties last,
      // so two more good reads are then needed.
      if (pixels && last && pixels->pixels == last->pixels &&
          pixels->At(0, 0) != 0x808080) {
        return pixels;
      }
      last = pixels;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

  std::optional<qel::test::XvfbDisplay> xvfb_;
  Display* display_ = nullptr;
  Window window_ = 0;
  ID3D12DescriptorHeap* rtv_heap_ = nullptr;
};

// Whether every pixel of the rectangle is the colour (within 2 per channel).
::testing::AssertionResult Filled(const qel::test::XvfbDisplay::WindowPixels& pixels, int x,
                                  int y, int width, int height, std::uint32_t colour) {
  // Stops at the first pixel that differs. A rectangle with no width or height passes without
  // looking at anything.
  for (int py = y; py < y + height; ++py) {
    for (int px = x; px < x + width; ++px) {
      std::uint32_t actual = pixels.At(px, py);
      // The shifts pick blue, green and red out of 0xRRGGBB; higher bits are ignored. For
      // 0xFF0000, 0xFD0202 passes and 0xFC0000 does not.
      for (int shift : {0, 8, 16}) {
        int a = (actual >> shift) & 0xFF;
        int e = (colour >> shift) & 0xFF;
        if (a - e > 2 || e - a > 2) {
          return ::testing::AssertionFailure()
                 << "pixel (" << px << ", " << py << ") is 0x" << std::hex << actual
                 << ", expected 0x" << colour;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The window stays 64 x 48 while the buffer size and scaling vary. The cases share that window, so
// each swap chain is released before the next one is created.
TEST_F(D3D12SwapChainTest, PresentShowsTheBackBufferScaledAsDescribed) {
  struct Case {
    const char* name;
    std::uint32_t buffer_width, buffer_height;
    DXGI_SCALING scaling;
    // Columns of the 64 x 48 window: red up to red_end, green up to
    // green_end, black after; rows below rows are black.
    int red_end, green_end, rows;
  };
  // With 1:1 scaling the buffer sits at the top left: 32 x 24 gives red columns 0 to 15, green 16
  // to 31 and black elsewhere. At 128 x 96 the red half alone is 64 columns wide and fills the
  // window, so green_end equals red_end. Stretching puts the seam at column 32 for either buffer
  // size.
  const Case kCases[] = {
      {"same size", 64, 48, DXGI_SCALING_NONE, 32, 64, 48},
      {"smaller 1:1", 32, 24, DXGI_SCALING_NONE, 16, 32, 24},
      {"smaller stretched", 32, 24, DXGI_SCALING_STRETCH, 32, 64, 48},
      {"larger stretched", 128, 96, DXGI_SCALING_STRETCH, 32, 64, 48},
      {"larger 1:1 cropped", 128, 96, DXGI_SCALING_NONE, 64, 64, 48},
  };
  OpenWindow(64, 48);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IDXGISwapChain3* swap_chain = CreateSwapChain(c.buffer_width, c.buffer_height, c.scaling);
    ASSERT_NE(swap_chain, nullptr);
    DrawHalves(swap_chain);
    ASSERT_EQ(swap_chain->Present(1, 0), S_OK);
    auto pixels = ReadWindow();
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->width, 64);
    ASSERT_EQ(pixels->height, 48);
    // Away from the blended seams of a stretch.
    EXPECT_TRUE(Filled(*pixels, 0, 0, c.red_end - 2, c.rows - 1, kRed));
    // The cropped case shows no green, and its width would come out as -2. With 32 and 64, columns
    // 34 to 63 are checked.
    if (c.green_end > c.red_end) {
      EXPECT_TRUE(Filled(*pixels, c.red_end + 2, 0, c.green_end - c.red_end - 2, c.rows - 1,
                         kGreen));
    }
    // The black areas need no margin, because they occur only with unscaled buffers, whose edges
    // are sharp.
    if (c.green_end < 64) {
      EXPECT_TRUE(Filled(*pixels, c.green_end, 0, 64 - c.green_end, 48, kBlack));
    }
    if (c.rows < 48) {
      EXPECT_TRUE(Filled(*pixels, 0, c.rows, 64, 48 - c.rows, kBlack));
    }
    swap_chain->Release();
  }
}

// The steps build on each other: rotation, the window growing alone, the refused and the accepted
// resize, then a frame at the new size.
TEST_F(D3D12SwapChainTest, FollowsTheWindowAndResizesBuffers) {
  OpenWindow(64, 48);
  IDXGISwapChain3* swap_chain = CreateSwapChain(64, 48, DXGI_SCALING_STRETCH);
  ASSERT_NE(swap_chain, nullptr);

  // Buffers rotate with each present; the description stays.
  for (UINT expected : {0u, 1u, 2u, 0u}) {
    EXPECT_EQ(swap_chain->GetCurrentBackBufferIndex(), expected);
    DrawHalves(swap_chain);
    ASSERT_EQ(swap_chain->Present(0, DXGI_PRESENT_RESTART), S_OK);
  }
  // Starting at 7 shows that GetLastPresent really writes both values, since the last present used
  // 0 and DXGI_PRESENT_RESTART.
  UINT interval = 7, flags = 7;
  ASSERT_TRUE(qel::ui::d3d12::layer::GetLastPresent(swap_chain, &interval, &flags));
  EXPECT_EQ(interval, 0u);
  EXPECT_EQ(flags, DXGI_PRESENT_RESTART);
  // A queue is not a swap chain, so there is no present to report.
  EXPECT_FALSE(qel::ui::d3d12::layer::GetLastPresent(queue(), &interval, &flags));

  // The window grows before the buffers do: the old buffers stretch to it.
  ResizeWindow(96, 40);
  for (int i = 0; i < 2; ++i) {
    DrawHalves(swap_chain);
    ASSERT_EQ(swap_chain->Present(1, 0), S_OK);
  }
  auto pixels = ReadWindow();
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->width, 96);
  // The seam of the 96 columns is at 48. Columns 46 to 49 and the last row are left out, as
  // stretching may blend them.
  EXPECT_TRUE(Filled(*pixels, 0, 0, 46, 39, kRed));
  EXPECT_TRUE(Filled(*pixels, 50, 0, 46, 39, kGreen));

  // A referenced buffer keeps the size; released, the buffers take it.
  ID3D12Resource* held = nullptr;
  ASSERT_EQ(swap_chain->GetBuffer(1, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&held)),
            S_OK);
  // A count of 0 and DXGI_FORMAT_UNKNOWN keep the present buffer count and format.
  EXPECT_EQ(swap_chain->ResizeBuffers(0, 96, 40, DXGI_FORMAT_UNKNOWN, 0),
            DXGI_ERROR_INVALID_CALL);
  held->Release();
  EXPECT_EQ(swap_chain->ResizeBuffers(0, 96, 40, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  DXGI_SWAP_CHAIN_DESC1 desc;
  ASSERT_EQ(swap_chain->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.Width, 96u);
  EXPECT_EQ(desc.Height, 40u);
  EXPECT_EQ(desc.BufferCount, 3u);
  EXPECT_EQ(desc.Scaling, DXGI_SCALING_STRETCH);
  // Six presents went round the three buffers twice, so the index stood at 0 before the resize as
  // well.
  EXPECT_EQ(swap_chain->GetCurrentBackBufferIndex(), 0u);
  ASSERT_EQ(swap_chain->GetBuffer(0, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&held)),
            S_OK);
  EXPECT_EQ(held->GetDesc().Width, 96u);
  EXPECT_EQ(held->GetDesc().Height, 40u);
  held->Release();
  EXPECT_EQ(swap_chain->GetBuffer(3, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&held)),
            DXGI_ERROR_INVALID_CALL);
  DrawHalves(swap_chain);
  ASSERT_EQ(swap_chain->Present(1, 0), S_OK);
  pixels = ReadWindow();
  ASSERT_TRUE(pixels);
  // Buffer and window now have the same size, so nothing is scaled and all 40 rows are checked,
  // with only column 47 left out.
  EXPECT_TRUE(Filled(*pixels, 0, 0, 47, 40, kRed));
  EXPECT_TRUE(Filled(*pixels, 48, 0, 48, 40, kGreen));
  swap_chain->Release();
}

// The waitable object behaves as a counter: a finished present adds one and a successful wait
// takes one. Without the creation flag there is no such object, and the latency cannot be set.
TEST_F(D3D12SwapChainTest, FrameLatencyObjectCountsFinishedPresents) {
  OpenWindow(32, 32);
  IDXGISwapChain3* plain = CreateSwapChain(32, 32, DXGI_SCALING_NONE);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->GetFrameLatencyWaitableObject(), nullptr);
  EXPECT_EQ(plain->SetMaximumFrameLatency(1), DXGI_ERROR_INVALID_CALL);
  plain->Release();

  IDXGISwapChain3* swap_chain = CreateSwapChain(32, 32, DXGI_SCALING_NONE,
                                                DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT);
  ASSERT_NE(swap_chain, nullptr);
  auto* waitable = static_cast<qel::thread::WaitHandle*>(swap_chain->GetFrameLatencyWaitableObject());
  ASSERT_NE(waitable, nullptr);
  // Counts by taking: it waits with no timeout until a wait fails, which leaves the object empty.
  // Each step below therefore starts from zero, and its number covers that step alone.
  auto available = [&] {
    int count = 0;
    while (qel::thread::Wait(waitable, false, std::chrono::milliseconds(0)) ==
           qel::thread::WaitResult::kSuccess) {
      ++count;
    }
    return count;
  };
  struct Step {
    const char* name;
    UINT set_latency;  // 0: none
    int presents;
    int expected_available;
  };
  // Raising the latency from 1 to 3 adds the difference, 2, at once. Lowering it from 3 to 1
  // cannot take back counts already used up, so the next two presents add nothing and only the
  // third of three shows. The order of the steps matters, as each starts from the latency the one
  // before left.
  const Step kSteps[] = {
      {"initial latency 1", 0, 0, 1},
      {"two presents", 0, 2, 2},
      {"raised to 3", 3, 0, 2},
      {"lowered to 1 swallows two presents", 1, 3, 1},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.set_latency) {
      EXPECT_EQ(swap_chain->SetMaximumFrameLatency(step.set_latency), S_OK);
    }
    for (int i = 0; i < step.presents; ++i) ASSERT_EQ(swap_chain->Present(1, 0), S_OK);
    EXPECT_EQ(available(), step.expected_available);
  }
  EXPECT_EQ(swap_chain->SetMaximumFrameLatency(0), DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(swap_chain->SetMaximumFrameLatency(17), DXGI_ERROR_INVALID_CALL);
  swap_chain->Release();
}

// Each case spoils one field of a copy of the same description, so a refusal points to that field.
TEST_F(D3D12SwapChainTest, RefusesDescriptionsItCannotShow) {
  OpenWindow(32, 32);
  DXGI_SWAP_CHAIN_DESC1 good = {};
  good.Width = 32;
  good.Height = 32;
  good.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  good.SampleDesc.Count = 1;
  good.BufferCount = 3;
  good.Scaling = DXGI_SCALING_NONE;
  good.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  struct Case {
    const char* name;
    void (*mutate)(DXGI_SWAP_CHAIN_DESC1&);
  };
  // 16385 is one more than the largest width of a D3D12 2D texture. A zero height is refused too,
  // not replaced by the window's height.
  const Case kCases[] = {
      {"format", [](DXGI_SWAP_CHAIN_DESC1& d) { d.Format = DXGI_FORMAT_R8G8B8A8_UNORM; }},
      {"one buffer", [](DXGI_SWAP_CHAIN_DESC1& d) { d.BufferCount = 1; }},
      {"samples", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SampleDesc.Count = 4; }},
      {"blit model", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD; }},
      {"aspect scaling",
       [](DXGI_SWAP_CHAIN_DESC1& d) { d.Scaling = DXGI_SCALING_ASPECT_RATIO_STRETCH; }},
      {"too wide", [](DXGI_SWAP_CHAIN_DESC1& d) { d.Width = 16385; }},
      {"no height", [](DXGI_SWAP_CHAIN_DESC1& d) { d.Height = 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DXGI_SWAP_CHAIN_DESC1 desc = good;
    c.mutate(desc);
    // A marker that is never dereferenced: it shows that a refused call sets the output to null
    // instead of leaving it alone.
    IDXGISwapChain1* swap_chain = reinterpret_cast<IDXGISwapChain1*>(1);
    EXPECT_EQ(provider_->GetDXGIFactory()->CreateSwapChainForXlibWindow(queue(), display_,
                                                                        window_, &desc,
                                                                        &swap_chain),
              E_INVALIDARG);
    EXPECT_EQ(swap_chain, nullptr);
  }
  IDXGISwapChain1* swap_chain = nullptr;
  // The description is the unspoiled one here, so the null queue is what gets refused.
  EXPECT_EQ(provider_->GetDXGIFactory()->CreateSwapChainForXlibWindow(nullptr, display_, window_,
                                                                      &good, &swap_chain),
            E_INVALIDARG);
  EXPECT_EQ(provider_->GetDXGIFactory()->MakeWindowAssociation(window_, DXGI_MWA_NO_ALT_ENTER),
            S_OK);
}

}  // namespace
