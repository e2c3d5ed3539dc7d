#pragma once

// Free atomic operations on plain integers that several threads share (the
// bit map's words, counters in host records). Value first, address last;
// every operation is a full (sequentially consistent) barrier. The address
// must be naturally aligned and the object itself not declared volatile: the
// volatile in the signatures only lets callers pass such pointers.

#include <atomic>
#include <cstdint>

namespace qel::thread {

namespace internal {
template <typename T>
std::atomic_ref<T> Ref(volatile T* value) {
  return std::atomic_ref<T>(*const_cast<T*>(value));
}
}  // namespace internal

// The new value (old + 1).
inline std::int32_t atomic_inc(volatile std::int32_t* value) {
  return internal::Ref(value).fetch_add(1) + 1;
}
// The new value (old - 1).
inline std::int32_t atomic_dec(volatile std::int32_t* value) {
  return internal::Ref(value).fetch_sub(1) - 1;
}

// Stores `new_value`; the old value.
inline std::int32_t atomic_exchange(std::int32_t new_value, volatile std::int32_t* value) {
  return internal::Ref(value).exchange(new_value);
}
inline std::int64_t atomic_exchange(std::int64_t new_value, volatile std::int64_t* value) {
  return internal::Ref(value).exchange(new_value);
}

// Adds `amount`; the value before the addition.
inline std::int32_t atomic_exchange_add(std::int32_t amount, volatile std::int32_t* value) {
  return internal::Ref(value).fetch_add(amount);
}
inline std::int64_t atomic_exchange_add(std::int64_t amount, volatile std::int64_t* value) {
  return internal::Ref(value).fetch_add(amount);
}

// Replaces the value with `new_value` if it equals `old_value`; true when it
// was replaced. Memory is unchanged otherwise.
inline bool atomic_cas(std::int32_t old_value, std::int32_t new_value,
                       volatile std::int32_t* value) {
  return internal::Ref(value).compare_exchange_strong(old_value, new_value);
}
inline bool atomic_cas(std::int64_t old_value, std::int64_t new_value,
                       volatile std::int64_t* value) {
  return internal::Ref(value).compare_exchange_strong(old_value, new_value);
}

// Stores the value as an exchange, so at least a release store.
inline void atomic_store_release(std::int32_t new_value, volatile std::int32_t* value) {
  atomic_exchange(new_value, value);
}

}  // namespace qel::thread
