/*
 * Defines a native function that stores a sum through a guest pointer, and the shim that makes it
 * callable with guest registers.
 */
#include "export_call_native.h"

#include "qel/kernel/export_marshal.h"

namespace qel::bench {

std::uint32_t BenchmarkExport_entry(std::uint32_t handle,
                                    MappedPtr<endian_store<std::uint32_t>> result,
                                    std::uint32_t size, bool flag) {
  *result = handle + size;
  return flag ? size : handle;
}

}  // namespace qel::bench

QEL_EXPORT_FUNCTION(QelBenchmarkExport, qel::bench::BenchmarkExport_entry);
