/*
 * Matches names against patterns with `*` and `?`, ignoring ASCII case. SetRule cuts the pattern
 * once into an ordered list of rules, and Match runs them over the lowered name. The rules share
 * one offset, which each success moves past the part it consumed; the first failure ends the
 * match. A `*` makes no rule itself: it only frees the next literal from having to start where the
 * last one ended.
 */
#include "qel/core/wildcard.h"

#include "qel/core/utf8.h"

namespace qel::filesystem {

// Lowered once here, so Check must be given a name that is already lowered.
WildcardRule::WildcardRule(std::string_view match, const WildcardFlags& flags)
    : match_(string::utf8_lower_ascii(match)), rules_(flags) {}

bool WildcardRule::Check(std::string_view lower_name, std::string_view::size_type* offset) const {
  const std::size_t length = match_.size();
  if (length == 0) {
    return true;
  }
  // The offset never passes the end of the name, since it advances only after this test; the
  // subtraction therefore cannot wrap.
  if (lower_name.size() - *offset < length) {
    return false;
  }
  if (rules_.skip_only()) {
    *offset += length;
    return true;
  }
  std::size_t found;
  if (rules_.anchored_end()) {
    // The trailing literal is tested where it must stand, at the end of the
    // name: looking it up at its first occurrence after the previous match
    // would reject "abcabc" for "*abc".
    found = lower_name.size() - length;
    if (lower_name.substr(found) != match_) {
      return false;
    }
  } else {
    found = lower_name.find(match_, *offset);
    if (found == std::string_view::npos) {
      return false;
    }
  }
  // For "b*" and the name "ab" the search finds b at 1, not at offset 0, so the name is refused.
  if (rules_.anchored_start() && found != *offset) {
    return false;
  }
  *offset = found + length;
  return true;
}

// Replaces the old rules. "ab*cd" becomes "ab" tied to the start and "cd" tied to the end.
void WildcardEngine::PreparePattern(std::string_view pattern) {
  rules_.clear();
  WildcardFlags flags = WildcardFlags::FIRST;
  std::size_t pos = 0;
  while (true) {
    std::size_t wildcard = pattern.find_first_of("*?", pos);
    if (wildcard == std::string_view::npos) {
      break;
    }
    // No empty literal is stored for a leading `*` or for the gap inside "**".
    if (wildcard > pos) {
      rules_.emplace_back(pattern.substr(pos, wildcard - pos), flags);
    }
    if (pattern[wildcard] == '?') {
      std::size_t run_end = pattern.find_first_not_of('?', wildcard);
      if (run_end == std::string_view::npos) {
        run_end = pattern.size();
      }
      rules_.emplace_back(pattern.substr(wildcard, run_end - wildcard), WildcardFlags::ANY);
      pos = run_end;
    } else {
      pos = wildcard + 1;
    }
    flags = WildcardFlags();
  }
  if (pos < pattern.size()) {
    rules_.emplace_back(pattern.substr(pos),
                        pos == 0 ? WildcardFlags::FIRST_AND_LAST : WildcardFlags::LAST);
  }
}

void WildcardEngine::SetRule(std::string_view pattern) { PreparePattern(pattern); }

// A pattern that left no rules, such as "*", accepts every name.
bool WildcardEngine::Match(std::string_view name) const {
  std::string lower_name = string::utf8_lower_ascii(name);
  std::string_view::size_type offset = 0;
  for (const WildcardRule& rule : rules_) {
    if (!rule.Check(lower_name, &offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace qel::filesystem
