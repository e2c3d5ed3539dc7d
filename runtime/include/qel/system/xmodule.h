#pragma once

// The kernel object behind every module the guest can name: the built-in
// kernel modules (KernelModule) and the user modules, the title's executable
// and every image it loads (UserModule).
//
// A module is an XObject of type Module with a primary handle like every
// object. What the guest calls a module handle is something else: the guest
// address of the module's 100-byte loader record, which every module
// allocates from the kernel's system heap when it is created and frees when
// it goes. The module exports hand that address to the guest and turn it back
// into the object with GetFromHModule.
//
// Ownership: reference-counted like every object. The loaded image is owned
// by the user-module layer, which sets it once the image is in guest memory.
//
// Threads: no lock of its own. GetFromHModule's lookup holds the global
// critical region (the handle table's); the module exports change the load
// count in the loader record under the same region.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/core/endian_store.h"
#include "qel/core/status.h"
#include "qel/system/xobject.h"

namespace qel::runtime {
class Module;
}  // namespace qel::runtime

namespace qel::system {

// The loader record (the console's loader data-table entry), 100 bytes of
// guest memory, big-endian. Only the named fields are written or read; every
// other byte stays 0.
struct X_LDR_DATA_TABLE_ENTRY {
  std::uint8_t unknown_00[0x18];
  endian_store<std::uint32_t> reserved_18;  // 0, written when an XEX image has loaded
  endian_store<std::uint32_t> image_base;   // base address of the loaded image
  std::uint8_t unknown_20[0x18];
  endian_store<std::uint32_t> image_size;   // from the image's security block
  endian_store<std::uint32_t> entry_point;  // of the image
  endian_store<std::uint16_t> load_count;   // guest loads not yet matched by unloads
  std::uint8_t unknown_42[0x06];
  endian_store<std::uint32_t> module_handle;  // the module object's primary handle
  std::uint8_t unknown_4C[0x0C];
  endian_store<std::uint32_t> xex_header_base;  // guest copy of the XEX header
  std::uint8_t unknown_5C[0x08];
};
static_assert(sizeof(X_LDR_DATA_TABLE_ENTRY) == 100);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, reserved_18) == 0x18);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, image_base) == 0x1C);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, image_size) == 0x38);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, entry_point) == 0x3C);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, load_count) == 0x40);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, module_handle) == 0x48);
static_assert(offsetof(X_LDR_DATA_TABLE_ENTRY, xex_header_base) == 0x58);

class XModule : public XObject {
 public:
  static constexpr Type kObjectType = Type::Module;

  enum class ModuleType : std::uint32_t {
    kKernelModule = 0,
    kUserModule = 1,
  };

  // The tag that opens a module's save record ("DOMX" in host order).
  static constexpr std::uint32_t kSaveTag = 0x584D4F44;

  // Allocates the loader record and writes the primary handle into it. When
  // the system heap has no room the module has no record (loader_record() is
  // 0) and an error line says so.
  XModule(KernelState* kernel_state, ModuleType module_type);
  ~XModule() override;

  // The module save record: the tag, path(), the loader-record address and
  // the common object record, all in host byte order.
  bool Save(stream::ByteStream* stream) override;
  // Reads a module save record and reloads the module from its path (only
  // user modules are saved; see UserModule::Restore). Empty, after an error
  // line, for a record of another tag, a truncated one or a module that
  // does not load again.
  static object_ref<XModule> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  // The module's guest path and its name.
  virtual const std::string& path() const = 0;
  virtual const std::string& name() const = 0;
  // Guest address of an export; 0 when there is none.
  virtual std::uint32_t GetProcAddressByOrdinal(std::uint16_t ordinal,
                                                std::uint32_t caller_address) = 0;
  virtual std::uint32_t GetProcAddressByName(std::string_view name) = 0;
  // A named resource section; the base has none (X_STATUS_UNSUCCESSFUL,
  // outputs untouched).
  virtual X_STATUS GetSection(std::string_view name, std::uint32_t* out_section_address,
                              std::uint32_t* out_section_size);

  ModuleType module_type() const { return module_type_; }
  // The image in guest memory; null before a load and for kernel modules.
  runtime::Module* loaded_image() const { return loaded_image_; }
  // The guest module handle: the loader record's guest address.
  std::uint32_t loader_record() const { return loader_record_; }
  X_LDR_DATA_TABLE_ENTRY* loader_record_host() const;

  // The reference the guest's loads hold (a user module's first load takes
  // it, its last unload gives it back). Kept here, not read from the loader
  // record's count, which lies in guest memory the guest may write. Take
  // retains and Drop releases only when the state changes; both return
  // whether it did. Called with the global critical region held.
  bool TakeGuestReference();
  bool DropGuestReference();

  // Whether `name` equals, ignoring ASCII case, the file name of path()
  // (after its last backslash), name(), or the whole path(). Text that is not
  // valid UTF-8 matches nothing.
  bool Matches(std::string_view name) const;

  // The module object a loader record names, or empty when its handle names
  // nothing or an object that is not a module.
  static object_ref<XModule> GetFromHModule(KernelState* kernel_state, const void* hmodule);
  // The object handle at offset 0x48 of a loader record.
  static std::uint32_t GetHandleFromHModule(const void* hmodule);

 protected:
  // A module being restored: no handle and no loader record yet; the
  // restorer sets the kernel state, takes back the saved handles and then
  // calls TakeBackLoaderRecord.
  explicit XModule(ModuleType module_type);

  // Tell the kernel state that the module became usable, or is going.
  void OnLoad();
  void OnUnload();

  // Gives a restored module its loader record. The guest keeps the record's
  // address as the module handle, so the saved record is taken back when
  // guest memory (restored before the kernel) still holds it with this
  // object's primary handle; otherwise a new one is allocated. True when the
  // saved record was taken back.
  bool TakeBackLoaderRecord(std::uint32_t saved_address);

  // Set and owned by the user-module layer.
  runtime::Module* loaded_image_ = nullptr;
  std::uint32_t loader_record_ = 0;

 private:
  // Allocates the loader record and writes the primary handle into it.
  void AllocateLoaderRecord();

  ModuleType module_type_;
  bool holds_guest_reference_ = false;  // guarded by the global critical region
};

}  // namespace qel::system
