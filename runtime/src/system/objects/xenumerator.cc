/*
 * Provides guest-visible enumerators that hand out items in batches. The base class creates the
 * native body, which describes the enumeration to the guest, with optional extra bytes behind it.
 * The static variant collects fixed-size items in one contiguous buffer and copies them out batch
 * by batch, remembering how far it has got.
 */
#include "qel/system/xenumerator.h"

#include <algorithm>
#include <cstring>

namespace qel::system {

XEnumerator::XEnumerator(KernelState* kernel_state, std::size_t batch_size, std::size_t item_size)
    : XObject(kernel_state, kObjectType), batch_size_(batch_size), item_size_(item_size) {}

XEnumerator::~XEnumerator() = default;

X_STATUS XEnumerator::Initialize(std::uint32_t user_index, std::uint32_t app_id,
                                 std::uint32_t open_message, std::uint32_t close_message,
                                 std::uint32_t flags, std::uint32_t extra_size, void** out_extra) {
  auto* native = static_cast<std::uint8_t*>(CreateNative(sizeof(X_ENUMERATOR_BODY) + extra_size));
  if (!native) return X_STATUS_NO_MEMORY;
  auto* body = reinterpret_cast<X_ENUMERATOR_BODY*>(native);
  body->application_id = app_id;
  body->open_message_id = open_message;
  body->close_message_id = close_message;
  body->user_index = user_index;
  body->batch_size = static_cast<std::uint32_t>(batch_size_);
  body->flags = flags;
  // The extra area starts right behind the body and belongs to the same allocation.
  if (out_extra) *out_extra = native + sizeof(X_ENUMERATOR_BODY);
  return X_STATUS_SUCCESS;
}

X_STATUS XEnumerator::Initialize(std::uint32_t user_index, std::uint32_t app_id,
                                 std::uint32_t open_message, std::uint32_t close_message,
                                 std::uint32_t flags) {
  return Initialize(user_index, app_id, open_message, close_message, flags, 0, nullptr);
}

XStaticUntypedEnumerator::XStaticUntypedEnumerator(KernelState* kernel_state,
                                                   std::size_t batch_size, std::size_t item_size)
    : XEnumerator(kernel_state, batch_size, item_size) {}

XStaticUntypedEnumerator::~XStaticUntypedEnumerator() = default;

// The returned pointer is good only until the next append, since growing the buffer may move it.
// Takes no lock, so items should be added before readers start.
std::uint8_t* XStaticUntypedEnumerator::AppendItem() {
  const std::size_t offset = item_buffer_.size();
  item_buffer_.resize(offset + item_size(), 0);
  ++item_count_;
  return item_buffer_.data() + offset;
}

std::uint32_t XStaticUntypedEnumerator::WriteItems(std::uint32_t /*buffer_address*/,
                                                   std::uint8_t* buffer_ptr,
                                                   std::uint32_t* out_items_written) {
  std::lock_guard lock(write_mutex_);
  // With 10 items and a batch size of 4, successive calls copy 4, 4 and 2, and the next one
  // reports no more. The destination must have room for a whole batch.
  const std::size_t count = std::min(batch_size(), item_count_ - next_item_);
  if (count == 0) return X_ERROR_NO_MORE_FILES;
  std::memcpy(buffer_ptr, item_buffer_.data() + next_item_ * item_size(), count * item_size());
  next_item_ += count;
  if (out_items_written) *out_items_written = static_cast<std::uint32_t>(count);
  return X_ERROR_SUCCESS;
}

}  // namespace qel::system
