// The shader object: microcode copy, translations and dumps.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/shader.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace xenos = qel::graphics::xenos;
namespace build = qel::test::ucode;
using qel::graphics::Shader;

// exec_end over one ALU instruction (add r0, r1, r2).
build::Program SmallProgram() {
  // The exec's first_instruction counts from the first added instruction, not from the start of
  // the microcode, so 0 stays right however many control-flow entries come before it.
  build::Program program;
  program.Add(build::Exec({.first_instruction = 0, .count = 1}, /*end=*/true));
  build::Alu add;
  add.vector_opcode = 0;
  add.vector_mask = 0b1111;
  add.src[0] = build::AluOperand::Register(1);
  add.src[1] = build::AluOperand::Register(2);
  program.AddInstruction(add.Encode());
  return program;
}

// Reads a dumped binary back as words in the byte order of the running machine. The division drops
// a trailing partial word, so a file of 14 bytes would come back as 3 words. The memcpy avoids
// reading the string's bytes through a misaligned word pointer.
std::vector<std::uint32_t> ReadWords(const std::filesystem::path& path) {
  std::string bytes = qel::test::TempDir::ReadFile(path);
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

TEST(ShaderObject, BigEndianMicrocodeIsSwappedOnce) {
  std::vector<std::uint32_t> host = SmallProgram().Build();
  std::vector<std::uint32_t> guest = SmallProgram().BuildBigEndian();

  // With no byte order given the constructor takes the source as big-endian guest data and swaps
  // it; the host-order source below has to pass std::endian::little or it would be swapped as
  // well.
  Shader from_guest(xenos::ShaderType::kVertex, 1, guest.data(), guest.size());
  EXPECT_EQ(from_guest.ucode_data(), host);

  Shader from_host(xenos::ShaderType::kVertex, 1, host.data(), host.size(), std::endian::little);
  EXPECT_EQ(from_host.ucode_data(), host);

  // A source that is not 32-byte aligned takes the unaligned copy.
  std::vector<std::uint32_t> shifted(guest.size() + 1);
  // Starting one word in puts the source 4 bytes past the vector's own alignment. The data is
  // still big-endian, so this path has to swap as well as copy.
  std::copy(guest.begin(), guest.end(), shifted.begin() + 1);
  Shader unaligned(xenos::ShaderType::kPixel, 2, shifted.data() + 1, guest.size());
  EXPECT_EQ(unaligned.ucode_data(), host);
  EXPECT_EQ(unaligned.ucode_dword_count(), host.size());
  // The hash is the value handed to the constructor, here 2, and not something computed from the
  // words.
  EXPECT_EQ(unaligned.ucode_data_hash(), 2u);
  EXPECT_EQ(unaligned.type(), xenos::ShaderType::kPixel);
  EXPECT_FALSE(unaligned.is_ucode_analyzed());
  // All ones means that no storage index has been assigned yet.
  EXPECT_EQ(unaligned.ucode_storage_index(), 0xFFFFFFFFu);
  unaligned.set_ucode_storage_index(3);
  EXPECT_EQ(unaligned.ucode_storage_index(), 3u);
}

TEST(ShaderObject, DumpNamesFollowHashAndStage) {
  qel::test::TempDir dir;
  std::vector<std::uint32_t> words = SmallProgram().Build();
  struct Case {
    xenos::ShaderType type;
    const char* extension;
  } cases[] = {{xenos::ShaderType::kPixel, "frag"}, {xenos::ShaderType::kVertex, "vert"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    // The hash appears in file names as 16 upper-case hex digits, and the stage picks the
    // extension.
    Shader shader(c.type, 0x0123456789ABCDEFull, words.data(), words.size(), std::endian::little);
    auto [binary, text] = shader.DumpUcode(dir.path());
    EXPECT_EQ(binary, dir / (std::string("shader_0123456789ABCDEF.ucode.bin.") + c.extension));
    EXPECT_TRUE(text.empty());  // not analysed yet
    // The binary dump holds the words after any swap, in host order, so it compares directly with
    // the source.
    EXPECT_EQ(ReadWords(binary), words);

    qel::string::StringBuffer buffer;
    shader.AnalyzeUcode(buffer);
    // The second dump writes the same binary path again. The text path is filled in only now
    // because the disassembly comes from AnalyzeUcode.
    std::tie(binary, text) = shader.DumpUcode(dir.path());
    EXPECT_EQ(text, dir / (std::string("shader_0123456789ABCDEF.ucode.") + c.extension));
    EXPECT_EQ(qel::test::TempDir::ReadFile(text), shader.ucode_disassembly());
    EXPECT_FALSE(shader.ucode_disassembly().empty());
  }
}

TEST(ShaderObject, DumpCreatesMissingFolders) {
  qel::test::TempDir dir;
  std::vector<std::uint32_t> words = SmallProgram().Build();
  Shader shader(xenos::ShaderType::kVertex, 0xAB, words.data(), words.size(), std::endian::little);
  // None of the three levels exists yet, so DumpUcode has to create the whole chain. The short
  // hash 0xAB also shows the zero padding to 16 digits.
  std::filesystem::path nested = dir / "a/b/c";
  auto [binary, text] = shader.DumpUcode(nested);
  EXPECT_EQ(binary, nested / "shader_00000000000000AB.ucode.bin.vert");
  EXPECT_EQ(ReadWords(binary), words);
}

TEST(ShaderObject, DumpIntoAnUnusableFolderIsSkipped) {
  qel::test::TempDir dir;
  // A regular file where the folder should be: nothing can be created.
  std::filesystem::path blocker = dir.WriteFile("blocker", "x");
  std::vector<std::uint32_t> words = SmallProgram().Build();
  Shader shader(xenos::ShaderType::kVertex, 0xAB, words.data(), words.size(), std::endian::little);
  // DumpUcode still returns the path it would have written, so a non-empty path doesn't prove that
  // the file exists.
  auto [binary, text] = shader.DumpUcode(blocker / "sub");
  EXPECT_EQ(binary.filename(), "shader_00000000000000AB.ucode.bin.vert");
  EXPECT_FALSE(std::filesystem::exists(binary));
}

TEST(ShaderObject, AnalysisDumpsIntoTheSettingFolder) {
  qel::test::TempDir dir;
  std::filesystem::path folder = dir / "dumps";
  // The setting is global and is read while AnalyzeUcode runs, so it must be set before the
  // analyses. It is reset right after them to keep later tests from dumping.
  ASSERT_TRUE(qel::cvar::SetFlagByName("dump_shaders", folder.string()));
  std::vector<std::uint32_t> words = SmallProgram().Build();
  Shader shader(xenos::ShaderType::kPixel, 0x42, words.data(), words.size(), std::endian::little);
  // A null source is accepted together with a count of zero. Analysis then finds no control-flow
  // pairs but still marks the shader as analysed.
  Shader empty(xenos::ShaderType::kPixel, 0x43, nullptr, 0);
  qel::string::StringBuffer buffer;
  shader.AnalyzeUcode(buffer);
  empty.AnalyzeUcode(buffer);
  qel::cvar::ResetToDefault("dump_shaders");

  EXPECT_EQ(ReadWords(folder / "shader_0000000000000042.ucode.bin.frag"), words);
  EXPECT_EQ(qel::test::TempDir::ReadFile(folder / "shader_0000000000000042.ucode.frag"),
            shader.ucode_disassembly());
  // Empty microcode is never dumped.
  EXPECT_FALSE(std::filesystem::exists(folder / "shader_0000000000000043.ucode.bin.frag"));
  EXPECT_EQ(empty.cf_pair_index_bound(), 0u);
  EXPECT_TRUE(empty.is_ucode_analyzed());
}

// A backend-style shader whose translations count their destruction.
class CountingShader : public Shader {
 public:
  // Holds the counter by reference, so the integer must outlive both the translation and the
  // shader that owns it.
  class CountingTranslation : public Translation {
   public:
    CountingTranslation(Shader& shader, std::uint64_t modification, int& destroyed)
        : Translation(shader, modification), destroyed_(destroyed) {}
    // Runs even though the shader deletes through a Translation pointer, because the base
    // destructor is virtual.
    ~CountingTranslation() override { ++destroyed_; }

   private:
    int& destroyed_;
  };

  CountingShader(const std::vector<std::uint32_t>& words, int& destroyed)
      : Shader(xenos::ShaderType::kVertex, 7, words.data(), words.size(), std::endian::little),
        destroyed_(destroyed) {}

 protected:
  // Called by the base class when a key has no translation yet. The returned object belongs to the
  // shader, which deletes it in DestroyTranslation or in its own destructor.
  Translation* CreateTranslationInstance(std::uint64_t modification) override {
    return new CountingTranslation(*this, modification, destroyed_);
  }

 private:
  int& destroyed_;
};

TEST(ShaderTranslations, GetOrCreateReturnsOneObjectPerKey) {
  std::vector<std::uint32_t> words = SmallProgram().Build();
  // Declared outside the inner block so that it can still be read after the shader has been
  // destroyed.
  int destroyed = 0;
  {
    CountingShader shader(words, destroyed);
    bool is_new = false;
    Shader::Translation* first = shader.GetOrCreateTranslation(5, &is_new);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(is_new);
    // The cast succeeds only if the object came from the overridden factory rather than the base
    // one.
    EXPECT_NE(dynamic_cast<CountingShader::CountingTranslation*>(first), nullptr);
    EXPECT_EQ(&first->shader(), &shader);
    EXPECT_EQ(first->modification(), 5u);
    EXPECT_FALSE(first->is_valid());
    EXPECT_FALSE(first->is_translated());
    EXPECT_TRUE(first->errors().empty());
    EXPECT_TRUE(first->translated_binary().empty());

    EXPECT_EQ(shader.GetOrCreateTranslation(5, &is_new), first);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(shader.GetTranslation(5), first);
    EXPECT_EQ(shader.GetTranslation(6), nullptr);

    // The is_new pointer may be left out when the caller doesn't need the answer.
    Shader::Translation* second = shader.GetOrCreateTranslation(6);
    EXPECT_NE(second, first);
    shader.DestroyTranslation(6);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(shader.GetTranslation(6), nullptr);
    shader.DestroyTranslation(99);  // no translation: nothing happens
    EXPECT_EQ(destroyed, 1);
    // Keys 5 and 7 are alive when the block ends, so the count goes from 1 to 3.
    shader.GetOrCreateTranslation(7);
  }
  // The shader deleted the remaining two exactly once each.
  EXPECT_EQ(destroyed, 3);
}

TEST(ShaderTranslations, RepeatedLookupsNeverReturnADestroyedTranslation) {
  std::vector<std::uint32_t> words = SmallProgram().Build();
  int destroyed = 0;
  CountingShader shader(words, destroyed);
  enum class Op { kGet, kDestroy };
  struct Step {
    Op op;
    std::uint64_t key;
    bool is_new;  // of a kGet
    // The running total after the step, not the number destroyed by it.
    int destroyed;
  };
  // Step 2 destroys key 0 right after step 1 returned it, so step 3 must build a new object; a
  // remembered pointer from the last lookup would fail there. Steps 7 to 9 do the same for key 3
  // with a lookup of key 0 in between. Step 12 destroys a key that never existed and leaves the
  // total at 3.
  const Step steps[] = {
      {Op::kGet, 0, true, 0},      {Op::kGet, 0, false, 0},     {Op::kDestroy, 0, false, 1},
      {Op::kGet, 0, true, 1},      {Op::kGet, 3, true, 1},      {Op::kGet, 3, false, 1},
      {Op::kGet, 0, false, 1},     {Op::kDestroy, 3, false, 2}, {Op::kGet, 0, false, 2},
      {Op::kGet, 3, true, 2},      {Op::kDestroy, 3, false, 3}, {Op::kGet, 3, true, 3},
      {Op::kDestroy, 9, false, 3}, {Op::kGet, 3, false, 3},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (step.op == Op::kDestroy) {
      shader.DestroyTranslation(step.key);
      EXPECT_EQ(shader.GetTranslation(step.key), nullptr);
    } else {
      // Starts as the opposite of the expected value, so a call that forgets to write the flag
      // fails the check.
      bool is_new = !step.is_new;
      Shader::Translation* translation = shader.GetOrCreateTranslation(step.key, &is_new);
      EXPECT_EQ(is_new, step.is_new);
      ASSERT_NE(translation, nullptr);
      EXPECT_EQ(translation, shader.GetTranslation(step.key));
      EXPECT_EQ(translation->modification(), step.key);
    }
    EXPECT_EQ(destroyed, step.destroyed);
  }
}

TEST(ShaderTranslations, DumpWritesValidTranslationsOnly) {
  qel::test::TempDir dir;
  std::vector<std::uint32_t> words = SmallProgram().Build();
  Shader shader(xenos::ShaderType::kPixel, 0x0123456789ABCDEFull, words.data(), words.size(),
                std::endian::little);
  // Unlike DumpUcode, which returns the intended path even when writing fails, Dump on an invalid
  // translation returns two empty paths.
  Shader::Translation* translation = shader.GetOrCreateTranslation(0xFEDCBA9876543210ull);
  // Never translated, so not valid: nothing is written.
  auto [binary, text] = translation->Dump(dir.path(), "dxbc");
  EXPECT_TRUE(binary.empty());
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
