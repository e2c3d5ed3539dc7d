/*
 * Sorts guest shader objects into small classes by searching their names for fixed texts. The
 * classifiers hand a lambda to Cached(), which runs it only when the object's address has no
 * stored answer; most lambdas build a ShaderName and search it, while the spline test reads a
 * fixed-size block. The tests that take no shader object use the shaders last stored by
 * SetShaderObject, so they must run while the draw's own shaders are still the current ones.
 */
#include "capture/recording/shader_classes.h"

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/shader_name.h"

namespace sorvane::native_scene {

namespace {

constexpr std::size_t kLongNameChars = 119;   // environment, outline and substring tests
// A text must lie wholly inside the prefix to be found: the 12 characters of "blur_hBlurPS" have
// to start at index 83 or earlier.
constexpr std::size_t kShortNameChars = 95;   // default-pixel-shader and blur tests

// `result` has to be non-zero, because FirstContained returns 0 for a name that matches no row.
struct NameClass {
  std::string_view text;
  std::uint8_t result;
};

// The first row whose text the name contains decides; 0 when none does.
template <std::size_t N>
std::uint8_t FirstContained(const ShaderName& name, const NameClass (&rows)[N]) {
  for (const NameClass& row : rows) {
    if (name.Contains(row.text)) return row.result;
  }
  return 0;
}

constexpr NameClass kEnvironmentNames[] = {
    {"\\baseenvironment", kEnvironmentShaderName},
    {"\\defaultenvironment", kEnvironmentShaderName},
    {"\\decalenvironment", kEnvironmentShaderName},
};

// The leading backslash ties a text to the start of a path component. "\dynamicobject_defaultPS"
// therefore does not match inside "\alphatestdynamicobject_defaultPS", which needs a row of its
// own.
constexpr NameClass kDefaultPsNames[] = {
    {"\\tree_defaultPS", kTreeDefaultPs},
    {"\\treeanimate_defaultPS", kTreeDefaultPs},
    {"\\proxyworld_defaultPS", kProxyWorldDefaultPs},
    {"\\dynamicobject_defaultPS", kDynamicObjectDefaultPs},
    {"\\alphatestdynamicobject_defaultPS", kDynamicObjectDefaultPs},
};

// Row order matters for a path that holds several texts: one with both "\sky_" and
// "\dynamicobject" is classed as sky.
constexpr NameClass kOutlineNames[] = {
    {"\\sky_", kSkyOutlineShader},
    {"\\environmentpark", kWorldOutlineShader},
    {"\\dynamicobject", kWorldOutlineShader},
    {"postfx_edgedetectstencil", kEdgeDetectShader},
};

constexpr NameClass kSplineNames[] = {
    {"spline_darken", kSplineDarkenShader},
    {"spline_default", kSplineDefaultShader},
};

// Insertion limits: the caches stop inserting once they hold this many.
constexpr std::size_t kObjectCacheLimit = 4096;
constexpr std::size_t kBlurCacheLimit = 1024;

struct Caches {
  ShaderResultCache<std::uint8_t> environment{kObjectCacheLimit};
  ShaderResultCache<std::uint8_t> default_ps{kObjectCacheLimit};
  ShaderResultCache<bool> blur{kBlurCacheLimit};
  ShaderResultCache<std::uint8_t> outline{kObjectCacheLimit};
  // Capacity 0 switches off the limit test in Insert, so this map grows with each new object.
  ShaderResultCache<std::uint8_t> spline{0};
};

Caches& caches() {
  return CaptureState::Record<Caches>();
}

// A cached test of one object: `classify` runs on a miss; with `cache_zero`
// false a 0 answer is returned uncached.
template <typename Result, typename Classify>
Result Cached(ShaderResultCache<Result>& cache, std::uint32_t shader_object, Classify classify,
              bool cache_zero = true) {
  if (shader_object < kGuestReadFloor) return Result{};
  // Find and Insert lock separately and `classify` runs with the cache mutex free. Two threads may
  // both miss and do the work; emplace then keeps the first result stored.
  if (const auto cached = cache.Find(shader_object)) return *cached;
  const Result result = classify();
  // Storing 0 as well means that a shader matching no row costs one lookup from then on, instead
  // of a guest read for each draw.
  if (cache_zero || result != Result{}) cache.Insert(shader_object, result);
  return result;
}

// An empty name contains nothing, not even an empty text.
bool NameContains(const std::uint8_t* base, std::uint32_t shader_object, std::string_view text) {
  if (shader_object < kGuestReadFloor) return false;
  const ShaderName name(base, shader_object, kLongNameChars);
  return !name.text().empty() && name.Contains(text);
}

}  // namespace

std::uint8_t ClassifyEnvironmentShader(const std::uint8_t* base, std::uint32_t shader_object) {
  return Cached(
      caches().environment, shader_object,
      [&]() -> std::uint8_t {
        const ShaderName name(base, shader_object, kLongNameChars);
        if (name.text().empty()) return 0;
        const std::uint8_t environment = FirstContained(name, kEnvironmentNames);
        // A name outside the table gets a non-zero class, so it is cached. Only an object without
        // a readable name stays uncached and is read again on the next call.
        return environment != kNoShaderName ? environment : std::uint8_t{kOtherShaderName};
      },
      /*cache_zero=*/false);
}

bool IsEnvironmentFamilyDraw(const std::uint8_t* base) {
  std::uint8_t result = ClassifyEnvironmentShader(base, CurrentVertexShader());
  // The pixel shader counts only when the vertex shader has no name. A vertex shader of class
  // kOtherShaderName settles the answer as false, unlike in ShaderNameContains, which goes on to
  // the pixel shader after any failed match.
  if (result == kNoShaderName) result = ClassifyEnvironmentShader(base, CurrentPixelShader());
  return result == kEnvironmentShaderName;
}

bool ShaderNameContains(const std::uint8_t* base, std::string_view text) {
  return NameContains(base, CurrentVertexShader(), text) ||
         NameContains(base, CurrentPixelShader(), text);
}

bool IsFlowingWaterDraw(const std::uint8_t* base) {
  return ShaderNameContains(base, "\\flowingwateralpha");
}

bool IsScrollIncandescentDraw(const std::uint8_t* base) {
  return ShaderNameContains(base, "\\scrollincandescent");
}

std::uint8_t ClassifyDefaultPsShader(const std::uint8_t* base, std::uint32_t shader_object) {
  return Cached(caches().default_ps, shader_object, [&] {
    return FirstContained(ShaderName(base, shader_object, kShortNameChars), kDefaultPsNames);
  });
}

bool IsHorizontalBlurShader(const std::uint8_t* base, std::uint32_t shader_object) {
  return Cached(caches().blur, shader_object, [&] {
    return ShaderName(base, shader_object, kShortNameChars).Contains("blur_hBlurPS");
  });
}

std::uint8_t ClassifyOutlineShader(const std::uint8_t* base, std::uint32_t shader_object) {
  return Cached(caches().outline, shader_object, [&] {
    return FirstContained(ShaderName(base, shader_object, kLongNameChars), kOutlineNames);
  });
}

std::uint8_t ClassifySplineShader(const std::uint8_t* base, std::uint32_t shader_object) {
  return Cached(caches().spline, shader_object, [&]() -> std::uint8_t {
    // This read succeeds or fails as a whole: a short name whose 96 bytes run into an unreadable
    // page gives 0 here, though ShaderName would read it.
    const auto block = ReadShaderNameBlock(base, shader_object);
    if (!block) return 0;
    for (const NameClass& row : kSplineNames) {
      if (block->text().find(row.text) != std::string_view::npos) return row.result;
    }
    return 0;
  });
}

}  // namespace sorvane::native_scene
