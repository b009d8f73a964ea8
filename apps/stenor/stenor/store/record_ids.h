#pragma once
// Identifiers the store mints for rows that have none of their own.

#include <string>

#include "foundation/time_stamp.h"

namespace stenor::record_ids {

// Milliseconds since 1970, "-", and the first eight characters of an
// upper-case UUID: the agent's session identifier form.
std::string sessionStyleId(foundation::SystemTime now);

// A random UUID in lower case.
std::string lowerCaseUUID();

}  // namespace stenor::record_ids
