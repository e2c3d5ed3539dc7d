// The XAM user exports: identity and sign-in state of the one local user in
// slot 0, its rights, the sign-in interface (which shows nothing and closes
// itself after a while), gamer tiles and session handles, and the profile
// setting reads and writes. Every answer comes from the kernel state's user
// profile; slots 1 to 3 hold nobody.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/xam/xam_results.h"
#include "kernel/xam/xam_user_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xam_ui.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/app_manager.h"
#include "qel/system/xam/profile_settings.h"
#include "qel/system/xam/user_profile.h"

// XamShowSigninUI reads this flag on each call, so a change applies to the next sign-in request
// and not to a close already scheduled.
QEL_DEFINE_UINT32(xam_signin_ui_auto_close_ms, 1200, "Kernel",
                  "Duration to keep the stubbed sign-in UI active before auto-closing");

namespace qel::kernel::xam {

using system::xam::BinarySetting;
using system::xam::Setting;
using system::xam::SettingByteStream;
using system::xam::UnicodeSetting;
using system::xam::UserProfile;
using system::xam::X_USER_PROFILE_SETTING_DATA;
using U32Out = MappedPtr<endian_store<std::uint32_t>>;
using U64Out = MappedPtr<endian_store<std::uint64_t>>;

namespace {

// The system interface was shown (1) or closed (0).
constexpr std::uint32_t kNotificationSystemUi = 9;

// One setting of a read's answer or of a write's request (40 bytes).
constexpr std::uint32_t kSettingRecordSize = 40;
// A read's answer opens with two 4-byte words: the record count, then the guest address of the
// first record, which follows directly.
constexpr std::uint32_t kResultsHeaderSize = 8;
constexpr std::uint32_t kMaxReadSettings = 32;
// The source word at the start of a record. A record that carries no value keeps 0 here, which is
// how the guest tells it from a filled one.
constexpr std::uint32_t kFromDefault = 1;
constexpr std::uint32_t kFromTitle = 2;

// The sign-in record: XUID, state, gamertag of at most 15 bytes.
constexpr std::uint32_t kSigninInfoSize = 40;
constexpr std::uint32_t kSigninInfoStateOffset = 12;
// The name runs from byte 24 to at most byte 38, so byte 39 of the 40-byte record is left as its
// terminating zero.
constexpr std::uint32_t kSigninInfoNameOffset = 24;
constexpr std::size_t kMaxGamertagUnits = 15;

// Callers use the result without a null test, so a profile object has to exist even while nobody
// is signed in; being signed in is a separate question that they ask it.
UserProfile* profile() { return system::kernel_state()->user_profile(); }

// Data type (bits 28-31) and the reserve a reader needs (bits 16-27).
constexpr std::uint32_t SettingIdType(std::uint32_t id) { return id >> 28; }
// For example, id 0x40820000 splits into type 4 and a reserve of 0x082, or 130 bytes. The 12-bit
// field limits a reserve to 4095 bytes.
constexpr std::uint32_t SettingIdValueSize(std::uint32_t id) { return (id >> 16) & 0xFFF; }

// The bytes a set record's value takes in the answer's value area.
std::size_t ValueBytes(const Setting& setting) {
  // Text counts two bytes per UTF-16 unit plus a terminator, so 5 units take 12 bytes, while empty
  // text takes none at all. Types other than text and binary count as 0 because they need no room
  // in the value area.
  if (const auto* text = dynamic_cast<const UnicodeSetting*>(&setting)) {
    return text->value.empty() ? 0 : (text->value.size() + 1) * 2;
  }
  if (const auto* bytes = dynamic_cast<const BinarySetting*>(&setting)) return bytes->value.size();
  return 0;
}

// A failure of a read: completed at once with the extended error when the
// guest gave an overlapped record.
X_RESULT FailRead(std::uint32_t overlapped, X_RESULT result, X_RESULT extended_error) {
  // Without an overlapped record there is nowhere to put the extended error, so the guest sees
  // only the plain result.
  if (!overlapped) return result;
  system::kernel_state()->CompleteOverlappedImmediateEx(overlapped, result, extended_error, 0);
  return X_ERROR_IO_PENDING;
}

}  // namespace

// The body both read exports share: sizes the answer, checks the user, then
// lays the records and their values out in the guest's buffer.
X_RESULT XamUserReadProfileSettingsEx(std::uint32_t /*title_id*/, std::uint32_t user_index,
                                      std::uint32_t xuid_count, U64Out xuids,
                                      std::uint32_t setting_count,
                                      MappedPtr<endian_store<std::uint32_t>> setting_ids,
                                      U32Out buffer_size, MappedPtr<std::uint8_t> buffer,
                                      std::uint32_t overlapped) {
  // These parameter and size failures are returned directly even when an overlapped record was
  // given; that record is not completed, so the guest must not wait on it.
  if (setting_count == 0 || setting_count > kMaxReadSettings || !buffer_size || !setting_ids) {
    return X_ERROR_INVALID_PARAMETER;
  }
  const std::uint32_t size = *buffer_size;
  if (size != 0 && !buffer) return X_ERROR_INVALID_PARAMETER;

  // Only text and binary ids add their declared reserve, because other values fit inside the fixed
  // record. With at most 32 settings of at most 4095 bytes the sum stays far below 32 bits.
  std::uint32_t extra = 0;
  for (std::uint32_t i = 0; i < setting_count; ++i) {
    const std::uint32_t id = setting_ids[i];
    const std::uint32_t type = SettingIdType(id);
    if (type == static_cast<std::uint32_t>(Setting::Type::kUnicode) ||
        type == static_cast<std::uint32_t>(Setting::Type::kBinary)) {
      extra += SettingIdValueSize(id);
    }
  }
  // Two settings, one of them binary with a reserve of 100, need 8 + 2 * 40 + 100 = 188 bytes.
  const std::uint32_t required = kResultsHeaderSize + kSettingRecordSize * setting_count + extra;
  if (!buffer || size < required) {
    // Only a size of 0 counts as a question about the size and gets the answer written back. A
    // buffer that is merely too small fails with its size word unchanged. The user is not checked
    // until later, so a size query works with nobody signed in.
    if (size == 0) *buffer_size = required;
    return X_ERROR_INSUFFICIENT_BUFFER;
  }

  UserProfile* user = profile();
  if (!user->is_signed_in()) return FailRead(overlapped, X_ERROR_FUNCTION_FAILED, X_E_NO_SUCH_USER);
  // A XUID pointer with a count of 0 lists nobody: the user index decides.
  const bool by_xuid = xuids && xuid_count != 0;
  // Only the first XUID of the list is compared, and user_index is ignored in this mode.
  if (by_xuid && xuids[0] != user->xuid()) {
    return FailRead(overlapped, X_ERROR_FUNCTION_FAILED, X_E_NO_SUCH_USER);
  }
  if (!by_xuid && user_index != 0) {
    return FinishRequest(overlapped, X_ERROR_NO_SUCH_USER);
  }

  // A first pass over the ids, made before anything is written: one unknown id fails the whole
  // read and leaves the buffer untouched. The loop doesn't stop at the first miss, so the log
  // names all the unknown ids of the request.
  bool missing = false;
  for (std::uint32_t i = 0; i < setting_count; ++i) {
    const std::uint32_t id = setting_ids[i];
    if (!user->GetSetting(id)) {
      QEL_LOG_ERROR(log::krnl(), "plXamUserReadProfileSettingsEx requested unimplemented setting {:08X}",
                    id);
      missing = true;
    }
  }
  if (missing) return FinishRequest(overlapped, X_ERROR_INVALID_PARAMETER);

  std::uint8_t* out = buffer.get();
  StoreBigEndian<std::uint32_t>(out, setting_count);
  // The guest follows this pointer itself, so it has to be a guest address and not the host
  // pointer in out. A buffer at 0x40001000 stores 0x40001008.
  StoreBigEndian<std::uint32_t>(out + 4, buffer.guest_address() + kResultsHeaderSize);
  // The stream starts behind the last record, so values and records never share bytes. The offset
  // is at most size here, because size was checked against required.
  SettingByteStream stream(buffer.guest_address(), out, size,
                           kResultsHeaderSize + kSettingRecordSize * setting_count);
  for (std::uint32_t i = 0; i < setting_count; ++i) {
    const std::uint32_t id = setting_ids[i];
    // Not null: the pass above has already found every id.
    Setting* setting = user->GetSetting(id);
    std::uint8_t* record = out + kResultsHeaderSize + kSettingRecordSize * i;
    // Clearing the record first gives the unused fields and the source word a defined 0, which the
    // early exits below rely on.
    std::memset(record, 0, kSettingRecordSize);
    // The record names the user the way the guest asked: 8 bytes of XUID, or a 4-byte index with
    // the other 4 bytes left at zero.
    if (by_xuid) {
      StoreBigEndian<std::uint64_t>(record + 8, user->xuid());
    } else {
      StoreBigEndian<std::uint32_t>(record + 8, user_index);
    }
    StoreBigEndian<std::uint32_t>(record + 16, id);
    // A known setting without a value still gets its record, with user and id filled in but the
    // source word left at 0.
    if (!setting->is_set) continue;
    // A value longer than its id declares may not fit what the guest sized:
    // it is left out rather than written past the buffer.
    const std::size_t value_bytes = ValueBytes(*setting);
    if (value_bytes > size - stream.offset()) {
      QEL_LOG_WARN(log::krnl(),
                   "XamUserReadProfileSettings: value of setting {:08X} ({} bytes) does not fit "
                   "the {}-byte buffer; left out",
                   id, value_bytes, size);
      continue;
    }
    // Written only once the value is known to fit, so a nonzero source word means that the
    // record's data was filled in.
    StoreBigEndian<std::uint32_t>(
        record, system::xam::IsTitleSpecificSetting(id) ? kFromTitle : kFromDefault);
    // The data part is the record's last 16 bytes, 24 to 39. The stream is shared by all the
    // records, so each value's offset depends on those appended before it.
    setting->Append(reinterpret_cast<X_USER_PROFILE_SETTING_DATA*>(record + 24), &stream);
  }
  // Values that were unset or left out don't change the result; the guest has to look at each
  // record's source word.
  return FinishRequest(overlapped, X_ERROR_SUCCESS);
}

std::uint32_t XamUserReadProfileSettings_entry(std::uint32_t title_id, std::uint32_t user_index,
                                               std::uint32_t xuid_count, U64Out xuids,
                                               std::uint32_t setting_count,
                                               MappedPtr<endian_store<std::uint32_t>> setting_ids,
                                               U32Out buffer_size, MappedPtr<std::uint8_t> buffer,
                                               std::uint32_t overlapped) {
  // Both read exports end in the same body, which ignores the title id.
  return XamUserReadProfileSettingsEx(title_id, user_index, xuid_count, xuids, setting_count,
                                      setting_ids, buffer_size, buffer, overlapped);
}

std::uint32_t XamUserReadProfileSettingsEx_entry(
    std::uint32_t title_id, std::uint32_t user_index, std::uint32_t xuid_count, U64Out xuids,
    std::uint32_t setting_count, MappedPtr<endian_store<std::uint32_t>> setting_ids,
    U32Out buffer_size, std::uint32_t /*reserved*/, MappedPtr<std::uint8_t> buffer,
    std::uint32_t overlapped) {
  // This form differs from the plain one only by the reserved argument ahead of the buffer. It
  // must stay in the parameter list, or the arguments after it would shift by one.
  return XamUserReadProfileSettingsEx(title_id, user_index, xuid_count, xuids, setting_count,
                                      setting_ids, buffer_size, buffer, overlapped);
}

std::uint32_t XamUserWriteProfileSettings_entry(std::uint32_t /*title_id*/,
                                                std::uint32_t user_index,
                                                std::uint32_t setting_count,
                                                MappedPtr<std::uint8_t> settings,
                                                std::uint32_t overlapped) {
  if (setting_count == 0 || !settings) return X_ERROR_INVALID_PARAMETER;
  UserProfile* user = profile();
  // Writes go to slot 0 only. Unlike the argument check above, this failure is delivered through
  // the overlapped record when there is one.
  if (user_index != 0 || !user->is_signed_in()) {
    return FinishRequest(overlapped, X_ERROR_NO_SUCH_USER);
  }
  memory::Memory* memory = system::kernel_state()->memory();
  for (std::uint32_t i = 0; i < setting_count; ++i) {
    // The offset is computed as size_t, so a large index is not first multiplied in 32 bits.
    const std::uint8_t* record = settings.get() + std::size_t{kSettingRecordSize} * i;
    const std::uint8_t type = record[24];
    // Type none marks a record with nothing to store; it is passed over without a log line.
    if (type == static_cast<std::uint8_t>(Setting::Type::kNone)) continue;
    const std::uint32_t from = LoadBigEndian<std::uint32_t>(record);
    const std::uint32_t id = LoadBigEndian<std::uint32_t>(record + 16);
    QEL_LOG_DEBUG(log::krnl(),
                  "XamUserWriteProfileSettings: setting index [{}]: from={} setting_id={:08X} "
                  "data.type={}",
                  i, from, id, type);
    // Both binary types are stored as a BinarySetting. A record of another type is logged and
    // skipped, and the remaining records are still handled.
    if (type != static_cast<std::uint8_t>(Setting::Type::kBinary) &&
        type != static_cast<std::uint8_t>(Setting::Type::kBinaryAlias)) {
      QEL_LOG_ERROR(log::krnl(), "XamUserWriteProfileSettings: Unimplemented data type {}", type);
      continue;
    }
    const std::uint32_t length = LoadBigEndian<std::uint32_t>(record + 32);
    const std::uint32_t pointer = LoadBigEndian<std::uint32_t>(record + 36);
    // The sum is made in 64 bits because in 32 it would wrap to a small number. 0xFFFFFFF0 with
    // 0x20 bytes gives 0x100000010 and is refused; with 0x10 bytes it ends exactly at the top of
    // guest memory and passes.
    if (pointer != 0 && std::uint64_t{pointer} + length > 0x100000000ull) {
      QEL_LOG_ERROR(log::krnl(),
                    "XamUserWriteProfileSettings: value of setting {:08X} at {:08X} ({} bytes) "
                    "runs past guest memory",
                    id, pointer, length);
      continue;
    }
    std::vector<std::uint8_t> bytes(length, 0);
    // A null pointer is not translated; the value then stays all zeros at the stated length.
    if (pointer != 0 && length != 0) {
      std::memcpy(bytes.data(), memory->TranslateVirtual(pointer), length);
    }
    // The setting owns a copy of the bytes, so the guest may reuse its buffer once the call
    // returns.
    user->AddSetting(std::make_unique<BinarySetting>(id, std::move(bytes)));
  }
  // Success is reported even if some records were skipped; only the log shows which.
  return FinishRequest(overlapped, X_ERROR_SUCCESS);
}

// Identity.

std::uint32_t XamUserGetXUID_entry(std::uint32_t user_index, std::uint32_t type_mask,
                                   U64Out xuid) {
  // The output is zeroed before the other checks, so a failure after this one leaves 0 there and
  // not an old XUID.
  if (!xuid) return X_E_INVALIDARG;
  *xuid = 0;
  if (user_index > 3) return X_E_INVALIDARG;
  if (user_index != 0) return X_E_NO_SUCH_USER;
  UserProfile* user = profile();
  // At least one of the low three bits must be common to the mask and the user's type. Mask 1
  // against type 6 shares none and reads as no such user, even with the user signed in.
  if (!user->is_signed_in() || (type_mask & user->type() & 7) == 0) return X_E_NO_SUCH_USER;
  *xuid = user->xuid();
  return X_ERROR_SUCCESS;
}

std::uint32_t XamUserGetSigninState_entry(std::uint32_t user_index) {
  // Slots 1 to 3 and indexes beyond them all read as 0, without an error.
  return user_index == 0 ? profile()->signin_state() : 0;
}

std::uint32_t XamUserGetSigninInfo_entry(std::uint32_t user_index, std::uint32_t /*flags*/,
                                         MappedPtr<std::uint8_t> info) {
  if (!info) return X_E_INVALIDARG;
  // Cleared before the user is checked, so a query for an empty slot leaves a blank record, and
  // the gaps between the fields and the end of the name are zero on success.
  std::memset(info.get(), 0, kSigninInfoSize);
  UserProfile* user = profile();
  if (user_index != 0 || !user->is_signed_in()) return X_E_NO_SUCH_USER;
  StoreBigEndian<std::uint64_t>(info.get(), user->xuid());
  StoreBigEndian<std::uint32_t>(info.get() + kSigninInfoStateOffset, user->signin_state());
  const std::string& name = user->name();
  // Copies no terminator; the cleared bytes behind the name serve as one.
  std::memcpy(info.get() + kSigninInfoNameOffset, name.data(),
              std::min(name.size(), kMaxGamertagUnits));
  return X_ERROR_SUCCESS;
}

std::uint32_t XamUserGetName_entry(std::uint32_t user_index, MappedPtr<char> buffer,
                                   std::uint32_t length) {
  if (user_index > 3) return X_E_INVALIDARG;
  if (user_index != 0) return X_E_NO_SUCH_USER;
  UserProfile* user = profile();
  if (!user->is_signed_in()) {
    // The signed-out case leaves an empty string for a guest that reads the buffer regardless of
    // the result. The refusals for other slots, above, leave the buffer alone.
    if (buffer && length != 0) buffer[0] = '\0';
    return X_ERROR_NO_SUCH_USER;
  }
  if (buffer && length != 0) {
    const std::string& name = user->name();
    // The test for length 0 above is needed, because 0 - 1 would wrap to a huge count. A length of
    // 8 copies at most 7 bytes, and one of 100 is cut to 16 and copies at most 15, leaving room
    // for the terminator.
    const std::size_t count = std::min<std::size_t>(std::min<std::uint32_t>(length, 16) - 1,
                                                    name.size());
    std::memcpy(buffer.get(), name.data(), count);
    buffer[count] = '\0';
  }
  return X_ERROR_SUCCESS;
}

std::uint32_t XamUserGetGamerTag_entry(std::uint32_t user_index, MappedPtr<std::uint8_t> buffer,
                                       std::uint32_t length) {
  if (user_index > 3) return X_E_INVALIDARG;
  if (user_index != 0) return X_E_NO_SUCH_USER;
  UserProfile* user = profile();
  if (!user->is_signed_in()) return X_ERROR_NO_SUCH_USER;
  // The answer can take 16 units, 15 of text and a terminator, which is 32 bytes. The buffer is
  // checked only after the user, so with nobody signed in a bad buffer still reads as no such
  // user.
  if (length < 16 || !buffer) return X_E_INVALIDARG;
  // A gamertag that is not UTF-8 (set by the program) still converts.
  const std::u16string tag = string::to_utf16_lossy(user->name());
  // The limit applies to UTF-16 units after conversion, not to the bytes of the stored name.
  const std::size_t count = std::min(tag.size(), kMaxGamertagUnits);
  for (std::size_t i = 0; i < count; ++i) {
    StoreBigEndian<std::uint16_t>(buffer.get() + 2 * i, static_cast<std::uint16_t>(tag[i]));
  }
  StoreBigEndian<std::uint16_t>(buffer.get() + 2 * count, 0);
  return X_ERROR_SUCCESS;
}

// Rights.

std::uint32_t XamUserCheckPrivilege_entry(std::uint32_t user_index, std::uint32_t /*privilege*/,
                                          U32Out result) {
  // Index 0xFF is answered like slot 0. The privilege asked for is not looked at, so each one gets
  // the same 0, whether or not the user is signed in.
  if (user_index == 0 || user_index == 0xFF) {
    if (result) *result = 0;
    return X_ERROR_SUCCESS;
  }
  return user_index <= 3 ? X_ERROR_NO_SUCH_USER : X_ERROR_INVALID_PARAMETER;
}

std::uint32_t XamUserContentRestrictionGetFlags_entry(std::uint32_t user_index, U32Out flags) {
  // Indexes above 3 get this same error, where XamUserCheckPrivilege calls them an invalid
  // parameter.
  if (user_index != 0) return X_ERROR_NO_SUCH_USER;
  if (flags) *flags = 0;
  return X_ERROR_SUCCESS;
}

std::uint32_t XamUserContentRestrictionGetRating_entry(std::uint32_t user_index, std::uint32_t,
                                                       U32Out rating, U32Out flags) {
  if (user_index != 0) return X_ERROR_NO_SUCH_USER;
  // Both outputs are optional, and leaving one out doesn't affect the other or the result.
  if (rating) *rating = 0x3F;
  if (flags) *flags = 0;
  return X_ERROR_SUCCESS;
}

std::uint32_t XamUserContentRestrictionCheckAccess_entry(std::uint32_t, std::uint32_t,
                                                         std::uint32_t, std::uint32_t,
                                                         std::uint32_t, U32Out allowed,
                                                         std::uint32_t overlapped) {
  if (allowed) *allowed = 1;
  // The record is completed, yet the call returns success and not 997, so this export does not go
  // through FinishRequest.
  if (overlapped) system::kernel_state()->CompleteOverlappedImmediate(overlapped, X_ERROR_SUCCESS);
  return X_ERROR_SUCCESS;
}

std::uint32_t XamUserIsOnlineEnabled_entry(std::uint32_t user_index) {
  return user_index == 0 && profile()->is_live_signed_in() ? 1 : 0;
}

std::uint32_t XamUserGetMembershipTier_entry(std::uint32_t user_index) {
  if (user_index > 3) return X_ERROR_INVALID_PARAMETER;
  if (user_index != 0) return X_ERROR_NO_SUCH_USER;
  // The tier and the error numbers share the return value, so a guest has to tell them apart by
  // number.
  return profile()->is_live_signed_in() ? 6 : X_ERROR_NOT_LOGGED_ON;
}

std::uint32_t XamUserAreUsersFriends_entry(std::uint32_t user_index, std::uint32_t,
                                           std::uint32_t, U32Out are_friends,
                                           std::uint32_t overlapped) {
  // The result is settled first and delivered afterwards, because the two ways of calling report
  // it differently.
  X_RESULT result = X_ERROR_SUCCESS;
  if (user_index > 3) {
    result = X_ERROR_INVALID_PARAMETER;
  } else if (user_index != 0) {
    result = X_ERROR_NO_SUCH_USER;
  } else if (profile()->signin_state() == 0) {
    result = X_ERROR_NOT_LOGGED_ON;
  }
  // An output pointer makes the call synchronous: the answer is 0 even on failure, and an
  // overlapped record given as well is not completed.
  if (are_friends) {
    *are_friends = 0;
    return result;
  }
  if (!overlapped) return X_ERROR_INVALID_PARAMETER;
  if (result == X_ERROR_SUCCESS) {
    system::kernel_state()->CompleteOverlappedImmediateEx(overlapped, X_ERROR_SUCCESS, 0, 0);
  } else {
    // The plain result goes into the extended error in its error-code form: invalid parameter, 87
    // or 0x57, becomes 0x80070057.
    system::kernel_state()->CompleteOverlappedImmediateEx(overlapped, X_ERROR_FUNCTION_FAILED,
                                                          0x80070000u + result, 0);
  }
  return X_ERROR_IO_PENDING;
}

// The sign-in interface shows nothing: it reports itself shown and closes
// after xam_signin_ui_auto_close_ms on a host thread of its own. The kernel
// state stops that thread before it goes; a stopped close sends nothing.
std::uint32_t XamShowSigninUI_entry(std::uint32_t, std::uint32_t) {
  system::KernelState* state = system::kernel_state();
  state->BroadcastNotification(kNotificationSystemUi, 1);
  // Raised before the close is scheduled, so the matching decrement can't run first and take the
  // count below zero. Overlapping calls each add one, and plXamIsUIActive stays true until the
  // last of them has closed.
  xam_dialogs_shown_.fetch_add(1);
  const std::chrono::milliseconds delay(QEL_FLAG(xam_signin_ui_auto_close_ms).load());
  state->app_manager()->delayed_tasks().Schedule(
      "Sign-in UI Close", delay, [state](bool stopped) {
        // The count drops even for a stopped close, which keeps it balanced; only the notification
        // is held back, since it would use the kernel state while that is going away.
        xam_dialogs_shown_.fetch_sub(1);
        if (!stopped) state->BroadcastNotification(kNotificationSystemUi, 0);
      });
  return X_ERROR_SUCCESS;
}

// Gamer tiles and sessions.

std::uint32_t XamParseGamerTileKey_entry(std::uint32_t /*key*/, U32Out first, U32Out second,
                                         U32Out third) {
  // The three parts are the same for any key.
  if (first) *first = 0xC0DE0001;
  if (second) *second = 0xC0DE0002;
  if (third) *third = 0xC0DE0003;
  return X_ERROR_SUCCESS;
}

std::uint32_t XamReadTileToTexture_entry(std::uint32_t, std::uint32_t, std::uint64_t tile_id,
                                         std::uint32_t, MappedPtr<std::uint8_t> pixels,
                                         std::uint32_t pitch, std::uint32_t height,
                                         std::uint32_t overlapped) {
  if (tile_id == 0) return X_ERROR_INVALID_PARAMETER;
  // Sets pitch * height bytes to 0xFF, multiplied as size_t. A null pixel pointer skips the fill
  // and still succeeds.
  if (pixels) std::memset(pixels.get(), 0xFF, std::size_t{pitch} * height);
  return FinishRequest(overlapped, X_ERROR_SUCCESS);
}

std::uint32_t XamWriteGamerTile_entry(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t, std::uint32_t overlapped) {
  // Nothing is stored; the request only finishes, so a guest waiting on its overlapped record goes
  // on.
  return FinishRequest(overlapped, X_ERROR_SUCCESS);
}

std::uint32_t XamSessionCreateHandle_entry(U32Out handle) {
  // Each call gives the same handle value and creates no object behind it.
  if (handle) *handle = 0xCAFEDEAD;
  return X_ERROR_SUCCESS;
}

std::uint32_t XamSessionRefObjByHandle_entry(std::uint32_t /*handle*/, U32Out object) {
  // The handle is not examined, and the object value is a constant that doesn't point to anything
  // made here.
  if (object) *object = 0xDEADF00D;
  return X_ERROR_SUCCESS;
}

// Ties each export name to its function above. A name listed here needs a kImplemented row in
// xam_exports.inc, since a kStub row would make xam_stubs.cc define a stub under the same name.
QEL_EXPORT(XamUserReadProfileSettings, XamUserReadProfileSettings_entry);
QEL_EXPORT(XamUserReadProfileSettingsEx, XamUserReadProfileSettingsEx_entry);
QEL_EXPORT(XamUserWriteProfileSettings, XamUserWriteProfileSettings_entry);
QEL_EXPORT(XamUserGetXUID, XamUserGetXUID_entry);
QEL_EXPORT(XamUserGetSigninState, XamUserGetSigninState_entry);
QEL_EXPORT(XamUserGetSigninInfo, XamUserGetSigninInfo_entry);
QEL_EXPORT(XamUserGetName, XamUserGetName_entry);
QEL_EXPORT(XamUserGetGamerTag, XamUserGetGamerTag_entry);
QEL_EXPORT(XamUserCheckPrivilege, XamUserCheckPrivilege_entry);
QEL_EXPORT(XamUserContentRestrictionGetFlags, XamUserContentRestrictionGetFlags_entry);
QEL_EXPORT(XamUserContentRestrictionGetRating, XamUserContentRestrictionGetRating_entry);
QEL_EXPORT(XamUserContentRestrictionCheckAccess, XamUserContentRestrictionCheckAccess_entry);
QEL_EXPORT(XamUserIsOnlineEnabled, XamUserIsOnlineEnabled_entry);
QEL_EXPORT(XamUserGetMembershipTier, XamUserGetMembershipTier_entry);
QEL_EXPORT(XamUserAreUsersFriends, XamUserAreUsersFriends_entry);
QEL_EXPORT(XamShowSigninUI, XamShowSigninUI_entry);
QEL_EXPORT(XamParseGamerTileKey, XamParseGamerTileKey_entry);
QEL_EXPORT(XamReadTileToTexture, XamReadTileToTexture_entry);
QEL_EXPORT(XamWriteGamerTile, XamWriteGamerTile_entry);
QEL_EXPORT(XamSessionCreateHandle, XamSessionCreateHandle_entry);
QEL_EXPORT(XamSessionRefObjByHandle, XamSessionRefObjByHandle_entry);

// User exports the runtime does not implement: each logs its name and leaves
// the registers as they were.

}  // namespace qel::kernel::xam
