/*
 * Checks the graphics register table and the register file that stores the values. The table tests
 * ask GetRegisterInfo about numbers and compare name and type with expectations held here:
 * NamedRun rows give the extent of each run, IsFloatRegister gives the float numbers, and fixed
 * totals tie the two together. The value tests build their own RegisterFile objects and check
 * zeroed storage, the shared bits behind the float and unsigned views, and the draw-state
 * revision. No state passes between tests, so they run in any order. A register added or removed
 * must be matched in the runs and the totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/graphics/register_file.h"

namespace {

using qel::graphics::RegisterFile;
using qel::graphics::RegisterInfo;

// The named runs below the shader constants: first and last number, and the
// names at both ends.
struct NamedRun {
  std::uint32_t first;
  std::uint32_t last;
  // These point at string literals, so copying a NamedRun into a vector leaves them valid. A run
  // of one number, such as 0x012F, repeats the same name in both.
  const char* first_name;
  const char* last_name;
};

// Numbers between two rows have no record, so even a gap of one number, such as 0x0003, splits a
// run. The rows must not overlap and together hold 1151 numbers, all below 0x4000; a new register
// means a longer or an added row and a higher total.
constexpr NamedRun kWindowRuns[] = {
      {0x0000, 0x0002, "RBBM_RTL_RELEASE", "RBBM_AUXILIARY_CONFIG"},
      {0x0004, 0x000B, "BIOS_0_SCRATCH", "BIOS_7_SCRATCH"},
      {0x0038, 0x003D, "CONFIG_CNTL", "RBBM_SKEW_CNTL"},
      {0x0040, 0x004A, "MH_MMU_CONFIG", "BIF_PERFCOUNTER0_LOW"},
      {0x0064, 0x0071, "ROM_PAR_DATA_REG", "ROM_PORT_REG"},
      {0x0080, 0x0087, "SCLK_PWRMGT_CNTL1_REG", "PSRO_REG"},
      {0x0091, 0x0095, "RPLL_CNTL_REG", "CG_INT_ACK_REG"},
      {0x00A0, 0x00A3, "MCLK_CNTL1_REG", "MDLL_CNTL1_REG"},
      {0x00A6, 0x00AA, "MCLK_PWRMGT_CNTL_REG", "CGM_MC1_IO_CNTL"},
      {0x0128, 0x0129, "PCLK_SOFT_RESET", "DCCG_SCLK_R_DISP_CNTL"},
      {0x012F, 0x012F, "SCLK_G_SCL1_CNTL", "SCLK_G_SCL1_CNTL"},
      {0x0132, 0x0133, "SCLK_SOFT_RESET", "DCCG_CLK_CNTL"},
      {0x0135, 0x0136, "TEST_COUNT_CNTL", "DCCG_TEST_CLK_SEL"},
      {0x013C, 0x013C, "DVOACLK_CNTL", "DVOACLK_CNTL"},
      {0x0140, 0x0144, "DCCG_ONE_SHOT_CLOCKING_CNTL", "DCCG_DEBUG"},
      {0x015C, 0x015C, "SCLK_G_DCP_CNTL", "SCLK_G_DCP_CNTL"},
      {0x01C0, 0x01C1, "CP_RB_BASE", "CP_RB_CNTL"},
      {0x01C3, 0x01CA, "CP_RB_RPTR_ADDR", "CP_DMA_COMMAND"},
      {0x01CC, 0x01D3, "CP_IB1_BASE", "CP_RT_ST_BUFSZ"},
      {0x01D5, 0x01EA, "CP_QUEUE_THRESHOLDS", "CP_ME_RDADDR"},
      {0x01EC, 0x01FF, "CP_STATE_DEBUG_INDEX", "CP_CSQ_IB2_STAT"},
      {0x0394, 0x039D, "NQWAIT_UNTIL", "RBBM_CRC32"},
      {0x03A0, 0x03A1, "RBBM_DEBUG_OUT", "RBBM_DEBUG_CNTL"},
      {0x03B2, 0x03B7, "RBBM_WAIT_IDLE_CLOCKS", "MASTER_INT_SIGNAL"},
      {0x03F9, 0x03FA, "RBBM_PERIPHID1", "RBBM_PERIPHID2"},
      {0x0440, 0x0440, "CP_NON_PREFETCH_CNTRS", "CP_NON_PREFETCH_CNTRS"},
      {0x0442, 0x044F, "CP_STQ_RT_STAT", "CP_MEQ_STAT"},
      {0x0452, 0x0462, "CP_MIU_TAG_STAT0", "CP_PFP_RT_UCODE_DATA"},
      {0x047E, 0x047F, "CP_RT_STAT", "CP_STAT"},
      {0x04C0, 0x0523, "CP_RT0_COMMAND", "CP_D2_EOL_SOF_COUNTER"},
      {0x0578, 0x0587, "SCRATCH_REG0", "BIOS_15_SCRATCH"},
      {0x05C8, 0x05C9, "WAIT_UNTIL", "RBBM_ISYNC_CNTL"},
      {0x05F0, 0x05F9, "CP_IB2D_BASE", "CP_2D_BOOLEANS"},
      {0x0600, 0x0614, "CP_ME_VS_EVENT_SRC", "CP_ME_VS_FETCH_DONE_DATA"},
      {0x0800, 0x082B, "MC0_CNTL", "MC0_RD_STR_DLY_CNTL"},
      {0x0830, 0x0832, "MC0_PAD_IF_CNTL", "MC0_RD_BUFFER_CNTL_1"},
      {0x0840, 0x086B, "MC1_CNTL", "MC1_RD_STR_DLY_CNTL"},
      {0x0870, 0x0872, "MC1_PAD_IF_CNTL", "MC1_RD_BUFFER_CNTL_1"},
      {0x0A00, 0x0A0D, "FB_START", "PGL_CTL1"},
      {0x0A10, 0x0A15, "DC_SURFACE_0_BASE", "DC_SURFACE_2_INFO"},
      {0x0A18, 0x0A23, "MH_PERFCOUNTER0_SELECT", "DC_SURFACE_1_INFO"},
      {0x0A29, 0x0A31, "COHER_SIZE_PM4", "COHER_STATUS_HOST"},
      {0x0A40, 0x0A40, "MH_ARBITER_CONFIG", "MH_ARBITER_CONFIG"},
      {0x0BFE, 0x0C22, "MH_DEBUG_INDEX", "RTS_MISC"},
      {0x0C2C, 0x0C30, "VGT_VTX_VECT_EJECT_REG", "VGT_LAST_COPY_STATE"},
      {0x0C38, 0x0C3C, "VGT_DEBUG_CNTL", "VGT_CNTL_STATUS"},
      {0x0C40, 0x0C41, "PA_SC_LINE_STIPPLE_STATE", "PA_SC_MULTI_CHIP_CNTL"},
      {0x0C44, 0x0C45, "PA_SC_VIZ_QUERY_STATUS_0", "PA_SC_VIZ_QUERY_STATUS_1"},
      {0x0C48, 0x0C53, "VGT_PERFCOUNTER0_SELECT", "VGT_PERFCOUNTER3_HI"},
      {0x0C80, 0x0C86, "PA_SU_DEBUG_CNTL", "PA_SU_FACE_DATA"},
      {0x0C88, 0x0C94, "PA_SU_PERFCOUNTER0_SELECT", "PA_SU_CNTL_STATUS"},
      {0x0C98, 0x0CA5, "PA_SC_PERFCOUNTER0_SELECT", "PA_SC_ENHANCE"},
      {0x0CC0, 0x0CC0, "PA_SC_FIFO_SIZE", "PA_SC_FIFO_SIZE"},
      {0x0D00, 0x0D09, "SQ_GPR_MANAGEMENT", "SQ_THREAD_ARB_PRIORITY"},
      {0x0D34, 0x0D36, "SQ_INT_CNTL", "SQ_INT_ACK"},
      {0x0DAE, 0x0DC1, "SQ_DEBUG_INPUT_FSM", "SQ_DEBUG_PIX_TB_STATE_MEM"},
      {0x0DC8, 0x0DDF, "SQ_PERFCOUNTER0_SELECT", "SX_PERFCOUNTER3_HI"},
      {0x0E00, 0x0E0A, "UNKNOWN_0E00", "TCR_PERFCOUNTER1_LOW"},
      {0x0E17, 0x0E45, "TP_TC_CLKGATE_CNTL", "VC_ENHANCE"},
      {0x0E48, 0x0E7D, "VC_PERFCOUNTER0_SELECT", "TCF_PERFCOUNTER11_LOW"},
      {0x0F01, 0x0F02, "RB_BC_CONTROL", "RB_EDRAM_INFO"},
      {0x0F04, 0x0F12, "BC_PERFCOUNTER0_SELECT", "RB_SFAIL_SAMPLES"},
      {0x0F15, 0x0F16, "BC_DUMMY_CRAYRB_ENUMS", "BC_DUMMY_CRAYRB_MOREENUMS"},
      {0x0F26, 0x0F2C, "RB_DEBUG_CNTL", "RB_BC_SPARES"},
      {0x1004, 0x1009, "HZ_PERFCOUNTER0_SELECT", "HZ_PERFCOUNTER1_LOW"},
      {0x1800, 0x181F, "D1CRTC_H_TOTAL", "D1CRTC_FRAME_RESET_CONTRO"},
      {0x1838, 0x183C, "D1MODE_MASTER_UPDATE_LOCK", "CRTC_DEBUG"},
      {0x1840, 0x1844, "D1GRPH_ENABLE", "D1GRPH_PRIMARY_SURFACE_ADDRESS"},
      {0x1846, 0x1846, "D1GRPH_SECONDARY_SURFACE_ADDRESS", "D1GRPH_SECONDARY_SURFACE_ADDRESS"},
      {0x1848, 0x184F, "D1GRPH_PITCH", "D1COLOR_SUBSAMPLE_CRCB_CNTL"},
      {0x1851, 0x1852, "D1GRPH_UPDATE", "D1GRPH_FLIP_CONTROL"},
      {0x1860, 0x1861, "D1OVL_ENABLE", "D1OVL_CONTROL1"},
      {0x1864, 0x1864, "D1OVL_SURFACE_ADDRESS", "D1OVL_SURFACE_ADDRESS"},
      {0x1866, 0x186B, "D1OVL_PITCH", "D1OVL_UPDATE"},
      {0x18C1, 0x18C3, "D1OVL_ALPHA_OUTSIDE_OVL_WINDOW", "D1OVL_ALPHA_CONTROL"},
      {0x18E0, 0x18EC, "D1GRPH_COLOR_MATRIX_CNTL", "D1GRPH_COLOR_MATRIX_COEF_3_4"},
      {0x1921, 0x1925, "DC_LUT_RW_MODE", "DC_LUT_30_COLOR"},
      {0x1927, 0x1927, "DC_LUT_WRITE_EN_MASK", "DC_LUT_WRITE_EN_MASK"},
      {0x1930, 0x1936, "DC_LUTA_CONTROL", "DC_LUTA_WHITE_OFFSET_RED"},
      {0x1949, 0x1955, "D1MODE_UNDERFLOW_STATUS", "D1MODE_URGENCY_STAT"},
      {0x195E, 0x1961, "D1SCL_COEF_RAM_SELECT", "AVIVO_D1MODE_VIEWPORT_SIZE"},
      {0x1964, 0x1965, "AVIVO_D1SCL_SCALER_ENABLE", "D1SCL_TAP_CONTROL"},
      {0x1968, 0x1968, "D1SCL_MANUAL_REPLICATE_CONTROL", "D1SCL_MANUAL_REPLICATE_CONTROL"},
      {0x196C, 0x1974, "D1SCL_HORZ_FILTER_CONTROL", "D1SCL_UNDERFLOW_STATUS"},
      {0x1977, 0x197A, "D1SCL_VERT_FILTER_INIT_BOT", "D1MODE_LB_PITCH_IN_WORDS"},
      {0x198C, 0x198C, "DISP_RBBMIF_RDWR_TIMEOUT", "DISP_RBBMIF_RDWR_TIMEOUT"},
      {0x19BA, 0x19BA, "D1SCL_CRC_ENABLE", "D1SCL_CRC_ENABLE"},
      {0x19BC, 0x19BF, "D1SCL_CRC_SOURCE_SEL", "D1SCL_CRC_LAST"},
      {0x1B20, 0x1B22, "DCP_CRC_CONTROL", "DCP_CRC_P0_CURRENT"},
      {0x1B24, 0x1B25, "DCP_CRC_P0_LAST", "DCP_DEBUG"},
      {0x1B2E, 0x1B2F, "DMIF_STATUS", "DCP_LB_DATA_GAP_BETWEEN_CHUNK"},
      {0x1C46, 0x1C46, "DC_LB_MEM_SIZE", "DC_LB_MEM_SIZE"},
      {0x1E40, 0x1E40, "XDVO_ENABLE", "XDVO_ENABLE"},
      {0x1E43, 0x1E55, "XDVO_BIT_DEPTH_CONTROL", "XDVO_REGISTER_DATA"},
      {0x1F98, 0x1F9C, "DC_GPIO_XDVODATA_MASK", "DC_HSYNC_DEBUG_TEST"},
      {0x1FB4, 0x1FB4, "CAPTURE_START_STATUS", "CAPTURE_START_STATUS"},
      {0x1FB7, 0x1FB8, "DISP_INTERRUPT_STATUS", "DOUT_DEBUG"},
      {0x1FC0, 0x1FC5, "DO_PERFCOUNTER0_SELECT", "DO_PERFCOUNTER1_LOW"},
      {0x1FC8, 0x1FCE, "DC_PERFCOUNTER0_SELECT", "DC_PERFMON_CNTL"},
      {0x1FD0, 0x1FD0, "DC_DOUT_DEBUG_MUX_CNTL", "DC_DOUT_DEBUG_MUX_CNTL"},
      {0x1FE6, 0x1FEF, "DC_TEST_DEBUG_BUS_CLK1_SEL", "DC_TEST_DEBUG_OUT_CNTL"},
      {0x1FF2, 0x200F, "DO_TEST_DEBUG_BUS_CLK1_SEL", "PA_SC_SCREEN_SCISSOR_BR"},
      {0x2080, 0x208B, "PA_SC_WINDOW_OFFSET", "PA_SC_CLIPRECT_3_BR"},
      {0x2100, 0x2114, "VGT_MAX_VTX_INDX", "PA_CL_VPORT_ZOFFSET"},
      {0x2180, 0x2184, "SQ_PROGRAM_CNTL", "SQ_WRAPPING_1"},
      {0x21F4, 0x21F7, "GFX_COPY_STATE", "SQ_VS_PROGRAM"},
      {0x21F9, 0x21FD, "VGT_EVENT_INITIATOR", "VGT_IMMED_DATA"},
      {0x2200, 0x220B, "RB_DEPTHCONTROL", "RB_BLENDCONTROL3"},
      {0x2210, 0x2210, "GRAS_CONTROL", "GRAS_CONTROL"},
      {0x2280, 0x2294, "PA_SU_POINT_SIZE", "VGT_ENHANCE"},
      {0x2300, 0x2326, "PA_SC_LINE_CNTL", "RB_COLOR_DEST_MASK"},
      {0x2340, 0x2340, "GRAS_UCP0X", "GRAS_UCP0X"},
      {0x2357, 0x2357, "GRAS_UCP5W", "GRAS_UCP5W"},
      {0x2360, 0x2360, "GRAS_UCP_ENABLED", "GRAS_UCP_ENABLED"},
      {0x2380, 0x239F, "PA_SU_POLY_OFFSET_FRONT_SCALE", "PA_CL_UCP_5_W"},
};

// The shader-constant ranges, named by pattern.
std::vector<NamedRun> ConstantRuns() {
  // The sizes are 512 * 4 = 2048, 32 * 6 = 192, 8, 32 and 3, which makes 2283. With the 1151
  // registers below 0x4000 that gives the 3434 records the table test expects. 0x4800 follows
  // 0x47FF directly, while 0x48C0 to 0x48FF and 0x4928 to 0x4FFF are gaps.
  return {
      {0x4000, 0x47FF, "SHADER_CONSTANT_000_X", "SHADER_CONSTANT_511_W"},
      {0x4800, 0x48BF, "SHADER_CONSTANT_FETCH_00_0", "SHADER_CONSTANT_FETCH_31_5"},
      {0x4900, 0x4907, "SHADER_CONSTANT_BOOL_000_031", "SHADER_CONSTANT_BOOL_224_255"},
      {0x4908, 0x4927, "SHADER_CONSTANT_LOOP_00", "SHADER_CONSTANT_LOOP_31"},
      {0x5000, 0x5002, "SHADER_CONSTANT_FLUSH_FETCH_0", "SHADER_CONSTANT_FLUSH_FETCH_2"},
  };
}

std::vector<NamedRun> AllRuns() {
  std::vector<NamedRun> runs(std::begin(kWindowRuns), std::end(kWindowRuns));
  for (const NamedRun& run : ConstantRuns()) {
    runs.push_back(run);
  }
  return runs;
}

// States the expected type apart from the table, so that the two can be compared. Both ends of a
// range count, and the ranges add up to 2104 numbers: 56 below 0x4000 and the 2048 float
// constants. A number without a record gives false, the same as a dword register, so the caller
// has to rule gaps out first.
bool IsFloatRegister(std::uint32_t n) {
  struct Range {
    std::uint32_t first, last;
  } ranges[] = {{0x2105, 0x210B}, {0x210E, 0x2114}, {0x2286, 0x2287},
                {0x2303, 0x2306}, {0x2326, 0x2326}, {0x2340, 0x2340},
                {0x2357, 0x2357}, {0x2360, 0x2360}, {0x2380, 0x239F},
                {0x4000, 0x47FF}};
  for (const Range& r : ranges) {
    if (n >= r.first && n <= r.last) {
      return true;
    }
  }
  return false;
}

// The gap rows sit right beside runs: 0x48C0 follows the last fetch constant, 0x4928 the last loop
// constant, 0x4FFF precedes the flush registers and 0x5003 follows them. 0xFFFFFFFF checks that a
// number far past the table gives null. 0x210C is a dword register between two float ranges, which
// end at 0x210B and resume at 0x210E.
TEST(RegisterTable, LookupsOfNamedNumbersAndGaps) {
  struct Case {
    std::uint32_t number;
    const char* name;  // null: no record
    // Gap rows leave this value-initialized; it is not compared, because the loop moves on before
    // the type check.
    RegisterInfo::Type type;
  } cases[] = {
      {0x0003, nullptr, {}},
      {0x48C0, nullptr, {}},
      {0x4928, nullptr, {}},
      {0x4FFF, nullptr, {}},
      {0x5003, nullptr, {}},
      {0xFFFFFFFF, nullptr, {}},
      {0x2000, "RB_SURFACE_INFO", RegisterInfo::Type::kDword},
      {0x2110, "PA_CL_VPORT_XOFFSET", RegisterInfo::Type::kFloat},
      {0x4802, "SHADER_CONSTANT_FETCH_00_2", RegisterInfo::Type::kDword},
      {0x5002, "SHADER_CONSTANT_FLUSH_FETCH_2", RegisterInfo::Type::kDword},
      {0x4000, "SHADER_CONSTANT_000_X", RegisterInfo::Type::kFloat},
      {0x47FF, "SHADER_CONSTANT_511_W", RegisterInfo::Type::kFloat},
      {0x4907, "SHADER_CONSTANT_BOOL_224_255", RegisterInfo::Type::kDword},
      {0x0081, "SCLK_PWRMGT_CNTL2_REG", RegisterInfo::Type::kDword},
      {0x04F0, "CP_RT8_COMMAND", RegisterInfo::Type::kDword},
      {0x0518, "CP_RT14_RADR", RegisterInfo::Type::kDword},
      {0x181F, "D1CRTC_FRAME_RESET_CONTRO", RegisterInfo::Type::kDword},
      {0x19BD, "D1SCL_CRC_MAS", RegisterInfo::Type::kDword},
      {0x0D02, "SQ_INST_STORE_MANAGMENT", RegisterInfo::Type::kDword},
      {0x1925, "DC_LUT_30_COLOR", RegisterInfo::Type::kDword},
      {0x2326, "RB_COLOR_DEST_MASK", RegisterInfo::Type::kFloat},
      {0x2357, "GRAS_UCP5W", RegisterInfo::Type::kFloat},
      {0x239F, "PA_CL_UCP_5_W", RegisterInfo::Type::kFloat},
      {0x210C, "RB_STENCILREFMASK_BF", RegisterInfo::Type::kDword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("register {:04X}", c.number));
    const RegisterInfo* info = RegisterFile::GetRegisterInfo(c.number);
    if (!c.name) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    // A fatal check, since the next lines read through the pointer; a missing record ends the test
    // here and the remaining rows do not run.
    ASSERT_NE(info, nullptr);
    // Compares the characters, not the pointers, so spellings such as D1SCL_CRC_MAS and
    // SQ_INST_STORE_MANAGMENT have to match the table letter for letter.
    EXPECT_STREQ(info->name, c.name);
    EXPECT_EQ(info->type, c.type);
  }
}

TEST(RegisterTable, HoldsEveryRecordOnceWithDistinctNames) {
  int records = 0;
  int floats = 0;
  std::set<std::string> names;
  for (std::uint32_t n = 0; n < RegisterFile::kRegisterCount; ++n) {
    const RegisterInfo* info = RegisterFile::GetRegisterInfo(n);
    if (!info) {
      continue;
    }
    ++records;
    floats += info->type == RegisterInfo::Type::kFloat;
    // Compares two booleans, which catches a float register marked as dword as well as the
    // reverse.
    EXPECT_EQ(info->type == RegisterInfo::Type::kFloat, IsFloatRegister(n))
        << fmt::format("{:04X} {}", n, info->name);
    EXPECT_TRUE(names.insert(info->name).second) << "duplicate name " << info->name;
  }
  // The totals catch what the per-record checks cannot, because the loop above skips a number
  // whose record is missing. 1151 records below the shader constants and 2283 from there on make
  // 3434, of which 2104 are float and 1330 are not.
  EXPECT_EQ(records, 3434);
  EXPECT_EQ(floats, 2104);
  EXPECT_EQ(records - floats, 1330);
}

// Works in two directions: every number inside a run must have a record, and every number left
// unmarked afterwards must have none. Together they make the runs the exact outline of the table.
TEST(RegisterTable, RecordsFillExactlyTheNamedRuns) {
  std::vector<NamedRun> runs = AllRuns();
  std::vector<bool> named(RegisterFile::kRegisterCount, false);
  int window_records = 0;
  for (const NamedRun& run : runs) {
    SCOPED_TRACE(fmt::format("run {:04X}-{:04X}", run.first, run.last));
    // Both bounds are fatal checks because the loop below indexes named with these numbers; a last
    // number below the count keeps each index inside the vector.
    ASSERT_LE(run.first, run.last);
    ASSERT_LT(run.last, RegisterFile::kRegisterCount);
    for (std::uint32_t n = run.first; n <= run.last; ++n) {
      EXPECT_FALSE(named[n]) << "runs overlap at " << n;
      named[n] = true;
      EXPECT_NE(RegisterFile::GetRegisterInfo(n), nullptr) << fmt::format("{:04X}", n);
      // Adds 1 for a number below the shader constants and 0 otherwise, so the constant runs do
      // not count towards the 1151.
      window_records += n < 0x4000;
    }
    const RegisterInfo* first = RegisterFile::GetRegisterInfo(run.first);
    const RegisterInfo* last = RegisterFile::GetRegisterInfo(run.last);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    // The names at both ends tie the run to its place: records shifted by one could still fill
    // most of its numbers but would show the wrong name here.
    EXPECT_STREQ(first->name, run.first_name);
    EXPECT_STREQ(last->name, run.last_name);
  }
  EXPECT_EQ(window_records, 1151);
  for (std::uint32_t n = 0; n < RegisterFile::kRegisterCount; ++n) {
    if (!named[n]) {
      EXPECT_EQ(RegisterFile::GetRegisterInfo(n), nullptr) << fmt::format("{:04X}", n);
    }
  }
}

TEST(RegisterTable, ShaderConstantNamesFollowTheirPattern) {
  const char components[] = "XYZW";
  for (std::uint32_t n = 0x4000; n <= 0x47FF; ++n) {
    // Four registers make one constant: 0x47FF is offset 2047, so c is 2047 / 4 = 511 and the
    // remainder 3 picks W, giving SHADER_CONSTANT_511_W.
    std::uint32_t c = (n - 0x4000) / 4;
    std::string name = fmt::format("SHADER_CONSTANT_{:03d}_{}", c, components[(n - 0x4000) % 4]);
    EXPECT_STREQ(RegisterFile::GetRegisterInfo(n)->name, name.c_str());
  }
  for (std::uint32_t n = 0x4800; n <= 0x48BF; ++n) {
    // Six registers make one fetch constant: 0x48BF is offset 191, so f is 191 / 6 = 31 and the
    // remainder is 5, giving SHADER_CONSTANT_FETCH_31_5.
    std::uint32_t f = (n - 0x4800) / 6;
    std::string name = fmt::format("SHADER_CONSTANT_FETCH_{:02d}_{}", f, (n - 0x4800) % 6);
    EXPECT_STREQ(RegisterFile::GetRegisterInfo(n)->name, name.c_str());
  }
  for (std::uint32_t b = 0; b < 8; ++b) {
    // Each register stands for 32 bool constants and is named by the first and last of them: b = 7
    // gives 224 and 255 at 0x4907.
    std::string name = fmt::format("SHADER_CONSTANT_BOOL_{:03d}_{:03d}", 32 * b, 32 * b + 31);
    EXPECT_STREQ(RegisterFile::GetRegisterInfo(0x4900 + b)->name, name.c_str());
  }
  for (std::uint32_t i = 0; i < 32; ++i) {
    std::string name = fmt::format("SHADER_CONSTANT_LOOP_{:02d}", i);
    EXPECT_STREQ(RegisterFile::GetRegisterInfo(0x4908 + i)->name, name.c_str());
  }
}

TEST(RegisterTable, IndexConstantsMatchTheirRecords) {
  using namespace qel::graphics;
  struct Case {
    std::uint32_t constant;
    const char* name;
  } cases[] = {
      {RB_SURFACE_INFO, "RB_SURFACE_INFO"},
      {PA_CL_VPORT_XSCALE, "PA_CL_VPORT_XSCALE"},
      {RB_DEPTHCONTROL, "RB_DEPTHCONTROL"},
      {SQ_PROGRAM_CNTL, "SQ_PROGRAM_CNTL"},
      {DC_LUT_PWL_DATA, "DC_LUT_PWL_DATA"},
      {CP_RB_WPTR, "CP_RB_WPTR"},
      {SHADER_CONSTANT_000_X, "SHADER_CONSTANT_000_X"},
      {SHADER_CONSTANT_FETCH_00_0, "SHADER_CONSTANT_FETCH_00_0"},
      {SHADER_CONSTANT_BOOL_000_031, "SHADER_CONSTANT_BOOL_000_031"},
      {SHADER_CONSTANT_LOOP_00, "SHADER_CONSTANT_LOOP_00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegisterInfo* info = RegisterFile::GetRegisterInfo(c.constant);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, c.name);
  }
  // Pins two numbers outright, since the name checks alone would still pass if the constants and
  // the table moved together.
  EXPECT_EQ(RB_SURFACE_INFO, 0x2000u);
  EXPECT_EQ(SHADER_CONSTANT_FETCH_00_0, 0x4800u);
}

TEST(RegisterFileValues, NewFileReadsZeroInBothViews) {
  // Dirty the memory first so a constructor that forgets to clear shows.
  alignas(RegisterFile) static unsigned char storage[sizeof(RegisterFile)];
  // A word the constructor leaves alone now reads 0xCDCDCDCD and not the zero that static storage
  // starts with.
  std::fill(std::begin(storage), std::end(storage), 0xCD);
  auto* placed = new (storage) RegisterFile();
  for (std::uint32_t n = 0; n < RegisterFile::kRegisterCount; ++n) {
    ASSERT_EQ(placed->u32(n), 0u) << n;
    ASSERT_EQ(placed->f32(n), 0.0f) << n;
  }
  placed->~RegisterFile();
}

TEST(RegisterFileValues, FloatAndUnsignedViewsShareBits) {
  RegisterFile regs;
  regs.set_f32(qel::graphics::PA_CL_VPORT_XSCALE, 1.0f);
  EXPECT_EQ(regs.u32(qel::graphics::PA_CL_VPORT_XSCALE), 0x3F800000u);
  EXPECT_EQ(regs[qel::graphics::PA_CL_VPORT_XSCALE], 0x3F800000u);
  regs[0x5002] = 0xC0000000u;
  EXPECT_EQ(regs.f32(0x5002), -2.0f);
  regs.values()[0x4000] = 0x40400000u;
  EXPECT_EQ(regs.f32(0x4000), 3.0f);
  // Neighbours stay untouched.
  EXPECT_EQ(regs.u32(qel::graphics::PA_CL_VPORT_XSCALE - 1), 0u);
  EXPECT_EQ(regs.u32(qel::graphics::PA_CL_VPORT_XSCALE + 1), 0u);
}

// The draw-state revision moves on every store that can reach a draw-state
// register (render state, fetch, bool and loop constants) and on no other,
// so that equal revisions prove those registers unchanged.
TEST(RegisterFileValues, DrawStateRevisionMovesOnlyOnStoresThatCanReachDrawState) {
  using qel::graphics::PA_CL_UCP_5_W;
  using qel::graphics::RB_SURFACE_INFO;
  using qel::graphics::SHADER_CONSTANT_000_X;
  using qel::graphics::SHADER_CONSTANT_511_W;
  using qel::graphics::SHADER_CONSTANT_FETCH_00_0;
  using qel::graphics::SHADER_CONSTANT_LOOP_31;
  struct Row {
    const char* name;
    std::function<void(RegisterFile&)> store;
    bool moves;
  };
  // set_u32 sees the new value, so storing the 0 already held leaves the revision alone. A
  // writable element or range gives access before the value is known, so it counts even when 0 is
  // stored over 0 or when nothing is stored at all. Ranges are judged by their exact extent: from
  // 0x47FC, 4 registers end at 0x47FF and stay within the float constants, while 5 include 0x4800,
  // the first fetch constant.
  const Row rows[] = {
      {"set_u32 of a new render-state value", [](RegisterFile& r) { r.set_u32(RB_SURFACE_INFO, 5); },
       true},
      {"set_u32 of the value held", [](RegisterFile& r) { r.set_u32(RB_SURFACE_INFO, 0); }, false},
      {"set_u32 of the last clip plane", [](RegisterFile& r) { r.set_u32(PA_CL_UCP_5_W, 1); },
       true},
      {"set_f32 of a fetch constant",
       [](RegisterFile& r) { r.set_f32(SHADER_CONSTANT_FETCH_00_0, 1.0f); }, true},
      {"set_u32 of the last loop constant",
       [](RegisterFile& r) { r.set_u32(SHADER_CONSTANT_LOOP_31, 7); }, true},
      {"set_f32 of a float constant",
       [](RegisterFile& r) { r.set_f32(SHADER_CONSTANT_000_X, 2.0f); }, false},
      {"set_u32 below the render state", [](RegisterFile& r) { r.set_u32(RB_SURFACE_INFO - 1, 3); },
       false},
      {"writable element of render state", [](RegisterFile& r) { r[RB_SURFACE_INFO + 1] = 0; },
       true},
      {"writable element of a float constant", [](RegisterFile& r) { r[SHADER_CONSTANT_511_W] = 9; },
       false},
      {"writable span", [](RegisterFile& r) { r.values()[0] = 1; }, true},
      {"writable range of float constants",
       [](RegisterFile& r) { r.WritableRange(SHADER_CONSTANT_000_X, 16)[0] = 1; }, false},
      {"writable range ending at the first fetch constant",
       [](RegisterFile& r) { r.WritableRange(SHADER_CONSTANT_FETCH_00_0 - 4, 4); }, false},
      {"writable range reaching a fetch constant",
       [](RegisterFile& r) { r.WritableRange(SHADER_CONSTANT_FETCH_00_0 - 4, 5); }, true},
      {"writable range over the clip planes",
       [](RegisterFile& r) { r.WritableRange(PA_CL_UCP_5_W, 1); }, true},
      {"assignment from another file", [](RegisterFile& r) { r = RegisterFile(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RegisterFile regs;
    // Taken from a new file for each row, so the store of one row cannot hide or cause a move in
    // another. Only the change is tested, not its size.
    const std::uint64_t before = regs.draw_state_revision();
    row.store(regs);
    EXPECT_EQ(regs.draw_state_revision() != before, row.moves);
  }

  // Reading through the const views never moves it; a copy starts at a
  // revision of its own, whatever the words.
  RegisterFile regs;
  const std::uint64_t before = regs.draw_state_revision();
  // The const reference selects the const overloads of operator[] and values(); on regs itself the
  // writable ones would be picked, and those move the revision.
  const RegisterFile& view = regs;
  EXPECT_EQ(view[RB_SURFACE_INFO] + view.values()[RB_SURFACE_INFO] + view.u32(RB_SURFACE_INFO), 0u);
  EXPECT_EQ(regs.draw_state_revision(), before);
  const RegisterFile copy(regs);
  EXPECT_NE(copy.draw_state_revision(), regs.draw_state_revision());
  // Both temporaries hold the same zeros yet differ in revision, so a revision is not derived from
  // the values: two files with equal registers do not compare equal by it.
  EXPECT_NE(RegisterFile().draw_state_revision(), RegisterFile().draw_state_revision());
}

}  // namespace
