#pragma once

// The graphics backends the application can start with, in fallback order,
// and the order in which the `gpu_backend` setting tries them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::system {
class IGraphicsSystem;
}  // namespace qel::system

namespace qel {

struct GraphicsBackend {
  // The `gpu_backend` value that names the entry ("d3d12").
  std::string identifier;
  // What the log lines and the error box call it ("Direct3D 12").
  std::string display_name;
  // A new graphics system; nothing is created on the GPU yet.
  std::function<std::unique_ptr<system::IGraphicsSystem>()> create;
};

// Direct3D 12, then Vulkan.
std::vector<GraphicsBackend> DefaultGraphicsBackends();

// The attempts for a `gpu_backend` value: "auto" keeps the table order; an
// identifier moves its entry to the front, the others following in table
// order; any other value warns (naming the first entry) and keeps the
// table order.
std::vector<GraphicsBackend> OrderGraphicsBackends(std::vector<GraphicsBackend> table,
                                                   std::string_view value);

}  // namespace qel
