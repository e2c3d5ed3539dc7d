// The XAM content exports: the game creates, opens, closes and deletes its
// content packages (saved games above all), lists them, reads and writes
// their thumbnails and asks who created them. The kernel state's content
// store does the work for the one signed-in profile; the user index the
// guest passes is not read. A content record address of 0 gives 87.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/xam/xam_content_device.h"
#include "kernel/xam/xam_results.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

using system::xam::ContentManager;
using system::xam::XCONTENT_AGGREGATE_DATA;
using system::xam::XCONTENT_DATA;
using U32Out = MappedPtr<endian_store<std::uint32_t>>;

namespace {

// Creation dispositions (the low four bits of the creation flags).
enum class Disposition : std::uint32_t {
  // These are the guest's own numbers, cast straight from the flags, so they must not be
  // renumbered. The remaining four-bit values, 0 and 6 to 15, have no name here and end as an
  // invalid parameter.
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
};
// What a creation reports having done.
constexpr std::uint32_t kReportedNone = 0;
// These values reach the guest twice in an overlapped creation: through the disposition out-word
// and as the record's length.
constexpr std::uint32_t kReportedCreated = 1;
constexpr std::uint32_t kReportedOpened = 2;

// The content enumerator's guest record.
constexpr std::uint32_t kContentEnumUserIndex = 0xFF;
constexpr std::uint32_t kContentEnumAppId = 0xFE;
constexpr std::uint32_t kContentEnumMessage = 0x00020005;
constexpr std::uint32_t kContentEnumCloseMessage = 0x00020007;

ContentManager* content_manager() { return system::kernel_state()->content_manager(); }
std::uint64_t profile_xuid() { return system::kernel_state()->user_profile()->xuid(); }

// Address 0 gives the empty name.
std::string_view RootName(MappedPtr<const char> name) {
  // The view points at the guest's own text and copies nothing, so it holds only while that text
  // stays unchanged. A caller that needs the name later must copy it, as the deferred creation
  // does.
  return name ? std::string_view(name.get(), std::strlen(name.get())) : std::string_view();
}

// The store's record for a guest XCONTENT_DATA: XUID 0, the running title.
XCONTENT_AGGREGATE_DATA RecordFrom(MappedPtr<const XCONTENT_DATA> guest_data) {
  // The record is copied out of guest memory, so later guest writes do not affect it. There is no
  // null check here: each caller tests the guest pointer first.
  XCONTENT_DATA data;
  std::memcpy(static_cast<void*>(&data), guest_data.get(), sizeof(data));
  return XCONTENT_AGGREGATE_DATA(data);
}

// The two fields are independent: `reported` names the step that was tried and `result` tells
// whether it worked. A creation the store refuses therefore still carries kReportedCreated next to
// its error code.
struct CreationOutcome {
  X_RESULT result;
  std::uint32_t reported;
};

// Creates or opens the package by the creation disposition; a package it
// creates gets its header file (whose write does not change the result).
CreationOutcome RunCreation(std::string_view root_name, std::uint64_t xuid,
                            const XCONTENT_AGGREGATE_DATA& data, std::uint32_t disposition) {
  ContentManager* store = content_manager();
  // The header file is written only once the store has created the package, so a refused creation
  // leaves no header write behind. The lambdas capture by reference, which holds because they run
  // only inside this call.
  auto create = [&]() -> CreationOutcome {
    const X_RESULT result = store->CreateContent(root_name, xuid, data);
    if (result == X_ERROR_SUCCESS) store->WriteContentHeaderFile(xuid, data);
    return {result, kReportedCreated};
  };
  // This is also the last step of the two dispositions that delete first. With the package gone,
  // the existence test fails and the call goes on to create().
  auto open_always = [&]() -> CreationOutcome {
    if (store->ContentExists(xuid, data)) {
      return {store->OpenContent(root_name, xuid, data), kReportedOpened};
    }
    return create();
  };
  // The enumeration has a fixed underlying type, so casting an unnamed value such as 0 or 9 is
  // well defined. It matches no case and reaches the return after the switch.
  switch (static_cast<Disposition>(disposition)) {
    case Disposition::kCreateNew:
      // An existing package is left untouched here, and nothing is opened under the root name.
      if (store->ContentExists(xuid, data)) return {X_ERROR_ALREADY_EXISTS, kReportedNone};
      return create();
    case Disposition::kCreateAlways:
      // The name may still be held by a package opened earlier under it. Closing that first means
      // the test below sees only a name that something else holds; without this step, recreating
      // an open save would be refused. The result is dropped, since having nothing to close is
      // acceptable here.
      store->CloseContent(root_name);
      // A name still taken is another device's link: refused before the
      // package is deleted.
      if (store->IsRootNameTaken(root_name)) return {X_ERROR_ALREADY_EXISTS, kReportedNone};
      // A missing package is not an error for this disposition: the deletion is skipped and
      // open_always creates it. After a deletion it creates as well, so the guest is told 1
      // (created), not 2 (opened).
      if (store->ContentExists(xuid, data)) store->DeleteContent(xuid, data);
      return open_always();
    case Disposition::kOpenExisting:
      if (!store->ContentExists(xuid, data)) return {X_ERROR_PATH_NOT_FOUND, kReportedNone};
      return {store->OpenContent(root_name, xuid, data), kReportedOpened};
    case Disposition::kOpenAlways:
      return open_always();
    case Disposition::kTruncateExisting:
      // Unlike kCreateAlways, truncation demands an existing package. The test comes before the
      // close, so a request for a missing package leaves whatever is open under the root name as
      // it was.
      if (!store->ContentExists(xuid, data)) return {X_ERROR_PATH_NOT_FOUND, kReportedNone};
      store->CloseContent(root_name);
      if (store->IsRootNameTaken(root_name)) return {X_ERROR_ALREADY_EXISTS, kReportedNone};
      store->DeleteContent(xuid, data);
      return open_always();
  }
  // Reached by a disposition that no case names, before any package is touched.
  return {X_ERROR_INVALID_PARAMETER, kReportedNone};
}

}  // namespace

// The shared body of the three creation exports; `record_size` tells an
// XCONTENT_DATA (308) from an XCONTENT_AGGREGATE_DATA (328). With an
// overlapped record the creation runs on the dispatch thread, which reports
// the disposition as the record's length.
X_RESULT plXamContentCreate(std::uint32_t /*user_index*/, MappedPtr<const char> root_name,
                            MappedPtr<const std::uint8_t> record, std::uint32_t record_size,
                            std::uint32_t flags, U32Out disposition_out,
                            std::uint32_t /*license_mask*/, std::uint32_t /*cache_size*/,
                            std::uint64_t /*content_size*/, std::uint32_t overlapped) {
  // No record to create from.
  if (!record) return X_ERROR_INVALID_PARAMETER;
  // The profile is read on the calling thread, so a deferred creation works for the profile that
  // was current when the guest asked.
  const std::uint64_t xuid = profile_xuid();
  XCONTENT_AGGREGATE_DATA data;
  // The longer form is copied whole and keeps the owner and title fields the guest filled in. The
  // shorter form goes through RecordFrom, which supplies them.
  if (record_size == sizeof(XCONTENT_AGGREGATE_DATA)) {
    std::memcpy(static_cast<void*>(&data), record.get(), sizeof(data));
  } else if (record_size == sizeof(XCONTENT_DATA)) {
    // The byte pointer is rewrapped as a typed one from the same host and guest addresses; no
    // bytes move until RecordFrom copies them.
    data = RecordFrom(MappedPtr<const XCONTENT_DATA>(record.base(), record.guest_address()));
  } else {
    return X_ERROR_INVALID_PARAMETER;
  }
  // Marketplace packages are stored under owner 0, shared by all profiles.
  // XamContentCreateEnumerator lists that owner in its second pass, so the two places must agree.
  const std::uint64_t creation_xuid =
      data.data.content_type == system::kContentTypeMarketplace ? 0 : xuid;
  // The higher flag bits are dropped without an error: flags 0x10002 give disposition 2,
  // kCreateAlways.
  const std::uint32_t disposition = flags & 0xF;

  if (!overlapped) {
    const CreationOutcome outcome = RunCreation(RootName(root_name), creation_xuid, data,
                                                disposition);
    // The out-word is written on failure as well, so the guest has to judge success by the
    // returned result.
    if (disposition_out) *disposition_out = outcome.reported;
    return outcome.result;
  }
  // The word must be set before the job is queued. The job writes the real outcome from another
  // thread, and a later store here could overwrite it.
  if (disposition_out) *disposition_out = kReportedNone;
  // The name is copied now; the guest's out-word must stay until completion.
  system::kernel_state()->CompleteOverlappedDeferredEx(
      [name = std::string(RootName(root_name)), creation_xuid, data, disposition,
       disposition_out](X_RESULT& extended_error, std::uint32_t& length) -> X_RESULT {
        // The job runs after this function may have returned, so everything it uses is captured by
        // value. The name in particular is an owned string and not a view of guest memory.
        const CreationOutcome outcome = RunCreation(name, creation_xuid, data, disposition);
        if (disposition_out) *disposition_out = outcome.reported;
        // The record gets the outcome in three forms: the plain result, the same result as an
        // HRESULT, and the reported disposition as the length.
        extended_error = HresultFromResult(outcome.result);
        length = outcome.reported;
        return outcome.result;
      },
      overlapped, nullptr, nullptr);
  // Once the record has passed its checks, an overlapped caller gets pending even for a
  // disposition that will be refused; that error arrives through the overlapped record.
  return X_ERROR_IO_PENDING;
}

std::uint32_t XamContentCreate_entry(std::uint32_t user_index, MappedPtr<const char> root_name,
                                     MappedPtr<const std::uint8_t> content_data,
                                     std::uint32_t flags, U32Out disposition_out,
                                     std::uint32_t license_mask, std::uint32_t overlapped) {
  // The size passed here is what selects the 308-byte form in the shared body. The two zeros stand
  // for the cache and content sizes, which that body does not read.
  return plXamContentCreate(user_index, root_name, content_data, sizeof(XCONTENT_DATA), flags,
                            disposition_out, license_mask, 0, 0, overlapped);
}

std::uint32_t XamContentCreateEx_entry(std::uint32_t user_index, MappedPtr<const char> root_name,
                                       MappedPtr<const std::uint8_t> content_data,
                                       std::uint32_t flags, U32Out disposition_out,
                                       std::uint32_t license_mask, std::uint32_t cache_size,
                                       std::uint64_t content_size, std::uint32_t overlapped) {
  // This takes the same path as XamContentCreate: the extra cache and content sizes are accepted
  // and passed on, but have no effect.
  return plXamContentCreate(user_index, root_name, content_data, sizeof(XCONTENT_DATA), flags,
                            disposition_out, license_mask, cache_size, content_size, overlapped);
}

std::uint32_t XamContentCreateInternal_entry(MappedPtr<const char> root_name,
                                             MappedPtr<const std::uint8_t> content_data,
                                             std::uint32_t flags, U32Out disposition_out,
                                             std::uint32_t license_mask, std::uint32_t cache_size,
                                             std::uint64_t content_size,
                                             std::uint32_t overlapped) {
  // This form has no user index, so 0 is passed for the unread parameter. The guest record must be
  // the full 328 bytes, because all of them are copied.
  return plXamContentCreate(0, root_name, content_data, sizeof(XCONTENT_AGGREGATE_DATA), flags,
                            disposition_out, license_mask, cache_size, content_size, overlapped);
}

// Files of a package are opened through its root name instead.
std::uint32_t XamContentOpenFile_entry() { return X_ERROR_FILE_NOT_FOUND; }

// Packages are host folders: there is nothing to flush.
std::uint32_t XamContentFlush_entry(std::uint32_t /*root_name*/, std::uint32_t overlapped) {
  return FinishRequest(overlapped, X_ERROR_SUCCESS);
}

std::uint32_t XamContentClose_entry(MappedPtr<const char> root_name, std::uint32_t overlapped) {
  // The package is closed on the calling thread, as the argument is evaluated before FinishRequest
  // runs. An overlapped record affects how the result is reported, not when the work is done.
  return FinishRequest(overlapped, content_manager()->CloseContent(RootName(root_name)));
}

std::uint32_t XamContentCreateEnumerator_entry(std::uint32_t /*user_index*/,
                                               std::uint32_t device_id,
                                               std::uint32_t content_type,
                                               std::uint32_t /*content_flags*/,
                                               std::uint32_t items_per_call, U32Out buffer_size,
                                               U32Out handle_out) {
  // Id 0 means no particular device and is valid, while a nonzero id must be in the table. A null
  // `device` therefore has two meanings, and the test below separates them by looking at the id
  // again.
  const DummyDeviceInfo* device = device_id ? GetDummyDeviceInfo(device_id) : nullptr;
  if ((device_id && !device) || !handle_out) {
    // The size word is cleared on refusal so that the guest does not allocate from an old value.
    if (buffer_size) *buffer_size = 0u;
    return X_E_INVALIDARG;
  }
  if (buffer_size) {
    *buffer_size = static_cast<std::uint32_t>(items_per_call * sizeof(XCONTENT_DATA));
  }
  // The count is the batch size and does not limit how many packages are listed. With 4 items per
  // call the size word above is 4 * 308 = 1232 bytes, the least buffer XamEnumerate accepts for
  // this enumerator.
  system::object_ref<system::XStaticEnumerator<XCONTENT_DATA>> enumerator(
      new system::XStaticEnumerator<XCONTENT_DATA>(system::kernel_state(), items_per_call));
  const X_STATUS status = enumerator->Initialize(kContentEnumUserIndex, kContentEnumAppId,
                                                 kContentEnumMessage, kContentEnumCloseMessage, 0);
  if (!XSucceeded(status)) {
    enumerator->ReleaseHandle();
    return status;
  }
  // Packages live on the hard disk only. Asking for the optical disc is not an error: the guest
  // gets a working handle to an empty enumerator.
  if (!device || device->device_type == kDeviceTypeHardDisk) {
    // The profile's own packages, then those all profiles share.
    const std::uint64_t xuid = profile_xuid();
    auto append = [&](std::uint64_t owner) {
      for (const XCONTENT_AGGREGATE_DATA& record : content_manager()->ListContent(
               1, owner, content_type, XCONTENT_AGGREGATE_DATA::kRunningTitle)) {
        // Only the 308-byte part of each record is handed out, which matches the item size the
        // guest was given.
        enumerator->AppendItem(record.data);
      }
    };
    append(xuid);
    // For a profile whose XUID is 0 both passes would list the same owner, and each package would
    // appear twice.
    if (xuid != 0) append(0);
  }
  QEL_LOG_DEBUG(log::krnl(), "XamContentCreateEnumerator: added {} items to enumerator",
                enumerator->item_count());
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}

std::uint32_t XamContentGetCreator_entry(std::uint32_t /*user_index*/,
                                         MappedPtr<const XCONTENT_DATA> content_data,
                                         U32Out is_creator_out,
                                         MappedPtr<endian_store<std::uint64_t>> creator_xuid_out,
                                         std::uint32_t overlapped) {
  if (!content_data) return X_ERROR_INVALID_PARAMETER;
  const XCONTENT_AGGREGATE_DATA data = RecordFrom(content_data);
  const std::uint64_t xuid = profile_xuid();
  // The package must exist under the signed-in profile; otherwise neither out-word is written.
  if (!content_manager()->ContentExists(xuid, data)) {
    return FinishRequest(overlapped, X_ERROR_PATH_NOT_FOUND);
  }
  // Only saved games are known to be the profile's own.
  const bool saved_game = data.data.content_type == system::kContentTypeSavedGame;
  // For any other content type the guest is told it is not the creator, and the creator's XUID is
  // given as 0. Both out-words are optional.
  if (is_creator_out) *is_creator_out = saved_game ? 1u : 0u;
  if (creator_xuid_out) *creator_xuid_out = saved_game ? xuid : 0ull;
  return FinishRequest(overlapped, X_ERROR_SUCCESS);
}

std::uint32_t XamContentGetThumbnail_entry(std::uint32_t /*user_index*/,
                                           MappedPtr<const XCONTENT_DATA> content_data,
                                           MappedPtr<std::uint8_t> buffer, U32Out buffer_size,
                                           std::uint32_t overlapped) {
  // The size word is read and written: without it there is no answer.
  if (!buffer_size || !content_data) return X_ERROR_INVALID_PARAMETER;
  // The guest's capacity has to be read before the same word is overwritten with the thumbnail's
  // size below.
  const std::uint32_t capacity = *buffer_size;
  std::vector<std::uint8_t> thumbnail;
  X_RESULT result = content_manager()->GetContentThumbnail(profile_xuid(),
                                                           RecordFrom(content_data), thumbnail);
  *buffer_size = static_cast<std::uint32_t>(thumbnail.size());
  // A null buffer is a size query: the guest gets success and the size, then calls again with
  // memory. If a 5000-byte thumbnail meets a capacity of 4096, nothing is copied, the size word
  // says 5000 and the call reports an insufficient buffer.
  if (result == X_ERROR_SUCCESS && buffer) {
    if (thumbnail.size() > capacity) {
      result = X_ERROR_INSUFFICIENT_BUFFER;
    } else {
      std::memcpy(buffer.get(), thumbnail.data(), thumbnail.size());
    }
  }
  return FinishRequest(overlapped, result);
}

std::uint32_t XamContentSetThumbnail_entry(std::uint32_t /*user_index*/,
                                           MappedPtr<const XCONTENT_DATA> content_data,
                                           MappedPtr<const std::uint8_t> buffer,
                                           std::uint32_t byte_count, std::uint32_t overlapped) {
  // No bytes to read from.
  if (!content_data || (!buffer && byte_count)) return X_ERROR_INVALID_PARAMETER;
  std::vector<std::uint8_t> thumbnail(byte_count);
  // With a count of 0 the buffer may be null, so the copy is skipped and the store receives an
  // empty thumbnail.
  if (byte_count) std::memcpy(thumbnail.data(), buffer.get(), byte_count);
  return FinishRequest(overlapped, content_manager()->SetContentThumbnail(
                                       profile_xuid(), RecordFrom(content_data), thumbnail));
}

std::uint32_t XamContentDelete_entry(std::uint32_t /*user_index*/,
                                     MappedPtr<const XCONTENT_DATA> content_data,
                                     std::uint32_t overlapped) {
  if (!content_data) return X_ERROR_INVALID_PARAMETER;
  return FinishRequest(overlapped,
                       content_manager()->DeleteContent(profile_xuid(), RecordFrom(content_data)));
}

std::uint32_t XamContentDeleteInternal_entry(MappedPtr<const std::uint8_t> content_data,
                                             std::uint32_t overlapped) {
  if (!content_data) return X_ERROR_INVALID_PARAMETER;
  XCONTENT_AGGREGATE_DATA data;
  // All 328 bytes are copied from the guest, so the owner and title in the record are kept.
  // XamContentDelete takes the 308-byte form and has them filled in by RecordFrom.
  std::memcpy(static_cast<void*>(&data), content_data.get(), sizeof(data));
  return FinishRequest(overlapped, content_manager()->DeleteContent(profile_xuid(), data));
}

std::uint32_t XamContentResolve_entry() {
  QEL_LOG_WARN(log::krnl(), "XamContentResolve unimplemented!");
  return X_ERROR_NOT_FOUND;
}

QEL_EXPORT(XamContentCreate, XamContentCreate_entry);
QEL_EXPORT(XamContentCreateEx, XamContentCreateEx_entry);
QEL_EXPORT(XamContentCreateInternal, XamContentCreateInternal_entry);
QEL_EXPORT(XamContentOpenFile, XamContentOpenFile_entry);
QEL_EXPORT(XamContentFlush, XamContentFlush_entry);
QEL_EXPORT(XamContentClose, XamContentClose_entry);
QEL_EXPORT(XamContentCreateEnumerator, XamContentCreateEnumerator_entry);
QEL_EXPORT(XamContentGetCreator, XamContentGetCreator_entry);
QEL_EXPORT(XamContentGetThumbnail, XamContentGetThumbnail_entry);
QEL_EXPORT(XamContentSetThumbnail, XamContentSetThumbnail_entry);
QEL_EXPORT(XamContentDelete, XamContentDelete_entry);
QEL_EXPORT(XamContentDeleteInternal, XamContentDeleteInternal_entry);
QEL_EXPORT(XamContentResolve, XamContentResolve_entry);

// One placeholder per line: the line of its log site names it.

}  // namespace qel::kernel::xam
