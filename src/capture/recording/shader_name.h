#pragma once

// The name that a game shader object carries (a path-like text such as one
// ending in "\tree_defaultPS", at +0x54), read through the guarded copy, and
// the per-object caches of the tests made on it: the draw captures classify
// a shader by its name once per object, then by one lookup.
//
// Threads: any. A cache takes its own mutex for one lookup or one insertion,
// never while another lock is held.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace sorvane::native_scene {

inline constexpr std::uint32_t kShaderNameOffset = 0x54;
// The longest name prefix any test looks at.
inline constexpr std::size_t kMaxShaderNameChars = 119;

// Up to `limit` (at most kMaxShaderNameChars) characters of a shader
// object's name; empty for an object below 0x10000 or an unreadable name.
// A name that ends just before an unreadable page reads whole.
class ShaderName {
 public:
  ShaderName(const std::uint8_t* base, std::uint32_t shader_object, std::size_t limit);
  std::string_view text() const { return {buffer_, length_}; }
  bool Contains(std::string_view part) const { return text().find(part) != std::string_view::npos; }

 private:
  char buffer_[kMaxShaderNameChars + 1];
  std::size_t length_ = 0;
};

// The 96 bytes at the name in one guarded read, cut at the first NUL:
// nothing when the read faults.
inline constexpr std::size_t kShaderNameBlockBytes = 96;
struct ShaderNameBlock {
  char bytes[kShaderNameBlockBytes];
  std::size_t length = 0;
  std::string_view text() const { return {bytes, length}; }
};
std::optional<ShaderNameBlock> ReadShaderNameBlock(const std::uint8_t* base,
                                                   std::uint32_t shader_object);

// A map from shader object address to a test's result.
template <typename Result>
class ShaderResultCache {
 public:
  enum class WhenFull : std::uint8_t {
    kStopInserting,  // at `capacity` entries, results are returned uncached
    kEmptyFirst,     // past `capacity` entries, the next insertion empties it
  };
  // `capacity` 0: no limit.
  explicit ShaderResultCache(std::size_t capacity, WhenFull when_full = WhenFull::kStopInserting)
      : capacity_(capacity), when_full_(when_full) {}

  std::optional<Result> Find(std::uint32_t shader_object) {
    std::lock_guard lock(mutex_);
    const auto found = results_.find(shader_object);
    if (found == results_.end()) return std::nullopt;
    return found->second;
  }
  void Insert(std::uint32_t shader_object, Result result) {
    std::lock_guard lock(mutex_);
    if (capacity_ != 0 && when_full_ == WhenFull::kStopInserting &&
        results_.size() >= capacity_) {
      return;
    }
    if (capacity_ != 0 && when_full_ == WhenFull::kEmptyFirst && results_.size() > capacity_) {
      results_.clear();
    }
    results_.emplace(shader_object, result);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    results_.clear();
  }

 private:
  const std::size_t capacity_;
  const WhenFull when_full_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Result> results_;  // guarded by mutex_
};

}  // namespace sorvane::native_scene
