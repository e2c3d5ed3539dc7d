#pragma once

// Loads the stand-in RenderDoc library (librenderdoc.so built by the test
// support) into the test process, as an injected debugger would be, and reads
// its counters. The library is built with the test support.

#include <filesystem>
#include <memory>

namespace qel::platform {
class DynamicLibrary;
}

namespace qel::test {

class FakeRenderDoc {
 public:
  enum class Source {
    kBuiltFile,         // the stand-in, by its path in the build tree
    kLibrarySearch,     // "librenderdoc.so" through the library search path
    kWithoutEntry,      // a library of that name without RENDERDOC_GetAPI
  };

  // Loads the library; loaded() tells whether that worked.
  FakeRenderDoc() : FakeRenderDoc(Source::kBuiltFile) {}
  explicit FakeRenderDoc(Source source);
  ~FakeRenderDoc();
  FakeRenderDoc(const FakeRenderDoc&) = delete;
  FakeRenderDoc& operator=(const FakeRenderDoc&) = delete;

  bool loaded() const;
  // The folder that holds the stand-in (for a library search path).
  static std::filesystem::path library_folder();
  // Calls of RENDERDOC_GetAPI so far, and the version of the last one.
  int calls() const;
  int last_version() const;
  // What RENDERDOC_GetAPI returns from now on (1 accepts, 0 refuses).
  void set_result(int result);

 private:
  std::unique_ptr<platform::DynamicLibrary> library_;
  Source source_;
};

}  // namespace qel::test
