/*
 * Runs a silent media player for the guest: it tracks playlists, a current song and a play state,
 * and reports them back. DispatchMessageSync decodes big-endian argument words from the message
 * buffer and either answers directly or calls the matching XMP method. A playlist must be created
 * before it can be played, and it stays in the map until it is deleted; the active playlist is a
 * plain pointer into that map. Methods that change the play state set it first and then call
 * OnStateChanged, which broadcasts the value it finds.
 */
#include "kernel/xam/apps/xmp_app.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include "qel/core/byte_order.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/utf8.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xam::apps {

namespace {

constexpr std::uint32_t kNotifyState = 0x0A000001;
constexpr std::uint32_t kNotifyPlayback = 0x0A000002;
constexpr std::uint32_t kNotifyController = 0x0A000003;
// Six text addresses of 4 bytes (0x00 to 0x17) followed by three 4-byte values from 0x18: 24 + 12
// = 36.
constexpr std::uint32_t kSongDescriptorSize = 36;
// Song information: strings 1 to 5 in fields of 20 units from +0x240, then
// the three values.
constexpr std::uint32_t kInfoStringsOffset = 0x240;
constexpr std::uint32_t kInfoStringUnits = 20;
// Directly after the strings: 5 fields of 20 two-byte units take 200 (0xC8) bytes, and 0x240 +
// 0xC8 = 0x308.
constexpr std::uint32_t kInfoValuesOffset = 0x308;
// A guest text without its 0 unit is cut here rather than read on.
constexpr std::size_t kMaxTextUnits = 0x1000;

// False also when there is no current guest thread, so such callers take the sleeping path in the
// polled queries.
bool OnMainGuestThread() {
  const system::XThread* thread = system::XThread::GetCurrentThread();
  return thread && thread->main_thread();
}

}  // namespace

XmpApp::XmpApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XmpApp::~XmpApp() = default;

// Gives an empty string for address 0, so an absent text and an empty one look alike afterwards.
// Each unit's address is translated separately and its bytes are swapped from guest order.
std::u16string XmpApp::ReadGuestText(std::uint32_t address) const {
  std::u16string text;
  if (address == 0) return text;
  for (std::uint32_t at = address; text.size() < kMaxTextUnits; at += 2) {
    const std::uint16_t unit = LoadBigEndian<std::uint16_t>(memory_->TranslateVirtual(at));
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}

// Address 0 means the guest did not ask for this output, so callers pass optional result addresses
// here unchecked.
void XmpApp::Store32(std::uint32_t address, std::uint32_t value) {
  if (address != 0) StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(address), value);
}

std::uint32_t XmpApp::XMPGetStatus(std::uint32_t state_ptr) {
  // Titles poll this in a loop from worker threads.
  if (!OnMainGuestThread()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QEL_LOG_TRACE(log::krnl(), "XMPGetStatus({:08X})", state_ptr);
  Store32(state_ptr, state_);
  return 0;
}

std::uint32_t XmpApp::XMPCreateTitlePlaylist(std::uint32_t songs_ptr, std::uint32_t song_count,
                                             std::uint32_t name_ptr, const std::u16string& name,
                                             std::uint32_t flags, std::uint32_t song_handles_ptr,
                                             std::uint32_t playlist_handle_ptr) {
  QEL_LOG_DEBUG(log::krnl(),
                "XMPCreateTitlePlaylist({:08X}, {:08X}, {:08X}({}), {:08X}, {:08X}, {:08X})",
                songs_ptr, song_count, name_ptr, string::to_utf8(name), flags, song_handles_ptr,
                playlist_handle_ptr);
  auto playlist = std::make_unique<Playlist>();
  // The counter starts at 1 and is raised before use, so the first handle is 2. Handle 0, which a
  // null storage address yields, therefore finds no playlist.
  playlist->handle = ++next_playlist_handle_;
  playlist->name = name;
  playlist->flags = flags;
  if (songs_ptr != 0) {
    for (std::uint32_t i = 0; i < song_count; ++i) {
      auto song = std::make_unique<Song>();
      song->handle = ++next_song_handle_;
      const std::uint8_t* descriptor =
          memory_->TranslateVirtual(songs_ptr + kSongDescriptorSize * i);
      // The descriptor holds addresses of the texts, not the texts themselves; they are copied
      // now, so the song does not depend on guest memory later.
      for (std::size_t s = 0; s < 6; ++s) {
        song->strings[s] = ReadGuestText(LoadBigEndian<std::uint32_t>(descriptor + 4 * s));
      }
      for (std::size_t v = 0; v < 3; ++v) {
        song->values[v] = LoadBigEndian<std::uint32_t>(descriptor + 0x18 + 4 * v);
      }
      // The array's base is tested here because Store32 sees only the sum: with a null base, song
      // 1 would be stored at address 4.
      if (song_handles_ptr != 0) Store32(song_handles_ptr + 4 * i, song->handle);
      playlist->songs.push_back(std::move(song));
    }
  }
  Store32(playlist_handle_ptr, playlist->handle);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // The key is read before the pointer is moved into the map, so it does not rely on a moved-from
  // pointer.
  const std::uint32_t handle = playlist->handle;
  playlists_.insert_or_assign(handle, std::move(playlist));
  return 0;
}

std::uint32_t XmpApp::XMPDeleteTitlePlaylist(std::uint32_t playlist_handle) {
  QEL_LOG_DEBUG(log::krnl(), "XMPDeleteTitlePlaylist({:08X})", playlist_handle);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto it = playlists_.find(playlist_handle);
  if (it == playlists_.end()) {
    QEL_LOG_ERROR(log::krnl(), "Playlist {:08X} not found", playlist_handle);
    return X_E_NOT_FOUND;
  }
  // Stopping must come before the erase, which frees the playlist that active_playlist_ points to.
  // XMPStop takes the region again on this same thread, so the region has to allow nested holds.
  if (active_playlist_ == it->second.get()) XMPStop(0);
  playlists_.erase(it);
  return 0;
}

std::uint32_t XmpApp::XMPPlayTitlePlaylist(std::uint32_t playlist_handle,
                                           std::uint32_t song_handle) {
  QEL_LOG_DEBUG(log::krnl(), "XMPPlayTitlePlaylist({:08X}, {:08X})", playlist_handle,
                song_handle);
  // Found and activated in one hold of the region: a deletion on another
  // thread cannot free the playlist in between.
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto it = playlists_.find(playlist_handle);
  if (it == playlists_.end()) {
    QEL_LOG_ERROR(log::krnl(), "Playlist {:08X} not found", playlist_handle);
    return X_E_NOT_FOUND;
  }
  // Tested after the lookup, so an unknown handle fails even in this mode. With controller 0 the
  // call reports success but changes no state and sends no notification.
  if (playback_controller_ == 0) {
    QEL_LOG_WARN(log::krnl(), "XMPPlayTitlePlaylist: System playback is enabled!");
    return 0;
  }
  QEL_LOG_WARN(log::krnl(), "Playlist playback not supported");
  active_playlist_ = it->second.get();
  active_song_index_ = 0;
  state_ = kPlaying;
  OnStateChanged();
  // Two notifications go out for a play: the new state first, then the playback one with 1.
  // Setting the playback behaviour sends the same id with 0.
  kernel_state_->BroadcastNotification(kNotifyPlayback, 1);
  return 0;
}

std::uint32_t XmpApp::XMPStop(std::uint32_t unknown) {
  QEL_LOG_DEBUG(log::krnl(), "XMPStop({:08X})", unknown);
  {
    // This scope covers only the playlist pointer and index. When XMPDeleteTitlePlaylist is the
    // caller, its own outer hold continues through the broadcast.
    auto global_lock = thread::global_critical_region::AcquireDirect();
    active_playlist_ = nullptr;
    active_song_index_ = 0;
  }
  state_ = kStopped;
  OnStateChanged();
  return 0;
}

std::uint32_t XmpApp::XMPContinue() {
  QEL_LOG_DEBUG(log::krnl(), "XMPContinue()");
  // Only a paused player resumes; a stopped one stays stopped. The current state is broadcast even
  // when nothing changed.
  if (state_ == kPaused) state_ = kPlaying;
  OnStateChanged();
  return 0;
}

std::uint32_t XmpApp::XMPPause() {
  QEL_LOG_DEBUG(log::krnl(), "XMPPause()");
  // Pausing has an effect only while playing, so a stopped player cannot become paused and then be
  // resumed without a playlist.
  if (state_ == kPlaying) state_ = kPaused;
  OnStateChanged();
  return 0;
}

std::uint32_t XmpApp::XMPNext() {
  QEL_LOG_DEBUG(log::krnl(), "XMPNext()");
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (!active_playlist_) return X_E_NOT_FOUND;
  // Skipping also resumes a paused or stopped player, provided a playlist is active.
  state_ = kPlaying;
  // A playlist without songs stays at index 0.
  const auto count = static_cast<std::int32_t>(active_playlist_->songs.size());
  // Wraps at the end: with 3 songs, index 2 becomes 3 % 3 = 0. The test for 0 songs also prevents
  // a division by zero.
  active_song_index_ = count == 0 ? 0 : (active_song_index_ + 1) % count;
  OnStateChanged();
  return 0;
}

std::uint32_t XmpApp::XMPPrevious() {
  QEL_LOG_DEBUG(log::krnl(), "XMPPrevious()");
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (!active_playlist_) return X_E_NOT_FOUND;
  state_ = kPlaying;
  const auto count = static_cast<std::int32_t>(active_playlist_->songs.size());
  if (count == 0) {
    active_song_index_ = 0;
  } else {
    // Wraps at the start: with 3 songs, index 0 becomes 2.
    active_song_index_ = active_song_index_ == 0 ? count - 1 : active_song_index_ - 1;
  }
  OnStateChanged();
  return 0;
}

// Sends state_ as it stands, so callers must assign the new state before calling.
void XmpApp::OnStateChanged() { kernel_state_->BroadcastNotification(kNotifyState, state_); }

std::uint32_t XmpApp::GetSongInfo(std::uint32_t info_ptr) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // A playlist without songs has no current song to report.
  if (!active_playlist_ || active_playlist_->songs.empty()) {
    return system::xam::kAppResultUnknownMessage;
  }
  // Placed after the playlist test, so a null record still tells the guest whether there is a
  // current song.
  if (info_ptr == 0) return 0;
  // Clamps the index into the list. The lower bound comes first because a negative value converted
  // to an unsigned size would become huge.
  const std::size_t index =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(active_song_index_, 0)),
                            active_playlist_->songs.size() - 1);
  const Song& song = *active_playlist_->songs[index];
  std::uint8_t* info = memory_->TranslateVirtual(info_ptr);
  StoreBigEndian<std::uint32_t>(info, song.handle);
  // Strings 1 to 5, each cut to its field; the rest of a field stays.
  for (std::size_t s = 1; s < 6; ++s) {
    // String 0 is not reported. String 2, for example, goes to 0x240 + 1 * 40 = 0x268. A text of
    // 20 or more units fills its field and leaves no 0 unit at the end.
    std::uint8_t* field = info + kInfoStringsOffset + (s - 1) * kInfoStringUnits * 2;
    const std::size_t units = std::min<std::size_t>(song.strings[s].size(), kInfoStringUnits);
    for (std::size_t u = 0; u < units; ++u) {
      StoreBigEndian<std::uint16_t>(field + 2 * u, static_cast<std::uint16_t>(song.strings[s][u]));
    }
  }
  for (std::size_t v = 0; v < 3; ++v) {
    StoreBigEndian<std::uint32_t>(info + kInfoValuesOffset + 4 * v, song.values[v]);
  }
  return 0;
}

std::uint32_t XmpApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                          std::uint32_t buffer_length) {
  // With a null buffer every argument word reads as 0, and the null checks further on turn those
  // into skipped stores or failed lookups.
  const std::uint8_t* buffer = buffer_ptr ? memory_->TranslateVirtual(buffer_ptr) : nullptr;
  auto word = [&](std::size_t offset) -> std::uint32_t {
    return buffer ? LoadBigEndian<std::uint32_t>(buffer + offset) : 0;
  };
  // The first word of the guest's playlist storage holds the handle.
  auto storage_handle = [&](std::uint32_t storage) -> std::uint32_t {
    return storage ? LoadBigEndian<std::uint32_t>(memory_->TranslateVirtual(storage)) : 0;
  };
  switch (message) {
    case 0x00070002:
      // The playlist is named indirectly, through the storage whose first word creation filled
      // with the handle; the song handle is passed directly.
      return XMPPlayTitlePlaylist(storage_handle(word(0x04)), word(0x08));
    case 0x00070003:
      return XMPContinue();
    case 0x00070004:
      return XMPStop(word(0x04));
    case 0x00070005:
      return XMPPause();
    case 0x00070006:
      return XMPNext();
    case 0x00070007:
      return XMPPrevious();
    case 0x00070008:
      QEL_LOG_DEBUG(log::krnl(), "XMPSetPlaybackBehavior({:08X}, {:08X}, {:08X})", word(0x04),
                    word(0x08), word(0x0C));
      playback_behavior_[0] = word(0x04);
      playback_behavior_[1] = word(0x08);
      playback_behavior_[2] = word(0x0C);
      kernel_state_->BroadcastNotification(kNotifyPlayback, 0);
      return 0;
    case 0x00070009:
      return XMPGetStatus(word(0x04));
    case 0x0007000B:
      QEL_LOG_DEBUG(log::krnl(), "XMPGetVolume({:08X})", word(0x04));
      // The volume travels as the raw bits of a float, not as a converted integer: 1.0 is stored
      // as 0x3F800000.
      Store32(word(0x04), std::bit_cast<std::uint32_t>(volume_));
      return 0;
    case 0x0007000C:
      volume_ = std::bit_cast<float>(word(0x04));
      QEL_LOG_DEBUG(log::krnl(), "XMPSetVolume({:g})", volume_);
      return 0;
    case 0x0007000D: {
      // Word 0x04 is the address of the playlist storage. That address itself is handed back
      // through word 0x20, and creation then writes the new handle into the storage's first word.
      Store32(word(0x20), word(0x04));
      const std::u16string name = ReadGuestText(word(0x14));
      XMPCreateTitlePlaylist(word(0x0C), word(0x10), word(0x14), name, word(0x18), word(0x1C),
                             word(0x04));
      return 0;
    }
    case 0x0007000E:
      QEL_LOG_ERROR(log::krnl(), "XMPGetInfo?({:08X}, {:08X})", word(0x04), word(0x08));
      return GetSongInfo(word(0x08));
    case 0x00070013:
      return XMPDeleteTitlePlaylist(storage_handle(word(0x04)));
    case 0x0007001A:
      QEL_LOG_DEBUG(log::krnl(), "XMPSetPlaybackController({:08X}, {:08X})", word(0x04),
                    word(0x08));
      playback_controller_ = word(0x08);
      // The notification carries the inverse of the setting: controller 0 announces 1, and other
      // values announce 0.
      kernel_state_->BroadcastNotification(kNotifyController, playback_controller_ == 0 ? 1 : 0);
      return 0;
    case 0x0007001B:
      QEL_LOG_DEBUG(log::krnl(), "XMPGetPlaybackController({:08X}, {:08X}, {:08X})", word(0x00),
                    word(0x04), word(0x08));
      Store32(word(0x04), 0);
      Store32(word(0x08), 0);
      // Slows polling from threads other than the main guest thread, as XMPGetStatus does, but for
      // 10 ms.
      if (!OnMainGuestThread()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return 0;
    case 0x00070029:
      QEL_LOG_DEBUG(log::krnl(), "XMPGetPlaybackBehavior({:08X}, {:08X}, {:08X})", word(0x04),
                    word(0x08), word(0x0C));
      Store32(word(0x04), playback_behavior_[0]);
      Store32(word(0x08), playback_behavior_[1]);
      Store32(word(0x0C), playback_behavior_[2]);
      return 0;
    case 0x0007002E:
      // Shifts the argument above the low 7 bits and puts 4 there: 3 gives 384 + 4 = 0x184. The
      // top 7 bits of the argument are lost.
      Store32(word(0x08), (word(0x04) << 7) | 4);
      return 0;
    case 0x0007003D:
      QEL_LOG_DEBUG(log::krnl(), "XMPCaptureOutput(...)");
      return system::xam::kAppResultUnknownMessage;
    default:
      QEL_LOG_ERROR(log::krnl(),
                    "Unimplemented XMP message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return system::xam::kAppResultUnknownMessage;
  }
}

}  // namespace qel::kernel::xam::apps
