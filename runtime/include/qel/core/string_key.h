#pragma once

// Case-insensitive hash-map key for names (named kernel objects, content
// roots): hashed with utf8_hash_fnv1a_case and compared with utf8_equal_case,
// so "ABC" and "abc" are one key; only A-Z fold.
//
// A key either owns its text (how keys are stored in a map) or views a caller's
// text (how lookups are made without copying). A viewing key must not outlive
// the text it views.
//
//   std::unordered_map<string_key_case, uint32_t> names;
//   names.emplace(string_key_case("Foo"), 1);
//   names.find(string_key_case::create_view(name));

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/core/utf8.h"

namespace qel::string {

class string_key_case {
 public:
  explicit string_key_case(std::string text) : text_(std::move(text)) {}
  static string_key_case create_view(std::string_view text) {
    return string_key_case(ViewTag{}, text);
  }

  std::string_view view() const {
    if (const std::string* owned = std::get_if<std::string>(&text_)) {
      return *owned;
    }
    return std::get<std::string_view>(text_);
  }

  bool operator==(const string_key_case& other) const {
    return utf8_equal_case(view(), other.view());
  }

  struct Hash {
    std::size_t operator()(const string_key_case& key) const {
      return static_cast<std::size_t>(utf8_hash_fnv1a_case(key.view()));
    }
  };

 private:
  struct ViewTag {};
  string_key_case(ViewTag, std::string_view text) : text_(text) {}

  std::variant<std::string, std::string_view> text_;
};

}  // namespace qel::string

template <>
struct std::hash<qel::string::string_key_case> : qel::string::string_key_case::Hash {};
