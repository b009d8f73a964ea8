#include "stenor/store/record_ids.h"

#include <algorithm>
#include <cctype>

#include "foundation/uuid.h"

namespace stenor::record_ids {

std::string sessionStyleId(foundation::SystemTime now) {
  return std::to_string(foundation::millisecondsSince1970(now)) + "-" + foundation::newUUIDString().substr(0, 8);
}

std::string lowerCaseUUID() {
  std::string uuid = foundation::newUUIDString();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return uuid;
}

}  // namespace stenor::record_ids
