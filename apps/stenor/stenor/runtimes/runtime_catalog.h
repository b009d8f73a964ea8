#pragma once
// The runtime catalogue: finds the helper programs once per process
// (RuntimeBinaries::discover) and turns a RuntimeModelSelection into speech
// and cleanup command templates. A template is one shell line in which the
// paths and identifiers known now are already shell-quoted and the per-run
// values are left as the placeholders {audio}, {output}, {language} (speech)
// or {input}, {output} (cleanup); command_runner fills them.
//
// On Linux the application bundle is the install prefix: its resources
// folder is <prefix>/share/vantle and its runtime folder
// <prefix>/share/vantle/runtime, where <prefix> is the first folder above the
// agent's executable that holds share/vantle. Helpers are looked for in the
// runtime folder, beside the agent, then on the system path.
//
// Reads the file system only to test for existence and executability and
// never throws: anything it cannot resolve yields no value. Stateless.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/foundation/runtime_model_selection.h"

namespace stenor {

namespace fs = std::filesystem;

struct RuntimeBinaries {
  fs::path agent;  // symbolic links resolved
  std::optional<fs::path> sonobench;
  std::optional<fs::path> whisperCLI;
  std::optional<fs::path> llamaCompletion;
  std::optional<fs::path> polisher;
  std::optional<fs::path> inferenceProviderState;  // need not exist
  std::optional<fs::path> llamaServer;

  // `executable` is the agent's own program: the running one, not the
  // name it was started by, so that a program named like a helper in the
  // current folder is never taken for one. The environment is
  // processEnvironment() of the agent's default locations.
  static RuntimeBinaries discover(const std::optional<fs::path>& storeDB, const Environment& environment,
                                  const fs::path& executable = foundation::paths::executablePath());
};

struct ResolvedASRCommand {
  std::string commandTemplate;
  std::optional<std::string> modelId;
  std::optional<std::string> runtimeId;
  std::optional<std::string> family;
  std::optional<std::string> artifactPath;
};

struct ResolvedCleanupCommand {
  std::string commandTemplate;
  std::optional<std::string> modelId;
  std::optional<std::string> artifactPath;
  std::optional<std::string> conversationTemplate;  // the --template word given to polisher
};

namespace RuntimeCatalog {

std::optional<ResolvedASRCommand> asrCommand(const RuntimeModelSelection& selection, const RuntimeBinaries& binaries);
std::optional<ResolvedCleanupCommand> cleanupCommand(const RuntimeModelSelection& selection,
                                                     const RuntimeBinaries& binaries);
// "Qwen3" gives "qwen3", "Gemma 4" gives "gemma4"; exact and case-sensitive.
std::optional<std::string> cleanupPromptTemplate(const std::optional<std::string>& family);
// An absolute, existing path without NUL or braces, "." and ".." removed
// lexically (links are not resolved).
std::optional<std::string> verifiedArtifactPath(std::string_view path);
// Non-empty, at most 200 characters, only letters, marks, numbers and ._:/@+-
bool isSafeIdentifier(std::string_view text);

}  // namespace RuntimeCatalog

// The llama-server to use: VANTLE_STENOR_LLAMA_SERVER when executable; then,
// when the install prefix above `executable` (links resolved) has a runtime
// folder, only the llama-server inside it; otherwise the one beside the
// agent, then /usr/local/bin and /usr/bin.
std::optional<fs::path> llamaServerBinary(const Environment& environment, const fs::path& executable);

}  // namespace stenor
