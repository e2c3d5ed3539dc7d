#pragma once

// The settings registry: named, typed settings ("cvars") defined next to the
// code that uses them.
//
// Defining a setting (one line per setting, in the source file that uses it):
//
//   QEL_DEFINE_INT32(frame_cap, 60, "Display", "Frame cap")
//       .range(24, 240)
//       .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
//
// gives the storage accessor FLAGS_frame_cap_storage_() and registers the
// entry at static initialisation. Other files declare the accessor with
// QEL_DECLARE_INT32(frame_cap) in the defining file's namespace and read it
// with QEL_FLAG(frame_cap).
//
// Threads: one recursive registry lock serialises the registry operations;
// change callbacks run under it. Scalar storage is a relaxed atomic, so a
// reader on another thread never races a change; text storage is read as a
// copy taken under the registry lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cvar {

enum class FlagType : std::int32_t {
  kBool = 0,
  kInt32 = 1,
  kInt64 = 2,
  kUint32 = 3,
  kUint64 = 4,
  kDouble = 5,
  kString = 6,
  kAction = 7,
};

enum class Lifecycle : std::int32_t {
  kInitOnly = 0,
  kHotReload = 1,
  kRequiresRestart = 2,
};

struct Constraints {
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> allowed_values;
  std::function<bool(std::string_view)> validator;
};

struct FlagEntry {
  std::string name;
  FlagType type = FlagType::kString;
  std::string category;
  std::string description;
  std::function<bool(std::string_view)> parse;
  std::function<std::string()> format;
  std::function<void()> action;
  Lifecycle lifecycle = Lifecycle::kHotReload;
  Constraints constraints;
  std::string default_value;
  bool debug_only = false;
  // The value is masked in every log line, listing and console reply.
  bool secret = false;
};

// Text shown for a setting's value in logs and listings: the value itself, or
// a mask for a secret setting.
std::string_view DisplayValue(const FlagEntry& entry, std::string_view value);
inline constexpr std::string_view kMaskedValue = "********";

class FlagRegistrar {
 public:
  explicit FlagRegistrar(FlagEntry entry);
  ~FlagRegistrar();
  FlagRegistrar(FlagRegistrar&& other) noexcept;
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(FlagRegistrar&&) = delete;

  FlagRegistrar&& allowed(std::initializer_list<std::string> values) &&;
  FlagRegistrar&& range(double min, double max) &&;
  FlagRegistrar&& debug_only() &&;
  FlagRegistrar&& lifecycle(Lifecycle lifecycle) &&;
  FlagRegistrar&& secret() &&;

  // Empty when the registry refused the entry as a duplicate.
  const std::string& name() const { return name_; }

 private:
  void apply_(std::function<void(FlagEntry&)> f);
  std::string name_;
};

std::vector<FlagEntry>& GetRegistry();
std::optional<std::size_t> RegisterFlag(FlagEntry entry);
void UnregisterFlag(std::string_view name);
bool SetFlagByName(std::string_view name, std::string_view value);
std::string GetFlagByName(std::string_view name);
const FlagEntry* GetFlagInfo(std::string_view name);
std::vector<std::string> ListFlags();
std::vector<std::string> ListFlagsByCategory(std::string_view category);
std::vector<std::string> ListFlagsByLifecycle(Lifecycle lifecycle);
std::vector<std::string> ListModifiedFlags();
bool HasNonDefaultValue(std::string_view name);
void ResetToDefault(std::string_view name);
void ResetAllToDefaults();
std::vector<std::string> GetPendingRestartFlags();
void ClearPendingRestartFlags();
using ChangeCallback = std::function<void(std::string_view name, std::string_view value)>;
void RegisterChangeCallback(std::string_view name, ChangeCallback callback);
void UnregisterChangeCallbacks(std::string_view name);
void FinalizeInit();
bool IsFinalized();

// The registry lock; text storage takes it to copy and replace values.
std::recursive_mutex& RegistryMutex();

namespace testing {
class ScopedLifecycleOverride {
 public:
  ScopedLifecycleOverride();
  ~ScopedLifecycleOverride();
  ScopedLifecycleOverride(const ScopedLifecycleOverride&) = delete;
  ScopedLifecycleOverride& operator=(const ScopedLifecycleOverride&) = delete;
};
void ResetAllForTesting();
}  // namespace testing

// Command line and environment.
std::vector<std::string> Init(int argc, char** argv);
void ApplyEnvironment();
// The (name, value) pairs taken from the command line, in order.
std::vector<std::pair<std::string, std::string>> GetCommandLineOverrides();

// Configuration file.
// True when the file was read and applied. A missing file (logged at debug
// level), one that cannot be read or is no TOML (one error line each) apply
// nothing and return false; nothing is raised.
bool LoadConfig(const std::string& path);
void SaveConfig(const std::string& path);
void SaveConfigValues(const std::string& path, const std::vector<std::string_view>& names);
void SaveConfigValues(const std::string& path, std::initializer_list<std::string_view> names);
// Top-level keys of a configuration file, for an application that reads a
// few keys itself: each named key present in the file maps to its text, or
// to nothing when it holds another type. A missing, unreadable or malformed
// file (refused as LoadConfig refuses it) has no keys.
std::map<std::string, std::optional<std::string>> ReadConfigTextKeys(
    const std::string& path, const std::vector<std::string_view>& names);
std::string SerializeToTOML();
std::string SerializeToTOML(std::string_view category);

// Typed reads by name (format, then re-parse: use the storage accessor on hot paths).
bool ParseDouble(std::string_view text, double& out);
template <typename T>
T Query(std::string_view name);
template <> bool Query<bool>(std::string_view name);
template <> int Query<int>(std::string_view name);
template <> long long Query<long long>(std::string_view name);
template <> unsigned int Query<unsigned int>(std::string_view name);
template <> unsigned long long Query<unsigned long long>(std::string_view name);
template <> double Query<double>(std::string_view name);
template <> std::string Query<std::string>(std::string_view name);

namespace internal {
void NoteSettingStored();
// For the passes that store without validation (command line, environment):
// true, with the range refusal logged, when `value` is NaN or an infinity
// outside the bounds of a double setting that has bounds. Unlike a finite
// value, which a later validated pass can still replace, such a value would
// reach every reader of the setting (NaN is in no range at all).
bool RefusedAsNotFinite(const FlagEntry& entry, std::string_view value);
}  // namespace internal

// A count that moves on every store into any setting, from any path (a
// config file, the command line, a test's direct write). Code that keeps
// results derived from many settings compares this instead of each one,
// read before the settings themselves: a store from another thread in
// between then counts as a change.
std::uint64_t SettingsRevision();

// Storage of a scalar setting: reads and writes are relaxed atomics.
template <typename T>
class Scalar {
 public:
  constexpr explicit Scalar(T value) : value_(value) {}
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;

  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T value) {
    value_.store(value, std::memory_order_relaxed);
    internal::NoteSettingStored();
  }
  operator T() const { return load(); }
  Scalar& operator=(T value) {
    store(value);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

// Storage of a text setting: a copy is taken under the registry lock, so a
// reader never sees a value while it is being replaced.
class Text {
 public:
  explicit Text(std::string value) : value_(std::move(value)) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  std::string get() const {
    std::lock_guard lock(RegistryMutex());
    return value_;
  }
  void set(std::string_view value) {
    {
      std::lock_guard lock(RegistryMutex());
      value_.assign(value);
    }
    internal::NoteSettingStored();
  }
  operator std::string() const { return get(); }
  Text& operator=(std::string_view value) {
    set(value);
    return *this;
  }
  bool empty() const { return get().empty(); }

 private:
  std::string value_;  // guarded by RegistryMutex()
};

// Text rules of each type.
bool ParseBool(std::string_view text);
std::optional<std::int64_t> ParseSignedPrefix(std::string_view text);
std::optional<std::uint64_t> ParseUnsignedPrefix(std::string_view text);
std::string FormatDouble(double value);

namespace internal {
FlagEntry MakeBoolEntry(const char* name, const char* category, const char* description,
                        Scalar<bool>& (*storage)());
FlagEntry MakeInt32Entry(const char* name, const char* category, const char* description,
                         Scalar<std::int32_t>& (*storage)());
FlagEntry MakeInt64Entry(const char* name, const char* category, const char* description,
                         Scalar<std::int64_t>& (*storage)());
FlagEntry MakeUint32Entry(const char* name, const char* category, const char* description,
                          Scalar<std::uint32_t>& (*storage)());
FlagEntry MakeUint64Entry(const char* name, const char* category, const char* description,
                          Scalar<std::uint64_t>& (*storage)());
FlagEntry MakeDoubleEntry(const char* name, const char* category, const char* description,
                          Scalar<double>& (*storage)());
FlagEntry MakeStringEntry(const char* name, const char* category, const char* description,
                          Text& (*storage)());
}  // namespace internal

}  // namespace qel::cvar

#define QEL_FLAG(name) FLAGS_##name##_storage_()

#define QEL_CVAR_DEFINE_(kind, storage_type, name, default_value, category, description) \
  storage_type& FLAGS_##name##_storage_() {                                              \
    static storage_type qel_cvar_storage_(default_value);                                \
    return qel_cvar_storage_;                                                            \
  }                                                                                      \
  static ::qel::cvar::FlagRegistrar qel_cvar_registrar_##name =                          \
      ::qel::cvar::FlagRegistrar(::qel::cvar::internal::Make##kind##Entry(               \
          #name, category, description, &FLAGS_##name##_storage_))

#define QEL_DEFINE_BOOL(name, default_value, category, description) \
  QEL_CVAR_DEFINE_(Bool, ::qel::cvar::Scalar<bool>, name, default_value, category, description)
#define QEL_DEFINE_INT32(name, default_value, category, description)                          \
  QEL_CVAR_DEFINE_(Int32, ::qel::cvar::Scalar<std::int32_t>, name, default_value, category, \
                   description)
#define QEL_DEFINE_INT64(name, default_value, category, description)                          \
  QEL_CVAR_DEFINE_(Int64, ::qel::cvar::Scalar<std::int64_t>, name, default_value, category, \
                   description)
#define QEL_DEFINE_UINT32(name, default_value, category, description)                          \
  QEL_CVAR_DEFINE_(Uint32, ::qel::cvar::Scalar<std::uint32_t>, name, default_value, category, \
                   description)
#define QEL_DEFINE_UINT64(name, default_value, category, description)                          \
  QEL_CVAR_DEFINE_(Uint64, ::qel::cvar::Scalar<std::uint64_t>, name, default_value, category, \
                   description)
#define QEL_DEFINE_DOUBLE(name, default_value, category, description) \
  QEL_CVAR_DEFINE_(Double, ::qel::cvar::Scalar<double>, name, default_value, category, description)
#define QEL_DEFINE_STRING(name, default_value, category, description) \
  QEL_CVAR_DEFINE_(String, ::qel::cvar::Text, name, default_value, category, description)

#define QEL_DECLARE_BOOL(name) ::qel::cvar::Scalar<bool>& FLAGS_##name##_storage_()
#define QEL_DECLARE_INT32(name) ::qel::cvar::Scalar<std::int32_t>& FLAGS_##name##_storage_()
#define QEL_DECLARE_INT64(name) ::qel::cvar::Scalar<std::int64_t>& FLAGS_##name##_storage_()
#define QEL_DECLARE_UINT32(name) ::qel::cvar::Scalar<std::uint32_t>& FLAGS_##name##_storage_()
#define QEL_DECLARE_UINT64(name) ::qel::cvar::Scalar<std::uint64_t>& FLAGS_##name##_storage_()
#define QEL_DECLARE_DOUBLE(name) ::qel::cvar::Scalar<double>& FLAGS_##name##_storage_()
#define QEL_DECLARE_STRING(name) ::qel::cvar::Text& FLAGS_##name##_storage_()
