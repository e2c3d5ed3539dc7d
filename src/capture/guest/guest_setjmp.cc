#include "capture/guest/guest_setjmp.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/system/guest_jmp_barrier.h"

namespace {

// The map of this thread; null until its first setjmp or longjmp. A failed
// construction leaves it null, so the next use tries again.
thread_local std::unique_ptr<GuestJmpBufMap> thread_map_;

[[noreturn]] void EndProcess(const std::string& message) {
  QEL_LOG_CRITICAL(qel::log::core(), "{}", message);
  qel::FatalError(message.c_str());
}

}  // namespace

GuestJmpBufMap& GuestJmpBufMap::Current() {
  if (!thread_map_) thread_map_ = std::make_unique<GuestJmpBufMap>();
  return *thread_map_;
}

std::pair<GuestJmpBufMap::Entry*, bool> GuestJmpBufMap::FindOrInsert(std::uint32_t key) {
  auto [it, inserted] = entries_.try_emplace(key);
  return {&it->second, inserted};
}

GuestJmpBufMap::Entry* GuestJmpBufMap::Find(std::uint32_t key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::jmp_buf& GuestSetjmpBuffer(std::uint32_t guest_buffer) {
  GuestJmpBufMap::Entry* entry = GuestJmpBufMap::Current().FindOrInsert(guest_buffer).first;
  entry->depth = qel::runtime::GuestJmpBarrier::Depth();
  return entry->buffer;
}

void GuestSetjmpResult(PPCContext& ctx, int result) {
  ctx.r3 = static_cast<std::uint64_t>(static_cast<std::int64_t>(result));
  ctx.cr0.lt = result < 0;
  ctx.cr0.gt = result > 0;
  ctx.cr0.eq = result == 0;
  ctx.cr0.so = ctx.xer_so;
}

void GuestLongjmp(std::uint32_t guest_buffer, std::int32_t value) {
  GuestJmpBufMap::Entry* entry = GuestJmpBufMap::Current().Find(guest_buffer);
  if (!entry) {
    EndProcess(fmt::format(
        "GuestLongjmp: no setjmp on this thread used the guest jump buffer {:08X}", guest_buffer));
  }
  const std::uint32_t depth = qel::runtime::GuestJmpBarrier::Depth();
  if (depth != entry->depth) {
    EndProcess(fmt::format(
        "GuestLongjmp: the guest jump buffer {:08X} was set at barrier depth {} and the jump is "
        "at depth {}: it would skip host frames that must not be skipped",
        guest_buffer, entry->depth, depth));
  }
  std::longjmp(entry->buffer, value);
}
