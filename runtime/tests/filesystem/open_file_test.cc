/*
 * Exercises VirtualFileSystem::OpenFile() against real host folders: which status, action and file
 * each disposition yields, how access bits are mapped, and how long entries and devices live while
 * files are open on them. A typical test writes host files into a temporary folder, mounts that
 * folder, opens paths through the file system and then compares both the result and the host
 * folder. Files handed back belong to the test, which ends them with Destroy(); their entry
 * pointers are not used after that.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "memory_device.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = qel::filesystem;
using fs::FileAction;
using fs::FileDisposition;
using qel::test::LogCapture;
using qel::test::TempDir;

// Serves as the mount path of the device and as the target of the "game:" link, so both spellings
// reach the same entries.
constexpr const char* kPartition1 = "\\Device\\Harddisk0\\Partition1";
// Holds generic rights only. OpenFile() adds the data bits, which is why the table below expects
// kReadWrite | 0x3 on a writable device.
constexpr std::uint32_t kReadWrite = fs::File::kGenericRead | fs::File::kGenericWrite;
// Never written by OpenFile: shows where the action is left alone.
constexpr auto kUntouched = static_cast<FileAction>(0xEE);

class OpenFileTest : public ::testing::Test {
 protected:
  // Tests that need host files write them before calling this, and pass read_only as false unless
  // the refusal of writes is the point.
  void Mount(bool read_only) {
    auto device = std::make_unique<fs::HostPathDevice>(kPartition1, temp_ / "game", read_only);
    ASSERT_TRUE(device->Initialize());
    vfs_.RegisterDevice(std::move(device));
    vfs_.RegisterSymbolicLink("game:", kPartition1);
  }

  // A non-null file is owned by the caller and has to be ended with Destroy().
  struct Result {
    qel::X_STATUS status;
    FileAction action;
    fs::File* file;
  };
  // The defaults ask for something that is not a directory, with a path resolved from the top
  // rather than from a root entry.
  Result Open(std::string_view path, FileDisposition disposition, std::uint32_t access,
              bool is_directory = false, bool is_non_directory = true,
              fs::Entry* root_entry = nullptr) {
    // Starts from kUntouched and a null file, so a test can tell an output that OpenFile() left
    // alone from one it wrote.
    Result result{0, kUntouched, nullptr};
    result.status = vfs_.OpenFile(root_entry, path, disposition, access, is_directory,
                                  is_non_directory, &result.file, &result.action);
    return result;
  }

  // Declared before vfs_, so the file system and its devices are destroyed while the temporary
  // folder object still exists.
  TempDir temp_;
  fs::VirtualFileSystem vfs_;
};

// The table holds 24 rows: six dispositions, each with the file present and missing, on a writable
// and on a read-only device. Every row asks for kReadWrite, so the read-only rows always carry a
// write request that has to be downgraded or refused.
TEST_F(OpenFileTest, EveryDispositionOnPresentAndMissingFilesOfBothDeviceKinds) {
  struct Case {
    FileDisposition disposition;
    bool exists;
    bool read_only;
    qel::X_STATUS status;
    FileAction action;
    // Doubles as the switch for whether a file is expected at all, because a successful open here
    // never ends with an access of 0.
    std::uint32_t opened_access;  // of the file handed back; 0: none
    bool downgraded;              // the read-only warning
    // An empty string means the file exists with no bytes, which differs from null: kSupersede and
    // kOverwrite leave "" where kOpen leaves "data".
    const char* content_after;    // of the host file; null: there is none
  };
  // Generic read brings in 0x1 and generic write 0x2.
  constexpr std::uint32_t kMapped = kReadWrite | 0x3;
  // What is left of kReadWrite after the downgrade: the generic write right and its 0x2 are gone,
  // and read keeps its 0x1.
  constexpr std::uint32_t kReadOnly = 0x80000001;
  // The order of the checks shows in the read-only rows. A name collision or a missing file is
  // answered first, so kCreate on a present file logs no warning. Otherwise the warning comes
  // next, and then the dispositions that would empty the file are denied with the action still
  // unwritten.
  const Case cases[] = {
      // Writable device, file present.
      {FileDisposition::kSupersede, true, false, 0, FileAction::kSuperseded, kMapped, false, ""},
      {FileDisposition::kOpen, true, false, 0, FileAction::kOpened, kMapped, false, "data"},
      {FileDisposition::kCreate, true, false, qel::X_STATUS_OBJECT_NAME_COLLISION,
       FileAction::kExists, 0, false, "data"},
      {FileDisposition::kOpenIf, true, false, 0, FileAction::kOpened, kMapped, false, "data"},
      {FileDisposition::kOverwrite, true, false, 0, FileAction::kOverwritten, kMapped, false, ""},
      {FileDisposition::kOverwriteIf, true, false, 0, FileAction::kOverwritten, kMapped, false,
       ""},
      // Writable device, file missing.
      {FileDisposition::kSupersede, false, false, 0, FileAction::kCreated, kMapped, false, ""},
      {FileDisposition::kOpen, false, false, qel::X_STATUS_NO_SUCH_FILE, FileAction::kDoesNotExist,
       0, false, nullptr},
      {FileDisposition::kCreate, false, false, 0, FileAction::kCreated, kMapped, false, ""},
      {FileDisposition::kOpenIf, false, false, 0, FileAction::kCreated, kMapped, false, ""},
      {FileDisposition::kOverwrite, false, false, qel::X_STATUS_NO_SUCH_FILE,
       FileAction::kDoesNotExist, 0, false, nullptr},
      {FileDisposition::kOverwriteIf, false, false, 0, FileAction::kCreated, kMapped, false, ""},
      // Read-only device, file present: writes are downgraded to reading.
      {FileDisposition::kSupersede, true, true, qel::X_STATUS_ACCESS_DENIED, kUntouched, 0, true,
       "data"},
      {FileDisposition::kOpen, true, true, 0, FileAction::kOpened, kReadOnly, true, "data"},
      {FileDisposition::kCreate, true, true, qel::X_STATUS_OBJECT_NAME_COLLISION,
       FileAction::kExists, 0, false, "data"},
      {FileDisposition::kOpenIf, true, true, 0, FileAction::kOpened, kReadOnly, true, "data"},
      {FileDisposition::kOverwrite, true, true, qel::X_STATUS_ACCESS_DENIED, kUntouched, 0, true,
       "data"},
      {FileDisposition::kOverwriteIf, true, true, qel::X_STATUS_ACCESS_DENIED, kUntouched, 0,
       true, "data"},
      // Read-only device, file missing: creation is refused after the action
      // was written.
      {FileDisposition::kSupersede, false, true, qel::X_STATUS_ACCESS_DENIED, FileAction::kCreated,
       0, true, nullptr},
      {FileDisposition::kOpen, false, true, qel::X_STATUS_NO_SUCH_FILE, FileAction::kDoesNotExist,
       0, false, nullptr},
      {FileDisposition::kCreate, false, true, qel::X_STATUS_ACCESS_DENIED, FileAction::kCreated, 0,
       true, nullptr},
      {FileDisposition::kOpenIf, false, true, qel::X_STATUS_ACCESS_DENIED, FileAction::kCreated, 0,
       true, nullptr},
      {FileDisposition::kOverwrite, false, true, qel::X_STATUS_NO_SUCH_FILE,
       FileAction::kDoesNotExist, 0, false, nullptr},
      {FileDisposition::kOverwriteIf, false, true, qel::X_STATUS_ACCESS_DENIED,
       FileAction::kCreated, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disposition " << static_cast<int>(c.disposition)
                                      << (c.exists ? ", present" : ", missing")
                                      << (c.read_only ? ", read-only" : ", writable"));
    // Each row gets its own folder and file system, so a file created or emptied by one row cannot
    // affect the next. The folder is declared first and therefore outlives the file system mounted
    // on it.
    TempDir temp;
    if (c.exists) temp.WriteFile("game/file.bin", "data");
    // Needed for the rows without a file, where nothing has made the folder to mount yet; in the
    // others it already exists and the call changes nothing.
    std::filesystem::create_directories(temp / "game");
    fs::VirtualFileSystem vfs;
    auto device = std::make_unique<fs::HostPathDevice>(kPartition1, temp / "game", c.read_only);
    ASSERT_TRUE(device->Initialize());
    vfs.RegisterDevice(std::move(device));
    vfs.RegisterSymbolicLink("game:", kPartition1);

    // Capturing starts after the mount, so the count further down covers the open alone.
    LogCapture log;
    fs::File* file = nullptr;
    FileAction action = kUntouched;
    qel::X_STATUS status = vfs.OpenFile(nullptr, "game:\\file.bin", c.disposition, kReadWrite,
                                        false, true, &file, &action);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(action, c.action);
    if (c.opened_access) {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->file_access(), c.opened_access);
      // Holds for the replacing dispositions too: the file sits on the entry that the path
      // resolves to now, not on one that was taken out of the tree.
      EXPECT_EQ(file->entry(), vfs.ResolvePath("game:\\file.bin"));
      file->Destroy();
    } else {
      EXPECT_EQ(file, nullptr);
    }
    // The exact count also catches a warning logged twice, or one logged for a request that failed
    // before the downgrade.
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Attempted to open read-only file/dir for write: game:\\file.bin", "fs"),
              c.downgraded ? 1 : 0);
    if (c.content_after) {
      EXPECT_EQ(TempDir::ReadFile(temp / "game" / "file.bin"), c.content_after);
    } else {
      // Shows that a refused creation left nothing on the host, even in the rows where the action
      // says kCreated.
      EXPECT_FALSE(std::filesystem::exists(temp / "game" / "file.bin"));
    }
  }
}

// The requested bit stays set and the data bits are added to it: 0x80000000 gains 0x1, 0x40000000
// gains 0x2 and 0x10000000 gains both. The last two values pass through unchanged, so the mapping
// does not touch other bits.
TEST_F(OpenFileTest, GenericRightsAddTheirDataBits) {
  temp_.WriteFile("game/file.bin", "data");
  Mount(false);
  struct Case {
    std::uint32_t desired;
    std::uint32_t mapped;
  } cases[] = {
      {0x80000000, 0x80000001},
      {0x40000000, 0x40000002},
      {0x10000000, 0x10000003},
      {0x20000000, 0x20000000},
      {0x00000004, 0x00000004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired);
    Result r = Open("game:\\file.bin", FileDisposition::kOpen, c.desired);
    ASSERT_EQ(r.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(r.action, FileAction::kOpened);
    ASSERT_NE(r.file, nullptr);
    EXPECT_EQ(r.file->file_access(), c.mapped);
    r.file->Destroy();
  }
}

// For a path that exists, the non-directory flag decides: it turns a folder away, while the
// directory flag does not turn a file away. The directory flag counts when something is created,
// where it selects a folder.
TEST_F(OpenFileTest, DirectoriesOpenOnlyWhenANonDirectoryIsNotRequired) {
  temp_.WriteFile("game/media/intro.bik", "BIK");
  Mount(false);
  Result folder = Open("game:\\media", FileDisposition::kOpen, fs::File::kGenericRead, true, false);
  ASSERT_EQ(folder.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(folder.action, FileAction::kOpened);
  ASSERT_NE(folder.file, nullptr);
  folder.file->Destroy();

  Result refused = Open("game:\\media", FileDisposition::kOpen, fs::File::kGenericRead, false, true);
  EXPECT_EQ(refused.status, qel::X_STATUS_FILE_IS_A_DIRECTORY);
  // Unlike a missing file, which reports kDoesNotExist, this refusal writes no action.
  EXPECT_EQ(refused.action, kUntouched);
  EXPECT_EQ(refused.file, nullptr);

  // A file opens even when a directory was asked for.
  Result file = Open("game:\\media\\intro.bik", FileDisposition::kOpen, fs::File::kGenericRead,
                     true, false);
  ASSERT_EQ(file.status, qel::X_STATUS_SUCCESS);
  file.file->Destroy();

  // A created directory gets the directory attribute.
  Result made = Open("game:\\saves", FileDisposition::kCreate, fs::File::kGenericRead, true, false);
  ASSERT_EQ(made.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(made.action, FileAction::kCreated);
  EXPECT_TRUE(made.file->entry()->is_directory());
  // The folder has to exist on the host as well, not just as an entry with the right attribute.
  EXPECT_TRUE(std::filesystem::is_directory(temp_ / "game" / "saves"));
  made.file->Destroy();
}

// Even the creating dispositions make only the last component of a path. With "nofolder" absent,
// kCreate and kOpenIf fail in the same way as kOpen, and the parent is not created on the way.
TEST_F(OpenFileTest, MissingParentAnswersEveryDispositionTheSame) {
  Mount(false);
  for (auto disposition : {FileDisposition::kSupersede, FileDisposition::kOpen,
                           FileDisposition::kCreate, FileDisposition::kOpenIf,
                           FileDisposition::kOverwrite, FileDisposition::kOverwriteIf}) {
    SCOPED_TRACE(static_cast<int>(disposition));
    Result r = Open("game:\\nofolder\\file.bin", disposition, kReadWrite);
    EXPECT_EQ(r.status, qel::X_STATUS_NO_SUCH_FILE);
    EXPECT_EQ(r.action, FileAction::kDoesNotExist);
    EXPECT_EQ(r.file, nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(temp_ / "game" / "nofolder"));
}

TEST_F(OpenFileTest, EntryRemovedBehindTheProgramsBackBehavesAsMissing) {
  temp_.WriteFile("game/gone.bin", "data");
  Mount(false);
  // Makes sure the device already knows the entry, so the steps below meet a stale entry and not a
  // name it has never seen.
  ASSERT_NE(vfs_.ResolvePath("game:\\gone.bin"), nullptr);
  // Deletes straight on the host, without telling the file system.
  std::filesystem::remove(temp_ / "game" / "gone.bin");

  Result open = Open("game:\\gone.bin", FileDisposition::kOpen, fs::File::kGenericRead);
  EXPECT_EQ(open.status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(open.action, FileAction::kDoesNotExist);

  Result create = Open("game:\\gone.bin", FileDisposition::kOpenIf, fs::File::kGenericRead);
  ASSERT_EQ(create.status, qel::X_STATUS_SUCCESS);
  // kCreated rather than kOpened: the stale entry does not count as an existing file, and a new
  // host file is made.
  EXPECT_EQ(create.action, FileAction::kCreated);
  EXPECT_TRUE(std::filesystem::exists(temp_ / "game" / "gone.bin"));
  create.file->Destroy();
}

TEST_F(OpenFileTest, OverwrittenEntryStaysValidForFilesStillOpenOnIt) {
  temp_.WriteFile("game/save.dat", "old");
  Mount(false);
  Result reader = Open("game:\\save.dat", FileDisposition::kOpen, fs::File::kGenericRead);
  ASSERT_EQ(reader.status, qel::X_STATUS_SUCCESS);
  // Taken while the reader is open, since that file is what keeps the entry usable after the
  // overwrite.
  fs::Entry* old_entry = reader.file->entry();

  Result writer = Open("game:\\save.dat", FileDisposition::kOverwriteIf, kReadWrite);
  ASSERT_EQ(writer.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(writer.action, FileAction::kOverwritten);
  // Overwriting puts a new entry in the tree instead of emptying the old one, so the two open
  // files now refer to different entries under the same name.
  EXPECT_NE(writer.file->entry(), old_entry);
  EXPECT_EQ(vfs_.ResolvePath("game:\\save.dat"), writer.file->entry());
  // The old entry is out of the tree but whole.
  EXPECT_EQ(old_entry->name(), "save.dat");
  // old_entry is not used past this point, because the reader destroyed next may be the last thing
  // holding it.
  EXPECT_EQ(old_entry->parent(), nullptr);
  reader.file->Destroy();
  writer.file->Destroy();
}

// Files open on a device that goes away keep it, and their entries, until the
// last of them is destroyed.
TEST(OpenFileUnmount, FilesOpenOnAGoneDeviceStayUsableUntilDestroyed) {
  // Both ways of losing the device have to behave alike for files that are still open.
  struct Case {
    const char* name;
    bool destroy_file_system;  // else the device is unregistered
  } cases[] = {{"device unregistered", false}, {"file system destroyed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    temp.WriteFile("game/keep.bin", "data");
    auto vfs = std::make_unique<fs::VirtualFileSystem>();
    auto device = std::make_unique<fs::HostPathDevice>(kPartition1, temp / "game", false);
    ASSERT_TRUE(device->Initialize());
    ASSERT_TRUE(vfs->RegisterDevice(std::move(device)));
    fs::File* reader = nullptr;
    fs::File* writer = nullptr;
    FileAction action{};
    // No symbolic link is registered in this test, so the path spells out the mount path.
    const std::string path = std::string(kPartition1) + "\\keep.bin";
    ASSERT_EQ(vfs->OpenFile(nullptr, path, FileDisposition::kOpen, fs::File::kGenericRead, false,
                            true, &reader, &action),
              qel::X_STATUS_SUCCESS);
    ASSERT_EQ(vfs->OpenFile(nullptr, path, FileDisposition::kOpen, kReadWrite, false, true,
                            &writer, &action),
              qel::X_STATUS_SUCCESS);
    // A weak pointer observes the device without keeping it alive, so expired() turns true when
    // the last owner lets go. It would be empty from the start if no shared_ptr owned the device,
    // hence the check that follows.
    std::weak_ptr<fs::Device> gone = reader->entry()->device()->weak_from_this();
    ASSERT_FALSE(gone.expired());

    if (c.destroy_file_system) {
      vfs.reset();
    } else {
      ASSERT_TRUE(vfs->UnregisterDevice(kPartition1));
      // The name stops resolving at once, although the device itself lives on.
      EXPECT_EQ(vfs->ResolvePath(path), nullptr);
    }
    EXPECT_FALSE(gone.expired());
    EXPECT_EQ(reader->entry()->name(), "keep.bin");
    // Larger than the file on purpose: the read has to report 4 bytes, and the string is built
    // from just those.
    std::vector<std::uint8_t> buffer(8, 0);
    std::size_t read = 0;
    EXPECT_EQ(reader->ReadSync(buffer, 0, &read), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + read), "data");
    const std::uint8_t more[] = {'!'};
    std::size_t written = 0;
    // Offset 4 is the end of "data", so this one byte extends the file to "data!", which the host
    // file is compared with at the end.
    EXPECT_EQ(writer->WriteSync(more, 4, &written), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(written, 1u);

    // The files are ended one at a time to show that one remaining file is enough to hold the
    // device.
    writer->Destroy();
    EXPECT_FALSE(gone.expired());  // the reader still holds it
    reader->Destroy();
    // The last file releases the device during Destroy() itself, not at some later point.
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(TempDir::ReadFile(temp / "game" / "keep.bin"), "data!");
  }
}

// With a root entry the path is looked up below that entry, and the "game:" prefix is left out.
// The resulting entry still reports its path from the device root, so "slot0.dat" below saves
// becomes "saves\slot0.dat".
TEST_F(OpenFileTest, RootEntryRelativePathsOpenAndCreateBelowIt) {
  temp_.WriteFile("game/saves/slot0.dat", "slot");
  Mount(false);
  fs::Entry* saves = vfs_.ResolvePath("game:\\saves");
  ASSERT_NE(saves, nullptr);

  Result existing = Open("slot0.dat", FileDisposition::kOpen, fs::File::kGenericRead, false, true,
                         saves);
  ASSERT_EQ(existing.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(existing.file->entry()->path(), "saves\\slot0.dat");
  existing.file->Destroy();

  Result created = Open("slot1.dat", FileDisposition::kCreate, kReadWrite, false, true, saves);
  ASSERT_EQ(created.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(created.action, FileAction::kCreated);
  // The new entry hangs on the very entry passed as the root, not on a second one for the same
  // folder.
  EXPECT_EQ(created.file->entry()->parent(), saves);
  EXPECT_TRUE(std::filesystem::exists(temp_ / "game" / "saves" / "slot1.dat"));
  created.file->Destroy();

  // Relative paths do not climb out of the root entry.
  Result climbing = Open("..\\default.xex", FileDisposition::kOpenIf, kReadWrite, false, true,
                         saves);
  // kOpenIf would create a file if the path were accepted, so this status shows that ".." is
  // refused and not merely that the target is absent.
  EXPECT_EQ(climbing.status, qel::X_STATUS_NO_SUCH_FILE);
}

// The action pointer is optional on both the successful and the failing route; status and file are
// reported without it.
TEST_F(OpenFileTest, OutcomeWithoutAnActionOutParameter) {
  temp_.WriteFile("game/file.bin", "data");
  Mount(false);
  fs::File* file = nullptr;
  EXPECT_EQ(vfs_.OpenFile(nullptr, "game:\\file.bin", FileDisposition::kOpen,
                          fs::File::kGenericRead, false, true, &file, nullptr),
            qel::X_STATUS_SUCCESS);
  ASSERT_NE(file, nullptr);
  file->Destroy();
  EXPECT_EQ(vfs_.OpenFile(nullptr, "game:\\missing.bin", FileDisposition::kOpen,
                          fs::File::kGenericRead, false, true, &file, nullptr),
            qel::X_STATUS_NO_SUCH_FILE);
}

}  // namespace

namespace {

// The threads share one folder but use file names of their own, such as "t2_7", so they compete
// for the folder's list of children and not for a single file. Each round creates a file, opens it
// again, writes to it, deletes it if the round is even, and then looks up a file that no thread
// touches.
TEST_F(OpenFileTest, ThreadsCreateOpenAndDeleteInOneFolder) {
  temp_.WriteFile("game/shared/keep.bin", "keep");
  Mount(false);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  // Workers add to this counter instead of asserting, and the main thread checks it once they have
  // finished.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        std::string path = "game:\\shared\\t" + std::to_string(t) + "_" + std::to_string(round);
        fs::File* file = nullptr;
        FileAction action{};
        if (vfs_.OpenFile(nullptr, path, FileDisposition::kCreate, kReadWrite, false, true,
                          &file, &action) != qel::X_STATUS_SUCCESS) {
          ++failures;
          // Creation handed back no file, so there is nothing to write or destroy in this round.
          continue;
        }
        // A second file on the same entry, closed after the deletion.
        fs::File* reader = nullptr;
        if (vfs_.OpenFile(nullptr, path, FileDisposition::kOpen, fs::File::kGenericRead, false,
                          true, &reader, &action) != qel::X_STATUS_SUCCESS) {
          ++failures;
        }
        std::size_t written = 0;
        const std::uint8_t byte = static_cast<std::uint8_t>(t);
        if (file->WriteSync({&byte, 1}, 0, &written) != qel::X_STATUS_SUCCESS) ++failures;
        file->Destroy();
        // The reader is still open here, so the deletion has to leave its entry usable until the
        // Destroy() below. Odd rounds skip the call and keep their file.
        if (round % 2 == 0 && !vfs_.DeletePath(path)) ++failures;
        if (reader) reader->Destroy();
        if (!vfs_.ResolvePath("game:\\shared\\keep.bin")) ++failures;
      }
    });
  }
  // Nothing may run in the folder while its children are counted, so all threads are joined first.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  fs::Entry* shared = vfs_.ResolvePath("game:\\shared");
  ASSERT_NE(shared, nullptr);
  // 6 threads times 20 rounds make 120 files; the even rounds delete half, and the remaining 60
  // plus keep.bin give 61.
  EXPECT_EQ(shared->children().size(), 1u + kThreads * kRounds / 2);
  std::size_t on_disk = 0;
  for (const auto& item : std::filesystem::directory_iterator(temp_ / "game" / "shared")) {
    (void)item;
    ++on_disk;
  }
  // Compares the tree with the host, so a deletion or creation that reached just one of them is
  // noticed.
  EXPECT_EQ(on_disk, shared->children().size());
}

}  // namespace
