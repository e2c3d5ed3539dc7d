#pragma once

// The ELF image loader: lays a 32-bit big-endian PowerPC executable into
// guest memory. It checks the ELF header, allocates and fills the guest pages
// of every loadable (and dynamic) segment at the address the segment names,
// and remembers the entry point, the base address and the extent of the
// image. It does not relocate, resolve imports or read section headers, so
// the base's section and symbol lists stay empty and every address counts as
// the module's.
//
// Segments must lie in the image heaps, 0x80000000-0x9FFFFFFF. The image
// bytes come from a file the player supplies: every read is bounded by the
// given length, and a segment is written only into committed, writable guest
// pages, so a corrupt image gives a failed load with one error line in the
// "core" category, never a fault. Segments laid out before a failure stay in
// guest memory, as do all of them after Unload.
//
// Ownership: the user module that loads the image owns the ElfModule; the
// dispatcher and its guest memory must outlive it. The image bytes are only
// read during Load.
//
// Threads: Load runs on the loading thread before the module is shared;
// afterwards the module is only read. The heaps take their own locks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/system/load_refusal.h"
#include "qel/system/module.h"

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::runtime {

class FunctionDispatcher;

class ElfModule : public Module {
 public:
  // The module lays its image into the dispatcher's guest memory; without a
  // dispatcher a load that has segments to lay out fails with an error line.
  // The kernel state is not kept.
  ElfModule(FunctionDispatcher* function_dispatcher, system::KernelState* kernel_state);
  ~ElfModule() override;

  // Lays the image out: kNone, or the refusal when it is no loadable PowerPC
  // executable, named in one error line of the "loader" category. Bytes that
  // do not begin with 7F 45 4C 46 give kNotElf without a log line.
  LoadRefusal Load(std::string_view name, std::string_view path, const void* elf_addr,
                   std::size_t elf_length);
  // Forgets the load; the guest pages stay allocated. Always true.
  bool Unload();

  const std::string& name() const override { return name_; }
  const std::string& path() const { return path_; }
  bool loaded() const { return loaded_; }
  // The first e_ehsize bytes of the image (empty before a load got that far).
  std::span<const std::uint8_t> header_copy() const { return header_copy_; }
  // True when the header copy's entry-point field is not 0.
  bool is_executable() const override;
  // Lowest segment address; 0 without a laid-out segment.
  std::uint32_t base_address() const override { return base_address_; }
  // Highest segment end minus the base address; 0 without a segment.
  std::uint32_t image_size() const override { return image_size_; }
  std::uint32_t entry_point() const override { return entry_point_; }

 private:
  std::string name_;
  std::string path_;
  bool loaded_ = false;
  std::vector<std::uint8_t> header_copy_;
  std::uint32_t entry_point_ = 0;
  std::uint32_t base_address_ = 0;
  std::uint32_t image_size_ = 0;
};

}  // namespace qel::runtime
