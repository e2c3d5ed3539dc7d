#pragma once

// Marshalling between guest registers and typed export implementations.
//
// Every kernel export has a typed implementation `<Export>_entry` and a
// guest-callable shim `__imp__<Export>` with the guest function signature.
// HostToGuestFunction<&<Export>_entry> is that shim's body: it builds the
// implementation's arguments from the calling thread's registers, calls it
// and puts the result into r3.
//
// Argument k (counted from 0):
// - k < 8 comes from r3 + k (r3 to r10);
// - k >= 8 comes from the guest stack: each takes an 8-byte slot at
//   r1 + 0x50 + 8 * (k - 8), a 32-bit value in the slot's low (big-endian
//   second) word, so the ninth argument is the word at r1 + 0x54 and the tenth
//   the word at r1 + 0x5C; a 64-bit value fills the whole slot.
// Conversions by type:
// - integers and enumerations of up to 32 bits: the low 32 bits, unchanged
//   (narrower types keep the low bits of that word);
// - bool: whether the low 32 bits are non-zero;
// - 64-bit integers: the whole register;
// - qel::MappedPtr<T>: the low 32 bits as a guest address with its host
//   pointer (null for the address 0).
// Results: void leaves r3 as the guest set it; a bool gives 0 or 1; an
// integer or enumeration of up to 32 bits is widened to 32 bits by its own
// signedness and stored zero-extended; a 64-bit one fills r3; a MappedPtr
// gives its guest address.
//
// The shims run on the calling guest thread and touch nothing but the
// context and the guest memory the arguments name.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qel/core/endian_store.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/export_registry.h"
#include "qel/system/ppc_context.h"

namespace qel::ppc {

namespace internal {

inline constexpr std::size_t kRegisterArgumentCount = 8;
// First stack argument slot, relative to the callee's r1.
inline constexpr std::uint32_t kStackArgumentSlotBase = 0x50;
inline constexpr std::uint32_t kStackArgumentSlotSize = 8;

inline constexpr std::uint64_t PPCContext::*kArgumentRegisters[kRegisterArgumentCount] = {
    &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
    &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
};

// Guest address of the stack slot of argument `index` (index >= 8).
constexpr std::uint32_t StackArgumentSlot(std::uint32_t r1, std::size_t index) {
  return r1 + kStackArgumentSlotBase +
         kStackArgumentSlotSize * static_cast<std::uint32_t>(index - kRegisterArgumentCount);
}

template <typename T>
struct IsMappedPtr : std::false_type {};
template <typename T>
struct IsMappedPtr<MappedPtr<T>> : std::true_type {};

template <typename T>
inline constexpr bool kIsIntegerLike = std::is_integral_v<T> || std::is_enum_v<T>;

template <typename T>
inline constexpr bool kIsSupportedArgument = IsMappedPtr<T>::value ||
                                             (kIsIntegerLike<T> && sizeof(T) <= 8);

template <typename T>
inline constexpr bool kIsWideArgument = kIsIntegerLike<T> && sizeof(T) == 8;

// The raw 64-bit word of argument I: a register, or a big-endian stack word.
template <std::size_t I, bool kWide>
std::uint64_t ArgumentWord(const PPCContext& ctx, std::uint8_t* base) {
  if constexpr (I < kRegisterArgumentCount) {
    return ctx.*kArgumentRegisters[I];
  } else {
    const std::uint32_t slot = StackArgumentSlot(static_cast<std::uint32_t>(ctx.r1), I);
    if constexpr (kWide) {
      return LoadBigEndian<std::uint64_t>(TranslateGuestAddress(base, slot));
    } else {
      return LoadBigEndian<std::uint32_t>(TranslateGuestAddress(base, slot + 4));
    }
  }
}

template <typename T>
T ConvertArgument(std::uint64_t word, std::uint8_t* base) {
  const auto low = static_cast<std::uint32_t>(word);
  if constexpr (IsMappedPtr<T>::value) {
    return T(base, low);
  } else if constexpr (std::is_same_v<T, bool>) {
    return low != 0;
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(word);
  } else {
    return static_cast<T>(low);
  }
}

template <typename T, std::size_t I>
T ReadArgument(const PPCContext& ctx, std::uint8_t* base) {
  static_assert(kIsSupportedArgument<T>,
                "export arguments are integers, enumerations, bool or qel::MappedPtr");
  return ConvertArgument<T>(ArgumentWord<I, kIsWideArgument<T>>(ctx, base), base);
}

template <typename... Args, std::size_t... I>
std::tuple<Args...> TranslateArgs([[maybe_unused]] const PPCContext& ctx,
                                  [[maybe_unused]] std::uint8_t* base, std::index_sequence<I...>) {
  // Braced initialisation: the arguments are read in order.
  return std::tuple<Args...>{ReadArgument<Args, I>(ctx, base)...};
}

}  // namespace internal

// The argument tuple of an implementation taking Args, read from the
// registers and the guest stack by the rules above.
template <typename... Args>
std::tuple<Args...> _translate_args_to_host(const PPCContext& ctx, std::uint8_t* base) {
  return internal::TranslateArgs<Args...>(ctx, base, std::index_sequence_for<Args...>{});
}

namespace internal {

template <typename R>
std::uint64_t ResultToRegister(R value) {
  if constexpr (IsMappedPtr<R>::value) {
    return value.guest_address();
  } else if constexpr (std::is_same_v<R, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_enum_v<R>) {
    return ResultToRegister(static_cast<std::underlying_type_t<R>>(value));
  } else {
    static_assert(std::is_integral_v<R> && sizeof(R) <= 8,
                  "export results are integers, enumerations, bool or qel::MappedPtr");
    if constexpr (sizeof(R) == 8) {
      return static_cast<std::uint64_t>(value);
    } else {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(value));
    }
  }
}

template <typename F>
struct FunctionTraits;
template <typename R, typename... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  static std::tuple<std::remove_cvref_t<A>...> TranslateArgs(const PPCContext& ctx,
                                                             std::uint8_t* base) {
    return _translate_args_to_host<std::remove_cvref_t<A>...>(ctx, base);
  }
};
template <typename R, typename... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

// Writes one "__imp__<Name> STUB" warning line to the "krnl" category, with
// the stub's source location; nothing when the category filters warnings.
void LogExportStub(const char* file, int line, const char* function_name);

}  // namespace internal

// The guest-callable body of an export whose typed implementation is Func.
template <auto Func>
void HostToGuestFunction(PPCContext& ctx, std::uint8_t* base) {
  using Traits = internal::FunctionTraits<decltype(Func)>;
  auto args = Traits::TranslateArgs(ctx, base);
  if constexpr (std::is_void_v<typename Traits::Result>) {
    std::apply(Func, args);
  } else {
    ctx.r3 = internal::ResultToRegister(std::apply(Func, args));
  }
}

}  // namespace qel::ppc

// Defines the shim `__imp__<name>` over the typed implementation `entry`,
// exported under its plain, undecorated name.
#define QEL_EXPORT_FUNCTION(name, entry)                               \
  extern "C" void __imp__##name(PPCContext& ctx, std::uint8_t* base) { \
    ::qel::ppc::HostToGuestFunction<&entry>(ctx, base);                \
  }                                                                    \
  static_assert(true)

// Defines the stub `__imp__<name>` of an export without an implementation:
// on every call it logs "__imp__<name> STUB" at warning level in the "krnl"
// category and returns, leaving every register and guest memory as they were.
// One stub per line, so the line of its log site names it.
#define QEL_EXPORT_STUB_FUNCTION(name)                                        \
  extern "C" void __imp__##name(PPCContext&, std::uint8_t*) {                 \
    ::qel::ppc::internal::LogExportStub(__FILE__, __LINE__, "__imp__" #name); \
  }                                                                           \
  static_assert(true)

// Appends `__imp__<name>` to the native export registry at static
// initialisation; within one file, in the order of the registrations.
#define QEL_REGISTER_EXPORT(name)                                              \
  static const ::qel::ppc::ExportRegistration qel_export_registration_##name { \
    "__imp__" #name, &__imp__##name                                            \
  }

// Define and register in one step: the usual form in export source files.
// Every macro here is written with a trailing semicolon.
#define QEL_EXPORT(name, entry)     \
  QEL_EXPORT_FUNCTION(name, entry); \
  QEL_REGISTER_EXPORT(name)
#define QEL_EXPORT_STUB(name)     \
  QEL_EXPORT_STUB_FUNCTION(name); \
  QEL_REGISTER_EXPORT(name)
