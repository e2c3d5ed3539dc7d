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
// initialisation loads, the user modules loaded from images, and the
// executable module, the title, whose main thread it prepares.
//
// Ownership: the runtime creates it during its set-up, after guest memory,
// the function dispatcher and the virtual file system exist, and destroys it
// at shutdown. Only one may exist at a time; a second ends the process. The
// guest globals block lives exactly as long as the instance.
//
// It also keeps the registries that guest threads and the kernel exports
// share: the threads by id, TLS slots (in the process records, under the
// guest TLS spin lock), notification listeners, title-terminate routines,
// guest fibers, the DPC list, and the deferred completion of overlapped
// requests on the "Kernel Dispatch" thread, which starts when the executable
// module is set and stops when the kernel state is destroyed.
//
// Threads: constructed and destroyed on the thread that sets up and shuts
// down the runtime; any thread may use it in between. The module list, the
// thread, listener, fiber and title-terminate registries, the DPC list and
// the dispatch queue change under the global critical region; the user
// contexts and the fiber names have their own mutexes (each taken alone);
// the handle table has its own locking. Kernel modules are added only during
// set-up, so their readers take no lock; the user-module list changes under
// the global critical region, while images load and entry points run without
// it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/core/endian_store.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/move_only_function.h"
#include "qel/core/status.h"
#include "qel/system/native_list.h"
#include "qel/system/object_table.h"
#include "qel/system/xdbf_utils.h"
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

namespace qel::thread {
class Fiber;
}  // namespace qel::thread

namespace qel::system {

class KernelModule;
class UserModule;
class SharedLibrary;
class XHostThread;
class XModule;
class XNotifyListener;
class XThread;

namespace xam {
class AppManager;
class ContentManager;
class UserProfile;
}  // namespace xam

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

// A title-terminate routine the guest registered, with its priority. Only
// kept: title termination does not run them.
struct TerminateNotification {
  std::uint32_t guest_routine;
  std::uint32_t priority;
};

// A guest fiber of the C-runtime fiber functions.
struct FiberInfo {
  thread::Fiber* host_fiber = nullptr;  // null when none
  std::uint32_t id = 0;                 // sequence number of the fiber functions
  // The guest fiber record in the system heap, also the registered address.
  std::uint32_t context_block = 0;
  std::uint32_t stack_top = 0;   // end of the guest stack; 0 for a converted thread
  std::uint32_t stack_base = 0;  // start of the stack allocation; 0 likewise
  bool converted = false;        // made from an existing thread (stack not owned)
};

// The guest's overlapped request record (28 bytes, big-endian).
struct XAM_OVERLAPPED {
  endian_store<std::uint32_t> result;
  endian_store<std::uint32_t> length;
  endian_store<std::uint32_t> context;             // handle of the requesting thread
  endian_store<std::uint32_t> event;               // event handle to set, 0 for none
  endian_store<std::uint32_t> completion_routine;  // routine to queue as an APC, 0 for none
  endian_store<std::uint32_t> completion_context;
  endian_store<std::uint32_t> extended_error;
};
static_assert(sizeof(XAM_OVERLAPPED) == 28);
static_assert(offsetof(XAM_OVERLAPPED, context) == 0x08);
static_assert(offsetof(XAM_OVERLAPPED, completion_routine) == 0x10);
static_assert(offsetof(XAM_OVERLAPPED, extended_error) == 0x18);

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
  // Makes `module` the title: fills the title process record from its
  // headers (stack size, TLS), publishes its handle and path in the kernel
  // variables and starts the kernel dispatch thread (once). The same module
  // again changes nothing; an empty one only clears the executable.
  void SetExecutableModule(object_ref<UserModule> module);

  // User modules (kernel_state_modules), in load order, each path once.
  // Appends unless a module of the same path() is registered (false).
  bool RegisterUserModule(object_ref<UserModule> module);
  // Removes the first module of the same path().
  void UnregisterUserModule(UserModule* module);
  // A copy of the list.
  std::vector<object_ref<UserModule>> user_modules();
  // The module a guest names: the executable for an empty name, nothing for
  // kernel32.dll, else a kernel module (unless `user_only`) or a user module
  // that matches the name or the file-system entry it resolves to.
  object_ref<XModule> GetModule(std::string_view name, bool user_only = false);
  // Recompiled shared modules (kernel_state_recompiled): a guest module whose
  // code was translated ahead of time into a host library the program names.
  // The guest path is kept in NormalizeGuestPath form, the key of every
  // look-up; the library path is a name as SharedLibrary::Load takes it
  // (empty: the module loads as a plain image).
  struct RecompiledModuleInfo {
    std::string pe_name;
    std::string guest_path;
    std::string library_path;
  };
  // For the program, before the guest loads the module. A null text is
  // empty; a second record of one guest path is refused (logged).
  void RegisterRecompiledModule(const char* pe_name, const char* guest_path,
                                const char* library_path);
  std::optional<RecompiledModuleInfo> FindRecompiledModule(std::string_view guest_path);
  // Whether a library is attached (or attaching) for the guest path, and how
  // many detached libraries stay loaded until destruction.
  bool IsRecompiledModuleAttached(std::string_view guest_path);
  std::size_t retired_library_count();

  // Loads a user module from a guest path (a bare file name loads from the
  // executable's folder; without an executable module that fails), or
  // returns the module already loaded from it. A DLL's entry point runs with
  // process attach when `call_entry` is set and the caller is a guest thread;
  // a FALSE from it unloads the module again. Empty on any failure, and while
  // another thread loads the same path.
  object_ref<UserModule> LoadUserModule(std::string_view path, bool call_entry = true);
  // Runs a DLL's entry point with process detach (when `call_entry` and on a
  // guest thread), then takes the module off the list and drops its handle.
  void UnloadUserModule(const object_ref<UserModule>& module, bool call_entry = true);
  // Makes an executable image the title and creates its "Main XThread"
  // suspended, at its entry point with its default stack size, in the title
  // process. Empty when the image is no executable or the thread cannot be
  // created.
  object_ref<XThread> PrepareModuleLaunch(object_ref<UserModule> module);
  // PrepareModuleLaunch, then resumes the thread.
  object_ref<XThread> LaunchModule(object_ref<UserModule> module);

  // TLS slots of the calling guest thread's process (kernel_state_threads).
  // The lowest free slot, or 0xFFFFFFFF (none free, no context or thread).
  std::uint32_t AllocateTLS(PPCContext* ctx);
  // Frees a slot and clears its value in every guest thread of the process.
  void FreeTLS(PPCContext* ctx, std::uint32_t slot);

  // The thread registry: every thread by id from construction to
  // destruction (or title termination).
  void RegisterThread(XThread* thread);
  void UnregisterThread(XThread* thread);
  void OnThreadExecute(XThread* thread);
  void OnThreadExit(XThread* thread);
  object_ref<XThread> GetThreadByID(std::uint32_t thread_id);
  // Stops every running guest thread but the caller's; on a guest thread it
  // ends the caller too and does not return.
  void TerminateTitle();

  // Notification listeners (kernel_state_notifications). The first listener
  // registered with mask bit 0 receives the start-up notifications.
  void RegisterNotifyListener(XNotifyListener* listener);
  void UnregisterNotifyListener(XNotifyListener* listener);
  void BroadcastNotification(std::uint32_t id, std::uint32_t data);

  // Title-terminate routines, in registration order.
  void RegisterTitleTerminateNotification(std::uint32_t routine, std::uint32_t priority);
  void RemoveTitleTerminateNotification(std::uint32_t routine);
  std::vector<TerminateNotification> terminate_notifications();

  // Guest fibers by guest fiber address.
  void RegisterFiber(std::uint32_t fiber, const FiberInfo& info);
  void UnregisterFiber(std::uint32_t fiber);
  // The registered record (valid until it is unregistered or replaced), or
  // null.
  FiberInfo* LookupFiber(std::uint32_t fiber);
  // "Fiber <address, 8 upper-case hex digits> (<base>)", made on the first
  // call for the address and kept until destruction.
  const char* GetOrCreateFiberName(std::uint32_t fiber, const char* base_name);

  // The kernel's DPC list; changed under the global critical region.
  util::NativeList* dpc_list() { return &dpc_list_; }

  // Overlapped completion (kernel_state_overlapped). Immediate forms write
  // the record on the calling thread, set its event and queue its
  // completion routine to the requesting thread.
  void CompleteOverlapped(std::uint32_t overlapped, X_RESULT result);
  void CompleteOverlappedEx(std::uint32_t overlapped, X_RESULT result, X_RESULT extended_error,
                            std::uint32_t length);
  void CompleteOverlappedImmediate(std::uint32_t overlapped, X_RESULT result);
  void CompleteOverlappedImmediateEx(std::uint32_t overlapped, X_RESULT result,
                                     X_RESULT extended_error, std::uint32_t length);
  // Deferred forms: the record reads X_ERROR_IO_PENDING at once; on the
  // dispatch thread the pre-callback runs, then after 100 ms the completion,
  // whose outcome completes the record, then the post-callback. Items run
  // one at a time in queue order. The pre- and post-callbacks may be empty.
  using DeferredCompletion =
      MoveOnlyFunction<X_RESULT(X_RESULT& extended_error, std::uint32_t& length)>;
  using DeferredCallback = MoveOnlyFunction<void()>;
  void CompleteOverlappedDeferredEx(DeferredCompletion completion, std::uint32_t overlapped,
                                    DeferredCallback pre_callback, DeferredCallback post_callback);
  void CompleteOverlappedDeferred(MoveOnlyFunction<X_RESULT()> completion, std::uint32_t overlapped,
                                  DeferredCallback pre_callback, DeferredCallback post_callback);
  void CompleteOverlappedDeferredEx(MoveOnlyFunction<void()> completion, std::uint32_t overlapped,
                                    X_RESULT result, X_RESULT extended_error, std::uint32_t length,
                                    DeferredCallback pre_callback, DeferredCallback post_callback);
  void CompleteOverlappedDeferred(MoveOnlyFunction<void()> completion, std::uint32_t overlapped,
                                  X_RESULT result, DeferredCallback pre_callback,
                                  DeferredCallback post_callback);
  // Saved state (kernel_state_save). Save writes "LNRK", the handle table,
  // then every stopped guest thread and every other object that has a save
  // record; host threads and host-owned objects are left out. False when the
  // stream ran out of room. Restore reads that back into this kernel state
  // (its guest memory restored beforehand): false, with an error line, on a
  // wrong signature, a count or record the stream does not hold, or an
  // object that cannot be restored; what was restored before it stays.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);

  // Whether the kernel dispatch thread runs, and its object.
  bool dispatch_thread_running() const { return dispatch_thread_running_.load(); }
  object_ref<XHostThread> dispatch_thread() const;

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
  // The attach step of LoadUserModule for a found record with a library:
  // loads the library and lets it bind the module's functions. False after a
  // roll-back (the module's handle released, the library unloaded).
  bool AttachRecompiledModule(const RecompiledModuleInfo& info, UserModule* module);
  // The detach step of UnloadUserModule, under the global critical region:
  // removes the module's bindings and thunks and retires its library.
  void DetachRecompiledModule(UserModule* module);
  // Drops the reference the guest's loads hold on a user module (taken by
  // the first XexLoadImage) and zeroes its load count; the caller holds a
  // reference of its own.
  void ReleaseGuestLoads(UserModule* module);
  // Calls a DLL's entry point on the calling guest thread with (module
  // handle, reason, 0); its 32-bit result.
  std::uint32_t CallModuleEntry(UserModule* module, std::uint32_t reason);

  // The process record of the calling guest thread, or null.
  X_KPROCESS* CurrentThreadProcess();

  // Starts the "Kernel Dispatch" thread; a failure ends the process.
  void StartDispatchThread();
  // The dispatch thread's body.
  int DispatchLoop();
  // Stops the dispatch thread and waits for it to end.
  void StopDispatchThread();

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
  // Guarded by the global critical region.
  std::vector<object_ref<UserModule>> user_modules_;
  std::set<std::string> loading_modules_;  // paths a LoadUserModule works on
  // Guarded by the global critical region. A library entry is made empty
  // when an attach starts (keeping a second attach of the path out), filled
  // when it succeeds; `module` is the module it serves.
  struct RecompiledLibrary {
    std::unique_ptr<SharedLibrary> library;
    UserModule* module = nullptr;  // not counted; cleared on detach
  };
  std::vector<RecompiledModuleInfo> recompiled_modules_;
  std::map<std::string, RecompiledLibrary> recompiled_libraries_;
  // Libraries of detached modules, unloaded last at destruction.
  std::vector<std::unique_ptr<SharedLibrary>> retired_libraries_;

  std::uint32_t guest_globals_address_ = 0;

  // Guarded by the global critical region.
  std::unordered_map<std::uint32_t, XThread*> threads_by_id_;  // not counted
  std::vector<object_ref<XNotifyListener>> notify_listeners_;
  bool has_notified_startup_ = false;
  std::unordered_map<std::uint32_t, FiberInfo> fibers_;
  std::vector<TerminateNotification> terminate_notifications_;
  util::NativeList dpc_list_;

  std::mutex fiber_names_mutex_;
  std::unordered_map<std::uint32_t, std::string> fiber_names_;  // guarded by it

  std::atomic<bool> dispatch_thread_running_{false};
  object_ref<XHostThread> dispatch_thread_;
  // Waited on with the global critical region's lock.
  std::condition_variable_any dispatch_cond_;
  // Guarded by the global critical region.
  std::list<MoveOnlyFunction<void()>> dispatch_queue_;
};

// The one KernelState of the process; null before construction and after
// destruction.
extern KernelState* shared_kernel_state_;
KernelState* kernel_state();

}  // namespace qel::system
