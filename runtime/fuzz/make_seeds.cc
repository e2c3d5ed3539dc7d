// Writes the seed corpus of every fuzz target: valid inputs of each reader,
// built with the test-support builders (title data) or the runtime's own
// writer (the configuration file), plus a few hand-written texts, so that
// fuzzing starts from inputs that reach deep into each reader.
//
// Usage: qel_fuzz_seeds <corpus folder>
// Replaces the files named "seed-*" in <corpus folder>/<target>/ and leaves
// every other file (the inputs of past findings) alone.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/temp_dir.h"
#include "qel_test/title_data_builder.h"

namespace {

namespace stdfs = std::filesystem;
using qel::test::GameInfoBuilder;
using qel::test::XdbfBuilder;

using Bytes = std::vector<std::uint8_t>;

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

class CorpusWriter {
 public:
  explicit CorpusWriter(stdfs::path root) : root_(std::move(root)) {}

  // Starts a target's folder: creates it and removes its old seeds.
  void Begin(std::string_view target) {
    folder_ = root_ / target;
    std::error_code error;
    stdfs::create_directories(folder_, error);
    for (const auto& entry : stdfs::directory_iterator(folder_, error)) {
      if (entry.path().filename().string().rfind("seed-", 0) == 0) stdfs::remove(entry.path());
    }
  }

  void Write(std::string_view name, const Bytes& bytes) {
    stdfs::path path = folder_ / ("seed-" + std::string(name));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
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

  XdbfBuilder german_default;
  german_default.AddTitleSettings(3)
      .AddStringTable(1, {{0x8000, "Title"}})
      .AddStringTable(3, {{0x8000, "Titel"}});
  corpus.Write("german-default.xdbf", german_default.Build());

  XdbfBuilder title_only;
  title_only.AddStringTable(1, {{0x8000, "Title"}});
  corpus.Write("title-only.xdbf", title_only.Build());

  corpus.Write("empty.xdbf", XdbfBuilder().Build());
}

void WriteGameInfoSeeds(CorpusWriter& corpus) {
  corpus.Begin("game_info_fuzzer");
  corpus.Write("standard.bin", GameInfoBuilder()
                                   .AddComm(0x4D5307E6)
                                   .AddTitl(FromText("Sorvane"))
                                   .AddExec("4D5307E6", "default.xex", "Release build")
                                   .Build());
  corpus.Write("exec-first.bin", GameInfoBuilder()
                                     .AddExec("", "sorvane.xex", "")
                                     .AddComm(0x4D5307E6, 8)
                                     .AddTitl()
                                     .Build());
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
  corpus.Begin("vfs_path_fuzzer");
  auto script = [](std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
      text += line;
      text += '\n';
    }
    return FromText(text);
  };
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
    qel::test::TempDir dir;
    stdfs::path path = dir / "all.toml";
    std::vector<std::string> names = qel::cvar::ListFlags();
    std::vector<std::string_view> views(names.begin(), names.end());
    qel::cvar::SaveConfigValues(path.string(), views);
    std::string text = qel::test::TempDir::ReadFile(path);
    corpus.Write("all-settings.toml", FromText(text));
  }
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

}  // namespace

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
  return corpus.ok() ? 0 : 1;
}
