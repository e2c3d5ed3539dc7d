#pragma once

// A user module: a title or library executable loaded into guest memory (the
// game's default.xex, an image it loads, an ELF image). The kernel state
// keeps them in its module registry and makes one of them the executable.
//
// What is here is the module object as the kernel state holds and queries
// it: its guest path and name, its title id and its resource sections.
// Loading an image from the virtual file system (and with it the module's
// image, entry point, stack size and guest header copy) joins it with the
// module load sequence; until then a user module has no image, so it has
// title id 0, no sections and no exports.
//
// Ownership and threads: as every module object (qel/system/xmodule.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/system/xmodule.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::system {

class UserModule : public XModule {
 public:
  enum class ModuleFormat : std::uint32_t {
    kNone = 0,
    kXex = 1,
    kElf = 2,
  };

  explicit UserModule(KernelState* kernel_state);
  ~UserModule() override;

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

 protected:
  std::string name_;
  std::string path_;
  std::uint32_t guest_xex_header_ = 0;
  ModuleFormat module_format_ = ModuleFormat::kNone;
  bool is_dll_module_ = false;
  std::uint32_t entry_point_ = 0;
  std::uint32_t stack_size_ = 0;
};

}  // namespace qel::system
