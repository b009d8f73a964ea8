/*
 * Builds two fixed lists of named recipes, each of which puts a fresh HUDModel into one bar state
 * for a picture. Small helpers set the phase and sample data, baseStates() holds eight shared
 * states, and the builder functions wrap those with a level, a notch or a direction and append
 * them to the caller's list. Nothing touches a model until a recipe's configure function runs.
 * Append order matters: the gallery takes its picture and sheet order from it, and the tests pin
 * positions.
 */
#include "stenor/shell/hud_state_fixtures.h"


#include "appkit/image_surface.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/text_units.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/bar/hud_symbols.h"
#include "stenor/shell/handlers.h"

namespace stenor {

namespace {

using namespace std::chrono_literals;
using Configure = std::function<void(HUDModel&)>;

// Nine fixed levels, so a recording state has the same bars on each run.
const std::vector<float> kSampleBands = {0.18f, 0.42f, 0.78f, 0.55f, 0.92f, 0.61f, 0.34f, 0.5f, 0.22f};

void shortcutHint(HUDModel& m) { m.hotkey = HUDHotkeyHint{"⌥ /", true}; }
void recording(HUDModel& m) {
  m.phase = DictationHUDPhase::recording();
  m.bands = kSampleBands;
}
void processing(HUDModel& m, const std::string& stage) { m.phase = DictationHUDPhase::processing(stage); }
// The time is the gallery's fixed clock, so an outcome has age zero when it is drawn at that same
// clock.
void outcome(HUDModel& m, DictationOutcome o, std::optional<std::string> note = std::nullopt) {
  m.phase = DictationHUDPhase::outcome({1, "fixture", std::move(o), std::move(note), HUDStateGallery::clock()});
}

// A state before it is placed: name and caption become the tail of a fixture's own. The wrappers
// run configure after their own settings, so it can override them.
struct BaseState {
  std::string name, caption;
  Configure configure;
};

// The sets built from this list number the states by their place in it, so an entry added in the
// middle renames those behind it.
const std::vector<BaseState>& baseStates() {
  static const std::vector<BaseState> states = {
      {"idle", "Idle · bare sliver", [](HUDModel&) {}},
      {"idle-hover", "Idle · pointer over it",
       [](HUDModel& m) {
         m.hovered = true;
         shortcutHint(m);
       }},
      {"listening", "Listening · red bars track the voice",
       [](HUDModel& m) {
         recording(m);
         // Twelve seconds before the fixed clock, so a recording drawn at that clock has run for
         // exactly 12 s.
         m.recordingStartedAt = HUDStateGallery::clock() - 12s;
         m.cleanup = DictationPreferences::Cleanup::balanced;
       }},
      {"transcribing", "Transcribing · low bars, white crest", [](HUDModel& m) { processing(m, "transcribing"); }},
      {"cleaning", "Cleaning up · breathing beads, blue sheen",
       [](HUDModel& m) {
         processing(m, "cleaning");
         m.cleanup = DictationPreferences::Cleanup::balanced;
       }},
      {"inserted", "Inserted · green check", [](HUDModel& m) { outcome(m, DictationOutcome::inserted("Linear", 23)); }},
      {"nothing-heard", "Nothing heard · flat grey line", [](HUDModel& m) { outcome(m, DictationOutcome::nothingHeard()); }},
      {"error", "Error · amber jagged bars",
       [](HUDModel& m) {
         outcome(m, DictationOutcome::failed("Mic disconnected", OutcomeAction::useMicrophone("builtin", "Laptop mic")));
       }},
  };
  return states;
}

// Pads to two places so that names sort by number as text: 7 gives 07, 12 stays 12.
std::string twoDigits(int n) {
  const std::string digits = std::to_string(n);
  return digits.size() < 2 ? "0" + digits : digits;
}

// Appends the base states once for each level. The prefix goes in front of both name and group but
// not into the caption: "notched-", the minimal level and the second state give
// notched-minimal-02-idle-hover in group notched-minimal.
void levelFixtures(std::vector<HUDStateFixture>& out, const std::string& prefix, std::optional<foundation::CGSize> notch) {
  for (HUDInteractionLevel level : kAllHUDInteractionLevels) {
    const std::string word(interactionLevelText(level));
    int index = 0;
    for (const BaseState& state : baseStates()) {
      ++index;
      // The lambda holds copies of notch, level and the state's function, because it runs long
      // after this loop has ended.
      out.push_back({prefix + word + "-" + twoDigits(index) + "-" + state.name, foundation::capitalized(word) + " · " + state.caption,
                     prefix + word, [notch, level, configure = state.configure](HUDModel& m) {
                       m.notch = notch;
                       m.appearance.level = level;
                       configure(m);
                     }});
    }
  }
}

// Appends single states outside the level grid, in the one group "more". The names carry their own
// numbers, which are not the list order: 12 and 13 stand between 07 and 08, and the contact sheet
// follows the list.
void moreFixtures(std::vector<HUDStateFixture>& out) {
  // Captured by value in the two warning states, since this local is gone by the time they run.
  const HUDWarning micOff{"Microphone access is off", OutcomeAction::openMicrophoneSettings()};
  const std::vector<BaseState> more = {
      {"more-01-idle-line", "Idle · line turned on", [](HUDModel& m) { m.appearance.elements.idleLine = true; }},
      {"more-02-idle-hover-off", "Idle · hover with the start button turned off",
       [](HUDModel& m) {
         m.appearance.elements.hoverStart = false;
         m.hovered = true;
         shortcutHint(m);
       }},
      {"more-03-idle-warning", "Idle · blocked: amber line", [micOff](HUDModel& m) { m.warning = micOff; }},
      {"more-04-idle-warning-hover", "Idle · blocked, hover shows the fix",
       [micOff](HUDModel& m) {
         m.hovered = true;
         m.warning = micOff;
       }},
      {"more-05-minimal-listening-hover", "Minimal · hover reveals × and ■",
       [](HUDModel& m) {
         m.appearance.level = HUDInteractionLevel::minimal;
         m.hovered = true;
         recording(m);
       }},
      {"more-06-listening-limit", "Listening · 30 s before the length limit",
       [](HUDModel& m) {
         recording(m);
         // 570 s elapsed of a 600 s limit leaves the 30 s that the warning names. The text is set
         // by hand, not worked out from the times, so change the two together.
         m.recordingStartedAt = HUDStateGallery::clock() - 570s;
         m.limitWarning = "Recording stops in 30 seconds at the 10-minute limit.";
       }},
      {"more-07-busy-press", "Transcribing · the shortcut was pressed again",
       [](HUDModel& m) {
         m.appearance.level = HUDInteractionLevel::minimal;
         processing(m, "transcribing");
         m.busyNotice = "Still transcribing · Esc cancels";
       }},
      {"more-12-mic-stuck", "Error · the microphone never answered",
       [](HUDModel& m) { outcome(m, DictationOutcome::failed("Microphone didn't respond", OutcomeAction::restartVantle())); }},
      {"more-13-restarted", "Vantle restarted while the shortcut was pressed",
       [](HUDModel& m) { outcome(m, DictationOutcome::failed("Vantle restarted · press Alt+/ again", std::nullopt)); }},
      {"more-08-copied-no-target", "Done · no text field, Ctrl+V",
       [](HUDModel& m) { outcome(m, DictationOutcome::copiedNoTarget(12)); }},
      {"more-09-inserted-note", "Detailed · inserted, cleanup fell back",
       [](HUDModel& m) {
         m.appearance.level = HUDInteractionLevel::detailed;
         outcome(m, DictationOutcome::inserted("Slack", 41), "Cleanup model unavailable; used fast cleanup.");
       }},
      {"more-10-slots", "Media slots · left and right of the waveform",
       [](HUDModel& m) {
         // Writes and imports a picture file each time this recipe runs, so once for the dark and
         // once for the light picture.
         withSampleAsset(m);
         recording(m);
       }},
      {"more-11-shape", "Shape · 44 pt tall, radius 10, wide waveform",
       [](HUDModel& m) {
         m.appearance.shape = {44, 10, 96};
         recording(m);
       }},
  };
  for (const BaseState& f : more) out.push_back({f.name, f.caption, "more", f.configure});
}

// Appends the three steps first horizontal, then vertical: six fixtures in two groups. Both
// directions use the same step numbers, as in sequence-02-hover and sequence-vertical-02-hover.
void hoverSequence(std::vector<HUDStateFixture>& out) {
  const std::vector<BaseState> steps = {
      {"sliver", "Asleep · the sliver", [](HUDModel&) {}},
      {"hover", "Pointer over it · the start pill", [](HUDModel& m) { m.hovered = true; }},
      {"listening", "Clicked · the pill grows into the bar",
       [](HUDModel& m) {
         m.hovered = true;
         recording(m);
       }},
  };
  for (const bool vertical : {false, true}) {
    int step = 0;
    for (const BaseState& s : steps) {
      ++step;
      out.push_back({"sequence-" + std::string(vertical ? "vertical-" : "") + twoDigits(step) + "-" + s.name,
                     (vertical ? "Vertical · " : "") + s.caption, vertical ? "sequence-vertical" : "sequence",
                     [vertical, configure = s.configure](HUDModel& m) {
                       m.vertical = vertical;
                       // Set on each step, the sleeping one included, so the steps differ only in
                       // what their own function changes.
                       shortcutHint(m);
                       configure(m);
                     }});
    }
  }
}

void verticalFixtures(std::vector<HUDStateFixture>& out) {
  for (HUDInteractionLevel level : {HUDInteractionLevel::standard, HUDInteractionLevel::detailed}) {
    const std::string word(interactionLevelText(level));
    int index = 0;
    for (const BaseState& state : baseStates()) {
      ++index;
      out.push_back({"vertical-" + word + "-" + twoDigits(index) + "-" + state.name,
                     "Vertical · " + foundation::capitalized(word) + " · " + state.caption, "vertical-" + word,
                     [level, configure = state.configure](HUDModel& m) {
                       m.vertical = true;
                       m.appearance.level = level;
                       configure(m);
                     }});
    }
  }
}

// The loop passes over the first preset, so the number in a name is the index in all(): preset-01
// is presets[1]. With one preset or none it adds nothing.
void presetFixtures(std::vector<HUDStateFixture>& out) {
  const auto& presets = HUDColorPreset::all();
  for (std::size_t i = 1; i < presets.size(); ++i) {
    const HUDColorPreset preset = presets[i];
    out.push_back({"preset-" + twoDigits(static_cast<int>(i)) + "-" + std::string(presetIdText(preset.id)),
                   preset.name + " · listening", "presets", [preset](HUDModel& m) {
                     // Id, colours and corner radius are set together, so the appearance agrees
                     // with the preset it names. The rest of the shape stays as it was.
                     m.appearance.preset = preset.id;
                     m.appearance.colors = preset.colors;
                     m.appearance.shape.cornerRadius = preset.cornerRadius;
                     recording(m);
                   }});
  }
}

}  // namespace

// 24 level fixtures, 13 more, 6 sequence steps, 16 vertical and 4 presets make 63. The indexes in
// the tests are sums of these, for instance 24 + 13 = 37 for the first sequence step.
const std::vector<HUDStateFixture>& pillFixtures() {
  static const std::vector<HUDStateFixture> fixtures = [] {
    std::vector<HUDStateFixture> list;
    levelFixtures(list, "", std::nullopt);
    moreFixtures(list);
    hoverSequence(list);
    verticalFixtures(list);
    presetFixtures(list);
    return list;
  }();
  return fixtures;
}

// 24 notched level fixtures, 4 notched extras and the 8 base states without a notch make 36.
const std::vector<HUDStateFixture>& notchFixtures() {
  static const std::vector<HUDStateFixture> fixtures = [] {
    const foundation::CGSize notch{200, 32};
    std::vector<HUDStateFixture> list;
    levelFixtures(list, "notched-", notch);
    const std::vector<BaseState> more = {
        {"notched-more-01-idle", "Notched · idle, hidden in the notch", [](HUDModel&) {}},
        {"notched-more-02-live-words", "Notched · live words on",
         [](HUDModel& m) {
           m.appearance.elements.liveWords = true;
           recording(m);
           m.liveText = "so let's ship the hotkey fix first and then look at the model picker before Friday";
         }},
        {"notched-more-03-minimal-hover", "Notched · Minimal, hover reveals × and ■",
         [](HUDModel& m) {
           m.appearance.level = HUDInteractionLevel::minimal;
           m.hovered = true;
           recording(m);
         }},
        {"notched-more-04-slots", "Notched · media slots",
         [](HUDModel& m) {
           withSampleAsset(m);
           recording(m);
         }},
    };
    for (const BaseState& f : more)
      list.push_back({f.name, f.caption, "notched-more", [notch, configure = f.configure](HUDModel& m) {
                        m.notch = notch;
                        configure(m);
                      }});
    int index = 0;
    for (const BaseState& state : baseStates()) {
      ++index;
      list.push_back({"no-notch-" + twoDigits(index) + "-" + state.name, "No notch · " + state.caption, "no-notch",
                      [configure = state.configure](HUDModel& m) {
                        // This set is still drawn under a menu bar. With no notch in the model,
                        // the gallery uses a strip 24 high and puts the bar 30 down.
                        m.notch.reset();
                        configure(m);
                      }});
    }
    return list;
  }();
  return fixtures;
}

// Draws a small tile, saves it as PNG, imports it and points both slots at the one resulting
// record. The model is changed only after the import has succeeded, so a foundation::Error on the
// way leaves it as it was. Exceptions of other kinds pass to the caller.
void withSampleAsset(HUDModel& model) {
  try {
    const fs::path folder = foundation::paths::temporaryDirectory() / "vantle-hud-render-assets";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    appkit::CairoSurface picture = appkit::makeImageSurface(128, 128);
    {
      // The scale makes 64 by 64 units cover the 128 pixels, so {32, 32} below is the centre. The
      // block releases the context before the surface is encoded.
      appkit::CairoContext cr(cairo_create(picture.get()));
      cairo_scale(cr.get(), 2, 2);
      appkit::roundedRectPath(cr.get(), foundation::CGRect(0, 0, 64, 64), 14);
      cairo_set_source_rgb(cr.get(), 0.62, 0.71, 1.0);
      cairo_fill(cr.get());
      HUDSymbols::draw(cr.get(), HUDSymbols::Symbol::sparkles, {32, 32}, 38, {1, 1, 1, 1});
    }
    const fs::path source = folder / "sample-source.png";
    foundation::writeFileAtomically(source, appkit::pngBytes(picture.get()));
    HUDAssetLibrary library(folder);
    const HUDAssetRecord record = library.importFile(source, std::string("Sample"), std::chrono::system_clock::now());
    model.assets[record.id] = folder / record.fileName;
    model.appearance.leadingSlot.assetId = record.id;
    model.appearance.trailingSlot.assetId = record.id;
  } catch (const foundation::Error&) {
    // Without the sample the slots stay empty; the picture still renders.
  }
}

}  // namespace stenor
