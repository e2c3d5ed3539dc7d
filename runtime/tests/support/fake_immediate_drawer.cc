/*
 * Logs each call on an immediate drawer as a short string in one ordered list and copies the
 * vertices, indices and pixels it is given, so a test can check sequence and content later. Begin
 * and End also run the base class versions around the recording.
 */
#include "qel_test/fake_immediate_drawer.h"

namespace qel::test {

std::unique_ptr<ui::ImmediateTexture> FakeImmediateDrawer::CreateTexture(
    std::uint32_t width, std::uint32_t height, ui::ImmediateTextureFilter filter,
    bool is_repeated, const std::uint8_t* data) {
  calls.push_back("texture");
  std::vector<std::uint8_t> pixels;
  // Four bytes per texel, with the product widened to size_t before multiplying. Null data leaves
  // the pixels empty, not zero-filled.
  if (data) pixels.assign(data, data + std::size_t{width} * height * 4);
  return std::make_unique<FakeImmediateTexture>(width, height, filter, is_repeated,
                                                std::move(pixels));
}

void FakeImmediateDrawer::Begin(ui::UIDrawContext& ui_draw_context,
                                float coordinate_space_width, float coordinate_space_height) {
  ImmediateDrawer::Begin(ui_draw_context, coordinate_space_width, coordinate_space_height);
  calls.push_back("begin");
}

void FakeImmediateDrawer::BeginDrawBatch(const ui::ImmediateDrawBatch& batch) {
  calls.push_back("batch");
  batch_vertices.emplace_back(batch.vertices, batch.vertices + batch.vertex_count);
  if (batch.indices) {
    batch_indices.emplace_back(batch.indices, batch.indices + batch.index_count);
  } else {
    // The empty entry keeps batch_indices in step with batch_vertices, so one position describes
    // the same batch in both.
    batch_indices.emplace_back();
  }
}

void FakeImmediateDrawer::Draw(const ui::ImmediateDraw& draw) {
  calls.push_back("draw");
  DrawRecord record{draw, false, 0, 0, 0, 0};
  // A draw that yields no scissor rectangle is still recorded, with drawn set to false.
  record.drawn =
      ScissorToRenderTarget(draw, record.left, record.top, record.width, record.height);
  draws.push_back(record);
}

void FakeImmediateDrawer::EndDrawBatch() { calls.push_back("end_batch"); }

void FakeImmediateDrawer::End() {
  calls.push_back("end");
  ImmediateDrawer::End();
}

void FakeImmediateDrawer::OnLeavePresenter() {
  calls.push_back("leave");
  left_presenter = presenter();
}

void FakeImmediateDrawer::OnEnterPresenter() { calls.push_back("enter"); }

}  // namespace qel::test
