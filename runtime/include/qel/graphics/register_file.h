#pragma once

// The emulated Xenos GPU's register state and the register name table.
//
// RegisterFile holds one 32-bit word per register number, 0x0000 to 0x5002.
// Numbers below 0x4000 are the dword offsets in the GPU's 64 KiB memory-mapped
// register window ((guest address & 0xFFFF) >> 2); 0x4000 and up hold the
// shader constants, written by command packets. Words are kept in host byte
// order: guest data is swapped on its way in and out.
//
// Ownership and threads: the graphics system owns the one register file; the
// command processor writes it and the draw code reads it, all on the GPU
// command thread. The file itself takes no lock. GetRegisterInfo is a pure
// lookup, callable from any thread.

#include <bit>
#include <cstdint>
#include <span>

namespace qel::graphics {

// Register numbers by name: one constant per named register of the table
// (RB_SURFACE_INFO is 0x2000, SHADER_CONSTANT_000_X is 0x4000, ...).
enum Register : std::uint32_t {
#define QEL_GPU_REGISTER(number, type, name) name = number,
#include "qel/graphics/register_table.inc"
#undef QEL_GPU_REGISTER
};

// The constant description of one named register.
struct RegisterInfo {
  enum class Type : std::uint32_t {
    kDword = 0,  // shown as an unsigned integer
    kFloat = 1,  // shown as a float
  };
  Type type;
  const char* name;
};

class RegisterFile {
 public:
  static constexpr std::uint32_t kRegisterCount = 0x5003;

  // Every register starts at zero.
  RegisterFile();

  // The record of a register number; null above 0x5002 and for numbers that
  // name no register.
  static const RegisterInfo* GetRegisterInfo(std::uint32_t index);

  // Element access; the caller guarantees index < kRegisterCount (the command
  // processor diverts larger numbers before they get here).
  std::uint32_t& operator[](std::uint32_t index) { return values_[index]; }
  std::uint32_t operator[](std::uint32_t index) const { return values_[index]; }

  // The unsigned view of a register.
  std::uint32_t u32(std::uint32_t index) const { return values_[index]; }
  void set_u32(std::uint32_t index, std::uint32_t value) { values_[index] = value; }

  // The float view: the same 32 bits read as an IEEE single.
  float f32(std::uint32_t index) const { return std::bit_cast<float>(values_[index]); }
  void set_f32(std::uint32_t index, float value) {
    values_[index] = std::bit_cast<std::uint32_t>(value);
  }

  // All words, for runs of registers (constant uploads, trace snapshots).
  std::span<std::uint32_t, kRegisterCount> values() { return values_; }
  std::span<const std::uint32_t, kRegisterCount> values() const { return values_; }

 private:
  std::uint32_t values_[kRegisterCount];
};

static_assert(sizeof(RegisterFile) == RegisterFile::kRegisterCount * sizeof(std::uint32_t));

}  // namespace qel::graphics
