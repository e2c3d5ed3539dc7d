/*
 * Holds the kernel-wide state of a running guest: the globals block in guest memory with its three
 * process records, the loaded modules, the title's executable and the user context values. The
 * constructor registers the instance as the shared one, then allocates and fills the block.
 * SetExecutableModule later completes the title process and the kernel variables from the loaded
 * image, and starts the dispatch thread if it is not running. The destructor depends on its order:
 * the dispatch thread stops first, modules and fibers go while guest memory is still there, and
 * the globals block is freed near the end.
 */
#include "qel/system/kernel_state.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "fmt/format.h"
#include "qel/core/assert.h"
#include "qel/core/byte_order.h"
#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"
#include "qel/core/thread.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_module.h"
#include "qel/system/runtime.h"
#include "qel/system/shared_library.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xam/app_manager.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xnotify_listener.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

constexpr std::uint32_t kGuestGlobalsAlignment = 32;

// Pool tags of the ten object-type records, in block order.
constexpr char kObjectTypePoolTags[10][4] = {
    {'T', 'h', 'r', 'd'}, {'E', 'v', 'n', 't'}, {'M', 'u', 't', 'a'}, {'S', 'e', 'm', 'a'},
    {'T', 'i', 'm', 'r'}, {'I', 'o', 'C', 'p'}, {'I', 'o', 'D', 'v'}, {'I', 'o', 'F', 'l'},
    {'O', 'b', 'D', 'r'}, {'O', 'b', 'S', 'l'},
};

constexpr std::uint32_t kDefaultProcessQuantum = 60;
constexpr std::uint32_t kIdleProcessQuantum = 127;
constexpr std::uint32_t kDefaultKernelStackSize = 0x4000;
constexpr std::uint16_t kDefaultTlsSlotSize = 0x80;
constexpr std::uint32_t kSystemProcessTlsSlots = 32;
// Optional headers of the executable read when it becomes the title.
constexpr std::uint32_t kXexDefaultStackSizeKey = 0x00020200;
constexpr std::uint32_t kXexTlsInfoKey = 0x00020104;
// Kernel variables that name the title.
constexpr std::uint16_t kOrdinalXexExecutableModuleHandle = 403;
constexpr std::uint16_t kOrdinalExLoadedImageName = 431;
constexpr std::size_t kLoadedImageNameLength = 255;
// The interrupt level the kernel's spin-lock helpers raise to.
constexpr std::uint8_t kDispatchLevel = 2;

// The user fills the high half and the context the low half, so distinct pairs never share a key:
// user 1 with context 8 gives 0x100000008.
std::uint64_t UserContextKey(std::uint32_t user, std::uint32_t context) {
  return std::uint64_t{user} << 32 | context;
}

}  // namespace

// Set by the constructor and cleared by the same instance's destructor; null outside that span.
KernelState* shared_kernel_state_ = nullptr;

KernelState* kernel_state() { return shared_kernel_state_; }

KernelState* KernelState::shared() { return shared_kernel_state_; }

KernelState::KernelState(Runtime* runtime)
    : runtime_(runtime),
      memory_(runtime->memory()),
      function_dispatcher_(runtime->function_dispatcher()),
      file_system_(runtime->file_system()),
      dpc_list_(runtime->memory()) {
  app_manager_ = std::make_unique<xam::AppManager>();
  user_profile_ = std::make_unique<xam::UserProfile>();
  user_profile_->set_kernel_state(this);
  std::filesystem::path content_root = runtime->user_data_root();
  // An empty root is passed on as it is. Any other is made absolute now, so that a later change of
  // working directory does not move it.
  if (!content_root.empty()) content_root = std::filesystem::absolute(content_root);
  content_manager_ = std::make_unique<xam::ContentManager>(this, std::move(content_root));

  // Only one instance may be live at a time. The check comes before the pointer is replaced and
  // before guest memory is taken.
  if (shared_kernel_state_) {
    QEL_LOG_ERROR(log::sys(), "KernelState constructed but shared_kernel_state_ already set");
    FatalError("Double initialization of KernelState");
  }
  shared_kernel_state_ = this;

  QEL_ASSERT(memory_ != nullptr, "the kernel state needs the runtime's guest memory");
  guest_globals_address_ = memory_->SystemHeapAlloc(
      sizeof(X_KERNEL_GUEST_GLOBALS), kGuestGlobalsAlignment, memory::kSystemHeapVirtual);
  // Every kernel variable and process query points into this block; without
  // it the kernel cannot start.
  if (guest_globals_address_ == 0) FatalError("KernelState: no room for the kernel guest globals");
  // Fields not filled in below are read by the guest as zero, so the block must not keep old heap
  // contents.
  memory_->Zero(guest_globals_address_, sizeof(X_KERNEL_GUEST_GLOBALS));
  X_KERNEL_GUEST_GLOBALS* globals = guest_globals();

  for (std::size_t i = 0; i < std::size(kObjectTypePoolTags); ++i) {
    // The tags are four plain characters with no NUL, hence the fixed-size copy.
    std::memcpy(globals->object_types[i].pool_tag, kObjectTypePoolTags[i], 4);
  }
  X_DISPATCH_HEADER& header = globals->dispatch_header;
  header.kind = 1;
  header.signal_value = 1;
  // An empty wait list is a head linked to itself. The links are guest addresses, so this one is
  // built from the block's guest address and the two field offsets, not from the host pointer.
  const std::uint32_t wait_list = guest_globals_address_ +
                                  offsetof(X_KERNEL_GUEST_GLOBALS, dispatch_header) +
                                  offsetof(X_DISPATCH_HEADER, wait_list_next);
  header.wait_list_next = wait_list;
  header.wait_list_prev = wait_list;

  InitializeProcess(&globals->idle_process, kProcessTypeIdle, 0, 0, 0);
  // Must follow InitializeProcess, which writes the default quantum into every process it sets up.
  globals->idle_process.quantum = kIdleProcessQuantum;
  InitializeProcess(&globals->system_process, kProcessTypeSystem, 2, 5, 9);
  // For 32 slots this gives a slot area of (128 + 12) & 0xFFF0 = 128 bytes and a bitmap whose
  // first word is all ones and the rest zero.
  SetProcessTLSVars(&globals->system_process, kSystemProcessTlsSlots, 0, 0);
  InitializeProcess(&globals->title_process, kProcessTypeTitle, 0, 0, 0);

  X_DISPATCH_HEADER& event = globals->usbd_boot_enum_event;
  event.kind = 1;
  event.signal_value = 1;
  // Null links here, unlike the self-linked list of the dispatch header above.
  event.wait_list_next = 0;
  event.wait_list_prev = 0;
}

KernelState::~KernelState() {
  app_manager_.reset();
  StopDispatchThread();
  // Needs the module alive, so it comes before the reference is dropped on the next line.
  if (executable_module_) ReleaseGuestLoads(executable_module_.get());
  executable_module_.reset();
  // Images go while the function dispatcher and guest memory still exist;
  // no entry point runs this late.
  for (const object_ref<UserModule>& module : user_modules()) UnloadUserModule(module, false);
  {
    // The region is held for the walk and the clearing together, so that no holder of it can
    // attach or detach a library in between.
    auto global_lock = global_critical_region_.Acquire();
    for (const auto& [guest_path, entry] : recompiled_libraries_) {
      QEL_LOG_WARN(log::sys(), "~KernelState: recompiled module '{}' still attached; unloading",
                   guest_path);
    }
    recompiled_libraries_.clear();
  }
  // The handle table holds the modules' last references; its reset destroys
  // them while guest memory and this state still exist.
  kernel_modules_.clear();
  {
    auto global_lock = global_critical_region_.Acquire();
    notify_listeners_.clear();
  }
  object_table_.Reset();

  for (auto& [address, fiber] : fibers_) {
    // A converted thread's host fiber is its thread's, freed when it exits.
    if (fiber.host_fiber && !fiber.converted) fiber.host_fiber->Destroy();
    // Only a fiber with a stack of its own gives one back; a converted thread's stack is left
    // alone.
    if (!fiber.converted && fiber.stack_base != 0) {
      // The heap is found through the start of the guest stack range, not through the address of
      // the stack being released.
      if (memory::BaseHeap* heap = memory_->LookupHeap(memory::kGuestStackRange.first)) {
        heap->Release(fiber.stack_base);
      }
    }
    // Freed for converted fibers as well, unlike the host fiber and the stack.
    if (fiber.context_block != 0) memory_->SystemHeapFree(fiber.context_block);
  }
  fibers_.clear();

  // Translated code of detached modules may have run until now.
  retired_libraries_.clear();

  if (guest_globals_address_ != 0) {
    memory_->SystemHeapFree(guest_globals_address_);
    // From here on guest_globals() returns null instead of a pointer into freed memory.
    guest_globals_address_ = 0;
  }
  if (shared_kernel_state_ == this) {
    shared_kernel_state_ = nullptr;
  } else {
    QEL_LOG_ERROR(log::sys(), "~KernelState: shared_kernel_state_ does not match this instance");
  }
}

// Translates the block's guest address to a host pointer on each call. The result is null before
// the block is allocated and after it is freed, and callers such as process_type() use it without
// a check, so they may run only in between.
X_KERNEL_GUEST_GLOBALS* KernelState::guest_globals() const {
  if (guest_globals_address_ == 0) return nullptr;
  return memory_->TranslateVirtual<X_KERNEL_GUEST_GLOBALS*>(guest_globals_address_);
}

// Gives a process record its defaults and two empty lists. The record must already lie in guest
// memory, because the list heads link to their own guest addresses, which are derived from the
// host pointer. Values that differ per process, such as the idle quantum or the title's stack
// size, have to be written after this call.
void KernelState::InitializeProcess(X_KPROCESS* process, std::uint8_t type, std::uint8_t unknown_18,
                                    std::uint8_t unknown_19, std::uint8_t unknown_1A) {
  process->unknown_18 = unknown_18;
  process->unknown_19 = unknown_19;
  process->unknown_1A = unknown_1A;
  process->unknown_1B = 6;
  process->quantum = kDefaultProcessQuantum;
  process->reserved_10 = 0;
  process->thread_count = 0;
  process->kernel_stack_size = kDefaultKernelStackSize;
  process->tls_slot_size = kDefaultTlsSlotSize;
  process->process_type = type;
  const std::uint32_t thread_list = memory_->HostToGuestVirtual(&process->thread_list);
  process->thread_list.flink_ptr = thread_list;
  process->thread_list.blink_ptr = thread_list;
  const std::uint32_t unknown_list = memory_->HostToGuestVirtual(&process->unknown_list);
  process->unknown_list.flink_ptr = unknown_list;
  process->unknown_list.blink_ptr = unknown_list;
}

void KernelState::SetProcessTLSVars(X_KPROCESS* process, std::uint32_t slot_count,
                                    std::uint32_t /*data_size*/,
                                    std::uint32_t static_data_address) {
  // Four bytes per slot, the count rounded up to a multiple of 4.
  process->tls_slot_size = static_cast<std::uint16_t>((4 * slot_count + 12) & 0xFFF0);
  process->tls_static_data_address = static_data_address;
  // The bitmap marks the same rounded count, from the top bit of the first word down. For 40
  // slots, rounded is 43: one full word, then 43 & 0x1C = 8 further bits, so the second word is
  // 0xFF000000.
  const std::uint32_t rounded = slot_count + 3;
  const std::uint32_t full_words = rounded / 32;
  const std::uint32_t partial_bits = rounded & 0x1C;
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t partial = partial_bits ? 0xFFFFFFFFu << (32 - partial_bits) : 0;
  // From 253 slots on, full_words is at least 8 and all eight words are set; the loop never writes
  // past the bitmap.
  for (std::uint32_t i = 0; i < 8; ++i) {
    process->tls_slot_bitmap[i] = i < full_words ? 0xFFFFFFFFu : i == full_words ? partial : 0;
  }
}

std::uint32_t KernelState::process_type() const {
  return guest_globals()->title_process.process_type;
}

void KernelState::set_process_type(std::uint32_t value) {
  // The record holds the type in one byte, so just the low 8 bits of the value are kept.
  guest_globals()->title_process.process_type = static_cast<std::uint8_t>(value);
}

std::uint32_t KernelState::title_id() const {
  // Before the title is loaded (tools, early exports) there is no title.
  return executable_module_ ? executable_module_->title_id() : 0;
}

// Looks up the image section named after the title id in eight upper-case hex digits, so id
// 0xAB12CD is sought as "00AB12CD". A null module, a missing or empty section and a range outside
// readable memory all give empty data, not an error.
util::XdbfGameData KernelState::module_xdbf(object_ref<UserModule> module) const {
  if (!module) return util::XdbfGameData(nullptr, 0);
  const std::string section_name = fmt::format("{:08X}", module->title_id());
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  if (!XSucceeded(module->GetSection(section_name, &address, &size)) || size == 0) {
    return util::XdbfGameData(nullptr, 0);
  }
  // The section's place comes from the image's resource header: read it only
  // when all of it lies in readable guest memory of one heap.
  const std::uint64_t last = std::uint64_t{address} + size - 1;
  memory::BaseHeap* heap = memory_->LookupHeap(address);
  // The 32-bit limit is tested first, so the casts of last that follow lose nothing.
  if (last > 0xFFFFFFFFu || !heap ||
      heap != memory_->LookupHeap(static_cast<std::uint32_t>(last)) ||
      heap->QueryRangeAccess(address, static_cast<std::uint32_t>(last)) ==
          memory::PageAccess::kNoAccess) {
    QEL_LOG_ERROR(log::sys(), "Title data section {} at {:08X} ({} bytes) is not in guest memory",
                  section_name, address, size);
    return util::XdbfGameData(nullptr, 0);
  }
  return util::XdbfGameData(memory_->TranslateVirtual(address), size);
}

util::XdbfGameData KernelState::title_xdbf() const { return module_xdbf(executable_module_); }

void KernelState::SetUserContext(std::uint32_t user, std::uint32_t context, std::uint32_t value) {
  // The contexts have a mutex of their own and do not need the global critical region.
  std::lock_guard lock(user_contexts_mutex_);
  user_contexts_.insert_or_assign(UserContextKey(user, context), value);
}

std::optional<std::uint32_t> KernelState::GetUserContext(std::uint32_t user,
                                                         std::uint32_t context) {
  std::lock_guard lock(user_contexts_mutex_);
  auto it = user_contexts_.find(UserContextKey(user, context));
  // An absent value tells a context that was never set from one set to 0.
  if (it == user_contexts_.end()) return std::nullopt;
  return it->second;
}

// Makes the calling guest thread look as if it were running a DPC: its interrupt level is raised
// and its DPC flag set, in the block that r13 points to. The returned scope carries the former
// level and must be passed to EndDPCImpersonation on the same thread, since each call changes the
// block of whichever thread runs it.
DPCImpersonationScope KernelState::BeginDPCImpersonation() {
  runtime::ThreadState* thread_state = runtime::ThreadState::Get();
  QEL_ASSERT(thread_state != nullptr, "DPC impersonation outside a guest thread");
  std::uint8_t* pcr =
      memory_->TranslateVirtual(static_cast<std::uint32_t>(thread_state->context()->r13));
  DPCImpersonationScope scope;
  // Saved before the next line overwrites it; the guest's block is the only other place that holds
  // it.
  scope.previous_irql = pcr[kPcrCurrentIrqlOffset];
  pcr[kPcrCurrentIrqlOffset] = kDispatchLevel;
  StoreBigEndian<std::uint32_t>(pcr + kPcrDpcActiveOffset, 1);
  return scope;
}

void KernelState::EndDPCImpersonation(const DPCImpersonationScope& scope) {
  runtime::ThreadState* thread_state = runtime::ThreadState::Get();
  QEL_ASSERT(thread_state != nullptr, "DPC impersonation outside a guest thread");
  std::uint8_t* pcr =
      memory_->TranslateVirtual(static_cast<std::uint32_t>(thread_state->context()->r13));
  // Undone in reverse order: the flag goes first, then the level drops to the saved one.
  StoreBigEndian<std::uint32_t>(pcr + kPcrDpcActiveOffset, 0);
  pcr[kPcrCurrentIrqlOffset] = scope.previous_irql;
}

void KernelState::LoadKernelModule(object_ref<KernelModule> kernel_module) {
  auto global_lock = global_critical_region_.Acquire();
  kernel_modules_.push_back(std::move(kernel_module));
}

void KernelState::RegisterModule(XModule* /*module*/) {}

void KernelState::UnregisterModule(XModule* /*module*/) {}

bool KernelState::IsKernelModule(std::string_view name) {
  // An empty name is refused before any module is asked to match it.
  if (name.empty()) return false;
  for (const object_ref<KernelModule>& module : kernel_modules_) {
    if (module->Matches(name)) return true;
  }
  return false;
}

// The first match in load order wins; with none, the reference returned is null.
object_ref<KernelModule> KernelState::GetKernelModule(std::string_view name) {
  for (const object_ref<KernelModule>& module : kernel_modules_) {
    if (module->Matches(name)) return module;
  }
  return object_ref<KernelModule>();
}

object_ref<UserModule> KernelState::GetExecutableModule() { return executable_module_; }

void KernelState::SetExecutableModule(object_ref<UserModule> module) {
  // Setting the current module again changes nothing, so the title process and the kernel
  // variables are not rewritten.
  if (module == executable_module_) return;
  executable_module_ = std::move(module);
  // Clearing the title stops here: the title process, the kernel variables and the dispatch thread
  // stay as they were.
  if (!executable_module_) return;

  X_KPROCESS* title = &guest_globals()->title_process;
  // The constructor left these three at 0 for the title process; they get their values once there
  // is an image to run.
  title->unknown_18 = 10;
  title->unknown_19 = 13;
  title->unknown_1A = 17;

  std::uint32_t stack_size = 0;
  if (XSucceeded(executable_module_->GetOptHeader(kXexDefaultStackSizeKey, &stack_size)) &&
      stack_size != 0) {
    // Rounds up to whole 4 KiB pages, then clamps: 0x4001 becomes 0x5000 and 0x2000 becomes
    // 0x4000. The 64-bit sum lets 0xFFFFF800 round to 0x100000000 and be clamped to 0xFFFFF000,
    // where 32 bits would wrap to 0. Without the header, or with a size of 0, the process keeps
    // its default.
    const std::uint64_t rounded = (std::uint64_t{stack_size} + 0xFFF) & ~std::uint64_t{0xFFF};
    title->kernel_stack_size =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rounded, 0x4000, 0xFFFFF000));
  }

  // The TLS record's four words are read only where the header holds them.
  std::uint32_t tls_info = 0;
  if (XSucceeded(executable_module_->GetOptHeader(kXexTlsInfoKey, &tls_info)) && tls_info != 0 &&
      executable_module_->HeaderHolds(tls_info, 16)) {
    // The words are, in order, the slot count, the address of the static data, its size and its
    // raw size.
    const std::uint8_t* words = memory_->TranslateVirtual(tls_info);
    // Both sizes are copied as stored (already big-endian).
    std::memcpy(&title->tls_data_size, words + 8, 4);
    std::memcpy(&title->tls_raw_data_size, words + 12, 4);
    // The arguments do not follow the record's order: the size at offset 8 is passed before the
    // address at offset 4.
    SetProcessTLSVars(title, LoadBigEndian<std::uint32_t>(words),
                      LoadBigEndian<std::uint32_t>(words + 8),
                      LoadBigEndian<std::uint32_t>(words + 4));
  }

  // The kernel variables are optional: with no resolver, no such export or no variable behind it,
  // the step is skipped and the title is still set.
  runtime::ExportResolver* resolver = runtime_ ? runtime_->export_resolver() : nullptr;
  if (resolver) {
    const runtime::Export* handle_export =
        resolver->GetExportByOrdinal("xboxkrnl.exe", kOrdinalXexExecutableModuleHandle);
    if (handle_export && handle_export->variable_ptr != 0) {
      // Guest code reads the variable as a big-endian word, so a plain host store would not do on
      // a little-endian host.
      StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(handle_export->variable_ptr),
                                    executable_module_->loader_record());
    }
    const runtime::Export* name_export =
        resolver->GetExportByOrdinal("xboxkrnl.exe", kOrdinalExLoadedImageName);
    if (name_export && name_export->variable_ptr != 0) {
      const std::string& path = executable_module_->path();
      // Leaves room for the NUL: a path of 300 characters is cut to 255 and the NUL goes to index
      // 255, so at most 256 bytes are written to the variable.
      const std::size_t length = std::min<std::size_t>(path.size(), kLoadedImageNameLength);
      std::uint8_t* target = memory_->TranslateVirtual(name_export->variable_ptr);
      std::memcpy(target, path.data(), length);
      target[length] = 0;
    }
  }

  // Last, so that the thread starts with the title process and the kernel variables already filled
  // in. When one title replaces another, a thread that is already running is kept.
  if (!dispatch_thread_running_) StartDispatchThread();
}

}  // namespace qel::system
