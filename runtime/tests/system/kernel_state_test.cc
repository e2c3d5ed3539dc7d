/*
 * Checks the process-wide kernel state from both sides: through its host methods and through the
 * raw bytes it leaves in guest memory. The layout tests build the expected block by hand, copy the
 * real one out of guest memory and compare the two. Tests on the KernelObjectTest fixture share
 * its ready-made kernel through kernel(), memory() and guest_, while the lifetime and content-root
 * tests build a runtime of their own because they depend on when or how it is made. Title data is
 * served by a module subclass that answers section requests with values the test picks, including
 * ones that cannot be read.
 */
#include "qel/system/kernel_state.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qel/system/xam/app_manager.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "kernel_fixture.h"
#include "qel/memory/xmemory.h"
#include "qel/system/runtime.h"
#include "qel/system/runtime_config.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/title_data_builder.h"

namespace {

using qel::X_STATUS;
using qel::system::KernelState;
using qel::test::KernelObjectTest;

// The comparison runs over this whole size, so padding and fields that nobody sets are checked as
// well.
constexpr std::uint32_t kGlobalsSize = 0x264;

// Stores the highest byte first, as the guest reads it: 0x4000 becomes 00 00 40 00. The vector is
// not grown, so offset + 4 must lie within it.
void PutBe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The kernel guest globals block as the console lays it out, built from the
// layout tables alone (not from the runtime's records).
std::vector<std::uint8_t> ExpectedGuestGlobals(std::uint32_t base) {
  // Starting from zeros makes every byte not written below an expected zero.
  std::vector<std::uint8_t> bytes(kGlobalsSize, 0);
  const char* tags[] = {"Thrd", "Evnt", "Muta", "Sema", "Timr",
                        "IoCp", "IoDv", "IoFl", "ObDr", "ObSl"};
  // Records are 28 bytes apart with the tag at 0x18 in each, so the first tag is at 0x18 and the
  // tenth at 28 * 9 + 0x18 = 0x114. Four characters are copied without a terminator.
  for (int i = 0; i < 10; ++i) std::memcpy(&bytes[28 * i + 0x18], tags[i], 4);
  bytes[0x118] = 1;
  PutBe32(bytes, 0x11C, 1);
  // Both words hold the address of the first one, which is the form of an empty doubly linked list
  // head. The addresses are absolute guest addresses, so the expected bytes depend on where the
  // block was allocated.
  PutBe32(bytes, 0x120, base + 0x120);
  PutBe32(bytes, 0x124, base + 0x120);
  // Rows give offset, type, the three bytes at 0x18 to 0x1A, then the quantum. The records follow
  // each other at 0x60 bytes: 0x128, 0x188, 0x1E8.
  struct Process {
    std::uint32_t offset;
    std::uint8_t type;
    std::uint8_t b18, b19, b1a;
    std::uint32_t quantum;
  } processes[] = {
      {0x128, 0, 0, 0, 0, 127},
      {0x188, 1, 0, 0, 0, 60},
      {0x1E8, 2, 2, 5, 9, 60},
  };
  for (const Process& p : processes) {
    // Another empty list: both links point at the record's own offset 0x04. The pair at 0x54 below
    // follows the same rule.
    PutBe32(bytes, p.offset + 0x04, base + p.offset + 0x04);
    PutBe32(bytes, p.offset + 0x08, base + p.offset + 0x04);
    PutBe32(bytes, p.offset + 0x0C, p.quantum);
    bytes[p.offset + 0x18] = p.b18;
    bytes[p.offset + 0x19] = p.b19;
    bytes[p.offset + 0x1A] = p.b1a;
    bytes[p.offset + 0x1B] = 6;
    PutBe32(bytes, p.offset + 0x1C, 0x4000);
    bytes[p.offset + 0x2C] = 0x00;
    bytes[p.offset + 0x2D] = 0x80;
    bytes[p.offset + 0x2F] = p.type;
    PutBe32(bytes, p.offset + 0x54, base + p.offset + 0x54);
    PutBe32(bytes, p.offset + 0x58, base + p.offset + 0x54);
  }
  // The system process has 32 TLS slots free.
  PutBe32(bytes, 0x1E8 + 0x30, 0xFFFFFFFF);
  bytes[0x254] = 1;
  PutBe32(bytes, 0x258, 1);
  return bytes;
}

// Returns a copy, so a snapshot taken before a kernel call keeps the old bytes to compare with.
// The range must be mapped and contiguous on the host.
std::vector<std::uint8_t> GuestBytes(qel::memory::Memory& memory, std::uint32_t address,
                                     std::uint32_t size) {
  const std::uint8_t* host = memory.TranslateVirtual(address);
  return std::vector<std::uint8_t>(host, host + size);
}

TEST(KernelState, OneProcessWideInstanceWhileItLives) {
  EXPECT_EQ(qel::system::kernel_state(), nullptr);
  // Declared outside the block because it is written while the runtime is being torn down at the
  // closing brace.
  bool destroyed = false;
  {
    qel::test::GuestRuntime guest;
    ASSERT_TRUE(guest.ok());
    KernelState* kernel = guest.kernel_state();
    EXPECT_EQ(qel::system::kernel_state(), kernel);
    EXPECT_EQ(KernelState::shared(), kernel);
    EXPECT_EQ(kernel->runtime(), &guest.runtime());
    EXPECT_EQ(kernel->memory(), guest.runtime().memory());
    EXPECT_EQ(kernel->function_dispatcher(), guest.runtime().function_dispatcher());
    EXPECT_EQ(kernel->file_system(), guest.runtime().file_system());
    // An object left in the handle table goes with the kernel.
    auto* object = new qel::test::TestObject(kernel, qel::system::XObject::Type::Event);
    object->NoteDestruction(&destroyed);
    object->Release();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(qel::system::kernel_state(), nullptr);
}

TEST(KernelStateDeathTest, ASecondInstanceEndsTheProcess) {
  // The threadsafe style runs the test again in a fresh child process instead of continuing from a
  // fork, which matters when a runtime may have threads. Both kernels are made inside the
  // statement, so the parent process never holds one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qel::test::GuestRuntime guest;
        KernelState second(&guest.runtime());
      },
      "FATAL ERROR: Double initialization of KernelState");
}

TEST_F(KernelObjectTest, GuestGlobalsBlockMatchesTheConsoleLayout) {
  const std::uint32_t base = kernel()->guest_globals_address();
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % 32, 0u);
  // The expected image needs the real base, since its list heads contain absolute addresses.
  const std::vector<std::uint8_t> expected = ExpectedGuestGlobals(base);
  const std::vector<std::uint8_t> actual = GuestBytes(memory(), base, kGlobalsSize);
  for (std::uint32_t offset = 0; offset < kGlobalsSize; ++offset) {
    // Comparing byte by byte under a trace makes a mismatch name its offset rather than print two
    // long vectors.
    SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << offset);
    EXPECT_EQ(actual[offset], expected[offset]);
  }
  // The edge cases spelled out: the first and last pool tags, the header.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&actual[0x18]), 4), "Thrd");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&actual[0x114]), 4), "ObSl");
  EXPECT_EQ(guest_.Read32(base + 0x120), base + 0x120);
  EXPECT_EQ(guest_.Read32(base + 0x124), base + 0x120);
}

TEST_F(KernelObjectTest, ProcessTypeIsTheTitleRecordsTypeByte) {
  const std::uint32_t base = kernel()->guest_globals_address();
  EXPECT_EQ(kernel()->process_type(), 1u);
  const std::vector<std::uint8_t> before = GuestBytes(memory(), base, kGlobalsSize);

  kernel()->set_process_type(2);
  EXPECT_EQ(kernel()->process_type(), 2u);
  std::vector<std::uint8_t> after = GuestBytes(memory(), base, kGlobalsSize);
  // 0x188 is the title's process record and 0x2F the type byte within it.
  EXPECT_EQ(after[0x188 + 0x2F], 2);
  // With the one intended change undone, equality of the whole block proves that no other byte
  // moved.
  after[0x188 + 0x2F] = before[0x188 + 0x2F];
  EXPECT_EQ(after, before) << "set_process_type changed another byte";

  kernel()->set_process_type(0x1FE);  // only the low byte is stored
  EXPECT_EQ(kernel()->process_type(), 0xFEu);
}

TEST_F(KernelObjectTest, UserContextsAreKeyedByUserAndContext) {
  EXPECT_FALSE(kernel()->GetUserContext(0, 0x8001).has_value());
  kernel()->SetUserContext(0, 0x8001, 7);
  kernel()->SetUserContext(0, 0x8001, 9);
  // The mirrored keys (1, 5) and (5, 1) hold different values, so a lookup that mixed up or merged
  // the two halves of the key would fail.
  kernel()->SetUserContext(1, 5, 15);
  kernel()->SetUserContext(5, 1, 51);
  struct Case {
    std::uint32_t user, context;
    // An empty optional stands for a context that was never set, which differs from one set to 0.
    std::optional<std::uint32_t> value;
  } cases[] = {
      {0, 0x8001, 9},  // the second value wins
      {1, 5, 15},     {5, 1, 51}, {0, 0, std::nullopt}, {1, 0x8001, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "user " << c.user << " context " << c.context);
    EXPECT_EQ(kernel()->GetUserContext(c.user, c.context), c.value);
  }
}

TEST_F(KernelObjectTest, DpcImpersonationRaisesAndRestoresTheInterruptLevel) {
  const std::uint32_t pcr = memory().SystemHeapAlloc(0x2D8);
  ASSERT_NE(pcr, 0u);
  // The level starts at 1, not 0, so the final check can tell restoring the earlier level from
  // merely clearing it.
  guest_.Write8(pcr + 0x18, 1);
  guest_.Write32(pcr + 0x150, 0);
  qel::runtime::ThreadState thread_state(0x10, 0, pcr, &memory());
  // BeginDPCImpersonation takes no argument and has to find this block through the bound thread
  // state.
  qel::runtime::ThreadState::Bind(&thread_state);

  const qel::system::DPCImpersonationScope scope = kernel()->BeginDPCImpersonation();
  EXPECT_EQ(guest_.Read8(pcr + 0x18), 2);
  EXPECT_EQ(guest_.Read32(pcr + 0x150), 1u);
  kernel()->EndDPCImpersonation(scope);
  EXPECT_EQ(guest_.Read8(pcr + 0x18), 1);
  EXPECT_EQ(guest_.Read32(pcr + 0x150), 0u);

  // The binding must go before thread_state leaves scope, or a pointer to a dead local would stay
  // bound for later tests.
  qel::runtime::ThreadState::Bind(nullptr);
}

TEST_F(KernelObjectTest, TheXamManagersBelongToTheKernelState) {
  ASSERT_NE(kernel()->app_manager(), nullptr);
  ASSERT_NE(kernel()->user_profile(), nullptr);
  ASSERT_NE(kernel()->content_manager(), nullptr);
  EXPECT_EQ(kernel()->user_profile()->kernel_state(), kernel());
  EXPECT_EQ(kernel()->content_manager()->kernel_state(), kernel());
  // Without a user-data root the runtime uses its game folder.
  EXPECT_EQ(kernel()->content_manager()->root_path(), guest_.folder().path());
  // A bare kernel has no applications yet.
  EXPECT_EQ(kernel()->app_manager()->DispatchMessageSync(0xFE, 0x20021, 0, 0), 0x80070490u);
}

// The user-data root is a constructor argument, so the fixture's ready-made runtime cannot be
// used. The relative path is resolved against the current directory.
TEST(KernelState, TheContentRootIsTheAbsoluteUserDataFolder) {
  qel::test::TempDir game;
  qel::Runtime runtime(game.path(), "relative/user data", "", "");
  qel::RuntimeConfig config;
  config.tool_mode = true;
  ASSERT_EQ(runtime.Setup(std::move(config)), 0u);
  EXPECT_EQ(runtime.kernel_state()->content_manager()->root_path(),
            std::filesystem::absolute("relative/user data"));
}

// Without an executable module (tools, exports called before the title is
// loaded) the title queries answer "no title" rather than failing.
TEST_F(KernelObjectTest, TitleQueriesWithoutAnExecutableModuleAnswerNoTitle) {
  EXPECT_FALSE(kernel()->GetExecutableModule());
  EXPECT_EQ(kernel()->title_id(), 0u);
  EXPECT_FALSE(kernel()->title_xdbf().is_valid());
  EXPECT_FALSE(
      kernel()->module_xdbf(qel::system::object_ref<qel::system::UserModule>()).is_valid());
}

// A user module whose resource sections the test gives.
class SectionModule : public qel::system::UserModule {
 public:
  // Address and size are handed out unchecked by GetSection, so a test can name a section that
  // lies outside guest memory.
  SectionModule(KernelState* kernel_state, std::uint32_t address, std::uint32_t size,
                X_STATUS status)
      : UserModule(kernel_state), address_(address), size_(size), status_(status) {}

  X_STATUS GetSection(std::string_view name, std::uint32_t* out_address,
                      std::uint32_t* out_size) override {
    // Recorded before the status is looked at, so failed requests are listed too. On failure the
    // outputs stay untouched.
    requested_.emplace_back(name);
    if (status_ != 0) return status_;
    *out_address = address_;
    *out_size = size_;
    return 0;
  }
  const std::vector<std::string>& requested() const { return requested_; }

 private:
  std::uint32_t address_;
  std::uint32_t size_;
  X_STATUS status_;
  std::vector<std::string> requested_;
};

TEST_F(KernelObjectTest, ModuleTitleDataComesFromTheSectionNamedByTheTitleId) {
  qel::test::XdbfBuilder builder;
  builder.AddTitleSettings(1).AddStringTable(1, {{0x8000, "Sorvane"}});
  const std::vector<std::uint8_t> xdbf = builder.Build();
  const std::uint32_t section = memory().SystemHeapAlloc(static_cast<std::uint32_t>(xdbf.size()));
  ASSERT_NE(section, 0u);
  std::memcpy(memory().TranslateVirtual(section), xdbf.data(), xdbf.size());

  auto* module = new SectionModule(kernel(), section, static_cast<std::uint32_t>(xdbf.size()), 0);
  // Keeps the module alive to the end of the test, since the raw pointer is used again after the
  // kernel call to read requested().
  qel::system::object_ref<SectionModule> ref(module);
  const qel::system::util::XdbfGameData data =
      kernel()->module_xdbf(qel::system::retain_object<qel::system::UserModule>(module));
  ASSERT_TRUE(data.is_valid());
  EXPECT_EQ(data.title(), "Sorvane");
  // An unloaded module has title id 0: the section is named by it.
  ASSERT_EQ(module->requested().size(), 1u);
  // The id is written as eight hexadecimal digits with leading zeros.
  EXPECT_EQ(module->requested()[0], "00000000");
}

TEST_F(KernelObjectTest, ModuleTitleDataIsEmptyWithoutAReadableSection) {
  qel::test::LogCapture log;
  struct Case {
    const char* label;
    std::uint32_t address;
    std::uint32_t size;
    X_STATUS status;
    // A missing or empty section is an ordinary answer and stays silent; only a section that
    // claims bytes the guest cannot have is reported. The case at 0xFFFFFF00 ends at 0x100000100,
    // which cut to 32 bits would be 0x100 and look valid.
    bool logged;
  } cases[] = {
      {"no section", 0, 0, 0xC0000225, false},
      {"empty section", 0x40000000, 0, 0, false},
      {"section in no committed memory", 0x20000000, 0x100, 0, true},
      {"section past 4 GiB", 0xFFFFFF00, 0x200, 0, true},
      {"section in the I/O window", 0x7FC80000, 0x100, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One capture serves all cases, so lines from the previous case must go first.
    log.Clear();
    qel::system::object_ref<qel::system::UserModule> module(
        new SectionModule(kernel(), c.address, c.size, c.status));
    EXPECT_FALSE(kernel()->module_xdbf(module).is_valid());
    EXPECT_EQ(log.Contains("is not in guest memory"), c.logged);
  }
}

}  // namespace
