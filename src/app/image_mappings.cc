#include "app/image_mappings.h"

#include <atomic>

#include "qel/core/byte_order.h"

namespace sorvane {

namespace {

// Written once while the image description is made (and by tests), read by
// guest threads.
std::atomic<PPCFunc*> gated_function_body{nullptr};

}  // namespace

void SetGatedFunctionBody(PPCFunc* body) {
  gated_function_body.store(body, std::memory_order_release);
}

void GatedFunctionOverride(PPCContext& ctx, std::uint8_t* base) {
  // Below 0xE0000000: the guest address is the offset from the base.
  if (qel::LoadBigEndian<std::uint32_t>(base + kGateWord) == 0) {
    ctx.r3 = 0;
    return;
  }
  PPCFunc* body = gated_function_body.load(std::memory_order_acquire);
  if (body) body(ctx, base);
}

std::vector<qel::PPCFuncMapping> BuildImageMappings(const qel::PPCFuncMapping* translated) {
  std::vector<qel::PPCFuncMapping> rows;
  for (const qel::PPCFuncMapping* row = translated; row && row->guest; ++row) {
    qel::PPCFuncMapping copy = *row;
    if (std::uint32_t(copy.guest) == kGatedFunction) {
      SetGatedFunctionBody(copy.host);
      copy.host = &GatedFunctionOverride;
    }
    rows.push_back(copy);
  }
  rows.push_back({0, nullptr});
  return rows;
}

}  // namespace sorvane
