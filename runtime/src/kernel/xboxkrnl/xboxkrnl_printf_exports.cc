// The kernel's printf family: sprintf, _snprintf, vsprintf, _vsnprintf and
// their wide forms, and _vscwprintf. Each export reads its arguments from the
// guest registers itself (the variadic ones through the format engine), runs
// the engine into a host string and copies the text back into the guest
// buffer with the console's truncation and termination rules. The result
// leaves in r3 sign-extended, so -1 sets all 64 bits.
//
// Wide guest text is big-endian 16-bit units. Guest buffers are not checked:
// the unbounded forms write the whole text and its terminator, as on the
// console. _scprintf, _scwprintf and _vscprintf remain stubs.

#include <cstdint>
#include <cstring>
#include <string>

#include "kernel/xboxkrnl/xboxkrnl_format.h"
#include "qel/core/memory.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

namespace {

using system::format::ArrayArgList;
using system::format::StackArgList;
using system::format::StringFormatData;
using system::format::WideCountFormatData;
using system::format::WideStringFormatData;

std::uint32_t Arg32(std::uint64_t reg) { return static_cast<std::uint32_t>(reg); }

void SetResult(PPCContext& ctx, std::int32_t n) {
  ctx.r3 = static_cast<std::uint64_t>(std::int64_t{n});
}

// Narrow output: bytes.
struct NarrowText {
  using Data = StringFormatData;
  static constexpr bool kWideDefault = false;

  static void Copy(std::uint8_t* target, const Data& data, std::size_t count) {
    std::memcpy(target, data.output.data(), count);
  }
  static void Terminate(std::uint8_t* target, std::size_t index) { target[index] = 0; }
};

// Wide output: host-order units stored big-endian.
struct WideText {
  using Data = WideStringFormatData;
  static constexpr bool kWideDefault = true;

  static void Copy(std::uint8_t* target, const Data& data, std::size_t count) {
    const void* source = data.output.data();
    const bool aligned =
        ((reinterpret_cast<std::uintptr_t>(target) | reinterpret_cast<std::uintptr_t>(source)) &
         31) == 0;
    if (aligned) {
      memory::copy_and_swap_16_aligned(target, source, count);
    } else {
      memory::copy_and_swap_16_unaligned(target, source, count);
    }
  }
  static void Terminate(std::uint8_t* target, std::size_t index) {
    StoreBigEndian<std::uint16_t>(target + 2 * index, 0);
  }
};

template <typename Out, typename ArgList>
std::int32_t Format(std::uint8_t* base, std::uint32_t format, ArgList& args,
                    typename Out::Data& data) {
  data.format = TranslateGuestAddress(base, format);
  return system::format::format_core(base, data, args, Out::kWideDefault);
}

// sprintf, vsprintf, swprintf, vswprintf.
template <typename Out, typename ArgList>
void FormatUnbounded(PPCContext& ctx, std::uint8_t* base, std::uint32_t buffer,
                     std::uint32_t format, ArgList args) {
  if (buffer == 0 || format == 0) {
    SetResult(ctx, -1);
    return;
  }
  typename Out::Data data{};
  const std::int32_t n = Format<Out>(base, format, args, data);
  std::uint8_t* target = TranslateGuestAddress(base, buffer);
  if (n > 0) {
    Out::Copy(target, data, static_cast<std::size_t>(n));
    Out::Terminate(target, static_cast<std::size_t>(n));
  } else {
    Out::Terminate(target, 0);
  }
  SetResult(ctx, n);
}

// What a bounded export returns when the text does not fit.
enum class OnTruncation { kMinusOne, kFullLength };

// _snprintf, _vsnprintf, _snwprintf, _vsnwprintf.
template <typename Out, typename ArgList>
void FormatBounded(PPCContext& ctx, std::uint8_t* base, std::uint32_t buffer, std::int32_t count,
                   std::uint32_t format, ArgList args, OnTruncation on_truncation) {
  if (format == 0 || buffer == 0 || count <= 0) {
    SetResult(ctx, -1);
    return;
  }
  typename Out::Data data{};
  const std::int32_t n = Format<Out>(base, format, args, data);
  std::uint8_t* target = TranslateGuestAddress(base, buffer);
  if (n < 0) {
    Out::Terminate(target, 0);
    SetResult(ctx, n);
  } else if (n > count) {
    // Exactly `count` characters and no terminator.
    Out::Copy(target, data, static_cast<std::size_t>(count));
    SetResult(ctx, on_truncation == OnTruncation::kFullLength ? n : -1);
  } else {
    Out::Copy(target, data, static_cast<std::size_t>(n));
    if (n < count) {
      Out::Terminate(target, static_cast<std::size_t>(n));
    }
    SetResult(ctx, n);
  }
}

StackArgList Variadic(PPCContext& ctx, std::uint8_t* base, std::int32_t first_slot) {
  return StackArgList{&ctx, base, first_slot};
}

ArrayArgList VaList(std::uint8_t* base, std::uint64_t reg) {
  return ArrayArgList{base, Arg32(reg), 0};
}

}  // namespace

extern "C" void __imp__sprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatUnbounded<NarrowText>(ctx, base, Arg32(ctx.r3), Arg32(ctx.r4), Variadic(ctx, base, 2));
}
QEL_REGISTER_EXPORT(sprintf);

extern "C" void __imp__vsprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatUnbounded<NarrowText>(ctx, base, Arg32(ctx.r3), Arg32(ctx.r4), VaList(base, ctx.r5));
}
QEL_REGISTER_EXPORT(vsprintf);

extern "C" void __imp___snprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatBounded<NarrowText>(ctx, base, Arg32(ctx.r3), static_cast<std::int32_t>(Arg32(ctx.r4)),
                            Arg32(ctx.r5), Variadic(ctx, base, 3), OnTruncation::kMinusOne);
}
QEL_REGISTER_EXPORT(_snprintf);

extern "C" void __imp___vsnprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatBounded<NarrowText>(ctx, base, Arg32(ctx.r3), static_cast<std::int32_t>(Arg32(ctx.r4)),
                            Arg32(ctx.r5), VaList(base, ctx.r6), OnTruncation::kFullLength);
}
QEL_REGISTER_EXPORT(_vsnprintf);

extern "C" void __imp__swprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatUnbounded<WideText>(ctx, base, Arg32(ctx.r3), Arg32(ctx.r4), Variadic(ctx, base, 2));
}
QEL_REGISTER_EXPORT(swprintf);

extern "C" void __imp__vswprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatUnbounded<WideText>(ctx, base, Arg32(ctx.r3), Arg32(ctx.r4), VaList(base, ctx.r5));
}
QEL_REGISTER_EXPORT(vswprintf);

extern "C" void __imp___snwprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatBounded<WideText>(ctx, base, Arg32(ctx.r3), static_cast<std::int32_t>(Arg32(ctx.r4)),
                          Arg32(ctx.r5), Variadic(ctx, base, 3), OnTruncation::kMinusOne);
}
QEL_REGISTER_EXPORT(_snwprintf);

extern "C" void __imp___vsnwprintf(PPCContext& ctx, std::uint8_t* base) {
  FormatBounded<WideText>(ctx, base, Arg32(ctx.r3), static_cast<std::int32_t>(Arg32(ctx.r4)),
                          Arg32(ctx.r5), VaList(base, ctx.r6), OnTruncation::kFullLength);
}
QEL_REGISTER_EXPORT(_vsnwprintf);

// The units the wide text would take; nothing is written.
extern "C" void __imp___vscwprintf(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t format = Arg32(ctx.r3);
  if (format == 0) {
    SetResult(ctx, -1);
    return;
  }
  WideCountFormatData data{TranslateGuestAddress(base, format)};
  ArrayArgList args = VaList(base, ctx.r4);
  SetResult(ctx, system::format::format_core(base, data, args, true));
}
QEL_REGISTER_EXPORT(_vscwprintf);

}  // namespace qel::kernel::xboxkrnl
