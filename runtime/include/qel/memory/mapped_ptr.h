#pragma once

// Guest addresses seen from the host.
//
// A guest address becomes a host pointer as the guest memory base plus the
// address; the physical view at 0xE0000000 and above lies a further 0x1000
// bytes in when the host cannot map views at 4 KiB granularity. That rule
// lives in GuestAddressToHost alone, so every export, record and argument
// translates addresses the same way.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qel {

namespace internal {
// The host allocation granularity as the guest address layout assumes it.
// This host reports 65,536 bytes (the translated game code relies on it), so
// the 0x1000 shift of the top view always applies.
constexpr std::uint32_t HostAllocationGranularity() { return 65536; }
}  // namespace internal

// Host offset added to `guest_address` beyond the memory base.
constexpr std::uint32_t GuestAddressHostOffset(std::uint32_t guest_address) {
  return guest_address >= 0xE0000000u && internal::HostAllocationGranularity() > 4096 ? 0x1000u
                                                                                      : 0u;
}

// The host pointer of a guest address; the guest address 0 gives null.
inline std::uint8_t* GuestAddressToHost(std::uint8_t* base, std::uint32_t guest_address) {
  if (guest_address == 0) {
    return nullptr;
  }
  return base + guest_address + GuestAddressHostOffset(guest_address);
}

// A guest pointer argument of an export: the guest address together with its
// host pointer. A copyable view; it owns nothing. Fields of T that lie in
// guest memory must be declared as qel::endian_store so access swaps bytes.
template <typename T>
class MappedPtr {
 public:
  using element_type = T;

  MappedPtr() = default;
  MappedPtr(std::uint8_t* base, std::uint32_t guest_address)
      : host_(reinterpret_cast<T*>(GuestAddressToHost(base, guest_address))),
        base_(base),
        guest_address_(guest_address) {}

  T* get() const { return host_; }
  // Lets the pointer be handed to helpers that take a host pointer, compared
  // with nullptr, tested in conditions and indexed.
  operator T*() const { return host_; }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  U& operator*() const {
    return *host_;
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U* operator->() const {
    return host_;
  }

  std::uint32_t guest_address() const { return guest_address_; }

  // The guest memory base this pointer was translated with: guest addresses
  // found in the record it points to translate through the same base.
  std::uint8_t* base() const { return base_; }

 private:
  T* host_ = nullptr;
  std::uint8_t* base_ = nullptr;
  std::uint32_t guest_address_ = 0;
};

}  // namespace qel
