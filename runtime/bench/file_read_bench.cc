// File read: a 64 MiB file read from start to end in 64 KiB chunks through
// NtReadFile, called as translated code calls it (its shim from a PPCContext,
// an explicit byte offset in guest memory, the data landing in a guest
// buffer), on a file of the game folder mounted by the runtime. Against
// pread of the same file, at the same offsets, into a host buffer. Both read
// the same host file (one inode), so both are served by the same page cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xfile.h"
#include "qel_bench/figure.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/temp_dir.h"

namespace qel::bench {
namespace {

constexpr std::uint32_t kFileSize = 64u << 20;
constexpr std::uint32_t kChunkSize = 64u << 10;
constexpr std::uint32_t kChunks = kFileSize / kChunkSize;
constexpr char kFileName[] = "stream.bin";
constexpr char kGuestPath[] = "game:\\stream.bin";

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kOpenDisposition = 1;
constexpr std::uint32_t kSynchronousIoNonalert = 0x20;

// The file both sides read, written once per process and removed at exit.
// Its bytes differ from chunk to chunk, so a read at a wrong offset shows.
struct SharedFile {
  test::TempDir folder;
  std::filesystem::path path;
  std::string contents;
  bool ok = false;

  SharedFile() : path(folder / kFileName), contents(kFileSize, '\0') {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < contents.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(&contents[i], &state, 8);
    }
    folder.WriteFile(kFileName, contents);
    std::error_code error;
    ok = std::filesystem::file_size(path, error) == kFileSize && !error;
  }

  std::string_view Chunk(std::uint32_t index) const {
    return std::string_view(contents).substr(std::size_t{index} * kChunkSize, kChunkSize);
  }
};

const SharedFile& TheFile() {
  static const SharedFile file;
  return file;
}

// The game folder's copy of the shared file: a hard link, so that both sides
// read the same pages; a copy where the folders sit on different volumes.
bool PlaceInGameFolder(const SharedFile& file, const test::TempDir& game_folder) {
  const std::filesystem::path target = game_folder / kFileName;
  std::error_code error;
  std::filesystem::create_hard_link(file.path, target, error);
  if (error) std::filesystem::copy_file(file.path, target, error);
  return !error;
}

// A guest X_OBJECT_ATTRIBUTES naming `name`, its counted string and text
// after it in one system-heap block.
std::uint32_t ObjectAttributes(memory::Memory& memory, std::string_view name) {
  const auto length = static_cast<std::uint32_t>(name.size());
  const std::uint32_t block = memory.SystemHeapAlloc(20 + length + 1);
  if (block == 0) return 0;
  std::uint8_t* host = memory.TranslateVirtual(block);
  StoreBigEndian<std::uint32_t>(host, 0);               // root directory
  StoreBigEndian<std::uint32_t>(host + 4, block + 12);  // object name
  StoreBigEndian<std::uint32_t>(host + 8, 0);           // attributes
  StoreBigEndian<std::uint16_t>(host + 12, static_cast<std::uint16_t>(length));
  StoreBigEndian<std::uint16_t>(host + 14, static_cast<std::uint16_t>(length + 1));
  StoreBigEndian<std::uint32_t>(host + 16, block + 20);
  std::memcpy(host + 20, name.data(), length);
  host[20 + length] = 0;
  return block;
}

void Ours(benchmark::State& state) {
  const SharedFile& file = TheFile();
  PPCFunc* read_export = ppc::LookupExportFunction("NtReadFile");
  if (!file.ok || read_export == nullptr) {
    state.SkipWithError("the file could not be written or NtReadFile is not registered");
    return;
  }
  test::GuestRuntime guest;
  if (!guest.ok() || !PlaceInGameFolder(file, guest.folder())) {
    state.SkipWithError("the runtime or its game folder could not be set up");
    return;
  }
  memory::Memory& memory = guest.memory();
  const std::uint32_t cells = memory.SystemHeapAlloc(0x20);
  const std::uint32_t buffer = memory.SystemHeapAlloc(kChunkSize, 0x1000);
  const std::uint32_t stack = memory.SystemHeapAlloc(0x200);
  const std::uint32_t attributes = ObjectAttributes(memory, kGuestPath);
  if (cells == 0 || buffer == 0 || stack == 0 || attributes == 0) {
    state.SkipWithError("no guest memory for the transfer");
    return;
  }
  const std::uint32_t handle_cell = cells;
  const std::uint32_t iosb = cells + 0x8;
  const std::uint32_t offset_cell = cells + 0x10;
  const std::uint32_t status =
      test::CallGuestExport(memory, "NtCreateFile",
                            {handle_cell, kGenericRead, attributes, iosb, 0, 0, 0, kOpenDisposition,
                             kSynchronousIoNonalert});
  const std::uint32_t handle = LoadBigEndian<std::uint32_t>(memory.TranslateVirtual(handle_cell));
  const system::object_ref<system::XFile> file_object =
      guest.kernel_state()->object_table()->LookupObject<system::XFile>(handle);
  if (status != qel::X_STATUS_SUCCESS || !file_object) {
    state.SkipWithError("NtCreateFile did not open the game folder's file");
    return;
  }

  std::uint8_t* membase = memory.virtual_membase();
  std::uint8_t* offset_host = memory.TranslateVirtual(offset_cell);
  const std::uint8_t* iosb_host = memory.TranslateVirtual(iosb);
  alignas(16) PPCContext ctx = test::ExportCallContext({}, stack + 0x100);
  std::uint64_t bytes = 0;
  bool failed = false;
  // One chunk at its own offset, the registers as translated code sets them.
  const auto read_chunk = [&](std::uint32_t chunk) {
    StoreBigEndian<std::uint64_t>(offset_host, std::uint64_t{chunk} * kChunkSize);
    ctx.r3 = handle;
    ctx.r4 = 0;  // no event
    ctx.r5 = 0;  // no completion routine
    ctx.r6 = 0;
    ctx.r7 = iosb;
    ctx.r8 = buffer;
    ctx.r9 = kChunkSize;
    ctx.r10 = offset_cell;
    read_export(ctx, membase);
  };
  for (auto _ : state) {
    // An explicit offset of 0 continues from the current position on the
    // console; the guest rewinds before it reads the file again.
    file_object->set_position(0);
    for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
      read_chunk(chunk);
      failed |= static_cast<std::uint32_t>(ctx.r3) != qel::X_STATUS_SUCCESS;
      bytes += LoadBigEndian<std::uint32_t>(iosb_host + 4);
    }
    benchmark::DoNotOptimize(bytes);
  }
  const auto iterations = static_cast<std::uint64_t>(state.iterations());
  if (failed || bytes != iterations * kFileSize) {
    state.SkipWithError("NtReadFile failed or read short");
    return;
  }
  // Every chunk lands whole and from its own offset.
  file_object->set_position(0);
  for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
    read_chunk(chunk);
    if (std::memcmp(memory.TranslateVirtual(buffer), file.Chunk(chunk).data(), kChunkSize) != 0) {
      state.SkipWithError("a chunk read through NtReadFile differs from the file");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Baseline(benchmark::State& state) {
  const SharedFile& file = TheFile();
  const int fd = file.ok ? ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    state.SkipWithError("the file could not be written or opened");
    return;
  }
  std::vector<std::uint8_t> buffer(kChunkSize);
  std::uint64_t bytes = 0;
  bool failed = false;
  for (auto _ : state) {
    for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
      const ssize_t n =
          ::pread(fd, buffer.data(), kChunkSize, static_cast<off_t>(chunk) * kChunkSize);
      failed |= n != static_cast<ssize_t>(kChunkSize);
      bytes += static_cast<std::uint64_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ::close(fd);
  const auto iterations = static_cast<std::uint64_t>(state.iterations());
  if (failed || bytes != iterations * kFileSize ||
      std::memcmp(buffer.data(), file.Chunk(kChunks - 1).data(), kChunkSize) != 0) {
    state.SkipWithError("pread failed, read short or read other bytes");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"file read", "file_read", Measure::kThroughput, AtLeast(0.8)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
