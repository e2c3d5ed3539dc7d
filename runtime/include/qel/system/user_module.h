#pragma once

// A user module: a title or library executable loaded into guest memory (the
// game's default.xex, an image it loads, a title update's patch, an ELF
// image). The kernel state keeps them in its module registry and makes one
// of them the executable.
//
// LoadFromFile finds the file in the virtual file system and hands its bytes
// to the image loader of its magic (XEX or ELF). An XEX load then applies the
// title update's patch (the module path followed by "p", when
// xex_apply_patches is on), finishes the image load, copies the XEX header
// into the system heap and fills the guest loader record (image base and
// size, entry point, header copy). Images are plain: unencrypted, unsigned.
//
// Every size read from an image is bounded by the image itself: the header
// copy by the header the loader took, a resource table by its record.
//
// Ownership: as every module object (qel/system/xmodule.h). The module owns
// its image object and the guest header copy, both released with it.
//
// Threads: loaded on one thread before it is shared (the kernel state's
// registry publishes it); afterwards only read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/core/status.h"
#include "qel/system/xmodule.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::runtime {
class Module;
class XexModule;
}  // namespace qel::runtime

namespace qel::system {

class UserModule : public XModule {
 public:
  enum class ModuleFormat : std::uint32_t {
    kNone = 0,
    kXex = 1,
    kElf = 2,
  };

  // The optional-header keys the module reads.
  static constexpr std::uint32_t kEntryPointKey = 0x00010100;
  static constexpr std::uint32_t kDefaultStackSizeKey = 0x00020200;
  static constexpr std::uint32_t kTlsInfoKey = 0x00020104;
  static constexpr std::uint32_t kExecutionInfoKey = 0x00040006;
  static constexpr std::uint32_t kResourceInfoKey = 0x000002FF;
  // The stack size of an ELF image.
  static constexpr std::uint32_t kElfStackSize = 0x100000;

  explicit UserModule(KernelState* kernel_state);
  // An XEX image still loaded is unloaded first; the guest header copy is
  // freed.
  ~UserModule() override;

  // Loads the image at a guest path: 0 when loaded; X_STATUS_NO_SUCH_FILE
  // when the path resolves to nothing; X_STATUS_UNSUCCESSFUL for a load,
  // patch or mapping failure; X_STATUS_NOT_IMPLEMENTED for an unknown magic;
  // an open or read failure of the file system as it came.
  X_STATUS LoadFromFile(std::string_view path);
  // Reads an image from host memory: 0 for a loaded ELF image, X_STATUS_PENDING
  // when an XEX image was read and LoadXexContinue must finish it (the
  // title update's patch goes in between), else as LoadFromFile.
  X_STATUS LoadFromMemory(const void* data, std::size_t length);
  // Finishes an XEX load; 0 when done (or already done).
  X_STATUS LoadXexContinue();
  // 0 when the image was unloaded or there was nothing to unload;
  // X_STATUS_UNSUCCESSFUL for a module that is no XEX image.
  X_STATUS Unload();
  // Rebuilds a saved module, after XModule::Restore has read its tag, path
  // and loader-record address: takes back the saved handles and loader
  // record and loads the image again from `path`. The image range and header
  // copy that the restore of guest memory brought back are given up for the
  // reload, and the image's saved bytes (the title's own writes into it) are
  // put back over the reloaded ones. The module is registered with the
  // kernel state. Empty, after an error line, when the record is corrupt,
  // the image does not load again or its path is registered already.
  static object_ref<UserModule> Restore(KernelState* kernel_state, stream::ByteStream* stream,
                                        const std::string& path,
                                        std::uint32_t saved_loader_record = 0);

  // Image dumps are the loader's (its dump folder setting); nothing here.
  void Dump() {}

  const std::string& path() const override { return path_; }
  const std::string& name() const override { return name_; }

  std::uint32_t GetProcAddressByOrdinal(std::uint16_t ordinal,
                                        std::uint32_t caller_address) override;
  std::uint32_t GetProcAddressByName(std::string_view name) override;
  // A section of the image's resource information; X_STATUS_NOT_FOUND when
  // the module has no image or no such section.
  X_STATUS GetSection(std::string_view name, std::uint32_t* out_section_address,
                      std::uint32_t* out_section_size) override;

  // The title id of an XEX image (its execution information); 0 otherwise.
  std::uint32_t title_id() const;

  // An optional header of the guest copy of the XEX header: for a key whose
  // low byte is 0 the value itself, for 1 the guest address of the value
  // word, for any other the guest header address plus the value. 0 when
  // found; X_STATUS_NOT_FOUND (out 0) when absent; X_STATUS_UNSUCCESSFUL
  // without a guest header copy.
  X_STATUS GetOptHeader(std::uint32_t key, std::uint32_t* out_value) const;
  // The same search on the image's own (host) copy of the header: the slot
  // receives a host pointer to the value word (low byte 1), to header start +
  // value (other low bytes) or, for low byte 0, the value itself in the
  // pointer's low 32 bits. X_STATUS_UNSUCCESSFUL for a module without an XEX
  // image (an ELF image among them).
  X_STATUS GetOptHeader(std::uint32_t key, void** out_ptr) const;
  // Whether [address, address + size) lies in the guest header copy. The
  // offset of a record is the image's word: readers of a record check it
  // here before they read.
  bool HeaderHolds(std::uint32_t address, std::uint32_t size) const;
  // The same search on any XEX header in guest memory (host pointer). Only
  // entries inside the header's own size are read.
  static X_STATUS GetOptHeader(const memory::Memory* memory, const std::uint8_t* header,
                               std::uint32_t key, std::uint32_t* out_value);

  ModuleFormat module_format() const { return module_format_; }
  bool is_dll_module() const { return is_dll_module_; }
  std::uint32_t entry_point() const { return entry_point_; }
  std::uint32_t stack_size() const { return stack_size_; }
  // Guest address of the copy of the XEX header; 0 until an XEX image loads.
  std::uint32_t xex_header_base() const { return guest_xex_header_; }
  // The XEX image; null for an ELF image and before a load.
  runtime::XexModule* xex_module() const;

 protected:
  std::string name_;
  std::string path_;
  std::uint32_t guest_xex_header_ = 0;
  ModuleFormat module_format_ = ModuleFormat::kNone;
  bool is_dll_module_ = false;
  std::uint32_t entry_point_ = 0;
  std::uint32_t stack_size_ = 0;

 private:
  // A module being restored (see Restore).
  UserModule();

  std::unique_ptr<runtime::Module> image_;  // loaded_image_ points at it

  // Releases the image object (without unloading it).
  void DestroyImage();
};

}  // namespace qel::system
