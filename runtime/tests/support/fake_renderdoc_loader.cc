#include "qel/core/dynamic_library.h"
#include "qel_test/fake_renderdoc.h"

#ifndef QEL_FAKE_RENDERDOC_PATH
#error "QEL_FAKE_RENDERDOC_PATH names the built stand-in library"
#endif

namespace qel::test {

FakeRenderDoc::FakeRenderDoc() : library_(std::make_unique<platform::DynamicLibrary>()) {
  library_->Load(QEL_FAKE_RENDERDOC_PATH);
}

FakeRenderDoc::~FakeRenderDoc() = default;

bool FakeRenderDoc::loaded() const {
  return library_->GetRawSymbol("RENDERDOC_GetAPI") != nullptr;
}

int FakeRenderDoc::calls() const {
  auto f = reinterpret_cast<int (*)()>(library_->GetRawSymbol("fake_renderdoc_calls"));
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
