#include "qel/core/global_critical_region.h"

namespace qel::thread {

std::recursive_mutex& global_critical_region::mutex() {
  // Never destroyed: threads and static destructors may still take the region
  // while the process exits.
  static std::recursive_mutex* const region = new std::recursive_mutex();
  return *region;
}

}  // namespace qel::thread
