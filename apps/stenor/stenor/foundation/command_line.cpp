/*
 * Turns the words of a command line into a Command made of a case and its argument record.
 * parseCommand looks the command word up in one table; for most commands the entry found starts
 * from a record of defaults and hands it, with the remaining words, to a shared option loop. That
 * loop finds each word in the command's option table and lets the row write into the record, from
 * left to right, so a later option overrides an earlier one for the same field. A request for help
 * travels as a HelpRequested exception up to parseCommand.
 */
#include "stenor/foundation/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "foundation/error.h"
#include "foundation/text_file.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {

namespace {

// The shared option loop. A value option takes the next word whatever it is;
// a switch takes none; any other word is skipped on its own.
enum class Kind { value, flag };

// One row of a command's option table. apply gets the record under construction, so a row can set
// several fields, look at what is already there, or throw on a bad value.
template <typename Record>
struct Option {
  std::string_view word;
  Kind kind;
  std::function<void(Record&, const std::string&)> apply;  // a flag gets ""
};

// Searched from the front, so of two rows with the same word only the first has an effect;
// installLaunchAgentOptions relies on that.
template <typename Record>
using Options = std::vector<Option<Record>>;

bool isHelpWord(std::string_view word) { return word == "--help" || word == "-h"; }

// A "--help" or "-h" where an option could stand (an option's value, such as
// the text of save-text, is no option) asks for the usage; nothing else of
// the line is then looked at, a "--text-file" not read.
template <typename Record>
void rejectHelp(const Words& words, const Options<Record>& options) {
  // Steps through the words just as parseOptions does, so both agree on which words are values.
  // With the text options, "--text --help" passes: the value option at index 0 moves i over index
  // 1. "--paste --help" throws, since a switch takes no value.
  for (size_t i = 0; i < words.size(); ++i) {
    if (isHelpWord(words[i])) throw HelpRequested();
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const Option<Record>& o) { return o.word == words[i]; });
    // A value option at the very end moves i past the last word, which simply ends the loop;
    // parseOptions reports the missing value.
    if (option != options.end() && option->kind == Kind::value) ++i;
  }
}

// For the commands without value options: any such word asks for the usage.
void rejectHelp(const Words& words) {
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return isHelpWord(w); }))
    throw HelpRequested();
}

// record comes in holding the command's defaults and goes out with the options applied. Fields no
// option touched keep their defaults, and no check for required options is made here.
template <typename Record>
Record parseOptions(const Words& words, Record record, const Options<Record>& options) {
  // A full pass of its own before anything is applied, because apply may read a file or throw on a
  // bad value before a later "--help" is reached.
  rejectHelp(words, options);
  for (size_t i = 0; i < words.size(); ++i) {
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const Option<Record>& o) { return o.word == words[i]; });
    // Only the unknown word itself is passed over, not the one after it: in "--unknown --paste"
    // the switch still applies.
    if (option == options.end()) continue;
    if (option->kind == Kind::flag) {
      option->apply(record, {});
      continue;
    }
    // Must come before words[++i], which would read past the end. Only the end of the line counts
    // as a missing value: "--text --paste" sets the text to "--paste" and leaves the switch
    // untouched.
    if (i + 1 == words.size()) throw SpikeError::missingValue(words[i]);
    option->apply(record, words[++i]);
  }
  return record;
}

// Options read from a record by another record's parser: each entry applies
// to the part `part` picks.
template <typename Whole, typename Part>
Options<Whole> lifted(const Options<Part>& options, Part& (*part)(Whole&)) {
  // Each new row holds its own copy of the old apply function and the pointer part, so the result
  // does not refer back to options. word remains a view, which is fine for the string literals
  // used in the tables.
  Options<Whole> out;
  for (const auto& o : options)
    out.push_back({o.word, o.kind,
                   [apply = o.apply, part](Whole& r, const std::string& v) { apply(part(r), v); }});
  return out;
}

// "--target-pid": optional "+" or "-", then decimal digits that fit 32 bits.
std::int32_t parseProcessId(const std::string& word) {
  // std::from_chars reads a leading minus but refuses a plus, so one plus is taken off first.
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  // Skips no leading blanks and needs no closing null character. A number beyond 32 bits, such as
  // 2147483648, comes back as an error and not as a wrapped value.
  auto [stop, error] = std::from_chars(digits.data(), end, value);
  // Catches "+-5": once the plus is off, "-5" would read as a good number. The sizes differ only
  // when a plus was removed.
  const bool signAfterPlus =
      digits.size() < word.size() && !digits.empty() && digits.front() == '-';
  // stop != end refuses trailing text: "12ab" stops after the 2. An empty word or a lone "+" has
  // no digits and sets error.
  if (error != std::errc() || stop != end || signAfterPlus)
    throw SpikeError::socketFailed("--target-pid requires an integer process id");
  return value;
}

// "--duration": the whole word must read as a floating-point number.
double parseSeconds(const std::string& word) {
  std::string_view text = word;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  // Does not depend on the locale, so the decimal point is a dot everywhere. "1.5" and "1e3" are
  // read whole, while "1,5" stops at the comma and is refused below.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // The same guard as in parseProcessId, here against words such as "+-1.5".
  const bool signAfterPlus = text.size() < word.size() && !text.empty() && text.front() == '-';
  // "nan" reads as a number but is no length of time ("inf" is: for ever).
  if (error != std::errc() || stop != end || signAfterPlus || std::isnan(value))
    throw foundation::PlatformError(
        foundation::domains::kSystem, foundation::codes::kFileReadCorruptFile,
        "The file couldn\u2019t be opened because it isn\u2019t in the correct format.");
  return value;
}

// The most a "--text-file" may hold: far more than any text one saves,
// copies or pastes, and a bound on what a wrong file (/dev/zero, say) costs.
constexpr std::size_t kMaxTextFileBytes = 1 << 20;

// "--text-file": the whole file, which must be UTF-8 text.
std::string readTextFile(const std::string& path) {
  // Runs while the options are being applied, so the file is read before the command itself
  // starts, and an exception from the read ends the parsing.
  return foundation::readUTF8File(path, kMaxTextFileBytes, foundation::NotUTF8Text::encodingUndetermined);
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The language makes this first initialisation thread-safe. The option functions below
// follow the same pattern.
const Options<AgentStatusArguments>& agentStatusOptions() {
  using R = AgentStatusArguments;
  static const Options<R> options{
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
  };
  return options;
}

// Shared by save-text, copy and paste. "--text" and "--text-file" fill the same field, so the
// later one wins; the file is still read when a "--text" follows it. No row sets paste back to
// false, so the paste command cannot lose its starting value.
const Options<TextArguments>& textOptions() {
  using R = TextArguments;
  static const Options<R> options{
      {"--text", Kind::value, [](R& r, const std::string& v) { r.text = v; }},
      {"--text-file", Kind::value, [](R& r, const std::string& v) { r.text = readTextFile(v); }},
      {"--history-dir", Kind::value, [](R& r, const std::string& v) { r.historyDir = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--paste", Kind::flag, [](R& r, const std::string&) { r.paste = true; }},
      {"--target-app", Kind::value, [](R& r, const std::string& v) { r.targetApp = v; }},
      {"--target-pid", Kind::value,
       [](R& r, const std::string& v) { r.targetPID = parseProcessId(v); }},
  };
  return options;
}

// "--paste" sets copy too, and no row clears either field, so here the order of the two switches
// does not matter.
const Options<TranscribeArguments>& transcribeOptions() {
  using R = TranscribeArguments;
  static const Options<R> options{
      {"--audio", Kind::value, [](R& r, const std::string& v) { r.audio = v; }},
      {"--output", Kind::value, [](R& r, const std::string& v) { r.output = v; }},
      {"--command", Kind::value, [](R& r, const std::string& v) { r.commandTemplate = v; }},
      {"--history-dir", Kind::value, [](R& r, const std::string& v) { r.historyDir = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--copy", Kind::flag, [](R& r, const std::string&) { r.copy = true; }},
      {"--paste", Kind::flag, [](R& r, const std::string&) { r.copy = r.paste = true; }},
  };
  return options;
}

// A line without "--audio" or "--output" passes: the fields keep their initial values, as the loop
// only reports an option whose value is missing.
const Options<EndpointTranscribeArguments>& endpointTranscribeOptions() {
  using R = EndpointTranscribeArguments;
  static const Options<R> options{
      {"--audio", Kind::value, [](R& r, const std::string& v) { r.audio = v; }},
      {"--output", Kind::value, [](R& r, const std::string& v) { r.output = v; }},
      {"--provider-state", Kind::value, [](R& r, const std::string& v) { r.providerState = v; }},
      {"--provider-id", Kind::value, [](R& r, const std::string& v) { r.providerId = v; }},
      {"--model-id", Kind::value, [](R& r, const std::string& v) { r.modelId = v; }},
  };
  return options;
}

const Options<LlamaTranscribeArguments>& llamaTranscribeOptions() {
  using R = LlamaTranscribeArguments;
  static const Options<R> options{
      {"--audio", Kind::value, [](R& r, const std::string& v) { r.audio = v; }},
      {"--output", Kind::value, [](R& r, const std::string& v) { r.output = v; }},
      {"--model-dir", Kind::value, [](R& r, const std::string& v) { r.modelDirectory = v; }},
  };
  return options;
}

// Unlike in the transcribe table, copy can be cleared here, so order matters. "--no-copy --paste"
// ends with copy and paste both true; "--paste --no-copy" ends with paste true and copy false.
const Options<DictateOnceArguments>& dictateOnceOptions() {
  using R = DictateOnceArguments;
  static const Options<R> options{
      {"--audio", Kind::value, [](R& r, const std::string& v) { r.audio = v; }},
      {"--transcript-output", Kind::value,
       [](R& r, const std::string& v) { r.transcriptOutput = v; }},
      {"--cleaned-output", Kind::value, [](R& r, const std::string& v) { r.cleanedOutput = v; }},
      {"--rewrite-output", Kind::value, [](R& r, const std::string& v) { r.rewriteOutput = v; }},
      {"--command", Kind::value, [](R& r, const std::string& v) { r.commandTemplate = v; }},
      {"--asr-model-id", Kind::value, [](R& r, const std::string& v) { r.asrModelId = v; }},
      {"--asr-runtime-id", Kind::value, [](R& r, const std::string& v) { r.asrRuntimeId = v; }},
      {"--asr-family", Kind::value, [](R& r, const std::string& v) { r.asrFamily = v; }},
      {"--cleanup-command", Kind::value,
       [](R& r, const std::string& v) { r.cleanupCommandTemplate = v; }},
      {"--rewrite-command", Kind::value,
       [](R& r, const std::string& v) { r.rewriteCommandTemplate = v; }},
      {"--mode", Kind::value, [](R& r, const std::string& v) { r.mode = v; }},
      {"--custom-prompt", Kind::value, [](R& r, const std::string& v) { r.customPrompt = v; }},
      {"--history-dir", Kind::value, [](R& r, const std::string& v) { r.historyDir = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--store-db", Kind::value, [](R& r, const std::string& v) { r.storeDB = v; }},
      {"--no-copy", Kind::flag, [](R& r, const std::string&) { r.copy = false; }},
      {"--copy", Kind::flag, [](R& r, const std::string&) { r.copy = true; }},
      {"--paste", Kind::flag, [](R& r, const std::string&) { r.copy = r.paste = true; }},
  };
  return options;
}

const Options<RecoverArguments>& recoverOptions() {
  using R = RecoverArguments;
  static const Options<R> options{
      {"--store-db", Kind::value, [](R& r, const std::string& v) { r.storeDB = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--copy", Kind::flag, [](R& r, const std::string&) { r.copy = true; }},
      {"--paste", Kind::flag, [](R& r, const std::string&) { r.copy = r.paste = true; }},
  };
  return options;
}

// "--duration" is the one value converted and checked while parsing; "--state" and "--message" are
// kept as typed.
const Options<TrayPreviewArguments>& trayPreviewOptions() {
  using R = TrayPreviewArguments;
  static const Options<R> options{
      {"--state", Kind::value, [](R& r, const std::string& v) { r.state = v; }},
      {"--message", Kind::value, [](R& r, const std::string& v) { r.message = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--duration", Kind::value, [](R& r, const std::string& v) { r.duration = parseSeconds(v); }},
      {"--dry-run", Kind::flag, [](R& r, const std::string&) { r.dryRun = true; }},
  };
  return options;
}

const Options<RenderHUDStatesArguments>& renderHUDStatesOptions() {
  using R = RenderHUDStatesArguments;
  static const Options<R> options{
      {"--out", Kind::value, [](R& r, const std::string& v) { r.output = v; }},
      {"--placement", Kind::value, [](R& r, const std::string& v) { r.placement = v; }},
  };
  return options;
}

const Options<RenderStatusIconsArguments>& renderStatusIconsOptions() {
  using R = RenderStatusIconsArguments;
  static const Options<R> options{
      {"--out", Kind::value, [](R& r, const std::string& v) { r.output = v; }},
  };
  return options;
}

// A row may depend on what earlier options left in the record, as "--standard-paths" does; the
// left-to-right order of the loop is what makes that work.
const Options<ServeArguments>& serveOptions() {
  using R = ServeArguments;
  static const Options<R> options{
      {"--socket", Kind::value, [](R& r, const std::string& v) { r.socket = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--store-db", Kind::value, [](R& r, const std::string& v) { r.storeDB = v; }},
      {"--once", Kind::flag, [](R& r, const std::string&) { r.once = true; }},
      // Fills only what is still absent when the switch is read; later
      // options still override. The socket stays as it is.
      {"--standard-paths", Kind::flag,
       [](R& r, const std::string&) {
         // Both orders end the same: with "--status-dir /a --standard-paths" the folder is already
         // set and stays, and with the words turned round the standard folder is filled in and
         // then replaced by /a.
         if (!r.statusDir) r.statusDir = standardStatusDirectory();
         if (!r.storeDB) r.storeDB = standardStoreDB();
       }},
  };
  return options;
}

// Also lifted into the install table, so a row added here is understood by install-launch-agent as
// well, unless that table already has a row for the same word.
const Options<LaunchAgentArguments>& launchAgentOptions() {
  using R = LaunchAgentArguments;
  static const Options<R> options{
      {"--label", Kind::value, [](R& r, const std::string& v) { r.label = v; }},
      {"--socket", Kind::value, [](R& r, const std::string& v) { r.socket = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--store-db", Kind::value, [](R& r, const std::string& v) { r.storeDB = v; }},
      {"--binary", Kind::value, [](R& r, const std::string& v) { r.binary = v; }},
      {"--stdout", Kind::value, [](R& r, const std::string& v) { r.standardOut = v; }},
      {"--stderr", Kind::value, [](R& r, const std::string& v) { r.standardError = v; }},
  };
  return options;
}

const Options<InstallLaunchAgentArguments>& installLaunchAgentOptions() {
  using R = InstallLaunchAgentArguments;
  // Joined from two tables by a lambda that is called at once, which lets the finished table be
  // const.
  static const Options<R> options = [] {
    // "--status-dir" comes first so that it wins over the lifted entry of the
    // same word: it sets the record's own folder as well.
    Options<R> out{
        {"--status-dir", Kind::value,
         [](R& r, const std::string& v) { r.statusDir = r.launchAgent.statusDir = v; }},
        {"--output", Kind::value, [](R& r, const std::string& v) { r.output = v; }},
    };
    // lifted returns a fresh vector that lives as long as the loop, so its rows can be moved out
    // without touching the shared launch agent table. The lifted "--status-dir" row is appended
    // too, but the search stops at the earlier one.
    for (auto& o : lifted<R, LaunchAgentArguments>(
             launchAgentOptions(), [](R& r) -> LaunchAgentArguments& { return r.launchAgent; }))
      out.push_back(std::move(o));
    return out;
  }();
  return options;
}

const Options<UninstallLaunchAgentArguments>& uninstallLaunchAgentOptions() {
  using R = UninstallLaunchAgentArguments;
  static const Options<R> options{
      {"--plist", Kind::value, [](R& r, const std::string& v) { r.plist = v; }},
      {"--label", Kind::value, [](R& r, const std::string& v) { r.expectedLabel = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
      {"--dry-run", Kind::flag, [](R& r, const std::string&) { r.dryRun = true; }},
  };
  return options;
}

// "--label", "--socket" and "--store-db" fill the expected fields here, not the plain ones they
// fill in launchAgentOptions; "--status-dir" goes to the plain field in both.
const Options<ValidateLaunchAgentArguments>& validateLaunchAgentOptions() {
  using R = ValidateLaunchAgentArguments;
  static const Options<R> options{
      {"--plist", Kind::value, [](R& r, const std::string& v) { r.plist = v; }},
      {"--label", Kind::value, [](R& r, const std::string& v) { r.expectedLabel = v; }},
      {"--socket", Kind::value, [](R& r, const std::string& v) { r.expectedSocket = v; }},
      {"--store-db", Kind::value, [](R& r, const std::string& v) { r.expectedStoreDB = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
  };
  return options;
}

const Options<PackageManifestArguments>& packageManifestOptions() {
  using R = PackageManifestArguments;
  static const Options<R> options{
      {"--binary", Kind::value, [](R& r, const std::string& v) { r.binary = v; }},
      {"--electron-app", Kind::value, [](R& r, const std::string& v) { r.electronApp = v; }},
      {"--launch-agent-plist", Kind::value,
       [](R& r, const std::string& v) { r.launchAgentPlist = v; }},
      {"--socket", Kind::value, [](R& r, const std::string& v) { r.socket = v; }},
      {"--store-db", Kind::value, [](R& r, const std::string& v) { r.storeDB = v; }},
      {"--status-dir", Kind::value, [](R& r, const std::string& v) { r.statusDir = v; }},
  };
  return options;
}

// With switches only, no word can be a value, so a help word anywhere in the line asks for the
// usage.
const Options<UninstallArguments>& uninstallOptions() {
  using R = UninstallArguments;
  static const Options<R> options{
      {"--remove-data", Kind::flag, [](R& r, const std::string&) { r.removeData = true; }},
      {"--keep-app", Kind::flag, [](R& r, const std::string&) { r.keepApp = true; }},
      {"--dry-run", Kind::flag, [](R& r, const std::string&) { r.dryRun = true; }},
  };
  return options;
}

// parseLoginItemArguments uses these rows both to find the action and to write its message, so the
// two cannot drift apart.
struct LoginItemWord {
  std::string_view word;
  LoginItemAction action;
};

// In the order of the enumeration; the missing-action message lists them so.
constexpr LoginItemWord kLoginItemWords[] = {
    {"status", LoginItemAction::status},
    {"register", LoginItemAction::register_},
    {"unregister", LoginItemAction::unregister},
    {"open-settings", LoginItemAction::openSettings},
};

// parse is a plain function pointer, so the lambdas in the table must capture nothing; whatever
// they need of the process comes in as an argument.
struct CommandWord {
  std::string_view word;
  Command (*parse)(const Words& words, const ProcessContext& process);
};

using C = Command::Case;

// Compared in this order, exactly and with letter case significant.
const CommandWord kCommandWords[] = {
    {"agent-status",
     [](const Words& w, const ProcessContext&) {
       return Command{C::agentStatus,
                      parseOptions(w, AgentStatusArguments{}, agentStatusOptions())};
     }},
    {"save-text",
     [](const Words& w, const ProcessContext&) {
       // save-text and copy parse alike, and only the case tells them apart. The false is just a
       // starting value, which "--paste" can still turn to true.
       return Command{C::saveText, parseTextArguments(w, false)};
     }},
    {"copy",
     [](const Words& w, const ProcessContext&) {
       return Command{C::copy, parseTextArguments(w, false)};
     }},
    {"paste",
     [](const Words& w, const ProcessContext&) {
       return Command{C::paste, parseTextArguments(w, true)};
     }},
    {"transcribe",
     [](const Words& w, const ProcessContext&) {
       return Command{C::transcribe, parseTranscribeArguments(w)};
     }},
    {"transcribe-endpoint",
     [](const Words& w, const ProcessContext&) {
       return Command{C::transcribeEndpoint, parseEndpointTranscribeArguments(w)};
     }},
    {"transcribe-llama",
     [](const Words& w, const ProcessContext&) {
       return Command{C::transcribeLlama,
                      parseOptions(w, LlamaTranscribeArguments{}, llamaTranscribeOptions())};
     }},
    {"dictate-once",
     [](const Words& w, const ProcessContext&) {
       return Command{C::dictateOnce, parseDictateOnceArguments(w)};
     }},
    {"recover-last",
     [](const Words& w, const ProcessContext&) {
       return Command{C::recoverLast, parseRecoverArguments(w)};
     }},
    {"tray-preview",
     [](const Words& w, const ProcessContext&) {
       return Command{C::trayPreview, parseTrayPreviewArguments(w)};
     }},
    {"render-hud-states",
     [](const Words& w, const ProcessContext&) {
       return Command{C::renderHUDStates,
                      parseOptions(w, RenderHUDStatesArguments{}, renderHUDStatesOptions())};
     }},
    {"render-status-icons",
     [](const Words& w, const ProcessContext&) {
       return Command{C::renderStatusIcons,
                      parseOptions(w, RenderStatusIconsArguments{}, renderStatusIconsOptions())};
     }},
    {"serve",
     [](const Words& w, const ProcessContext& p) {
       // The entries that pass the process on are those whose defaults need its environment or
       // program path; the others ignore it.
       return Command{C::serve, parseServeArguments(w, p)};
     }},
    {"launch-agent-plist",
     [](const Words& w, const ProcessContext& p) {
       return Command{C::launchAgentPlist, parseLaunchAgentArguments(w, p)};
     }},
    {"install-launch-agent",
     [](const Words& w, const ProcessContext& p) {
       return Command{C::installLaunchAgent, parseInstallLaunchAgentArguments(w, p)};
     }},
    {"uninstall-launch-agent",
     [](const Words& w, const ProcessContext&) {
       return Command{C::uninstallLaunchAgent, parseUninstallLaunchAgentArguments(w)};
     }},
    {"validate-launch-agent",
     [](const Words& w, const ProcessContext& p) {
       return Command{C::validateLaunchAgent, parseValidateLaunchAgentArguments(w, p)};
     }},
    {"package-manifest",
     [](const Words& w, const ProcessContext& p) {
       return Command{C::packageManifest, parsePackageManifestArguments(w, p)};
     }},
    {"update-status",
     [](const Words& w, const ProcessContext&) {
       // The command has no options, so its words are searched for a help request and otherwise
       // ignored.
       rejectHelp(w);
       return Command{C::updateStatus, {}};
     }},
    {"login-item",
     [](const Words& w, const ProcessContext&) {
       return Command{C::loginItem, parseLoginItemArguments(w)};
     }},
    {"remove-data",
     [](const Words& w, const ProcessContext&) {
       rejectHelp(w);
       // A plain search is enough, as this command has no value option whose value could be the
       // word "--dry-run".
       const bool dryRun = std::find(w.begin(), w.end(), "--dry-run") != w.end();
       return Command{C::removeData, RemoveDataArguments{.dryRun = dryRun}};
     }},
    {"uninstall",
     [](const Words& w, const ProcessContext&) {
       return Command{C::uninstall, parseUninstallArguments(w)};
     }},
    {"help",
     [](const Words&, const ProcessContext&) {
       // Words after it are ignored, so "help serve" gives the same result as "help" alone.
       return Command{C::help, {}};
     }},
    {"--help",
     [](const Words&, const ProcessContext&) {
       return Command{C::help, {}};
     }},
    {"-h",
     [](const Words&, const ProcessContext&) {
       return Command{C::help, {}};
     }},
};

}  // namespace

// Only the socket is set. statusDir and storeDB are left as the record starts them, since
// "--standard-paths" fills them only when they are absent.
ServeArguments defaultServeArguments(const ProcessContext& process) {
  ServeArguments arguments;
  arguments.socket = defaultAgentSocketURL(process.environment);
  return arguments;
}

// Designated initialisers must keep the order in which the struct declares its fields. Those not
// named here, label among them, keep the struct's own defaults.
LaunchAgentArguments defaultLaunchAgentArguments(const ProcessContext& process) {
  return {
      .socket = defaultAgentSocketURL(process.environment),
      .statusDir = standardStatusDirectory(),
      .storeDB = standardStoreDB(),
      .binary = process.programPath,
      .standardOut = standardOutLog(),
      .standardError = standardErrorLog(),
  };
}

UninstallLaunchAgentArguments defaultUninstallLaunchAgentArguments() {
  UninstallLaunchAgentArguments arguments;
  arguments.plist = standardLaunchAgentPlist();
  return arguments;
}

// expectedLabel, plist and statusDir are not set here and keep the record's own initial values.
ValidateLaunchAgentArguments defaultValidateLaunchAgentArguments(const ProcessContext& process) {
  ValidateLaunchAgentArguments arguments;
  arguments.expectedSocket = defaultAgentSocketURL(process.environment);
  arguments.expectedStoreDB = standardStoreDB();
  return arguments;
}

PackageManifestArguments defaultPackageManifestArguments(const ProcessContext& process) {
  // An empty currentDirectory stands for the folder the process is in. parseCommand does not set
  // the field, while a direct caller can name a folder and get a result that does not depend on
  // where it runs.
  const fs::path current =
      process.currentDirectory.empty() ? fs::current_path() : process.currentDirectory;
  const std::string text = current.string();
  const std::string_view suffix = "/apps/stenor";
  // The suffix begins with a slash, so only a whole folder name matches: "/work/apps/stenor" does,
  // "/work/myapps/stenor" does not.
  const bool inAgentFolder = text.size() >= suffix.size() && text.ends_with(suffix);
  PackageManifestArguments arguments;
  arguments.binary = process.programPath;
  // From /work/apps/stenor this gives /work/apps/ferrow/out. From any other folder the path stays
  // relative and is resolved against the current folder of whoever uses it.
  arguments.electronApp =
      inAgentFolder ? current.parent_path() / "ferrow" / "out" : fs::path("apps/ferrow/out");
  arguments.launchAgentPlist = standardLaunchAgentPlist();
  arguments.socket = defaultAgentSocketURL(process.environment);
  arguments.storeDB = standardStoreDB();
  return arguments;
}

// Like the other parse functions, it lets HelpRequested through to a direct caller; the turn into
// the help command happens in parseCommand.
TextArguments parseTextArguments(const Words& words, bool paste) {
  TextArguments initial;
  initial.paste = paste;
  return parseOptions(words, initial, textOptions());
}

TranscribeArguments parseTranscribeArguments(const Words& words) {
  return parseOptions(words, TranscribeArguments{}, transcribeOptions());
}

EndpointTranscribeArguments parseEndpointTranscribeArguments(const Words& words) {
  return parseOptions(words, EndpointTranscribeArguments{}, endpointTranscribeOptions());
}

DictateOnceArguments parseDictateOnceArguments(const Words& words) {
  return parseOptions(words, DictateOnceArguments{}, dictateOnceOptions());
}

RecoverArguments parseRecoverArguments(const Words& words) {
  return parseOptions(words, RecoverArguments{}, recoverOptions());
}

TrayPreviewArguments parseTrayPreviewArguments(const Words& words) {
  return parseOptions(words, TrayPreviewArguments{}, trayPreviewOptions());
}

// The defaults are worked out before any word is read, so the default socket is computed even when
// "--socket" replaces it.
ServeArguments parseServeArguments(const Words& words, const ProcessContext& process) {
  return parseOptions(words, defaultServeArguments(process), serveOptions());
}

LaunchAgentArguments parseLaunchAgentArguments(const Words& words, const ProcessContext& process) {
  return parseOptions(words, defaultLaunchAgentArguments(process), launchAgentOptions());
}

InstallLaunchAgentArguments parseInstallLaunchAgentArguments(const Words& words,
                                                             const ProcessContext& process) {
  InstallLaunchAgentArguments initial;
  // Fills the nested record only. The outer statusDir keeps its initial value until "--status-dir"
  // sets both, so the two may differ when the option is not given.
  initial.launchAgent = defaultLaunchAgentArguments(process);
  return parseOptions(words, initial, installLaunchAgentOptions());
}

UninstallLaunchAgentArguments parseUninstallLaunchAgentArguments(const Words& words) {
  return parseOptions(words, defaultUninstallLaunchAgentArguments(), uninstallLaunchAgentOptions());
}

ValidateLaunchAgentArguments parseValidateLaunchAgentArguments(const Words& words,
                                                               const ProcessContext& process) {
  return parseOptions(words, defaultValidateLaunchAgentArguments(process),
                      validateLaunchAgentOptions());
}

PackageManifestArguments parsePackageManifestArguments(const Words& words,
                                                       const ProcessContext& process) {
  return parseOptions(words, defaultPackageManifestArguments(process), packageManifestOptions());
}

// The action must be the first word, and words after it are ignored. A help word is the exception:
// it is looked for first and wins wherever it stands.
LoginItemArguments parseLoginItemArguments(const Words& words) {
  rejectHelp(words);
  // front() on an empty list would be undefined, so a line without an action goes straight to the
  // message below.
  if (!words.empty()) {
    for (const auto& [word, action] : kLoginItemWords)
      if (words.front() == word) return {.action = action};
  }
  std::string expected = "login-item <";
  for (const auto& entry : kLoginItemWords) {
    // Comparing addresses finds the first row, which gets no bar before it. The finished text is
    // "login-item <status|register|unregister|open-settings>".
    if (&entry != &kLoginItemWords[0]) expected += "|";
    expected += entry.word;
  }
  throw SpikeError::missingRequired(expected + ">");
}

UninstallArguments parseUninstallArguments(const Words& words) {
  return parseOptions(words, UninstallArguments{}, uninstallOptions());
}

Command parseCommand(const std::vector<std::string>& commandLine, const Environment& environment,
                     const fs::path& executable) {
  // The first word is the program itself, so fewer than two means that no command was given, which
  // shows the help and is no error.
  if (commandLine.size() < 2) return Command{C::help, {}};
  ProcessContext process;
  // commandLine[0] is whatever the caller wrote and may lack a folder, so a known executable path
  // takes precedence.
  process.programPath = executable.empty() ? fs::path(commandLine[0]) : executable;
  process.environment = environment;
  const std::string& word = commandLine[1];
  // The size check above makes begin() + 2 valid; with exactly two words the range is empty.
  const Words words(commandLine.begin() + 2, commandLine.end());
  for (const auto& entry : kCommandWords) {
    if (entry.word != word) continue;
    try {
      // Only a help request is caught here. Other exceptions, such as a missing value or a bad
      // process id, go on to the caller.
      return entry.parse(words, process);
    } catch (const HelpRequested&) {
      return Command{C::help, {}};
    }
  }
  // Reached only when no row matched, since a matching row either returns or throws.
  throw SpikeError::unsupportedCommand(word);
}

}  // namespace stenor
