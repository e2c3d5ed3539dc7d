// The guest printf engine behind the kernel's printf family and debug
// prints: a format string and arguments a game builds (often from its own
// data or a player's text), formatted through each sink with each argument
// source. The guest address space is wholly committed as zero pages, so that
// string and count pointers may point anywhere, as on the console; after
// each input the bytes it placed and every address an argument named (where
// a count may have been stored) are zero again, so no input sees another's
// stores.
//
// Input (guest_printf_input.h): a mode byte, then what is placed at guest
// kPrintfInputAddress: the format string (narrow bytes, or big-endian 16-bit
// units for the wide sinks, up to its terminator), followed by the argument
// slots (8 bytes each, big-endian). Pointers into that range reach the
// input's own bytes.
//
// Mode bits: 0-1 the sink (narrow text, wide text, wide count; 3 is narrow
// too); 2 the argument source (a guest va_list, or registers then the guest
// stack); 3 what plain 's' and 'c' mean (narrow, wide).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "guest_printf_input.h"
#include "kernel/xboxkrnl/xboxkrnl_format.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/ppc_context.h"
#include "qel_test/guest_address_space.h"

namespace {

namespace format = qel::system::format;
using qel::fuzz::Require;

constexpr std::uint32_t kInputAddress = qel::fuzz::kPrintfInputAddress;
// 4 GiB of guest addresses plus the shift of the views at 0xE0000000.
constexpr std::size_t kGuestBytes = (std::size_t{1} << 32) + 0x10000;

// Where the argument slots begin: past the format's terminator.
std::uint32_t ArgumentsAddress(const std::uint8_t* input, std::size_t size, bool wide_format) {
  std::size_t at = 0;
  if (wide_format) {
    while (at + 1 < size && (input[at] | input[at + 1]) != 0) at += 2;
    at += 2;
  } else {
    while (at < size && input[at] != 0) ++at;
    at += 1;
  }
  return kInputAddress + static_cast<std::uint32_t>(at);
}

qel::test::GuestAddressSpace* guest = nullptr;
// The low words of every argument taken: the only addresses a count
// conversion can store at.
std::vector<std::uint32_t>* taken = nullptr;

// An argument source that remembers what it hands out.
template <typename Source>
struct RecordingArgs {
  Source source;

  std::uint64_t get64() {
    const std::uint64_t value = source.get64();
    taken->push_back(static_cast<std::uint32_t>(value));
    return value;
  }
};

template <typename Data>
std::int32_t Run(std::uint8_t* membase, Data& data, bool from_stack, std::uint32_t arguments,
                 bool wide_default) {
  if (from_stack) {
    PPCContext context{};
    for (std::size_t slot = 0; slot < qel::ppc::internal::kRegisterArgumentCount; ++slot) {
      context.*qel::ppc::internal::kArgumentRegisters[slot] =
          qel::LoadBigEndian<std::uint64_t>(
              qel::TranslateGuestAddress(membase, arguments + 8 * slot));
    }
    // The ninth slot, the first on the stack, follows the eighth.
    context.r1 = arguments + 8 * qel::ppc::internal::kRegisterArgumentCount -
                 qel::ppc::internal::kStackArgumentSlotBase;
    RecordingArgs<format::StackArgList> args{{&context, membase, 0}};
    return format::format_core(membase, data, args, wide_default);
  }
  RecordingArgs<format::ArrayArgList> args{{membase, arguments, 0}};
  return format::format_core(membase, data, args, wide_default);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::GuestAddressSpace space;
  space.Commit(0, kGuestBytes);
  guest = &space;
  static std::vector<std::uint32_t> values;
  taken = &values;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t* input = data + 1;
  const std::size_t input_size = size - 1;
  const unsigned sink = mode & 3;
  const bool from_stack = (mode & qel::fuzz::kPrintfFromStack) != 0;
  const bool wide_default = (mode & qel::fuzz::kPrintfWideDefault) != 0;

  std::uint8_t* membase = guest->base();
  std::memcpy(guest->at(kInputAddress), input, input_size);
  std::uint8_t* format_text = guest->at(kInputAddress);
  taken->clear();

  switch (sink) {
    case qel::fuzz::kPrintfNarrowText:
    case 3: {
      format::StringFormatData out{format_text, {}};
      const std::int32_t n =
          Run(membase, out, from_stack, ArgumentsAddress(input, input_size, false), wide_default);
      Require(n < 0 || out.output.size() == static_cast<std::size_t>(n),
              "the narrow text is not as long as the count returned");
      break;
    }
    case qel::fuzz::kPrintfWideText: {
      format::WideStringFormatData out{format_text, {}};
      const std::int32_t n =
          Run(membase, out, from_stack, ArgumentsAddress(input, input_size, true), wide_default);
      Require(n < 0 || out.output.size() == static_cast<std::size_t>(n),
              "the wide text is not as long as the count returned");
      break;
    }
    case qel::fuzz::kPrintfWideCount: {
      format::WideCountFormatData out{format_text};
      const std::int32_t n =
          Run(membase, out, from_stack, ArgumentsAddress(input, input_size, true), wide_default);
      Require(n < 0 || out.count == n, "the wide count differs from the count returned");
      break;
    }
  }

  std::memset(guest->at(kInputAddress), 0, input_size);
  for (std::uint32_t address : *taken) {
    std::memset(guest->at(address), 0, sizeof(std::uint32_t));
  }
  return 0;
}
