#pragma once
// The four contract methods of the bar's look: "readHUDAppearance",
// "configureHUDAppearance", "importHUDAsset" and "removeHUDAsset". The
// dispatcher hands every request whose method is in hudAppearanceMethods()
// to hudAppearanceResponse() with the service's status directory (absent
// without one) and the running bar (absent when the service runs without
// it). A refusal is an ordinary result {"status": "blocked", "message",
// "recordId"}, never a failed call.
//
// Main thread only: the handler reads, validates and writes the appearance
// document and the image library, one request at a time.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "stenor/foundation/json_value.h"
#include "stenor/service/contract_messages.h"

namespace stenor {

class NativeTrayController;

const std::set<std::string, std::less<>>& hudAppearanceMethods();

ContractResponse hudAppearanceResponse(const ContractRequest& request,
                                       const std::optional<std::filesystem::path>& statusDir,
                                       NativeTrayController* trayController);

// The read answer: the current document and its defaults, the imported
// images, the colour presets, each level's elements and the limits.
JSONValue hudAppearanceSnapshotValue(const std::optional<std::filesystem::path>& statusDir);

}  // namespace stenor
