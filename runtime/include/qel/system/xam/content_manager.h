#pragma once

// The host content store: the guest's content packages (saved games,
// downloadable content) kept as folders under one host folder, the content
// root, and mounted into the virtual file system while the guest has them
// open.
//
// What is here is what the kernel state needs to create and own the store:
// its kernel state and its content root. The packages, their header files
// and the mounting join it with the XAM content services.
//
// Ownership: the kernel state creates one when it is constructed and destroys
// it with itself.

#include <filesystem>

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::system::xam {

class ContentManager {
 public:
  // `root_path` is the runtime's user-data folder made absolute (empty when
  // the runtime has none); it stays fixed.
  ContentManager(KernelState* kernel_state, std::filesystem::path root_path);
  ~ContentManager();
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  KernelState* kernel_state() const { return kernel_state_; }
  const std::filesystem::path& root_path() const { return root_path_; }

 private:
  KernelState* kernel_state_;  // not owned
  const std::filesystem::path root_path_;
};

}  // namespace qel::system::xam
