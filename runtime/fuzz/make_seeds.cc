// Writes the seed corpus of every fuzz target: valid inputs of each reader,
// built with the test-support builders (title data, executable images,
// content packages, disc images) or the runtime's own writer (the
// configuration file), plus a few hand-written texts, so that fuzzing starts
// from inputs that reach deep into each reader.
//
// Usage: qel_fuzz_seeds <corpus folder>
// Replaces the files named "seed-*" in <corpus folder>/<target>/ and leaves
// every other file (the inputs of past findings) alone. The ELF seeds need
// the PowerPC cross binutils; without them the committed ones stay.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "dxbc_translator_input.h"
#include "gpu_frame_input.h"
#include "guest_printf_input.h"
#include "pm4_input.h"
#include "shader_interpreter_input.h"
#include "spirv_translator_input.h"
#include "vulkan_storage_input.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/ucode.h"
#include "qel_test/gdfx_builder.h"
#include "qel_test/guest_memory.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/ppc_elf_builder.h"
#include "qel_test/sparse_file.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/svod_package_builder.h"
#include "qel_test/temp_dir.h"
#include "qel_test/texture_fetch_builder.h"
#include "qel_test/title_data_builder.h"
#include "qel_test/triangle_frame.h"
#include "qel_test/translation_workload.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/pipeline_storage_builder.h"
#include "qel_test/xex_builder.h"
#include "qel_test/xma_stream_writer.h"
#include "sparse_input.h"
#include "xex_patch_base.h"

namespace {

namespace stdfs = std::filesystem;
using qel::test::GameInfoBuilder;
using qel::test::SparseFile;
using qel::test::XdbfBuilder;
using qel::test::XexBuilder;
namespace lzx = qel::test::lzx;

using Bytes = std::vector<std::uint8_t>;

// The optional-header keys the seeds use (the reader's own enumeration is
// internal to the runtime).
constexpr std::uint32_t kKeyResources = 0x000002FF;
// The keys used here fall into two kinds. Entry point, image base and stack size go in with
// AddValue as one word, while the others go in with AddRecord and hold their data in a block of
// the header.
constexpr std::uint32_t kKeyPatchDescriptor = 0x000005FF;
constexpr std::uint32_t kKeyEntryPoint = 0x00010100;
constexpr std::uint32_t kKeyImageBase = 0x00010201;
constexpr std::uint32_t kKeyImportDirectory = 0x000103FF;
// The low byte of a fixed-size record's key is its length in words: 4 here for the 16-byte record
// that WriteXexSeeds builds, and 6 in kKeyExecutionRecord for its 24 bytes. The keys ending in FF
// go with records that carry their own length.
constexpr std::uint32_t kKeyTlsRecord = 0x00020104;
constexpr std::uint32_t kKeyStackSize = 0x00020200;
constexpr std::uint32_t kKeyExecutionRecord = 0x00040006;
// The ASCII letters "XEX1" read as a big-endian word.
constexpr std::uint32_t kMagicXex1 = 0x58455831;

// Sparse inputs (sparse_input.h) of built files: file 0 first, then each
// extra file in order.
Bytes Sparse(const std::vector<const SparseFile*>& files) {
  // The place of a file in the list becomes its number in the input, so callers must put the
  // package or image first and its data files after it in order. The number is stored as one byte,
  // which leaves room for 256 files.
  Bytes out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SparseFile& file = *files[i];
    // The encoder gets the size and a callback that reads a range on request, so a disc image with
    // a partition at 0x2080000 need not be laid out in one buffer first.
    qel::fuzz::EncodeSparseFile(out, static_cast<std::uint8_t>(i), file.size(),
                                [&file](std::uint64_t offset, std::span<std::uint8_t> bytes) {
                                  file.Read(offset, bytes);
                                });
  }
  return out;
}

// File contents of `size` bytes that are mostly zero (and so cost the seed
// little), with a mark at the start and in every 4096-byte block.
std::string MarkedContents(std::size_t size, char mark) {
  // For 0x1800 bytes and 'L' the marks land at 0, 0x1000 and 0x17FF. The test on the size keeps
  // size - 1 from wrapping round for empty contents, and a single byte already has its mark from
  // the loop.
  std::string contents(size, '\0');
  for (std::size_t at = 0; at < size; at += 0x1000) contents[at] = mark;
  if (size > 1) contents[size - 1] = mark;
  return contents;
}

// Copies by length, so zero bytes inside the text are kept and no terminator is added. The
// file-system scripts and the symbol map options depend on this.
Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes the seeds of one target at a time. Begin picks the folder and Write puts files there, so
// Begin has to come first: with folder_ still empty, a seed would land in the current directory. A
// failed write does not stop the run. It clears ok_, which is not set again, and main turns that
// into the exit code.
class CorpusWriter {
 public:
  explicit CorpusWriter(stdfs::path root) : root_(std::move(root)) {}

  // Starts a target's folder: creates it and removes its old seeds.
  void Begin(std::string_view target) {
    // The folder chosen here stays in force for each Write up to the next Begin.
    folder_ = root_ / target;
    std::error_code error;
    stdfs::create_directories(folder_, error);
    // With an error code the iterator does not throw when the folder cannot be opened, and the
    // loop simply runs zero times. A folder that could not be created shows up later, when Write
    // fails to open its file.
    for (const auto& entry : stdfs::directory_iterator(folder_, error)) {
      // rfind with position 0 can match at the start alone, so this is a prefix test. The prefix
      // must stay the same as the one Write adds, or seeds that have since been renamed or dropped
      // would stay in the folder.
      if (entry.path().filename().string().rfind("seed-", 0) == 0) stdfs::remove(entry.path());
    }
  }

  void Write(std::string_view name, const Bytes& bytes) {
    stdfs::path path = folder_ / ("seed-" + std::string(name));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and the write then does nothing, so one
    // test after the write catches both cases.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ok_ = false;
    }
  }

  bool ok() const { return ok_; }

 private:
  stdfs::path root_;
  stdfs::path folder_;
  bool ok_ = true;
};

void WriteXdbfSeeds(CorpusWriter& corpus) {
  corpus.Begin("xdbf_fuzzer");
  // The numbers refer to one another: the first achievement uses strings 1, 2 and 3 of the tables
  // and image 0x10, which AddBlock supplies. Table 3 holds just the title and string 1, so looking
  // up strings 2 to 4 in that language finds nothing there. Spare entries and free slots add the
  // unused parts of the tables.
  XdbfBuilder full;
  full.AddTitleSettings(1)
      .AddStringTable(1, {{0x8000, "Sorvane"},
                          {1, "First Steps"},
                          {2, "Finish the first level"},
                          {3, "Keep going"},
                          {4, "Explorer"}})
      .AddStringTable(3, {{0x8000, "Sorvane (DE)"}, {1, "Erste Schritte"}})
      .AddAchievements({{1, 1, 2, 3, 0x10, 10, 0x00010003}, {2, 4, 2, 3, 0x11, 25, 0}})
      .AddIcon({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0})
      .AddBlock(XdbfBuilder::kSectionImage, 0x10, {1, 2, 3, 4})
      .set_spare_entry_slots(2)
      .set_free_slots(1);
  corpus.Write("full.xdbf", full.Build());

  // The title settings name language 3 here, so the default title comes from the second table, not
  // from the first as in the full file.
  XdbfBuilder german_default;
  german_default.AddTitleSettings(3)
      .AddStringTable(1, {{0x8000, "Title"}})
      .AddStringTable(3, {{0x8000, "Titel"}});
  corpus.Write("german-default.xdbf", german_default.Build());

  // Has a string table but no title settings, so a reader finds a title without being told the
  // default language.
  XdbfBuilder title_only;
  title_only.AddStringTable(1, {{0x8000, "Title"}});
  corpus.Write("title-only.xdbf", title_only.Build());

  // A file with no entries, which covers the header and the empty tables alone.
  corpus.Write("empty.xdbf", XdbfBuilder().Build());
}

void WriteGameInfoSeeds(CorpusWriter& corpus) {
  corpus.Begin("game_info_fuzzer");
  corpus.Write("standard.bin", GameInfoBuilder()
                                   .AddComm(0x4D5307E6)
                                   .AddTitl(FromText("Sorvane"))
                                   .AddExec("4D5307E6", "default.xex", "Release build")
                                   .Build());
  // The same three parts in another order, with empty strings in the EXEC part and a TITL part
  // without contents, so that a reader cannot count on COMM coming first.
  corpus.Write("exec-first.bin", GameInfoBuilder()
                                     .AddExec("", "sorvane.xex", "")
                                     .AddComm(0x4D5307E6, 8)
                                     .AddTitl()
                                     .Build());
  // Strings of 32, 42 and 64 characters fill the EXEC fields far beyond the short texts of the
  // other seeds, and the title is four raw byte values instead of letters.
  corpus.Write("exec-length.bin",
               GameInfoBuilder()
                   .AddTitl({0, 1, 2, 3})
                   .AddExec(std::string(32, 'V'), std::string(42, 'M'), std::string(64, 'B'), 0)
                   .AddComm(0x12345678)
                   .Build());
}

// Scripts of the file-system target (see vfs_path_fuzzer.cc for the
// operations and the folders they meet).
void WriteVfsSeeds(CorpusWriter& corpus) {
  using namespace std::string_view_literals;
  // Each line is one operation: a letter, for some letters raw option bytes, then a path. A tab
  // separates two paths where the operation takes two.
  corpus.Begin("vfs_path_fuzzer");
  // Each entry gets a newline, so an entry must not contain one itself. Taking string views with
  // the sv suffix matters: an entry such as "O\x00\x10..." has a zero byte in second place and
  // would end after the "O" if it were passed as a C string.
  auto script = [](std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
      text += line;
      text += '\n';
    }
    return FromText(text);
  };
  // The first lines name paths by drive, device path, either slash and different letter case. The
  // later ones climb above the root with ".." or pass through links, including one that loops and
  // one that dangles.
  corpus.Write("resolve.txt", script({
                                  "Rgame:\\default.xex"sv,
                                  "Rd:\\media\\Sub Dir\\level.bin"sv,
                                  "R\\Device\\Harddisk0\\Partition1\\MEDIA\\title.xdbf"sv,
                                  "Rgame:/media/./Sub Dir/../title.xdbf"sv,
                                  "Rgame:\\media\\..\\..\\..\\outside\\secret.txt"sv,
                                  "Rgame:\\outside_link\\secret.txt"sv,
                                  "Rgame:\\secret_link"sv,
                                  "Rgame:\\inside_link\\title.xdbf"sv,
                                  "Rgame:\\loop_link\\loop_link\\default.xex"sv,
                                  "Rgame:\\dangling_link"sv,
                                  "Rcache:\\escape\\secret.txt"sv,
                              }));
  // Some literals are split after the option bytes because a hex escape takes in as many hex
  // digits as follow: "\x12cache" would read the "ca" as part of the number. "\x08game" needs no
  // split, since "g" is not a hex digit.
  corpus.Write("open.txt", script({
                               "O\x01\x08game:\\default.xex"sv,
                               "O\x03\x10game:\\media\\new.bin"sv,
                               "O\x05\x12" "cache:\\save\\slot1.sav"sv,
                               "O\x00\x10" "cache:\\save\\slot0.sav"sv,
                               "O\x04\x02" "cache:\\save\\slot0.sav"sv,
                               "O\x02\x40" "cache:\\folder"sv,
                               "O\x01\x80game:\\media"sv,
                               "r\x01\x08game:\\media\tSub Dir\\level.bin"sv,
                               "r\x02\x10" "cache:\\save\tslot2.sav"sv,
                               "r\x02\x10" "cache:\\save\t..\\..\\outside\\planted.txt"sv,
                           }));
  // The lines build on one another, so their order is part of the seed. The second names a file in
  // the folder of the first, the third names that file together with save\moved.txt, and the sixth
  // names moved.txt again. The fifth gives a folder and a path inside that same folder.
  corpus.Write("create.txt", script({
                                 "C\x01" "cache:\\a\\b\\c"sv,
                                 "C\x00" "cache:\\a\\b\\c\\file.txt"sv,
                                 "Mcache:\\a\\b\\c\\file.txt\tcache:\\save\\moved.txt"sv,
                                 "Mcache:\\save\\slot0.sav\tcache:\\..\\outside\\taken.sav"sv,
                                 "Mcache:\\a\tcache:\\a\\b\\inside"sv,
                                 "Dcache:\\save\\moved.txt"sv,
                                 "Dcache:\\a"sv,
                                 "C\x00" "cache:\\escape\\planted.txt"sv,
                                 "C\x00game:\\new.txt"sv,
                                 "Dgame:\\default.xex"sv,
                             }));
  // The same "Rsave:" line stands before and after "USAVE:", which names the link in capitals, so
  // both states of the link are looked up. "loop:" is defined through itself, and "up:" points
  // above the root of game.
  corpus.Write("links.txt", script({
                                "Lsave:\tcache:\\save"sv,
                                "Rsave:\\slot0.sav"sv,
                                "Lloop:\tloop:\\again"sv,
                                "Rloop:\\x"sv,
                                "Fsave:\\slot0.sav"sv,
                                "USAVE:"sv,
                                "Rsave:\\slot0.sav"sv,
                                "Lup:\tgame:\\..\\.."sv,
                                "Rup:\\outside\\secret.txt"sv,
                            }));
}

void WriteConfigSeeds(CorpusWriter& corpus) {
  corpus.Begin("config_fuzzer");
  // Every setting of the runtime, as the program's own writer saves it.
  {
    // The writer works on files, so the settings go through a temporary folder and are read back
    // as text. This way the seed follows the settings the program registers, with no list to keep
    // up here.
    qel::test::TempDir dir;
    stdfs::path path = dir / "all.toml";
    std::vector<std::string> names = qel::cvar::ListFlags();
    // The views point into the strings of names, which therefore has to live until
    // SaveConfigValues has returned.
    std::vector<std::string_view> views(names.begin(), names.end());
    qel::cvar::SaveConfigValues(path.string(), views);
    std::string text = qel::test::TempDir::ReadFile(path);
    corpus.Write("all-settings.toml", FromText(text));
  }
  // Levels come both as quoted names and as a plain number, and the [log] table has a value of its
  // own as well as the subtable of levels.
  corpus.Write("log-levels.toml", FromText("log_level = \"debug\"\n"
                                           "[log]\n"
                                           "noisy = true\n"
                                           "[log.levels]\n"
                                           "gpu = \"trace\"\n"
                                           "fs = \"warn\"\n"
                                           "core = 3\n"));
  corpus.Write("syntax.toml",
               FromText("# comment\n"
                        "plain = \"text with \\\"escapes\\\" \\u00e9 \\t\"\n"
                        "literal = 'C:\\path'\n"
                        "multi = \"\"\"\nline one\nline two\"\"\"\n"
                        "multi_literal = '''\nraw \\n'''\n"
                        "hex = 0xDEAD_beef\n"
                        "octal = 0o755\n"
                        "binary = 0b1101\n"
                        "negative = -9223372036854775808\n"
                        "float = 6.02e23\n"
                        "special = [inf, -inf, nan]\n"
                        "when = 1979-05-27T07:32:00-08:00\n"
                        "day = 1979-05-27\n"
                        "inline = { x = 1, y = { z = \"deep\" } }\n"
                        "dotted.key.name = true\n"
                        "\"quoted key\" = 1\n"
                        "[table]\n"
                        "sub = 2\n"
                        "[[array_of_tables]]\n"
                        "n = 1\n"
                        "[[array_of_tables]]\n"
                        "n = 2\n"));
}

// Images of a page or two: stored, in basic blocks and as LZX block chains,
// with the records the loader reads from the header.
void WriteXexSeeds(CorpusWriter& corpus) {
  corpus.Begin("xex_fuzzer");
  // One 0x1000-byte image serves the plain, stored LZX, records and XEX1 seeds, so these differ in
  // their headers and packing and not in their contents.
  const Bytes image = qel::test::MakePeImage(0x1000);
  corpus.Write("plain.xex", XexBuilder()
                                .AddValue(kKeyEntryPoint, 0x82000100)
                                .AddValue(kKeyStackSize, 0x40000)
                                .add_page_run(1, 1)
                                .SetPlainBody(image)
                                .Build()
                                .bytes);

  // A mostly-zero image in blocks whose zero parts the file leaves out.
  Bytes sparse_image = qel::test::MakePeImage(0x400);
  // The first block has 0x400 stored bytes followed by 0xC00 zero bytes, 0x1000 in all, so the
  // second starts on a 0x1000 boundary of the image. The second has 0x40 stored bytes and no zero
  // part.
  std::vector<qel::test::XexBasicBlock> blocks = {{sparse_image, 0xC00}, {Bytes(0x40, 0x11), 0}};
  corpus.Write(
      "basic.xex",
      XexBuilder().add_page_run(1, 1).add_page_run(1, 2).SetBasicBody(blocks).Build().bytes);

  // Compresses to little: the first 0x200 bytes are literals, and 14 matches of 0x100 bytes, each
  // reaching back 0x200, repeat them up to 0x1000. The image thus starts with a real header while
  // nearly all of it comes from the match path of the decoder. A match length of 256 stays below
  // 257, the longest plain LZX match.
  Bytes header_part(image.begin(), image.begin() + 0x200);
  std::vector<lzx::Token> tokens = lzx::Literals(header_part);
  for (std::uint32_t at = 0x200; at < 0x1000; at += 0x100) {
    tokens.push_back(lzx::Match(0x200, 0x100));
  }
  corpus.Write("lzx-verbatim.xex", XexBuilder()
                                       .add_page_run(1, 1)
                                       .SetLzxBody(lzx::EncodeVerbatim(tokens), 0x8000, 0x200, 2)
                                       .Build()
                                       .bytes);
  // Stored blocks take the other path through the decoder: the whole image is carried as it is,
  // with no matches.
  corpus.Write("lzx-stored.xex",
               XexBuilder()
                   .add_page_run(1, 1)
                   .SetLzxBody(lzx::EncodeUncompressed(image, 0x600), 0x18000, 0x400, 1)
                   .Build()
                   .bytes);

  // Every record reader: imports, resources, thread-local storage, the
  // execution record, an image base apart from the load address.
  qel::test::XexImportDirectory imports;
  // The libraries start with 0 and 1, the positions of the two names. The first has three table
  // entries with a zero between two addresses, the second has a single one.
  imports.names = {"xboxkrnl.exe", "xam.xex"};
  imports.libraries.push_back({0, 0x11, 0x20000000, 0x10000000, {0x82000000, 0, 0x82000010}});
  imports.libraries.push_back({1, 0x22, 3, 2, {0x82000020}});
  // The first word is the record's length: 4 bytes for itself plus two entries of 16 bytes make
  // 36. An entry is an 8-byte name, an address and a size. The buffer has 40 bytes, so 4 zero
  // bytes lie past the stated length.
  Bytes resources(40, 0);
  qel::test::PutBe32(resources, 0, 36);
  std::memcpy(resources.data() + 4, "4D5307E6", 8);
  qel::test::PutBe32(resources, 12, 0x82800000);
  qel::test::PutBe32(resources, 16, 0x2000);
  // The second entry's name is shorter than its 8-byte field, so the rest stays zero, as do its
  // address and size.
  std::memcpy(resources.data() + 20, "abc", 3);
  Bytes tls(16, 0);
  qel::test::PutBe32(tls, 0, 64);
  qel::test::PutBe32(tls, 4, 0x82100000);
  qel::test::PutBe32(tls, 8, 0x200);
  Bytes execution(24, 0);
  // The title number, the same one that the first resource entry spells as hex text. The other
  // words of the execution record stay zero.
  qel::test::PutBe32(execution, 12, 0x4D5307E6);
  corpus.Write("records.xex",
               XexBuilder()
                   .AddValue(kKeyImageBase, 0x82010000)
                   .AddRecord(kKeyImportDirectory, qel::test::EncodeImportDirectory(imports))
                   .AddRecord(kKeyResources, resources)
                   .AddRecord(kKeyTlsRecord, tls)
                   .AddRecord(kKeyExecutionRecord, execution)
                   .set_load_address(0x82010000)
                   .add_page_run(1, 1)
                   .SetPlainBody(image)
                   .Build()
                   .bytes);

  corpus.Write("xex1.xex", XexBuilder()
                               .set_magic(kMagicXex1)
                               .set_load_address(0x82000000)
                               .add_page_run(1, 1)
                               .SetPlainBody(image)
                               .Build()
                               .bytes);
}

// Title updates of the target's base image: header and image deltas of
// every kind, a growing image, a moved image.
void WriteXexPatchSeeds(CorpusWriter& corpus) {
  corpus.Begin("xex_patch_fuzzer");
  // The base comes from the function shared with the fuzz target, and the offsets, sizes and
  // digest below are worked out from it. A change to the base therefore carries over to the seeds
  // the next time they are written.
  const qel::test::XexFile base = qel::fuzz::BuildPatchBase();
  const std::uint32_t identity = base.security_offset + 8;
  const std::uint32_t first_page_run = base.security_offset + 0x184;

  // Returns a descriptor that fits the base image as it stands. Each seed starts from a fresh one
  // and changes just the fields it is about.
  auto descriptor = [&] {
    qel::test::XexPatchDescriptor d;
    d.new_version = 0x08000765;
    d.base_version = 0x04000321;
    // Digest of the 256 bytes at offset 8 of the security part, which ties the patch to this very
    // base. It has to be taken from the built file, since other bytes would name another base.
    d.base_identity_digest = qel::test::Sha1Of(
        std::span<const std::uint8_t>(base.bytes).subspan(identity, 256));
    d.patched_header_size = base.header_size;
    d.image_source_size = qel::fuzz::kPatchBaseImageSize;
    return d;
  };
  // Builds a header delta that replaces bytes in place, as both offsets are the same. The new
  // bytes are stored without compression, and their count must fit 16 bits.
  auto header_write = [](std::uint32_t offset, const Bytes& bytes) {
    return qel::test::DeltaLzx(offset, offset, static_cast<std::uint16_t>(bytes.size()),
                               lzx::EncodeUncompressed(bytes));
  };
  // Wraps a descriptor and its blocks of delta records into a complete patch file. The module
  // flags and the descriptor record are what set it apart from the images written by
  // WriteXexSeeds.
  auto patch = [](const qel::test::XexPatchDescriptor& d, std::vector<Bytes> blocks) {
    return XexBuilder()
        .set_module_flags(0x10)
        .AddRecord(kKeyPatchDescriptor, qel::test::EncodePatchDescriptor(d))
        .SetPatchBody(std::move(blocks), 0x8000, 3)
        .Build()
        .bytes;
  };
  auto records = [](std::vector<qel::test::XexDeltaRecord> list) {
    return qel::test::EncodeDeltaRecords(list);
  };

  {
    qel::test::XexPatchDescriptor d = descriptor();
    // Offset 28 is the value of the first optional header: the file header takes 24 bytes, and
    // each entry after it is a key word and then a value word. The four bytes make that value
    // 0x82000200.
    d.header_delta = header_write(24 + 4, Bytes{0x82, 0x00, 0x02, 0x00});
    std::vector<lzx::Token> tokens = lzx::Literals(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    // The match starts at output position 8 and reaches back 40 bytes, which is 32 before the
    // start of the output. It thus draws on the 32 old bytes that the record is based on and not
    // on the new literals. Its 24 bytes and the 8 literals add up to the 32 given in the record.
    tokens.push_back(lzx::Match(8 + 32, 24));
    // Two blocks, so the chain is followed past its first link. In the second, the ranges at
    // 0x2400 and 0x2410 are 0x40 long and overlap by 0x30, which makes the direction of the copy
    // matter. An explicit end record closes the list.
    corpus.Write("deltas.xex",
                 patch(d, {records({qel::test::DeltaCopy(0x100, 0x2000, 0x80),
                                    qel::test::DeltaZero(0x2100, 0x40),
                                    qel::test::DeltaLzx(0x1000, 0x1800, 32,
                                                        lzx::EncodeVerbatim(tokens))}),
                           records({qel::test::DeltaCopy(0x2400, 0x2410, 0x40),
                                    qel::test::DeltaEnd()})}));
  }
  {
    // The data page run grows from one page to three.
    qel::test::XexPatchDescriptor d = descriptor();
    // A page run takes 24 bytes, so this is the word of the second run. In 0x32 the upper digit is
    // the new page count, 3, and the lower digit, 2, is the kind of the run.
    d.header_delta = header_write(first_page_run + 24, Bytes{0, 0, 0, 0x32});
    corpus.Write("grow.xex", patch(d, {records({qel::test::DeltaZero(0x4000, 0x100)})}));
  }
  {
    // A header that moves and grows, and an image that moves down.
    qel::test::XexPatchDescriptor d = descriptor();
    d.patched_header_size = base.header_size + 0x100;
    d.header_source_offset = 24;
    d.header_source_size = 16;
    d.header_target_offset = 24;
    // Takes 0x800 bytes at 0x1000 and puts them at 0x400, so the target ends at 0xC00, below the
    // start of the source. The header meanwhile grows by 0x100 bytes.
    d.image_source_offset = 0x1000;
    d.image_source_size = 0x800;
    d.image_target_offset = 0x400;
    corpus.Write("move.xex", patch(d, {records({qel::test::DeltaCopy(0, 0x2000, 0x10)})}));
  }
  // A valid descriptor with no delta blocks at all, so the chain ends before it begins.
  corpus.Write("empty-chain.xex", patch(descriptor(), {}));
}

// PowerPC executables from the cross binutils: code and data with .bss, and
// a dynamic one.
void WriteElfSeeds(CorpusWriter& corpus) {
  // This test has to come before Begin, which deletes the old seeds: without the tools they could
  // not be written again. Returning here does not count as a failure, so the program can still end
  // with 0.
  if (std::string missing = qel::test::PpcElfToolsMissing(); !missing.empty()) {
    std::fprintf(stderr, "ELF seeds kept as committed: %s\n", missing.c_str());
    return;
  }
  corpus.Begin("elf_fuzzer");
  qel::test::TempDir dir;
  // Assembles and links one program in the shared temporary folder and writes it as <name>.elf. A
  // failed link is reported with the tool's log and that seed is left out, but it does not change
  // the exit code.
  auto link = [&](std::string_view name, std::string assembly, std::string script,
                  std::vector<std::string> args = {}) {
    qel::test::PpcElfSource source;
    source.assembly = std::move(assembly);
    source.linker_script = std::move(script);
    source.linker_args = std::move(args);
    // Segments not padded to the linker's 64 KiB pages keep the seeds small.
    source.linker_args.push_back("--nmagic");
    qel::test::PpcElfBuild build = qel::test::BuildPpcElf(dir.path(), name, source);
    if (!build.ok) {
      // The name is a string view and need not end in a zero byte, hence the explicit length in
      // the format.
      std::fprintf(stderr, "cannot link the ELF seed %.*s: %s\n", static_cast<int>(name.size()),
                   name.data(), build.log.c_str());
      return;
    }
    corpus.Write(std::string(name) + ".elf", build.bytes);
  };
  // A data word precedes _start, so the entry point is 0x82000004 and not the start of the text
  // segment. The data segment has 0x40 bytes in the file but 0x1F40 in memory, because .bss adds
  // 0x1F00 without contents, so the loader has to clear the rest itself.
  link("segments",
       "  .section .text\n  .long 0x11223344\n  .globl _start\n_start:\n  li 3, 0\n  blr\n"
       "  .section .data\n  .fill 0x10, 4, 0xA5A5A5A5\n  .section .bss\n  .space 0x1F00\n",
       "ENTRY(_start)\nPHDRS { text PT_LOAD; data PT_LOAD; }\nSECTIONS {\n"
       "  . = 0x82000000;\n  .text : { *(.text) } :text\n  . = 0x82010000;\n"
       "  .data : { *(.data) } :data\n  .bss : { *(.bss) } :data\n  /DISCARD/ : { *(*) }\n}\n");
  // Code at 0x90000000, and a segment of type PT_NOTE at 0xA0000000 that is not marked for
  // loading.
  link("upper-heap",
       "  .section .text\n  .globl _start\n_start:\n  blr\n"
       "  .section .note.test, \"a\", @note\n  .long 4\n",
       "ENTRY(_start)\nPHDRS { text PT_LOAD; note PT_NOTE; }\nSECTIONS {\n"
       "  . = 0x90000000;\n  .text : { *(.text) } :text\n  . = 0xA0000000;\n"
       "  .note.test : { *(.note.test) } :note\n  /DISCARD/ : { *(*) }\n}\n");
  // Eight bytes in a PT_DYNAMIC segment stand for the dynamic part. No PT_LOAD segment covers
  // them.
  link("dynamic",
       "  .section .text\n  .globl _start\n_start:\n  blr\n"
       "  .section .dyn, \"aw\"\n  .long 0x10, 0x20\n",
       "ENTRY(_start)\nPHDRS { text PT_LOAD; dyn PT_DYNAMIC; }\nSECTIONS {\n"
       "  . = 0x82000000;\n  .text : { *(.text) } :text\n  . = 0x82001000;\n"
       "  .dyn : { *(.dyn) } :dyn\n  /DISCARD/ : { *(*) }\n}\n");
}

// Gives the STFS, SVOD and disc image builders one and the same set of files. It works with any
// builder that has AddFile and AddDirectory.
template <typename Builder>
void AddVolumeFiles(Builder& builder) {
  builder.AddFile("default.xex", "XEX2 first file");
  // At 0x1800 bytes this file is longer than one 0x1000 block, and the mark in its last byte shows
  // whether the tail is read. The entries after it add an empty file, a deeper folder and a folder
  // without files.
  builder.AddFile("media\\level.bin", MarkedContents(0x1800, 'L'));
  builder.AddFile("media\\empty", "");
  builder.AddFile("media\\deep\\x.txt", "x");
  builder.AddDirectory("saves");
}

void WriteStfsSeeds(CorpusWriter& corpus) {
  corpus.Begin("stfs_fuzzer");
  // Between them the three variants switch each option on once: the read-only format, interleaved
  // file blocks, and the second copies as the current ones.
  struct Variant {
    const char* name;
    bool read_only;
    bool second_copies_current;
    bool interleave;
  } variants[] = {
      {"read-only.pkg", true, false, false},
      {"writable.pkg", false, false, true},
      {"writable-second-copies.pkg", false, true, false},
  };
  for (const Variant& v : variants) {
    qel::test::StfsPackageOptions options;
    options.read_only_format = v.read_only;
    options.second_copies_current = v.second_copies_current;
    options.interleave_file_blocks = v.interleave;
    // Two display names, so that the header holds more than one language.
    options.header.display_names = {u"Sorvane", u"Sorvane (DE)"};
    qel::test::StfsPackageBuilder builder(options);
    AddVolumeFiles(builder);
    SparseFile package = builder.Build();
    corpus.Write(v.name, Sparse({&package}));
  }
}

void WriteSvodSeeds(CorpusWriter& corpus) {
  corpus.Begin("svod_fuzzer");
  struct Variant {
    const char* name;
    qel::test::SvodLayout layout;
  } variants[] = {
      {"single-file.pkg", qel::test::SvodLayout::kSingleFile},
      {"enhanced-gdf.pkg", qel::test::SvodLayout::kEnhancedGdf},
      {"xsf.pkg", qel::test::SvodLayout::kXsf},
      {"xsf-without-header.pkg", qel::test::SvodLayout::kXsfWithoutHeader},
  };
  for (const Variant& v : variants) {
    qel::test::SvodPackageOptions options;
    options.layout = v.layout;
    qel::test::SvodPackageBuilder builder(options);
    AddVolumeFiles(builder);
    // The builder keeps the package and the data files itself. The pointers collected below refer
    // into it, so it must live until Sparse has read them.
    builder.Build();
    std::vector<const SparseFile*> files = {&builder.package()};
    // Layouts without fragments have everything in the package. For the others the data files
    // follow as files 1, 2 and so on, after the package as file 0.
    if (builder.uses_fragments()) {
      for (std::size_t i = 0; i < builder.data_file_count(); ++i) {
        files.push_back(&builder.data_file(i));
      }
    }
    corpus.Write(v.name, Sparse(files));
  }
}

void WriteDiscImageSeeds(CorpusWriter& corpus) {
  corpus.Begin("disc_image_fuzzer");
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{0xFB20}, std::uint64_t{0x2080000}}) {
    qel::test::GdfxImageBuilder builder(offset);
    AddVolumeFiles(builder);
    SparseFile image = builder.Build();
    // Large enough for any 64-bit offset: 10 characters of prefix, up to 16 hex digits, 4 of
    // extension and the terminator make 31. The names come out as partition-0.iso,
    // partition-fb20.iso and partition-2080000.iso.
    char name[32];
    std::snprintf(name, sizeof(name), "partition-%llx.iso",
                  static_cast<unsigned long long>(offset));
    corpus.Write(name, Sparse({&image}));
  }
}

// Format strings of every conversion with their arguments, for each sink
// and argument source.
void WritePrintfSeeds(CorpusWriter& corpus) {
  corpus.Begin("guest_printf_fuzzer");
  // One 8-byte slot. If text is set it wins over value, and the slot receives the guest address at
  // which the text was placed.
  struct Argument {
    std::uint64_t value = 0;
    const char* text = nullptr;  // placed after the slots; the slot points at it
    bool wide_text = false;
  };
  // Lays out one input as the target places it in guest memory: format, terminator, slots, then
  // the texts. With the narrow format "%s" the terminator is at 2 and the slot at 3 to 10, so the
  // text starts at 11 and the slot holds 0x4000000B.
  auto seed = [&](const char* name, std::uint8_t mode, std::u16string_view format,
                  std::vector<Argument> arguments) {
    // The lower two bits are the sink, and bits 2 and 3 must be masked out before comparing. Both
    // wide sinks take a format of 16-bit characters.
    const bool wide_format = (mode & 3) == qel::fuzz::kPrintfWideText ||
                             (mode & 3) == qel::fuzz::kPrintfWideCount;
    Bytes placed;
    for (char16_t c : format) {
      // Wide characters are big-endian, as the guest reads them. For a narrow format the upper
      // byte is dropped, so such formats have to keep to 8-bit characters.
      if (wide_format) placed.push_back(static_cast<std::uint8_t>(c >> 8));
      placed.push_back(static_cast<std::uint8_t>(c));
    }
    placed.insert(placed.end(), wide_format ? 2 : 1, 0);
    // The slots start right after the terminator, without padding, so they may lie at an odd
    // address.
    const std::size_t slots = placed.size();
    // All slots are reserved before the first text is added. The texts then grow behind them, and
    // neither the slots nor the addresses already handed out move.
    placed.resize(slots + 8 * arguments.size(), 0);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      std::uint64_t value = arguments[i].value;
      if (arguments[i].text) {
        // The size of the buffer before the text is added is the offset at which the text will
        // start.
        value = qel::fuzz::kPrintfInputAddress + placed.size();
        for (const char* c = arguments[i].text; *c; ++c) {
          if (arguments[i].wide_text) placed.push_back(0);
          placed.push_back(static_cast<std::uint8_t>(*c));
        }
        placed.insert(placed.end(), arguments[i].wide_text ? 2 : 1, 0);
      }
      for (int byte = 0; byte < 8; ++byte) {
        // Most significant byte first, as a guest load of 8 bytes expects it.
        placed[slots + 8 * i + byte] = static_cast<std::uint8_t>(value >> (56 - 8 * byte));
      }
    }
    // The mode byte comes in front of the placed bytes and is not part of them, so it does not
    // shift any address worked out above.
    Bytes input = {mode};
    input.insert(input.end(), placed.begin(), placed.end());
    corpus.Write(name, input);
  };
  // The bit pattern of the double, since a slot carries floating-point arguments as plain 64-bit
  // values.
  auto bits = [](double value) {
    std::uint64_t result;
    std::memcpy(&result, &value, sizeof(result));
    return result;
  };
  // Where %n stores its count. It is 0x800 past the start, well beyond the bytes of the seeds that
  // use it, so the store does not overwrite a format or text still being read.
  const std::uint64_t count_target = qel::fuzz::kPrintfInputAddress + 0x800;
  // The last conversion but one, %*.*d, uses three slots: 0xFFFFFFF8 is a width of -8, which means
  // left-aligned in 8, then precision 3 and the value 99. %hd and %hhu get values wider than their
  // type: 0x18000 is cut to -32768 and 300 to 44. %.0d of 0 prints no digits.
  seed("integers.txt", qel::fuzz::kPrintfNarrowText,
       u"%d|%5i|%-5u|%05x|%#X|%#o|%+d|% d|%hd|%hhu|%ld|%lld|%I64x|%I32d|%p|%.0d|%*.*d|%%",
       {{0xFFFFFFFF}, {42}, {7}, {0xBEEF}, {0xCAFE}, {8}, {5}, {6}, {0x18000}, {300},
        {0x80000000}, {0x8000000000000000}, {0x123456789ABCDEF0}, {0xFFFFFFFE}, {0x82000000},
        {0}, {0xFFFFFFF8}, {3}, {99}});
  // Eleven arguments are more than the eight general registers in which PowerPC passes them, so
  // reading goes on to the stack. The values include negative zero, a very large number and
  // 1e-320, which is too small for a normal double.
  seed("floats.txt", qel::fuzz::kPrintfNarrowText | qel::fuzz::kPrintfFromStack,
       u"%f %e %E %g %G %a %A %.3f %#g %10.4e %-12f|",
       {{bits(3.14159)}, {bits(-2.5e-10)}, {bits(1e300)}, {bits(0.0001)}, {bits(-0.0)},
        {bits(1.0)}, {bits(-1.5)}, {bits(2.0 / 3.0)}, {bits(100.0)}, {bits(6.02e23)},
        {bits(1e-320)}});
  // %ls, %ws and %S get wide text in a narrow sink. The last %s gets a slot of 0, a null pointer,
  // and %n then stores the count at the target address.
  seed("strings.txt", qel::fuzz::kPrintfNarrowText,
       u"[%s] [%.3s] [%10s] [%-6s] [%hs] [%ls] [%ws] [%S] [%c%C] [%s]%n",
       {{0, "narrow"}, {0, "precision"}, {0, "pad"}, {0, "left"}, {0, "short"},
        {0, "long", true}, {0, "wide", true}, {0, "swapped", true}, {'A'}, {'B'}, {0},
        {count_target}});
  // With the wide default, %s and %c take wide arguments and the capital forms take narrow ones,
  // so the texts are the other way round from the strings seed. The value for %d is masked to 32
  // bits, which leaves the upper half of its slot zero.
  seed("wide.txt", qel::fuzz::kPrintfWideText | qel::fuzz::kPrintfWideDefault,
       u"%s %S %c %C %d %hn \u00e9\u4e2d %.2s %ls %hs",
       {{0, "wide", true}, {0, "narrow"}, {0x4E2D}, {'n'}, {-1ll & 0xFFFFFFFF}, {count_target},
        {0, "wide", true}, {0, "long", true}, {0, "short"}});
  // Sixteen arguments in a row, with widths and precisions taken from slots in between. The ten %x
  // at the end run past the registers and onto the stack, where a miscounted slot would show as a
  // shifted number.
  seed("count.txt",
       qel::fuzz::kPrintfWideCount | qel::fuzz::kPrintfWideDefault | qel::fuzz::kPrintfFromStack,
       u"%s|%20d|%-*s|%.*f|%x %x %x %x %x %x %x %x %x %x",
       {{0, "counted", true}, {1}, {5}, {0, "w", true}, {2}, {bits(1.25)}, {1}, {2}, {3}, {4},
        {5}, {6}, {7}, {8}, {9}, {10}});
  // The format ends after flags, width, precision and a length letter, before any conversion
  // letter, so the parser meets the terminator in the middle of a conversion.
  seed("incomplete.txt", qel::fuzz::kPrintfNarrowText, u"text %-08.3l", {{1}});
}

// Maps as nm prints them: 8- and 16-digit addresses, every kind letter,
// undefined symbols without an address, carriage returns, blank lines; each
// with the options byte in front (none, functions only with an offset, a
// name prefix).
void WriteSymbolMapSeeds(CorpusWriter& corpus) {
  corpus.Begin("symbol_map_fuzzer");
  const std::string map =
      "82000000 T _start\n"
      "82000100 t helper_function\n"
      "82010000 D g_data\n"
      "82010040 d s_local\n"
      "82020000 B g_bss\n"
      "82030000 R g_rodata\n"
      "         U XamInputGetState\n"
      "0000000082040000 T long_address\r\n"
      "\n"
      "82050000 W weak_symbol\n"
      "82060000 t name with blanks\n";
  // The string is built from a count and a character because a plain "\0" literal would be taken
  // as empty, and the options byte would be lost.
  corpus.Write("plain.map", FromText(std::string(1, '\0') + map));
  // The explicit length 5 keeps the three zero bytes: one options byte, 5, and the four bytes of
  // the offset.
  corpus.Write("functions-offset.map", FromText(std::string("\x05\x10\x00\x00\x00", 5) + map));
  // Options byte 2, then the prefix "g_" up to the line break, and the map after it.
  corpus.Write("prefix.map", FromText("\x02g_\n" + map));
}

// A record over a written stream in buffer 0 (the split byte gives it all).
// Sparse records (sparse_input.h) of the nonzero bytes of `bytes`, placed at
// `base` in file `index`: zero gaps shorter than a record header are joined
// into the runs.
void AppendSparseRuns(Bytes& out, std::uint8_t index, std::uint32_t base,
                      std::span<const std::uint8_t> bytes) {
  // A record has a 7-byte header: the file index, the offset in four bytes and the length in two,
  // both most significant byte first. The length field limits a run to 65535 bytes.
  auto record = [&](std::uint32_t offset, std::span<const std::uint8_t> run) {
    out.push_back(index);
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(offset >> shift));
    }
    out.push_back(static_cast<std::uint8_t>(run.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(run.size()));
    out.insert(out.end(), run.begin(), run.end());
  };
  // Skips zeros to the start of a run, extends the run, writes it and goes on from its last
  // nonzero byte. Zeros at the end are not recorded, and a range of nothing but zeros yields no
  // record at all.
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (!bytes[at]) {
      ++at;
      continue;
    }
    std::size_t end = at;
    std::size_t last = at;  // one past the last nonzero byte
    // The run looks ahead over zeros but is cut back to last when written. With a 7-byte header, a
    // gap of up to 7 zeros is carried along, as a new record would cost no less. At the eighth the
    // run ends. The size limit ends it too, so long data becomes several records.
    while (end < bytes.size() && end - at < qel::fuzz::kSparseMaxRun) {
      if (bytes[end]) {
        last = end + 1;
      } else if (end - last >= qel::fuzz::kSparseRecordHeaderSize) {
        break;
      }
      ++end;
    }
    record(base + std::uint32_t(at), bytes.subspan(at, last - at));
    // Goes on from last, not from end: the zeros in between are skipped by the loop above. Since
    // the run began with a nonzero byte, last lies at least one past at, so the loop moves forward
    // each time.
    at = last;
  }
}

// The GPU frame targets' inputs (gpu_frame_input.h) from the landed test
// frames: each seed builds its ring with the PM4 builder and the guest
// memory it points to with the triangle frame helpers, in a guest address
// space of its own, and keeps the memory of the regions it names.
void WriteGpuFrameSeeds(CorpusWriter& corpus) {
  namespace pm4 = qel::test::pm4;
  namespace gpu = qel::graphics;
  namespace ucode = qel::test::ucode;
  using qel::fuzz::kGpuFrameRingAddress;
  using qel::fuzz::kGpuFrameRingBytes;
  using Regions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Seed {
    std::string name;
    Bytes input;
  };
  // The seeds are collected first and written at the end, because two targets take the same
  // inputs.
  std::vector<Seed> seeds;
  auto float_bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
  {
    qel::test::GuestMemory guest;
    // Ends the whole program, unlike the missing ELF tools. It happens before Begin is called for
    // the frame targets, so their old seeds are still in place.
    if (!guest.ok()) {
      std::fprintf(stderr, "no guest memory for the GPU frame seeds\n");
      std::exit(1);
    }
    qel::memory::Memory& memory = guest.memory();
    // Runs build, which fills both the ring and the guest memory it points to, then records the
    // used part of the ring and the named regions. Data that build puts outside those regions does
    // not get into the seed.
    auto seed = [&](const char* name, const Regions& regions,
                    const std::function<void(qel::test::Pm4Builder&)>& build) {
      // Clears the first 4 MiB, which contain the scratch area and the front buffer, so that
      // nothing left by an earlier seed is recorded.
      std::memset(memory.TranslatePhysical(0), 0, 0x400000);
      std::vector<std::uint8_t> ring(kGpuFrameRingBytes, 0);
      qel::test::Pm4Builder builder(ring.data(), kGpuFrameRingAddress, kGpuFrameRingBytes / 4);
      build(builder);
      Bytes input;
      // The write index counts dwords. Zero words at the end of the stream leave no trace in the
      // runs, so an empty record follows whose offset is this byte count and whose length is 0.
      const std::uint32_t ring_bytes = builder.write_index() * 4;
      AppendSparseRuns(input, qel::fuzz::kGpuFrameRingFile, 0, {ring.data(), ring_bytes});
      // The ring's length, whatever its last words are.
      input.insert(input.end(), {qel::fuzz::kGpuFrameRingFile,
                                 static_cast<std::uint8_t>(ring_bytes >> 24),
                                 static_cast<std::uint8_t>(ring_bytes >> 16),
                                 static_cast<std::uint8_t>(ring_bytes >> 8),
                                 static_cast<std::uint8_t>(ring_bytes), 0, 0});
      for (const auto& [start, length] : regions) {
        AppendSparseRuns(input, qel::fuzz::kGpuFrameMemoryFile, start,
                         {memory.TranslatePhysical(start), length});
      }
      seeds.push_back({name, std::move(input)});
      // Regions may lie above the 4 MiB cleared at the start, so they are cleared here as well,
      // after they have been recorded.
      for (const auto& [start, length] : regions) {
        std::memset(memory.TranslatePhysical(start), 0, length);
      }
    };

    // The end-to-end frame of the swap tests: a gamma ramp, a resolve that
    // clears the target, a triangle, its resolve into the front buffer, the
    // front buffer as texture fetch constant 0 and the swap.
    constexpr qel::test::TriangleTarget kFrameTarget = {.width = 128, .height = 72};
    constexpr std::uint32_t kScratch = 0x100000;
    // Not among the recorded regions, since the frame writes it by its own resolve.
    constexpr std::uint32_t kFrontBuffer = 0x200000;
    seed("triangle-frame.bin", {{kScratch, 0x1000}}, [&](qel::test::Pm4Builder& p) {
      // Three 10-bit fields per entry. For i = 255, v is 1023, the middle field 1023 - v is 0 and
      // the upper one is 767 + 64 = 831, still within 10 bits. The three curves differ, so
      // mixed-up channels would be visible.
      std::uint32_t ramp[256];
      for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t v = i * 1023 / 255;
        ramp[i] = (((v * 3 / 4) + 64) << 20) | ((1023 - v) << 10) | v;
      }
      p.Type0(gpu::DC_LUT_WRITE_EN_MASK, {7});
      // The index is set to 0 before the 256 entries are sent, so the table is filled from its
      // start.
      p.Type0(gpu::DC_LUT_RW_INDEX, {0});
      p.Type0(gpu::DC_LUT_30_COLOR, std::span<const std::uint32_t>(ramp), true);
      qel::test::WriteTriangleTargetState(p, kFrameTarget);
      qel::test::WriteTriangleResolve(p, memory, kFrameTarget, kScratch, kFrontBuffer, true,
                                      qel::test::TrianglePacked8888({0.2f, 0.4f, 0.6f, 1.0f}));
      qel::test::WriteTriangleShaders(p);
      // Each step gets its own part of the scratch area: 0 and 0x40 for the resolves, 0x100 for
      // the draw. Memory is recorded once, after the whole stream is built, so with a shared
      // address the earlier step would find the data of the last one.
      qel::test::WriteTriangleDraw(p, memory, kFrameTarget, kScratch + 0x100, 4,
                                   {{3.5, 70}, {40.25, 2}, {124, 33.5}},
                                   {1.0f, 0.0f, 0.8f, 1.0f});
      qel::test::WriteTriangleResolve(p, memory, kFrameTarget, kScratch + 0x40, kFrontBuffer,
                                      false);
      // Describes the front buffer as the resolve left it. The pitch is in units of 32 texels, so
      // 128 gives 4. The swizzle takes the four channels in order, three bits each, which makes
      // 0x688, the value the texture seed below writes directly.
      const qel::test::TextureFetchBuilder fetch =
          qel::test::TextureFetchBuilder()
              .Format(gpu::xenos::TextureFormat::k_8_8_8_8)
              .Tiled(true)
              .Pitch(kFrameTarget.width / 32)
              .Endianness(gpu::xenos::Endian::kNone)
              .BaseAddress(kFrontBuffer)
              .Size2D(kFrameTarget.width, kFrameTarget.height)
              .Swizzle(0 | (1 << 3) | (2 << 6) | (3 << 9));
      std::uint32_t words[6];
      std::memcpy(words, &fetch.fetch(), sizeof(words));
      p.Type0(gpu::SHADER_CONSTANT_FETCH_00_0, std::span<const std::uint32_t>(words));
      p.Swap(kFrontBuffer, kFrameTarget.width, kFrameTarget.height);
    });

    // The draw tests' primitive kinds over a background: point sprites, a
    // rectangle list and a quad list.
    constexpr qel::test::TriangleTarget kTarget = {.width = 64, .height = 64};
    seed("primitives.bin", {{kScratch, 0x1000}}, [&](qel::test::Pm4Builder& p) {
      qel::test::WriteTriangleTargetState(p, kTarget);
      qel::test::WriteTriangleShaders(p);
      // Two triangles that cover the whole 64 by 64 target. The four draws use scratch offsets 0,
      // 0x100, 0x200 and 0x300, so their vertices do not overwrite one another.
      qel::test::WriteTriangleDraw(p, memory, kTarget, kScratch, 4,
                                   {{0, 0}, {64, 0}, {0, 64}, {64, 0}, {64, 64}, {0, 64}},
                                   {0.2f, 0.4f, 0.6f, 1.0f});
      // Sets 48 in both halves of the register, that is 0x00300030. The next write puts 0 in the
      // lower half and 0xFFFF in the upper one of the limits, so the size is not clamped.
      p.Type0(gpu::PA_SU_POINT_SIZE, {48u * 0x10001u});
      p.Type0(gpu::PA_SU_POINT_MINMAX, {0xFFFF0000u});
      qel::test::WriteTriangleDraw(p, memory, kTarget, kScratch + 0x100, 1,
                                   {{10, 10}, {20.5, 31.25}, {50, 50}},
                                   {1.0f, 0.0f, 0.8f, 0.2f});
      qel::test::WriteTriangleDraw(p, memory, kTarget, kScratch + 0x200, 8,
                                   {{4, 6}, {40, 6}, {4, 30}, {33.5, 40.5}, {60, 40.5}, {33.5, 62}},
                                   {0.0f, 1.0f, 0.0f, 1.0f});
      qel::test::WriteTriangleDraw(
          p, memory, kTarget, kScratch + 0x300, 13,
          {{4, 4}, {30, 8}, {34, 40}, {6, 30}, {40, 36}, {60, 40}, {60, 60}, {36, 60}},
          {0.0f, 0.0f, 1.0f, 1.0f});
    });

    // A vertex shader exporting its positions to memory, drawn from 16-bit
    // guest indices.
    seed("memory-export.bin", {{kScratch, 0x1000}}, [&](qel::test::Pm4Builder& p) {
      qel::test::WriteTriangleTargetState(p, kTarget);
      qel::test::WriteTriangleShaders(p);
      // Replaces the vertex shader that WriteTriangleShaders has just loaded and keeps its pixel
      // shader, so it must come after that call.
      p.ImLoadImmediate(0, qel::test::TriangleExportingPositionVertexShader());
      const qel::test::RasterPoint points[] = {{4, 4}, {60, 4}, {4, 60}};
      for (std::uint32_t i = 0; i < 3; ++i) {
        const std::array<float, 2> clip = qel::test::TriangleClipOf(kTarget, points[i]);
        for (std::uint32_t c = 0; c < 2; ++c) {
          // Each point takes 8 bytes, two big-endian floats, so the three points fill the first 24
          // bytes of the scratch area.
          qel::StoreBigEndian(memory.TranslatePhysical(kScratch + 8 * i + 4 * c),
                              float_bits(clip[c]));
        }
      }
      // Six indices over three vertices, in two different orders, so that a draw which ignored the
      // index buffer would export its positions in another order.
      const std::uint16_t indices[] = {2, 0, 1, 1, 2, 0};
      for (std::uint32_t i = 0; i < 6; ++i) {
        qel::StoreBigEndian(memory.TranslatePhysical(kScratch + 0x100 + 2 * i), indices[i]);
      }
      // The lower two bits of the first word mark a vertex fetch constant. The second word holds
      // the size in dwords above its lowest two bits, here 6 for three points of two floats, and
      // the byte order in those two bits.
      p.SetConstant(pm4::ConstantType::kFetch, 0, {kScratch | 3, (6u << 2) | 2});
      qel::test::WriteTriangleExportStream(p, kScratch + 0x800, 6, 0, 16);
      pm4::DrawInitiator initiator;
      initiator.primitive_type = 4;
      // Source 0 takes the indices from memory, which is why the draw also passes an address, a
      // count and a byte order. The other shaders built here by hand are drawn with source 2,
      // without an index buffer.
      initiator.source_select = 0;
      initiator.index_count = 6;
      p.DrawIndx(initiator, kScratch + 0x100, 6, pm4::Endian::k8in16);
    });

    // Memory export and vertex fetch at the edges of guest memory: exports
    // to 0xFFFFFFF0 and across the end, fetches across and past the end.
    Regions edge_regions(qel::test::EdgeAccessRegions());
    // The regions come from the same test support as the function that fills them, so what is
    // recorded matches what was written, including memory far above the scratch area.
    seed("edge-accesses.bin", edge_regions, [&](qel::test::Pm4Builder& p) {
      qel::test::FillEdgeAccessRegions(memory);
      qel::test::WriteTriangleTargetState(p, kTarget);
      qel::test::WriteEdgeAccessDraws(p);
    });

    // A triangle whose positions come through vertex fetch constant 95,
    // the last (on Vulkan, lavapipe once read constant buffer slot -1 before
    // such draws).
    seed(
        "high-vertex-fetch-constant.bin", {{kScratch, 0x1000}},
        [&](qel::test::Pm4Builder& p) {
          qel::test::WriteTriangleTargetState(p, kTarget);
          ucode::Program program;
          program.Add(ucode::Exec(
              {.first_instruction = 0,
               .count = 2,
               .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
              true));
          ucode::VertexFetch fetch;
          fetch.dest = 1;
          fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
          fetch.format = std::uint32_t(gpu::xenos::VertexFormat::k_32_32_FLOAT);
          fetch.stride = 2;
          // A group of six constant words holds three vertex constants of two words, so group 31
          // and place 2 give 31 * 3 + 2 = 95.
          fetch.fetch_constant = 31;
          fetch.fetch_constant_sub = 2;
          program.AddInstruction(fetch.Encode());
          ucode::Alu position;
          position.is_export = true;
          // Export 62 is the position. The fetch has filled in 0 and 1 for z and w with "xy01", so
          // the register can be exported unchanged.
          position.vector_dest = 62;
          position.vector_mask = 0b1111;
          position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                          ucode::AluOperand::Register(1)};
          program.AddInstruction(position.Encode());
          p.ImLoadImmediate(0, program.Build());
          p.ImLoadImmediate(1, qel::test::TriangleConstantColorPixelShader());
          const qel::test::RasterPoint points[] = {{4, 4}, {60, 4}, {4, 60}};
          for (std::uint32_t i = 0; i < 3; ++i) {
            const std::array<float, 2> clip = qel::test::TriangleClipOf(kTarget, points[i]);
            for (std::uint32_t c = 0; c < 2; ++c) {
              qel::StoreBigEndian(memory.TranslatePhysical(kScratch + 8 * i + 4 * c),
                                  float_bits(clip[c]));
            }
          }
          // Offsets count words: constant 95 starts at word 190 and takes the last two of the 192.
          // It must agree with the group and place given in the fetch instruction.
          p.SetConstant(pm4::ConstantType::kFetch, 95 * 2, {kScratch | 3, (6u << 2) | 2});
          // Constants from 256 on belong to the pixel shader, four words each, so this is its
          // constant 0, the colour.
          p.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                        {float_bits(1.0f), 0, float_bits(1.0f), float_bits(1.0f)});
          pm4::DrawInitiator initiator;
          initiator.primitive_type = 4;
          initiator.source_select = 2;
          initiator.index_count = 3;
          p.DrawIndx(initiator);
        });

    // A textured triangle whose texture (fetch constant 1) crosses the end of
    // guest memory, then one whose texture lies wholly past it.
    seed("texture-past-memory.bin", {{kScratch, 0x1000}}, [&](qel::test::Pm4Builder& p) {
      qel::test::WriteTriangleTargetState(p, kTarget);
      ucode::Program program;
      // Three steps in one clause: copy constant 1 to r0, sample with r0 into r1, export r1 as the
      // colour. The sequence must name the kinds in the order in which the instructions are added
      // below.
      program.Add(ucode::Exec(
          {.first_instruction = 0,
           .count = 3,
           .sequence = ucode::Sequence({ucode::Slot::kAlu, ucode::Slot::kFetch, ucode::Slot::kAlu})},
          true));
      ucode::Alu coordinates;
      coordinates.vector_dest = 0;
      coordinates.vector_mask = 0b1111;
      coordinates.src = {ucode::AluOperand::Constant(1), ucode::AluOperand::Constant(1),
                         ucode::AluOperand::Constant(1)};
      program.AddInstruction(coordinates.Encode());
      ucode::TextureFetch texture;
      texture.dest = 1;
      texture.fetch_constant = 1;
      program.AddInstruction(texture.Encode());
      ucode::Alu color;
      color.is_export = true;
      color.vector_dest = 0;
      color.vector_mask = 0b1111;
      color.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                   ucode::AluOperand::Register(1)};
      program.AddInstruction(color.Encode());
      p.ImLoadImmediate(0, qel::test::TrianglePositionVertexShader());
      p.ImLoadImmediate(1, program.Build());
      // The pixel shader's constant 1, the coordinates. Each pixel samples the middle of the
      // texture.
      p.SetConstant(pm4::ConstantType::kAlu, 257 * 4,
                    {float_bits(0.5f), float_bits(0.5f), 0, 0});
      // The texture takes 256 * 256 * 4 = 0x40000 bytes. From 0x1FFF8000 only 0x8000 of them, the
      // first 32 rows, lie below 0x20000000, the end of the 512 MiB. The second base is already
      // past it.
      for (const std::uint32_t base : {0x1FFF8000u, 0x20010000u}) {
        const qel::test::TextureFetchBuilder fetch =
            qel::test::TextureFetchBuilder()
                .Format(gpu::xenos::TextureFormat::k_8_8_8_8)
                .Tiled(false)
                .Pitch(256 / 32)
                .BaseAddress(base)
                .Size2D(256, 256)
                .Swizzle(0x688);
        std::uint32_t words[6];
        std::memcpy(words, &fetch.fetch(), sizeof(words));
        p.Type0(gpu::SHADER_CONSTANT_FETCH_00_0 + 6, std::span<const std::uint32_t>(words));
        // Both draws use the same scratch address. That is fine here, because they write the same
        // vertices.
        qel::test::WriteTriangleDraw(p, memory, kTarget, kScratch, 4,
                                     {{4, 4}, {60, 4}, {4, 60}}, {1.0f, 1.0f, 1.0f, 1.0f});
      }
    });
  }
  for (const char* target : {"vulkan_frame_fuzzer", "d3d12_frame_fuzzer"}) {
    corpus.Begin(target);
    for (const Seed& seed : seeds) {
      corpus.Write(seed.name, seed.input);
    }
  }
}

void WriteXmaSeeds(CorpusWriter& corpus) {
  corpus.Begin("xma_context_fuzzer");
  struct Seed {
    const char* name;
    int channels;
    int frames;
    bool loop;
  } seeds[] = {{"mono.bin", 1, 120, false}, {"stereo.bin", 2, 60, false},
               {"stereo-loop.bin", 2, 12, true}};
  for (const Seed& seed : seeds) {
    // The frames are made by the stream writer from their number, so the seeds come out the same
    // in each run.
    qel::test::XmaStreamWriter writer(seed.channels, 48000);
    for (int i = 0; i < seed.frames; ++i) writer.AddFrame(static_cast<std::uint32_t>(i));
    const std::vector<std::uint8_t> packets = writer.Packets();
    // Stores a word of the context most significant byte first. The index counts words, not bytes.
    const auto word = [](Bytes& bytes, std::size_t index, std::uint32_t value) {
      for (int b = 0; b < 4; ++b) bytes[4 * index + b] = static_cast<std::uint8_t>(value >> (24 - 8 * b));
    };
    // 64 bytes of context, the split byte, then the packets.
    Bytes input(65, 0);
    const std::uint32_t packet_count = static_cast<std::uint32_t>(packets.size() / 2048);
    const std::uint32_t loop = seed.loop ? 3u << 12 : 0;
    // The packet count shares the word with the loop count, which starts at bit 12, so the stream
    // must stay below 4096 packets of 2048 bytes.
    word(input, 0, packet_count | loop | (1u << 20) | (31u << 22));
    word(input, 1, (1u << 20) | (3u << 27) | (seed.channels == 2 ? 1u << 29 : 0) | (1u << 31));
    // The loop runs between the offsets of frames 1 and 6, both inside the 12 frames of that seed,
    // so there is data before and after the part that repeats.
    if (seed.loop) {
      word(input, 3, writer.FrameOffset(1));
      word(input, 4, writer.FrameOffset(6));
    }
    // The highest split value, which puts all packets into the first buffer.
    input[64] = 255;
    input.insert(input.end(), packets.begin(), packets.end());
    corpus.Write(seed.name, input);
  }
}

}  // namespace

// Vertex shaders built with the microcode builder: fetches from the ramp of
// floats the target places in guest memory, ALU chains, nested loops,
// calls, conditional execution, exports, and a jump loop that only the step
// budget ends.
void WriteDxbcTranslatorSeeds(CorpusWriter& corpus) {
  namespace build = qel::test::ucode;
  corpus.Begin("dxbc_translator_fuzzer");
  // Layout of an input: the key in 8 bytes, least significant first, the mode byte at 8, the
  // header up to its fixed size, then the microcode words, also least significant byte first.
  auto seed = [&](const char* name, std::uint64_t modification, std::uint8_t mode,
                  const build::Program& program) {
    Bytes bytes(qel::fuzz::kDxbcTranslatorHeaderBytes);
    for (int i = 0; i < 8; ++i) {
      bytes[i] = std::uint8_t(modification >> (8 * i));
    }
    bytes[8] = mode;
    for (std::uint32_t word : program.Build()) {
      for (int i = 0; i < 4; ++i) {
        bytes.push_back(std::uint8_t(word >> (8 * i)));
      }
    }
    corpus.Write(name, bytes);
  };
  // Interpolators 0-3 of each shader.
  constexpr std::uint64_t kVertexKey = 0xF;
  constexpr std::uint64_t kPixelKey = 0xF;
  const build::Program vertex = qel::test::TranslationWorkloadVertexShader();
  const build::Program pixel = qel::test::TranslationWorkloadPixelShader();
  seed("vertex-switch.bin", kVertexKey, 0, vertex);
  seed("vertex-ifs-bindless.bin", kVertexKey, qel::fuzz::kDxbcIfChain | qel::fuzz::kDxbcBindless,
       vertex);
  seed("pixel-switch-bindless.bin", kPixelKey,
       qel::fuzz::kDxbcPixelShader | qel::fuzz::kDxbcBindless, pixel);
  seed("pixel-ifs.bin", kPixelKey, qel::fuzz::kDxbcPixelShader | qel::fuzz::kDxbcIfChain, pixel);
  // Every texture fetch opcode and dimension of a pixel shader.
  build::Program fetches;
  std::vector<build::Words> instructions;
  // Seven opcodes with four dimensions each give 28 fetches. Destinations 1 to 4 and fetch
  // constants 0, 3, 6 and 9 follow the dimension, so the dimensions do not share a constant.
  for (std::uint32_t opcode : {24u, 25u, 26u, 1u, 17u, 18u, 19u}) {
    for (std::uint32_t dimension = 0; dimension < 4; ++dimension) {
      build::TextureFetch fetch;
      fetch.opcode = opcode;
      fetch.dimension = dimension;
      fetch.dest = 1 + dimension;
      fetch.fetch_constant = dimension * 3;
      fetch.unnormalized = dimension == 1;
      fetch.offset_x_halves = 1;
      fetch.use_register_lod = opcode == 1 && dimension == 2;
      instructions.push_back(fetch.Encode());
    }
  }
  // A clause holds at most six instructions, so 28 of them need four full clauses and one of four.
  // The sequence has two bits per instruction, and 0x555 marks each of six as a fetch; in the last
  // clause the surplus bits are beyond its count. The flag that ends the program is set on that
  // clause alone.
  for (std::size_t first = 0; first < instructions.size(); first += 6) {
    const std::uint32_t count = std::uint32_t(std::min<std::size_t>(6, instructions.size() - first));
    fetches.Add(build::Exec({.first_instruction = std::uint32_t(first),
                             .count = count,
                             .sequence = 0x555},
                            first + count == instructions.size()));
  }
  for (const build::Words& words : instructions) {
    fetches.AddInstruction(words);
  }
  seed("texture-fetches.bin", kPixelKey, qel::fuzz::kDxbcPixelShader, fetches);
  // The same program as a vertex shader, since the pixel bit is not set, and with a key of 0,
  // without interpolators.
  seed("texture-fetches-bindless.bin", 0, qel::fuzz::kDxbcBindless, fetches);
}

void WriteShaderInterpreterSeeds(CorpusWriter& corpus) {
  namespace build = qel::test::ucode;
  using build::Slot;
  corpus.Begin("shader_interpreter_fuzzer");
  auto seed = [&](const char* name, const build::Program& program) {
    // The constants form one block in a fixed order: booleans, loops, two control words, fetch
    // constants, floats and the start value of r0. The cursor at is moved on by the size of each
    // part, so a part added or reordered in the target's layout has to be changed here too.
    std::vector<std::uint32_t> constants(qel::fuzz::kShaderConstantWords, 0);
    std::size_t at = 0;
    constants[at] = 0x5;  // boolean constants 0 and 2
    at += qel::fuzz::kShaderBoolWords;
    for (std::size_t i = 0; i < qel::fuzz::kShaderLoopWords; ++i) {
      // Three fields of 8 bits: a loop runs 3 times with its index at 1, 3 and 5.
      constants[at + i] = 3 | (1u << 8) | (2u << 16);  // 3 times from 1, step 2
    }
    at += qel::fuzz::kShaderLoopWords;
    constants[at++] = 15u << 12;  // SQ_VS_CONST: constants 0-15
    constants[at++] = 15u << 12;
    for (std::size_t i = 0; i < qel::fuzz::kShaderFetchWords / 2; ++i) {
      // Fetch constants are pairs of words. All point to the floats that the target places, 1024
      // words long, and the lowest two bits of the second word run through 0 to 3, so each byte
      // order gets used.
      constants[at + 2 * i] = qel::fuzz::kShaderVertexDataAddress | 3;
      constants[at + 2 * i + 1] = (1024u << 2) | (i & 3);
    }
    at += qel::fuzz::kShaderFetchWords;
    for (std::size_t i = 0; i < qel::fuzz::kShaderFloatWords; ++i) {
      // Runs from -8.5 upward in steps of 1, so the values have both signs and none is zero.
      const float value = float(i) - 8.5f;
      std::memcpy(&constants[at + i], &value, 4);
    }
    at += qel::fuzz::kShaderFloatWords;
    const float r0[4] = {3, 1, 0.5f, -2};
    std::memcpy(&constants[at], r0, sizeof(r0));
    Bytes input = {0};
    const std::vector<std::uint32_t> ucode = program.Build();
    // Without as_const one pointer would be to a constant vector and the other not, and the list
    // could not be deduced from two types. The words are copied in the byte order of the host.
    for (const std::vector<std::uint32_t>* words : {&std::as_const(constants), &ucode}) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(words->data());
      input.insert(input.end(), bytes, bytes + words->size() * 4);
    }
    corpus.Write(name, input);
  };
  // Builds an instruction with a vector and a scalar half. The scalar result goes to the next
  // register, and to its first component alone, so the two halves do not write the same place.
  auto alu = [](std::uint32_t vector_opcode, std::uint32_t scalar_opcode, std::uint32_t dest) {
    build::Alu instruction;
    instruction.vector_opcode = vector_opcode;
    instruction.scalar_opcode = scalar_opcode;
    instruction.vector_dest = dest;
    instruction.scalar_dest = dest + 1;
    instruction.vector_mask = 0b1111;
    instruction.scalar_mask = 0b0001;
    instruction.src = {build::AluOperand::Register(0), build::AluOperand::Constant(3),
                       build::AluOperand::Register(1, "xy")};
    return instruction;
  };
  build::Alu position = alu(11, 17, 2);
  position.is_export = true;
  position.vector_dest = 62;
  // Turns the scalar half off, so this instruction writes nothing besides the position export.
  position.scalar_mask = 0;
  build::VertexFetch fetch;
  fetch.dest = 1;
  fetch.format = 38;
  fetch.stride = 4;
  // A mini fetch goes on from the address of the full fetch before it and reads at its own offset.
  // In the program below it therefore has to come right after the full one.
  build::VertexFetch mini = fetch;
  mini.mini = true;
  mini.format = 6;
  mini.dest = 4;
  mini.offset = 1;

  build::Program straight;
  // The export of the position is announced before the clause that makes it.
  straight.Add(build::Alloc(1, 0));
  straight.Add(build::Exec({.first_instruction = 0,
                            .count = 4,
                            .sequence = build::Sequence(
                                {Slot::kFetch, Slot::kFetch, Slot::kAlu, Slot::kAlu})},
                           true));
  straight.AddInstruction(fetch.Encode());
  straight.AddInstruction(mini.Encode());
  straight.AddInstruction(alu(15, 23, 5).Encode());
  straight.AddInstruction(position.Encode());
  seed("fetch-and-export.bin", straight);

  // The targets are positions in this list of control-flow steps. The outer loop is 0 to 5 and
  // leaves to 6, the inner one is 1 to 4 and leaves to 5, and each end jumps back to the step
  // after its start. The call goes to 7, a subroutine placed behind the ending clause 6. A step
  // added in between shifts these numbers.
  build::Program loops;
  loops.Add(build::LoopStart(6, 0));
  loops.Add(build::LoopStart(5, 1, true));
  loops.Add(build::CondExec({.first_instruction = 0, .count = 2, .sequence = 0}, 0, true));
  loops.Add(build::Call({.target = 7}));
  loops.Add(build::LoopEnd(2, 1, true, true));
  loops.Add(build::LoopEnd(1, 0));
  loops.Add(build::Exec({.first_instruction = 2, .count = 1, .sequence = 0}, true));
  loops.Add(build::CondExecPred({.first_instruction = 1, .count = 1, .sequence = 0}, false));
  loops.Add(build::Return());
  loops.AddInstruction(alu(20, 27, 6).Encode());
  loops.AddInstruction(alu(29, 31, 8).Encode());
  loops.AddInstruction(position.Encode());
  seed("loops-and-calls.bin", loops);

  build::Program scalars;
  // One clause of six arithmetic instructions with the same vector opcode and the same
  // destination, so the scalar opcode is all that changes from one to the next.
  scalars.Add(build::Exec({.first_instruction = 0, .count = 6, .sequence = 0}, true));
  for (std::uint32_t opcode : {4u, 15u, 20u, 32u, 44u, 48u}) {
    scalars.AddInstruction(alu(18, opcode, 10).Encode());
  }
  seed("scalar-chain.bin", scalars);

  build::Program forever;
  // Unlike the clauses that close the other programs, this one lacks the end flag, and the jump
  // returns to it.
  forever.Add(build::Exec({.first_instruction = 0, .count = 1, .sequence = 0}));
  forever.Add(build::Jump({.target = 0}));
  forever.AddInstruction(alu(0, 0, 12).Encode());
  seed("jump-for-ever.bin", forever);
}

// Command streams built with the PM4 builder at the ring position the input
// names: every packet type and opcode with valid fields, streams that wait,
// call indirect buffers (into the ring itself, so that nesting is reached),
// predicate, and a shader load whose inline microcode wraps the ring's end.
void WritePm4Seeds(CorpusWriter& corpus) {
  namespace pm4 = qel::test::pm4;
  using qel::fuzz::kPm4RingAddress;
  using qel::fuzz::kPm4RingDwords;
  using qel::fuzz::kPm4ScratchAddress;
  corpus.Begin("pm4_fuzzer");
  // Builds a stream from dword start of the ring and saves it as two bytes of start, least
  // significant first, and the words in the order written.
  auto seed = [&](const char* name, std::uint32_t start,
                  const std::function<void(qel::test::Pm4Builder&)>& build) {
    std::vector<std::uint8_t> ring(kPm4RingDwords * 4, 0);
    qel::test::Pm4Builder builder(ring.data(), kPm4RingAddress, kPm4RingDwords, start);
    build(builder);
    Bytes input = {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8)};
    for (std::uint32_t i = 0; i < builder.written(); ++i) {
      // The modulo follows a stream past the end of the ring, so the input holds it in one piece.
      // The target has to place it at the same start to get the same wrap.
      const std::uint8_t* word = ring.data() + ((start + i) % kPm4RingDwords) * 4;
      input.insert(input.end(), word, word + 4);
    }
    corpus.Write(name, input);
  };
  const std::uint32_t scratch = kPm4ScratchAddress;
  const std::uint32_t ucode[] = {0x00000000, 0x10020000, 0x00000000, 0xC80F8000};
  seed("registers.bin", 0, [&](qel::test::Pm4Builder& p) {
    p.Type0(0x2000, {1, 2, 3});
    p.Type0(0x2100, {4, 5}, true);
    // Writes scratch register 0x0578 while the mirror mask has not yet been set. The write further
    // down comes after the mask and is the mirrored one.
    p.Type1(0x0578, 6, 0x0579, 7);
    p.Type2();
    p.Dword(0);
    p.SetConstant(pm4::ConstantType::kAlu, 4, {0x3F800000, 0x40000000});
    p.SetConstant(pm4::ConstantType::kFetch, 0, {scratch | 3, 0x100});
    p.SetConstant(pm4::ConstantType::kBool, 0, {0xFFFFFFFF});
    p.SetConstant(pm4::ConstantType::kLoop, 0, {0x00010001});
    p.SetConstant(pm4::ConstantType::kRegisters, 0x200, {0x11});
    const std::uint32_t values[] = {1, 2};
    p.SetConstant2(0x4010, values);
    p.SetShaderConstants(0x4020, values);
    p.LoadAluConstant(scratch, pm4::ConstantType::kAlu, 0x40, 16);
    p.RegRmw(0x0700, 0xFFFF0000, 0x12, false, false);
    p.RegRmw(0x0701, 0x0700, 0x0702, true, true);
    p.Type0(0x05C8, {0x3F});  // SCRATCH_UMSK
    p.Type0(0x0578, {0xAB});  // a mirrored scratch register
    p.MeInit(values);
    p.WaitForIdle(0);
    p.ContextUpdate(1);
    p.InvalidateState();
  });
  seed("draws-and-shaders.bin", 100, [&](qel::test::Pm4Builder& p) {
    p.ImLoad(0, scratch + 0x100, 4);
    p.ImLoadImmediate(1, ucode);
    pm4::DrawInitiator dma;
    dma.source_select = 0;
    dma.index_32bit = true;
    dma.index_count = 36;
    // The index address has its lowest two bits set, so the reader has to deal with an address
    // that is not a multiple of 4.
    p.DrawIndx(dma, scratch + 0x1003, 36, pm4::Endian::k8in32);
    pm4::DrawInitiator automatic;
    automatic.primitive_type = 0x11;
    automatic.index_count = 3;
    p.DrawIndx2(automatic);
    // The query is opened here and closed after the draw, with the culling register written in
    // between, so the draw falls inside a query.
    p.VizQuery(2, false);
    p.Type0(0x2293, {0x81});  // PA_SC_VIZ_QUERY: culled
    p.DrawIndx(automatic);
    p.VizQuery(2, true);
    p.Swap(0x1E000000, 1280, 720);
  });
  seed("memory-and-waits.bin", 2000, [&](qel::test::Pm4Builder& p) {
    // Must come first: the conditional write and the wait below compare the first of these words
    // with 1. The 2 added to the address in those packets gives the byte order used here.
    p.MemWrite(scratch + 0x200, pm4::Endian::k8in32, {1, 2, 3});
    p.MemWrite(scratch + 0x210, pm4::Endian::k16in32, {4});
    p.RegToMem(0x2000, scratch + 0x220, pm4::Endian::k8in16);
    p.CondWrite(true, pm4::Compare::kEqual, (scratch + 0x200) | 2, 1, 0xFFFFFFFF, true,
                (scratch + 0x230) | 2, 9);
    p.CondWrite(false, pm4::Compare::kAlways, 0x2000, 0, 0, false, 0x2001, 8);
    // The condition already holds, because the word was written above, so the stream gets past
    // this wait.
    p.WaitRegMem(true, pm4::Compare::kEqual, (scratch + 0x200) | 2, 1, 0xFFFFFFFF, 0x10);
    p.WaitRegMem(false, pm4::Compare::kNotEqual, 0x0A31, 0, 0xFFFFFFFF, 0x100);
    p.EventWrite(4);
    p.EventWriteShd(0x15, scratch + 0x240, pm4::Endian::k8in32, 0, true);
    p.EventWriteExt(0x1A, scratch + 0x250);
    // The sample count event takes its address from this register, so the register is set before
    // the event.
    p.Type0(0x2325, {scratch + 0x260});  // RB_SAMPLE_COUNT_ADDR
    p.EventWriteZpd(0x41);
    p.Interrupt(0x21);
  });
  seed("indirect-and-predicated.bin", 0, [&](qel::test::Pm4Builder& p) {
    // Mask 0xF0 and select 0x10 share a bit, so the two predicated packets that follow are carried
    // out.
    p.SetBinMask(0x00000000000000F0ull);
    p.SetBinSelect(0x0000000000000010ull);
    p.Predicated().Type0(0x2000, {1});
    p.Predicated().SetConstant(pm4::ConstantType::kAlu, 0, {2});
    // From here the select is 0x0F against a mask of 0xF0. They share no bit, so the predicated
    // constant write and swap that follow are skipped.
    p.SetBinSelectLo(0x0F);
    p.SetBinSelectHi(0);
    p.SetBinMaskLo(0xF0);
    p.SetBinMaskHi(0);
    p.Predicated().SetConstant(pm4::ConstantType::kAlu, 1, {3});
    p.Predicated().Swap(0x1E000000, 64, 64);
    p.IndirectBuffer(scratch + 0x400, 16, true);
    // Calls the ring from its start: this stream again, one level deeper.
    p.IndirectBuffer(kPm4RingAddress, 40);
    p.Type3(0x12, {0, 0});
  });
  // Six dwords are left before the end of the ring. The no-op, the words of the load packet and
  // its four microcode words do not fit, so the writer goes on at the start.
  seed("wrapping-microcode.bin", kPm4RingDwords - 6, [&](qel::test::Pm4Builder& p) {
    p.Nop(1);
    p.ImLoadImmediate(0, ucode);
    p.Type0(0x2000, {1});
  });
}

// The storage tests' files: shaders of the translation workload and
// descriptions naming them, whole, with a torn tail and with a bad record.
void WriteVulkanStorageSeeds(CorpusWriter& corpus) {
  corpus.Begin("vulkan_storage_fuzzer");
  // Layout of an input: the path byte, the length of the shader file in four bytes, least
  // significant first, then the shader file and the pipeline file. The length is what separates
  // the two.
  auto seed = [&](const char* name, bool interlock, const Bytes& shaders, const Bytes& pipelines) {
    Bytes input = {interlock ? qel::fuzz::kStorageInterlockPath : std::uint8_t(0)};
    const std::uint32_t shader_size = std::uint32_t(shaders.size());
    for (std::size_t i = 0; i < 4; ++i) input.push_back(std::uint8_t(shader_size >> (8 * i)));
    input.insert(input.end(), shaders.begin(), shaders.end());
    input.insert(input.end(), pipelines.begin(), pipelines.end());
    corpus.Write(name, input);
  };
  const std::vector<std::uint32_t> vertex = qel::test::TranslationWorkloadVertexShader().Build();
  const std::vector<std::uint32_t> pixel = qel::test::TranslationWorkloadPixelShader().Build();
  qel::test::ShaderStorageBuilder shaders;
  shaders.Add(false, vertex).Add(true, pixel);
  // A description: vertex hash and modification, pixel hash and
  // modification, render pass key (colour 0), triangle list, blending off
  // with every channel written on target 0.
  auto description = [&](std::uint32_t word_a) {
    qel::test::PipelineStorageBuilder::VulkanDescription bytes = {};
    // The hashes are worked out from the same words that go into the shader file, so a description
    // finds its shaders. Each modification holds interpolators 0-3 and 16 registers, in the
    // positions given by the key layout in WriteSpirvTranslatorSeeds.
    const std::uint64_t fields[4] = {qel::test::ShaderStorageBuilder::Hash(vertex),
                                     0xFull | (16ull << 17),
                                     qel::test::ShaderStorageBuilder::Hash(pixel),
                                     0xFull | (16ull << 32)};
    std::memcpy(bytes.data(), fields, sizeof(fields));
    const std::uint32_t words[3] = {1u << 3, word_a, 0};
    // The 32 bytes of hashes and modifications are followed by three words at 32 to 43, with the
    // changing state in the middle one. The blend state of target 0 is at 44, and the remaining
    // bytes stay zero.
    std::memcpy(bytes.data() + 32, words, sizeof(words));
    const std::uint32_t blend_off = 1u | (1u << 11) | (0xFu << 22);
    std::memcpy(bytes.data() + 44, &blend_off, sizeof(blend_off));
    return bytes;
  };
  const std::uint32_t triangle_list = 3u << 2;
  const std::uint32_t line_polygons = triangle_list | (1u << 9);
  auto pipelines = qel::test::PipelineStorageBuilder::Vulkan(0);
  pipelines.Add(description(triangle_list)).Add(description(line_polygons));
  seed("host-targets.bin", false, shaders.Build(), pipelines.Build());
  // The file is built for path 1 and the input's path byte says the same, so the file is accepted
  // on the interlock path.
  auto interlock = qel::test::PipelineStorageBuilder::Vulkan(1);
  interlock.Add(description(triangle_list));
  seed("interlock.bin", true, shaders.Build(), interlock.Build());
  // Adds 13 bytes after the last shader and 10 after the last description, as if writing had been
  // cut off in the middle of a record.
  seed("torn-tails.bin", false, shaders.Build({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
       pipelines.Build(Bytes(10, 0xAB)));
  // The record with the wrong hash stands between good ones, and the same pixel shader follows
  // with the right hash. What comes after the bad record thus decides whether the pixel shader is
  // found.
  qel::test::ShaderStorageBuilder bad_shaders;
  bad_shaders.Add(false, vertex).AddWithWrongHash(true, pixel).Add(true, pixel);
  auto bad_pipelines = qel::test::PipelineStorageBuilder::Vulkan(0);
  // The second description is written as a bad record. The third is intact as a record, but has
  // bits 9 and 10 of its state set together.
  bad_pipelines.Add(description(triangle_list))
      .Add(description(line_polygons), true)
      .Add(description(triangle_list | (1u << 10) | (1u << 9)));
  seed("bad-records.bin", false, bad_shaders.Build(), bad_pipelines.Build());
}

// The Direct3D 12 storage tests' files: shaders of the translation
// workload (one of no dwords among them) and descriptions naming them, for
// both render-target paths, whole, with torn tails and with bad records.
void WriteD3D12StorageSeeds(CorpusWriter& corpus) {
  using qel::test::PipelineStorageBuilder;
  corpus.Begin("d3d12_storage_fuzzer");
  auto seed = [&](const char* name, bool interlock, const Bytes& shaders, const Bytes& pipelines) {
    Bytes input = {interlock ? qel::fuzz::kStorageInterlockPath : std::uint8_t(0)};
    const std::uint32_t shader_size = std::uint32_t(shaders.size());
    for (std::size_t i = 0; i < 4; ++i) input.push_back(std::uint8_t(shader_size >> (8 * i)));
    input.insert(input.end(), shaders.begin(), shaders.end());
    input.insert(input.end(), pipelines.begin(), pipelines.end());
    corpus.Write(name, input);
  };
  const std::vector<std::uint32_t> vertex = qel::test::TranslationWorkloadVertexShader().Build();
  const std::vector<std::uint32_t> pixel = qel::test::TranslationWorkloadPixelShader().Build();
  qel::test::ShaderStorageBuilder shaders;
  // The shader without any words sits between the other two, so reading has to go on correctly
  // after a record with no contents.
  shaders.Add(false, vertex).Add(true, {}).Add(true, pixel);
  // A description: vertex hash and modification, pixel hash and
  // modification, no depth bias, a triangle list with depth clipping and
  // depth off, blending off with every channel written on target 0.
  auto description = [&](std::uint32_t state) {
    // Starts from zeros. The four 64-bit fields fill bytes 0 to 31, the state goes to 40 and the
    // blend state of target 0 to 48. Bytes 32 to 39 stay zero, which means no depth bias.
    PipelineStorageBuilder::D3D12Description bytes = {};
    // The interpolator bits are at 22 for the vertex key and at 38 for the pixel key, unlike the
    // keys of the Vulkan descriptions, so the two description builders cannot be shared.
    const std::uint64_t fields[4] = {qel::test::ShaderStorageBuilder::Hash(vertex), 0xFull << 22,
                                     qel::test::ShaderStorageBuilder::Hash(pixel), 0xFull << 38};
    std::memcpy(bytes.data(), fields, sizeof(fields));
    std::memcpy(bytes.data() + 40, &state, sizeof(state));
    const std::uint32_t blend_off = 1u | (1u << 5) | (1u << 16) | (0xFu << 23);
    std::memcpy(bytes.data() + 48, &blend_off, sizeof(blend_off));
    return bytes;
  };
  const std::uint32_t triangles = (2u << 2) | (1u << 10) | (7u << 14);
  const std::uint32_t wireframe = triangles | (1u << 6);
  auto pipelines = PipelineStorageBuilder::D3D12(PipelineStorageBuilder::kD3D12TagRtv);
  pipelines.Add(description(triangles)).Add(description(wireframe));
  seed("host-targets.bin", false, shaders.Build(), pipelines.Build());
  // The tag in the file has to fit the path byte of the input: this one is for the interlock path,
  // the one above for host render targets.
  auto interlock = PipelineStorageBuilder::D3D12(PipelineStorageBuilder::kD3D12TagRov);
  interlock.Add(description(triangles));
  seed("interlock.bin", true, shaders.Build(), interlock.Build());
  seed("torn-tails.bin", false, shaders.Build({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
       pipelines.Build(Bytes(10, 0xAB)));
  qel::test::ShaderStorageBuilder bad_shaders;
  bad_shaders.Add(false, vertex).AddWithWrongHash(true, pixel).Add(true, pixel);
  auto bad_pipelines = PipelineStorageBuilder::D3D12(PipelineStorageBuilder::kD3D12TagRtv);
  bad_pipelines.Add(description(triangles))
      .Add(description(wireframe), true)
      .Add(description(triangles | (1u << 9)));
  seed("bad-records.bin", false, bad_shaders.Build(), bad_pipelines.Build());
  // A host-path file read on the interlock path starts over.
  seed("other-path.bin", true, shaders.Build(), pipelines.Build());
}

// The translator tests' shaders and the translation figure's workload,
// each with the keys of the host forms it is translated into.
void WriteSpirvTranslatorSeeds(CorpusWriter& corpus) {
  namespace build = qel::test::ucode;
  corpus.Begin("spirv_translator_fuzzer");
  // Layout of an input: a byte for the shader stage, the key in 8 bytes, least significant first,
  // and the microcode in the byte order of the host.
  auto seed = [&](const char* name, bool pixel, std::uint64_t key, const build::Program& program) {
    Bytes input = {pixel ? qel::fuzz::kSpirvPixel : std::uint8_t(0)};
    for (std::size_t i = 0; i < 8; ++i) {
      input.push_back(std::uint8_t(key >> (8 * i)));
    }
    const std::vector<std::uint32_t> ucode = program.Build();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(ucode.data());
    input.insert(input.end(), bytes, bytes + ucode.size() * 4);
    corpus.Write(name, input);
  };
  // Vertex keys: interpolators in bits 0-15, the register count in 17-24,
  // the host vertex shader type in 32-35. Pixel keys: interpolators in
  // 0-15, the register count in 32-39, the depth/stencil mode in 46-48.
  constexpr std::uint64_t kVertex = 0xF | (16ull << 17);
  constexpr std::uint64_t kPixel = 0xF | (16ull << 32);
  const build::Program vertex = qel::test::TranslationWorkloadVertexShader();
  const build::Program pixel = qel::test::TranslationWorkloadPixelShader();
  seed("workload-vertex.bin", false, kVertex, vertex);
  // The next three seeds put host vertex shader types 8, 9 and 3 into bits 32-35 and leave the
  // program as it is, so one shader passes through several host forms.
  seed("workload-vertex-memexport-compute.bin", false, kVertex | (8ull << 32), vertex);
  seed("workload-vertex-points.bin", false, kVertex | (9ull << 32), vertex);
  seed("workload-vertex-triangle-domain.bin", false, kVertex | (3ull << 32), vertex);
  seed("workload-pixel.bin", true, kPixel, pixel);
  seed("workload-pixel-float24.bin", true, kPixel | (2ull << 46), pixel);

  // Every texture-fetch opcode over the four dimensions.
  build::Program fetches;
  // Eight opcodes with four dimensions give 32 fetches, which need five clauses of six and one of
  // two.
  const std::uint32_t opcodes[] = {1, 16, 17, 18, 19, 24, 25, 26};
  std::uint32_t count = 0;
  for (std::uint32_t opcode : opcodes) {
    for (std::uint32_t dimension = 0; dimension < 4; ++dimension) {
      build::TextureFetch fetch;
      fetch.opcode = opcode;
      fetch.dimension = dimension;
      fetch.dest = 1 + dimension;
      fetch.fetch_constant = dimension * 3;
      fetch.unnormalized = (opcode + dimension) % 2 != 0;
      // Runs from -2 to 1, so negative, zero and positive offsets all occur.
      fetch.offset_x_halves = std::int32_t(dimension) - 2;
      fetches.AddInstruction(fetch.Encode());
      ++count;
    }
  }
  for (std::uint32_t first = 0; first < count; first += 6) {
    const std::uint32_t n = std::min<std::uint32_t>(6, count - first);
    std::uint32_t sequence = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      // Builds the sequence for just the n instructions of the clause, two bits each. A full
      // clause gets 0x555 and the last one, with two fetches, gets 0x5.
      sequence |= std::uint32_t(build::Slot::kFetch) << (2 * i);
    }
    fetches.Add(build::Exec({.first_instruction = first, .count = n, .sequence = sequence},
                            first + n == count));
  }
  seed("texture-fetches-pixel.bin", true, kPixel, fetches);
  seed("texture-fetches-vertex.bin", false, kVertex, fetches);

  // A memory export: eA from a constant, eM0 and eM1 from r0.
  build::Program memexport;
  build::Alu address;
  // Opcode 11 multiplies and adds: r0 * c1 + c0, so the address that goes to export 32 depends on
  // r0 as well as on the constants.
  address.vector_opcode = 11;
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {build::AluOperand::Register(0), build::AluOperand::Constant(1),
                 build::AluOperand::Constant(0)};
  // A copy keeps the export flag and the full mask, so only the opcode, the target and the
  // operands change. Exports 33 and 34 are the first two data elements.
  build::Alu data = address;
  data.vector_opcode = 2;
  data.vector_dest = 33;
  data.src = {build::AluOperand::Register(0), build::AluOperand::Register(0),
              build::AluOperand::Register(0)};
  build::Alu data_1 = data;
  data_1.vector_dest = 34;
  // The memory export is announced before the clause. Within the clause the address comes first,
  // as the data that follows belongs to it.
  memexport.Add(build::Alloc(3, 1));
  memexport.Add(build::Exec({.first_instruction = 0, .count = 3}, true));
  memexport.AddInstruction(address.Encode());
  memexport.AddInstruction(data.Encode());
  memexport.AddInstruction(data_1.Encode());
  // One program under three keys: as a compute form, as a plain vertex shader and as a pixel
  // shader. The register count of 1 is at bit 17 in the vertex keys and at bit 32 in the pixel
  // key.
  seed("memexport-compute.bin", false, (1ull << 17) | (8ull << 32), memexport);
  seed("memexport-vertex.bin", false, 1ull << 17, memexport);
  seed("memexport-pixel.bin", true, 1ull << 32, memexport);
}

// Ends with 2 for wrong usage, 1 if some seed could not be written and 0 otherwise. The writers do
// not depend on one another, since each calls Begin for its own folder. A failed write does not
// keep the later ones from running.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  CorpusWriter corpus{stdfs::path(argv[1])};
  WriteConfigSeeds(corpus);
  WriteGameInfoSeeds(corpus);
  WriteVfsSeeds(corpus);
  WriteXdbfSeeds(corpus);
  WriteXexSeeds(corpus);
  WriteXexPatchSeeds(corpus);
  WriteElfSeeds(corpus);
  WriteStfsSeeds(corpus);
  WriteSvodSeeds(corpus);
  WriteDiscImageSeeds(corpus);
  WritePrintfSeeds(corpus);
  WriteSymbolMapSeeds(corpus);
  WriteShaderInterpreterSeeds(corpus);
  WriteSpirvTranslatorSeeds(corpus);
  WriteVulkanStorageSeeds(corpus);
  WriteD3D12StorageSeeds(corpus);
  WriteDxbcTranslatorSeeds(corpus);
  WritePm4Seeds(corpus);
  WriteGpuFrameSeeds(corpus);
  WriteXmaSeeds(corpus);
  return corpus.ok() ? 0 : 1;
}
