#pragma once

// The few interfaces of the DirectX shader compiler and of its DXBC-to-DXIL
// converter that the debug disassembly of translated shaders calls. Neither
// library exists on this host: the provider finds no entry and the objects
// stay null, so only tests' stand-ins implement these. Methods the backend
// never calls keep their vtable slots with opaque arguments.

#include <cstdint>
#include <cstdlib>

#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::graphics::d3d12 {

// Class identifiers passed to the libraries' instance-creation entries.
inline constexpr GUID kClsidDxbcConverter = {
    0x4900391e, 0xb752, 0x4edd, {0xa8, 0x85, 0x6f, 0xb7, 0x6e, 0x25, 0xad, 0xdb}};
inline constexpr GUID kClsidDxcUtils = {
    0x6245d6af, 0x66e0, 0x48fd, {0x80, 0xb4, 0x4d, 0x27, 0x17, 0x96, 0x74, 0x8c}};
inline constexpr GUID kClsidDxcCompiler = {
    0x73e22d93, 0xe6ce, 0x47f3, {0xb5, 0xbf, 0xf0, 0x66, 0x4f, 0x39, 0xc1, 0xb0}};

}  // namespace qel::graphics::d3d12

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct IDxcBlob : public IUnknown {
  virtual void* STDMETHODCALLTYPE GetBufferPointer() = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetBufferSize() = 0;
};
__CRT_UUID_DECL(IDxcBlob, 0x8ba5fb08, 0x5195, 0x40e2, 0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01,
                0x02)

struct IDxcBlobEncoding : public IDxcBlob {
  virtual HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* code_page) = 0;
};
__CRT_UUID_DECL(IDxcBlobEncoding, 0x7241d424, 0x2646, 0x4191, 0x97, 0xc0, 0x98, 0xe9, 0x6e, 0x42,
                0xfc, 0x68)

struct IDxcBlobUtf8 : public IDxcBlobEncoding {
  // Zero-terminated.
  virtual const char* STDMETHODCALLTYPE GetStringPointer() = 0;
  // Without the terminating zero.
  virtual SIZE_T STDMETHODCALLTYPE GetStringLength() = 0;
};
__CRT_UUID_DECL(IDxcBlobUtf8, 0x3da636c9, 0xba71, 0x4024, 0xa3, 0x01, 0x30, 0xcb, 0xf1, 0x25, 0x30,
                0x5b)

struct IDxcUtils : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateBlobFromBlob(IDxcBlob* blob, UINT32 offset,
                                                       UINT32 length, IDxcBlob** result) = 0;
  // The blob refers to the data, which must outlive it.
  virtual HRESULT STDMETHODCALLTYPE CreateBlobFromPinned(const void* data, UINT32 size,
                                                         UINT32 code_page,
                                                         IDxcBlobEncoding** blob) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveToBlob(const void* data, void* malloc, UINT32 size,
                                               UINT32 code_page, IDxcBlobEncoding** blob) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBlob(const void* data, UINT32 size, UINT32 code_page,
                                               IDxcBlobEncoding** blob) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadFile(const WCHAR* file_name, UINT32* code_page,
                                             IDxcBlobEncoding** blob) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateReadOnlyStreamFromBlob(IDxcBlob* blob,
                                                                 void** stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDefaultIncludeHandler(void** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBlobAsUtf8(IDxcBlob* blob, IDxcBlobUtf8** result) = 0;
};
__CRT_UUID_DECL(IDxcUtils, 0x4605c4cb, 0x2019, 0x492a, 0xad, 0xa4, 0x65, 0xf2, 0x0b, 0xb7, 0xd6,
                0x7f)

struct IDxcCompiler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Compile(IDxcBlob* source, const WCHAR* source_name,
                                            const WCHAR* entry_point, const WCHAR* target_profile,
                                            const WCHAR** arguments, UINT32 argument_count,
                                            const void* defines, UINT32 define_count,
                                            void* include_handler, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Preprocess(IDxcBlob* source, const WCHAR* source_name,
                                               const WCHAR** arguments, UINT32 argument_count,
                                               const void* defines, UINT32 define_count,
                                               void* include_handler, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Disassemble(IDxcBlob* source,
                                                IDxcBlobEncoding** disassembly) = 0;
};
__CRT_UUID_DECL(IDxcCompiler, 0x8c210bf3, 0x011f, 0x4422, 0x8d, 0x70, 0x6f, 0x9a, 0xcb, 0x8d,
                0xb6, 0x17)

struct IDxbcConverter : public IUnknown {
  // The DXIL is allocated by the converter and freed with FreeDxcMemory.
  virtual HRESULT STDMETHODCALLTYPE Convert(const void* dxbc, UINT32 dxbc_size,
                                            const WCHAR* extra_options, void** dxil,
                                            UINT32* dxil_size, WCHAR** diagnostics) = 0;
  virtual HRESULT STDMETHODCALLTYPE ConvertInDriver(const UINT32* bytecode, const void* input,
                                                    UINT32 input_count, const void* output,
                                                    UINT32 output_count,
                                                    const void* patch_constant,
                                                    UINT32 patch_constant_count,
                                                    const WCHAR* extra_options, void** dxil,
                                                    UINT32* dxil_size, WCHAR** diagnostics) = 0;
};
__CRT_UUID_DECL(IDxbcConverter, 0x5f956ed5, 0x78d1, 0x4b15, 0x8e, 0x59, 0x1b, 0x1a, 0xd5, 0x3b,
                0x34, 0x8d)

#pragma GCC diagnostic pop

namespace qel::graphics::d3d12 {

// Frees memory the converter handed out: the task allocator's free, which
// on this host is the C heap's.
inline void FreeDxcMemory(void* memory) { std::free(memory); }

}  // namespace qel::graphics::d3d12
