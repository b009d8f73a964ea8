#pragma once
// Which microphone a recording uses. The sound server's input devices are
// listed (PulseAudio sources, without the monitors of output sinks), the
// user's preferred microphone is kept in "audio-input.json", and the choice
// falls back in a fixed order: the preferred microphone when it is there,
// else the system default input, else a built-in microphone, else the first
// one; a built-in microphone is not usable while the laptop lid is closed.
//
//   AudioInputResolution r = microphone::resolveAudioInput(statusDir);
//   if (r.device) ... else show(*r.unavailableReason);
//
// Listing never fails (an unreachable server lists nothing). Every function
// is a fresh read of the hardware and the document; safe from any thread.
// The functions live in `microphone` because the foundation's stored-record
// reader already owns the name loadAudioInputPreference in `stenor`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/pulse_devices.h"
#include "stenor/foundation/agent_status.h"
#include "system/lid_switch.h"

namespace stenor {

struct AudioInputDeviceRecord {
  uint32_t audioObjectId = 0;  // the server's index of the source
  std::string id;              // the source's persistent name
  std::string name;            // its description
  bool builtIn = false;        // the server calls it internal (a laptop's own microphone)

  friend bool operator==(const AudioInputDeviceRecord&, const AudioInputDeviceRecord&) = default;
};

// `device` is absent exactly when `unavailableReason` is present; `warning`
// comes only with a device.
struct AudioInputResolution {
  std::vector<AudioInputDeviceRecord> records;
  std::optional<std::string> preferredId;
  std::optional<std::string> defaultId;
  std::optional<AudioInputDeviceRecord> device;
  std::optional<std::string> warning;
  std::optional<std::string> unavailableReason;

  // The list for display: selectedDeviceId is the stored preference,
  // activeDeviceId and isSelected the device actually chosen.
  AudioInputDeviceSnapshot snapshot() const;

  friend bool operator==(const AudioInputResolution&, const AudioInputResolution&) = default;
};

// What the choice reads of the hardware. The real one asks the sound server
// and the lid switch; tests pass their own.
struct AudioInputHardware {
  std::vector<AudioInputDeviceRecord> records;  // sorted, as audioInputDeviceRecords gives them
  std::optional<uint32_t> defaultDeviceId;
  bool laptopClosed = false;
};

class AudioInputSource {
 public:
  virtual ~AudioInputSource() = default;
  virtual AudioInputHardware read() const = 0;
};

// The input devices of one sound server and the machine's lid. Immutable;
// every read asks the server afresh (an unreachable one lists nothing).
class PulseAudioInputSource final : public AudioInputSource {
 public:
  // `server` absent: the session's server.
  explicit PulseAudioInputSource(std::optional<std::string> server = std::nullopt, host::LidSwitch lid = {})
      : server_(std::move(server)), lid_(std::move(lid)) {}
  AudioInputHardware read() const override;

 private:
  std::optional<std::string> server_;
  host::LidSwitch lid_;
};

// The sound server of the session and the machine's lid (process-wide, stateless).
const AudioInputSource& systemAudioInputSource();

namespace microphone {

// The input devices of the session's sound server, sorted by name; empty
// when the server cannot be reached.
std::vector<AudioInputDeviceRecord> audioInputDeviceRecords();
// The same from a listing: monitors and nameless sources left out, an empty
// description read as "Audio input", sorted by name in the user's locale,
// letter case ignored (stable: equal names keep the server's order).
std::vector<AudioInputDeviceRecord> audioInputDeviceRecords(const audio::PulseSourceList& list);

// "audio-input.json" in `statusDir`, else in the standard status directory.
std::filesystem::path audioInputPreferenceURL(const std::optional<std::filesystem::path>& statusDir);
// Writes {"deviceId": id}, or {} for the system default; throws PlatformError.
void saveAudioInputPreference(const std::optional<std::string>& deviceId,
                              const std::optional<std::filesystem::path>& statusDir);
// The stored device id; absent when none is stored or the document was set aside.
std::optional<std::string> loadAudioInputPreference(const std::optional<std::filesystem::path>& statusDir);

AudioInputResolution resolveAudioInput(const std::optional<std::filesystem::path>& statusDir,
                                       const AudioInputSource& source = systemAudioInputSource());
// The pure choice.
AudioInputResolution resolveAudioInput(const std::vector<AudioInputDeviceRecord>& records,
                                       std::optional<uint32_t> defaultDeviceId,
                                       const std::optional<std::string>& preferredId, bool laptopClosed);

// The machine's own lid (logind, else the ACPI switches).
bool isMacLaptopClosed();

}  // namespace microphone
}  // namespace stenor
