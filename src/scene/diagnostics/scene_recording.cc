/*
 * Collects draw records, guest buffers and assembled frames in the shared RecordingState and
 * writes them out as three files. BeginRecording empties the collections and raises the active
 * flag; while it is up, CopyRecordingPendingRanges attaches buffers to queued draws and
 * AdvanceRecordingFrame stores copies of the items. WriteRecording lowers the flag, writes the
 * files independently of each other and empties the collections again. The two feeding functions
 * test the atomic flag before they take the mutex, so they cost one load while nothing is
 * recorded. A draw record names its buffer by index in r.buffers, so the buffers file must keep
 * the order of that list.
 */
#include "scene/diagnostics/scene_recording.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/draw_recording.h"
#include "capture/recording/recording_state.h"
#include "qel/core/logging.h"
#include "scene/diagnostics/native_diagnostics.h"

namespace sorvane::native_scene {

namespace {

namespace fs = std::filesystem;
using internal::kMiB;
using internal::PutLittle;

// Eight characters with no terminating zero, so sizeof gives exactly the bytes that belong in the
// file.
constexpr char kDrawsMagic[8] = {'V', 'N', 'T', 'D', 'R', 'A', 'W', '7'};
constexpr char kBuffersMagic[8] = {'V', 'N', 'T', 'B', 'U', 'F', 'S', '1'};

// The value becomes a quoted string because JSON has no hex numbers: key "mesh" with 255 appends
// "mesh":"ff". Sixteen digits, five punctuation characters and the terminator leave room for keys
// of up to 18 characters; snprintf would cut a longer one. Keys are not escaped, so they must be
// plain literals.
void AppendHex(std::string& out, const char* key, std::uint64_t value) {
  char text[40];
  std::snprintf(text, sizeof(text), "\"%s\":\"%llx\"", key, static_cast<unsigned long long>(value));
  out += text;
}

void AppendDecimal(std::string& out, const char* key, std::uint64_t value) {
  char text[48];
  std::snprintf(text, sizeof(text), "\"%s\":%llu", key, static_cast<unsigned long long>(value));
  out += text;
}

// %g keeps six significant digits, so 0.1234567 is written as 0.123457 and a reader does not get
// the exact float back.
void AppendFloat(std::string& out, float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  out += text;
}

// A count of 0 gives "[]" without touching `values`, so the data pointer of an empty vector is
// fine here.
void AppendFloats(std::string& out, const float* values, std::size_t count) {
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    AppendFloat(out, values[i]);
  }
  out += ']';
}

// Writes `bytes` to `path` (replacing it); false, after an error line
// naming the file, when it cannot be opened or written.
bool WriteWholeFile(const fs::path& path, const std::string& bytes, const char* what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed by hand because buffered bytes may fail only now; the destructor would swallow that
  // error, while here it sets the stream state tested next.
  if (out) out.close();
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "{}: cannot write {}", what, path.string());
    return false;
  }
  return true;
}

// The caller holds r.mutex. Draws and pending ranges must go together, since a pending range
// refers to its draw by index. Counters, stride and the active flag are left alone.
void ClearCollections(RecordingState& r) {
  r.draws.clear();
  r.frames.clear();
  r.buffers.clear();
  r.mesh_buffer_keys.clear();
  r.surface_buffer_index.clear();
  r.pending_ranges.clear();
  // Counts against kMaxRecordedBytes, so a stale total would shrink the budget of the next
  // collection.
  r.total_bytes = 0;
}

}  // namespace

void BeginRecording(std::int32_t stride) {
  RecordingState& r = GetRecordingState();
  std::lock_guard lock(r.mutex);
  ClearCollections(r);
  r.frame_counter = 0;
  r.recorded_frame = 0;
  // 0 and negative strides become 1, which also keeps the modulo in AdvanceRecordingFrame defined.
  r.stride = stride < 1 ? 1u : static_cast<std::uint32_t>(stride);
  // Raised last and still under the lock, so a feeder that sees it waits on the mutex until the
  // reset is complete.
  r.active.store(true, std::memory_order_release);
}

void WriteDrawJson(std::ostream& out, const DrawItem& item) {
  std::string text;
  // An estimate, 16 characters for a bone float; the string still grows if the text turns out
  // longer.
  text.reserve(512 + 16 * item.bones.size());
  text += '{';
  AppendHex(text, "mesh", item.mesh);
  text += ',';
  AppendHex(text, "ib_obj", item.ib_obj);
  text += ',';
  AppendHex(text, "vb_obj", item.vb_obj);
  text += ',';
  AppendHex(text, "vb_addr", item.vb_addr);
  text += ',';
  AppendHex(text, "ib_addr", item.ib_addr);
  text += ',';
  AppendHex(text, "diffuse", item.diffuse);
  text += ',';
  // Of the fetch array just element 1 is written, and the same goes for decal_fetch below.
  AppendHex(text, "diffuse_fetch", item.diffuse_fetch[1]);
  text += ',';
  AppendHex(text, "lightmap", item.lightmap);
  text += ',';
  AppendHex(text, "macro", item.macro);
  text += ',';
  AppendHex(text, "decal_art", item.decal_art);
  text += ',';
  AppendHex(text, "decal_fetch", item.decal_fetch[1]);
  text += ',';
  AppendHex(text, "fp", item.fp);
  const std::pair<const char*, std::uint64_t> numbers[] = {
      {"vb_bytes", item.vb_bytes}, {"ib_count", item.ib_count},       {"stride", item.stride},
      {"pos_fmt", item.pos_fmt},   {"pos_off", item.pos_off},         {"bw_off", item.bw_off},
      {"bi_off", item.bi_off},     {"skinned", item.skinned},         {"pending", item.pending},
      {"decal", item.decal},       {"transparent", item.transparent}, {"selected", item.selected},
  };
  for (const auto& [key, value] : numbers) {
    text += ',';
    AppendDecimal(text, key, value);
  }
  text += ',';
  AppendHex(text, "ctx", item.ctx);
  const std::pair<const char*, std::uint64_t> flags[] = {
      {"dbg_src", item.dbg_src}, {"ropa", item.ropa},         {"fam", item.fam},
      {"caster", item.caster},   {"retained", item.retained},
  };
  for (const auto& [key, value] : flags) {
    text += ',';
    AppendDecimal(text, key, value);
  }
  text += ",\"world\":";
  AppendFloats(text, item.world, 16);
  text += ",\"draws\":[";
  for (std::size_t i = 0; i < item.draws.size(); ++i) {
    const DrawRange& d = item.draws[i];
    // Four 32-bit numbers of ten digits, the brackets and the commas come to 46 characters plus
    // the terminator. A second range might read ",[4,0,12,36]".
    char entry[64];
    std::snprintf(entry, sizeof(entry), "%s[%u,%u,%u,%u]", i ? "," : "", d.prim, d.base_vertex,
                  d.first_index, d.index_count);
    text += entry;
  }
  text += "],\"bones\":";
  AppendFloats(text, item.bones.data(), item.bones.size());
  text += '}';
  out << text;
}

void WriteRecording(const fs::path& dir, const std::string& base) {
  RecordingState& r = GetRecordingState();
  // Lowered before the lock is taken, so later feeder calls turn back at once; a feeder already
  // inside finishes before the files are written.
  r.active.store(false, std::memory_order_release);
  std::lock_guard lock(r.mutex);
  const fs::path base_path = dir / base;
  const std::string base_text = base_path.string();
  constexpr const char* kWhat = "native-scene: recording";

  std::string written;  // the suffixes written, "/"-joined
  // Joins the suffixes that succeeded: if only the scene file fails, the summary ends in
  // ".draws.bin/.buffers.bin".
  auto note = [&](bool ok, const char* suffix) {
    if (!ok) return;
    if (!written.empty()) written += '/';
    written += suffix;
  };

  {
    // The file is the magic followed by the raw memory of the records, with no count. A change to
    // DrawRecord's layout therefore changes the format.
    std::string bytes(kDrawsMagic, sizeof(kDrawsMagic));
    bytes.reserve(sizeof(kDrawsMagic) + r.draws.size() * sizeof(DrawRecord));
    for (const auto& record : r.draws) {
      bytes.append(reinterpret_cast<const char*>(record.get()), sizeof(DrawRecord));
    }
    note(WriteWholeFile(base_text + ".draws.bin", bytes, kWhat), ".draws.bin");
  }
  {
    // One JSON object on a line for a frame, streamed item by item so that the whole text never
    // has to sit in memory.
    std::ofstream out(base_text + ".scene.jsonl", std::ios::binary | std::ios::trunc);
    for (const RecordedFrame& f : r.frames) {
      if (!out) break;
      std::string head = "{";
      AppendDecimal(head, "generation", f.generation);
      head += ",\"cam\":";
      AppendFloats(head, f.cam, 3);
      head += ",\"view_proj\":";
      AppendFloats(head, f.view_proj, 16);
      head += ",\"dynitems\":[";
      out << head;
      for (std::size_t i = 0; i < f.dynitems.size(); ++i) {
        if (i) out << ',';
        WriteDrawJson(out, f.dynitems[i]);
      }
      out << "],\"items\":[";
      for (std::size_t i = 0; i < f.items.size(); ++i) {
        if (i) out << ',';
        WriteDrawJson(out, f.items[i]);
      }
      out << "]}\n";
    }
    if (out) out.close();
    if (!out) {
      QEL_LOG_ERROR(qel::log::core(), "{}: cannot write {}.scene.jsonl", kWhat, base_text);
    }
    note(bool(out), ".scene.jsonl");
  }
  {
    std::ofstream out(base_text + ".buffers.bin", std::ios::binary | std::ios::trunc);
    if (out) out.write(kBuffersMagic, sizeof(kBuffersMagic));
    for (const RecordedBuffer& b : r.buffers) {
      if (!out) break;
      // Two addresses, the tag and both sizes go ahead of the bytes, so a reader can step from
      // buffer to buffer. An empty second part has size 0 and adds no bytes.
      std::string head;
      PutLittle(head, b.first_address);
      PutLittle(head, b.second_address);
      PutLittle(head, b.tag);
      PutLittle(head, static_cast<std::uint32_t>(b.first.size()));
      PutLittle(head, static_cast<std::uint32_t>(b.second.size()));
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      out.write(reinterpret_cast<const char*>(b.first.data()),
                static_cast<std::streamsize>(b.first.size()));
      out.write(reinterpret_cast<const char*>(b.second.data()),
                static_cast<std::streamsize>(b.second.size()));
    }
    if (out) out.close();
    if (!out) {
      QEL_LOG_ERROR(qel::log::core(), "{}: cannot write {}.buffers.bin", kWhat, base_text);
    }
    note(bool(out), ".buffers.bin");
  }

  // Only a complete failure is reported as an error here; a partial success takes the other
  // branch, which lists what was written.
  if (written.empty()) {
    QEL_LOG_ERROR(qel::log::core(),
                  "native-scene: recording not written ({} draws, {} frames, {} buffers {} MiB) "
                  "-> {}",
                  r.draws.size(), r.frames.size(), r.buffers.size(), r.total_bytes / kMiB,
                  base_text);
  } else {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: recording written ({} draws, {} frames, {} buffers {} MiB) -> {}{}",
                 r.draws.size(), r.frames.size(), r.buffers.size(), r.total_bytes / kMiB, base_text,
                 written);
  }
  // Runs after failed writes too, so a second call cannot retry the same recording.
  ClearCollections(r);
}

void CopyRecordingPendingRanges(const std::uint8_t* base) {
  RecordingState& r = GetRecordingState();
  if (!r.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(r.mutex);
  qel::memory::Memory* memory = RecordingMemory();
  for (const PendingRange& range : r.pending_ranges) {
    if (range.draw_index >= r.draws.size()) continue;
    // Skips rather than stops, so a smaller range further on can still fit into the remaining
    // bytes.
    if (r.total_bytes + range.size > kMaxRecordedBytes) continue;
    if (memory == nullptr || !GuestRangeReadable(*memory, range.address, range.size)) continue;
    DrawRecord& record = *r.draws[range.draw_index];
    RecordedBuffer buffer;
    buffer.first_address = range.address;
    // Frame number in the upper half, address in the lower: frame 3 and address 0x1000 give
    // 0x0000000300001000.
    buffer.tag = (std::uint64_t{record.frame} << 32) | range.address;
    buffer.first.resize(range.size);
    // A failed copy leaves the draw record and the byte total as they were, since both are changed
    // only afterwards.
    if (!ReadGuestBytes(base, range.address, buffer.first.data(), range.size)) continue;
    // Must be read before the push_back, when the size still equals the index the new buffer will
    // get.
    record.first_buffer = static_cast<std::int32_t>(r.buffers.size());
    r.total_bytes += range.size;
    r.buffers.push_back(std::move(buffer));
  }
  // Skipped ranges are dropped as well; none is tried again in a later frame.
  r.pending_ranges.clear();
}

void AdvanceRecordingFrame(std::uint64_t generation, const float (&view_proj)[16],
                           const float (&cam)[3], const std::vector<DrawItem>& dynitems,
                           const std::vector<DrawItem>& items) {
  RecordingState& r = GetRecordingState();
  if (!r.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(r.mutex);
  // Counted before the test, so stride 3 records the 3rd, 6th and 9th call rather than the first.
  ++r.frame_counter;
  const std::uint64_t stride = r.stride == 0 ? 1 : r.stride;
  if (r.frame_counter % stride != 0) return;
  RecordedFrame frame;
  frame.generation = generation;
  std::memcpy(frame.view_proj, view_proj, sizeof(frame.view_proj));
  std::memcpy(frame.cam, cam, sizeof(frame.cam));
  // Full copies, so the caller may reuse its item vectors as soon as this returns.
  frame.dynitems = dynitems;
  frame.items = items;
  r.frames.push_back(std::move(frame));
  ++r.recorded_frame;
}

}  // namespace sorvane::native_scene
