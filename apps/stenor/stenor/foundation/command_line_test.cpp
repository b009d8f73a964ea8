/*
 * Checks the agent's command-line parser by handing it word lists and comparing the resulting
 * Command, or the thrown error, with rows written out by hand. A test usually builds a table,
 * turns each line into words, passes them to parseCommand through the fixture with a fixed program
 * path, and names the row in a trace so that a failure can be found. Expected locations are built
 * from the fixture's temporary home, while the socket variable arrives as an argument instead of
 * through the real environment. Error rows check the text, or the domain and code, as well as the
 * type. The cases share no state beyond the fixture, so they can run in any order.
 */
#include "stenor/foundation/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/error.h"
#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using C = Command::Case;

// "stenor" followed by the words of `line` split at spaces ("" for none).
std::vector<std::string> commandLine(const std::string& line) {
  // The program path goes in first because the parser takes the command from the second word. An
  // empty `line` therefore gives a list of one word, which is a request for help.
  std::vector<std::string> words{"/opt/vantle/bin/stenor"};
  std::istringstream in(line);
  // Extraction skips runs of white space, so this helper cannot produce an empty word or one with
  // a space in it. Tests that need such words, or that pass real file paths, build the vector
  // themselves.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Used for trace labels only. The separator depends on the text gathered so far, so the first word
// gets none and an empty list gives an empty label.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// `record` after `change`: the expected value of a row.
template <typename Record, typename Change>
Record with(Record record, Change change) {
  // `record` is taken by value, so the caller's object stays as it was and the change lands in a
  // copy. Rows that start from `{}` must name the record type, because a braced list gives the
  // compiler nothing to deduce it from.
  change(record);
  return record;
}

// Sets up the surroundings that the defaults are computed from. Rows that expect a default
// location only match when the parser's home lookups land in the base class's temporary home, so a
// new test that reads defaults belongs on this fixture.
class CommandLineTest : public support::TempHomeTest {
 protected:
  // The three folders stand for different kinds of default: the socket, status folder and store
  // lie under data, the two log files under state, and the property list under config.
  fs::path data() const { return tempHome.root() / "data"; }
  fs::path state() const { return tempHome.root() / "state"; }
  fs::path config() const { return tempHome.root() / "config"; }
  // Must name the same program as parse() below. Rows that start from defaultServeArguments(p) or
  // defaultLaunchAgentArguments(p) compare against what the parser filled in for that program, so
  // a different path here would break the ones that carry a binary.
  ProcessContext process() const {
    ProcessContext p;
    p.programPath = "/opt/vantle/bin/stenor";
    return p;
  }
  // The executable is passed explicitly because the default argument would be the path of the test
  // program, and no fixed row could expect that. The empty default environment holds no socket
  // variable, so the socket falls back to the data folder.
  Command parse(const std::vector<std::string>& words, const Environment& environment = {}) const {
    return parseCommand(words, environment, "/opt/vantle/bin/stenor");
  }
};

// Only the chosen case is compared here; the records have their own tests below. The login-item
// row carries "status" because that command throws without an action word, whereas the others
// parse with no options at all. The first two rows cover a list of no words and a list holding
// just the program name.
TEST_F(CommandLineTest, ChoosesTheCommandByItsExactWord) {
  const struct {
    std::vector<std::string> words;
    C expected;
  } rows[] = {
      {{}, C::help},
      {{"/opt/vantle/bin/stenor"}, C::help},
      {commandLine("help"), C::help},
      {commandLine("--help"), C::help},
      {commandLine("-h"), C::help},
      {commandLine("help --anything at all"), C::help},
      {commandLine("agent-status"), C::agentStatus},
      {commandLine("save-text"), C::saveText},
      {commandLine("copy"), C::copy},
      {commandLine("paste"), C::paste},
      {commandLine("transcribe"), C::transcribe},
      {commandLine("transcribe-endpoint"), C::transcribeEndpoint},
      {commandLine("transcribe-llama"), C::transcribeLlama},
      {commandLine("dictate-once"), C::dictateOnce},
      {commandLine("recover-last"), C::recoverLast},
      {commandLine("tray-preview"), C::trayPreview},
      {commandLine("render-hud-states"), C::renderHUDStates},
      {commandLine("render-status-icons"), C::renderStatusIcons},
      {commandLine("serve"), C::serve},
      {commandLine("launch-agent-plist"), C::launchAgentPlist},
      {commandLine("install-launch-agent"), C::installLaunchAgent},
      {commandLine("uninstall-launch-agent"), C::uninstallLaunchAgent},
      {commandLine("validate-launch-agent"), C::validateLaunchAgent},
      {commandLine("package-manifest"), C::packageManifest},
      {commandLine("update-status --whatever"), C::updateStatus},
      {commandLine("login-item status"), C::loginItem},
      {commandLine("remove-data"), C::removeData},
      {commandLine("uninstall"), C::uninstall},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(joined(row.words));
    EXPECT_EQ(parse(row.words).which, row.expected);
  }
}

TEST_F(CommandLineTest, HelpAmongTheOptionsGivesHelpButAnOptionsValueIsJustAValue) {
  // Reading this file would end in a PlatformError, as the large-file rows further down show. A
  // parser that opened the file before noticing "--help" would therefore make the row fail with an
  // exception instead of returning help.
  const fs::path endless = "/dev/zero";
  const struct {
    std::vector<std::string> words;
    // Help is expected with an empty payload, which is the monostate alternative. This matters for
    // lines such as "serve --once -h --socket /tmp/s", where a record was already partly filled
    // when help was met: that record must be dropped, not returned along with the help case.
    Command expected;
  } rows[] = {
      {commandLine("serve --help"), {C::help, {}}},
      {commandLine("serve --once -h --socket /tmp/s"), {C::help, {}}},
      {commandLine("dictate-once --audio a.wav --help"), {C::help, {}}},
      {commandLine("transcribe -h --audio a.wav"), {C::help, {}}},
      {commandLine("login-item --help"), {C::help, {}}},
      {commandLine("remove-data --dry-run -h"), {C::help, {}}},
      {commandLine("update-status --help"), {C::help, {}}},
      {commandLine("uninstall --help"), {C::help, {}}},
      // Help comes first: the text file is never read.
      {{"stenor", "save-text", "--text-file", endless.string(), "--help"}, {C::help, {}}},
      {commandLine("save-text --text --help"), {C::saveText, TextArguments{.text = "--help"}}},
      {commandLine("copy --text -h"), {C::copy, TextArguments{.text = "-h"}}},
      {commandLine("paste --text --help"), {C::paste, TextArguments{.text = "--help", .paste = true}}},
      {commandLine("tray-preview --message -h"), {C::trayPreview, TrayPreviewArguments{.message = "-h"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(joined(row.words));
    // Compares the case and the payload together. A mismatch reports only that the comparison was
    // false, so the trace line is what identifies the row.
    EXPECT_TRUE(parse(row.words) == row.expected);
  }
  // Kept out of the table because a serve record also carries defaults that depend on the process.
  // Checking the socket alone is enough to show that "--help" was consumed as a value.
  const auto serve = parse(commandLine("serve --socket --help")).arguments<ServeArguments>();
  EXPECT_EQ(serve.socket, fs::path("--help"));
}

// Command words and login-item actions are matched with their exact case, so "Copy", "HELP" and
// "Status" fail. The process id rows sit just outside the 32-bit signed range: 2147483647 is the
// largest value and 2147483648 is refused, just as -2147483649 lies one below the smallest. "+-3"
// shows that only one sign may stand before the digits, and "-" that a sign alone is no number.
TEST_F(CommandLineTest, FailuresNameTheirCause) {
  const struct {
    std::string line;
    std::string description;
  } rows[] = {
      {"Copy --text hi", "unsupported command: Copy"},
      {"HELP", "unsupported command: HELP"},
      {"status", "unsupported command: status"},
      {"copy --text", "missing value for --text"},
      {"agent-status --status-dir", "missing value for --status-dir"},
      {"serve --socket", "missing value for --socket"},
      {"install-launch-agent --stderr", "missing value for --stderr"},
      {"copy --target-pid 12x", "socket failed: --target-pid requires an integer process id"},
      {"copy --target-pid 2147483648",
       "socket failed: --target-pid requires an integer process id"},
      {"copy --target-pid -2147483649",
       "socket failed: --target-pid requires an integer process id"},
      {"copy --target-pid +-3", "socket failed: --target-pid requires an integer process id"},
      {"copy --target-pid -", "socket failed: --target-pid requires an integer process id"},
      {"paste --target-pid 0x10", "socket failed: --target-pid requires an integer process id"},
      {"login-item",
       "missing required argument login-item <status|register|unregister|open-settings>"},
      {"login-item Status",
       "missing required argument login-item <status|register|unregister|open-settings>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    try {
      // The result is discarded because a throw is expected. Reaching the next statement records a
      // failure but lets the loop go on, so one bad row does not hide the rest. An exception of
      // another type is not caught here and ends the whole test as failed.
      parse(commandLine(row.line));
      ADD_FAILURE() << "parsed";
    } catch (const SpikeError& e) {
      // The full text is compared, so rewording a message or the name of an option inside it means
      // changing these rows too.
      EXPECT_EQ(e.description(), row.description);
    }
  }
  // An empty word is a word too.
  EXPECT_THROW(parse({"stenor", "copy", "--target-pid", ""}), SpikeError);
}

// The whole word must be a finite number. "1.5s" has a valid start but a leftover letter, " 2" has
// a leading space that some standard number readers would skip, and "1e999" is beyond the largest
// double of about 1.8e308. "nan" and "-nan" are spellings that the standard readers accept, so
// they need a refusal of their own.
TEST_F(CommandLineTest, ADurationThatIsNoNumberIsACorruptFileError) {
  for (const std::string value : {"half", "", "1.5s", " 2", "+-1", "1e999", "nan", "-nan"}) {
    SCOPED_TRACE(value);
    try {
      // The words are listed directly because splitting a line at spaces would lose the empty
      // value and strip the space from " 2".
      parse({"stenor", "tray-preview", "--duration", value});
      ADD_FAILURE() << "parsed";
    } catch (const foundation::PlatformError& e) {
      EXPECT_EQ(e.domain(), foundation::domains::kSystem);
      EXPECT_EQ(e.code(), 259);
    }
  }
}

// Order matters for the copy and paste switches of dictate-once. "--paste" sets both fields, so
// "--no-copy --paste" ends with copy true, while "--paste --no-copy" ends with paste true and copy
// false. For the text commands "--paste" leaves the other fields alone. Unless a row starts from
// the process defaults, its expected record begins empty and names just the fields that the line
// changes.
TEST_F(CommandLineTest, FillsEveryRecordFromItsOptions) {
  // Shared by the rows whose records start from process-dependent defaults, so that those rows
  // state only their differences from them.
  const ProcessContext p = process();
  const struct {
    std::string line;
    Command expected;
  } rows[] = {
      {"agent-status --status-dir s", {C::agentStatus, AgentStatusArguments{.statusDir = "s"}}},
      // Text commands: "--paste" sets only paste; "paste" starts with it set.
      {"save-text --text hello --history-dir h --status-dir s --target-app Notes --target-pid +42",
       {C::saveText, with<TextArguments>({},
                                         [](auto& r) {
                                           // The line gives the process id as "+42" and the record
                                           // holds 42, so one leading plus sign is accepted. Paste
                                           // stays false because neither the command word nor an
                                           // option asks for it.
                                           r.text = "hello", r.historyDir = "h", r.statusDir = "s",
                                           r.targetApp = "Notes", r.targetPID = 42;
                                         })}},
      {"copy --text a --paste --target-pid -7",
       {C::copy,
        with<TextArguments>({}, [](auto& r) { r.text = "a", r.paste = true, r.targetPID = -7; })}},
      {"copy --target-pid 2147483647",
       {C::copy, with<TextArguments>({}, [](auto& r) { r.targetPID = 2147483647; })}},
      {"paste --text b",
       {C::paste, with<TextArguments>({}, [](auto& r) { r.text = "b", r.paste = true; })}},
      // A later option overrides an earlier one.
      {"copy --text first --text second",
       {C::copy, with<TextArguments>({}, [](auto& r) { r.text = "second"; })}},
      // Unrecognised words are skipped one by one, so an unknown option's
      // value is skipped too and the real option after it is still read.
      {"transcribe --verbose --audio a.wav",
       {C::transcribe, with<TranscribeArguments>({}, [](auto& r) { r.audio = "a.wav"; })}},
      {"transcribe --audio a.wav --command whisper --output t.txt --history-dir h --status-dir s "
       "--copy",
       {C::transcribe, with<TranscribeArguments>({},
                                                 [](auto& r) {
                                                   // "--copy" sets copy and leaves paste false. The
                                                   // reverse does not hold: the next row gives only
                                                   // "--paste" and expects both fields to be true.
                                                   r.audio = "a.wav", r.commandTemplate = "whisper",
                                                   r.output = "t.txt", r.historyDir = "h",
                                                   r.statusDir = "s", r.copy = true;
                                                 })}},
      {"transcribe --paste",
       {C::transcribe,
        with<TranscribeArguments>({}, [](auto& r) { r.copy = true, r.paste = true; })}},
      {"transcribe-endpoint --audio a --output o --provider-state ps --provider-id openai "
       "--model-id m",
       {C::transcribeEndpoint, with<EndpointTranscribeArguments>({},
                                                                 [](auto& r) {
                                                                   // The values differ from one another, so two options
                                                                   // stored in each other's fields would make the
                                                                   // comparison fail.
                                                                   r.audio = "a", r.output = "o",
                                                                   r.providerState = "ps",
                                                                   r.providerId = "openai",
                                                                   r.modelId = "m";
                                                                 })}},
      {"transcribe-llama --audio a --output o --model-dir models/x",
       {C::transcribeLlama,
        with<LlamaTranscribeArguments>(
            {}, [](auto& r) { r.audio = "a", r.output = "o", r.modelDirectory = "models/x"; })}},
      {"dictate-once --audio a --transcript-output t --cleaned-output c --rewrite-output r "
       "--command asr "
       "--asr-model-id m --asr-runtime-id rt --asr-family f --cleanup-command clean "
       "--rewrite-command rw "
       "--mode email --custom-prompt be-brief --history-dir h --status-dir s --store-db db",
       {C::dictateOnce, with<DictateOnceArguments>({},
                                                   [](auto& r) {
                                                     // The three outputs get different letters because
                                                     // their fields have the same type: the compiler
                                                     // would not notice if two of them were swapped, but
                                                     // this row would.
                                                     r.audio = "a", r.transcriptOutput = "t",
                                                     r.cleanedOutput = "c", r.rewriteOutput = "r";
                                                     // The model, runtime and family are optional, so a
                                                     // given word must make the field present. In a line
                                                     // without these options they stay absent, which is
                                                     // not the same as an empty string.
                                                     r.commandTemplate = "asr", r.asrModelId = "m",
                                                     r.asrRuntimeId = "rt", r.asrFamily = "f";
                                                     // These two templates are separate from the one that
                                                     // "--command" fills. The option names share an
                                                     // ending, so the row shows that they are matched as
                                                     // whole words.
                                                     r.cleanupCommandTemplate = "clean",
                                                     r.rewriteCommandTemplate = "rw",
                                                     r.mode = "email";
                                                     // Copy is left unmentioned because it is already
                                                     // true in a fresh record of this type, unlike in the
                                                     // transcribe and recover records, where it starts
                                                     // false.
                                                     r.customPrompt = "be-brief",
                                                     r.historyDir = "h", r.statusDir = "s",
                                                     r.storeDB = "db";
                                                   })}},
      {"dictate-once --no-copy",
       {C::dictateOnce, with<DictateOnceArguments>({}, [](auto& r) { r.copy = false; })}},
      {"dictate-once --no-copy --paste",
       {C::dictateOnce,
        with<DictateOnceArguments>({}, [](auto& r) { r.copy = true, r.paste = true; })}},
      {"dictate-once --paste --no-copy",
       {C::dictateOnce,
        with<DictateOnceArguments>({}, [](auto& r) { r.copy = false, r.paste = true; })}},
      {"dictate-once --no-copy --copy", {C::dictateOnce, DictateOnceArguments{}}},
      {"recover-last --store-db db --status-dir s --copy",
       {C::recoverLast,
        with<RecoverArguments>(
            {}, [](auto& r) { r.storeDB = "db", r.statusDir = "s", r.copy = true; })}},
      {"recover-last --paste",
       {C::recoverLast,
        with<RecoverArguments>({}, [](auto& r) { r.copy = true, r.paste = true; })}},
      {"tray-preview --state RECORDING --message hi --status-dir s --duration 0.5 --dry-run",
       {C::trayPreview, with<TrayPreviewArguments>({},
                                                   [](auto& r) {
                                                     // The state keeps its capitals because the parser
                                                     // stores the word without interpreting it. The rows
                                                     // after this one show that a duration may carry a
                                                     // sign and an exponent: "+3" gives 3 and "-1e1"
                                                     // gives -10, so negative values are not refused at
                                                     // this stage.
                                                     r.state = "RECORDING", r.message = "hi",
                                                     r.statusDir = "s", r.duration = 0.5,
                                                     r.dryRun = true;
                                                   })}},
      {"tray-preview --duration +3",
       {C::trayPreview, with<TrayPreviewArguments>({}, [](auto& r) { r.duration = 3; })}},
      {"tray-preview --duration -1e1",
       {C::trayPreview, with<TrayPreviewArguments>({}, [](auto& r) { r.duration = -10; })}},
      {"render-hud-states --out shots --placement Notch",
       {C::renderHUDStates, RenderHUDStatesArguments{.output = "shots", .placement = "Notch"}}},
      {"render-status-icons --out icons",
       {C::renderStatusIcons, RenderStatusIconsArguments{.output = "icons"}}},
      // A value option takes the next word whatever it is.
      {"serve --socket --once",
       {C::serve, with(defaultServeArguments(p), [](ServeArguments& r) { r.socket = "--once"; })}},
      {"serve --socket run/a.sock --status-dir s --store-db db --once",
       {C::serve, with(defaultServeArguments(p),
                       [](ServeArguments& r) {
                         // The relative socket path must come back exactly as written, not joined
                         // to the current directory. In the row before this one "--once" is
                         // consumed as the socket's value, so `once` stays false there.
                         r.socket = "run/a.sock", r.statusDir = "s", r.storeDB = "db",
                         r.once = true;
                       })}},
      {"launch-agent-plist --label l --socket so --status-dir s --store-db db --binary b --stdout "
       "o --stderr e",
       {C::launchAgentPlist, LaunchAgentArguments{.label = "l",
                                                  .socket = "so",
                                                  .statusDir = "s",
                                                  .storeDB = "db",
                                                  .binary = "b",
                                                  .standardOut = "o",
                                                  .standardError = "e"}}},
      {"install-launch-agent --label l --socket so --store-db db --binary b --stdout o --stderr e "
       "--output out.plist",
       {C::installLaunchAgent,
        with<InstallLaunchAgentArguments>({},
                                          [&](auto& r) {
                                            // The nested record is written out in full because the
                                            // line overrides everything in it but the status
                                            // folder. That one keeps its default, and the outer
                                            // statusDir stays absent, since the line has no
                                            // "--status-dir".
                                            r.launchAgent = LaunchAgentArguments{
                                                .label = "l",
                                                .socket = "so",
                                                .statusDir = data() / "Vantle/Stenor/status",
                                                .storeDB = "db",
                                                .binary = "b",
                                                .standardOut = "o",
                                                .standardError = "e"};
                                            // "--output" belongs to the outer record only; the
                                            // nested launch-agent record has no such field.
                                            r.output = "out.plist";
                                          })}},
      {"install-launch-agent --status-dir s",
       {C::installLaunchAgent,
        with<InstallLaunchAgentArguments>({},
                                          [&](auto& r) {
                                            // Starts from the same defaults as the parser, so this
                                            // row isolates the effect of a single option.
                                            r.launchAgent = defaultLaunchAgentArguments(p);
                                            // One "--status-dir" fills two fields: the folder in
                                            // the launch agent's own set-up and the optional one
                                            // of the install command. Setting just one of them
                                            // would leave the two out of step.
                                            r.launchAgent.statusDir = "s", r.statusDir = "s";
                                          })}},
      {"uninstall-launch-agent --plist p --label l --status-dir s --dry-run",
       {C::uninstallLaunchAgent, with<UninstallLaunchAgentArguments>({},
                                                                     [](auto& r) {
                                                                       // Every field is set here, so the row can begin from
                                                                       // an empty record even though the parser begins from
                                                                       // a filled one whose property list is already named.
                                                                       r.plist = "p",
                                                                       r.expectedLabel = "l",
                                                                       r.statusDir = "s",
                                                                       r.dryRun = true;
                                                                     })}},
      {"validate-launch-agent --plist p --label l --socket so --store-db db --status-dir s",
       {C::validateLaunchAgent, with<ValidateLaunchAgentArguments>({},
                                                                   [](auto& r) {
                                                                     // The options have the same names as for
                                                                     // launch-agent-plist, but their values go into the
                                                                     // expected fields that the check compares against.
                                                                     r.plist = "p",
                                                                     r.expectedLabel = "l",
                                                                     r.expectedSocket = "so",
                                                                     r.expectedStoreDB = "db",
                                                                     r.statusDir = "s";
                                                                   })}},
      {"package-manifest --binary b --electron-app e --launch-agent-plist lp --socket so "
       "--store-db db "
       "--status-dir s",
       {C::packageManifest, with<PackageManifestArguments>({},
                                                           [](auto& r) {
                                                             // All the locations are given, including the
                                                             // application folder, whose default depends on the
                                                             // current directory. The row therefore holds
                                                             // wherever the tests are run.
                                                             r.binary = "b", r.electronApp = "e",
                                                             r.launchAgentPlist = "lp",
                                                             r.socket = "so", r.storeDB = "db";
                                                             r.statusDir = "s";
                                                           })}},
      {"login-item status", {C::loginItem, LoginItemArguments{.action = LoginItemAction::status}}},
      {"login-item register extra",
       {C::loginItem, LoginItemArguments{.action = LoginItemAction::register_}}},
      {"login-item unregister",
       {C::loginItem, LoginItemArguments{.action = LoginItemAction::unregister}}},
      {"login-item open-settings",
       {C::loginItem, LoginItemArguments{.action = LoginItemAction::openSettings}}},
      // remove-data looks for its switch anywhere and never fails.
      {"remove-data --force --dry-run", {C::removeData, RemoveDataArguments{.dryRun = true}}},
      {"remove-data --dryrun --status-dir", {C::removeData, RemoveDataArguments{.dryRun = false}}},
      {"uninstall --dry-run --keep-app --bogus --remove-data",
       {C::uninstall, UninstallArguments{.removeData = true, .keepApp = true, .dryRun = true}}},
      {"uninstall --keep-app", {C::uninstall, UninstallArguments{.keepApp = true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // The case is compared on its own first, so choosing the wrong command can be told apart from
    // filling a field wrongly. The line is parsed again for the full comparison, which is fine
    // because parsing keeps no state.
    EXPECT_EQ(parse(commandLine(row.line)).which, row.expected.which);
    EXPECT_TRUE(parse(commandLine(row.line)) == row.expected);
  }
}

// Pins the values that users get without options. Many rows spell the constants out instead of
// trusting a default-constructed record, so changing an initial value in the header makes a row
// fail instead of changing both sides at once. A few rows, such as "copy" and "recover-last", do
// compare with the plain record and do not give that protection.
TEST_F(CommandLineTest, RecordsStartFromTheirDefaults) {
  // With no variable set, the default sockets below must lie under the data folder.
  const Environment noSocket;
  const struct {
    std::string line;
    Command expected;
  } rows[] = {
      {"agent-status", {C::agentStatus, AgentStatusArguments{}}},
      {"copy", {C::copy, TextArguments{}}},
      {"transcribe",
       {C::transcribe,
        with<TranscribeArguments>({}, [](auto& r) { r.output = "transcript.txt"; })}},
      {"transcribe-endpoint",
       {C::transcribeEndpoint,
        with<EndpointTranscribeArguments>({}, [](auto& r) { r.output = "transcript.txt"; })}},
      {"transcribe-llama",
       {C::transcribeLlama,
        with<LlamaTranscribeArguments>({}, [](auto& r) { r.output = "transcript.txt"; })}},
      {"dictate-once",
       {C::dictateOnce, with<DictateOnceArguments>({},
                                                   [](auto& r) {
                                                     // These file names are relative, so the outputs are
                                                     // meant for the folder the command is run in.
                                                     r.transcriptOutput = "transcript.txt",
                                                     r.cleanedOutput = "cleaned.txt";
                                                     // Copy is on by default for this command, which is
                                                     // why it alone among the rows here names copy as
                                                     // true.
                                                     r.rewriteOutput = "rewrite.txt",
                                                     r.mode = "default-clean", r.copy = true;
                                                   })}},
      {"recover-last", {C::recoverLast, RecoverArguments{}}},
      {"tray-preview",
       {C::trayPreview, with<TrayPreviewArguments>({},
                                                   [](auto& r) {
                                                     // The duration is in seconds, and the state and
                                                     // message are plain text at this point.
                                                     r.state = "ready", r.message = "Vantle ready",
                                                     r.duration = 2.0, r.dryRun = false;
                                                   })}},
      {"render-hud-states",
       {C::renderHUDStates, RenderHUDStatesArguments{.output = "hud-states", .placement = "pill"}}},
      {"render-status-icons",
       {C::renderStatusIcons, RenderStatusIconsArguments{.output = "status-icons"}}},
      {"serve",
       {C::serve, with<ServeArguments>(
                      {}, [&](auto& r) { r.socket = data() / "Vantle/Stenor/run/agent.sock"; })}},
      {"launch-agent-plist",
       {C::launchAgentPlist,
        LaunchAgentArguments{.label = "io.quorb.vantle.stenor",
                             .socket = data() / "Vantle/Stenor/run/agent.sock",
                             .statusDir = data() / "Vantle/Stenor/status",
                             .storeDB = data() / "Vantle/vantle.sqlite3",
                             .binary = "/opt/vantle/bin/stenor",
                             .standardOut = state() / "Vantle/stenor.out.log",
                             .standardError = state() / "Vantle/stenor.err.log"}}},
      {"uninstall-launch-agent",
       {C::uninstallLaunchAgent,
        with<UninstallLaunchAgentArguments>({},
                                            [&](auto& r) {
                                              // Uninstalling starts with the standard property
                                              // list already filled in, so the command works
                                              // without "--plist".
                                              r.plist = config() /
                                                        "systemd/user/io.quorb.vantle.stenor.plist";
                                              r.expectedLabel = "io.quorb.vantle.stenor";
                                            })}},
      {"validate-launch-agent",
       {C::validateLaunchAgent, with<ValidateLaunchAgentArguments>(
                                    {},
                                    [&](auto& r) {
                                      // The property list is not set here because validation
                                      // leaves it absent when no option names one, unlike
                                      // uninstalling.
                                      r.expectedLabel = "io.quorb.vantle.stenor";
                                      // Must be the same location that serve and
                                      // launch-agent-plist use by default; otherwise validation
                                      // would expect another socket than the one a default set-up
                                      // names.
                                      r.expectedSocket = data() / "Vantle/Stenor/run/agent.sock";
                                      r.expectedStoreDB = data() / "Vantle/vantle.sqlite3";
                                    })}},
      {"remove-data", {C::removeData, RemoveDataArguments{.dryRun = false}}},
      {"uninstall", {C::uninstall, UninstallArguments{}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_TRUE(parse(commandLine(row.line), noSocket) == row.expected);
  }
  // Compared field by field because the default application folder depends on the current
  // directory, which this test does not control. A separate test below covers that field with
  // fixed folders.
  const auto manifest =
      parse(commandLine("package-manifest")).arguments<PackageManifestArguments>();
  EXPECT_EQ(manifest.binary, "/opt/vantle/bin/stenor");
  EXPECT_EQ(manifest.launchAgentPlist, config() / "systemd/user/io.quorb.vantle.stenor.plist");
  EXPECT_EQ(manifest.socket, data() / "Vantle/Stenor/run/agent.sock");
  EXPECT_EQ(manifest.storeDB, data() / "Vantle/vantle.sqlite3");
  // Absent, although the launch-agent record fills its own status folder by default: here the
  // folder is present only when an option names it.
  EXPECT_FALSE(manifest.statusDir);
}

// The four commands must agree on the socket. If one of them ignored the variable, the agent could
// listen at one path while the property list, the validation or the manifest named another.
TEST_F(CommandLineTest, TheSocketVariableMovesEveryDefaultSocket) {
  // Passed as an argument, so the variables of the test process are neither changed nor consulted
  // for the socket.
  const Environment environment{{"VANTLE_STENOR_SOCKET", "/run/x/agent.sock"}};
  EXPECT_EQ(parse(commandLine("serve"), environment).arguments<ServeArguments>().socket,
            "/run/x/agent.sock");
  EXPECT_EQ(parse(commandLine("launch-agent-plist"), environment)
                .arguments<LaunchAgentArguments>()
                .socket,
            "/run/x/agent.sock");
  EXPECT_EQ(parse(commandLine("validate-launch-agent"), environment)
                .arguments<ValidateLaunchAgentArguments>()
                .expectedSocket,
            "/run/x/agent.sock");
  EXPECT_EQ(parse(commandLine("package-manifest"), environment)
                .arguments<PackageManifestArguments>()
                .socket,
            "/run/x/agent.sock");
  // Empty counts as unset.
  EXPECT_EQ(parse(commandLine("serve"), {{"VANTLE_STENOR_SOCKET", ""}})
                .arguments<ServeArguments>()
                .socket,
            data() / "Vantle/Stenor/run/agent.sock");
}

// "--standard-paths" is a switch of serve that fills the status folder and the store when they
// have no value yet. An option given before it is kept, and one given after it replaces what the
// switch filled in. In the last row the switch finds the store already set to "db", fills in the
// status folder, and "--status-dir s" then overrides that.
TEST_F(CommandLineTest, StandardPathsFillOnlyWhatIsStillAbsent) {
  const fs::path status = data() / "Vantle/Stenor/status";
  const fs::path store = data() / "Vantle/vantle.sqlite3";
  const struct {
    std::string line;
    // Optional because without the switch or its own option a serve record leaves these two
    // absent.
    std::optional<fs::path> statusDir;
    std::optional<fs::path> storeDB;
  } rows[] = {
      {"serve --standard-paths", status, store},
      {"serve --status-dir s --standard-paths", fs::path("s"), store},
      {"serve --standard-paths --store-db db", status, fs::path("db")},
      {"serve --store-db db --standard-paths --status-dir s", fs::path("s"), fs::path("db")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto serve = parse(commandLine(row.line)).arguments<ServeArguments>();
    EXPECT_EQ(serve.statusDir, row.statusDir);
    EXPECT_EQ(serve.storeDB, row.storeDB);
    // The switch does not touch the socket, which has a default with or without it.
    EXPECT_EQ(serve.socket, data() / "Vantle/Stenor/run/agent.sock");
  }
}

TEST_F(CommandLineTest, ProgramPathDefaultsToStenorWithoutWords) {
  // Calls the default functions directly, since the fixture's parse() would supply a full path. An
  // untouched ProcessContext already holds "stenor" as its program path, so the binary is never
  // empty here.
  EXPECT_EQ(defaultLaunchAgentArguments(ProcessContext{}).binary, "stenor");
  EXPECT_EQ(defaultPackageManifestArguments(ProcessContext{}).binary, "stenor");
}

TEST_F(CommandLineTest, ProgramPathIsTheRunningProgramNotTheWordItWasStartedBy) {
  // A bare name such as a shell might pass. Written into a property list it would depend on where
  // it was looked up, so it must not become the binary while the real path is known.
  const std::vector<std::string> byName{"stenor", "launch-agent-plist"};
  // Uses parseCommand itself with its third argument left out, because the fixture's parse()
  // always gives a fixed path. The next check passes an empty path instead, which stands for an
  // unknown program and lets the first word take its place.
  EXPECT_EQ(parseCommand(byName, {}).arguments<LaunchAgentArguments>().binary,
            foundation::paths::executablePath());
  // Only when the running program cannot be told does the word stand in.
  EXPECT_EQ(parseCommand(byName, {}, fs::path()).arguments<LaunchAgentArguments>().binary, "stenor");
}

// The sibling folder is used only when the current directory ends in exactly "apps/stenor"; in the
// other rows the result is a path relative to the current directory. For "/src/vantle/apps/stenor"
// the last part is replaced, giving "/src/vantle/apps/ferrow/out". "stenorx" shows that whole path
// components are compared, and the "sub" row that parent folders are not searched.
TEST_F(CommandLineTest, ElectronAppSitsBesideTheAgentFolder) {
  const struct {
    fs::path current;
    fs::path expected;
  } rows[] = {
      {"/src/vantle/apps/stenor", "/src/vantle/apps/ferrow/out"},
      {"/src/vantle", "apps/ferrow/out"},
      {"/src/vantle/apps/stenorx", "apps/ferrow/out"},
      {"/src/vantle/apps/stenor/sub", "apps/ferrow/out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.current.string());
    ProcessContext p;
    // Setting the field avoids changing the working directory of the test process, which other
    // tests share.
    p.currentDirectory = row.current;
    EXPECT_EQ(defaultPackageManifestArguments(p).electronApp, row.expected);
  }
}

TEST_F(CommandLineTest, TextFileReplacesTheText) {
  const fs::path file = tempHome.root() / "note.txt";
  support::writeText(file, "line one\nline two\n");
  // The words are listed one by one so that a temporary path containing a space stays a single
  // word.
  const auto text = parse({"stenor", "copy", "--text", "x", "--text-file", file.string()})
                        .arguments<TextArguments>();
  // The content is kept byte for byte, with its final line break, and replaces the earlier "x"
  // instead of being added to it.
  EXPECT_EQ(text.text, "line one\nline two\n");
  // The later option wins either way.
  EXPECT_EQ(parse({"stenor", "copy", "--text-file", file.string(), "--text", "y"})
                .arguments<TextArguments>()
                .text,
            "y");
}

TEST_F(CommandLineTest, UnreadableTextFileIsAFileError) {
  const fs::path notUTF8 = tempHome.root() / "latin1.txt";
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but the text ends right after it, so the
  // content is not valid UTF-8 and is refused instead of being passed on or repaired.
  support::writeText(notUTF8, "caf\xe9");
  // A regular file used as if it were a folder in one of the rows. Opening a path below it fails
  // for another reason than a missing file does, yet both must give the same code.
  const fs::path plain = tempHome.root() / "plain";
  support::writeText(plain, "x");
  const fs::path large = tempHome.root() / "large.txt";
  // One byte over the limit: 1 << 20 is 1048576, so this file has 1048577 bytes, the smallest size
  // that is refused.
  support::writeText(large, std::string((1 << 20) + 1, 'a'));
  const struct {
    fs::path path;
    int code;
  } rows[] = {
      {tempHome.root() / "missing.txt", 260},
      {plain / "below-a-file.txt", 260},
      {notUTF8, 261},
      // A text larger than any one saves, and one without end, are refused.
      {large, 263},
      {"/dev/zero", 263},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    try {
      parse({"stenor", "save-text", "--text-file", row.path.string()});
      ADD_FAILURE() << "parsed";
    } catch (const foundation::PlatformError& e) {
      EXPECT_EQ(e.domain(), foundation::domains::kSystem);
      EXPECT_EQ(e.code(), row.code);
      // Only the size error has its wording checked. The "/dev/zero" row reaches this too: that
      // file never ends, so the reader has to stop by itself once it is past the limit and cannot
      // wait for the end.
      if (row.code == 263) {
        EXPECT_EQ(e.description(), "The file " + row.path.string() + " holds more than the 1048576 bytes a text may have.");
      }
    }
  }
  // A file of exactly 1048576 bytes must still be read whole, which shows that the limit itself is
  // allowed. Together with the file one byte longer above, this fixes the boundary from both
  // sides.
  const fs::path largest = tempHome.root() / "largest.txt";
  support::writeText(largest, std::string(1 << 20, 'a'));
  EXPECT_EQ(parse({"stenor", "save-text", "--text-file", largest.string()}).arguments<TextArguments>().text.size(),
            1u << 20);
}

}  // namespace
}  // namespace stenor
