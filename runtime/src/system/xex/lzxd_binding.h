#pragma once

// libmspack's LZX decoder, which Debian's libmspack exports only from its
// static archive and whose header is not installed: the few functions the
// image loader calls, and the leading fields of the decoder state it reads
// and writes (the window and the reference-data size). The declarations
// follow libmspack 0.11; lzx_decompress checks the window fields of every
// decoder it creates, and the LZX tests decode known data through them, so a
// layout change is caught rather than written through.

#include <mspack.h>
#include <sys/types.h>  // off_t, as libmspack's prototypes use it

extern "C" {

struct lzxd_stream;

lzxd_stream* lzxd_init(mspack_system* system, mspack_file* input, mspack_file* output,
                       int window_bits, int reset_interval, int input_buffer_size,
                       off_t output_length, char is_delta);
int lzxd_decompress(lzxd_stream* lzx, off_t out_bytes);
void lzxd_free(lzxd_stream* lzx);

}  // extern "C"

namespace qel::runtime::internal {

// The first fields of libmspack's struct lzxd_stream, in its order.
struct LzxdStreamHead {
  mspack_system* sys;
  mspack_file* input;
  mspack_file* output;
  off_t offset;  // bytes output so far
  off_t length;  // the whole output length
  unsigned char* window;
  unsigned int window_size;
  unsigned int ref_data_size;  // bytes before the stream that matches may reach
};

inline LzxdStreamHead* Head(lzxd_stream* lzx) { return reinterpret_cast<LzxdStreamHead*>(lzx); }

}  // namespace qel::runtime::internal
