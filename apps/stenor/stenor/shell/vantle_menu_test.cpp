/*
 * Checks the menu in two halves: the source, which derives a model from runtime state and carries
 * out actions, and the builder, which lays a model out as nodes. The source tests run against a
 * scripted runtime, a fake bar and recording services, so each effect can be read back from a
 * fixture field. Preferences, the store and the status directory are real files under a temporary
 * home. The builder tests need no fixture, as they go from plain values to plain values.
 */
#include "stenor/shell/vantle_menu.h"

#include <gtest/gtest.h>

#include "foundation/file_io.h"
#include "stenor/shell/vantle_menu_builder.h"
#include "stenor/store/local_store.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
using Indicator = VantleMenuModel::Indicator;

// A fixed clock makes the elapsed times in the status line exact: a start at kNow - 65s is 65
// seconds ago however slowly the test runs.
const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

// Answers from public fields that a test sets directly. It has to stay copyable, because the
// status table saves the whole runtime before a row and assigns it back afterwards.
class ScriptedMenuRuntime final : public VantleMenuRuntime {
 public:
  std::string capture = "idle", stage = "ready";
  std::optional<foundation::SystemTime> started;
  std::optional<std::string> warning, error, hotkeyErrorText, latest;
  std::string hotkey = "ready";
  std::vector<std::string> pasted;
  int errorChanges = 0;

  std::string captureState() const override { return capture; }
  std::string pipelineStage() const override { return stage; }
  std::optional<foundation::SystemTime> startedAt() const override { return started; }
  std::optional<std::string> captureWarning() const override { return warning; }
  std::optional<std::string> lastError() const override { return error; }
  void setLastError(std::optional<std::string> e) override {
    if (e != error || !error) ++errorChanges;
    error = std::move(e);
  }
  std::string hotkeyState() const override { return hotkey; }
  std::optional<std::string> hotkeyError() const override { return hotkeyErrorText; }
  std::optional<std::string> latestText() const override { return latest; }
  void pasteText(const std::string& text) override { pasted.push_back(text); }
};

// Stands in for the bar: placement changes land in state, and refreshes counts how often the
// source asked for a redraw.
class FakeBar final : public VantleHUDMenuHost {
 public:
  HUDPlacementState state;
  int refreshes = 0;
  HUDPlacementState placementState() const override { return state; }
  void setPlacement(HUDPlacementMode mode) override { state.mode = mode; }
  void setVertical(bool v) override { state.vertical = v; }
  void refreshFromRuntime() override { ++refreshes; }
};

// The service lambdas capture this and read the fields when called, so a test can change audio,
// shortcut or failSave after the source is built and the next call sees it.
class VantleMenuTest : public support::TempHomeTest {
 public:
  VantleMenuTest() {
    services.now = [] { return kNow; };
    services.resolveAudioInput = [this](const std::optional<fs::path>&) { return audio; };
    services.shortcutLabel = [this](const std::optional<fs::path>&) { return shortcut; };
    services.saveAudioInputPreference = [this](const std::optional<std::string>& id, const std::optional<fs::path>&) {
      // Throws before recording, so saved lists successful saves alone.
      if (failSave) throw std::runtime_error("disk full");
      saved.push_back(id);
    };
    services.copyToClipboard = [this](const std::string& t) { copied.push_back(t); };
    services.terminateDesktop = [this] { ++desktopTerminations; };
    services.quit = [this] { ++quits; };
  }
  // Built on the first call, which lets a test body prepare the fixture first. Later calls return
  // the same object, so a hud or callback set through source() stays in place for the rest of the
  // test.
  VantleMenuSource& source() {
    if (!source_) {
      source_ = std::make_unique<VantleMenuSource>(runtime, tempHome.root() / "status", storeDB,
                                                   [this](const std::string& w) { sent.push_back(w); }, services);
    }
    return *source_;
  }

  ScriptedMenuRuntime runtime;
  VantleMenuServices services;
  AudioInputResolution audio;
  std::optional<std::string> shortcut = std::string("⌥ /");
  std::optional<fs::path> storeDB;
  bool failSave = false;
  std::vector<std::optional<std::string>> saved;
  std::vector<std::string> copied, sent;
  int quits = 0;
  int desktopTerminations = 0;
  // Declared last and therefore destroyed first, while the runtime and the lists its callbacks
  // write to still exist.
  std::unique_ptr<VantleMenuSource> source_;
};

// Each row changes the ready state in one way and names the expected indicator, status line and
// capture action. Rows that set several things at once fix which of them wins.
TEST_F(VantleMenuTest, StatusLineAndIndicatorFollowTheState) {
  struct Row {
    std::string name;
    std::function<void(VantleMenuTest&)> set;
    Indicator indicator;
    std::string status;
    VantleMenuModel::CaptureAction capture;
  };
  using A = VantleMenuModel::CaptureAction;
  const std::vector<Row> rows = {
      {"ready", [](VantleMenuTest&) {}, Indicator::idle, "Vantle is ready", A::start},
      {"no shortcut", [](VantleMenuTest& t) { t.shortcut.reset(); }, Indicator::idle,
       "Choose a shortcut to start dictating", A::start},
      {"recording 65 s",
       [](VantleMenuTest& t) {
         t.runtime.capture = "recording";
         // 65 seconds are one minute and five seconds, with the seconds padded to two digits:
         // 1:05.
         t.runtime.started = kNow - 65s;
       },
       Indicator::recording, "Listening… 1:05", A::finish},
      {"recording an hour",
       [](VantleMenuTest& t) {
         t.runtime.capture = "recording";
         // Minutes are not carried into hours, so 3600 seconds read 60:00 and not 1:00:00.
         t.runtime.started = kNow - 3600s;
       },
       Indicator::recording, "Listening… 60:00", A::finish},
      {"start in the future",
       [](VantleMenuTest& t) {
         t.runtime.capture = "recording";
         // A start later than now, as after a clock change, must show 0:00 and no negative time.
         t.runtime.started = kNow + 5s;
       },
       Indicator::recording, "Listening… 0:00", A::finish},
      {"recording with a warning and an error",
       [](VantleMenuTest& t) {
         // While recording, the warning replaces the timer text and hides the last error; the
         // indicator stays on recording.
         t.runtime.capture = "recording";
         t.runtime.warning = "Recording stops in 30 seconds";
         t.runtime.error = "boom";
       },
       Indicator::recording, "Recording stops in 30 seconds", A::finish},
      {"cleaning",
       [](VantleMenuTest& t) {
         // Processing outranks a blocked hot key, which would show as an error when idle. The
         // stage then picks the wording: "cleaning" here, while the next row keeps "ready" and
         // gets the transcribing text.
         t.runtime.capture = "processing";
         t.runtime.stage = "cleaning";
         t.runtime.hotkey = "blocked";
       },
       Indicator::processing, "Cleaning up…", A::cancel},
      {"transcribing", [](VantleMenuTest& t) { t.runtime.capture = "processing"; }, Indicator::processing,
       "Transcribing…", A::cancel},
      {"last error", [](VantleMenuTest& t) { t.runtime.error = "Cleanup could not be changed: x"; }, Indicator::error,
       "Cleanup could not be changed: x", A::start},
      {"no microphone", [](VantleMenuTest& t) { t.audio.unavailableReason = "No microphone is connected."; },
       Indicator::error, "No microphone is connected.", A::start},
      {"blocked hot key", [](VantleMenuTest& t) { t.runtime.hotkey = "blocked"; }, Indicator::error,
       "The dictation shortcut could not be registered.", A::start},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VantleMenuTest& t = *this;
    // All rows share one source, so whatever a row may change is saved here and put back at the
    // end; otherwise a recording state would leak into the next row. A new row that touches
    // another field needs that field saved too.
    const ScriptedMenuRuntime saved = runtime;
    const auto savedShortcut = shortcut;
    const AudioInputResolution savedAudio = audio;
    row.set(t);
    const VantleMenuModel model = source().model();
    EXPECT_EQ(model.indicator, row.indicator);
    EXPECT_EQ(model.status, row.status);
    EXPECT_EQ(model.capture, row.capture);
    // Assigned in place, not replaced, since the source goes on using this same runtime object.
    runtime = saved;
    shortcut = savedShortcut;
    audio = savedAudio;
  }
}

TEST_F(VantleMenuTest, MicrophoneRowsShowTheDefaultThePreferredAndTheDevices) {
  audio.records = {{1, "usb", "Desk mic", false}, {2, "builtin", "Laptop mic", true}};
  audio.defaultId = "builtin";
  // The preferred id matches no record, which stands for a microphone that has been unplugged.
  audio.preferredId = "gone";
  VantleMenuModel model = source().model();
  // Four rows: the system default, the missing preferred one and the two devices. ASSERT stops the
  // test here if the count is off, before the indexing below.
  ASSERT_EQ(model.microphones.size(), 4u);
  // The name in brackets comes from the record whose id equals defaultId. The row is unchecked
  // because a preference exists, even though that device is missing.
  EXPECT_EQ(model.microphones[0], (VantleMenuModel::Microphone{std::nullopt, "System Default (Laptop mic)", false, true}));
  // The lost preference keeps its check mark but is disabled, so the user sees what was chosen
  // without being able to pick it again.
  EXPECT_EQ(model.microphones[1], (VantleMenuModel::Microphone{"gone", "Preferred microphone (disconnected)", true, false}));
  EXPECT_EQ(model.microphones[2], (VantleMenuModel::Microphone{"usb", "Desk mic", false, true}));
  // With no preference the default row takes the check mark. Its id is now in no record either, so
  // the title drops the device name.
  audio.preferredId.reset();
  audio.defaultId = "elsewhere";
  model = source().model();
  EXPECT_EQ(model.microphones[0], (VantleMenuModel::Microphone{std::nullopt, "System Default", true, true}));
  // Recording alone blocks a change of microphone; processing allows it again, as the audio has
  // been captured by then.
  runtime.capture = "recording";
  EXPECT_FALSE(source().model().microphoneChangeAllowed);
  runtime.capture = "processing";
  EXPECT_TRUE(source().model().microphoneChangeAllowed);
}

TEST_F(VantleMenuTest, RecentRowsAreTheNewestActiveDictationsWithText) {
  storeDB = tempHome.root() / "vantle.sqlite3";
  EXPECT_TRUE(VantleMenuSource::recentDictations(storeDB, 3).empty());  // no store: none, and none made
  EXPECT_FALSE(fs::exists(*storeDB));
  // Opened after the two checks above, which need the file to be absent.
  LocalStore store(*storeDB);
  int n = 0;
  for (const char* text : {"first words", "   ", "second words", "third words", "fourth words"})
    store.saveDictationSession("s" + std::to_string(++n), "/tmp/a.wav", text, text, "m", "r", "f", "toggle", "talk",
                               std::nullopt, false, false);
  // Five sessions are saved and one holds nothing but spaces, leaving four with text. A limit of 3
  // cuts that to three; a limit of 10 returns all four.
  EXPECT_EQ(VantleMenuSource::recentDictations(storeDB, 3).size(), 3u);
  const auto rows = VantleMenuSource::recentDictations(storeDB, 10);
  ASSERT_EQ(rows.size(), 4u);  // the blank one is skipped
  for (const auto& row : rows) EXPECT_NE(row.text.find("words"), std::string::npos);
}

TEST_F(VantleMenuTest, ActionsReachTheirTargets) {
  FakeBar bar;
  // Gives the microphone and placement actions a bar to reach; its counter and state are checked
  // below.
  source().hud = &bar;
  using A = VantleMenuModel::CaptureAction;
  for (A a : {A::start, A::finish, A::cancel}) source().perform(VantleMenuAction::capture(a));
  // Capture actions leave as command words through the send callback, in the order they were
  // performed.
  EXPECT_EQ(sent, (std::vector<std::string>{"talk", "__stop", "__cancel"}));
  source().perform(VantleMenuAction::selectMicrophone("usb"));
  EXPECT_EQ(saved, (std::vector<std::optional<std::string>>{"usb"}));
  // A saved choice also refreshes the bar, once per pick.
  EXPECT_EQ(bar.refreshes, 1);
  runtime.capture = "recording";
  source().perform(VantleMenuAction::selectMicrophone(std::nullopt));  // ignored while recording
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(bar.refreshes, 1);
  // Back to idle, or the next pick would be ignored like the one before and the failing save never
  // reached.
  runtime.capture = "idle";
  failSave = true;
  source().perform(VantleMenuAction::selectMicrophone("usb"));
  // The exception's text follows a fixed prefix and becomes the last error. The bar is refreshed
  // after a failed save as well, which takes the count from 1 to 2.
  EXPECT_EQ(runtime.error, "Microphone selection could not be saved: disk full");
  EXPECT_EQ(bar.refreshes, 2);

  std::vector<std::string> changed;
  source().onPreferencesChanged = [&](const std::string& name) { changed.push_back(name); };
  source().perform(VantleMenuAction::setCleanup(DictationPreferences::Cleanup::smart));
  // Read back from disk, from the directory the source was given, which proves that the choice was
  // stored and not just held in memory.
  EXPECT_EQ(DictationPreferences::load(tempHome.root() / "status").cleanup, DictationPreferences::Cleanup::smart);
  // One notification for the one change, naming the preference group that was saved.
  EXPECT_EQ(changed, (std::vector<std::string>{"dictationPreferences"}));

  source().perform(VantleMenuAction::setPlacement(HUDPlacementMode::notch));
  // The source passes the direction on even in notch mode. Ruling it out there is left to the menu
  // layout, which disables both direction rows.
  source().perform(VantleMenuAction::setVertical(true));
  EXPECT_EQ(bar.state.mode, HUDPlacementMode::notch);
  EXPECT_TRUE(bar.state.vertical);
  source().perform(VantleMenuAction::copyRecent("the whole text"));
  EXPECT_EQ(copied, (std::vector<std::string>{"the whole text"}));
  source().perform(VantleMenuAction::pasteLast());  // nothing to paste
  runtime.latest = "last words";
  source().perform(VantleMenuAction::pasteLast());
  // Exactly one entry: the first request, made while latest was empty, must not have pasted an
  // empty string.
  EXPECT_EQ(runtime.pasted, (std::vector<std::string>{"last words"}));
  // Quitting ends the desktop app as well as the agent, each once.
  source().perform(VantleMenuAction::quit());
  EXPECT_EQ(desktopTerminations, 1);
  EXPECT_EQ(quits, 1);  // through the loop's shutdown, not exit()
}

TEST_F(VantleMenuTest, CleanupThatCannotBeSavedSetsTheError) {
  // The status directory's place is taken by a plain file.
  foundation::writeFileAtomically(tempHome.root() / "status", "not a folder");
  std::vector<std::string> changed;
  source().onPreferencesChanged = [&](const std::string& name) { changed.push_back(name); };
  // The save cannot succeed, because a directory of that name cannot exist beside the plain file.
  source().perform(VantleMenuAction::setCleanup(DictationPreferences::Cleanup::off));
  ASSERT_TRUE(runtime.error);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the failed file
  // operation and is left open.
  EXPECT_EQ(runtime.error->rfind("Cleanup could not be changed: ", 0), 0u);
  // Listeners are told of a change only after it was saved.
  EXPECT_TRUE(changed.empty());
}

// Separators have an empty title, so they are written as "---" to make their places visible in the
// compared lists.
std::vector<std::string> titles(const std::vector<MenuNode>& nodes) {
  std::vector<std::string> out;
  for (const MenuNode& n : nodes) out.push_back(n.kind == MenuNode::Kind::separator ? "---" : n.title);
  return out;
}

// Covers the barest menu: no shortcut, no recent rows and no placement group. The indices used
// below are positions in the expected title list, so a row added to the layout shifts them.
TEST(VantleMenuBuilder, LaysTheMenuOutInItsOrder) {
  VantleMenuModel model;
  model.status = "Choose a shortcut to start dictating";
  model.microphones = {{std::nullopt, "System Default", true, true}};
  // The updater's row is made from a default status, and its title is read back from the builder
  // below, so this test does not depend on that wording.
  const VantleMenuBuilder builder(UpdateMenuItem(UpdateStatus{}, false));
  const std::vector<MenuNode> menu = builder.populate(model);
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"Choose a shortcut to start dictating", "Choose Dictation Shortcut…",
                                                    "---", "Microphone", "Cleanup", "---", "Recent",
                                                    "No dictations yet", "Paste Last Dictation", "---",
                                                    "Start Dictation", "---", "Open Vantle", "Settings…",
                                                    builder.updateItem.title, "---", "Quit Vantle"}));
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[0].toolTip, model.status);
  EXPECT_EQ(menu[1].action, VantleMenuAction::openSettings());
  EXPECT_EQ(menu[6].kind, MenuNode::Kind::sectionHeader);
  EXPECT_FALSE(menu[7].enabled);
  EXPECT_FALSE(menu[8].enabled);  // nothing to paste
  EXPECT_EQ(menu[12].key, "o");
  EXPECT_EQ(menu[13].key, ",");
  EXPECT_EQ(menu[16].key, "q");
  EXPECT_EQ(menu[16].action, VantleMenuAction::quit());
  // Compares whole trees through MenuNode's defaulted ==, submenus and actions included.
  EXPECT_EQ(builder.populate(model), menu);  // populating again gives the same layout, nothing piles up
}

// The opposite case to the bare menu: shortcut, recent row and placement are all present, and
// recording blocks the microphones.
TEST(VantleMenuBuilder, SubmenusFollowTheModel) {
  VantleMenuModel model;
  model.shortcut = "⌥ /";
  model.microphones = {{std::nullopt, "System Default", true, true}, {"usb", "Desk mic", false, true}};
  model.microphoneChangeAllowed = false;
  model.cleanup = DictationPreferences::Cleanup::balanced;
  model.placement = VantleMenuModel::Placement{HUDPlacementMode::notch,
                                               {HUDPlacementMode::bottomPill, HUDPlacementMode::notch, HUDPlacementMode::free},
                                               false};
  // 600 characters exceed both the title limit of 48 and the tool tip limit of 500, so the action
  // below shows that the text it carries is not cut.
  model.recent = {{"1", std::string(600, 'a')}};
  // The builder is a temporary; the menu owns its values and outlives it.
  const std::vector<MenuNode> menu = VantleMenuBuilder(UpdateMenuItem(UpdateStatus{}, false)).populate(model);
  EXPECT_EQ(menu[1].title, "Shortcut: Alt+/");  // the stored label, shown with the key names of this system
  EXPECT_FALSE(menu[1].enabled);
  const MenuNode& mics = menu[3];
  EXPECT_EQ(titles(mics.submenu), (std::vector<std::string>{"System Default", "Desk mic", "---",
                                                            "Finish recording to change microphones"}));
  // The separator has to be skipped, because its enabled flag keeps the default of true.
  for (const MenuNode& row : mics.submenu)
    if (row.kind == MenuNode::Kind::item) {
      EXPECT_FALSE(row.enabled);
    }
  const MenuNode& cleanup = menu[4];
  EXPECT_EQ(titles(cleanup.submenu), (std::vector<std::string>{"Automatic", "Off", "Light", "Balanced", "Smart"}));
  // Checks both directions: the current level is marked and the other four are not.
  for (const MenuNode& row : cleanup.submenu) EXPECT_EQ(row.checked, row.title == "Balanced");
  const MenuNode& recent = menu[7];
  EXPECT_EQ(recent.action, VantleMenuAction::copyRecent(std::string(600, 'a')));
  EXPECT_EQ(recent.toolTip, "Copy: " + std::string(500, 'a'));
  // The single recent row sits at 7, the paste row at 8 and a separator at 9, which puts the
  // placement submenu at 10.
  const MenuNode& placement = menu[10];
  ASSERT_EQ(placement.title, "Placement");
  EXPECT_EQ(titles(placement.submenu),
            (std::vector<std::string>{"Bottom pill", "Notch", "Free", "---", "Horizontal", "Vertical"}));
  EXPECT_TRUE(placement.submenu[1].checked);
  // Rows 4 and 5 are the two directions. The model says vertical is false, which would check
  // "Horizontal" in another mode; the notch leaves both unchecked.
  for (int i : {4, 5}) {
    EXPECT_FALSE(placement.submenu[i].enabled);
    EXPECT_FALSE(placement.submenu[i].checked);
    EXPECT_EQ(placement.submenu[i].toolTip, "The notch bar is always horizontal.");
  }
}

TEST(VantleMenuBuilder, RecentTitlesAreOneShortLine) {
  // Each run of white space becomes one space, giving " hello world ", and the trim then takes off
  // both ends.
  EXPECT_EQ(VantleMenuBuilder::recentTitle("  hello\n\nworld  "), "hello world");
  // The limit is inclusive: 48 characters pass unchanged, while 49 are cut to 47 plus the mark, 48
  // in all.
  const std::string exact(48, 'x');
  EXPECT_EQ(VantleMenuBuilder::recentTitle(exact), exact);
  EXPECT_EQ(VantleMenuBuilder::recentTitle(std::string(49, 'x')), std::string(47, 'x') + "…");
  // The two spaces collapse to one, giving 46 + 1 + 2 = 49 characters, one too many. The first 47
  // end in that space, which is trimmed before the mark is added.
  EXPECT_EQ(VantleMenuBuilder::recentTitle(std::string(46, 'x') + "  yz"), std::string(46, 'x') + "…");
}

}  // namespace
}  // namespace stenor
