#include "qel/core/dynamic_library.h"
#include "qel_test/fake_renderdoc.h"

#if !defined(QEL_FAKE_RENDERDOC_PATH) || !defined(QEL_FAKE_RENDERDOC_WITHOUT_ENTRY_PATH)
#error "QEL_FAKE_RENDERDOC_PATH and ..._WITHOUT_ENTRY_PATH name the built stand-in libraries"
#endif

namespace qel::test {

FakeRenderDoc::FakeRenderDoc(Source source)
    : library_(std::make_unique<platform::DynamicLibrary>()), source_(source) {
  switch (source) {
    case Source::kBuiltFile:
      library_->Load(QEL_FAKE_RENDERDOC_PATH);
      break;
    case Source::kLibrarySearch:
      library_->Load("librenderdoc.so");
      break;
    case Source::kWithoutEntry:
      library_->Load(QEL_FAKE_RENDERDOC_WITHOUT_ENTRY_PATH);
      break;
  }
}

std::filesystem::path FakeRenderDoc::library_folder() {
  return std::filesystem::path(QEL_FAKE_RENDERDOC_PATH).parent_path();
}

FakeRenderDoc::~FakeRenderDoc() = default;

bool FakeRenderDoc::loaded() const {
  // The library without the entry point exports a marker function instead, so the check asks for a
  // symbol that the chosen library is built to have.
  return library_->GetRawSymbol(source_ == Source::kWithoutEntry ? "fake_renderdoc_marker"
                                                                 : "RENDERDOC_GetAPI") != nullptr;
}

int FakeRenderDoc::calls() const {
  auto f = reinterpret_cast<int (*)()>(library_->GetRawSymbol("fake_renderdoc_calls"));
  // The count starts at 0 and goes up, so -1 tells a missing symbol apart from no calls.
  return f ? f() : -1;
}

int FakeRenderDoc::last_version() const {
  auto f = reinterpret_cast<int (*)()>(library_->GetRawSymbol("fake_renderdoc_last_version"));
  return f ? f() : -1;
}

void FakeRenderDoc::set_result(int result) {
  auto f = reinterpret_cast<void (*)(int)>(library_->GetRawSymbol("fake_renderdoc_set_result"));
  if (f) {
    f(result);
  }
}

}  // namespace qel::test
