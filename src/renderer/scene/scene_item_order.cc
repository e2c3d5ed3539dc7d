/*
 * Decides which items count as fading characters and sorts the translucent and reflector lists by
 * squared camera distance. Both sorts go through a pairwise comparison, and the translucent one
 * asks FadedCharacter about each side before it looks at distance. FadedCharacter in turn leaves
 * out the player's own first-person body.
 */
#include "renderer/scene/scene_item_order.h"

#include <algorithm>

#include "capture/recording/char_lighting.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "renderer/frame_stats.h"
#include "renderer/hooks/vr_frame_link.h"
#include "scene/body_query_link.h"

namespace sorvane::native_scene {

bool OwnFirstPersonBodyItem(bool vr, const DrawItem& item) {
  if (!vr || !item.ropa || item.ctx == 0 || !QEL_FLAG(sorvane_vr_first_person_body)) return false;
  return CurrentBodyQueryLink().is_skater_sample_source(item.ctx);
}

bool FadedCharacter(const DrawOrderFrame& frame, const DrawItem& item) {
  if (OwnFirstPersonBodyItem(frame.vr_valid, item)) return false;
  // Row 14's second word must be above zero, so an item without a captured fade stays in the
  // ordinary group.
  if (frame.debug_view != kSceneDebugOff || !(item.char_lighting[14][1] > 0.0f)) return false;
  if (item.fam != kCharacterDefault && item.fam != kCharacterOther &&
      item.fam != kCharacterVorozeRerev && item.fam != kCharacterVehicle)
    return false;
  if (!QEL_FLAG(sorvane_native_render_scene_entity_fade)) return false;
  return EffectiveItemFade(item) < 0.999f;
}

bool TranslucentDrawBefore(const DrawOrderFrame& frame, const DrawItem& a, const DrawItem& b) {
  const bool fa = FadedCharacter(frame, a);
  const bool fb = FadedCharacter(frame, b);
  // Group outranks distance: a faded character at squared distance 4 precedes an unfaded item at
  // 100, which precedes one at 25.
  if (fa != fb) return fa;
  return ItemSortDistance(*frame.scene, a) > ItemSortDistance(*frame.scene, b);
}

bool ReflectorDrawBefore(const DrawOrderFrame& frame, const DrawItem& a, const DrawItem& b) {
  return ItemSortDistance(*frame.scene, a) < ItemSortDistance(*frame.scene, b);
}

void SortTranslucentItems(const DrawOrderFrame& frame, std::vector<const DrawItem*>& items) {
  std::stable_sort(items.begin(), items.end(), [&](const DrawItem* a, const DrawItem* b) {
    return TranslucentDrawBefore(frame, *a, *b);
  });
}

void SortReflectorItems(const DrawOrderFrame& frame, std::vector<const DrawItem*>& items) {
  std::stable_sort(items.begin(), items.end(), [&](const DrawItem* a, const DrawItem* b) {
    return ReflectorDrawBefore(frame, *a, *b);
  });
}

}  // namespace sorvane::native_scene
