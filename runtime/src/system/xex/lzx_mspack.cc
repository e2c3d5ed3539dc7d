// LZX decoding through libmspack's decoder over in-memory buffers.

#include "system/xex/lzx.h"

#include <cstring>

#include "qel/core/bit_math.h"
#include "qel/core/logging.h"
#include "system/xex/lzxd_binding.h"
#include "system/xex/mspack_memory.h"

namespace qel::runtime {

// The result of lzxd_decompress is returned unchanged, so these constants must equal libmspack's
// codes for callers to compare against one set.
static_assert(kLzxErrorArgs == MSPACK_ERR_ARGS);
static_assert(kLzxErrorDataFormat == MSPACK_ERR_DATAFORMAT);

namespace {

// Matches the limit in mspack_memory_open, whose record keeps the length in a signed 32-bit field.
constexpr std::size_t kMaxLength = 0x7FFFFFFE;
constexpr int kInputBufferSize = 32768;

// Owns what one decode creates and frees it in reverse order.
struct DecodeSession {
  mspack_system* system = nullptr;
  mspack_memory_file* input = nullptr;
  mspack_memory_file* output = nullptr;
  lzxd_stream* lzx = nullptr;

  // The decoder goes first because lzxd_free still releases its memory through the system, which
  // must therefore go last. Members stay null when setup stops early, so each is tested.
  ~DecodeSession() {
    if (lzx != nullptr) {
      lzxd_free(lzx);
    }
    if (input != nullptr) {
      mspack_memory_close(input);
    }
    if (output != nullptr) {
      mspack_memory_close(output);
    }
    if (system != nullptr) {
      mspack_memory_sys_destroy(system);
    }
  }
};

}  // namespace

int lzx_decompress(const void* source, std::size_t source_length, void* destination,
                   std::size_t destination_length, std::uint32_t window_size, const void* reference,
                   std::size_t reference_length) {
  std::uint32_t window_bits = 0;
  // A window size of 0x8000 gives 15 bits; 0 has no set bit and is refused.
  if (!bit_scan_forward(window_size, &window_bits)) {
    return kLzxErrorArgs;
  }
  if (source_length > kMaxLength || destination_length > kMaxLength) {
    QEL_LOG_ERROR(log::core(), "LZX data of {:#x} bytes into {:#x} bytes is too long",
                  source_length, destination_length);
    return kLzxErrorArgs;
  }

  DecodeSession session;
  session.system = mspack_memory_sys_create();
  if (session.system == nullptr) {
    return kLzxErrorArgs;
  }
  // The decoder never writes its input file.
  session.input = mspack_memory_open(session.system, const_cast<void*>(source), source_length);
  session.output = mspack_memory_open(session.system, destination, destination_length);
  if (session.input == nullptr || session.output == nullptr) {
    return kLzxErrorArgs;
  }
  session.lzx =
      lzxd_init(session.system, reinterpret_cast<mspack_file*>(session.input),
                reinterpret_cast<mspack_file*>(session.output), static_cast<int>(window_bits), 0,
                kInputBufferSize, static_cast<off_t>(destination_length), 0);
  if (session.lzx == nullptr) {
    return kLzxErrorArgs;
  }

  // The checks below must pass before anything is written through this view, since the window
  // pointer and sizes come from an assumed layout.
  internal::LzxdStreamHead* head = internal::Head(session.lzx);
  const unsigned int decoder_window = 1u << window_bits;
  if (head->window == nullptr || head->window_size != decoder_window ||
      head->length != static_cast<off_t>(destination_length)) {
    QEL_LOG_ERROR(log::core(), "libmspack's LZX decoder state does not have the expected layout");
    return kLzxErrorArgs;
  }

  if (reference != nullptr) {
    // The reference is placed by the decoder's own window, which is smaller
    // than the stated window size when that is not a power of two.
    if (reference_length > decoder_window) {
      QEL_LOG_ERROR(log::core(), "LZX reference data of {:#x} bytes exceeds the {:#x}-byte window",
                    reference_length, decoder_window);
      return kLzxErrorArgs;
    }
    // The reference must end where the window ends, because matches that reach back from position
    // 0 wrap to there. With a 0x8000-byte window and 0x1000 reference bytes, 0x7000 zeros come
    // first and the reference starts at 0x7000.
    std::memset(head->window, 0, decoder_window - reference_length);
    std::memcpy(head->window + (decoder_window - reference_length), reference, reference_length);
    // The whole window counts as reference, zero fill included, so a match reaching further back
    // than the reference reads zeros.
    head->ref_data_size = decoder_window;
  }

  return lzxd_decompress(session.lzx, static_cast<off_t>(destination_length));
}

}  // namespace qel::runtime
