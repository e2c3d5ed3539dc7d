/*
 * Turns a folder of raw shader microcode files into text listings, one file at a time.
 * RunIfRequested walks the folder and passes each match to Disassemble, which loads the bytes,
 * lets the runtime's Shader class analyse them and writes the listing next to the input. A bad
 * file is logged and skipped without ending the walk, while an error of the directory listing
 * itself ends it. One scratch buffer serves all the files in turn.
 */
#include "tools/shader_disasm.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"

QEL_DEFINE_STRING(sorvane_disasm_ucode_dir, "", "Sorvane",
                  "Dev: disassemble every *.bin (raw big-endian Xenos microcode, vs_/ps_ filename "
                  "prefix = shader type) in this directory at startup, writing <name>.txt beside "
                  "each file")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace sorvane::shader_disasm {

namespace fs = std::filesystem;

namespace {

// The shortest microcode that holds a control-flow pair.
constexpr std::size_t kMinimumBytes = 8;

// A file that cannot be read counts as empty.
std::vector<char> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Closes the stream before testing it, because buffered bytes may reach the disk only then; a full
// disk would otherwise pass for success.
bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

void Disassemble(const fs::path& input, qel::string::StringBuffer& scratch) {
  const std::string name = input.filename().string();
  std::vector<char> bytes = ReadBytes(input);
  // Microcode is a sequence of 4-byte words, so a file of 10 bytes is refused as well as one of 4.
  // An unreadable file arrives here empty and is logged with size 0.
  if (bytes.size() < kMinimumBytes || bytes.size() % 4 != 0) {
    QEL_LOG_WARN(qel::log::core(), "shader-disasm: {} skipped (size {})", name, bytes.size());
    return;
  }
  std::vector<std::uint32_t> words(bytes.size() / 4);
  // Copied into real 32-bit storage, since a char buffer may not be read as words directly. The
  // byte order is still that of the file, which is why the shader is told big-endian.
  std::memcpy(words.data(), bytes.data(), bytes.size());
  const qel::graphics::xenos::ShaderType type = name.starts_with("ps_")
                                                    ? qel::graphics::xenos::ShaderType::kPixel
                                                    : qel::graphics::xenos::ShaderType::kVertex;
  qel::graphics::Shader shader(type, 0, words.data(), words.size(), std::endian::big);
  shader.AnalyzeUcode(scratch);

  // Appends to the whole name instead of replacing the extension: "ps_a.bin" gives "ps_a.bin.txt",
  // and "ps_a.txt" beside it is left alone.
  fs::path output = input;
  output += ".txt";
  const std::string& text = shader.ucode_disassembly();
  const std::string output_name = output.filename().string();
  if (!WriteText(output, text)) {
    QEL_LOG_WARN(qel::log::core(), "shader-disasm: {} -> {} could not be written", name,
                 output_name);
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "shader-disasm: {} -> {} ({} bytes of disassembly)", name,
               output_name, text.size());
}

}  // namespace

void RunIfRequested() {
  const std::string setting = QEL_FLAG(sorvane_disasm_ucode_dir).get();
  if (setting.empty()) return;
  const fs::path folder(setting);
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    QEL_LOG_WARN(qel::log::core(), "shader-disasm: {} is not a directory", setting);
    return;
  }

  qel::string::StringBuffer scratch;
  // The error-code forms keep a failing folder from throwing. If opening or advancing fails, the
  // loop ends and the warning after it reports the reason; listings written by then stay.
  fs::directory_iterator entry(folder, error);
  for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
    // Only regular files (links followed) named exactly "*.bin"; the ".txt"
    // outputs and subfolders are never inputs.
    if (entry->path().extension() != ".bin") continue;
    // Kept apart from the loop's own error, so that one entry whose status cannot be read is
    // passed over and the walk goes on.
    std::error_code status_error;
    if (!entry->is_regular_file(status_error)) continue;
    Disassemble(entry->path(), scratch);
  }
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "shader-disasm: reading {} stopped ({})", setting,
                 error.message());
  }
}

}  // namespace sorvane::shader_disasm
