// Directory enumeration and attribute queries by path, called as translated
// code calls them, over a writable scratch mount.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "file_export_fixture.h"
#include "qel/core/status.h"
#include "qel_test/guest_export_call.h"

namespace {

// Drives two path and directory queries through guest memory and compares the raw records field by
// field at fixed offsets. DirectoryQuery opens one directory with three known children, and its
// helper returns the status, the status block and the record address of each call. An open
// directory handle remembers its position and its last pattern, so the order of calls within a
// test is part of what is checked. FullAttributes keeps no such state: each query names a path and
// receives a new record. In both classes kUntouched marks memory that a refused call must leave
// alone.
constexpr std::uint32_t kDirectoryOpen = 0x21;  // directory file, synchronous

class DirectoryQuery : public qel::test::FileExportTest {
 protected:
  void SetUp() override {
    FileExportTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the entries would be made on a fixture that is half set up.
    if (HasFatalFailure()) return;
    MakeEntry("scratch:\\dir", {}, true);
    // The three files have sizes 5, 6 and 7, so a size identifies its file, and the order they are
    // made in is the child order the tests expect.
    MakeEntry("scratch:\\dir\\a.txt", "alpha");
    MakeEntry("scratch:\\dir\\b.dat", "bravo!");
    MakeEntry("scratch:\\dir\\c.txt", "charlie");
    directory_ = Open("scratch:\\dir", 1, kDirectoryOpen, kGenericRead);
  }

  // Holds the returned status beside the one in the status block, because some refusals return an
  // error and leave the block unwritten.
  struct Query {
    std::uint32_t status;
    std::uint32_t iosb_status;
    std::uint32_t iosb_information;
    std::uint32_t buffer;  // guest address of the record
  };
  // `pattern` null: no pattern string at all.
  Query QueryDirectory(std::uint32_t handle, const char* pattern, std::uint32_t length = 256,
                       bool restart = false) {
    // Every call gets its own status block and record, so the results of earlier calls stay
    // readable while the enumeration moves on.
    const std::uint32_t iosb = Alloc(8);
    // A length of 0 still gets a block of one byte, which keeps the address valid while the export
    // sees the length as given.
    const std::uint32_t buffer = Alloc(length == 0 ? 1 : length);
    const std::uint32_t pattern_address = pattern ? AnsiString(pattern) : 0;
    const std::uint32_t status = qel::test::CallGuestExport(
        memory(), "NtQueryDirectoryFile",
        {handle, 0, 0, 0, iosb, buffer, length, pattern_address, restart ? 1u : 0u});
    return {status, Read32(iosb), Read32(iosb + 4), buffer};
  }
  // The name's length is at offset 60 and its text starts at 64. The text is read by that length,
  // not up to a terminator.
  std::string RecordName(const Query& query) {
    return GuestText(query.buffer + 64, Read32(query.buffer + 60));
  }

  std::uint32_t directory_ = 0;
};

TEST_F(DirectoryQuery, BuffersBelowSeventyTwoBytesAreRefusedUntouched) {
  // 72 bytes are the 64 before the name plus 8 for the name itself; 71 is the largest length that
  // must fail.
  const Query query = QueryDirectory(directory_, "*", 71);
  EXPECT_EQ(query.status, qel::X_STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(query.iosb_status, kUntouched);
  EXPECT_EQ(query.iosb_information, kUntouched);
  EXPECT_EQ(Read32(query.buffer), kUntouched);
}

TEST_F(DirectoryQuery, APatternFindsTheMatchesInChildOrderThenNoMoreFiles) {
  const Query first = QueryDirectory(directory_, "*.txt");
  ASSERT_EQ(first.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(RecordName(first), "a.txt");
  EXPECT_EQ(Read32(first.buffer + 0), 0u);  // one entry per call
  EXPECT_EQ(Read32(first.buffer + 4), 1u);  // index among the children, plus 1
  EXPECT_EQ(Read64(first.buffer + 40), 5u);
  EXPECT_EQ(Read32(first.buffer + 56), 0x80u);
  EXPECT_EQ(Read64(first.buffer + 32), Read64(first.buffer + 24));
  // The buffer length, not the record's.
  EXPECT_EQ(first.iosb_status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(first.iosb_information, 256u);

  // A null pattern continues under "*.txt". The child b.dat is passed over but still counted, so
  // c.txt reports index 3 rather than 2.
  const Query second = QueryDirectory(directory_, nullptr);
  ASSERT_EQ(second.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(RecordName(second), "c.txt");
  EXPECT_EQ(Read32(second.buffer + 4), 3u);
  EXPECT_EQ(Read64(second.buffer + 40), 7u);

  const Query third = QueryDirectory(directory_, nullptr);
  // Running out after a match is NO_MORE_FILES, whereas a new pattern with no match at all is
  // NO_SUCH_FILE.
  EXPECT_EQ(third.status, qel::X_STATUS_NO_MORE_FILES);
  EXPECT_EQ(third.iosb_status, qel::X_STATUS_NO_MORE_FILES);
  EXPECT_EQ(third.iosb_information, 0u);
}

TEST_F(DirectoryQuery, AnEmptyPatternStringContinuesLikeNone) {
  ASSERT_EQ(QueryDirectory(directory_, "*.dat").status, qel::X_STATUS_SUCCESS);
  // b.dat is the single match for "*.dat", so continuing finds nothing more. Had the rule been
  // dropped, c.txt would come back with success.
  EXPECT_EQ(QueryDirectory(directory_, "").status, qel::X_STATUS_NO_MORE_FILES);
}

TEST_F(DirectoryQuery, ANonEmptyPatternStartsAgainEachTime) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Query query = QueryDirectory(directory_, "*.txt");
    ASSERT_EQ(query.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(RecordName(query), "a.txt");
  }
}

TEST_F(DirectoryQuery, RestartWithoutPatternBeginsAgainUnderTheLastRule) {
  ASSERT_EQ(QueryDirectory(directory_, "*.txt").status, qel::X_STATUS_SUCCESS);
  ASSERT_EQ(QueryDirectory(directory_, nullptr).status, qel::X_STATUS_SUCCESS);
  // The restart moves the position back to the first child but keeps "*.txt": the two calls give
  // a.txt and then c.txt, without b.dat between them.
  const Query restarted = QueryDirectory(directory_, nullptr, 256, true);
  ASSERT_EQ(restarted.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(RecordName(restarted), "a.txt");
  const Query next = QueryDirectory(directory_, nullptr);
  ASSERT_EQ(next.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(RecordName(next), "c.txt");
}

TEST_F(DirectoryQuery, WithoutAnyRuleEveryChildIsListed) {
  std::string names;
  // Any status other than success ends the loop, so an early error shows up as a shorter list of
  // names.
  for (Query query = QueryDirectory(directory_, nullptr); query.status == qel::X_STATUS_SUCCESS;
       query = QueryDirectory(directory_, nullptr)) {
    names += RecordName(query) + ";";
  }
  EXPECT_EQ(names, "a.txt;b.dat;c.txt;");
}

TEST_F(DirectoryQuery, PatternsFollowTheConsolesRule) {
  // Among these patterns, a star is accepted at the end or before a dot, and refused before
  // another character, as in "*a" and "*x.txt".
  struct Case {
    const char* pattern;
    bool valid;
  } cases[] = {
      {"*", true},       {"*.*", true},   {"?.txt", true},  {"a?c*", true},   {"*a", false},
      {"*x.txt", false}, {"a\"b", false}, {"a+b", false},   {"a,b", false},   {"a<b", false},
      {"a>b", false},    {"a|b", false},  {"a\x7F", false}, {"a\x01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Query query = QueryDirectory(directory_, c.pattern);
    if (c.valid) {
      // A valid pattern need not match: "a?c*" fits none of the three names. The test therefore
      // rules out just the invalid-parameter answer and checks that the status block agrees with
      // the returned status.
      EXPECT_NE(query.status, qel::X_STATUS_INVALID_PARAMETER);
      EXPECT_EQ(query.iosb_status, query.status);
    } else {
      EXPECT_EQ(query.status, qel::X_STATUS_INVALID_PARAMETER);
      // A malformed pattern is refused before the status block is written, unlike a valid one that
      // finds nothing.
      EXPECT_EQ(query.iosb_status, kUntouched);
    }
  }
}

TEST_F(DirectoryQuery, NoMatchForANewPatternIsNoSuchFile) {
  const Query query = QueryDirectory(directory_, "*.bin");
  EXPECT_EQ(query.status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(query.iosb_status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(query.iosb_information, 0u);
}

TEST_F(DirectoryQuery, ARecordThatDoesNotFitIsPassedOver) {
  MakeEntry("scratch:\\long", {}, true);
  MakeEntry("scratch:\\long\\twelve_bytes", "x");  // 12-byte name
  MakeEntry("scratch:\\long\\eight.ab", "y");      // 8-byte name: fits 72
  const std::uint32_t handle = Open("scratch:\\long", 1, kDirectoryOpen, kGenericRead);
  // The 12-byte name needs 64 + 12 = 76 bytes and does not fit 72. The call fails without trying
  // the next child, yet the position has moved on, so the following call returns eight.ab, which
  // needs exactly 64 + 8 = 72.
  const Query too_small = QueryDirectory(handle, "*", 72);
  EXPECT_EQ(too_small.status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(too_small.iosb_status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(Read32(too_small.buffer), kUntouched);
  const Query next = QueryDirectory(handle, nullptr, 72);
  ASSERT_EQ(next.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(RecordName(next), "eight.ab");
  EXPECT_EQ(next.iosb_information, 72u);
}

TEST_F(DirectoryQuery, APlainFileHasNoChildren) {
  const std::uint32_t file = Open("scratch:\\dir\\a.txt");
  EXPECT_EQ(QueryDirectory(file, "*").status, qel::X_STATUS_NO_SUCH_FILE);
  // Even with nothing to list, the status depends on the call: a given pattern yields NO_SUCH_FILE
  // and a continuing call NO_MORE_FILES.
  EXPECT_EQ(QueryDirectory(file, nullptr).status, qel::X_STATUS_NO_MORE_FILES);
}

TEST_F(DirectoryQuery, AHandleThatIsNoFileIsNoSuchFile) {
  const Query query = QueryDirectory(0x12345678, "*");
  EXPECT_EQ(query.status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(query.iosb_status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(query.iosb_information, 0u);
}

TEST_F(DirectoryQuery, NoRecordBufferIsRefusedWithoutAHostFault) {
  const std::uint32_t iosb = Alloc(8);
  // Calls the export directly because QueryDirectory supplies a buffer each time. The length of
  // 256 passes the size check, which leaves the null address as the reason for the refusal.
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtQueryDirectoryFile",
                                       {directory_, 0, 0, 0, iosb, 0, 256, AnsiString("*"), 0}),
            qel::X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Read32(iosb), kUntouched);
}

class FullAttributes : public qel::test::FileExportTest {
 protected:
  struct Result {
    std::uint32_t status;
    std::uint32_t record;
  };
  Result Query(std::string_view path) {
    // Offsets used below: times at 0, 8, 16 and 24, sizes at 32 and 40, attributes at 48. The
    // final four bytes of the 56 are not written.
    const std::uint32_t record = Alloc(56);
    const std::uint32_t status = qel::test::CallGuestExport(memory(), "NtQueryFullAttributesFile",
                                                            {ObjectAttributes(path), record});
    return {status, record};
  }
};

TEST_F(FullAttributes, ADirectoryReportsItsBitAndTheWriteTimeTwice) {
  MakeEntry("scratch:\\folder", {}, true);
  const Result result = Query("scratch:\\folder");
  ASSERT_EQ(result.status, qel::X_STATUS_SUCCESS);
  // Masks out the directory bit, so other attribute bits may be set as well.
  EXPECT_EQ(Read32(result.record + 48) & 0x10u, 0x10u);
  EXPECT_EQ(Read64(result.record + 24), Read64(result.record + 16));
  EXPECT_EQ(Read32(result.record + 52), kUntouched);
}

TEST_F(FullAttributes, AFileReportsItsSizesAndTimes) {
  MakeEntry("scratch:\\file.bin", std::string(1000, 'z'));
  const Result result = Query("scratch:\\file.bin");
  ASSERT_EQ(result.status, qel::X_STATUS_SUCCESS);
  qel::filesystem::Entry* entry = vfs()->ResolvePath("scratch:\\file.bin");
  ASSERT_NE(entry, nullptr);
  // The times are compared with the runtime's own entry for the file, so the test does not depend
  // on the host's clock or time resolution.
  EXPECT_EQ(Read64(result.record + 0), entry->create_timestamp());
  EXPECT_EQ(Read64(result.record + 8), entry->access_timestamp());
  EXPECT_EQ(Read64(result.record + 16), entry->write_timestamp());
  EXPECT_EQ(Read64(result.record + 24), entry->write_timestamp());
  // 1000 bytes need two sectors, 2 * 512 = 1024, while the next field keeps the exact size.
  EXPECT_EQ(Read64(result.record + 32), 1024u);  // whole 512-byte sectors
  EXPECT_EQ(Read64(result.record + 40), 1000u);
  EXPECT_EQ(Read32(result.record + 48), 0x80u);
}

TEST_F(FullAttributes, MissingAndInvalidPathsWriteNothing) {
  struct Case {
    const char* path;
    std::uint32_t status;
  } cases[] = {
      {"scratch:\\absent.txt", qel::X_STATUS_NO_SUCH_FILE},
      {"scratch:\\a*b", qel::X_STATUS_OBJECT_NAME_INVALID},
      {"scratch:\\a?b", qel::X_STATUS_OBJECT_NAME_INVALID},
      {"scratch:\\a|b", qel::X_STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result result = Query(c.path);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(Read32(result.record), kUntouched);
  }
}

TEST_F(FullAttributes, TheSizeIsCurrentAfterWrites) {
  MakeEntry("scratch:\\grow.bin", "1234");
  const std::uint32_t handle = Open("scratch:\\grow.bin");
  const std::uint32_t data = Alloc(100);
  const std::uint32_t iosb = Alloc(8);
  const std::uint32_t offset = Alloc(8);
  // Starts past the end of the 4-byte file: 50 + 100 written bytes make the size 150.
  Write64(offset, 50);
  ASSERT_EQ(qel::test::CallGuestExport(memory(), "NtWriteFile",
                                       {handle, 0, 0, 0, iosb, data, 100, offset}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read64(Query("scratch:\\grow.bin").record + 40), 150u);

  // Written behind the runtime's back: the query looks at the host file.
  {
    // The inner block closes the stream, and so flushes it, before the next query. Append mode
    // adds the 50 bytes at the end: 150 + 50 = 200.
    std::ofstream out(scratch_root() / "grow.bin", std::ios::binary | std::ios::app);
    out << std::string(50, 'q');
  }
  EXPECT_EQ(Read64(Query("scratch:\\grow.bin").record + 40), 200u);
}

TEST_F(FullAttributes, NoRecordIsRefusedWithoutAHostFault) {
  MakeEntry("scratch:\\x.bin", "x");
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtQueryFullAttributesFile",
                                       {ObjectAttributes("scratch:\\x.bin"), 0}),
            qel::X_STATUS_INVALID_PARAMETER);
}

}  // namespace
