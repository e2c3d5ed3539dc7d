// The settings registry: entries, registration, validated changes, listings,
// change callbacks and the pending-restart list.

#include "qel/core/cvar.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include "qel/core/logging.h"

namespace qel::cvar {
namespace {

struct RegistryState {
  // Recursive because change callbacks run while it is held and may call back into the registry,
  // and because SaveConfigValues holds it while calling GetFlagInfo.
  std::recursive_mutex mutex;
  // All guarded by `mutex`.
  std::vector<FlagEntry> registry;
  // Maps a name to its position in `registry`; the positions must be corrected whenever an entry
  // is erased.
  std::unordered_map<std::string, std::size_t> index;
  // Keyed by name rather than by entry, so a callback can be registered before its setting exists.
  std::unordered_map<std::string, std::vector<ChangeCallback>> callbacks;
  // Each name appears once, in the order of the first change.
  std::vector<std::string> pending_restart;

  // Atomic so that IsFinalized can read it without the registry lock.
  std::atomic<bool> finalized{false};
  std::atomic<bool> lifecycle_override{false};
  std::mutex finalize_mutex;
};

// Built on first use: registrations run during the static initialisation of
// other source files in no defined order.
RegistryState& State() {
  static RegistryState* state = new RegistryState();  // outlives static destruction
  return *state;
}

// The caller must hold the lock. The pointer goes into the vector, so registering or unregistering
// an entry can invalidate it.
FlagEntry* Find(RegistryState& s, std::string_view name) {
  auto it = s.index.find(std::string(name));
  return it == s.index.end() ? nullptr : &s.registry[it->second];
}

std::vector<std::string> SortedNames(RegistryState& s, const std::function<bool(const FlagEntry&)>& keep) {
  std::vector<std::string> names;
  for (const auto& e : s.registry) {
    if (keep(e)) names.push_back(e.name);
  }
  // Registration order depends on static initialisation, so sorting gives listings a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

// Logs the refusal of a value outside the entry's bounds. In range means
// min <= v <= max holds, so NaN, for which every comparison is false, is
// refused rather than let through.
bool WithinRange(const FlagEntry& e, std::string_view value, double v) {
  const Constraints& c = e.constraints;
  if (c.min && !(*c.min <= v)) {
    QEL_LOG_WARN(log::core(), "Flag '{}': value {} below min ({})", e.name,
                 DisplayValue(e, value), *c.min);
    return false;
  }
  if (c.max && !(v <= *c.max)) {
    QEL_LOG_WARN(log::core(), "Flag '{}': value {} exceeds max ({})", e.name,
                 DisplayValue(e, value), *c.max);
    return false;
  }
  return true;
}

// Steps 4 to 6 of SetFlagByName: range, allowed values, custom validator.
bool ValidateConstraints(const FlagEntry& e, std::string_view value) {
  const Constraints& c = e.constraints;
  if (c.min || c.max) {
    double v = 0.0;
    if (e.type == FlagType::kDouble) {
      if (!ParseDouble(value, v)) return false;
    } else if (e.type != FlagType::kBool && e.type != FlagType::kString) {
      auto n = ParseSignedPrefix(value);
      // An integer setting with bounds is refused when its text has no readable number to compare.
      if (!n) return false;
      v = static_cast<double>(*n);
    }
    if (!WithinRange(e, value, v)) return false;
  }
  // The comparison is on the exact text, so "1" does not match an allowed "1.0". An empty list
  // allows everything.
  if (!c.allowed_values.empty() &&
      std::find(c.allowed_values.begin(), c.allowed_values.end(), value) ==
          c.allowed_values.end()) {
    QEL_LOG_WARN(log::core(), "Flag '{}': '{}' not in allowed values", e.name,
                 DisplayValue(e, value));
    return false;
  }
  // Runs last, so the validator only sees values that passed the range and the list.
  if (c.validator && !c.validator(value)) {
    QEL_LOG_WARN(log::core(), "Flag '{}': custom validation failed for '{}'", e.name,
                 DisplayValue(e, value));
    return false;
  }
  return true;
}

}  // namespace

// Catches NaN and infinities for callers that skip full validation. With a max of 10, infinity is
// refused but a finite 50 is not, and with only a min, positive infinity passes. Text that does
// not parse is left to the entry's own `parse` to reject.
bool internal::RefusedAsNotFinite(const FlagEntry& entry, std::string_view value) {
  if (entry.type != FlagType::kDouble) return false;
  if (!entry.constraints.min && !entry.constraints.max) return false;
  double v = 0.0;
  if (!ParseDouble(value, v) || std::isfinite(v)) return false;
  return !WithinRange(entry, value, v);
}

// Keeps secret values out of logs and serialised text. For other entries the result is a view of
// the caller's own text and must not outlive it.
std::string_view DisplayValue(const FlagEntry& entry, std::string_view value) {
  return entry.secret ? kMaskedValue : value;
}

// For code that walks GetRegistry itself and needs the entries to stay put meanwhile, as the
// config writer does.
std::recursive_mutex& RegistryMutex() { return State().mutex; }

namespace {
std::atomic<std::uint64_t> settings_revision{0};
}  // namespace

// Release and acquire: code that reads the revision before the settings it
// derives from sees at least the values stored before that revision.
void internal::NoteSettingStored() { settings_revision.fetch_add(1, std::memory_order_release); }

std::uint64_t SettingsRevision() { return settings_revision.load(std::memory_order_acquire); }

FlagRegistrar::FlagRegistrar(FlagEntry entry) {
  // Copied before the entry is moved from. The name is kept only on success, so an empty name_
  // marks a registrar that owns nothing.
  std::string name = entry.name;
  if (RegisterFlag(std::move(entry))) name_ = std::move(name);
}

FlagRegistrar::~FlagRegistrar() {
  if (!name_.empty()) UnregisterFlag(name_);
}

FlagRegistrar::FlagRegistrar(FlagRegistrar&& other) noexcept : name_(std::move(other.name_)) {
  // A moved-from string may still hold text; without the clear, both destructors would unregister
  // the setting.
  other.name_.clear();
}

void FlagRegistrar::apply_(std::function<void(FlagEntry&)> f) {
  if (name_.empty()) return;  // a refused duplicate never touches the first entry
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  // Looked up by name each time, because positions shift when other entries are unregistered.
  if (FlagEntry* e = Find(s, name_)) f(*e);
}

FlagRegistrar&& FlagRegistrar::allowed(std::initializer_list<std::string> values) && {
  std::vector<std::string> list(values);
  // Moving the list out is fine because apply_ runs the function at most once.
  apply_([&list](FlagEntry& e) { e.constraints.allowed_values = std::move(list); });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::range(double min, double max) && {
  apply_([min, max](FlagEntry& e) {
    e.constraints.min = min;
    e.constraints.max = max;
  });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::debug_only() && {
  apply_([](FlagEntry& e) { e.debug_only = true; });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::lifecycle(Lifecycle lifecycle) && {
  apply_([lifecycle](FlagEntry& e) { e.lifecycle = lifecycle; });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::secret() && {
  apply_([](FlagEntry& e) { e.secret = true; });
  return std::move(*this);
}

// Hands out the vector without locking; the caller must hold RegistryMutex once other threads can
// use the registry.
std::vector<FlagEntry>& GetRegistry() { return State().registry; }

std::optional<std::size_t> RegisterFlag(FlagEntry entry) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.index.count(entry.name)) {
    QEL_LOG_ERROR(log::core(), "cvar: duplicate registration of '{}'; second registration ignored",
                  entry.name);
    return std::nullopt;
  }
  // The new entry goes to the end, so the size before the push is its position. That number goes
  // stale if an earlier entry is later unregistered.
  std::size_t position = s.registry.size();
  s.index.emplace(entry.name, position);
  s.registry.push_back(std::move(entry));
  return position;
}

// Removes the entry and everything kept under its name. The name is still read after the entry is
// erased, so it must not be a view into that entry.
void UnregisterFlag(std::string_view name) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.index.find(std::string(name));
  if (it == s.index.end()) return;
  std::size_t p = it->second;
  s.index.erase(it);
  s.registry.erase(s.registry.begin() + static_cast<std::ptrdiff_t>(p));
  // Entries behind the erased one have moved down by one: with a, b, c at 0, 1, 2, removing b puts
  // c at 1.
  for (auto& [key, position] : s.index) {
    if (position > p) --position;
  }
  s.callbacks.erase(std::string(name));
  std::erase(s.pending_restart, name);
}

// The checked way to change a setting. Nothing is stored until the lifecycle and constraint checks
// pass, and the pending-restart list and the callbacks are reached only once `parse` has accepted
// the text. An unknown name returns false without a log line, so the caller has to report it.
bool SetFlagByName(std::string_view name, std::string_view value) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  FlagEntry* e = Find(s, name);
  if (!e) return false;
  if (!s.lifecycle_override.load() && e->lifecycle == Lifecycle::kInitOnly &&
      s.finalized.load()) {
    QEL_LOG_WARN(log::core(), "Cannot modify init-only flag '{}' after initialization", e->name);
    return false;
  }
  if (!ValidateConstraints(*e, value)) return false;
  bool ok = e->parse(value);
  if (!ok) return false;
  if (e->lifecycle == Lifecycle::kRequiresRestart &&
      std::find(s.pending_restart.begin(), s.pending_restart.end(), e->name) ==
          s.pending_restart.end()) {
    s.pending_restart.push_back(e->name);
  }
  auto cb = s.callbacks.find(std::string(name));
  if (cb != s.callbacks.end()) {
    // A callback may register further callbacks for this name: walk a copy.
    std::vector<ChangeCallback> list = cb->second;
    // Callbacks run after the value is stored and with the registry lock held, so a slow one
    // blocks other threads. They receive the text as passed in, not as the entry formats it, and
    // run even if the value is unchanged.
    for (const auto& callback : list) callback(name, value);
  }
  return true;
}

std::string GetFlagByName(std::string_view name) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  FlagEntry* e = Find(s, name);
  // An unknown name gives an empty string, the same as a setting whose value is empty.
  return e ? e->format() : std::string();
}

// The pointer outlives the lock taken here. It stays valid only until entries are added or
// removed, so hold RegistryMutex while using it if that can happen.
const FlagEntry* GetFlagInfo(std::string_view name) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  return Find(s, name);
}

std::vector<std::string> ListFlags() {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  return SortedNames(s, [](const FlagEntry&) { return true; });
}

std::vector<std::string> ListFlagsByCategory(std::string_view category) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  return SortedNames(s, [category](const FlagEntry& e) { return e.category == category; });
}

std::vector<std::string> ListFlagsByLifecycle(Lifecycle lifecycle) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  return SortedNames(s, [lifecycle](const FlagEntry& e) { return e.lifecycle == lifecycle; });
}

std::vector<std::string> ListModifiedFlags() {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> names;
  for (const auto& e : s.registry) {
    // Compares text, so default_value must be spelled the way `format` writes it, or an untouched
    // setting counts as modified. Names come in registration order, unlike the sorted listings.
    if (e.format() != e.default_value) names.push_back(e.name);
  }
  return names;
}

bool HasNonDefaultValue(std::string_view name) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  FlagEntry* e = Find(s, name);
  return e && e->format() != e->default_value;
}

// Writes through `parse` directly: no lifecycle or constraint check, no callbacks and no
// pending-restart entry.
void ResetToDefault(std::string_view name) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  if (FlagEntry* e = Find(s, name)) e->parse(e->default_value);
}

void ResetAllToDefaults() {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  for (auto& e : s.registry) e.parse(e.default_value);
}

std::vector<std::string> GetPendingRestartFlags() {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  return s.pending_restart;
}

void ClearPendingRestartFlags() {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  s.pending_restart.clear();
}

// Callbacks for one name run in the order they were added.
void RegisterChangeCallback(std::string_view name, ChangeCallback callback) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  s.callbacks[std::string(name)].push_back(std::move(callback));
}

// Drops every callback of the name. A SetFlagByName call already walking its copy still finishes
// that copy.
void UnregisterChangeCallbacks(std::string_view name) {
  RegistryState& s = State();
  std::lock_guard lock(s.mutex);
  s.callbacks.erase(std::string(name));
}

// From here on SetFlagByName refuses init-only settings. LoadConfig applies the file through that
// function, so a file that sets them must be loaded before this.
void FinalizeInit() {
  RegistryState& s = State();
  {
    std::lock_guard lock(s.finalize_mutex);
    s.finalized.store(true);
  }
  QEL_LOG_DEBUG(log::core(), "cvar: initialization finalized");
}

bool IsFinalized() { return State().finalized.load(); }

namespace testing {

// The override is a single flag, not a count, so scopes must not nest: the inner one's end would
// switch it off for the outer.
ScopedLifecycleOverride::ScopedLifecycleOverride() { State().lifecycle_override.store(true); }
ScopedLifecycleOverride::~ScopedLifecycleOverride() { State().lifecycle_override.store(false); }

// Restores values, the pending list and the pre-finalize state. Entries and change callbacks stay
// registered.
void ResetAllForTesting() {
  ResetAllToDefaults();
  ClearPendingRestartFlags();
  State().finalized.store(false);
}

}  // namespace testing
}  // namespace qel::cvar
