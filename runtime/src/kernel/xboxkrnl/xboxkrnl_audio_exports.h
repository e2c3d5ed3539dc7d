#pragma once

// What the audio and XMA export files share.

namespace qel::audio {
class AudioSystem;
}  // namespace qel::audio

namespace qel::kernel::xboxkrnl {

// The runtime's audio system when it is one of ours; null without audio.
audio::AudioSystem* RuntimeAudioSystem();

}  // namespace qel::kernel::xboxkrnl
