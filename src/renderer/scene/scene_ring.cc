/*
 * Keeps a bounded history of recent frames, one record per frame with a row for each scene item,
 * and writes it out as comma-separated text on request. RecordSceneRingFrame must run first in a
 * frame: it appends the record and maps each item's address to its row. SceneRingRow then finds
 * that row again, so that later steps can add to it. The dump reads whatever the ring holds and
 * leaves it in place. The ring and the address map share one store, and the map describes only the
 * newest record.
 */
#include "renderer/scene/scene_ring.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <unordered_map>

#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace {

// The ring and, by item address, the rows of its newest record: a renderer
// store.
struct SceneRingStore {
  std::deque<SceneRingFrame> ring;
  // Keyed by address, so a lookup needs the same DrawItem objects that were recorded, not copies
  // of them.
  std::unordered_map<const DrawItem*, std::size_t> current_rows;
};

std::deque<SceneRingFrame>& Ring() { return RendererStore<SceneRingStore>().ring; }

std::unordered_map<const DrawItem*, std::size_t>& CurrentRows() {
  return RendererStore<SceneRingStore>().current_rows;
}

void Write(std::FILE* file, const SceneRingFrame& f) {
  char line[256];
  std::snprintf(line, sizeof(line),
                "F,%llu,cam,%.2f,%.2f,%.2f,items,%zu,fog,%.5f,%.4f,%.3f,%.4f,%.4f,%.4f,fam,%.4f,"
                "%.4f,%.4f,%.4f,sky,%.1f,shadow,%d,atlas,%d,%u,nsm,%d\n",
                static_cast<unsigned long long>(f.frame), f.cam[0], f.cam[1], f.cam[2],
                f.items.size(), f.fog[0], f.fog[1], f.fog[2], f.fog[3], f.fog[4], f.fog[5],
                f.fam[0], f.fam[1], f.fam[2], f.fam[3], f.sky, f.shadow, f.atlas,
                static_cast<unsigned>(f.atlas_draws), f.nsm);
  std::fputs(line, file);
  // Built in a string because the 48 values do not fit in the line buffer: at up to 13 characters
  // each with the comma, they can need 624.
  std::string block = "S," + std::to_string(f.frame);
  for (float value : f.scene_block) {
    std::snprintf(line, sizeof(line), ",%.6g", value);
    block += line;
  }
  block += '\n';
  std::fputs(block.c_str(), file);
  for (const SceneRingItem& i : f.items) {
    std::snprintf(line, sizeof(line),
                  "I,%llu,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%u,%u,%u,%u,%u,%u,%016llX,"
                  "%016llX,%016llX,%016llX\n",
                  static_cast<unsigned long long>(f.frame), i.ctx, i.mesh, i.diffuse, i.lightmap,
                  i.vb, i.spec, i.macro, i.decal_art, i.wnormal, i.indices,
                  static_cast<unsigned>(i.drawn), static_cast<unsigned>(i.env_fam),
                  static_cast<unsigned>(i.char_fam), static_cast<unsigned>(i.flags),
                  static_cast<unsigned>(i.route), static_cast<unsigned long long>(i.fp_diffuse),
                  static_cast<unsigned long long>(i.fp_lightmap),
                  static_cast<unsigned long long>(i.fp_macro),
                  static_cast<unsigned long long>(i.fp_decal));
    std::fputs(line, file);
  }
}

}  // namespace

const std::deque<SceneRingFrame>& SceneRing() { return Ring(); }

void RecordSceneRingFrame(const FrameScene& scene, std::uint64_t frame, bool atlas_drawn,
                          std::uint32_t atlas_draws, bool static_map_valid) {
  // Cleared before the flag test, so with recording off SceneRingRow returns null instead of
  // matching an address left from an earlier frame. The ring keeps its old records, which can
  // still be dumped.
  CurrentRows().clear();
  if (!QEL_FLAG(sorvane_native_render_scene_ring)) return;
  auto& ring = Ring();
  SceneRingFrame& f = ring.emplace_back();
  f.frame = frame;
  std::copy_n(scene.cam, 3, f.cam);
  std::copy_n(scene.fog, 6, f.fog);
  std::copy_n(scene.env_rows, 4, f.fam);
  f.sky = scene.sky_height;
  f.shadow = scene.shadow_rows_valid ? 1 : 0;
  f.atlas = atlas_drawn ? 1 : 0;
  // Clamped before narrowing to 16 bits: 70000 draws are stored as 65535, where a plain cast would
  // wrap to 4464.
  f.atlas_draws = static_cast<std::uint16_t>(std::min<std::uint32_t>(atlas_draws, 65535));
  f.nsm = static_map_valid ? 1 : 0;
  static_assert(sizeof(scene.shadow_rows) == sizeof(f.scene_block));
  // Copied even when the shadow rows are not valid; the record's shadow field tells a reader which
  // case it is.
  std::copy_n(&scene.shadow_rows[0][0], 48, f.scene_block);
  f.items.reserve(scene.items.size());
  for (const DrawItem& item : scene.items) {
    SceneRingItem& row = f.items.emplace_back();
    row.ctx = item.ctx;
    row.mesh = item.mesh;
    row.diffuse = item.diffuse;
    row.lightmap = item.lightmap;
    row.vb = item.vb_addr;
    row.spec = item.specular_tex;
    row.macro = item.macro;
    row.decal_art = item.decal_art;
    row.wnormal = item.normal_tex;
    row.indices = item.ib_count;
    row.env_fam = item.env_kind;
    row.char_fam = item.fam;
    // One bit per property, so a skinned, transparent item gives 1 + 4 = 5. Readers of the dump
    // depend on these values.
    row.flags = static_cast<std::uint8_t>((item.skinned ? 1 : 0) | (item.ropa ? 2 : 0) |
                                          (item.transparent ? 4 : 0) | (item.water ? 8 : 0) |
                                          (item.retained ? 16 : 0) | (item.sky ? 32 : 0));
    // Stores the index of the row just appended, which SceneRingRow applies to the newest record.
    CurrentRows()[&item] = f.items.size() - 1;
  }
  while (ring.size() > kSceneRingFrames) ring.pop_front();
}

// Returns null for an item the newest record does not hold. The pointer refers into the ring, so
// it must not be kept after that record is dropped.
SceneRingItem* SceneRingRow(const DrawItem& item) {
  auto found = CurrentRows().find(&item);
  if (found == CurrentRows().end() || Ring().empty()) return nullptr;
  return &Ring().back().items[found->second];
}

void MaybeDumpSceneRing(const std::filesystem::path& logs_folder) {
  if (!TakeSceneRingDumpRequest()) return;
  char name[128];
  std::snprintf(name, sizeof(name), "scene_ring_%lld.csv",
                static_cast<long long>(std::time(nullptr)));
  std::error_code error;
  // The error is not tested here; if the folder cannot be made, the open below fails and logs the
  // path.
  std::filesystem::create_directories(logs_folder, error);
  const std::filesystem::path path = logs_folder / name;
  std::FILE* file = qel::filesystem::OpenFile(path, "w");
  if (!file) {
    QEL_LOG_WARN(qel::log::core(), "native-scene ring: cannot open {}", path.string());
    return;
  }
  std::fputs(
      "kind,frame,ctx,mesh,diffuse,lightmap,vb,spec,macro,decal_art,wnormal,indices,drawn,env_fam,"
      "char_fam,flags,route,fp_diffuse,fp_lightmap,fp_macro,fp_decal\n",
      file);
  for (const SceneRingFrame& f : Ring()) Write(file, f);
  std::fclose(file);
  QEL_LOG_INFO(qel::log::core(), "native-scene ring: wrote {} frames -> {}", Ring().size(),
               path.string());
}

void MaybeDumpSceneRing() { MaybeDumpSceneRing(qel::filesystem::GetAppRootFolder() / "logs"); }

}  // namespace sorvane::native_scene
