// The XAM title information and loader exports: features, versions, region,
// the running title's ids, the online schema, file times as date and time
// text, resource locators, system-heap blocks, and the title loader's launch
// data and launch requests (one title per process: a launch request is
// recorded and ends the title).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kernel/xam/xam_locale.h"
#include "kernel/xam/xam_module.h"
#include "kernel/xam/xam_results.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/user_module.h"

namespace qel::kernel::xam {

// The title-independent online schema.
extern const std::uint8_t schema_bin[44];
// A const array at namespace scope would be private to this source file; the extern declaration
// before it gives it external linkage. Its length enters kSchemaBlockSize and the length word the
// guest reads.
const std::uint8_t schema_bin[44] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
    0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18,
};

namespace {

using U32Out = MappedPtr<endian_store<std::uint32_t>>;

constexpr std::uint32_t kGameRegionAll = 0xFFFF;
constexpr std::uint32_t kExecutionInfoKey = 0x00040006;
// Two 32-bit words, address and length, come before the schema bytes: 8 + 44 = 52 bytes in one
// block.
constexpr std::uint32_t kSchemaBlockSize = 8 + sizeof(schema_bin);
constexpr std::uint32_t kHeapAlignment = 32;
constexpr std::uint32_t kVirtualHeap = 1;

// Seconds from 1 January 1601 to 1 January 1970.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600;

system::KernelState* state() { return system::kernel_state(); }

// The guest's UTF-16BE text up to its 0 unit; null is empty.
std::u16string GuestText(MappedPtr<const std::uint8_t> text) {
  std::u16string out;
  if (!text) return out;
  // The text must end in a 0 unit, as the loop has no other bound. Units are read as byte pairs,
  // so the bytes 00 41 give "A" on any host and the text needs no alignment.
  for (const std::uint8_t* at = text.get();; at += 2) {
    const std::uint16_t unit = LoadBigEndian<std::uint16_t>(at);
    if (unit == 0) break;
    out.push_back(static_cast<char16_t>(unit));
  }
  return out;
}

// At most length - 1 units of `text` and a 0 unit; nothing for length 0.
void StoreText(std::u16string_view text, std::uint8_t* buffer, std::uint32_t length) {
  // The length counts 16-bit units, not bytes. Zero has to be handled first, because length - 1
  // would wrap around to the largest 32-bit value.
  if (length == 0 || !buffer) return;
  // One unit is reserved for the closing 0. "12/31/2008" with length 6 is cut to "12/31" and the
  // terminator; the whole date needs length 11.
  const std::size_t count = std::min<std::size_t>(length - 1, text.size());
  for (std::size_t i = 0; i < count; ++i) {
    StoreBigEndian<std::uint16_t>(buffer + 2 * i, static_cast<std::uint16_t>(text[i]));
  }
  StoreBigEndian<std::uint16_t>(buffer + 2 * count, 0);
}

// A file time as the host's local calendar time; false past what the host
// can represent.
bool LocalTime(std::uint64_t file_time, std::tm* out) {
  // A file time counts steps of 100 nanoseconds, 10000000 to the second. 116444736000000000 gives
  // 11644473600 seconds, and subtracting the epoch leaves 0, the start of 1970 in UTC. The cast to
  // a signed type comes before the subtraction, so earlier dates become negative instead of
  // wrapping.
  const std::int64_t seconds =
      static_cast<std::int64_t>(file_time / 10000000) - kFileTimeEpochSeconds;
  const std::time_t time = static_cast<std::time_t>(seconds);
  // localtime_r fills the caller's structure, so calls on several guest threads do not share one
  // static result.
  return localtime_r(&time, out) != nullptr;
}

void StoreFileTimeText(std::uint64_t file_time, MappedPtr<std::uint8_t> buffer,
                       std::uint32_t length, bool date) {
  if (!buffer) return;
  // The whole buffer is cleared before the conversion, so a time the host cannot represent leaves
  // an empty text and no old characters. The length is widened before it is doubled, which keeps
  // the byte count from overflowing 32 bits.
  std::memset(buffer.get(), 0, std::size_t{length} * 2);
  std::tm local{};
  if (!LocalTime(file_time, &local)) return;
  // tm_mon counts from 0 and tm_year from 1900: 31 December 2008 is held as 11, 31 and 108 and
  // comes out as "12/31/2008". The time form is a 24-hour clock without seconds, such as "07:05".
  const std::string text =
      date ? fmt::format("{:02d}/{:02d}/{}", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900)
           : fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
  StoreText(string::to_utf16(text), buffer.get(), length);
}

// The returned pointer is borrowed: `holder` owns the reference, so the caller must keep it in
// scope while using the module. The cast relies on the module registered as "xam.xex" being a
// XamModule. Without one the result is null, and callers test for that.
XamModule* xam_module(system::object_ref<system::KernelModule>& holder) {
  holder = state()->GetKernelModule("xam.xex");
  return static_cast<XamModule*>(holder.get());
}

}  // namespace

std::uint32_t plXGetGameRegion() { return kGameRegionAll; }

std::uint32_t keXamBuildResourceLocator(std::uint64_t module, std::u16string_view container,
                                        std::u16string_view resource,
                                        MappedPtr<std::uint8_t> buffer,
                                        std::uint32_t buffer_length) {
  const std::string container_text = string::to_utf8(container);
  const std::string resource_text = string::to_utf8(resource);
  std::string locator;
  if (module != 0) {
    locator = fmt::format("section://{:X},{}#{}", static_cast<std::uint32_t>(module),
                          container_text, resource_text);
  } else {
    locator = fmt::format("file://media:/{}.xzp#{}", container_text, resource_text);
    QEL_LOG_DEBUG(log::krnl(), "XamBuildResourceLocator({0}) returning locator to local file {0}.xzp",
                  container_text);
  }
  // The length is in units and a long locator is cut to fit. The guest is not told: the result is
  // success even when the text was shortened or the buffer is null.
  StoreText(string::to_utf16(locator), buffer.get(), buffer_length);
  return X_ERROR_SUCCESS;
}

std::uint32_t XamFeatureEnabled_entry(std::uint32_t /*feature*/) { return 0; }
std::uint32_t XamGetSystemVersion_entry() { return 0; }
std::uint32_t XGetAVPack_entry() {
  // The value is repeated in the log text, so a change to the return value must be made in both
  // places.
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[XGetAVPack] -> 6");
  return 6;
}
std::uint32_t XGetGameRegion_entry() { return plXGetGameRegion(); }
std::uint32_t XGetLanguage_entry() { return 1; }
std::uint32_t XamGetCurrentTitleId_entry() { return state()->title_id(); }

std::uint32_t XamGetExecutionId_entry(U32Out info) {
  system::object_ref<system::UserModule> module = state()->GetExecutableModule();
  if (!module) return X_STATUS_UNSUCCESSFUL;
  std::uint32_t address = 0;
  // The lookup yields an address, and that address itself is what the guest receives; the
  // execution info is not copied. A failed lookup is returned as it is, with the out-word
  // unwritten.
  const X_STATUS status = module->GetOptHeader(kExecutionInfoKey, &address);
  if (!XSucceeded(status)) return status;
  if (info) *info = address;
  return X_ERROR_SUCCESS;
}

void XCustomRegisterDynamicActions_entry() {}

std::uint32_t XamQueryLiveHiveW_entry(std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t) {
  return X_STATUS_INVALID_PARAMETER_1;
}

std::uint32_t XamGetOnlineSchema_entry() {
  system::object_ref<system::KernelModule> holder;
  XamModule* module = xam_module(holder);
  if (!module) return 0;
  memory::Memory* memory = state()->memory();
  // The lambda builds the guest's copy, and OnlineSchema decides when to call it. It returns the
  // block's guest address, or 0 when the heap has no room.
  return module->OnlineSchema([memory]() -> std::uint32_t {
    const std::uint32_t block = memory->SystemHeapAlloc(kSchemaBlockSize, kHeapAlignment,
                                                        kVirtualHeap);
    if (block == 0) return 0;
    std::uint8_t* host = memory->TranslateVirtual(block);
    // The block starts with the guest address of the schema bytes and then their length, both
    // big-endian for the guest. A block at 0x1000 holds 0x1008, then 44, then the bytes themselves
    // from 0x1008 on.
    StoreBigEndian<std::uint32_t>(host, block + 8);
    StoreBigEndian<std::uint32_t>(host + 4, sizeof(schema_bin));
    std::memcpy(host + 8, schema_bin, sizeof(schema_bin));
    return block;
  });
}

void XamFormatDateString_entry(std::uint32_t, std::uint64_t file_time,
                               MappedPtr<std::uint8_t> buffer, std::uint32_t length) {
  // The final flag selects the date form; XamFormatTimeString differs only in passing false. The
  // first guest argument is not read by either.
  StoreFileTimeText(file_time, buffer, length, true);
}

void XamFormatTimeString_entry(std::uint32_t, std::uint64_t file_time,
                               MappedPtr<std::uint8_t> buffer, std::uint32_t length) {
  StoreFileTimeText(file_time, buffer, length, false);
}

std::uint32_t XamBuildResourceLocator_entry(std::uint64_t module,
                                            MappedPtr<const std::uint8_t> container,
                                            MappedPtr<const std::uint8_t> resource,
                                            MappedPtr<std::uint8_t> buffer,
                                            std::uint32_t length) {
  // Null guest strings become empty names, so a locator is still built from whatever was given.
  return keXamBuildResourceLocator(module, GuestText(container), GuestText(resource), buffer,
                                   length);
}

std::uint32_t XamBuildGamercardResourceLocator_entry(MappedPtr<const std::uint8_t> resource,
                                                     MappedPtr<std::uint8_t> buffer,
                                                     std::uint32_t length) {
  // Module 0 leads to the file form, so this and the three exports below differ only in the
  // archive they name.
  return keXamBuildResourceLocator(0, u"gamercrd", GuestText(resource), buffer, length);
}

std::uint32_t XamBuildSharedSystemResourceLocator_entry(MappedPtr<const std::uint8_t> resource,
                                                        MappedPtr<std::uint8_t> buffer,
                                                        std::uint32_t length) {
  return keXamBuildResourceLocator(0, u"shrdres", GuestText(resource), buffer, length);
}

std::uint32_t XamBuildLegacySystemResourceLocator_entry(MappedPtr<const std::uint8_t> resource,
                                                        MappedPtr<std::uint8_t> buffer,
                                                        std::uint32_t length) {
  // The legacy export names the same archive as the shared one, so both give identical locators.
  return keXamBuildResourceLocator(0, u"shrdres", GuestText(resource), buffer, length);
}

std::uint32_t XamBuildXamResourceLocator_entry(MappedPtr<const std::uint8_t> resource,
                                               MappedPtr<std::uint8_t> buffer,
                                               std::uint32_t length) {
  return keXamBuildResourceLocator(0, u"xam", GuestText(resource), buffer, length);
}

// An exhausted heap is reported, not passed off as a success with a null
// block.
std::uint32_t XamAlloc_entry(std::uint32_t /*flags*/, std::uint32_t size, U32Out out) {
  const std::uint32_t block = state()->memory()->SystemHeapAlloc(size, kHeapAlignment,
                                                                 kVirtualHeap);
  // The out-word is written on failure as well, with 0, so the guest never keeps an old address.
  if (out) *out = block;
  return block != 0 ? X_ERROR_SUCCESS : X_E_OUTOFMEMORY;
}

std::uint32_t XamFree_entry(std::uint32_t address) {
  // Address 0 is accepted and ignored, so the guest may free a block it never received.
  if (address != 0) state()->memory()->SystemHeapFree(address);
  return X_ERROR_SUCCESS;
}

// The loader.

std::uint32_t XamLoaderSetLaunchData_entry(MappedPtr<const std::uint8_t> data, std::uint32_t size) {
  system::object_ref<system::KernelModule> holder;
  XamModule* module = xam_module(holder);
  if (!module) return X_ERROR_SUCCESS;
  XamModule::LoaderData& loader = module->loader_data();
  // Size 0 withdraws launch data set earlier: the flag goes false and the next query answers not
  // found.
  loader.launch_data_present = size != 0;
  // The old contents are replaced by `size` zero bytes before the copy. If the data pointer is
  // null, those zeros remain and count as present launch data of that size.
  loader.launch_data.assign(size, 0);
  if (data && size != 0) std::memcpy(loader.launch_data.data(), data.get(), size);
  return X_ERROR_SUCCESS;
}

std::uint32_t XamLoaderGetLaunchDataSize_entry(U32Out size) {
  if (!size) return X_ERROR_INVALID_PARAMETER;
  system::object_ref<system::KernelModule> holder;
  XamModule* module = xam_module(holder);
  // The size word is set to 0 in the not-found case too, so a guest that reads only the word sees
  // no data.
  if (!module || !module->loader_data().launch_data_present) {
    *size = 0;
    return X_ERROR_NOT_FOUND;
  }
  *size = static_cast<std::uint32_t>(module->loader_data().launch_data.size());
  return X_ERROR_SUCCESS;
}

std::uint32_t XamLoaderGetLaunchData_entry(MappedPtr<std::uint8_t> buffer, std::uint32_t size) {
  system::object_ref<system::KernelModule> holder;
  XamModule* module = xam_module(holder);
  if (!module || !module->loader_data().launch_data_present) return X_ERROR_NOT_FOUND;
  const std::vector<std::uint8_t>& data = module->loader_data().launch_data;
  // The smaller of the two sizes is copied: with 64 bytes stored and a 16-byte buffer the guest
  // gets the first 16 and success. It has to ask XamLoaderGetLaunchDataSize to learn the full
  // length.
  const std::size_t count = std::min<std::size_t>(size, data.size());
  if (buffer && count != 0) std::memcpy(buffer.get(), data.data(), count);
  return X_ERROR_SUCCESS;
}

// Records the request and ends the title; a guest caller does not come back.
void XamLoaderLaunchTitle_entry(MappedPtr<const char> path, std::uint32_t flags) {
  system::object_ref<system::KernelModule> holder;
  if (XamModule* module = xam_module(holder)) {
    XamModule::LoaderData& loader = module->loader_data();
    // The flags are recorded even when the path is null; in that case launch_path keeps its
    // earlier value.
    loader.launch_flags = flags;
    if (path) {
      const std::string_view requested(path.get());
      if (requested.empty()) {
        // An empty path, unlike a null one, is a request for the default executable.
        loader.launch_path = "game:\\default.xex";
      } else if (string::utf8_find_name_from_path(requested, '\\') == requested) {
        // A bare file name lies beside the running executable.
        system::object_ref<system::UserModule> executable = state()->GetExecutableModule();
        // For an executable at "game:\bin\main.xex" the bare name "next.xex" becomes
        // "game:\bin\next.xex". If no executable is loaded, the folder is empty.
        const std::string folder =
            executable ? string::utf8_find_base_path(executable->path(), '\\') : std::string();
        loader.launch_path = string::utf8_join_paths(folder, requested, '\\');
      } else {
        // A path with a folder in it is taken as given. It is copied into an owned string because
        // `requested` only views guest memory.
        loader.launch_path = std::string(requested);
      }
    }
  }
  // The module reference is dropped by hand because TerminateTitle may not return here, and then
  // the destructor of `holder` would not run.
  holder.reset();
  state()->TerminateTitle();
}

void XamLoaderTerminateTitle_entry() { state()->TerminateTitle(); }

std::uint32_t XamLoaderGetDvdTrayState_entry(U32Out tray_state) {
  // The tray state is a fixed 1 and does not follow any disc; a null pointer is accepted and still
  // gives success.
  if (tray_state) *tray_state = 1;
  return X_ERROR_SUCCESS;
}

std::uint32_t XamSwapDisc_entry(std::uint32_t disc) {
  QEL_LOG_DEBUG(log::krnl(), "XamSwapDisc({}) - stub, returning success", disc);
  return X_ERROR_SUCCESS;
}

// Each line ties the name the guest imports to the function that serves it, so an entry without a
// line here is not offered under that name.
QEL_EXPORT(XamFeatureEnabled, XamFeatureEnabled_entry);
QEL_EXPORT(XamGetSystemVersion, XamGetSystemVersion_entry);
QEL_EXPORT(XGetAVPack, XGetAVPack_entry);
QEL_EXPORT(XGetGameRegion, XGetGameRegion_entry);
QEL_EXPORT(XGetLanguage, XGetLanguage_entry);
QEL_EXPORT(XamGetCurrentTitleId, XamGetCurrentTitleId_entry);
QEL_EXPORT(XamGetExecutionId, XamGetExecutionId_entry);
QEL_EXPORT(XCustomRegisterDynamicActions, XCustomRegisterDynamicActions_entry);
QEL_EXPORT(XamQueryLiveHiveW, XamQueryLiveHiveW_entry);
QEL_EXPORT(XamGetOnlineSchema, XamGetOnlineSchema_entry);
QEL_EXPORT(XamFormatDateString, XamFormatDateString_entry);
QEL_EXPORT(XamFormatTimeString, XamFormatTimeString_entry);
QEL_EXPORT(XamBuildResourceLocator, XamBuildResourceLocator_entry);
QEL_EXPORT(XamBuildGamercardResourceLocator, XamBuildGamercardResourceLocator_entry);
QEL_EXPORT(XamBuildSharedSystemResourceLocator, XamBuildSharedSystemResourceLocator_entry);
QEL_EXPORT(XamBuildLegacySystemResourceLocator, XamBuildLegacySystemResourceLocator_entry);
QEL_EXPORT(XamBuildXamResourceLocator, XamBuildXamResourceLocator_entry);
QEL_EXPORT(XamAlloc, XamAlloc_entry);
QEL_EXPORT(XamFree, XamFree_entry);
QEL_EXPORT(XamLoaderSetLaunchData, XamLoaderSetLaunchData_entry);
QEL_EXPORT(XamLoaderGetLaunchDataSize, XamLoaderGetLaunchDataSize_entry);
QEL_EXPORT(XamLoaderGetLaunchData, XamLoaderGetLaunchData_entry);
QEL_EXPORT(XamLoaderLaunchTitle, XamLoaderLaunchTitle_entry);
QEL_EXPORT(XamLoaderTerminateTitle, XamLoaderTerminateTitle_entry);
QEL_EXPORT(XamLoaderGetDvdTrayState, XamLoaderGetDvdTrayState_entry);
QEL_EXPORT(XamSwapDisc, XamSwapDisc_entry);

}  // namespace qel::kernel::xam
