#pragma once

// Enumeration handles of the system library (content packages, storage
// devices, achievements and the like): the guest asks for the next batch of
// fixed-size items until none is left. XEnumerator is the base;
// XStaticUntypedEnumerator holds items produced up front and copies them out
// batch by batch. Enumerators cannot be waited on and have no save record.
//
// Ownership: owned by its handle. The guest body (24 bytes plus an optional
// extra area, after the object prefix) lives until the object goes.
//
// Threads: a producer fills the enumerator completely before its handle is
// handed to the guest. WriteItems of a static enumerator is serialised, so
// guest threads paging one enumerator at once each get an item exactly once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "qel/core/status.h"
#include "qel/system/xobject.h"

namespace qel::system {

// The guest body of an enumerator (big-endian).
struct X_ENUMERATOR_BODY {
  endian_store<std::uint32_t> application_id;
  endian_store<std::uint32_t> open_message_id;
  endian_store<std::uint32_t> close_message_id;
  endian_store<std::uint32_t> user_index;
  endian_store<std::uint32_t> batch_size;  // low 32 bits
  endian_store<std::uint32_t> flags;
};
static_assert(sizeof(X_ENUMERATOR_BODY) == 24);
static_assert(offsetof(X_ENUMERATOR_BODY, close_message_id) == 8);
static_assert(offsetof(X_ENUMERATOR_BODY, flags) == 20);

class XEnumerator : public XObject {
 public:
  static constexpr Type kObjectType = Type::Enumerator;

  XEnumerator(KernelState* kernel_state, std::size_t batch_size, std::size_t item_size);
  ~XEnumerator() override;

  // Allocates and fills the guest body; the host address of the zero-filled
  // extra area after it goes to *out_extra when asked. X_STATUS_NO_MEMORY
  // when the system heap is exhausted. The close-message and user-index
  // words overwrite the binding the allocation put there, so the body is not
  // found again through GetNativeObject.
  X_STATUS Initialize(std::uint32_t user_index, std::uint32_t app_id, std::uint32_t open_message,
                      std::uint32_t close_message, std::uint32_t flags, std::uint32_t extra_size,
                      void** out_extra);
  X_STATUS Initialize(std::uint32_t user_index, std::uint32_t app_id, std::uint32_t open_message,
                      std::uint32_t close_message, std::uint32_t flags);

  // Copies the next batch into `buffer_ptr` (room for batch_size * item_size
  // bytes). X_ERROR_SUCCESS with the count in *out_items_written, or
  // X_ERROR_NO_MORE_FILES with the count untouched.
  virtual std::uint32_t WriteItems(std::uint32_t buffer_address, std::uint8_t* buffer_ptr,
                                   std::uint32_t* out_items_written) = 0;

  std::size_t batch_size() const { return batch_size_; }
  std::size_t item_size() const { return item_size_; }

 private:
  std::size_t batch_size_;
  std::size_t item_size_;
};

class XStaticUntypedEnumerator : public XEnumerator {
 public:
  XStaticUntypedEnumerator(KernelState* kernel_state, std::size_t batch_size,
                           std::size_t item_size);
  ~XStaticUntypedEnumerator() override;

  // A new zero-filled item of item_size bytes, which the producer fills in
  // guest byte order. Valid until the next AppendItem.
  std::uint8_t* AppendItem();

  std::size_t item_count() const { return item_count_; }

  // Items are copied as stored; there is no rewind.
  std::uint32_t WriteItems(std::uint32_t buffer_address, std::uint8_t* buffer_ptr,
                           std::uint32_t* out_items_written) override;

 private:
  std::size_t item_count_ = 0;
  std::mutex write_mutex_;
  std::size_t next_item_ = 0;  // guarded by write_mutex_ once the guest has the handle
  std::vector<std::uint8_t> item_buffer_;
};

// The typed form: items are records of T (kept in guest byte order), copied
// in whole.
template <typename T>
class XStaticEnumerator : public XStaticUntypedEnumerator {
 public:
  XStaticEnumerator(KernelState* kernel_state, std::size_t batch_size)
      : XStaticUntypedEnumerator(kernel_state, batch_size, sizeof(T)) {}

  using XStaticUntypedEnumerator::AppendItem;
  void AppendItem(const T& item) {
    std::memcpy(XStaticUntypedEnumerator::AppendItem(), &item, sizeof(T));
  }
};

}  // namespace qel::system
