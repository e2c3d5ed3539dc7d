#pragma once

// The media player: the XAM system application with app id 0xFA. It keeps
// the title's playlists of songs, the player state and its settings, answers
// status and song queries from them and announces every change of state
// through kernel notifications (0x0A000001 state, 0x0A000002 playback
// behaviour or play, 0x0A000003 controller). No audio is played.
//
// Threads: messages run on the sending guest thread. The playlists and the
// active playlist change under the process-wide critical region, so a
// playlist is never destroyed while play, next, previous or the song query
// use it; the other settings are plain words.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/system/xam/app_manager.h"

namespace qel::kernel::xam::apps {

class XmpApp : public system::xam::App {
 public:
  static constexpr std::uint32_t kAppId = 0xFA;

  // Player states.
  static constexpr std::uint32_t kStopped = 0;
  static constexpr std::uint32_t kPlaying = 1;
  static constexpr std::uint32_t kPaused = 2;

  struct Song {
    std::uint32_t handle = 0;
    std::u16string strings[6];
    std::uint32_t values[3] = {};
  };
  struct Playlist {
    std::uint32_t handle = 0;
    std::u16string name;
    std::uint32_t flags = 0;
    std::vector<std::unique_ptr<Song>> songs;
  };

  explicit XmpApp(system::KernelState* kernel_state);
  ~XmpApp() override;

  std::uint32_t DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                    std::uint32_t buffer_length) override;

  std::uint32_t XMPGetStatus(std::uint32_t state_ptr);
  std::uint32_t XMPCreateTitlePlaylist(std::uint32_t songs_ptr, std::uint32_t song_count,
                                       std::uint32_t name_ptr, const std::u16string& name,
                                       std::uint32_t flags, std::uint32_t song_handles_ptr,
                                       std::uint32_t playlist_handle_ptr);
  std::uint32_t XMPDeleteTitlePlaylist(std::uint32_t playlist_handle);
  std::uint32_t XMPPlayTitlePlaylist(std::uint32_t playlist_handle, std::uint32_t song_handle);
  std::uint32_t XMPStop(std::uint32_t unknown);
  std::uint32_t XMPContinue();
  std::uint32_t XMPPause();
  std::uint32_t XMPNext();
  std::uint32_t XMPPrevious();
  void OnStateChanged();

  std::uint32_t state() const { return state_; }
  std::int32_t active_song_index() const { return active_song_index_; }

 private:
  // Message 0x0007000E: the current song into the guest's record.
  std::uint32_t GetSongInfo(std::uint32_t info_ptr);
  std::u16string ReadGuestText(std::uint32_t address) const;
  void Store32(std::uint32_t address, std::uint32_t value);

  std::uint32_t state_ = kStopped;
  std::uint32_t playback_controller_ = 1;
  std::uint32_t playback_behavior_[3] = {};
  float volume_ = 1.0f;
  // The following three change under the global critical region.
  Playlist* active_playlist_ = nullptr;  // in playlists_
  std::int32_t active_song_index_ = 0;
  std::unordered_map<std::uint32_t, std::unique_ptr<Playlist>> playlists_;
  std::uint32_t next_playlist_handle_ = 1;
  std::uint32_t next_song_handle_ = 1;
};

}  // namespace qel::kernel::xam::apps
