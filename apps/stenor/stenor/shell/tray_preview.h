#pragma once
// The tray preview's state colour and effective state (handlers.h has the
// command itself).

#include <string>

#include "appkit/drawing.h"

namespace stenor {

// Red for "recording", yellow "processing", cyan "recoverable", orange
// "blocked", green for every other text (compared exactly).
appkit::RGBA trayColor(const std::string& state);
// The state as given, or "ready" when it is blank.
std::string trayPreviewState(const std::string& given);

}  // namespace stenor
