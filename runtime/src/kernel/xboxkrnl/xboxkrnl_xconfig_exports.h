#pragma once

// The console's configuration store (XConfig) as the guest reads it through
// ExGetXConfigSetting: a fixed table of values, the language and the country
// taken from the settings user_language and user_country at each read.
// Nothing is ever stored; ExSetXConfigSetting is a stub.
//
// Threads: any; the table is constant and the settings are read without a
// lock.

#include <cstdint>

#include "qel/core/status.h"

namespace qel::kernel::xboxkrnl {

inline constexpr std::uint16_t kXConfigSecuredCategory = 0x0002;
inline constexpr std::uint16_t kXConfigUserCategory = 0x0003;

// Copies the setting's bytes (big-endian, as the guest reads them) into
// `buffer` when one is given and stores the setting's size, in host byte
// order, in `required_size` when that is given. 0; 0xC00000EF for an unknown
// category, 0xC00000F0 for an unknown setting (both logged as warnings),
// 0xC0000023 when the buffer is smaller than the setting, 0xC00000F1 for a
// non-zero size without a buffer. A failure changes neither output.
X_STATUS plExGetXConfigSetting(std::uint16_t category, std::uint16_t setting, void* buffer,
                               std::uint16_t buffer_size, std::uint16_t* required_size);

}  // namespace qel::kernel::xboxkrnl
