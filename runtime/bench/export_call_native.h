#pragma once

// The native export the export-call figure calls both ways: a typical
// four-argument export (a handle, a guest pointer to a result word, a size
// and a flag) and its guest-callable shim, defined as export files define
// them. Both live in export_call_native.cc, out of sight of the callers, so
// neither call is inlined.

#include <cstdint>

#include "qel/core/endian_store.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/ppc_context.h"

namespace qel::bench {

// Stores handle + size into *result; returns size when `flag` is set, else
// the handle.
std::uint32_t BenchmarkExport_entry(std::uint32_t handle,
                                    MappedPtr<endian_store<std::uint32_t>> result,
                                    std::uint32_t size, bool flag);

}  // namespace qel::bench

extern "C" void __imp__QelBenchmarkExport(PPCContext& ctx, std::uint8_t* base);
