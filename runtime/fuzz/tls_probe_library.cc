// A library with a thread-local variable of its own, for the GPU frame
// targets' leak-check test: loaded at run time, it has no place in the
// threads' static TLS, so each thread's block of it is allocated from the
// heap when that thread first touches it, as a driver's blocks are.

#include <cstdint>

namespace {

thread_local std::uint64_t probe_value = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint64_t* QelTlsProbeValue() {
  return &probe_value;
}
