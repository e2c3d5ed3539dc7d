/*
 * Classifies the current front-end screen from two signals: how recently a character-editor shader
 * was bound, and the screen ids on the guest's front-end stack. NoteFrontEndShader supplies the
 * first by stamping a time that both classifiers consult before they look at the stack.
 * IsFrontEndSteady only searches the stack for the editor. PortraitRttWindowActive also remembers
 * the last stack it saw, so its hold time and its log depend on being called regularly.
 */
#include "capture/recording/front_end_screens.h"

#include <atomic>
#include <string>
#include <string_view>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/recording/shader_name.h"
#include "capture/stores/instance_registration.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The manager's screen stack: [begin, end) of 20-byte entries, each led by
// its screen id.
constexpr std::uint32_t kStackBegin = 0x210;
constexpr std::uint32_t kStackEnd = 0x214;
constexpr std::uint32_t kScreenEntryBytes = 20;
// Sixteen entries, 320 bytes. Both classifiers treat a longer span as unusable.
constexpr std::uint32_t kMaxStackBytes = 16 * kScreenEntryBytes;
constexpr std::uint32_t kEditorScreen = 15;
// Screens 0, 17, 24, 56 and 59 never render a portrait into a texture.
constexpr std::uint64_t kSteadySafeScreens = 0x0900000001020001ull;

constexpr std::int64_t kShaderFreshNs = 500'000'000;
constexpr std::int64_t kWindowHoldNs = 3'000'000'000;

constexpr std::uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

constexpr std::uint64_t kStackLogBudget = 64;
constexpr std::size_t kStackLogChars = 120;

constexpr std::size_t kEditorShaderCacheLimit = 4096;
constexpr std::string_view kEditorShaderPrefixes[] = {"cacstamp_", "cac_", "defaultcharacter_"};

// A time of -1 means "never", which keeps 0 usable as a real clock value.
struct FrontEndRecords {
  std::atomic<std::int64_t> editor_shader_stamp{-1};
  std::atomic<std::uint64_t> last_stack_hash{0};
  std::atomic<bool> previous_stack_open{false};
  std::atomic<std::int64_t> last_open_ns{-1};
  std::atomic<std::uint64_t> stack_log_lines{0};
  ShaderResultCache<bool> editor_shader_cache{kEditorShaderCacheLimit,
                                              ShaderResultCache<bool>::WhenFull::kEmptyFirst};
};
FrontEndRecords& records() { return CaptureState::Record<FrontEndRecords>(); }

ShaderResultCache<bool>& editor_shader_cache() { return records().editor_shader_cache; }

bool EditorShaderFresh(std::int64_t now) {
  const std::int64_t stamp = records().editor_shader_stamp.load(kRelaxed);
  // A stamp of 1,000,000,000 is fresh up to 1,499,999,999 and stale from 1,500,000,000 on.
  return stamp >= 0 && now - stamp < kShaderFreshNs;
}

bool IsSteadySafe(std::uint32_t screen) {
  // The range test comes first because shifting a 64-bit value by 64 or more is undefined. Screen
  // 24 finds its bit set; screen 15 does not.
  return screen < 64 && ((kSteadySafeScreens >> screen) & 1u) != 0;
}

// The stack bounds of the front-end manager; false when there is no
// manager or a read faults.
bool ReadStackBounds(const std::uint8_t* base, std::uint32_t& begin, std::uint32_t& end) {
  std::uint32_t manager = 0;
  if (!ReadGuestU32(base, kFrontEndManagerPointer, manager) || manager == 0) return false;
  // The two bounds come from separate reads and are not compared here, so callers must check their
  // order and length.
  return ReadGuestU32(base, manager + kStackBegin, begin) &&
         ReadGuestU32(base, manager + kStackEnd, end);
}

void LogStackChange(const std::uint32_t* screens, std::uint32_t count, bool open) {
  // fetch_add returns the count before this call, so 0 to 63 pass.
  if (records().stack_log_lines.fetch_add(1, kRelaxed) >= kStackLogBudget) return;
  std::string list;
  // The length is tested before an id is added, so the text may exceed the limit by one comma and
  // one id.
  for (std::uint32_t i = 0; i < count && list.size() < kStackLogChars; ++i) {
    if (!list.empty()) list += ',';
    list += std::to_string(screens[i]);
  }
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: FE stack changed: [{}] (portrait window {}; steady-safe = "
               "0/56/24/17/59)",
               list, open ? "OPEN - unclassified screen" : "steady");
}

}  // namespace

bool IsCasNisShader(const std::uint8_t* base, std::uint32_t shader_object) {
  if (shader_object < kGuestReadFloor) return false;
  ShaderResultCache<bool>& cache = editor_shader_cache();
  if (const auto cached = cache.Find(shader_object)) return *cached;
  const auto block = ReadShaderNameBlock(base, shader_object);
  if (!block) return false;
  std::string_view name = block->text();
  // Directories are cut off before either test, so "_nis" in a folder name does not count:
  // "x\cac_a_nis" passes as "cac_a_nis", "x_nis\cac_a" fails.
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  bool result = false;
  if (name.find("_nis") != std::string_view::npos) {
    for (std::string_view prefix : kEditorShaderPrefixes) result = result || name.starts_with(prefix);
  }
  cache.Insert(shader_object, result);
  return result;
}

void NoteFrontEndShader(std::uint32_t shader_object) {
  const std::uint8_t* base = KeptGuestMemoryBase();
  if (base && IsCasNisShader(base, shader_object)) {
    // Other shaders leave the stamp alone, so the editor counts as present until 500 ms after its
    // last bind.
    records().editor_shader_stamp.store(CaptureClockNs(), kRelaxed);
  }
}

bool IsFrontEndSteady(const std::uint8_t* base) {
  if (EditorShaderFresh(CaptureClockNs())) return true;
  if (!base) return false;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  if (!ReadStackBounds(base, begin, end) || begin >= end) return false;
  const std::uint32_t length = end - begin;
  // The length must be a whole number of entries, so the loop below lands exactly on `end`.
  if (length < kScreenEntryBytes || length > kMaxStackBytes || length % kScreenEntryBytes != 0) {
    return false;
  }
  for (std::uint32_t entry = begin; entry < end; entry += kScreenEntryBytes) {
    std::uint32_t screen = 0;
    if (!ReadGuestU32(base, entry, screen)) return false;
    // The editor counts at any depth of the stack, not just at one end.
    if (screen == kEditorScreen) return true;
  }
  return false;
}

bool PortraitRttWindowActive() {
  if (EditorShaderFresh(CaptureClockNs())) return true;
  const std::uint8_t* base = KeptGuestMemoryBase();
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // Equal bounds are an empty stack, which is valid here and opens nothing.
  if (!base || !ReadStackBounds(base, begin, end) || end < begin) return true;
  const std::uint32_t length = end - begin;
  // Also keeps the loop below within the 16 elements of `screens`.
  if (length > kMaxStackBytes) return true;
  const std::uint32_t count = length / kScreenEntryBytes;
  std::uint32_t screens[kMaxStackBytes / kScreenEntryBytes];
  bool open = false;
  std::uint64_t hash = kFnvOffset;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadGuestU32(base, begin + i * kScreenEntryBytes, screens[i])) return true;
    open = open || !IsSteadySafe(screens[i]);
    // Depends on order, so the same ids rearranged count as a change.
    hash = (hash ^ screens[i]) * kFnvPrime;
  }
  const std::int64_t now = CaptureClockNs();
  // The exchange lets only one of several concurrent callers see a given change, so it is logged
  // once.
  if (records().last_stack_hash.exchange(hash, kRelaxed) != hash) {
    // Stamped on changes to an open stack and on the change away from one, so the hold runs from
    // the closing. If screen 15 opens at 10 s and gives way to screen 0 at 60 s, the window stays
    // active until 63 s; without the previous flag it would end at 60 s.
    if (open || records().previous_stack_open.load(kRelaxed)) records().last_open_ns.store(now, kRelaxed);
    records().previous_stack_open.store(open, kRelaxed);
    LogStackChange(screens, count, open);
  }
  const std::int64_t last_open = records().last_open_ns.load(kRelaxed);
  return open || (last_open >= 0 && now - last_open < kWindowHoldNs);
}

}  // namespace sorvane::native_scene
