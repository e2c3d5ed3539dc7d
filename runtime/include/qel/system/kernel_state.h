#pragma once

// The emulated console kernel's global state: one instance per runtime,
// reached by every kernel export, kernel object and XAM service through
// kernel_state().
//
// It owns the handle table of guest kernel objects, the three XAM managers
// (applications, content, the user profile), a block of guest memory with the
// kernel's guest-visible globals (object-type records, the idle, title and
// system process records, the TLS spin lock and an event), the user contexts
// and the module registry: the kernel modules that the kernel's
// initialisation loads and the executable module.
//
// Ownership: the runtime creates it during its set-up, after guest memory,
// the function dispatcher and the virtual file system exist, and destroys it
// at shutdown. Only one may exist at a time; a second ends the process. The
// guest globals block lives exactly as long as the instance.
//
// Threads: constructed and destroyed on the thread that sets up and shuts
// down the runtime; any thread may use it in between. The module list changes
// under the global critical region; the user contexts have their own mutex
// (taken alone); the handle table has its own locking. Kernel modules are
// added only during set-up, so their readers take no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/core/global_critical_region.h"
#include "qel/kernel/endian_store.h"
#include "qel/system/util/object_table.h"
#include "qel/system/util/xdbf_utils.h"
#include "qel/system/xobject.h"

struct PPCContext;

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::filesystem {
class VirtualFileSystem;
}  // namespace qel::filesystem

namespace qel::system {

class KernelModule;
class UserModule;
class XModule;
class XThread;

namespace xam {
class AppManager;
class ContentManager;
class UserProfile;
}  // namespace xam

// A guest doubly linked list head or entry (big-endian guest addresses). An
// empty head is self-linked: both words hold the head's own guest address.
struct X_LIST_ENTRY {
  endian_store<std::uint32_t> flink_ptr;
  endian_store<std::uint32_t> blink_ptr;
};
static_assert(sizeof(X_LIST_ENTRY) == 8);

// An object-type record: all zero except its pool tag. Guest code and the
// object-manager exports compare object-type pointers against these records.
struct X_OBJECT_TYPE {
  std::uint8_t unknown[0x18];
  char pool_tag[4];  // bytes as stored, "Thrd" and so on
};
static_assert(sizeof(X_OBJECT_TYPE) == 28);
static_assert(offsetof(X_OBJECT_TYPE, pool_tag) == 0x18);

// The guest process record, as this runtime fills it (96 bytes).
struct X_KPROCESS {
  endian_store<std::uint32_t> thread_list_spinlock;  // guest threads join and leave under it
  X_LIST_ENTRY thread_list;
  endian_store<std::uint32_t> quantum;  // 60; the idle process 127
  endian_store<std::uint32_t> reserved_10;
  endian_store<std::uint32_t> thread_count;
  std::uint8_t unknown_18;
  std::uint8_t unknown_19;
  std::uint8_t unknown_1A;
  std::uint8_t unknown_1B;                        // 6
  endian_store<std::uint32_t> kernel_stack_size;  // 0x4000; the title's default stack size
  endian_store<std::uint32_t> tls_static_data_address;
  endian_store<std::uint32_t> tls_data_size;
  endian_store<std::uint32_t> tls_raw_data_size;
  endian_store<std::uint16_t> tls_slot_size;  // the TLS slot area in bytes
  std::uint8_t reserved_2E;
  std::uint8_t process_type;  // kProcessType*
  // Eight words of free-slot bits: slot n is bit 31 - (n mod 32) of word n / 32.
  endian_store<std::uint32_t> tls_slot_bitmap[8];
  endian_store<std::uint32_t> reserved_50;
  X_LIST_ENTRY unknown_list;
  endian_store<std::uint32_t> reserved_5C;
};
static_assert(sizeof(X_KPROCESS) == 96);
static_assert(offsetof(X_KPROCESS, thread_list) == 0x04);
static_assert(offsetof(X_KPROCESS, quantum) == 0x0C);
static_assert(offsetof(X_KPROCESS, thread_count) == 0x14);
static_assert(offsetof(X_KPROCESS, unknown_18) == 0x18);
static_assert(offsetof(X_KPROCESS, kernel_stack_size) == 0x1C);
static_assert(offsetof(X_KPROCESS, tls_static_data_address) == 0x20);
static_assert(offsetof(X_KPROCESS, tls_slot_size) == 0x2C);
static_assert(offsetof(X_KPROCESS, process_type) == 0x2F);
static_assert(offsetof(X_KPROCESS, tls_slot_bitmap) == 0x30);
static_assert(offsetof(X_KPROCESS, unknown_list) == 0x54);

inline constexpr std::uint8_t kProcessTypeIdle = 0;
inline constexpr std::uint8_t kProcessTypeTitle = 1;
inline constexpr std::uint8_t kProcessTypeSystem = 2;

// The kernel guest globals block (612 bytes, 32-byte aligned, from the
// virtual system heap). The xboxkrnl module publishes the object-type records
// and the event as kernel variables.
struct X_KERNEL_GUEST_GLOBALS {
  // Thread, event, mutant, semaphore, timer, I/O completion, I/O device, I/O
  // file, object directory, symbolic link.
  X_OBJECT_TYPE object_types[10];
  X_DISPATCH_HEADER dispatch_header;  // kind 1, signalled, wait list self-linked
  X_KPROCESS idle_process;
  X_KPROCESS title_process;  // the executable module's settings go here
  X_KPROCESS system_process;
  endian_store<std::uint32_t> reserved_248;
  endian_store<std::uint32_t> reserved_24C;
  endian_store<std::uint32_t> tls_lock;    // X_KSPINLOCK, 0 = free
  X_DISPATCH_HEADER usbd_boot_enum_event;  // an event, kind 1, signalled
};
static_assert(sizeof(X_KERNEL_GUEST_GLOBALS) == 0x264);
static_assert(offsetof(X_KERNEL_GUEST_GLOBALS, dispatch_header) == 0x118);
static_assert(offsetof(X_KERNEL_GUEST_GLOBALS, idle_process) == 0x128);
static_assert(offsetof(X_KERNEL_GUEST_GLOBALS, title_process) == 0x188);
static_assert(offsetof(X_KERNEL_GUEST_GLOBALS, system_process) == 0x1E8);
static_assert(offsetof(X_KERNEL_GUEST_GLOBALS, tls_lock) == 0x250);
static_assert(offsetof(X_KERNEL_GUEST_GLOBALS, usbd_boot_enum_event) == 0x254);

// The interrupt-level byte of the calling guest thread's processor control
// region, saved while it impersonates a deferred procedure call.
struct DPCImpersonationScope {
  std::uint8_t previous_irql = 0;
};

class KernelState {
 public:
  // Offsets in the calling thread's processor control region.
  static constexpr std::uint32_t kPcrCurrentIrqlOffset = 0x18;
  static constexpr std::uint32_t kPcrDpcActiveOffset = 0x150;

  // Takes guest memory, the function dispatcher, the file system and the
  // user-data folder from `runtime`, which must have them. A second instance
  // while one exists ends the process; a user-data folder that cannot be
  // made absolute raises std::filesystem::filesystem_error.
  explicit KernelState(Runtime* runtime);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  static KernelState* shared();

  Runtime* runtime() const { return runtime_; }
  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  filesystem::VirtualFileSystem* file_system() const { return file_system_; }
  util::ObjectTable* object_table() { return &object_table_; }
  xam::AppManager* app_manager() const { return app_manager_.get(); }
  xam::ContentManager* content_manager() const { return content_manager_.get(); }
  xam::UserProfile* user_profile() const { return user_profile_.get(); }

  // Guest address of the kernel guest globals block.
  std::uint32_t guest_globals_address() const { return guest_globals_address_; }
  X_KERNEL_GUEST_GLOBALS* guest_globals() const;

  // The title process record's type byte.
  std::uint32_t process_type() const;
  // Stores the low byte.
  void set_process_type(std::uint32_t value);

  // The executable module's title id; 0 when there is no executable module
  // or it has none.
  std::uint32_t title_id() const;
  // The title data of a module: its resource section named by its title id
  // in eight upper-case hex digits. A reader over no data when the module is
  // empty, has no such section, or the section does not lie in readable
  // guest memory.
  util::XdbfGameData module_xdbf(object_ref<UserModule> module) const;
  // The executable module's title data (over no data without one).
  util::XdbfGameData title_xdbf() const;

  // User contexts, keyed by (user index, context id).
  void SetUserContext(std::uint32_t user, std::uint32_t context, std::uint32_t value);
  std::optional<std::uint32_t> GetUserContext(std::uint32_t user, std::uint32_t context);

  // On a guest thread (a bound thread state): raises the interrupt level of
  // the thread's processor control region to 2 and marks a DPC active; End
  // puts both back.
  DPCImpersonationScope BeginDPCImpersonation();
  void EndDPCImpersonation(const DPCImpersonationScope& scope);

  // Module registry. The kernel modules are added by the kernel's
  // initialisation, in the order xboxkrnl, xam, xbdm.
  template <typename T>
  object_ref<T> LoadKernelModule() {
    object_ref<T> module(new T(runtime_, this));
    LoadKernelModule(object_ref<KernelModule>(module));
    return module;
  }
  // Accept the module and do nothing.
  void RegisterModule(XModule* module);
  void UnregisterModule(XModule* module);
  // The first kernel module that matches the name (XModule::Matches).
  bool IsKernelModule(std::string_view name);
  object_ref<KernelModule> GetKernelModule(std::string_view name);
  // A new reference to the executable module, or empty.
  object_ref<UserModule> GetExecutableModule();

  // The guest thread with that thread id, or empty. Found among the
  // handle table's thread objects under the global critical region.
  object_ref<XThread> GetThreadByID(std::uint32_t thread_id);

 private:
  // Appends under the global critical region.
  void LoadKernelModule(object_ref<KernelModule> kernel_module);

  // Fills one process record (the bytes not named stay as they are).
  void InitializeProcess(X_KPROCESS* process, std::uint8_t type, std::uint8_t unknown_18,
                         std::uint8_t unknown_19, std::uint8_t unknown_1A);
  // Sets the TLS slot area size, the static data address and the free-slot
  // bitmap of a process for `slot_count` slots (rounded up to a multiple of
  // 4, at most 256). The data size is stored by the callers.
  void SetProcessTLSVars(X_KPROCESS* process, std::uint32_t slot_count, std::uint32_t data_size,
                         std::uint32_t static_data_address);

  Runtime* runtime_;                                  // not owned
  memory::Memory* memory_;                            // not owned
  runtime::FunctionDispatcher* function_dispatcher_;  // not owned
  filesystem::VirtualFileSystem* file_system_;        // not owned

  std::unique_ptr<xam::AppManager> app_manager_;
  std::unique_ptr<xam::ContentManager> content_manager_;
  std::unique_ptr<xam::UserProfile> user_profile_;

  thread::global_critical_region global_critical_region_;
  util::ObjectTable object_table_;

  std::mutex user_contexts_mutex_;
  std::unordered_map<std::uint64_t, std::uint32_t> user_contexts_;  // guarded by it

  object_ref<UserModule> executable_module_;
  // Additions under the global critical region.
  std::vector<object_ref<KernelModule>> kernel_modules_;

  std::uint32_t guest_globals_address_ = 0;
};

// The one KernelState of the process; null before construction and after
// destruction.
extern KernelState* shared_kernel_state_;
KernelState* kernel_state();

}  // namespace qel::system
