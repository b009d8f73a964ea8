/*
 * Mints ids from fresh random UUIDs; within one millisecond, two session-style ids differ only in
 * their eight UUID characters.
 */
#include "stenor/store/record_ids.h"

#include "foundation/text_units.h"
#include "foundation/uuid.h"

namespace stenor::record_ids {

std::string sessionStyleId(foundation::SystemTime now) {
  return std::to_string(foundation::millisecondsSince1970(now)) + "-" + foundation::newUUIDString().substr(0, 8);
}

std::string lowerCaseUUID() {
  return foundation::lowercased(foundation::newUUIDString());
}

}  // namespace stenor::record_ids
