#include "stenor/shell/login_environment.h"

#include <system_error>

#include "foundation/file_io.h"
#include "service/agent_service.h"

namespace stenor {

const std::vector<std::string>& loginEnvironmentNames() {
  static const std::vector<std::string> names{
      "VANTLE_STENOR_ASR_COMMAND",     "VANTLE_STENOR_ASR_MODEL_ID",
      "VANTLE_STENOR_ASR_RUNTIME_ID",  "VANTLE_STENOR_ASR_FAMILY",
      "VANTLE_STENOR_ASR_ARTIFACT",    "VANTLE_STENOR_CLEANUP_COMMAND",
      "VANTLE_STENOR_CLEANUP_MODEL_ID", "VANTLE_STENOR_LLAMA_SERVER",
      "VANTLE_STENOR_AURELO_BINARY",   "VANTLE_STENOR_INFERENCE_PROVIDER_STATE",
      "VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP",
  };
  return names;
}

std::vector<std::pair<std::string, std::string>> loginEnvironment(const Environment& environment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : loginEnvironmentNames())
    if (auto it = environment.find(name); it != environment.end()) out.emplace_back(name, it->second);
  return out;
}

std::optional<std::filesystem::path> writeLoginEnvironment(const std::filesystem::path& file,
                                                           const Environment& environment) {
  const auto variables = loginEnvironment(environment);
  if (!variables.empty())
    foundation::writeFileAtomically(
        file,
        service::environmentFileText(
            "What the agent started at login runs with; restart it after a change.", variables),
        foundation::kPrivateFileMode);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace stenor
