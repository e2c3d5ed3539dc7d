#pragma once

// The register state of one guest thread: the contract with the translated
// game code. Every translated function, override, hook and kernel export
// takes a PPCContext by reference and the guest memory base, and returns
// nothing; arguments arrive in r3 upward and the result leaves in r3.
// Values are host (little-endian) values; the layout is fixed and pinned below.

#include <cstddef>
#include <cstdint>

union alignas(16) PPCVRegister {
  std::uint8_t u8[16];
  std::uint16_t u16[8];
  std::uint32_t u32[4];
  std::uint64_t u64[2];
  float f32[4];
};
static_assert(sizeof(PPCVRegister) == 16);

// One condition-register field: four bytes, each 0 or 1.
struct PPCCRRegister {
  std::uint8_t lt;
  std::uint8_t gt;
  std::uint8_t eq;
  std::uint8_t so;
};
static_assert(sizeof(PPCCRRegister) == 4);

struct alignas(16) PPCContext {
  std::uint64_t r3;
  std::uint64_t r0;
  std::uint64_t r1;  // guest stack pointer (low 32 bits)
  std::uint64_t r2;
  std::uint64_t r4, r5, r6, r7, r8, r9, r10, r11, r12;
  std::uint64_t r13;  // the thread's processor control region
  std::uint64_t r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29,
      r30, r31;
  std::uint64_t lr;
  std::uint64_t ctr;
  std::uint8_t xer_so;
  std::uint8_t xer_ov;
  std::uint8_t xer_ca;
  std::uint8_t unused_275[5];
  std::uint64_t reserved_value;  // as it stood in guest memory (guest byte order)
  std::uint32_t reserved_address;
  std::uint32_t reserved_size;
  std::uint32_t reserved_zero0;
  std::uint8_t unused_300[4];
  std::uint64_t reserved_zero1;
  std::uint8_t reserved_aux;
  std::uint8_t reserved_valid;
  std::uint8_t unused_314[2];
  std::uint32_t msr;
  PPCCRRegister cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  std::uint32_t mxcsr_current;
  std::uint32_t mxcsr_scalar;
  std::uint32_t mxcsr_vector;
  std::uint8_t vector_mode;
  std::uint8_t unused_365[3];
  std::uint8_t vscr_sat;
  std::uint8_t unused_369[3];
  std::uint32_t indirect_target;  // last indirect call without a table entry
  double f[32];
  std::uint8_t unused_632[8];
  PPCVRegister v[128];
};

static_assert(sizeof(PPCContext) == 2688);
static_assert(offsetof(PPCContext, r3) == 0);
static_assert(offsetof(PPCContext, r0) == 8);
static_assert(offsetof(PPCContext, r1) == 16);
static_assert(offsetof(PPCContext, r2) == 24);
static_assert(offsetof(PPCContext, r4) == 32);
static_assert(offsetof(PPCContext, r5) == 40);
static_assert(offsetof(PPCContext, r10) == 80);
static_assert(offsetof(PPCContext, r12) == 96);
static_assert(offsetof(PPCContext, r13) == 104);
static_assert(offsetof(PPCContext, r31) == 248);
static_assert(offsetof(PPCContext, lr) == 256);
static_assert(offsetof(PPCContext, ctr) == 264);
static_assert(offsetof(PPCContext, xer_so) == 272);
static_assert(offsetof(PPCContext, xer_ov) == 273);
static_assert(offsetof(PPCContext, xer_ca) == 274);
static_assert(offsetof(PPCContext, reserved_value) == 280);
static_assert(offsetof(PPCContext, reserved_address) == 288);
static_assert(offsetof(PPCContext, reserved_size) == 292);
static_assert(offsetof(PPCContext, reserved_zero0) == 296);
static_assert(offsetof(PPCContext, reserved_zero1) == 304);
static_assert(offsetof(PPCContext, reserved_aux) == 312);
static_assert(offsetof(PPCContext, reserved_valid) == 313);
static_assert(offsetof(PPCContext, msr) == 316);
static_assert(offsetof(PPCContext, cr0) == 320);
static_assert(offsetof(PPCContext, cr6) == 344);
static_assert(offsetof(PPCContext, cr7) == 348);
static_assert(offsetof(PPCContext, mxcsr_current) == 352);
static_assert(offsetof(PPCContext, mxcsr_scalar) == 356);
static_assert(offsetof(PPCContext, mxcsr_vector) == 360);
static_assert(offsetof(PPCContext, vector_mode) == 364);
static_assert(offsetof(PPCContext, vscr_sat) == 368);
static_assert(offsetof(PPCContext, indirect_target) == 372);
static_assert(offsetof(PPCContext, f) == 376);
static_assert(offsetof(PPCContext, f) + 31 * 8 == 624);
static_assert(offsetof(PPCContext, v) == 640);
static_assert(offsetof(PPCContext, v) + 127 * 16 == 2672);

// The signature of every guest function: translated code, overrides, hooks
// and kernel exports.
using PPCFunc = void(PPCContext& ctx, std::uint8_t* base);
