#pragma once

// The registration slot behind each upward link (a struct of function
// pointers that a higher folder registers at install): one mutex for a
// copy in or out, so that the registered functions always run unlocked.
// Each link's members default to their least forms; its Register puts the
// least form back where a table left a member null, so that callers never
// test a member.

#include <mutex>

namespace sorvane {

// `member` as registered, or `least` when the table left it null.
template <typename Member>
void KeepLeastForm(Member& member, Member least) {
  if (member == nullptr) member = least;
}

template <typename Link>
class LinkSlot {
 public:
  void Set(const Link& link) {
    std::lock_guard lock(mutex_);
    link_ = link;
  }
  Link Get() {
    std::lock_guard lock(mutex_);
    return link_;
  }

 private:
  std::mutex mutex_;
  Link link_;  // guarded by mutex_
};

}  // namespace sorvane
