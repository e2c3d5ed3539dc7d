#pragma once

// Loads the stand-in RenderDoc library (librenderdoc.so built by the test
// support) into the test process, as an injected debugger would be, and reads
// its counters. The library is built with the test support.

#include <memory>

namespace qel::platform {
class DynamicLibrary;
}

namespace qel::test {

class FakeRenderDoc {
 public:
  // Loads the library; loaded() tells whether that worked.
  FakeRenderDoc();
  ~FakeRenderDoc();
  FakeRenderDoc(const FakeRenderDoc&) = delete;
  FakeRenderDoc& operator=(const FakeRenderDoc&) = delete;

  bool loaded() const;
  // Calls of RENDERDOC_GetAPI so far, and the version of the last one.
  int calls() const;
  int last_version() const;
  // What RENDERDOC_GetAPI returns from now on (1 accepts, 0 refuses).
  void set_result(int result);

 private:
  std::unique_ptr<platform::DynamicLibrary> library_;
};

}  // namespace qel::test
