/*
 * Holds one process-wide device list behind a mutex: the setter replaces its fields, and the
 * getter returns a copy made under the lock.
 */
#include "qel/ui/graphics_device_list.h"

#include <mutex>
#include <utility>

namespace qel::ui {

namespace {

struct PublishedList {
  std::mutex mutex;
  GraphicsDeviceList list;  // guarded by mutex
};

PublishedList& Published() {
  // The language runs this initialization once, even when threads race to the first call.
  static PublishedList published;
  return published;
}

}  // namespace

void SetGraphicsDeviceList(GraphicsDeviceList list) {
  PublishedList& published = Published();
  std::lock_guard lock(published.mutex);
  published.list.setting_name = std::move(list.setting_name);
  published.list.device_names = std::move(list.device_names);
  published.list.selected_index = list.selected_index;
}

GraphicsDeviceList GetGraphicsDeviceList() {
  PublishedList& published = Published();
  std::lock_guard lock(published.mutex);
  return published.list;
}

}  // namespace qel::ui
