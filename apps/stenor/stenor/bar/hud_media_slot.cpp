/*
 * Converts a slot's images and animation to and from JSON and collects the image ids it refers to.
 * Two tables drive this: one pairs motions with their stored words, the other pairs state keys
 * with struct members. Listing, writing and reading loop over the same state table, which keeps
 * them in step.
 */
#include "stenor/bar/hud_media_slot.h"

#include "stenor/bar/hud_json.h"

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;
using States = HUDMediaSlot::States;

constexpr hudjson::Entry<HUDSlotMotion> kMotions[] = {
    {HUDSlotMotion::none, "none"},   {HUDSlotMotion::spin, "spin"},     {HUDSlotMotion::pulse, "pulse"},
    {HUDSlotMotion::bounce, "bounce"}, {HUDSlotMotion::wiggle, "wiggle"}, {HUDSlotMotion::voice, "voice"}};

// Pairs a JSON key with a pointer to member; states.*m.id then reaches that field in whichever
// slot is at hand.
struct StateMember {
  const char* key;
  std::optional<std::string> States::*id;
};
// A new state needs a row here as well as its field, or its image would be left out of the ids and
// lost when saved.
constexpr StateMember kStateMembers[] = {{"idle", &States::idle},
                                         {"listening", &States::listening},
                                         {"processing", &States::processing},
                                         {"done", &States::done},
                                         {"error", &States::error}};

}  // namespace

std::string_view slotMotionText(HUDSlotMotion motion) { return hudjson::textOf(kMotions, motion); }
std::optional<HUDSlotMotion> slotMotionFromText(std::string_view text) { return hudjson::caseOf(kMotions, text); }

std::set<std::string> HUDMediaSlot::assetIds() const {
  std::set<std::string> ids;
  if (assetId) ids.insert(*assetId);
  for (const StateMember& m : kStateMembers)
    if (const auto& id = states.*m.id) ids.insert(*id);
  return ids;
}

JSONValue HUDMediaSlot::toJSON() const {
  JSONObject stateIds;
  for (const StateMember& m : kStateMembers) encoding::setOptional(stateIds, m.key, states.*m.id);
  return JSONObject{{"assetId", assetId ? JSONValue(*assetId) : JSONValue(nullptr)},
                    {"states", std::move(stateIds)},
                    {"motion", std::string(slotMotionText(motion))},
                    {"speed", speed}};
}

HUDMediaSlot HUDMediaSlot::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "slot");
  // Starts from the member defaults, which stay for motion and speed when their keys are absent.
  HUDMediaSlot slot;
  slot.assetId = decoding::optionalString(o, "assetId");
  if (const JSONObject* states = hudjson::optionalObject(o, "states"))
    for (const StateMember& m : kStateMembers) slot.states.*m.id = decoding::optionalString(*states, m.key);
  slot.motion = hudjson::decode(o, "motion", kMotions, slot.motion);
  slot.speed = decoding::optionalDouble(o, "speed").value_or(slot.speed);
  return slot;
}

}  // namespace stenor
