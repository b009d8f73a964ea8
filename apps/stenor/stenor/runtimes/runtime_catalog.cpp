/*
 * Turns a model selection into shell command templates for transcription and cleanup, using tools
 * found on this machine. Discovery resolves the agent's own path, searches outward from it for
 * each tool, and gathers the results in a RuntimeBinaries that the two resolvers take. The
 * resolvers check identifiers and artifact paths, choose a command shape by runtime and quote the
 * paths and ids they insert, leaving placeholders such as {audio} in the text. A missing tool or a
 * rejected value gives nullopt, not an error.
 */
#include "stenor/runtimes/runtime_catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "foundation/text_units.h"
#include "stenor/runtimes/llama_speech_spec.h"
#include "stenor/runtimes/shell_quote.h"

namespace stenor {
namespace {

constexpr std::string_view kProviderPrefix = "openai-compatible:";
const fs::path kSharePart = fs::path("share") / "vantle";

// stat() follows symbolic links, so a link to a program passes. The regular-file test keeps out
// directories, whose execute bit would also satisfy access().
bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The order of the list is the order of precedence. Empty entries stand for places that do not
// apply and are skipped.
std::optional<fs::path> firstExecutable(const std::vector<std::optional<fs::path>>& candidates) {
  for (const auto& candidate : candidates)
    if (candidate && isExecutableFile(*candidate)) return candidate;
  return std::nullopt;
}

// weakly_canonical accepts a path whose last parts do not exist. If it fails, the path is only
// tidied lexically and its links stay unresolved.
fs::path resolvingLinks(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

std::optional<std::string> lookup(const Environment& environment, const std::string& name) {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

// The install prefix above `folder`: the first folder (the start included,
// the root excluded) that holds share/vantle.
std::optional<fs::path> installPrefix(const fs::path& folder) {
  std::error_code ec;
  // From /opt/app/bin with /opt/app/share/vantle present, the second step returns /opt/app. The
  // climb stops at "/", which has no relative part.
  for (fs::path f = folder; f.has_relative_path(); f = f.parent_path())
    if (fs::is_directory(f / kSharePart, ec)) return f;
  return std::nullopt;
}

std::optional<fs::path> runtimeFolder(const fs::path& executableFolder) {
  auto prefix = installPrefix(executableFolder);
  if (!prefix) return std::nullopt;
  // Not checked for existence here; firstExecutable() later drops tools that are not in it.
  return *prefix / kSharePart / "runtime";
}

// The first folder at or above `folder` holding the agent's build manifest;
// the root itself is not tested.
std::optional<fs::path> repositoryRoot(const fs::path& folder) {
  std::error_code ec;
  for (fs::path f = folder; f.has_relative_path(); f = f.parent_path())
    if (fs::is_regular_file(f / "apps" / "stenor" / "CMakeLists.txt", ec)) return f;
  return std::nullopt;
}

// A copy bundled in the runtime folder wins over one beside the agent, and both win over the
// system folders.
std::vector<std::optional<fs::path>> systemTool(const std::string& name, const std::optional<fs::path>& runtime,
                                                const fs::path& executableFolder) {
  return {runtime ? std::optional(*runtime / name) : std::nullopt, executableFolder / name,
          fs::path("/usr/local/bin") / name, fs::path("/usr/bin") / name};
}

std::string lowercasedText(const std::optional<std::string>& text) {
  return text ? foundation::lowercased(*text) : std::string();
}

std::optional<std::string> endpointCommand(const std::string& modelId, const std::string& runtimeId,
                                           const RuntimeBinaries& binaries) {
  // The caller must have matched kProviderPrefix already, since substr throws when the id is
  // shorter than the prefix.
  const std::string provider = runtimeId.substr(kProviderPrefix.size());
  if (!RuntimeCatalog::isSafeIdentifier(provider)) return std::nullopt;
  // Runtime "openai-compatible:local" with model "openai-compatible:local:org/m" gives provider
  // "local" and remote model "org/m". A provider may itself contain colons, so the whole provider
  // is matched instead of splitting at one.
  const std::string modelPrefix = std::string(kProviderPrefix) + provider + ":";
  if (modelId.rfind(modelPrefix, 0) != 0) return std::nullopt;
  const std::string remoteModel = modelId.substr(modelPrefix.size());
  if (remoteModel.empty() || !binaries.inferenceProviderState) return std::nullopt;
  return shellQuote(binaries.agent.string()) + " transcribe-endpoint --audio {audio} --output {output} " +
         "--provider-state " + shellQuote(binaries.inferenceProviderState->string()) + " --provider-id " +
         shellQuote(provider) + " --model-id " + shellQuote(remoteModel);
}

std::optional<std::string> speechTemplate(const std::string& runtimeId, const std::string& modelId,
                                          const std::optional<std::string>& artifact,
                                          const RuntimeBinaries& binaries) {
  // Only the fixed runtime names ignore case; the provider prefix further down is matched against
  // runtimeId as written.
  const std::string runtime = foundation::lowercased(runtimeId);
  if (runtime == "aurelo") {
    if (!artifact || !binaries.sonobench) return std::nullopt;
    return shellQuote(binaries.sonobench->string()) + " --audio {audio} --output {output} --model-id " +
           shellQuote(modelId) + " --model-path " + shellQuote(*artifact);
  }
  if (runtime == "llama.cpp") {
    // The server must have been found, although its path is not part of the command, which names
    // just the agent and the model folder.
    if (!artifact || !binaries.llamaServer || !LlamaSpeechSpec::models(*artifact)) return std::nullopt;
    return shellQuote(binaries.agent.string()) + " transcribe-llama --audio {audio} --output {output} --model-dir " +
           shellQuote(*artifact);
  }
  if (runtime == "whisper.cpp") {
    if (!artifact || !binaries.whisperCLI) return std::nullopt;
    const std::string unresolved = binaries.whisperCLI->string();
    std::string prefix;
    // The command runs the path as found, but the variable gets the folder behind its links: if
    // /usr/local/bin/whisper-cli links to /usr/local/whisper/bin/whisper-cli, it is set to
    // /usr/local/whisper/bin.
    if (unresolved.rfind("/opt/homebrew/", 0) == 0 || unresolved.rfind("/usr/local/", 0) == 0)
      prefix = "env GGML_BACKEND_PATH=" + shellQuote(resolvingLinks(*binaries.whisperCLI).parent_path().string()) + " ";
    return prefix + shellQuote(unresolved) + " -m " + shellQuote(*artifact) +
           " -f {audio} -l {language} -otxt -of {output} -np";
  }
  if (runtimeId.rfind(kProviderPrefix, 0) == 0) return endpointCommand(modelId, runtimeId, binaries);
  return std::nullopt;
}

}  // namespace

RuntimeBinaries RuntimeBinaries::discover(const std::optional<fs::path>& storeDB, const Environment& environment,
                                          const fs::path& executable) {
  RuntimeBinaries binaries;
  // Links are resolved first, so that the searches start in the folder the agent really lives in
  // and not in one that merely holds a link to it.
  binaries.agent = resolvingLinks(executable);
  const fs::path executableFolder = binaries.agent.parent_path();
  const auto runtime = runtimeFolder(executableFolder);
  const auto repository = repositoryRoot(executableFolder);

  // The variable wins over the file beside the store. With neither, the field stays empty and
  // endpoint runtimes do not resolve.
  if (auto state = lookup(environment, "VANTLE_STENOR_INFERENCE_PROVIDER_STATE")) {
    binaries.inferenceProviderState = fs::path(*state);
  } else if (storeDB) {
    binaries.inferenceProviderState = storeDB->parent_path() / "inference-providers.json";
  }

  std::vector<std::optional<fs::path>> sonobench;
  // Tried first but not binding: an override that is not an executable file is passed over for the
  // next candidate.
  if (auto override = lookup(environment, "VANTLE_STENOR_AURELO_BINARY")) sonobench.push_back(fs::path(*override));
  if (runtime) sonobench.push_back(*runtime / "sonobench");
  sonobench.push_back(executableFolder / "sonobench");
  // Build outputs of a source checkout come last, after the bundled copy and the one beside the
  // agent.
  if (repository) {
    sonobench.push_back(*repository / "build" / "bin" / "sonobench");
    sonobench.push_back(*repository / "build-release" / "bin" / "sonobench");
  }
  binaries.sonobench = firstExecutable(sonobench);
  binaries.whisperCLI = firstExecutable(systemTool("whisper-cli", runtime, executableFolder));
  binaries.llamaCompletion = firstExecutable(systemTool("llama-completion", runtime, executableFolder));
  // Looked for only in the runtime folder and beside the agent, not in the system folders.
  binaries.polisher =
      firstExecutable({runtime ? std::optional(*runtime / "polisher") : std::nullopt, executableFolder / "polisher"});
  binaries.llamaServer = llamaServerBinary(environment, binaries.agent);
  return binaries;
}

std::optional<fs::path> llamaServerBinary(const Environment& environment, const fs::path& executable) {
  std::vector<std::optional<fs::path>> candidates;
  // An empty value counts as unset.
  if (auto override = lookup(environment, "VANTLE_STENOR_LLAMA_SERVER"); override && !override->empty())
    candidates.push_back(fs::path(*override));
  const fs::path folder = resolvingLinks(executable).parent_path();
  std::error_code ec;
  bool bundled = false;
  // Looks for the runtime folder itself, so unlike installPrefix() it climbs past a share/vantle
  // that has none.
  for (fs::path f = folder; f.has_relative_path(); f = f.parent_path()) {
    const fs::path runtime = f / kSharePart / "runtime";
    if (fs::is_directory(runtime, ec)) {
      candidates.push_back(runtime / "llama-server");
      bundled = true;
      break;
    }
  }
  // A runtime folder closes the search: if it holds no usable llama-server, a copy in /usr/bin is
  // not used instead, and only a working override can still give a result.
  if (!bundled) {
    candidates.push_back(folder / "llama-server");
    candidates.push_back(fs::path("/usr/local/bin/llama-server"));
    candidates.push_back(fs::path("/usr/bin/llama-server"));
  }
  return firstExecutable(candidates);
}

namespace RuntimeCatalog {

bool isSafeIdentifier(std::string_view text) {
  // The limit counts graphemes, so the text can be much longer than 200 bytes.
  if (text.empty() || foundation::graphemeCount(text) > 200) return false;
  for (char32_t c : foundation::unicodeScalars(text)) {
    if (foundation::isLetterMarkOrNumber(c)) continue;
    // The range test must come before the cast, which would cut U+202E down to 0x2E and accept it
    // as a dot.
    if (c < 0x80 && std::string_view("._:/@+-").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::optional<std::string> verifiedArtifactPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Braces are refused because the path goes into a template whose placeholders are written in
  // braces. The explicit length 3 keeps the leading NUL in the set; without it the view would be
  // empty and match nothing.
  if (path.find_first_of(std::string_view("\0{}", 3)) != std::string_view::npos) return std::nullopt;
  // "/models/a/../b/" becomes "/models/b/" and then, with the trailing slash stripped,
  // "/models/b". The size test keeps "/" whole.
  std::string candidate = fs::path(path).lexically_normal().string();
  while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
  std::error_code ec;
  // Files and folders both pass, as transcribe-llama takes a model folder while whisper.cpp is
  // given its model through -m.
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> cleanupPromptTemplate(const std::optional<std::string>& family) {
  // The match is exact, case included. An empty optional equals no string, so a missing family
  // falls through to nullopt.
  if (family == "Qwen3") return "qwen3";
  if (family == "Gemma 4") return "gemma4";
  return std::nullopt;
}

std::optional<ResolvedASRCommand> asrCommand(const RuntimeModelSelection& selection, const RuntimeBinaries& binaries) {
  if (!selection.asrModelId || !isSafeIdentifier(*selection.asrModelId)) return std::nullopt;
  // A missing runtime id becomes "", which matches no branch of speechTemplate() and so gives
  // nullopt.
  const std::string runtimeId = selection.asrRuntimeId.value_or("");
  // A refused path looks the same as an absent one. That alone does not fail the request, because
  // endpoint runtimes need no artifact; speechTemplate() decides.
  const auto artifact =
      selection.asrArtifactPath ? verifiedArtifactPath(*selection.asrArtifactPath) : std::optional<std::string>();
  auto commandTemplate = speechTemplate(runtimeId, *selection.asrModelId, artifact, binaries);
  if (!commandTemplate) return std::nullopt;
  return ResolvedASRCommand{*commandTemplate, selection.asrModelId, runtimeId, selection.asrFamily, artifact};
}

std::optional<ResolvedCleanupCommand> cleanupCommand(const RuntimeModelSelection& selection,
                                                     const RuntimeBinaries& binaries) {
  if (!selection.cleanupModelId || !isSafeIdentifier(*selection.cleanupModelId)) return std::nullopt;
  if (!selection.cleanupRuntimeId || lowercasedText(selection.cleanupRuntimeId) != "llama.cpp") return std::nullopt;
  std::optional<std::string> format;
  const auto& explicitFormat = selection.cleanupTemplate;
  // An unknown explicit format is ignored, not refused: "other" with family "Gemma 4" gives
  // "gemma4". "chatml" can only be chosen explicitly, as no family maps to it.
  if (explicitFormat == "qwen3" || explicitFormat == "chatml" || explicitFormat == "gemma4") {
    format = explicitFormat;
  } else {
    format = cleanupPromptTemplate(selection.cleanupFamily);
  }
  if (!format || !selection.cleanupArtifactPath) return std::nullopt;
  const auto artifact = verifiedArtifactPath(*selection.cleanupArtifactPath);
  // Both programs are needed, because the polisher is the command and receives llama-completion
  // through --binary.
  if (!artifact || !binaries.polisher || !binaries.llamaCompletion) return std::nullopt;
  // The format word is one of three fixed words, so it goes in unquoted.
  std::string commandTemplate = shellQuote(binaries.polisher->string()) + " --binary " +
                                shellQuote(binaries.llamaCompletion->string()) + " --template " + *format +
                                " --model " + shellQuote(*artifact) + " --mode cleanup --input {input} --output {output}";
  return ResolvedCleanupCommand{commandTemplate, selection.cleanupModelId, artifact, format};
}

}  // namespace RuntimeCatalog

}  // namespace stenor
