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
//
// The draw-state revision: a number that moves whenever a store through this
// class may have changed a register that a draw's host state is derived
// from (the render state from RB_SURFACE_INFO to the last user clip plane,
// and the fetch, bool and loop constants; not the float constants). Setters
// move it when they store a new value there; writable element access and the
// writable word span move it on every call that can reach one, as the caller
// may write through them. Equal revisions of one file therefore mean that no
// such register changed in between, which lets a repeated draw skip
// comparing them. Each file starts at a revision no other file of the
// process has used.

#include <atomic>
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

  // The registers the draw-state revision follows.
  static constexpr std::uint32_t kDrawStateFirst = RB_SURFACE_INFO;
  static constexpr std::uint32_t kDrawStateEnd = PA_CL_UCP_5_W + 1;
  static constexpr std::uint32_t kDrawConstantsFirst = SHADER_CONSTANT_FETCH_00_0;
  static constexpr std::uint32_t kDrawConstantsEnd = SHADER_CONSTANT_LOOP_31 + 1;
  static constexpr bool IsDrawState(std::uint32_t index) {
    return (index - kDrawStateFirst < kDrawStateEnd - kDrawStateFirst) ||
           (index - kDrawConstantsFirst < kDrawConstantsEnd - kDrawConstantsFirst);
  }

  // Every register starts at zero. A copy holds the same words under a
  // revision of its own.
  RegisterFile();
  RegisterFile(const RegisterFile& other);
  RegisterFile& operator=(const RegisterFile& other);

  // The record of a register number; null above 0x5002 and for numbers that
  // name no register.
  static const RegisterInfo* GetRegisterInfo(std::uint32_t index);

  // Element access; the caller guarantees index < kRegisterCount (the command
  // processor diverts larger numbers before they get here). Readers that
  // write nothing use the const overload, which leaves the revision alone.
  std::uint32_t& operator[](std::uint32_t index) {
    if (IsDrawState(index)) MoveDrawStateRevision();
    return values_[index];
  }
  std::uint32_t operator[](std::uint32_t index) const { return values_[index]; }

  // The unsigned view of a register.
  std::uint32_t u32(std::uint32_t index) const { return values_[index]; }
  void set_u32(std::uint32_t index, std::uint32_t value) {
    if (IsDrawState(index) && values_[index] != value) MoveDrawStateRevision();
    values_[index] = value;
  }

  // The float view: the same 32 bits read as an IEEE single.
  float f32(std::uint32_t index) const { return std::bit_cast<float>(values_[index]); }
  void set_f32(std::uint32_t index, float value) {
    set_u32(index, std::bit_cast<std::uint32_t>(value));
  }

  // All words, for runs of registers (constant uploads, trace snapshots).
  std::span<std::uint32_t, kRegisterCount> values() {
    MoveDrawStateRevision();
    return values_;
  }
  std::span<const std::uint32_t, kRegisterCount> values() const { return values_; }
  // The count words from first (within the file), to be written by the
  // caller now; the revision moves when they reach the draw state.
  std::uint32_t* WritableRange(std::uint32_t first, std::uint32_t count) {
    const std::uint32_t end = first + count;
    if ((first < kDrawStateEnd && end > kDrawStateFirst) ||
        (first < kDrawConstantsEnd && end > kDrawConstantsFirst)) {
      MoveDrawStateRevision();
    }
    return values_ + first;
  }

  std::uint64_t draw_state_revision() const {
    return draw_state_revision_.load(std::memory_order_relaxed);
  }

 private:
  // Guest CPU threads may store registers through the memory-mapped window
  // while the GPU thread stores and reads them too: an atomic increment, as
  // a plain load and store could bring back a revision already handed out.
  // Moved only by stores that change draw state, so draws pay little.
  void MoveDrawStateRevision() { draw_state_revision_.fetch_add(1, std::memory_order_relaxed); }
  static std::uint64_t NewDrawStateRevision();

  std::uint32_t values_[kRegisterCount];
  std::atomic<std::uint64_t> draw_state_revision_;
};

}  // namespace qel::graphics
