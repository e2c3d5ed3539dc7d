#pragma once

// File-name masks of guest directory queries ("*", "*.*", "default.xex").
//
// A mask is turned once into a short list of rules, then each directory
// entry's name is tested against the list. Matching ignores ASCII case and is
// looser than usual wildcard semantics in two ways the console's own matching
// has: text after a "?" run floats (is searched, not anchored right after the
// run), and characters after the last rule are not examined ("a?" matches
// "abc"). The trailing literal of a mask is tested as a suffix of the name.
//
// An engine belongs to one user at a time (the guest file object sets and
// uses it under its own lock); Match does not modify it. A mask or name that
// is not valid UTF-8 raises the UTF-8 library's exception.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::filesystem {

struct WildcardFlags {
  static const WildcardFlags FIRST;           // anchored_start
  static const WildcardFlags LAST;            // anchored_end
  static const WildcardFlags ANY;             // skip_only
  static const WildcardFlags FIRST_AND_LAST;  // both anchors

  constexpr WildcardFlags() = default;
  constexpr WildcardFlags(bool anchored_start, bool anchored_end, bool skip_only)
      : bits((anchored_start ? 1 : 0) | (anchored_end ? 2 : 0) | (skip_only ? 4 : 0)) {}

  // The rule's text must be found exactly at the current position.
  constexpr bool anchored_start() const { return (bits & 1) != 0; }
  // The rule's text must end exactly at the end of the name.
  constexpr bool anchored_end() const { return (bits & 2) != 0; }
  // The rule is a "?" run: it consumes as many characters as it is long.
  constexpr bool skip_only() const { return (bits & 4) != 0; }

  std::uint8_t bits = 0;
};

inline constexpr WildcardFlags WildcardFlags::FIRST{true, false, false};
inline constexpr WildcardFlags WildcardFlags::LAST{false, true, false};
inline constexpr WildcardFlags WildcardFlags::ANY{false, false, true};
inline constexpr WildcardFlags WildcardFlags::FIRST_AND_LAST{true, true, false};

class WildcardRule {
 public:
  // Stores the text ASCII lower-cased.
  WildcardRule(std::string_view match, const WildcardFlags& flags);

  // One matching step over a name the caller has lower-cased: false for no
  // match; on success *offset moves past the rule's match.
  bool Check(std::string_view lower_name, std::string_view::size_type* offset) const;

  const std::string& match() const { return match_; }
  const WildcardFlags& flags() const { return rules_; }

 private:
  std::string match_;
  WildcardFlags rules_;
};

class WildcardEngine {
 public:
  // Replaces the rules with those of `pattern`. Until the first call (and for
  // "*" or an empty pattern) every name matches.
  void SetRule(std::string_view pattern);
  bool Match(std::string_view name) const;

  const std::vector<WildcardRule>& rules() const { return rules_; }

 private:
  void PreparePattern(std::string_view pattern);

  std::vector<WildcardRule> rules_;
};

}  // namespace qel::filesystem
