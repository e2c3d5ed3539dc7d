#pragma once

// The backend-neutral 2D drawer of textured triangles and lines that UI code
// (the ImGui drawer) draws with into the presenter's render target during a
// UI draw pass. The host graphics providers implement it and make one per
// window; the application attaches it to the window's presenter.
//
// Calling order within one pass: Begin, then per batch BeginDrawBatch, any
// number of Draw, EndDrawBatch, and finally End. Textures are made and
// destroyed outside passes too; a texture outlives passes, and destroying it
// releases its resources once the GPU no longer uses them. UI thread only.

#include <cstdint>
#include <memory>

namespace qel::ui {

class Presenter;
class UIDrawContext;

enum class ImmediateTextureFilter : std::uint32_t {
  kNearest = 0,
  kLinear = 1,
};

class ImmediateTexture {
 public:
  virtual ~ImmediateTexture() = default;
  ImmediateTexture(const ImmediateTexture&) = delete;
  ImmediateTexture& operator=(const ImmediateTexture&) = delete;

  // In texels.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 protected:
  ImmediateTexture(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

// One vertex, laid out as Dear ImGui's vertex so that its arrays pass
// through unchanged.
struct ImmediateVertex {
  float x, y;  // in the coordinate space of the current Begin
  float u, v;
  // Red in bits 0-7 up to alpha in bits 24-31 (bytes R, G, B, A in memory on
  // this little-endian host), 8-bit normalised, multiplied with the texel.
  std::uint32_t color;
};
static_assert(sizeof(ImmediateVertex) == 20);

struct ImmediateDrawBatch {
  // Copied by BeginDrawBatch.
  const ImmediateVertex* vertices = nullptr;
  std::int32_t vertex_count = 0;
  // Null: the draws of the batch are not indexed.
  const std::uint16_t* indices = nullptr;
  std::int32_t index_count = 0;
};

enum class ImmediatePrimitiveType : std::uint32_t {
  kLines = 0,
  kTriangles = 1,
};

struct ImmediateDraw {
  // Other values are not drawn.
  ImmediatePrimitiveType primitive = ImmediatePrimitiveType::kTriangles;
  // Indices (indexed batch) or vertices (non-indexed batch).
  std::uint32_t count = 0;
  std::uint32_t index_offset = 0;
  // Added to each index (indexed), or the first vertex (non-indexed).
  std::int32_t base_vertex = 0;
  // Null, or a texture of another drawer, draws with the default texture.
  ImmediateTexture* texture = nullptr;
  bool scissor = false;
  // Clip rectangle edges in the coordinate space of the current Begin.
  float scissor_left = 0.0f;
  float scissor_top = 0.0f;
  float scissor_right = 0.0f;
  float scissor_bottom = 0.0f;
};

class ImmediateDrawer {
 public:
  // Implementations wait for their GPU work and release all resources.
  virtual ~ImmediateDrawer() = default;
  ImmediateDrawer(const ImmediateDrawer&) = delete;
  ImmediateDrawer& operator=(const ImmediateDrawer&) = delete;

  // data: width x height RGBA8 pixels. is_repeated wraps texture coordinates
  // instead of clamping them. Implementations return a texture even when its
  // GPU resource cannot be made (it then draws with the default texture).
  virtual std::unique_ptr<ImmediateTexture> CreateTexture(std::uint32_t width,
                                                          std::uint32_t height,
                                                          ImmediateTextureFilter filter,
                                                          bool is_repeated,
                                                          const std::uint8_t* data) = 0;

  // The coordinate space is the given size when both values are above 0,
  // else the render target size (coordinates in pixels). Implementations
  // call the base first, then prepare for the context's render target.
  virtual void Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
                     float coordinate_space_height);
  virtual void BeginDrawBatch(const ImmediateDrawBatch& batch) = 0;
  // Skips the draw when ScissorToRenderTarget gives nothing to draw.
  virtual void Draw(const ImmediateDraw& draw) = 0;
  virtual void EndDrawBatch() = 0;
  // Implementations call the base after finishing their work.
  virtual void End();

  // Moves the drawer to another presenter or detaches it (null); always
  // through OnLeavePresenter (while the old one is still set) and, for a
  // presenter, OnEnterPresenter. Nothing happens for the current one.
  void SetPresenter(Presenter* new_presenter);
  Presenter* presenter() const { return presenter_; }

 protected:
  explicit ImmediateDrawer(Presenter* presenter_initial = nullptr)
      : presenter_(presenter_initial) {}

  // Give up what is tied to the leaving presenter's submissions (an upload
  // pool changes its submission timeline).
  virtual void OnLeavePresenter() {}
  virtual void OnEnterPresenter() {}

  // The draw's clip rectangle in whole render-target pixels (the whole target
  // without scissor); false when nothing of the draw can be seen.
  bool ScissorToRenderTarget(const ImmediateDraw& draw, std::uint32_t& out_left,
                             std::uint32_t& out_top, std::uint32_t& out_width,
                             std::uint32_t& out_height) const;

  UIDrawContext* ui_draw_context() const { return ui_draw_context_; }
  float coordinate_space_width() const { return coordinate_space_width_; }
  float coordinate_space_height() const { return coordinate_space_height_; }

 private:
  Presenter* presenter_;                       // not owned
  UIDrawContext* ui_draw_context_ = nullptr;   // between Begin and End
  float coordinate_space_width_ = 0.0f;
  float coordinate_space_height_ = 0.0f;
};

// A float as Direct3D 11's signed 16.8 fixed point, the conversion its
// viewport and scissor rules use: values of magnitude below
// 1/512 (and NaN) give 0, the range saturates to [-0x800000, 0x7FFFFF], and
// everything else is value x 256 rounded to nearest, ties to even.
std::int32_t FloatToD3D11Fixed16p8(float value);

}  // namespace qel::ui
