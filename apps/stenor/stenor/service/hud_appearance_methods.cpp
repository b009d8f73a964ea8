/*
 * Answers the requests that read and change the dictation bar's look and its image library.
 * hudAppearanceResponse() builds the library object from the status directory, picks a handler by
 * method name and stores the handler's JSON as the response's result. A handler that refuses still
 * leaves the response ok and says "blocked" inside the result; an unknown method name is what
 * produces a failed response. The handlers that change the look write it through the status
 * directory first and then pass it to the running bar, if there is one.
 */
#include "stenor/service/hud_appearance_methods.h"

#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/bar/native_tray_controller.h"

namespace stenor {

namespace {

constexpr char kAppearanceRecord[] = "hud-appearance";

// The three common keys are written after `extra` is taken in, so they replace entries of the same
// name that a caller put there.
JSONValue outcome(const std::string& status, const std::string& message, const JSONValue& recordId,
                  JSONObject extra = {}) {
  extra["status"] = status;
  extra["message"] = message;
  extra["recordId"] = recordId;
  return extra;
}

JSONValue blocked(const std::string& message, const JSONValue& recordId, JSONObject extra = {}) {
  return outcome("blocked", message, recordId, std::move(extra));
}

// Without a status directory there is no library, and each handler copes in its own way:
// configure() knows no image ids, importAsset() and removeAsset() refuse, and the snapshot lists
// no images.
std::optional<HUDAssetLibrary> libraryFor(const std::optional<fs::path>& statusDir) {
  if (!statusDir) return std::nullopt;
  return HUDAssetLibrary(*statusDir / "hud-assets");
}

// Null stands both for a request without params and for a missing key. The pointer leads into
// `request`, so it is good for as long as the request lives unchanged.
const JSONValue* param(const ContractRequest& request, const std::string& key) {
  if (!request.params) return nullptr;
  const auto found = request.params->find(key);
  return found == request.params->end() ? nullptr : &found->second;
}

JSONValue configure(const ContractRequest& request, const std::optional<fs::path>& statusDir,
                    const std::optional<HUDAssetLibrary>& library, NativeTrayController* bar) {
  const JSONValue* given = param(request, "appearance");
  std::optional<HUDAppearance> appearance;
  if (given != nullptr) {
    // A document that cannot be parsed leaves `appearance` empty, so it ends in the same refusal
    // as a request that carries no appearance.
    try {
      appearance = HUDAppearance::fromJSON(*given);
    } catch (const foundation::Error&) {
    }
  }
  if (!appearance) return blocked("That dictation bar appearance is not valid.", kAppearanceRecord);
  // With no library the set is empty, so a look that names an image is refused here, while one
  // without images passes on to persist() and is refused there.
  const std::set<std::string> known = library ? library->ids() : std::set<std::string>{};
  if (const auto message = appearance->validationError(known)) return blocked(*message, kAppearanceRecord);
  try {
    appearance->persist(statusDir);
  } catch (const foundation::Error& error) {
    return blocked("The dictation bar appearance could not be saved: " + error.description(), kAppearanceRecord);
  }
  // A failed save has already returned, so the bar keeps the look it had and does not get ahead of
  // the stored document.
  if (bar != nullptr) bar->applyAppearance(*appearance);
  return outcome("saved", "Dictation bar updated.", kAppearanceRecord, {{"appearance", appearance->toJSON()}});
}

JSONValue importAsset(const ContractRequest& request, const std::optional<HUDAssetLibrary>& library) {
  if (!library) return blocked(HUDAssetError(HUDAssetError::Kind::unavailable).description(), nullptr, {{"asset", nullptr}});
  const JSONValue* path = param(request, "path");
  const std::string* text = path != nullptr ? path->asString() : nullptr;
  // The order matters: front() may be called only on a string known to exist and to hold
  // something. A relative path such as "pics/a.png" is refused because it would resolve against
  // the service's working directory.
  if (text == nullptr || text->empty() || text->front() != '/')
    return blocked("importHUDAsset needs the absolute path of an image file.", nullptr, {{"asset", nullptr}});
  const JSONValue* nameValue = param(request, "name");
  std::optional<std::string> name;
  // A name that is not a text is ignored rather than refused; the import then goes ahead without
  // one.
  if (nameValue != nullptr && nameValue->asString() != nullptr) name = *nameValue->asString();
  HUDAssetLibrary writable = *library;
  try {
    const HUDAssetRecord record = writable.importFile(*text, name, std::chrono::system_clock::now());
    return outcome("saved", "Imported " + record.name + ".", record.id, {{"asset", record.toJSON()}});
  } catch (const foundation::Error& error) {
    return blocked(error.description(), nullptr, {{"asset", nullptr}});
  }
}

// Clears every reference to `id` in both slots; true when one was there.
bool forget(HUDMediaSlot& slot, const std::string& id) {
  bool cleared = false;
  auto clear = [&](std::optional<std::string>& value) {
    // An empty optional is unequal to every string, so slots without an image do not count as
    // cleared.
    if (value == id) {
      value.reset();
      cleared = true;
    }
  };
  clear(slot.assetId);
  clear(slot.states.idle);
  clear(slot.states.listening);
  clear(slot.states.processing);
  clear(slot.states.done);
  clear(slot.states.error);
  return cleared;
}

JSONValue removeAsset(const ContractRequest& request, const std::optional<fs::path>& statusDir,
                      const std::optional<HUDAssetLibrary>& library, NativeTrayController* bar) {
  const JSONValue* idValue = param(request, "assetId");
  const std::string* id = idValue != nullptr ? idValue->asString() : nullptr;
  // A missing library gets the same answer as a bad id. The record id stays null here, whereas the
  // later answers repeat the id that passed this check.
  if (!library || id == nullptr || !HUDAssetLibrary::isValidId(*id))
    return blocked("removeHUDAsset needs the id of an imported image.", nullptr);
  HUDAssetLibrary writable = *library;
  bool removed = false;
  try {
    removed = writable.remove(*id);
  } catch (const foundation::Error& error) {
    return blocked("The image could not be removed: " + error.description(), *id);
  }
  if (!removed) return blocked("That image was already removed.", *id);
  // Reached only once the image is gone, so a refused or failed removal leaves the stored look as
  // it was.
  HUDAppearance appearance = HUDAppearance::load(statusDir);
  std::string message = "Image removed.";
  // Both calls stand on lines of their own because `||` stops at the first true: joined in one
  // condition, a hit in the leading slot would leave the trailing slot's reference in place.
  const bool leading = forget(appearance.leadingSlot, *id);
  const bool trailing = forget(appearance.trailingSlot, *id);
  if (leading || trailing) {
    try {
      appearance.persist(statusDir);
    } catch (const foundation::Error& error) {
      // The image is gone either way; the user should know the stored look
      // still names it (the bar shows nothing for it, and saving that look
      // again is refused until the slot is changed).
      message += " The dictation bar appearance could not be saved: " + error.description();
    }
  }
  // The bar gets the cleaned look even when the save failed, so it stops naming the deleted image
  // although the document on disk still does.
  if (bar != nullptr) bar->applyAppearance(appearance);
  return outcome("saved", message, *id, {{"appearance", appearance.toJSON()}});
}

}  // namespace

// Built on the first call and shared afterwards. The names must match the branches of
// hudAppearanceResponse(): one listed here without a branch there is answered as unsupported. The
// transparent comparison lets a caller look up a string view without making a string.
const std::set<std::string, std::less<>>& hudAppearanceMethods() {
  static const std::set<std::string, std::less<>> methods = {"readHUDAppearance", "configureHUDAppearance",
                                                               "importHUDAsset", "removeHUDAsset"};
  return methods;
}

ContractResponse hudAppearanceResponse(const ContractRequest& request, const std::optional<fs::path>& statusDir,
                                       NativeTrayController* trayController) {
  const std::optional<HUDAssetLibrary> library = libraryFor(statusDir);
  ContractResponse response;
  response.id = request.id;
  response.ok = true;
  if (request.method == "readHUDAppearance") {
    response.result = hudAppearanceSnapshotValue(statusDir);
  } else if (request.method == "configureHUDAppearance") {
    response.result = configure(request, statusDir, library, trayController);
  } else if (request.method == "importHUDAsset") {
    response.result = importAsset(request, library);
  } else if (request.method == "removeHUDAsset") {
    response.result = removeAsset(request, statusDir, library, trayController);
  } else {
    // A new failure response replaces the one prepared above, so the id has to be passed again.
    return ContractResponse::failure("unsupported method: " + request.method, request.id);
  }
  return response;
}

JSONValue hudAppearanceSnapshotValue(const std::optional<fs::path>& statusDir) {
  JSONArray assets;
  if (const auto library = libraryFor(statusDir))
    for (const HUDAssetRecord& record : library->list()) assets.push_back(record.toJSON());
  JSONArray presets;
  for (const HUDColorPreset& preset : HUDColorPreset::all()) presets.push_back(preset.toJSON());
  JSONObject levels;
  // Each level's text becomes a key that holds the names of its default elements, for instance
  // "standard" with "buttons", "hoverStart" and "errorText".
  for (HUDInteractionLevel level : kAllHUDInteractionLevels) {
    JSONArray names;
    for (HUDElement element : defaultElements(level)) names.push_back(std::string(elementText(element)));
    levels[std::string(interactionLevelText(level))] = std::move(names);
  }
  // The parameters are doubles, so whole bounds go out as doubles too: height becomes [28.0,
  // 48.0].
  auto range = [](double low, double high) { return JSONArray{low, high}; };
  // The two import limits follow the library's constants; the four ranges are written out here and
  // change only by editing these lines.
  const JSONObject limits = {{"height", range(28, 48)},
                             {"cornerRadius", range(0, 24)},
                             {"waveformWidth", range(32, 120)},
                             {"speed", range(0.25, 3)},
                             {"maxImportBytes", HUDAssetLibrary::kMaxImportBytes},
                             {"maxFrames", HUDAssetLibrary::kMaxFrames}};
  return JSONObject{{"appearance", HUDAppearance::load(statusDir).toJSON()},
                    {"defaults", HUDAppearance::defaultAppearance().toJSON()},
                    {"assets", std::move(assets)},
                    {"presets", std::move(presets)},
                    {"levels", std::move(levels)},
                    {"limits", limits}};
}

}  // namespace stenor
