#pragma once

// The owner of one program folder's process-wide records. A record is any
// default-constructible type of the folder's own (a store, a cache, the
// counters and latches of one file); `Record<T>()` makes it on first use and
// keeps it at one address until exit, so a reference or pointer taken once
// stays valid. `Reset()` puts every record made so far back to its start-up
// state by destroying it and constructing it again at the same address,
// newest first; a record added to the folder is reset by being one. A
// record that follows a count kept by another folder (one it has already
// applied) says in an `AfterReset()` member how it starts after a test
// reset, since the other folder's count is not reset with it; it is never
// run at the record's first use.
//
// Threads: `Record<T>()` is safe from any thread (the first use is a
// function-local static). `Reset()` runs only while none of the folder's
// frames, workers or callbacks run (tests, between cases); the records'
// own mutexes guard their own fields, as before. The owner's mutex guards
// only its list of records.
//
// `Folder` is a tag naming the folder, so each folder has its own list:
//   using CaptureState = FolderState<struct CaptureFolder>;

#include <mutex>
#include <new>
#include <vector>

namespace sorvane {

template <class Folder>
class FolderState {
 public:
  template <class T>
  static T& Record() {
    static Held<T> held;
    return held.record;
  }

  static void Reset() {
    // Renewed outside the lock: a record made again may reach another.
    std::vector<Slot> slots;
    {
      Table& table = Records();
      std::lock_guard lock(table.mutex);
      slots = table.slots;
    }
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) slot->renew(slot->record);
  }

 private:
  struct Slot {
    void* record;
    void (*renew)(void*);
  };
  struct Table {
    std::mutex mutex;  // guards slots
    std::vector<Slot> slots;
  };
  // Never destroyed: a record made during another's exit-time destructor
  // still finds the list.
  static Table& Records() {
    static Table* table = new Table;
    return *table;
  }

  template <class T>
  struct Held {
    T record;
    Held() {
      Table& table = Records();
      std::lock_guard lock(table.mutex);
      table.slots.push_back({&record, &Renew<T>});
    }
  };
  template <class T>
  static void Renew(void* storage) {
    T* record = static_cast<T*>(storage);
    record->~T();
    ::new (static_cast<void*>(record)) T();
    if constexpr (requires { record->AfterReset(); }) record->AfterReset();
  }
};

}  // namespace sorvane
