// What a setting definition produces: the text rules of each type, the entry
// bound to its storage, and the typed reads by name.

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "qel/core/cvar.h"

namespace qel::cvar {

bool ParseBool(std::string_view text) { return text == "1" || text == "yes" || text == "true"; }

std::optional<std::int64_t> ParseSignedPrefix(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  for (char c : text) {
    if (c < '0' || c > '9') break;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> ParseUnsignedPrefix(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

std::string FormatDouble(double value) { return fmt::format("{:.6f}", value); }

bool ParseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  std::string buffer(text);
  char* end = nullptr;
  out = std::strtod(buffer.c_str(), &end);
  return end != buffer.c_str() && end == buffer.c_str() + buffer.size();
}

namespace internal {
namespace {

FlagEntry BaseEntry(const char* name, FlagType type, const char* category,
                    const char* description) {
  FlagEntry e;
  e.name = name;
  e.type = type;
  e.category = category;
  e.description = description;
  e.action = [] {};
  return e;
}

template <typename T>
FlagEntry IntegerEntry(const char* name, FlagType type, const char* category,
                       const char* description, Scalar<T>& (*storage)()) {
  FlagEntry e = BaseEntry(name, type, category, description);
  e.parse = [storage](std::string_view text) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      auto v = ParseSignedPrefix(text);
      if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return false;
      }
      storage().store(static_cast<T>(*v));
    } else {
      auto v = ParseUnsignedPrefix(text);
      if (!v || *v > std::numeric_limits<T>::max()) return false;
      storage().store(static_cast<T>(*v));
    }
    return true;
  };
  e.format = [storage] { return std::to_string(storage().load()); };
  e.default_value = e.format();
  return e;
}

}  // namespace

FlagEntry MakeBoolEntry(const char* name, const char* category, const char* description,
                        Scalar<bool>& (*storage)()) {
  FlagEntry e = BaseEntry(name, FlagType::kBool, category, description);
  e.parse = [storage](std::string_view text) {
    storage().store(ParseBool(text));
    return true;
  };
  e.format = [storage] { return std::string(storage().load() ? "true" : "false"); };
  e.default_value = e.format();
  return e;
}

FlagEntry MakeInt32Entry(const char* name, const char* category, const char* description,
                         Scalar<std::int32_t>& (*storage)()) {
  return IntegerEntry(name, FlagType::kInt32, category, description, storage);
}

FlagEntry MakeInt64Entry(const char* name, const char* category, const char* description,
                         Scalar<std::int64_t>& (*storage)()) {
  return IntegerEntry(name, FlagType::kInt64, category, description, storage);
}

FlagEntry MakeUint32Entry(const char* name, const char* category, const char* description,
                          Scalar<std::uint32_t>& (*storage)()) {
  return IntegerEntry(name, FlagType::kUint32, category, description, storage);
}

FlagEntry MakeUint64Entry(const char* name, const char* category, const char* description,
                          Scalar<std::uint64_t>& (*storage)()) {
  return IntegerEntry(name, FlagType::kUint64, category, description, storage);
}

FlagEntry MakeDoubleEntry(const char* name, const char* category, const char* description,
                          Scalar<double>& (*storage)()) {
  FlagEntry e = BaseEntry(name, FlagType::kDouble, category, description);
  e.parse = [storage](std::string_view text) {
    double v = 0.0;
    if (!ParseDouble(text, v)) return false;
    storage().store(v);
    return true;
  };
  e.format = [storage] { return FormatDouble(storage().load()); };
  e.default_value = e.format();
  return e;
}

FlagEntry MakeStringEntry(const char* name, const char* category, const char* description,
                          Text& (*storage)()) {
  FlagEntry e = BaseEntry(name, FlagType::kString, category, description);
  e.parse = [storage](std::string_view text) {
    storage().set(text);
    return true;
  };
  e.format = [storage] { return storage().get(); };
  e.default_value = e.format();
  return e;
}

}  // namespace internal

namespace {
template <typename T>
T QuerySigned(std::string_view name) {
  auto v = ParseSignedPrefix(GetFlagByName(name));
  if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return 0;
  return static_cast<T>(*v);
}
template <typename T>
T QueryUnsigned(std::string_view name) {
  auto v = ParseUnsignedPrefix(GetFlagByName(name));
  if (!v || *v > std::numeric_limits<T>::max()) return 0;
  return static_cast<T>(*v);
}
}  // namespace

template <> bool Query<bool>(std::string_view name) { return ParseBool(GetFlagByName(name)); }
template <> int Query<int>(std::string_view name) { return QuerySigned<int>(name); }
template <> long long Query<long long>(std::string_view name) {
  return QuerySigned<long long>(name);
}
template <> unsigned int Query<unsigned int>(std::string_view name) {
  return QueryUnsigned<unsigned int>(name);
}
template <> unsigned long long Query<unsigned long long>(std::string_view name) {
  return QueryUnsigned<unsigned long long>(name);
}
template <> double Query<double>(std::string_view name) {
  double v = 0.0;
  ParseDouble(GetFlagByName(name), v);
  return v;
}
template <> std::string Query<std::string>(std::string_view name) { return GetFlagByName(name); }

}  // namespace qel::cvar
