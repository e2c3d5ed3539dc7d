#include "app/image_mappings.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "capture/hooks/draw_distance.h"
#include "capture/hooks/native_render.h"
#include "capture/hooks/override_table.h"
#include "qel/core/assert.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "scene/frame/drone_camera.h"

namespace sorvane {

namespace {

// Written once while the image description is made (and by tests), read by
// guest threads.
std::atomic<PPCFunc*> gated_function_body{nullptr};

const OverrideRow kAppRows[] = {{kGatedFunction, &GatedFunctionOverride, &gated_function_body,
                                 "call skipped while its gate word is zero"}};

// Every module's override rows, sorted by guest address; an address is
// overridden by one module only.
std::vector<OverrideRow> GatherOverrideRows() {
  const std::span<const OverrideRow> tables[] = {
      kAppRows,
      native_render::OverrideRows(),
      draw_distance::OverrideRows(),
      native_scene::ViewCameraOverrideRows(),
  };
  std::vector<OverrideRow> rows;
  for (const auto& table : tables) rows.insert(rows.end(), table.begin(), table.end());
  std::sort(rows.begin(), rows.end(),
            [](const OverrideRow& a, const OverrideRow& b) { return a.guest < b.guest; });
  const auto twice = std::adjacent_find(
      rows.begin(), rows.end(),
      [](const OverrideRow& a, const OverrideRow& b) { return a.guest == b.guest; });
  QEL_ASSERT(twice == rows.end(), "a guest function is overridden by two modules");
  return rows;
}

}  // namespace

void SetGatedFunctionBody(PPCFunc* body) {
  gated_function_body.store(body, std::memory_order_release);
}

void GatedFunctionOverride(PPCContext& ctx, std::uint8_t* base) {
  // Below 0xE0000000: the guest address is the offset from the base.
  if (qel::LoadBigEndian<std::uint32_t>(base + kGateWord) == 0) {
    ctx.r3 = 0;
    return;
  }
  PPCFunc* body = gated_function_body.load(std::memory_order_acquire);
  if (body) body(ctx, base);
}

std::vector<qel::PPCFuncMapping> BuildImageMappings(const qel::PPCFuncMapping* translated) {
  static const std::vector<OverrideRow> overrides = GatherOverrideRows();
  std::vector<qel::PPCFuncMapping> rows;
  std::size_t mapped = 0;
  for (const qel::PPCFuncMapping* row = translated; row && row->guest; ++row) {
    qel::PPCFuncMapping copy = *row;
    const auto match =
        std::lower_bound(overrides.begin(), overrides.end(), std::uint32_t(copy.guest),
                         [](const OverrideRow& o, std::uint32_t guest) { return o.guest < guest; });
    // An override without a translated row has no body to run: not mapped.
    if (copy.host && match != overrides.end() && match->guest == std::uint32_t(copy.guest)) {
      match->body->store(copy.host, std::memory_order_release);
      copy.host = match->override_fn;
      ++mapped;
      QEL_LOG_DEBUG(qel::log::core(), "image mappings: {:08X} overridden ({})", match->guest,
                    match->name);
    }
    rows.push_back(copy);
  }
  rows.push_back({0, nullptr});
  QEL_LOG_INFO(qel::log::core(), "image mappings: {} of {} guest function overrides mapped", mapped,
               overrides.size());
  return rows;
}

}  // namespace sorvane
