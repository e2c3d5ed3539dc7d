#pragma once

// Writer of GPU trace files (.qtr): what the emulated GPU consumes, record by
// record: PM4 command buffers and packets as they run, the guest memory the
// GPU reads and writes, the register file, gamma ramps, EDRAM snapshots and
// frame events.
//
// File layout (little-endian; guest-memory payloads are copied byte for byte):
//   header, 48 bytes: u32 version 1, char[40] build text, u32 title id;
//   then records in call order, each starting with its u32 TraceCommandType.
// Bulky payloads (memory, EDRAM, registers, gamma ramp) may be compressed as
// one raw snappy stream each.
//
// Ownership and threads: the command processor owns one writer and drives it
// on the GPU command thread; other GPU parts record memory reads through it on
// that thread while a trace is open. No lock is taken.
//
// Failures: an open failure or a write failure is logged, leaves (or puts) the
// writer closed and is never thrown; every write does nothing while closed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>

namespace qel::graphics {

namespace reg {
union DC_LUT_30_COLOR;
union DC_LUT_PWL_DATA;
}  // namespace reg

enum class TraceCommandType : std::uint32_t {
  kPrimaryBufferStart = 0,
  kPrimaryBufferEnd = 1,
  kIndirectBufferStart = 2,
  kIndirectBufferEnd = 3,
  kPacketStart = 4,
  kPacketEnd = 5,
  kMemoryRead = 6,
  kMemoryWrite = 7,
  kEdramSnapshot = 8,
  kEvent = 9,
  kRegisters = 10,
  kGammaRamp = 11,
};

// How a record's payload is stored.
enum class TraceEncodingFormat : std::uint32_t {
  kNone = 0,    // as is: encoded length = decoded length
  kSnappy = 1,  // one raw snappy stream of the whole payload
};

struct EventCommand {
  enum class Type : std::uint32_t {
    kSwap = 0,
  };
};

class TraceWriter {
 public:
  static constexpr std::uint32_t kVersion = 1;
  static constexpr char kBuildText[] = "qelglue-dev";
  static constexpr std::size_t kHeaderSize = 48;
  // The whole EDRAM: 2048 tiles of 80 x 16 32-bit samples.
  static constexpr std::uint32_t kEdramSnapshotSize = 0xA00000;
  static constexpr std::uint32_t kGammaRampTableEntries = 256;
  static constexpr std::uint32_t kGammaRampPwlWords = 128 * 3;

  // guest_membase: the host base of guest physical memory; guest addresses
  // given to the writer are read at guest_membase + address.
  explicit TraceWriter(const std::uint8_t* guest_membase);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  bool is_open() const { return file_ != nullptr; }
  bool compress_output() const { return compress_output_; }
  std::uint64_t compression_threshold() const { return compression_threshold_; }

  // Closes any open trace, then creates (or truncates) the file, creating its
  // parent folders, and writes the header. False, logged, when it cannot.
  bool Open(const std::filesystem::path& path, std::uint32_t title_id);
  void Flush();
  void Close();

  // The record's count field is always written as 0.
  void WritePrimaryBufferStart(std::uint32_t base_ptr, std::uint32_t count);
  void WritePrimaryBufferEnd();
  void WriteIndirectBufferStart(std::uint32_t base_ptr, std::uint32_t count);
  void WriteIndirectBufferEnd();
  // The record carries the packet's count dwords from guest memory.
  void WritePacketStart(std::uint32_t base_ptr, std::uint32_t count);
  void WritePacketEnd();
  // The payload is host_ptr, or guest memory at base_ptr when it is null.
  void WriteMemoryRead(std::uint32_t base_ptr, std::uint64_t length,
                       const void* host_ptr = nullptr);
  void WriteMemoryWrite(std::uint32_t base_ptr, std::uint64_t length,
                        const void* host_ptr = nullptr);
  // A memory read written once per (address, length) per trace.
  void WriteMemoryReadCached(std::uint32_t base_ptr, std::uint64_t length);
  // Marks (address, length) as written without writing it.
  void WriteMemoryReadCachedNop(std::uint32_t base_ptr, std::uint64_t length);
  // snapshot: kEdramSnapshotSize bytes.
  void WriteEdramSnapshot(const void* snapshot);
  void WriteEvent(EventCommand::Type event_type);
  void WriteRegisters(std::uint32_t first_register, const std::uint32_t* register_values,
                      std::uint32_t register_count, bool execute_callbacks);
  // table: kGammaRampTableEntries words; pwl: kGammaRampPwlWords words; the
  // low byte of rw_component is stored.
  void WriteGammaRamp(const reg::DC_LUT_30_COLOR* table, const reg::DC_LUT_PWL_DATA* pwl,
                      std::uint32_t rw_component);

 private:
  void WriteMemoryCommand(TraceCommandType type, std::uint32_t base_ptr, std::uint64_t length,
                          const void* host_ptr);
  // Writes a record header and its payload, compressed when asked to; the
  // header's encoding-format and encoded-length words are filled in here.
  void WriteCompressibleRecord(std::uint8_t* header, std::size_t header_size,
                               std::size_t format_offset, std::size_t encoded_length_offset,
                               const void* payload, std::uint64_t length, bool compress);
  bool WriteBytes(const void* data, std::size_t size);
  // Logs a failed file operation and ends the trace.
  void Fail(const char* operation);

  const std::uint8_t* guest_membase_;
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  bool compress_output_ = true;
  std::uint64_t compression_threshold_ = 1024;
  // Keys (address << 32) | length of the memory reads written in this trace.
  std::set<std::uint64_t> cached_memory_reads_;
};

}  // namespace qel::graphics
