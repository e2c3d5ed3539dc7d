#pragma once

// A guest pointer argument of an export as the host sees it. Addresses
// translate by the exports' rule of qel/memory/address_layout.h.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qel/memory/address_layout.h"

namespace qel {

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
