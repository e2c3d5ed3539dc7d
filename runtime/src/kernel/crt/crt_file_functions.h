#pragma once

// Native replacements of the guest C runtime's Win32-style file functions,
// working directly on the virtual file system and the kernel's file objects.
//
// Calling convention as in crt_functions.h: arguments from r3 upward (low 32
// bits), pointers as guest addresses (0 is null), records big-endian, the
// result in r3. Results follow Win32: BOOL as 1 or 0, 0xFFFFFFFF for an
// invalid handle, size, attribute set or position. No last-error value is
// set.
//
// Handles: an open file or search is a kernel file object (synchronous),
// and the value the guest gets is its handle in the kernel's handle table,
// interchangeable with the handles of the kernel's file exports. Each call
// holds a reference to the object while it works; closing releases the
// handle.
//
// Every function but GetDiskFreeSpaceExA is defined as qelcrt_<Function>;
// all but FindClose, RemoveDirectoryA and GetFileType are also defined as
// __imp__<Function> and registered under that name at static
// initialisation, so guest imports of the name bind to them.
//
// Any guest thread may call them; the handle table, the file objects and
// the file system lock themselves. One search handle used from two threads
// at once is not guarded.

#include <cstdint>

#include "qel/system/ppc_context.h"

extern "C" {

void qelcrt_CreateFileA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_ReadFile(PPCContext& ctx, std::uint8_t* base);
void qelcrt_WriteFile(PPCContext& ctx, std::uint8_t* base);
void qelcrt_SetFilePointer(PPCContext& ctx, std::uint8_t* base);
void qelcrt_SetFilePointerEx(PPCContext& ctx, std::uint8_t* base);
void qelcrt_GetFileSize(PPCContext& ctx, std::uint8_t* base);
void qelcrt_GetFileSizeEx(PPCContext& ctx, std::uint8_t* base);
void qelcrt_SetEndOfFile(PPCContext& ctx, std::uint8_t* base);
void qelcrt_FlushFileBuffers(PPCContext& ctx, std::uint8_t* base);
void qelcrt_SetFileTime(PPCContext& ctx, std::uint8_t* base);
void qelcrt_CloseHandle(PPCContext& ctx, std::uint8_t* base);
void qelcrt_GetFileType(PPCContext& ctx, std::uint8_t* base);
void qelcrt_CompareFileTime(PPCContext& ctx, std::uint8_t* base);

void qelcrt_DeleteFileA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_RemoveDirectoryA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_CreateDirectoryA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_MoveFileA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_CopyFileA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_SetFileAttributesA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_GetFileAttributesA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_GetFileAttributesExA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_FindFirstFileA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_FindNextFileA(PPCContext& ctx, std::uint8_t* base);
void qelcrt_FindClose(PPCContext& ctx, std::uint8_t* base);

}  // extern "C"

namespace qel::kernel::crt {

// Win32 values the functions answer with.
inline constexpr std::uint32_t kInvalidHandleValue = 0xFFFFFFFF;
inline constexpr std::uint32_t kInvalidFileSize = 0xFFFFFFFF;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr std::uint32_t kInvalidSetFilePointer = 0xFFFFFFFF;

// Sizes of the guest records.
inline constexpr std::uint32_t kFindDataSize = 320;
inline constexpr std::uint32_t kFileAttributeDataSize = 36;

}  // namespace qel::kernel::crt
