/*
 * Turns a listing of sound sources, the lid state and a stored preference into the one microphone
 * to record from, plus the text to show when that choice is a fallback or impossible. A source's
 * read() gathers the records, the default index and the lid state; resolveAudioInput adds the
 * preference from the status directory and hands all of it to the overload that decides without
 * touching hardware or disk. snapshot() then flattens the result for display. The last fallback
 * takes the first usable record, so the sort order of the records is part of the choice.
 */
#include "stenor/dictation/audio_input_devices.h"

#include <algorithm>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/text_collation.h"
#include "foundation/text_units.h"
#include "stenor/foundation/audio_input_preference.h"
#include "stenor/foundation/default_locations.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFallbackName = "Audio input";
constexpr const char* kLidClosedReason =
    "No usable microphone is available. Open the laptop lid or connect a microphone.";
constexpr const char* kNoMicrophoneReason = "No microphone is available. Connect one to begin dictation.";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Either sign is enough: the flag set from the server's listing, or an id containing
// "builtinmicrophone" in any letter case, so "BuiltInMicrophoneDevice" counts even with builtIn
// false.
bool isBuiltIn(const AudioInputDeviceRecord& record) {
  return record.builtIn || contains(foundation::lowercased(record.id), "builtinmicrophone");
}

// PulseAudio's own marks of a laptop's microphone: the internal form factor,
// or ALSA's internal-microphone port.
bool isInternal(const audio::PulseSourceInfo& source) {
  return source.formFactor == "internal" || (source.activePort && contains(*source.activePort, "internal-mic"));
}

}  // namespace

AudioInputHardware PulseAudioInputSource::read() const {
  AudioInputHardware hardware;
  try {
    const audio::PulseSourceList list = audio::listPulseSources(server_);
    hardware.records = microphone::audioInputDeviceRecords(list);
    // The server gives its default by name, while the choice works with indexes. The unfiltered
    // list is searched, so a monitor set as default yields an index that no record has, and
    // resolveAudioInput then leaves defaultId absent.
    for (const auto& source : list.sources)
      if (list.defaultSourceName && source.name == *list.defaultSourceName) hardware.defaultDeviceId = source.index;
  } catch (const foundation::Error&) {
    // No sound server: no microphone, which the choice reports.
  }
  // Outside the try, so the lid state is filled in even when the server cannot be reached.
  hardware.laptopClosed = lid_.isClosed();
  return hardware;
}

const AudioInputSource& systemAudioInputSource() {
  static const PulseAudioInputSource source;
  return source;
}

AudioInputDeviceSnapshot AudioInputResolution::snapshot() const {
  AudioInputDeviceSnapshot result;
  for (const auto& record : records) {
    result.devices.push_back({.id = record.id,
                              .name = record.name,
                              .isDefault = defaultId && *defaultId == record.id,
                              .isSelected = device && device->id == record.id});
  }
  // Passed on even when that device is not in the list, so it can differ from activeDeviceId.
  result.selectedDeviceId = preferredId;
  if (device) result.activeDeviceId = device->id;
  result.warning = warning;
  result.unavailableReason = unavailableReason;
  return result;
}

namespace microphone {

std::vector<AudioInputDeviceRecord> audioInputDeviceRecords() {
  return systemAudioInputSource().read().records;
}

std::vector<AudioInputDeviceRecord> audioInputDeviceRecords(const audio::PulseSourceList& list) {
  std::vector<AudioInputDeviceRecord> records;
  for (const auto& source : list.sources) {
    // A sink's monitor records what is played, not a microphone.
    if (source.monitorOfSink || source.name.empty()) continue;
    records.push_back({.audioObjectId = source.index,
                       .id = source.name,
                       .name = source.description.empty() ? kFallbackName : source.description,
                       .builtIn = isInternal(source)});
  }
  const foundation::LocalizedCaseInsensitiveOrder order;
  std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) { return order(a.name, b.name); });
  return records;
}

fs::path audioInputPreferenceURL(const std::optional<fs::path>& statusDir) {
  return statusDir.value_or(standardStatusDirectory()) / "audio-input.json";
}

void saveAudioInputPreference(const std::optional<std::string>& deviceId, const std::optional<fs::path>& statusDir) {
  const fs::path file = audioInputPreferenceURL(statusDir);
  // The directory has to exist before the file can be written into it.
  foundation::createDirectories(file.parent_path());
  foundation::writeFileAtomically(file, foundation::writeJSON(AudioInputPreference{deviceId}.toJSON()));
}

std::optional<std::string> loadAudioInputPreference(const std::optional<fs::path>& statusDir) {
  // Without the qualifier the name would find this function itself. The reader takes the
  // directory, so the file name is cut off again.
  const auto stored = stenor::loadAudioInputPreference(audioInputPreferenceURL(statusDir).parent_path());
  return stored ? stored->deviceId : std::nullopt;
}

AudioInputResolution resolveAudioInput(const std::optional<fs::path>& statusDir, const AudioInputSource& source) {
  const AudioInputHardware hardware = source.read();
  return resolveAudioInput(hardware.records, hardware.defaultDeviceId, loadAudioInputPreference(statusDir),
                           hardware.laptopClosed);
}

AudioInputResolution resolveAudioInput(const std::vector<AudioInputDeviceRecord>& records,
                                       std::optional<uint32_t> defaultDeviceId,
                                       const std::optional<std::string>& preferredId, bool laptopClosed) {
  AudioInputResolution resolution{.records = records, .preferredId = preferredId};
  std::vector<AudioInputDeviceRecord> usable;
  for (const auto& record : records)
    if (!(laptopClosed && isBuiltIn(record))) usable.push_back(record);
  // Searched among all records, not just the usable ones, so defaultId can name a built-in
  // microphone that the closed lid rules out. With the built-in as default, the lid closed and a
  // headset attached, defaultId is the built-in but the headset is chosen, with the default
  // warning.
  if (defaultDeviceId) {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const auto& r) { return r.audioObjectId == *defaultDeviceId; });
    if (found != records.end()) resolution.defaultId = found->id;
  }
  if (usable.empty()) {
    // The lid is blamed only when opening it could help: with no records at all, the general text
    // is used even if the lid is closed.
    resolution.unavailableReason = laptopClosed && !records.empty() ? kLidClosedReason : kNoMicrophoneReason;
    return resolution;
  }
  auto first = [&](auto&& predicate) -> std::optional<AudioInputDeviceRecord> {
    const auto found = std::find_if(usable.begin(), usable.end(), predicate);
    if (found == usable.end()) return std::nullopt;
    return *found;
  };
  if (preferredId) {
    if (auto preferred = first([&](const auto& r) { return r.id == *preferredId; })) {
      resolution.device = preferred;
      return resolution;
    }
  }
  auto chosen = first([&](const auto& r) { return resolution.defaultId && r.id == *resolution.defaultId; });
  if (!chosen) chosen = first([](const auto& r) { return isBuiltIn(r); });
  // `usable` is not empty here because of the early return above, so front() is valid and `chosen`
  // holds a value from here on.
  if (!chosen) chosen = usable.front();
  resolution.device = chosen;
  // A preference that is still set here was not found among the usable records. Its warning takes
  // precedence, even when the system default was passed over as well.
  if (preferredId) {
    resolution.warning = "Preferred microphone unavailable. Using " + chosen->name +
                         "; the preferred microphone will resume when available.";
  } else if (!(resolution.defaultId && *resolution.defaultId == chosen->id)) {
    resolution.warning = "System default microphone unavailable. Using " + chosen->name + ".";
  }
  return resolution;
}

bool isMacLaptopClosed() { return host::LidSwitch().isClosed(); }

}  // namespace microphone
}  // namespace stenor
