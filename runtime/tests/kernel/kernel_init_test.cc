/*
 * Checks the state a guest runtime is in once its kernel modules have been built: the registered
 * system apps, the module objects and export tables, and the guest memory behind variable exports.
 * The fixture builds a new runtime for each test, and its helpers go from an ordinal through the
 * export resolver to a guest address and then to host bytes. Tests that depend on a setting build
 * their own runtime instead, because the setting has to be in place before the modules are
 * constructed. The remaining tests need no runtime and exercise the app manager, the dialog
 * counter and the spin count conversion directly.
 */
#include "qel/kernel/kernel_init.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/xam/xam_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/clock.h"
#include "qel/kernel/xam_ui.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/app_manager.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"

namespace {

using qel::runtime::Export;
using qel::system::KernelModule;
using qel::system::object_ref;
using qel::test::GuestRuntime;
using qel::test::LogCapture;

// Every test gets its own runtime, so a test that changes guest memory or kernel state does not
// affect the next one. The accessors dereference guest_ and are valid only after SetUp has filled
// it.
class KernelInitTest : public testing::Test {
 protected:
  void SetUp() override {
    guest_ = std::make_unique<GuestRuntime>(GuestRuntime::Kernel::kWithModules);
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use the runtime
    // without checking it again.
    ASSERT_TRUE(guest_->ok());
  }

  qel::system::KernelState* kernel() { return guest_->kernel_state(); }
  qel::runtime::ExportResolver* resolver() { return guest_->runtime().export_resolver(); }

  // The guest address a variable export of xboxkrnl was given.
  std::uint32_t Variable(std::uint16_t ordinal, const char* module = "xboxkrnl.exe") {
    const Export* row = resolver()->GetExportByOrdinal(module, ordinal);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one. A missing row therefore yields 0, which
    // callers must be ready for.
    EXPECT_NE(row, nullptr) << "ordinal " << ordinal;
    return row ? row->variable_ptr : 0;
  }
  // Copies the raw guest bytes without swapping, so expected values are written in guest order,
  // most significant byte first. The range must be mapped contiguously in host memory.
  std::vector<std::uint8_t> Bytes(std::uint32_t address, std::uint32_t size) {
    const std::uint8_t* host = guest_->memory().TranslateVirtual(address);
    return std::vector<std::uint8_t>(host, host + size);
  }

  std::unique_ptr<GuestRuntime> guest_;
};

TEST_F(KernelInitTest, TheSystemAppsAnswerUnderTheirIds) {
  struct Case {
    std::uint32_t app_id;
    // The line differs per app, which shows that the message reached the app registered under that
    // id and not just some app.
    const char* line;  // null: no application
  } cases[] = {
      {0xFA, "Unimplemented XMP message app=000000FA, msg=00070001, arg1=00001000, arg2=00000010"},
      {0xFB, "Unimplemented XGI message app=000000FB, msg=00070001, arg1=00001000, arg2=00000010"},
      {0xFC,
       "Unimplemented XLIVEBASE message app=000000FC, msg=00070001, arg1=00001000, arg2=00000010"},
      {0xFE, "Unimplemented XAM message app=000000FE, msg=00070001, arg1=00001000, arg2=00000010"},
      {0xFD, nullptr},
      {0x00, nullptr},
  };
  qel::system::xam::AppManager* apps = kernel()->app_manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "app 0x" << std::hex << c.app_id);
    for (bool async : {false, true}) {
      // A new capture for each dispatch, so that the count of exactly one cannot include the line
      // from the synchronous pass.
      LogCapture log;
      const std::uint32_t result = async
                                       ? apps->DispatchMessageAsync(c.app_id, 0x70001, 0x1000, 0x10)
                                       : apps->DispatchMessageSync(c.app_id, 0x70001, 0x1000, 0x10);
      if (c.line) {
        // 0x80004005 is E_FAIL: an app was found but does not handle the message. An id without an
        // app gives 0x80070490 instead, the HRESULT form of the Win32 "element not found" error,
        // and no app logs anything.
        EXPECT_EQ(result, 0x80004005u);
        EXPECT_EQ(log.Count(spdlog::level::err, c.line, "krnl"), 1);
      } else {
        EXPECT_EQ(result, 0x80070490u);
        EXPECT_EQ(log.Count("Unimplemented"), 0);
      }
    }
  }
}

TEST_F(KernelInitTest, TheKernelModulesAreMadeInOrder) {
  std::vector<object_ref<qel::system::XObject>> modules;
  kernel()->object_table()->GetObjectsByType(qel::system::XObject::Type::Module, modules);
  struct Expected {
    const char* path;
    const char* name;
  } expected[] = {
      {"pl:\\xboxkrnl.exe", "xboxkrnl"},
      {"pl:\\xam.xex", "xam"},
      {"pl:\\xbdm.xex", "xbdm"},
  };
  // Fatal, because the loop below indexes expected by the position in modules.
  ASSERT_EQ(modules.size(), std::size(expected));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    auto* module = static_cast<KernelModule*>(modules[i].get());
    EXPECT_EQ(module->path(), expected[i].path);
    EXPECT_EQ(module->name(), expected[i].name);
    EXPECT_EQ(module->module_type(), qel::system::XModule::ModuleType::kKernelModule);
    EXPECT_TRUE(module->host_owned());
    // The loader record in guest memory carries the module's own handle at offset 0x48, so guest
    // code holding the record can get back to the kernel object.
    EXPECT_EQ(guest_->Read32(module->loader_record() + 0x48), module->handle());
    // Found by file name, name and path, in any case.
    for (std::string name : {std::string(expected[i].name), std::string(expected[i].path),
                             std::string(expected[i].path).substr(4)}) {
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      SCOPED_TRACE(name);
      EXPECT_EQ(kernel()->GetKernelModule(name).get(), module);
      EXPECT_TRUE(kernel()->IsKernelModule(name));
    }
  }
  // Near misses: an empty name must not match the first module, and "xam.xexp" must not match
  // through its "xam.xex" prefix.
  EXPECT_FALSE(kernel()->IsKernelModule(""));
  EXPECT_FALSE(kernel()->IsKernelModule("xam.xexp"));
  EXPECT_FALSE(kernel()->GetKernelModule("default.xex"));
  // The three tables, registered in the same order.
  ASSERT_EQ(resolver()->tables().size(), 3u);
  EXPECT_EQ(resolver()->tables()[0].module_name, "xboxkrnl");
  EXPECT_EQ(resolver()->tables()[1].module_name, "xam");
  EXPECT_EQ(resolver()->tables()[2].module_name, "xbdm");
}

TEST_F(KernelInitTest, TheKernelVariablesLieInGuestMemory) {
  struct Case {
    const char* name;
    std::uint16_t ordinal;
    // Expected content in guest byte order: the clock's 00 00 01 F4 is 0x1F4, or 500. The length
    // also selects the comparison below, since 28 bytes is unique to the critical section.
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"KeDebugMonitorData", 0x59, {0, 0, 0, 0}},
      {"KeCertMonitorData", 0x266, {0, 0, 0, 0}},
      {"XboxHardwareInfo", 0x156, {0x00, 0x00, 0x00, 0x20, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ExConsoleGameRegion", 0x0C, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"XexExecutableModuleHandle", 0x193, {0, 0, 0, 0}},
      {"ExLoadedImageName", 0x1AF, std::vector<std::uint8_t>(256, 0)},
      {"XboxKrnlVersion", 0x158, {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}},
      {"VdGlobalDevice", 0x1BE, {0, 0, 0, 0}},
      {"VdGlobalXamDevice", 0x1BF, {0, 0, 0, 0}},
      {"VdGpuClockInMHz", 0x1C0, {0x00, 0x00, 0x01, 0xF4}},
      // A free critical section: an auto-reset event header with the spin
      // count 10000 as 40 units of 256, lock count -1, no owner.
      {"VdHSIOCalibrationLock",
       0x1C1,
       {1,    40,   0,    0,    0, 0, 0, 0,    // header: kind, spin byte, not signalled
        0,    0,    0,    0,    0, 0, 0, 0,    // wait list
        0xFF, 0xFF, 0xFF, 0xFF,                // lock count
        0,    0,    0,    0,    0, 0, 0, 0}},  // recursion count, owner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Export* row = resolver()->GetExportByOrdinal("xboxkrnl.exe", c.ordinal);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->type, Export::Type::kVariable);
    EXPECT_TRUE(row->is_implemented());
    ASSERT_NE(row->variable_ptr, 0u);
    EXPECT_EQ(row->variable_ptr % 32, 0u);
    // 28 is 16 header bytes, 4 for the lock count and 8 for the recursion count and owner. A new
    // case of the same size would wrongly take the partial comparison.
    if (c.bytes.size() != 28) {
      EXPECT_EQ(Bytes(row->variable_ptr, static_cast<std::uint32_t>(c.bytes.size())), c.bytes);
      continue;
    }
    // The critical section: header bytes 2-3 and 8-15 are not the
    // initialiser's; the rest is as expected.
    std::vector<std::uint8_t> actual = Bytes(row->variable_ptr, 28);
    // Three ranges are compared: bytes 0-1 (kind and spin byte), 4-7 (signal state) and 16-27
    // (lock count, recursion count, owner). The gaps are left out because their content does not
    // come from the initialiser.
    EXPECT_EQ(std::vector<std::uint8_t>(actual.begin(), actual.begin() + 2),
              std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.begin() + 2));
    EXPECT_EQ(std::vector<std::uint8_t>(actual.begin() + 4, actual.begin() + 8),
              std::vector<std::uint8_t>(c.bytes.begin() + 4, c.bytes.begin() + 8));
    EXPECT_EQ(std::vector<std::uint8_t>(actual.begin() + 16, actual.end()),
              std::vector<std::uint8_t>(c.bytes.begin() + 16, c.bytes.end()));
  }
  // The video variables lie in the physical system heap.
  EXPECT_GE(Variable(0x1C0), 0xE0000000u);
}

TEST_F(KernelInitTest, TheObjectTypesPointIntoTheKernelGuestGlobals) {
  const std::uint32_t globals = kernel()->guest_globals_address();
  struct Case {
    const char* name;
    std::uint16_t ordinal;
    // Consecutive object types are 0x1C (28) bytes apart, so the tenth starts at 9 * 0x1C = 0xFC.
    // The event lies apart from them at 0x254.
    std::uint32_t offset;
    const char* tag;  // null: the event
  } cases[] = {
      {"ExThreadObjectType", 27, 0x000, "Thrd"},
      {"ExEventObjectType", 14, 0x01C, "Evnt"},
      {"ExMutantObjectType", 18, 0x038, "Muta"},
      {"ExSemaphoreObjectType", 23, 0x054, "Sema"},
      {"ExTimerObjectType", 28, 0x070, "Timr"},
      {"IoCompletionObjectType", 54, 0x08C, "IoCp"},
      {"IoDeviceObjectType", 58, 0x0A8, "IoDv"},
      {"IoFileObjectType", 62, 0x0C4, "IoFl"},
      {"ObDirectoryObjectType", 262, 0x0E0, "ObDr"},
      {"ObSymbolicLinkObjectType", 274, 0x0FC, "ObSl"},
      {"UsbdBootEnumerationDoneEvent", 731, 0x254, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Export* row = resolver()->GetExportByOrdinal("xboxkrnl.exe", c.ordinal);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->variable_ptr, globals + c.offset);
    if (c.tag) {
      // The tag is the last four bytes of a 28-byte type record, at offset 24. It has no
      // terminator, so the length is passed explicitly.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                                guest_->memory().TranslateVirtual(row->variable_ptr + 24)),
                            4),
                c.tag);
    } else {
      EXPECT_EQ(guest_->Read8(row->variable_ptr), 1);        // an event
      EXPECT_EQ(guest_->Read32(row->variable_ptr + 4), 1u);  // signalled
    }
  }
}

// A variable export can have a row in the table without any guest storage. It must then report
// itself as not implemented and keep address 0, so that it cannot be mistaken for a resolved
// variable.
TEST_F(KernelInitTest, UnmappedVariablesStayUnresolved) {
  struct Case {
    const char* module;
    std::uint16_t ordinal;
    const char* name;
  } cases[] = {
      {"xboxkrnl.exe", 0x0B5, "KiBugCheckData"},
      {"xam.xex", 0x3DB, "g_XuiAutomation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Export* row = resolver()->GetExportByOrdinal(c.module, c.ordinal);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_FALSE(row->is_implemented());
    EXPECT_EQ(row->variable_ptr, 0u);
  }
}

TEST_F(KernelInitTest, TheTimeStampBundleRisesEveryMillisecond) {
  const std::uint32_t bundle = Variable(0xAD);
  ASSERT_NE(bundle, 0u);
  std::uint8_t* host = guest_->memory().TranslateVirtual(bundle);
  // The timer writes the tick count as one atomic word; read it the same way.
  auto tick_count = [&] {
    // atomic_ref needs a suitably aligned word and keeps this read from racing with the timer
    // thread. The guest stores the value big-endian, so it is swapped after the load, not before.
    std::atomic_ref<std::uint32_t> word(*reinterpret_cast<std::uint32_t*>(host + 16));
    return qel::ByteSwap(word.load());
  };
  const std::uint32_t first = tick_count();
  // Waiting for a rise of five rather than one shows that the timer keeps running and did not just
  // fire once.
  EXPECT_TRUE(qel::test::PollUntil([&] { return tick_count() >= first + 5; }))
      << "the tick count stayed at " << tick_count();
  const std::uint32_t second = tick_count();
  EXPECT_GT(second, first);
  // Close to the guest uptime, in milliseconds.
  EXPECT_LE(second, qel::chrono::Clock::QueryGuestUptimeMillis());
  // The words around the tick count at offset 16. They must stay zero even after the timer has
  // run, which shows that it writes only its own word.
  for (std::uint32_t offset : {0u, 4u, 8u, 12u, 20u}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(guest_->Read32(bundle + offset), 0u);
  }
}

TEST_F(KernelInitTest, XamLoaderDataStartsEmptyAndPixCommandsFail) {
  auto xam = object_ref<KernelModule>(kernel()->GetKernelModule("xam.xex"));
  ASSERT_TRUE(xam);
  // A reference into the module, valid only while xam holds the module alive. The downcast relies
  // on the lookup by "xam.xex" returning the xam module.
  auto& loader = static_cast<qel::kernel::xam::XamModule*>(xam.get())->loader_data();
  EXPECT_FALSE(loader.launch_data_present);
  EXPECT_TRUE(loader.launch_data.empty());
  EXPECT_EQ(loader.launch_flags, 0u);
  EXPECT_TRUE(loader.launch_path.empty());

  auto xboxkrnl = kernel()->GetKernelModule("xboxkrnl.exe");
  ASSERT_TRUE(xboxkrnl);
  EXPECT_FALSE(static_cast<qel::kernel::xboxkrnl::XboxkrnlModule*>(xboxkrnl.get())
                   ->SendPIXCommand("capture"));
}

// An application that answers every message with a fixed result.
class FixedApp : public qel::system::xam::App {
 public:
  FixedApp(std::uint32_t app_id, std::uint32_t result, std::vector<std::uint32_t>* seen)
      : App(nullptr, app_id), result_(result), seen_(seen) {}
  std::uint32_t DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                    std::uint32_t buffer_length) override {
    seen_->insert(seen_->end(), {message, buffer_ptr, buffer_length});
    return result_;
  }

 private:
  std::uint32_t result_;
  std::vector<std::uint32_t>* seen_;
};

TEST(AppManager, TheFirstApplicationOfAnIdKeepsAnswering) {
  qel::system::xam::AppManager apps;
  std::vector<std::uint32_t> first_seen;
  std::vector<std::uint32_t> second_seen;
  apps.RegisterApp(std::make_unique<FixedApp>(0xFB, 11, &first_seen));
  // The second registration under 0xFB must neither replace the first nor receive any message. The
  // null app after it must be ignored, without disturbing later lookups.
  apps.RegisterApp(std::make_unique<FixedApp>(0xFB, 22, &second_seen));
  apps.RegisterApp(nullptr);
  EXPECT_EQ(apps.DispatchMessageSync(0xFB, 0xB0006, 0x1234, 8), 11u);
  EXPECT_EQ(apps.DispatchMessageAsync(0xFB, 0xB0007, 0x5678, 4), 11u);
  // Two messages of three values each: the synchronous one, then the asynchronous one, both seen
  // by the first app.
  EXPECT_EQ(first_seen, (std::vector<std::uint32_t>{0xB0006, 0x1234, 8, 0xB0007, 0x5678, 4}));
  EXPECT_TRUE(second_seen.empty());
  EXPECT_EQ(apps.DispatchMessageSync(0xFA, 0, 0, 0), 0x80070490u);
}

TEST(XamUi, TheUiIsActiveWhileADialogIsShown) {
  EXPECT_FALSE(qel::kernel::xam::plXamIsUIActive());
  // The counter is global to the process, so each increment here needs its decrement, or later
  // tests would see the UI as active.
  ++qel::kernel::xam::xam_dialogs_shown_;
  EXPECT_TRUE(qel::kernel::xam::plXamIsUIActive());
  ++qel::kernel::xam::xam_dialogs_shown_;
  // Closing one of two dialogs leaves the count at 1, so the UI must still be active. A plain flag
  // would fail here.
  --qel::kernel::xam::xam_dialogs_shown_;
  EXPECT_TRUE(qel::kernel::xam::plXamIsUIActive());
  --qel::kernel::xam::xam_dialogs_shown_;
  EXPECT_FALSE(qel::kernel::xam::plXamIsUIActive());
}

// Settings read once, when the xboxkrnl module is built: one runtime per case.
TEST(KernelVariables, TheCommandLineTakesTheClSetting) {
  struct Case {
    const char* label;
    std::string cl;
    std::string text;
    // The size of the zero-filled block around the text. The quoted name takes 13 characters, so
    // the long case needs 13 + 1 + 1100 = 1114, which no longer fits 1024 and gets 2048.
    std::uint32_t block;
  } cases[] = {
      {"empty", "", "\"default.xex\"", 1024},
      {"abc", "abc", "\"default.xex\" abc", 1024},
      {"long", std::string(1100, 'x'), "\"default.xex\" " + std::string(1100, 'x'), 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Must come before the runtime, which reads the setting while it is being constructed.
    qel::test::ScopedSetting setting("cl", c.cl);
    GuestRuntime guest(GuestRuntime::Kernel::kWithModules);
    ASSERT_TRUE(guest.ok());
    const Export* row =
        guest.runtime().export_resolver()->GetExportByOrdinal("xboxkrnl.exe", 0x1AE);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "ExLoadedCommandLine");
    const char* host =
        reinterpret_cast<const char*>(guest.memory().TranslateVirtual(row->variable_ptr));
    EXPECT_EQ(std::string(host, c.text.size()), c.text);
    // Starts right after the text, so this also checks the terminator. It stops at the first stray
    // byte, to report one failure instead of up to a thousand.
    for (std::uint32_t i = static_cast<std::uint32_t>(c.text.size()); i < c.block; ++i) {
      if (host[i] != 0) {
        ADD_FAILURE() << "byte " << i << " of the command line block is not zero";
        break;
      }
    }
  }
}

TEST(KernelVariables, MonitorWordsPointPastThemselvesWhenOn) {
  for (const char* setting_name : {"kernel_debug_monitor", "kernel_cert_monitor"}) {
    SCOPED_TRACE(setting_name);
    const bool debug = std::string(setting_name) == "kernel_debug_monitor";
    qel::test::ScopedSetting setting(setting_name, "true");
    GuestRuntime guest(GuestRuntime::Kernel::kWithModules);
    ASSERT_TRUE(guest.ok());
    const Export* row =
        guest.runtime().export_resolver()->GetExportByOrdinal("xboxkrnl.exe", debug ? 0x59 : 0x266);
    ASSERT_NE(row, nullptr);
    // When the monitor is on, its word holds the guest address of the data directly behind it.
    // When it is off the word is zero, as the variable table test expects.
    EXPECT_EQ(guest.Read32(row->variable_ptr), row->variable_ptr + 4);
    // Bytes that must be zero behind the pointer word: nine words for the debug monitor, one for
    // the certificate monitor.
    const std::uint32_t rest = debug ? 36 : 4;
    for (std::uint32_t offset = 4; offset < 4 + rest; offset += 4) {
      EXPECT_EQ(guest.Read32(row->variable_ptr + offset), 0u) << "offset " << offset;
    }
  }
}

// Counts round up to the next unit: 257 gives 2, and 10000 gives 40 because 39 units cover only
// 9984. The largest inputs pin down the 32-bit wrap: 0xFFFFFF00 + 255 is 0xFFFFFFFF, whose unit
// count has the low byte 255, while 0xFFFFFF01 + 255 wraps to 0.
TEST(CriticalSection, SpinCountsBecomeUnitsOf256) {
  struct Case {
    std::uint32_t spin_count;
    std::uint8_t byte;
  } cases[] = {
      {0, 0},      {1, 1},       {256, 1},          {257, 2},        {4000, 16},
      {10000, 40}, {65280, 255}, {0xFFFFFF00, 255}, {0xFFFFFF01, 0}, {0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spin_count);
    EXPECT_EQ(qel::kernel::xboxkrnl::CriticalSectionSpinCountByte(c.spin_count), c.byte);
  }
}

}  // namespace
