/*
 * Writes optional log lines and a CSV trace about opens and reads of a few watched assets, which
 * are picked out by matching text in their paths. Two integer settings are countdowns that opens
 * and reads draw on together, while a boolean setting turns on the trace of world chunks. Each
 * logging function tests its setting before it searches the path, and a countdown loses a unit
 * only after both tests pass. The trace file is opened at the first matching open and kept, with
 * its line counter, in one shared object under a mutex.
 */
#include "filesystem/diagnostics.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"

// Zero, the default, turns these lines off. The value drops by one for each line logged, so
// reading the setting back shows how many are left.
QEL_DEFINE_INT32(filesystem_debug_log_fe_asset_ops_remaining, 0, "Filesystem",
                 "Log front-end and skater-import related file opens and reads for this many "
                 "operations")
    .range(0, 10000)
    .debug_only();
QEL_DEFINE_INT32(filesystem_debug_log_team_profile_background_remaining, 0, "Filesystem",
                 "Log team_profile_background_0.rx2 file opens and reads for this many operations")
    .range(0, 10000)
    .debug_only();
QEL_DEFINE_BOOL(filesystem_debug_log_vosk_center_stream_files, false, "Filesystem",
                "Log focused Vosk Center world chunk file opens to disk")
    .debug_only();

namespace qel::filesystem {

namespace {

// Compared with lower-cased text, so a fragment added here must be lower case to match. Separators
// are not normalised first, which is why data/fe is listed with both kinds of slash.
constexpr std::array<std::string_view, 12> kFrontEndFragments = {
    "import_skater", "team_management", "preset",           "skater",
    "preview",       "fedynamic",       "fedata",           "fetexture",
    "createacharacter", "db.big",       "data/fe",          "data\\fe",
};
constexpr std::string_view kTeamProfileBackground = "team_profile_background_0";
// A traced path must contain this text and also one of the chunk names below.
constexpr std::string_view kFocusedArea = "DIST_University";
constexpr std::array<std::string_view, 7> kFocusedChunks = {
    "cTex_500_-300_high",  "cTex_500_-200_high",  "cTex_100_200_high",  "cPres_350_-50_high",
    "cPres_350_-350_high", "cPres_550_-150_high", "cSim_150_-350_high",
};
constexpr std::string_view kTraceFileName = "sorvane_vosk_center_file_trace.log";
constexpr std::string_view kTraceHeader = "seq,stage,result,action,access,disposition,path,absolute\n";

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive and the result
// does not depend on the locale.
std::string LowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool ContainsAny(std::string_view text, const auto& fragments) {
  for (std::string_view fragment : fragments) {
    if (text.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

// One unit of a budget setting, spent in place so that a value set at run
// time starts a new budget.
bool SpendBudget(cvar::Scalar<std::int32_t>& budget) {
  std::int32_t remaining = budget.load();
  if (remaining <= 0) return false;
  budget.store(remaining - 1);
  return true;
}

// Checked before a path is matched: matching lower-cases and allocates, and
// every read would run it even with the budgets spent.
bool HasBudget(const cvar::Scalar<std::int32_t>& budget) { return budget.load() > 0; }

// Keeps a path from adding columns to the CSV line: "a,b.rx2" is written as "a;b.rx2". The log
// line still shows the path unchanged.
std::string CommasToSemicolons(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == ',') c = ';';
  }
  return result;
}

struct Trace {
  std::mutex mutex;
  std::FILE* file = nullptr;  // guarded by mutex
  std::uint64_t sequence = 0;  // guarded by mutex
};

// Lives until the process ends, so that opens during shutdown still trace.
Trace& GetTrace() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // all lock the same mutex.
  static Trace* trace = new Trace();
  return *trace;
}

// Must be called with the trace mutex held, as its caller does. The "wb" mode starts the file
// afresh, so the column header is written once at the top.
std::FILE* OpenTraceFile() {
  std::filesystem::path folder = internal::DiagnosticsTraceFolder();
  std::filesystem::path path(kTraceFileName);
  if (!folder.empty()) {
    std::error_code error;  // a folder that cannot be made shows as a failed open
    std::filesystem::create_directories(folder, error);
    path = folder / kTraceFileName;
  }
  std::FILE* file = OpenFile(path, "wb");
  if (!file) return nullptr;
  std::fwrite(kTraceHeader.data(), 1, kTraceHeader.size(), file);
  std::fflush(file);
  return file;
}

}  // namespace

namespace internal {

bool IsFrontEndAssetPath(std::string_view path) {
  return ContainsAny(LowerAscii(path), kFrontEndFragments);
}

bool IsTeamProfileBackgroundPath(std::string_view path) {
  return LowerAscii(path).find(kTeamProfileBackground) != std::string::npos;
}

bool IsFocusedWorldChunkPath(std::string_view path) {
  return path.find(kFocusedArea) != std::string_view::npos && ContainsAny(path, kFocusedChunks);
}

// Taking the mutex keeps the file from being closed while another thread is writing a line. With
// the pointer back to null, the next traced open asks for the folder again.
void ResetDiagnosticsTraceForTesting() {
  Trace& trace = GetTrace();
  std::lock_guard lock(trace.mutex);
  if (trace.file) std::fclose(trace.file);
  trace.file = nullptr;
  trace.sequence = 0;
}

}  // namespace internal

void LogSorvaneVoskCenterStreamFileOpen(std::string_view stage, std::string_view path,
                                        std::string_view absolute_path, std::uint32_t status,
                                        std::uint32_t action, std::uint32_t access,
                                        std::uint32_t disposition) {
  // The setting is tested first so that a disabled trace costs no path search.
  if (!QEL_FLAG(filesystem_debug_log_vosk_center_stream_files) ||
      !internal::IsFocusedWorldChunkPath(path)) {
    return;
  }
  Trace& trace = GetTrace();
  std::lock_guard lock(trace.mutex);
  if (!trace.file) trace.file = OpenTraceFile();
  if (!trace.file) return;  // the next open tries again
  // The number is taken only once a file is open and while the mutex is held, so a failed opening
  // uses up no number and the numbers rise in file order. The stage is inserted as it is, so it
  // must not contain a comma.
  std::string line = fmt::format("{},{},0x{:x},0x{:x},0x{:x},0x{:x},{},{}\n", trace.sequence++,
                                 stage, status, action, access, disposition,
                                 CommasToSemicolons(path), CommasToSemicolons(absolute_path));
  std::fwrite(line.data(), 1, line.size(), trace.file);
  // Flushed after each line so that the lines already written survive a crash of the process.
  std::fflush(trace.file);
  QEL_LOG_WARN(log::fs(),
               "Sorvane Vosk stream file: stage={} result={:#x} action={:#x} path='{}' "
               "absolute='{}'",
               stage, status, action, path, absolute_path);
}

void LogFileOpenBudgets(std::string_view path, std::uint32_t access, std::uint32_t disposition,
                        std::uint32_t action, std::uint32_t status,
                        std::string_view absolute_path) {
  // The unit is spent last, so a path that does not match costs nothing. With a budget of 2, two
  // matching operations are logged and the next stops at HasBudget.
  if (HasBudget(QEL_FLAG(filesystem_debug_log_team_profile_background_remaining)) &&
      internal::IsTeamProfileBackgroundPath(path) &&
      SpendBudget(QEL_FLAG(filesystem_debug_log_team_profile_background_remaining))) {
    QEL_LOG_WARN(log::fs(),
                 "Team profile BG diagnostic: op=open, path='{}', access={:#x}, disposition={}, "
                 "action={}, status={:#x}, entry='{}'",
                 path, access, disposition, action, status, absolute_path);
  }
  // Independent of the block above: a path such as "data\fe\team_profile_background_0.rx2" matches
  // both tests and can log two lines, one from each budget.
  if (HasBudget(QEL_FLAG(filesystem_debug_log_fe_asset_ops_remaining)) &&
      internal::IsFrontEndAssetPath(path) &&
      SpendBudget(QEL_FLAG(filesystem_debug_log_fe_asset_ops_remaining))) {
    QEL_LOG_WARN(log::fs(),
                 "FE asset diagnostic: op=open, path='{}', access={:#x}, disposition={}, "
                 "action={}, status={:#x}, entry='{}'",
                 path, access, disposition, action, status, absolute_path);
  }
}

// Uses the same countdowns as the opens, so a budget of 3 is gone after one open and two reads.
// Offsets and sizes are printed in hexadecimal without a prefix: 4096 appears as 1000.
void LogFileReadBudgets(std::string_view absolute_path, std::uint64_t offset,
                        std::uint64_t requested, std::uint64_t read) {
  if (HasBudget(QEL_FLAG(filesystem_debug_log_team_profile_background_remaining)) &&
      internal::IsTeamProfileBackgroundPath(absolute_path) &&
      SpendBudget(QEL_FLAG(filesystem_debug_log_team_profile_background_remaining))) {
    QEL_LOG_WARN(log::fs(),
                 "Team profile BG diagnostic: op=read, path='{}', offset={:X}, requested={:X}, "
                 "read={:X}",
                 absolute_path, offset, requested, read);
  }
  if (HasBudget(QEL_FLAG(filesystem_debug_log_fe_asset_ops_remaining)) &&
      internal::IsFrontEndAssetPath(absolute_path) &&
      SpendBudget(QEL_FLAG(filesystem_debug_log_fe_asset_ops_remaining))) {
    QEL_LOG_WARN(log::fs(),
                 "FE asset diagnostic: op=read, path='{}', offset={:X}, requested={:X}, read={:X}",
                 absolute_path, offset, requested, read);
  }
}

}  // namespace qel::filesystem
