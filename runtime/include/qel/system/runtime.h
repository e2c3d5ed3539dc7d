#pragma once

// The process-wide object that owns the emulated console: guest memory, the
// function dispatcher, the kernel state and the host systems. Every other
// part of the runtime reaches it through Runtime::instance().
//
// This is the part that the guest-execution layer relies on: the folders it
// is built with, the process-wide instance and the function dispatcher that
// resolves indirect calls. Set-up, the owned parts and shutdown arrive with
// the runtime's set-up sequence; until then instance() is null.
//
// Threads: constructed and set up on the application's start-up thread;
// instance() and the owned parts are read without locks by every other
// thread once set-up succeeded.

#include <filesystem>
#include <memory>

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel {

class Runtime {
 public:
  // Stores the four folders; an empty user data root becomes the game data
  // root. Nothing else is created.
  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root, std::filesystem::path cache_root);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime that is set up (or being set up), else null.
  static Runtime* instance() { return instance_; }

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }

  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_.get(); }

 private:
  static Runtime* instance_;

  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;

  std::unique_ptr<runtime::FunctionDispatcher> function_dispatcher_;
};

}  // namespace qel
