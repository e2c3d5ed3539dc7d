#pragma once

// An immediate drawer that records what UI code asks of it: textures, the
// calls of each pass in order, and the pixel rectangle every draw is clipped
// to. UI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/ui/immediate_drawer.h"

namespace qel::test {

class FakeImmediateTexture : public ui::ImmediateTexture {
 public:
  FakeImmediateTexture(std::uint32_t width, std::uint32_t height,
                       ui::ImmediateTextureFilter texture_filter, bool repeated,
                       std::vector<std::uint8_t> texture_pixels)
      : ImmediateTexture(width, height),
        filter(texture_filter),
        is_repeated(repeated),
        pixels(std::move(texture_pixels)) {}

  const ui::ImmediateTextureFilter filter;
  const bool is_repeated;
  const std::vector<std::uint8_t> pixels;
};

class FakeImmediateDrawer : public ui::ImmediateDrawer {
 public:
  struct DrawRecord {
    ui::ImmediateDraw draw;
    // ScissorToRenderTarget's answer; a false one means the draw was skipped.
    bool drawn;
    std::uint32_t left, top, width, height;
  };

  explicit FakeImmediateDrawer(ui::Presenter* presenter = nullptr)
      : ImmediateDrawer(presenter) {}

  std::unique_ptr<ui::ImmediateTexture> CreateTexture(std::uint32_t width, std::uint32_t height,
                                                      ui::ImmediateTextureFilter filter,
                                                      bool is_repeated,
                                                      const std::uint8_t* data) override;
  void Begin(ui::UIDrawContext& ui_draw_context, float coordinate_space_width,
             float coordinate_space_height) override;
  void BeginDrawBatch(const ui::ImmediateDrawBatch& batch) override;
  void Draw(const ui::ImmediateDraw& draw) override;
  void EndDrawBatch() override;
  void End() override;

  // Calls in order: "begin", "batch", "draw", "end_batch", "end", "leave",
  // "enter", "texture".
  std::vector<std::string> calls;
  std::vector<DrawRecord> draws;
  // Vertex and index counts copied per batch.
  std::vector<std::vector<ui::ImmediateVertex>> batch_vertices;
  std::vector<std::vector<std::uint16_t>> batch_indices;
  // The presenter while OnLeavePresenter ran.
  ui::Presenter* left_presenter = nullptr;

  using ImmediateDrawer::coordinate_space_height;
  using ImmediateDrawer::coordinate_space_width;
  using ImmediateDrawer::ScissorToRenderTarget;
  using ImmediateDrawer::ui_draw_context;

 protected:
  void OnLeavePresenter() override;
  void OnEnterPresenter() override;
};

}  // namespace qel::test
