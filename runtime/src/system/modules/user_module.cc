/*
 * Loads guest executables and libraries from the virtual file system and answers queries on their
 * exports, resources and headers. The leading magic picks the format: an ELF image is finished at
 * once, while a XEX image stops in a pending state so that a patch can be applied before the load
 * is completed. Completion copies the XEX header into guest memory and fills the loader record.
 * Restoring from a saved state runs the same load again, then lays the saved image bytes over the
 * result.
 */
#include "qel/system/user_module.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/cvar.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/mapped_memory.h"
#include "qel/core/status.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/elf_module.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "system/xex/xex_module.h"

// Read on each load from a file, once the base image is pending; when off, no patch file is looked
// for.
QEL_DEFINE_BOOL(xex_apply_patches, true, "Kernel", "Apply XEX patches");

namespace qel::system {

namespace {

// Compared with the first four bytes of the file, read as a big-endian word.
constexpr std::uint32_t kMagicXex1 = 0x58455831;
constexpr std::uint32_t kMagicXex2 = 0x58455832;
constexpr std::uint32_t kMagicElf = 0x7F454C46;
constexpr std::uint32_t kGuestHeaderAlignment = 32;
// Module flags bit of a library image.
constexpr std::uint32_t kModuleFlagDll = 0x00000008;
// Resource information: a size word, then 16-byte entries of an 8-byte
// zero-padded name, an address and a size.
constexpr std::size_t kResourceEntrySize = 16;
// A name that uses all eight bytes has no terminating zero, so readers must bound their scan by
// this size.
constexpr std::size_t kResourceNameSize = 8;
// The title id's offset in the execution information.
constexpr std::size_t kExecutionInfoTitleIdOffset = 12;

// The bytes of an image range as guest memory's restore brought them back.
struct SavedImage {
  // Empty bytes mean that nothing was saved, and the put-back step then does nothing.
  std::uint32_t base = 0;
  std::vector<std::uint8_t> bytes;
};

// The region that starts exactly at `address`, or false.
bool RegionAt(memory::Memory* memory, std::uint32_t address, memory::HeapAllocationInfo* info) {
  memory::BaseHeap* heap = address != 0 ? memory->LookupHeap(address) : nullptr;
  return heap && heap->QueryRegionInfo(address, info) && info->state != memory::kPageStateFree &&
         info->allocation_base == address && info->allocation_size != 0;
}

// Gives up the image range and the header copy a taken-back loader record
// names, so that the image can load again where it was; returns the image's
// bytes. Only whole regions that begin at the named addresses are released.
SavedImage ReleaseRestoredImage(memory::Memory* memory, const X_LDR_DATA_TABLE_ENTRY& record) {
  SavedImage saved;
  memory::HeapAllocationInfo info{};
  const std::uint32_t base = record.image_base;
  if (RegionAt(memory, base, &info)) {
    memory::BaseHeap* heap = memory->LookupHeap(base);
    // The last byte is inclusive, and subtracting 1 first keeps the sum from wrapping: base
    // 0xFFFF0000 with size 0x10000 ends at 0xFFFFFFFF.
    const std::uint32_t last = base + (info.allocation_size - 1);
    // A range reported as having no access is not read, but its region is still released below.
    if (heap->QueryRangeAccess(base, last) != memory::PageAccess::kNoAccess) {
      const std::uint8_t* bytes = memory->TranslateVirtual(base);
      saved.base = base;
      saved.bytes.assign(bytes, bytes + info.allocation_size);
    }
    heap->Release(base);
  }
  const std::uint32_t header = record.xex_header_base;
  if (RegionAt(memory, header, &info)) memory->SystemHeapFree(header);
  return saved;
}

// Puts the saved bytes back over an image reloaded at the same place and
// size; anything else keeps the reloaded image as it is.
void PutBackImageBytes(memory::Memory* memory, const SavedImage& saved, std::string_view path) {
  if (saved.bytes.empty()) return;
  memory::HeapAllocationInfo info{};
  const std::uint32_t last = saved.base + static_cast<std::uint32_t>(saved.bytes.size() - 1);
  // The copy needs a region of the same start and size that is writable throughout; a smaller
  // region would be overrun, and a protected page would fault on the write.
  if (!RegionAt(memory, saved.base, &info) || info.allocation_size != saved.bytes.size() ||
      memory->LookupHeap(saved.base)->QueryRangeAccess(saved.base, last) !=
          memory::PageAccess::kReadWrite) {
    QEL_LOG_WARN(log::sys(),
                 "UserModule::Restore: {} reloaded elsewhere than its saved image at {:08X}; "
                 "the saved image bytes are dropped",
                 path, saved.base);
    return;
  }
  std::memcpy(memory->TranslateVirtual(saved.base), saved.bytes.data(), saved.bytes.size());
}

}  // namespace

UserModule::UserModule(KernelState* kernel_state)
    : XModule(kernel_state, ModuleType::kUserModule) {}

// Used by Restore, which sets the kernel state itself before it reads the saved object.
UserModule::UserModule() : XModule(ModuleType::kUserModule) {}

// Rebuilds a module from a saved state in a fixed order: read the object, rule out a module
// already loaded from the path, release the old image range, load the file again, put the saved
// bytes back, then register. Failures after the object has been read drop the restored handles;
// every failure returns an empty reference.
object_ref<UserModule> UserModule::Restore(KernelState* kernel_state, stream::ByteStream* stream,
                                           const std::string& path,
                                           std::uint32_t saved_loader_record) {
  object_ref<UserModule> module(new UserModule());
  module->kernel_state_ = kernel_state;
  if (!kernel_state || !module->RestoreObject(stream)) return object_ref<UserModule>();
  QEL_LOG_DEBUG(log::sys(), "UserModule {:08X} ({})", module->handle(), path);
  // A saved module is loaded again under its saved path; another module of
  // that path (the executable is not in the registry) would make two objects
  // of one image, and the reload would give up the live one's pages.
  std::vector<object_ref<UserModule>> loaded = kernel_state->user_modules();
  loaded.push_back(kernel_state->GetExecutableModule());
  for (const object_ref<UserModule>& existing : loaded) {
    if (existing && existing->path() == path) {
      QEL_LOG_ERROR(log::sys(), "UserModule::Restore: {} is loaded already", path);
      module->DropRestoredHandles();
      return object_ref<UserModule>();
    }
  }

  memory::Memory* guest_memory = module->memory();
  SavedImage saved_image;
  // The old ranges must be free before the load below, or the image could not return to its former
  // address. The bytes are copied out first because the release gives them up.
  if (module->TakeBackLoaderRecord(saved_loader_record)) {
    saved_image = ReleaseRestoredImage(guest_memory, *module->loader_record_host());
  }
  const X_STATUS status = module->LoadFromFile(path);
  if (!XSucceeded(status)) {
    QEL_LOG_ERROR(log::sys(), "UserModule::Restore LoadFromFile({}) FAILED - code {:08X}", path,
                  status);
    module->DropRestoredHandles();
    return object_ref<UserModule>();
  }
  // This has to follow the load, which writes the image from the file and would otherwise
  // overwrite what the guest had changed.
  PutBackImageBytes(guest_memory, saved_image, path);
  // The check above compared the saved path as given, while the load has since set the path to the
  // resolved entry's absolute path; registration can therefore still refuse the module.
  if (!kernel_state->RegisterUserModule(module)) {
    QEL_LOG_ERROR(log::sys(), "UserModule::Restore: {} is loaded already", module->path());
    module->DropRestoredHandles();
    return object_ref<UserModule>();
  }
  {
    // The restored record's loads hold the guest's reference, as the first
    // load did: the last unload (or the kernel state's end) drops it.
    auto global_lock = thread::global_critical_region::AcquireDirect();
    if (module->loader_record_host() && module->loader_record_host()->load_count != 0) {
      module->TakeGuestReference();
    }
  }
  return module;
}

// Unloading comes first because it works through the image object, which is destroyed next. The
// guest header copy is freed separately, as it belongs to this object and not to the image.
UserModule::~UserModule() {
  if (module_format_ == ModuleFormat::kXex) Unload();
  DestroyImage();
  if (guest_xex_header_ != 0 && memory()) memory()->SystemHeapFree(guest_xex_header_);
  guest_xex_header_ = 0;
}

void UserModule::DestroyImage() {
  // This is a plain pointer to the object that the next line frees, so it is cleared first and
  // never left dangling.
  loaded_image_ = nullptr;
  image_.reset();
}

// The cast relies on the format tag, which LoadFromMemory sets before it stores an image of that
// type. A failed XEX load leaves the tag set with no image, so callers must check for null even
// when the format is XEX.
runtime::XexModule* UserModule::xex_module() const {
  if (module_format_ != ModuleFormat::kXex) return nullptr;
  return static_cast<runtime::XexModule*>(image_.get());
}

// Resolves the path, loads the bytes through a mapping or a buffer, and finishes a XEX image after
// an optional patch. Success means that the load is complete; the pending status is used up here
// and does not reach the caller.
X_STATUS UserModule::LoadFromFile(std::string_view path) {
  filesystem::VirtualFileSystem* file_system = kernel_state_->file_system();
  filesystem::Entry* entry = file_system ? file_system->ResolvePath(path) : nullptr;
  if (!entry) {
    QEL_LOG_ERROR(log::sys(), "File not found: {}", path);
    return X_STATUS_NO_SUCH_FILE;
  }
  // Both names must be set before the bytes are loaded, since LoadFromMemory hands them to the
  // image.
  path_ = entry->absolute_path();
  name_ = string::utf8_find_base_name_from_path(path_, string::kGuestPathSeparator);

  X_STATUS result;
  if (entry->can_map()) {
    std::unique_ptr<memory::MappedMemory> mapping =
        entry->OpenMapped(memory::MappedMemory::Mode::kRead, 0, 0);
    if (!mapping) return X_STATUS_UNSUCCESSFUL;
    result = LoadFromMemory(mapping->data(), mapping->size());
    // The file's bytes vanish here, as the buffer's do at the end of the other branch, so an image
    // must not keep pointers into them.
    mapping->Close();
  } else {
    std::vector<std::uint8_t> buffer(entry->size());
    filesystem::File* file = nullptr;
    result = entry->Open(filesystem::File::kGenericRead, &file);
    if (result != X_STATUS_SUCCESS) return result;
    std::size_t bytes_read = 0;
    result = file->ReadSync(buffer, 0, &bytes_read);
    file->Destroy();
    if (result != X_STATUS_SUCCESS) return result;
    // Passes the count actually read and not the buffer's size, so a short read does not show the
    // zero tail as file content.
    result = LoadFromMemory(buffer.data(), bytes_read);
  }
  // An ELF image leaves here with success and a failed load with its error; only a XEX image still
  // awaiting completion goes on.
  if (result != X_STATUS_PENDING) return result;

  if (QEL_FLAG(xex_apply_patches)) {
    // A title update sits beside its base image: default.xex takes default.xexp.
    const std::string patch_path = path_ + "p";
    if (file_system->ResolvePath(patch_path)) {
      QEL_LOG_DEBUG(log::sys(), "Loading XEX patch from {}", patch_path);
      object_ref<UserModule> patch(new UserModule(kernel_state_));
      // The patch passes through this same function, so it is itself completed before use, and a
      // further file with another "p" added to its name would be applied to it first.
      const X_STATUS patch_status = patch->LoadFromFile(patch_path);
      if (patch_status != X_STATUS_SUCCESS) {
        QEL_LOG_ERROR(log::sys(), "Failed to load XEX patch, code: {}", patch_status);
        patch->ReleaseHandle();
        return X_STATUS_UNSUCCESSFUL;
      }
      runtime::XexModule* patch_image = patch->xex_module();
      // A patch file that turned out to be an ELF image has no XEX object and is refused as not
      // being a patch.
      const runtime::LoadRefusal refusal =
          patch_image ? patch_image->ApplyPatch(xex_module()) : runtime::LoadRefusal::kNotAPatch;
      patch->ReleaseHandle();
      if (refusal != runtime::LoadRefusal::kNone) {
        QEL_LOG_ERROR(log::sys(), "Failed to apply XEX patch: {}",
                      runtime::LoadRefusalName(refusal));
        return X_STATUS_UNSUCCESSFUL;
      }
    }
  }
  // Completion waits until here because the patch has to change the base image while it is still
  // pending.
  return LoadXexContinue();
}

// Tells the format from the magic and builds the matching image. The pending status means that a
// XEX image was accepted but LoadXexContinue must still run; success means a finished ELF image.
X_STATUS UserModule::LoadFromMemory(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint32_t magic = length >= 4 ? LoadBigEndian<std::uint32_t>(bytes) : 0;
  runtime::FunctionDispatcher* dispatcher = kernel_state_->function_dispatcher();
  if (magic == kMagicXex1 || magic == kMagicXex2) {
    module_format_ = ModuleFormat::kXex;
    auto image = std::make_unique<runtime::XexModule>(dispatcher, kernel_state_);
    // The new image is stored only after it loads, so a refusal frees it on return and leaves the
    // module's image pointers as they were.
    if (!image->Load(name_, path_, data, length)) return X_STATUS_UNSUCCESSFUL;
    image_ = std::move(image);
    loaded_image_ = image_.get();
    return X_STATUS_PENDING;
  }
  if (magic == kMagicElf) {
    module_format_ = ModuleFormat::kElf;
    auto image = std::make_unique<runtime::ElfModule>(dispatcher, kernel_state_);
    if (image->Load(name_, path_, data, length) != runtime::LoadRefusal::kNone) {
      return X_STATUS_UNSUCCESSFUL;
    }
    entry_point_ = image->entry_point();
    stack_size_ = kElfStackSize;
    is_dll_module_ = false;
    image_ = std::move(image);
    loaded_image_ = image_.get();
    OnLoad();
    return X_STATUS_SUCCESS;
  }
  // A file shorter than a magic shows the bytes it has, zero-padded.
  std::uint8_t padded[4] = {};
  // For the log only: a file holding just the bytes 12 34 is reported as 12340000.
  std::memcpy(padded, bytes, std::min<std::size_t>(length, 4));
  QEL_LOG_ERROR(log::sys(), "Unknown module magic: {:08X}", LoadBigEndian<std::uint32_t>(padded));
  return X_STATUS_NOT_IMPLEMENTED;
}

X_STATUS UserModule::LoadXexContinue() {
  runtime::XexModule* image = xex_module();
  if (!image) return X_STATUS_UNSUCCESSFUL;
  // The guest header copy marks a completed load, so a repeated call changes nothing and reports
  // success.
  if (guest_xex_header_ != 0) return X_STATUS_SUCCESS;
  if (!image->LoadContinue()) return X_STATUS_UNSUCCESSFUL;

  // The copy takes the header the loader kept, which is the stated header
  // size already checked against the file; a header word that claims more
  // (a patched header among them) is not believed.
  const std::span<const std::uint8_t> header = image->xex_header();
  // The fixed part of the header ends at 0x18, where the optional header table begins; the size
  // word at +8 lies within it.
  if (header.size() < 0x18) return X_STATUS_UNSUCCESSFUL;
  const std::uint32_t stated_size = LoadBigEndian<std::uint32_t>(header.data() + 8);
  // The smaller size wins: a stated 0x3000 with 0x2000 bytes kept copies 0x2000.
  const std::uint32_t copy_size =
      static_cast<std::uint32_t>(std::min<std::size_t>(stated_size, header.size()));
  memory::Memory* guest_memory = memory();
  guest_xex_header_ =
      guest_memory->SystemHeapAlloc(copy_size, kGuestHeaderAlignment, memory::kSystemHeapVirtual);
  if (guest_xex_header_ == 0) {
    QEL_LOG_ERROR(log::sys(), "No system heap room for the {:#x}-byte XEX header of {}", copy_size,
                  path_);
    return X_STATUS_UNSUCCESSFUL;
  }
  std::memcpy(guest_memory->TranslateVirtual(guest_xex_header_), header.data(), copy_size);
  // The copy's own size word says what it holds.
  StoreBigEndian<std::uint32_t>(guest_memory->TranslateVirtual(guest_xex_header_) + 8, copy_size);

  // A header without an entry point or stack size leaves the member's existing value in place.
  if (auto entry_point = image->GetOptHeaderValue(runtime::xex2_key_entry_point)) {
    entry_point_ = *entry_point;
  }
  if (auto stack_size = image->GetOptHeaderValue(runtime::xex2_key_stack_size)) {
    stack_size_ = *stack_size;
  }
  is_dll_module_ = (image->module_flags() & kModuleFlagDll) != 0;

  // The record is filled before OnLoad runs, and from the completed image, so its addresses and
  // sizes are those after patching.
  if (X_LDR_DATA_TABLE_ENTRY* record = loader_record_host()) {
    record->reserved_18 = 0;
    record->image_base = image->base_address();
    record->image_size = image->security_image_size();
    record->entry_point = entry_point_;
    record->xex_header_base = guest_xex_header_;
  }
  OnLoad();
  return X_STATUS_SUCCESS;
}

X_STATUS UserModule::Unload() {
  if (module_format_ != ModuleFormat::kXex) return X_STATUS_UNSUCCESSFUL;
  runtime::XexModule* image = xex_module();
  // Having nothing loaded counts as success, so the destructor can call this after a load that
  // failed or never ran.
  if (!image || !image->loaded()) return X_STATUS_SUCCESS;
  // When the image refuses to unload, OnUnload is not run.
  if (!image->Unload()) return X_STATUS_UNSUCCESSFUL;
  OnUnload();
  return X_STATUS_SUCCESS;
}

std::uint32_t UserModule::GetProcAddressByOrdinal(std::uint16_t ordinal,
                                                  std::uint32_t caller_address) {
  runtime::XexModule* image = xex_module();
  if (!image) return 0;
  const std::uint32_t address = image->GetProcAddress(ordinal);
  // A caller address of 0 asks for the export's plain address, with no thunk.
  if (address == 0 || caller_address == 0) return address;
  // A translated export is reached through a thunk in the caller's own
  // reserve, as the caller's indirect calls read only its own table.
  runtime::FunctionDispatcher* dispatcher = kernel_state_->function_dispatcher();
  PPCFunc* function = dispatcher ? dispatcher->GetFunction(address) : nullptr;
  // An export with no translated function, such as a variable, keeps its plain address; so does a
  // function for which no thunk could be allocated.
  if (!function) return address;
  const std::uint32_t thunk = dispatcher->AllocateThunk(function, caller_address);
  return thunk != 0 ? thunk : address;
}

std::uint32_t UserModule::GetProcAddressByName(std::string_view name) {
  runtime::XexModule* image = xex_module();
  return image ? image->GetProcAddress(name) : 0;
}

// Looks a resource up by name in the XEX header. The two outputs are written only on success, so
// callers must check the status before using them.
X_STATUS UserModule::GetSection(std::string_view name, std::uint32_t* out_section_address,
                                std::uint32_t* out_section_size) {
  runtime::XexModule* image = xex_module();
  if (!image) return X_STATUS_NOT_FOUND;
  void* record_ptr = nullptr;
  if (!image->GetOptHeader(runtime::xex2_key_resources, &record_ptr)) return X_STATUS_NOT_FOUND;
  const std::span<const std::uint8_t> header = image->xex_header();
  const auto* record = static_cast<const std::uint8_t*>(record_ptr);
  // Only the bytes of the header after the record's start are read, whatever
  // the record's size word claims.
  const std::size_t available = static_cast<std::size_t>(header.data() + header.size() - record);
  if (available < 4) return X_STATUS_NOT_FOUND;
  const std::uint32_t size = LoadBigEndian<std::uint32_t>(record);
  const std::size_t table_size = std::min<std::size_t>(size, available);
  // The size word is itself part of the table: a size of 36 leaves 32 bytes, thus two entries, and
  // a trailing partial entry is ignored.
  const std::size_t count = table_size >= 4 ? (table_size - 4) / kResourceEntrySize : 0;
  if (size > available) {
    QEL_LOG_WARN(log::sys(),
                 "Resource information of {} claims {:#x} bytes, the header holds {:#x}", path_,
                 size, available);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = record + 4 + i * kResourceEntrySize;
    const char* entry_name = reinterpret_cast<const char*>(entry);
    const std::size_t name_length =
        std::find(entry_name, entry_name + kResourceNameSize, '\0') - entry_name;
    // The length stops at the first zero or at eight bytes, so a requested name longer than eight
    // characters never matches.
    if (std::string_view(entry_name, name_length) != name) continue;
    *out_section_address = LoadBigEndian<std::uint32_t>(entry + 8);
    *out_section_size = LoadBigEndian<std::uint32_t>(entry + 12);
    return X_STATUS_SUCCESS;
  }
  return X_STATUS_NOT_FOUND;
}

std::uint32_t UserModule::title_id() const {
  runtime::XexModule* image = xex_module();
  if (!image) return 0;
  void* info = nullptr;
  if (!image->GetOptHeader(runtime::xex2_key_execution_record, &info)) return 0;
  const std::span<const std::uint8_t> header = image->xex_header();
  const auto* bytes = static_cast<const std::uint8_t*>(info);
  // The id takes bytes 12 to 15 of the record, so 16 bytes must lie inside the header; a shorter
  // record gives 0, as a missing one does.
  if (bytes + kExecutionInfoTitleIdOffset + 4 > header.data() + header.size()) return 0;
  return LoadBigEndian<std::uint32_t>(bytes + kExecutionInfoTitleIdOffset);
}

// Gives a host pointer from the loader's header, unlike the overloads below, which read the guest
// copy and give guest values.
X_STATUS UserModule::GetOptHeader(std::uint32_t key, void** out_ptr) const {
  runtime::XexModule* image = xex_module();
  if (!image) return X_STATUS_UNSUCCESSFUL;
  return image->GetOptHeader(static_cast<runtime::xex2_header_keys>(key), out_ptr)
             ? X_STATUS_SUCCESS
             : X_STATUS_NOT_FOUND;
}

bool UserModule::HeaderHolds(std::uint32_t address, std::uint32_t size) const {
  if (guest_xex_header_ == 0 || address < guest_xex_header_) return false;
  const std::uint32_t header_size =
      LoadBigEndian<std::uint32_t>(memory()->TranslateVirtual(guest_xex_header_) + 8);
  // The sum is taken in 64 bits so that it cannot wrap: address 0xFFFFFFF0 with size 0x20 gives
  // 0x100000010, which fails the test, where 32 bits would give 0x10.
  return std::uint64_t{address} + size <= std::uint64_t{guest_xex_header_} + header_size;
}

X_STATUS UserModule::GetOptHeader(std::uint32_t key, std::uint32_t* out_value) const {
  if (guest_xex_header_ == 0 || !kernel_state_) return X_STATUS_UNSUCCESSFUL;
  const memory::Memory* guest_memory = kernel_state_->memory();
  return GetOptHeader(guest_memory, guest_memory->TranslateVirtual(guest_xex_header_), key,
                      out_value);
}

// Searches a header that must lie in guest memory, because results are turned back into guest
// addresses. The output is zeroed first, so a miss leaves 0 there.
X_STATUS UserModule::GetOptHeader(const memory::Memory* memory, const std::uint8_t* header,
                                  std::uint32_t key, std::uint32_t* out_value) {
  *out_value = 0;
  if (!header) return X_STATUS_UNSUCCESSFUL;
  // Header layout: module flags at +4, header size at +8, the count of
  // optional headers at +0x14 and their {key, value} pairs from +0x18.
  constexpr std::uint32_t kTableOffset = 0x18;
  const std::uint32_t header_size = LoadBigEndian<std::uint32_t>(header + 8);
  const std::uint32_t count = LoadBigEndian<std::uint32_t>(header + 0x14);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = kTableOffset + 8 * i;
    // The header's size bounds the walk whatever the count claims: with size 0x30, entries at
    // 0x18, 0x20 and 0x28 are read, and the one at 0x30 ends the loop.
    if (entry + 8 > header_size) break;
    if (LoadBigEndian<std::uint32_t>(header + entry) != key) continue;
    const std::uint32_t value = LoadBigEndian<std::uint32_t>(header + entry + 4);
    const std::uint32_t header_address = memory->HostToGuestVirtual(header);
    // The key's low byte tells how to read the value: 0 returns the word itself, 1 returns the
    // guest address of that word, and anything else treats it as an offset from the header. For
    // the entry at 0x28 of a header at 0x30000000, case 1 gives 0x3000002C; a value of 0x200 in
    // the last case gives 0x30000200.
    switch (key & 0xFF) {
      case 0:
        *out_value = value;
        break;
      case 1:
        *out_value = header_address + static_cast<std::uint32_t>(entry) + 4;
        break;
      default:
        *out_value = header_address + value;
        break;
    }
    return X_STATUS_SUCCESS;
  }
  return X_STATUS_NOT_FOUND;
}

}  // namespace qel::system
