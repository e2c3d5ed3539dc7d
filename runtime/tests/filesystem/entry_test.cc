/*
 * Exercises the entry tree logic that devices share: lookup, creation, deletion, renaming,
 * iteration and dumping, run against an in-memory device. Tests plant entries with Add, which
 * leaves the creates counter alone, then call the public operations and check both the tree and
 * the counters in stats(). The counters show whether a request got as far as the store or was
 * turned down before it. The refuse_* switches make the store itself say no, which tests that the
 * tree stays unchanged when the backing operation fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "memory_device.h"
#include "qel/core/string_buffer.h"
#include "qel/core/wildcard.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel_test/host.h"

namespace {

namespace fs = qel::filesystem;
using qel::test::MemoryDevice;
using qel::test::MemoryEntry;

constexpr std::uint32_t kDir = fs::kFileAttributeDirectory;
constexpr std::uint32_t kNormal = fs::kFileAttributeNormal;

// GoogleTest builds a new fixture for each test, so the tree starts with a bare root and the
// counters and refuse_* switches do not carry over from one test to the next.
class EntryTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies can use root()
  // without checking it.
  void SetUp() override { ASSERT_TRUE(device_.Initialize()); }

  MemoryEntry* root() { return device_.root(); }

  // The second argument is the read-only flag; EntryReadOnly below passes true and makes its own
  // device.
  MemoryDevice device_{"\\Device\\Memory", false};
};

// path() is relative to the device root and has no leading separator, while absolute_path() puts
// the mount path in front: "media\intro.bik" becomes "\Device\Memory\media\intro.bik".
TEST_F(EntryTest, PathsAndNamesFollowTheMountPath) {
  MemoryEntry* media = root()->Add("media", kDir);
  MemoryEntry* file = media->Add("intro.bik", kNormal);
  EXPECT_EQ(root()->absolute_path(), "\\Device\\Memory");
  EXPECT_EQ(root()->name(), "");
  EXPECT_EQ(media->path(), "media");
  EXPECT_EQ(file->path(), "media\\intro.bik");
  EXPECT_EQ(file->absolute_path(), "\\Device\\Memory\\media\\intro.bik");
  EXPECT_EQ(file->name(), "intro.bik");
  EXPECT_EQ(file->parent(), media);
  EXPECT_EQ(file->device(), &device_);
  EXPECT_FALSE(file->delete_on_close());
  file->set_delete_on_close(true);
  EXPECT_TRUE(file->delete_on_close());
}

// Names match when they differ in the case of A to Z alone. Other letters must match byte for
// byte, and a name that is not valid UTF-8 finds nothing instead of failing in some other way.
TEST_F(EntryTest, GetChildFoldsOnlyAsciiCase) {
  root()->Add("Default.XEX", kNormal);
  MemoryEntry* accented = root()->Add("\xC3\xA9t\xC3\xA9", kNormal);  // "été"
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"default.xex", true},
      {"DEFAULT.xex", true},
      {"default.xe", false},
      {"\xC3\xA9T\xC3\xA9", true},   // "éTé": only the ASCII letter differs
      {"\xC3\x89t\xC3\xA9", false},  // "Été": a non-ASCII letter in other case
      {"bad\xFF", false},            // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root()->GetChild(c.name) != nullptr, c.found);
  }
  // The loop above compares with null only, so this makes sure that the match is the accented
  // entry and not some other child.
  EXPECT_EQ(root()->GetChild("\xC3\xA9T\xC3\xA9"), accented);
}

// Empty components are dropped, so doubled, leading and trailing separators make no difference,
// and "/" counts as "\". A path with no components left, such as "" or "\", gives the entry the
// lookup started from.
TEST_F(EntryTest, ResolvePathIgnoresSeparatorSpelling) {
  MemoryEntry* file = root()->Add("a", kDir)->Add("b", kDir)->Add("c.bin", kNormal);
  for (const char* path : {"a\\b\\c.bin", "a\\\\b\\c.bin", "a/b/c.bin", "\\a\\b\\c.bin\\",
                           "A/B\\C.BIN"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(root()->ResolvePath(path), file);
  }
  EXPECT_EQ(root()->ResolvePath(""), root());
  EXPECT_EQ(root()->ResolvePath("\\"), root());
  // One missing component in the middle makes the whole lookup return null.
  EXPECT_EQ(root()->ResolvePath("a\\x\\c.bin"), nullptr);
  EXPECT_EQ(root()->ResolvePath("a\\..\\a"), nullptr);  // no entry is named ".."
}

TEST_F(EntryTest, CreateEntryRefusesExistingAndInvalidNames) {
  MemoryEntry* existing = root()->Add("Save.dat", kNormal);
  // The size is a marker: had the refused creation replaced the entry or reset it, the 7 would be
  // gone.
  existing->set_size(7);
  // "save.DAT" equals "Save.dat" under the ASCII folding that GetChild uses, so it counts as
  // taken.
  EXPECT_EQ(root()->CreateEntry("save.DAT", kNormal), nullptr);
  EXPECT_EQ(existing->size(), 7u);
  EXPECT_EQ(root()->children().size(), 1u);
  // Names with a separator are refused and not treated as paths, so CreateEntry makes direct
  // children and nothing deeper.
  for (const char* name : {"", ".", "..", "a\\b", "a/b", "bad\xFF"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root()->CreateEntry(name, kNormal), nullptr);
  }
  EXPECT_EQ(existing->CreateEntry("inside", kNormal), nullptr);  // not a directory
  // None of the refusals above reached the store, so the checks have to run before the device is
  // asked to create anything.
  EXPECT_EQ(device_.stats().creates, 0);

  fs::Entry* created = root()->CreateEntry("new.bin", kNormal);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->parent(), root());
  // New children go to the back of the list. IterateChildren resumes by index, so this order
  // matters to it.
  EXPECT_EQ(root()->children().back().get(), created);
  EXPECT_EQ(device_.stats().creates, 1);

  // Here the name is fine and the store refuses. The entry must not be linked into the tree in
  // that case, or lookups would find something that has no backing.
  device_.stats().refuse_create = true;
  EXPECT_EQ(root()->CreateEntry("refused.bin", kNormal), nullptr);
  EXPECT_EQ(root()->GetChild("refused.bin"), nullptr);
}

// Uses TEST and a device of its own because the fixture's device is writable. Add still works on a
// read-only device, which is how the file gets there.
TEST(EntryReadOnly, ChangesAreRefusedWithoutTouchingTheStore) {
  MemoryDevice device("\\Device\\Disc", true);
  ASSERT_TRUE(device.Initialize());
  MemoryEntry* file = device.root()->Add("a.bin", kNormal);
  EXPECT_TRUE(file->is_read_only());
  EXPECT_EQ(device.root()->CreateEntry("b.bin", kNormal), nullptr);
  // Starts at 0 so that the access-denied value compared below has to come from Delete.
  qel::X_STATUS status = 0;
  EXPECT_FALSE(device.root()->Delete(file, &status));
  EXPECT_EQ(status, qel::X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(file->Rename("game:\\c.bin"), qel::X_STATUS_ACCESS_DENIED);
  // All three counters at zero mean that the read-only check comes before any call to the store.
  EXPECT_EQ(device.stats().creates, 0);
  EXPECT_EQ(device.stats().deletes, 0);
  EXPECT_EQ(device.stats().renames, 0);
  EXPECT_EQ(device.root()->GetChild("a.bin"), file);
  EXPECT_EQ(file->name(), "a.bin");
}

// Delete accepts a direct child that has no children itself, and each refusal has its own status.
// A null child is reported as a name that was not found and is not dereferenced.
TEST_F(EntryTest, DeleteRemovesOnlyItsOwnEmptyChildren) {
  MemoryEntry* folder = root()->Add("folder", kDir);
  MemoryEntry* inner = folder->Add("inner.bin", kNormal);
  MemoryEntry* other = root()->Add("other.bin", kNormal);

  struct Case {
    const char* what;
    fs::Entry* parent;
    fs::Entry* child;
    qel::X_STATUS status;
  } refusals[] = {
      {"child of another directory", root(), inner, qel::X_STATUS_OBJECT_NAME_NOT_FOUND},
      {"folder that is not empty", root(), folder, qel::X_STATUS_DIRECTORY_NOT_EMPTY},
      {"no child", root(), nullptr, qel::X_STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    qel::X_STATUS status = 0;
    EXPECT_FALSE(c.parent->Delete(c.child, &status));
    EXPECT_EQ(status, c.status);
  }
  // The refusals were decided from the tree alone, without asking the store.
  EXPECT_EQ(device_.stats().deletes, 0);
  EXPECT_EQ(folder->GetChild("inner.bin"), inner);

  // Now the tree's checks pass and the store refuses, so the entry may be unlinked only after the
  // store has agreed.
  device_.stats().refuse_delete = true;
  qel::X_STATUS status = 0;
  EXPECT_FALSE(other->Delete(&status));
  EXPECT_EQ(status, qel::X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(root()->GetChild("other.bin"), other);  // a refused removal keeps the entry

  device_.stats().refuse_delete = false;
  // The inner file has to go first: the same folder was refused above while it still had this
  // child.
  EXPECT_TRUE(inner->Delete());
  EXPECT_TRUE(folder->children().empty());
  // status still holds the access-denied value from the refused removal, so this also shows that
  // success is written out.
  EXPECT_TRUE(root()->Delete(folder, &status));
  EXPECT_EQ(status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(root()->GetChild("folder"), nullptr);
  EXPECT_FALSE(root()->Delete());  // a root has no parent
}

// Deleting unlinks an entry at once, but its memory is kept while files are open on it. With two
// files open, the first Destroy must leave the entry usable and the second must free it.
TEST_F(EntryTest, DeletedEntryLivesUntilItsLastFileCloses) {
  MemoryEntry* file_entry = root()->Add("open.bin", kNormal);
  fs::File* first = nullptr;
  fs::File* second = nullptr;
  ASSERT_EQ(file_entry->Open(fs::File::kReadData, &first), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(file_entry->Open(fs::File::kReadData, &second), qel::X_STATUS_SUCCESS);
  // Compared as a difference, so entries destroyed earlier would not disturb the result.
  int destroyed_before = device_.stats().destroyed_entries;

  ASSERT_TRUE(file_entry->Delete());
  EXPECT_EQ(root()->GetChild("open.bin"), nullptr);
  EXPECT_EQ(device_.stats().destroyed_entries, destroyed_before);
  // Still a whole entry (a sanitizer build would catch a freed one), cut off
  // from the tree.
  EXPECT_EQ(first->entry()->name(), "open.bin");
  // With the parent cleared, Delete and Rename have no tree to work on and must fail without
  // following a null pointer.
  EXPECT_EQ(first->entry()->parent(), nullptr);
  EXPECT_FALSE(first->entry()->Delete());
  EXPECT_NE(first->entry()->Rename("game:\\moved.bin"), qel::X_STATUS_SUCCESS);

  first->Destroy();
  EXPECT_EQ(device_.stats().destroyed_entries, destroyed_before);
  // The absolute path is still the one from before the deletion, although the entry no longer has
  // a parent to build it from.
  EXPECT_EQ(second->entry()->absolute_path(), "\\Device\\Memory\\open.bin");
  second->Destroy();
  // The last close destroyed the entry, so file_entry and the pointers the files returned must not
  // be used from here on.
  EXPECT_EQ(device_.stats().destroyed_entries, destroyed_before + 1);
}

// The index is the place to resume: one past the last match. "a.xex" at 0 leaves 1; the next call
// skips "b.dat" at 1, matches "c.XEX" at 2 in the other case and leaves 3.
TEST_F(EntryTest, IterateChildrenMatchesAndStopsAtTheEnd) {
  root()->Add("a.xex", kNormal);
  root()->Add("b.dat", kNormal);
  root()->Add("c.XEX", kNormal);
  fs::WildcardEngine engine;
  engine.SetRule("*.xex");
  std::size_t index = 0;
  fs::Entry* first = root()->IterateChildren(engine, &index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), "a.xex");
  EXPECT_EQ(index, 1u);
  fs::Entry* second = root()->IterateChildren(engine, &index);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name(), "c.XEX");
  EXPECT_EQ(index, 3u);
  // Once the end is reached, further calls return null and leave the index at 3, so a caller may
  // ask again without running past the list.
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(root()->IterateChildren(engine, &index), nullptr);
    EXPECT_EQ(index, 3u);
  }
}

// The root is at depth 0 with an empty name, hence the bare newline; "a" at depth 1 gets two
// spaces and "b" at depth 2 gets four.
TEST_F(EntryTest, DumpIndentsEachLevelByTwo) {
  root()->Add("a", kDir)->Add("b", kNormal);
  qel::string::StringBuffer buffer;
  device_.Dump(&buffer);
  EXPECT_EQ(buffer.to_string(), "\n  a\n    b\n");  // the root's name is empty
}

TEST_F(EntryTest, RenameMovesTheEntryUnderItsNewParent) {
  MemoryEntry* from = root()->Add("from", kDir);
  MemoryEntry* to = root()->Add("to", kDir);
  MemoryEntry* folder = from->Add("folder", kDir);
  MemoryEntry* inner = folder->Add("inner.bin", kNormal);

  // The part up to the colon is not matched against the mount path "\Device\Memory"; what follows
  // is resolved from the root of the entry's own device.
  ASSERT_EQ(folder->Rename("game:\\to\\renamed"), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(device_.stats().renames, 1);
  EXPECT_EQ(folder->parent(), to);
  EXPECT_EQ(to->GetChild("renamed"), folder);
  EXPECT_EQ(from->GetChild("folder"), nullptr);
  EXPECT_TRUE(from->children().empty());
  EXPECT_EQ(folder->name(), "renamed");
  EXPECT_EQ(folder->path(), "to\\renamed");
  EXPECT_EQ(folder->absolute_path(), "\\Device\\Memory\\to\\renamed");
  // Descendants follow.
  EXPECT_EQ(inner->path(), "to\\renamed\\inner.bin");
  EXPECT_EQ(inner->absolute_path(), "\\Device\\Memory\\to\\renamed\\inner.bin");
  // Walks down from the root, so the child links are checked as well as the stored paths.
  EXPECT_EQ(device_.ResolvePath("\\to\\renamed\\inner.bin"), inner);
}

TEST_F(EntryTest, RefusedRenameLeavesTheTreeAlone) {
  MemoryEntry* folder = root()->Add("folder", kDir);
  MemoryEntry* inner = folder->Add("sub", kDir);
  MemoryEntry* file = root()->Add("file.bin", kNormal);
  root()->Add("taken.bin", kNormal);

  // "TAKEN.bin" collides because names fold ASCII case, and "folder\sub\folder" would hang the
  // folder below its own child and cut both off from the root. Dot components give an invalid
  // name, not a missing parent, so names are judged before the parent is looked up.
  struct Case {
    const char* what;
    fs::Entry* entry;
    std::filesystem::path new_path;
    qel::X_STATUS status;
  } cases[] = {
      {"missing new parent", file, "game:\\nowhere\\file.bin", qel::X_STATUS_OBJECT_PATH_NOT_FOUND},
      {"parent is a file", folder, "game:\\file.bin\\x", qel::X_STATUS_OBJECT_PATH_NOT_FOUND},
      {"name taken", file, "game:\\TAKEN.bin", qel::X_STATUS_OBJECT_NAME_COLLISION},
      {"into itself", folder, "game:\\folder\\sub\\folder", qel::X_STATUS_ACCESS_DENIED},
      {"dot-dot component", file, "game:\\folder\\..\\x.bin", qel::X_STATUS_OBJECT_NAME_INVALID},
      {"dot component", file, "game:\\.\\x.bin", qel::X_STATUS_OBJECT_NAME_INVALID},
      {"device part only", file, "game:", qel::X_STATUS_OBJECT_NAME_INVALID},
      {"root", root(), "game:\\x", qel::X_STATUS_ACCESS_DENIED},
      {"not UTF-8", file, qel::test::PathThatIsNotUtf8("game:\\bad"),
       qel::X_STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.entry->Rename(c.new_path), c.status);
  }
  // Every case above was turned down before the store was asked, so nothing on the device needs
  // undoing.
  EXPECT_EQ(device_.stats().renames, 0);

  device_.stats().refuse_rename = true;
  EXPECT_EQ(file->Rename("game:\\folder\\file.bin"), qel::X_STATUS_ACCESS_DENIED);
  // The counter includes attempts that the store refuses. The tree must change after the store has
  // agreed, or the entry would sit under a parent the store knows nothing of.
  EXPECT_EQ(device_.stats().renames, 1);
  EXPECT_EQ(file->parent(), root());
  EXPECT_EQ(file->path(), "file.bin");
  EXPECT_EQ(folder->GetChild("file.bin"), nullptr);
  EXPECT_EQ(inner->path(), "folder\\sub");
}

TEST_F(EntryTest, BaseDefaultsReportFailure) {
  // Overrides just Open, so the calls below reach the base class versions. A null parent and an
  // empty name make it look like a root.
  class PlainEntry final : public fs::Entry {
   public:
    explicit PlainEntry(fs::Device* device) : Entry(device, nullptr, "") {}
    qel::X_STATUS Open(std::uint32_t, fs::File**) override { return qel::X_STATUS_UNSUCCESSFUL; }
  } entry(&device_);
  EXPECT_FALSE(entry.SetAttributes(1));
  EXPECT_FALSE(entry.SetCreateTimestamp(1));
  EXPECT_FALSE(entry.SetAccessTimestamp(1));
  EXPECT_FALSE(entry.SetWriteTimestamp(1));
  EXPECT_FALSE(entry.Truncate());
  EXPECT_FALSE(entry.can_map());
  EXPECT_EQ(entry.OpenMapped(qel::memory::MappedMemory::Mode::kRead, 0, 0), nullptr);

  // The file has no entry, so the base versions of these calls have to answer without using one.
  qel::test::MemoryFile file(fs::File::kReadData, nullptr);
  std::uint8_t byte = 0;
  std::size_t count = 0;
  EXPECT_EQ(file.ReadAsync({&byte, 1}, 0, &count), qel::X_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(file.WriteAsync({&byte, 1}, 0, &count), qel::X_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(file.SetLength(0), qel::X_STATUS_NOT_IMPLEMENTED);
}

}  // namespace
