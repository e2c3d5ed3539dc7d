#pragma once

// The one local user the runtime presents to the game, in user slot 0: its
// identity, its sign-in state and its profile settings.
//
// What is here is what the kernel state needs to create and own the profile:
// the profile and its owner. The identity, the sign-in queries and the
// setting records join it with the XAM user services.
//
// Ownership: the kernel state constructs one while it is itself constructed,
// keeps it, and sets itself as the owner right after construction.

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::system::xam {

class UserProfile {
 public:
  UserProfile();
  ~UserProfile();
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  // The owning kernel state (for the title id and the content store); null
  // until the owner sets it.
  KernelState* kernel_state() const { return kernel_state_; }
  void set_kernel_state(KernelState* kernel_state) { kernel_state_ = kernel_state; }

 private:
  KernelState* kernel_state_ = nullptr;  // not owned
};

}  // namespace qel::system::xam
