#pragma once
// The states the bar state gallery draws: each fixture puts a fresh bar
// model into one state. Two sets: the bottom pill's (63 fixtures in nine
// groups) and the notch island's (36 in five). Built once, never changed.
// Main thread only (the sample image is imported into the image library).

#include <functional>
#include <string>
#include <vector>

#include "stenor/bar/hud_model.h"

namespace stenor {

struct HUDStateFixture {
  std::string name;     // the file-name part, unique within its set
  std::string caption;  // printed into the picture
  std::string group;    // the contact sheet it belongs to
  std::function<void(HUDModel&)> configure;
};

const std::vector<HUDStateFixture>& pillFixtures();
const std::vector<HUDStateFixture>& notchFixtures();

// Gives the model a sample picture in both image slots; a failure leaves
// the slots empty.
void withSampleAsset(HUDModel& model);

}  // namespace stenor
