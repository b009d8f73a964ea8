#pragma once
// Reading XML property lists (the launch-agent files and the application
// folder's Info.plist) into JSONValue: dict → object, array → array,
// string → string, integer → int, real → double, true/false → bool, and the
// texts of date and data (data without its white space) → string.
//
// The parser is expat with no external entities and no entity declarations
// at all (a document declaring one is refused), so a file cannot pull in
// other files or expand into gigabytes; nesting deeper than 256 levels is
// refused too. Binary property lists are not read.
// Stateless; safe from any thread.

#include <filesystem>
#include <string_view>

#include "foundation/json.h"

namespace service {

// Throws foundation::PlatformError (domains::kSystem 3840, "The data
// couldn't be read because it isn't in the correct format." and the
// parser's words) when `text` is not one property list.
foundation::JSONValue parsePropertyList(std::string_view text);

// readFile and parsePropertyList; read failures throw as readFile's do.
foundation::JSONValue readPropertyList(const std::filesystem::path& path);

}  // namespace service
