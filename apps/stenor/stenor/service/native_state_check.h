#pragma once
// The start-up check of the status-directory documents: each is loaded
// once and dropped, so that a damaged document is reported and set aside by
// its own loader when the agent starts rather than on first use. They are
// the preferences, the microphone choice, the bar's style, the runtime
// preset, the bar's appearance and, with a status directory, the index of
// the bar's imported images ("hud-assets/assets.json"). Reports nothing
// itself and cannot fail. Main thread (the loaders are not meant to race
// each other on one folder).

#include <filesystem>
#include <optional>

namespace stenor {

void checkNativeStateFiles(const std::optional<std::filesystem::path>& statusDir);

}  // namespace stenor
