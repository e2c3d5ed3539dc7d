// The layer's shader-compiler entry points: blobs of our own, and a
// replaceable compiler whose default has none to offer.

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "qel/ui/d3d12/d3d12_layer.h"

namespace qel::ui::d3d12::layer {

namespace {

// Hands out shader blobs and routes compile calls to whichever compiler is installed. D3DCompile
// reads one shared atomic pointer that SetShaderCompiler swaps; while it is null, the call goes to
// UnavailableCompiler, which fails and explains itself in a message blob. That message and the
// blobs callers make through D3DCreateBlob are the same reference-counted Blob, which starts at
// one reference and deletes itself when Release reaches zero.
bool IsIid(REFIID a, const IID& b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Blob final : public ID3DBlob {
 public:
  // Returns null when either allocation fails; the unique_ptr then frees the bytes. The contents
  // are left uninitialised. Size 0 still allocates one byte, so GetBufferPointer is non-null while
  // GetBufferSize reports 0.
  static Blob* Create(SIZE_T size) {
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[size ? size : 1]);
    if (!data) return nullptr;
    return new (std::nothrow) Blob(std::move(data), size);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsIid(riid, __uuidof(IUnknown)) || IsIid(riid, __uuidof(ID3D10Blob))) {
      AddRef();
      *object = static_cast<ID3DBlob*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (!left) delete this;
    return left;
  }
  void* STDMETHODCALLTYPE GetBufferPointer() override { return data_.get(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return size_; }

 private:
  Blob(std::unique_ptr<std::uint8_t[]> data, SIZE_T size) : data_(std::move(data)), size_(size) {}
  ~Blob() = default;

  std::atomic<ULONG> references_{1};
  std::unique_ptr<std::uint8_t[]> data_;
  SIZE_T size_;
};
#pragma GCC diagnostic pop

// Clears both outputs before failing, so a caller that releases what it got finds null or a real
// blob. Either output may be null. If the message blob cannot be allocated, the result is still
// E_FAIL, without a message.
HRESULT WINAPI UnavailableCompiler(const void* /*source*/, SIZE_T /*source_size*/,
                                   const char* /*source_name*/,
                                   const D3D_SHADER_MACRO* /*defines*/, ID3DInclude* /*include*/,
                                   const char* /*entry_point*/, const char* /*target*/,
                                   UINT /*flags1*/, UINT /*flags2*/, ID3DBlob** code,
                                   ID3DBlob** error_messages) {
  if (code) *code = nullptr;
  if (error_messages) {
    *error_messages = nullptr;
    // Without its terminator, as compilers size their message blobs.
    const SIZE_T length = sizeof(kNoShaderCompilerText) - 1;
    if (SUCCEEDED(D3DCreateBlob(length, error_messages))) {
      std::memcpy((*error_messages)->GetBufferPointer(), kNoShaderCompilerText, length);
    }
  }
  return E_FAIL;
}

std::atomic<PFN_D3D_COMPILE> compiler{nullptr};

}  // namespace

HRESULT WINAPI D3DCreateBlob(SIZE_T size, ID3DBlob** blob) {
  if (!blob) return E_POINTER;
  *blob = Blob::Create(size);
  return *blob ? S_OK : E_OUTOFMEMORY;
}

HRESULT WINAPI D3DCompile(const void* source, SIZE_T source_size, const char* source_name,
                          const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                          const char* entry_point, const char* target, UINT flags1, UINT flags2,
                          ID3DBlob** code, ID3DBlob** error_messages) {
  // Loaded once into a local: a swap on another thread between the null check and the call cannot
  // change the pointer being called.
  PFN_D3D_COMPILE current = compiler.load(std::memory_order_acquire);
  if (!current) current = &UnavailableCompiler;
  return current(source, source_size, source_name, defines, include, entry_point, target, flags1,
                 flags2, code, error_messages);
}

// Returns the compiler that was installed before, or null if the default was in use. Passing null
// brings the default back.
PFN_D3D_COMPILE SetShaderCompiler(PFN_D3D_COMPILE replacement) {
  return compiler.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace qel::ui::d3d12::layer
