// XamContentAggregateCreateEnumerator: every content package of one type
// across the running title and its alternate titles, from the host content
// store (the given user's and the shared ones) and from the disc's content
// tree, gathered at once into an enumerator of XCONTENT_AGGREGATE_DATA
// records handed out one per call.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kernel/xam/xam_content_device.h"
#include "kernel/xam/xam_results.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/wildcard.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

using system::xam::XCONTENT_AGGREGATE_DATA;
using AggregateEnumerator = system::XStaticEnumerator<XCONTENT_AGGREGATE_DATA>;

namespace {

// The enumerator's guest record and the extra record after it, by which the
// XAM application finds the enumerator again.
constexpr std::uint32_t kAggregateUserIndex = 0xFF;
constexpr std::uint32_t kAggregateAppId = 0xFE;
constexpr std::uint32_t kAggregateMessage = 0x0002000E;
constexpr std::uint32_t kAggregateCloseMessage = 0x00020010;
constexpr std::uint32_t kExtraSize = 8;
constexpr std::uint8_t kExtraMagic[4] = {'Q', 'E', 'L', 0};

// The executable's list of alternate title ids: a size word counting itself,
// then the ids.
constexpr std::uint32_t kAlternateTitleIdsKey = 0x000407FF;

constexpr std::string_view kDiscContentRoot = "game:\\Content\\0000000000000000";
constexpr std::uint32_t kDiscDevice = 2;
constexpr std::uint32_t kHostDevice = 1;

// The value of the leading hexadecimal digits; 0 for none or past 32 bits.
std::uint32_t LeadingHex(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// The running title, then its alternate titles in the header's order.
std::vector<std::uint32_t> TitleList(system::KernelState* state) {
  std::vector<std::uint32_t> titles{XCONTENT_AGGREGATE_DATA::kRunningTitle};
  system::object_ref<system::UserModule> module = state->GetExecutableModule();
  std::uint32_t address = 0;
  if (!module || module->GetOptHeader(kAlternateTitleIdsKey, &address) != 0 ||
      !module->HeaderHolds(address, 4)) {
    return titles;
  }
  const std::uint8_t* block = state->memory()->TranslateVirtual<const std::uint8_t*>(address);
  const std::uint32_t size = LoadBigEndian<std::uint32_t>(block);
  // A size the header does not hold lists nothing.
  if (size < 4 || !module->HeaderHolds(address, size)) return titles;
  for (std::uint32_t offset = 4; offset + 4 <= size; offset += 4) {
    titles.push_back(LoadBigEndian<std::uint32_t>(block + offset));
  }
  return titles;
}

}  // namespace

// Appends the packages of one content type laid out on the disc:
// <root>\<title, 8 hex digits>\<type, "{:08X}">\<16-character name>.
void AddODDContentTest(system::object_ref<AggregateEnumerator> enumerator,
                       std::uint32_t content_type) {
  filesystem::Entry* root =
      enumerator->kernel_state()->file_system()->ResolvePath(kDiscContentRoot);
  if (!root) return;
  filesystem::WildcardEngine title_names;
  title_names.SetRule("????????");
  filesystem::WildcardEngine package_names;
  package_names.SetRule("????????????????");
  const std::string type_folder = fmt::format("{:08X}", content_type);

  std::size_t title_index = 0;
  while (filesystem::Entry* title = root->IterateChildren(title_names, &title_index)) {
    filesystem::Entry* packages = title->ResolvePath(type_folder);
    if (!packages) continue;
    const std::uint32_t title_id = LeadingHex(title->name());
    std::size_t package_index = 0;
    while (filesystem::Entry* package = packages->IterateChildren(package_names, &package_index)) {
      XCONTENT_AGGREGATE_DATA item{};
      item.data.device_id = kDiscDevice;
      item.data.content_type = content_type;
      item.data.set_display_name(string::to_utf16_lossy(package->name()));
      item.data.set_file_name(package->name());
      item.set_xuid(0);
      item.title_id = title_id;
      enumerator->AppendItem(item);
    }
  }
}

std::uint32_t XamContentAggregateCreateEnumerator_entry(
    std::uint64_t xuid, std::uint32_t device_id, std::uint32_t content_type,
    std::uint32_t /*unknown*/, MappedPtr<endian_store<std::uint32_t>> handle_out) {
  const DummyDeviceInfo* device = device_id ? GetDummyDeviceInfo(device_id) : nullptr;
  if (device_id && !device) return X_E_INVALIDARG;
  if (!handle_out) return X_E_INVALIDARG;

  system::KernelState* state = system::kernel_state();
  system::object_ref<AggregateEnumerator> enumerator(new AggregateEnumerator(state, 1));
  void* extra = nullptr;
  const X_STATUS status = enumerator->Initialize(kAggregateUserIndex, kAggregateAppId,
                                                 kAggregateMessage, kAggregateCloseMessage, 0,
                                                 kExtraSize, &extra);
  if (!XSucceeded(status)) {
    enumerator->ReleaseHandle();
    return status;
  }
  auto* extra_bytes = static_cast<std::uint8_t*>(extra);
  std::memcpy(extra_bytes, kExtraMagic, sizeof(kExtraMagic));
  StoreBigEndian<std::uint32_t>(extra_bytes + 4, enumerator->handle());

  if (!device || device->device_type == kDeviceTypeHardDisk) {
    system::xam::ContentManager* store = state->content_manager();
    const bool profile_has_xuid = state->user_profile()->xuid() != 0;
    for (const std::uint32_t title_id : TitleList(state)) {
      for (const XCONTENT_AGGREGATE_DATA& record :
           store->ListContent(kHostDevice, xuid, content_type, title_id)) {
        enumerator->AppendItem(record);
      }
      if (!profile_has_xuid) continue;
      for (const XCONTENT_AGGREGATE_DATA& record :
           store->ListContent(kHostDevice, 0, content_type, title_id)) {
        enumerator->AppendItem(record);
      }
    }
  }
  if (!device || device->device_type == kDeviceTypeOpticalDisc) {
    AddODDContentTest(enumerator, content_type);
  }
  QEL_LOG_DEBUG(log::krnl(), "XamContentAggregateCreateEnumerator: added {} items to enumerator",
                enumerator->item_count());
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}

QEL_EXPORT(XamContentAggregateCreateEnumerator, XamContentAggregateCreateEnumerator_entry);

}  // namespace qel::kernel::xam
