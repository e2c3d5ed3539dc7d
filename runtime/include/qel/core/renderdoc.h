#pragma once

// Detection of the RenderDoc graphics debugger's in-application interface.
//
// CreateIfConnected finds out whether RenderDoc is in the process and, when it
// is, returns a holder of its API table (version 1.0.0) that keeps the
// library referenced while it lives. The graphics system turns GPU debug
// markers on when it gets one. Callable from any thread; the holder is owned
// by its caller.

#include <memory>

#include "qel/core/dynamic_library.h"

namespace qel::ui {

class RenderDocAPI {
 public:
  // The API version asked for: 1.0.0.
  static constexpr int kApiVersion = 10000;

  // Null when RenderDoc is not there, or its entry point refuses the version.
  static std::unique_ptr<RenderDocAPI> CreateIfConnected();

  ~RenderDocAPI();
  RenderDocAPI(const RenderDocAPI&) = delete;
  RenderDocAPI& operator=(const RenderDocAPI&) = delete;

  // RenderDoc's API function table, as its published interface defines it.
  void* api() const { return api_; }

 private:
  RenderDocAPI() = default;

  platform::DynamicLibrary library_;
  void* api_ = nullptr;
};

}  // namespace qel::ui
