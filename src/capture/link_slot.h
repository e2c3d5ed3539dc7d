#pragma once

// The registration slot behind each upward link (a struct of function
// pointers that a higher folder registers at install): one mutex for a
// copy in or out, so that the registered functions always run unlocked.

#include <mutex>

namespace sorvane {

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
