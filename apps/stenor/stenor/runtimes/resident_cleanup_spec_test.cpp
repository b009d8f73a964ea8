/*
 * Checks when a resident cleanup spec is produced and what it holds. The fixture lays out an
 * agent, a server beside it and a model file, which together with the default selection resolve
 * successfully. Each further case changes one condition from that working state, so a missing
 * result can be traced to that change.
 */
#include "stenor/runtimes/resident_cleanup_spec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

using support::writeText;

class ResidentCleanupSpecTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    writeText(agent(), "");
    // The server is made executable below; the model needs only to be a readable regular file, so
    // its content is a placeholder.
    writeText(server(), "#!/bin/sh\n");
    ::chmod(server().c_str(), 0755);
    writeText(model(), "gguf");
  }
  fs::path agent() const { return tempHome.root() / "bin" / "stenor"; }
  fs::path server() const { return tempHome.root() / "bin" / "llama-server"; }
  fs::path model() const { return tempHome.root() / "m.gguf"; }
  RuntimeModelSelection selection() const {
    return {.cleanupModelId = "qwen3-1.7b", .cleanupRuntimeId = "llama.cpp", .cleanupFamily = "Qwen3",
            .cleanupArtifactPath = model().string()};
  }
  std::optional<ResidentCleanupSpec> resolve(const RuntimeModelSelection& chosen, const Environment& environment = {},
                                             std::optional<std::string> id = "qwen3-1.7b") const {
    // The selection is handed out only when a status folder arrives, so every successful case also
    // shows that resolve passes the folder on.
    RuntimeSelectionLoader loader = [chosen](const std::optional<fs::path>& statusDir) {
      return statusDir ? std::optional(chosen) : std::nullopt;
    };
    return ResidentCleanupSpec::resolve(id, tempHome.root() / "status", environment, loader, agent());
  }
};

TEST_F(ResidentCleanupSpecTest, ResolvesServerModelAndTemplate) {
  auto spec = resolve(selection());
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, (ResidentCleanupSpec{server(), model().string(), polisher::CleanupTemplate::qwen3}));
}

TEST_F(ResidentCleanupSpecTest, EnvironmentAndSelectionRules) {
  struct Row {
    std::string name;
    Environment environment;
    // Takes and returns the selection by value, so one row's change never reaches the next.
    // Lambdas without captures convert to this pointer type.
    RuntimeModelSelection (*edit)(RuntimeModelSelection);
    std::optional<polisher::CleanupTemplate> expected;  // nullopt: no spec
  };
  using T = polisher::CleanupTemplate;
  auto same = [](RuntimeModelSelection s) { return s; };
  // An empty command counts as unset, and only the exact value "1" disables. The runtime id
  // ignores case but must match whole, whereas the family does not ignore case: "Qwen3" gives a
  // template and "qwen3" gives none. The "/tmp" row shows that a path which exists is still
  // refused when it is a folder.
  const std::vector<Row> rows = {
      {"empty cleanup command", {{"VANTLE_STENOR_CLEANUP_COMMAND", ""}}, same, T::qwen3},
      {"cleanup command", {{"VANTLE_STENOR_CLEANUP_COMMAND", "tr a-z A-Z"}}, same, std::nullopt},
      {"disable true", {{"VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP", "true"}}, same, T::qwen3},
      {"disable 0", {{"VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP", "0"}}, same, T::qwen3},
      {"disable 1", {{"VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP", "1"}}, same, std::nullopt},
      {"runtime in capitals", {}, [](RuntimeModelSelection s) { s.cleanupRuntimeId = "LLAMA.CPP"; return s; },
       T::qwen3},
      {"runtime with suffix", {}, [](RuntimeModelSelection s) { s.cleanupRuntimeId = "llama.cpp2"; return s; },
       std::nullopt},
      {"template wrong case", {}, [](RuntimeModelSelection s) { s.cleanupTemplate = "Qwen3"; s.cleanupFamily = "Gemma 4"; return s; },
       T::gemma4},
      {"explicit template", {}, [](RuntimeModelSelection s) { s.cleanupTemplate = "chatml"; return s; }, T::chatml},
      {"no template", {}, [](RuntimeModelSelection s) { s.cleanupFamily = "qwen3"; return s; }, std::nullopt},
      {"other model", {}, [](RuntimeModelSelection s) { s.cleanupModelId = "other"; return s; }, std::nullopt},
      {"model is a folder", {}, [](RuntimeModelSelection s) { s.cleanupArtifactPath = "/tmp"; return s; },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto spec = resolve(row.edit(selection()), row.environment);
    // Once both sides are known to agree, a present spec guarantees that the expected template can
    // be dereferenced.
    ASSERT_EQ(spec.has_value(), row.expected.has_value());
    if (spec) {
      EXPECT_EQ(spec->conversationTemplate, *row.expected);
    }
  }
  EXPECT_FALSE(resolve(selection(), {}, std::nullopt));
  // The selection that resolved before now gives nothing, since the server beside the agent was
  // the one being found.
  fs::remove(server());
  EXPECT_FALSE(resolve(selection()));
}

}  // namespace
}  // namespace stenor
