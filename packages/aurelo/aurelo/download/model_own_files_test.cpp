#include "aurelo/download/model_own_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "aurelo/asr/unified/unified_asr_manager.h"
#include "aurelo/diarizer/lseend/lseend_model.h"
#include "aurelo/diarizer/offline/offline_diarizer_models.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "support/diarizer_model_builder.h"
#include "support/lseend_model_builder.h"
#include "support/parakeet_model_builder.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"
#include "support/unified_model_builder.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// Cut off in the middle of the document.
constexpr const char* kCutJson = "{\"1\": \"a\", \"2";

// One family: the repository folder it keeps in the cache, published whole
// on the hub below `hubPrefix`; the file of it that its loader parses
// itself; how that file is damaged (cut mid-JSON unless said otherwise);
// and a load from the models directory.
struct Family {
  const char* name;
  Repo repo;
  std::string hubPrefix;
  std::string ownFile;  // below the repository folder
  std::function<void(const fs::path& folder)> write;
  std::function<void(const fs::path& base)> load;
  std::function<void(const fs::path& folder)> damage = {};
  bool errorNamesFile = true;  // Parakeet's text is fixed; its log line names the file
};

const UnifiedConfig kUnifiedConfig(70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10);

std::string lseendModel() {
  using Names = ModelNames::LSEEND;
  return *Names::repo(Names::defaultVariant).subPath() + "/" + Names::fileName(Names::defaultVariant, Names::defaultStep);
}

std::vector<Family> families() {
  using Names = ModelNames::LSEEND;
  auto parakeet = support::ParakeetModelBuilder::v3();
  parakeet.vocabularyJson = R"(["a", "b"])";
  auto nemotron = [](const fs::path& folder) {
    auto options = support::nemotronModel(560);
    options.writeFused = true;  // the repository holds the fused decoder_joint
    support::StreamingModelBuilder::writeNemotron(folder, options);
    // The repository's preprocessor, which the recogniser does not read.
    fs::copy(folder / "decoder.mlmodelc", folder / "preprocessor.mlmodelc", fs::copy_options::recursive);
  };
  auto loadNemotron = [](const fs::path& base) {
    StreamingNemotronAsrManager(std::nullopt, NemotronChunkSize::ms560).loadModels(base, std::nullopt, {});
  };
  return {
      {"end of utterance", StreamingChunkSize(StreamingChunkSize::ms160).repo(), "160ms/", "vocab.json",
       [](const fs::path& folder) { support::StreamingModelBuilder::writeEou(folder, support::eouModel(160)); },
       [](const fs::path& base) {
         StreamingEouAsrManager(std::nullopt, StreamingChunkSize::ms160).loadModels(base, std::nullopt, {});
       }},
      {"Nemotron tokenizer", NemotronChunkSize(NemotronChunkSize::ms560).repo(), "nemotron_coreml_560ms/",
       "tokenizer.json", nemotron, loadNemotron},
      {"Nemotron metadata", NemotronChunkSize(NemotronChunkSize::ms560).repo(), "nemotron_coreml_560ms/",
       "metadata.json", nemotron, loadNemotron},
      {"Unified", Repo::parakeetUnified, "", "vocab.json",
       [](const fs::path& folder) { support::UnifiedModelBuilder::writeOffline(folder, {}, "int8"); },
       [](const fs::path& base) {
         UnifiedAsrManager(std::nullopt, kUnifiedConfig, UnifiedEncoderPrecision::int8)
             .loadModels(base, std::nullopt, {});
       }},
      {"Parakeet", Repo::parakeetV3, "", "parakeet_vocab.json",
       [parakeet](const fs::path& folder) { support::ParakeetModelBuilder::write(folder, parakeet); },
       [](const fs::path& base) {
         AsrModels::load(base / Repo(Repo::parakeetV3).folderName(), std::nullopt, AsrModelVersion::v3,
                         ParakeetEncoderPrecision::int8);
       },
       {}, false},
      {"offline diarizer", Repo::diarizer, "", "plda-parameters.json",
       [](const fs::path& folder) { support::DiarizerModelBuilder::write(folder); },
       [](const fs::path& base) { OfflineDiarizerModels::load(base); }},
      // The model's configuration, in its metadata, is decoded by the
      // loader; the metadata itself stays good JSON for the inference layer.
      {"LS-EEND", Names::repo(Names::defaultVariant), "", lseendModel() + "/metadata.json",
       [](const fs::path& folder) { support::LSEENDModelBuilder::write(folder / lseendModel()); },
       [](const fs::path& base) { LSEENDModel::loadFromHuggingFace(Names::defaultVariant, Names::defaultStep, base); },
       [](const fs::path& folder) {
         support::LSEENDModelBuilder::write(folder / lseendModel(), {.config = kCutJson});
       }},
  };
}

class ModelOwnFilesTest : public support::TempHomeTest {
 protected:
  fs::path base() const { return tempHome.root() / "models"; }
};

// What stands at `file`: its text, or "a FIFO", which is never opened.
std::string contents(const fs::path& file) { return fs::is_fifo(file) ? "a FIFO" : support::readText(file); }

// A file a loader parses itself, found damaged (cut off, or a FIFO in its
// place, which no reader may wait on), is fetched afresh once online and
// the load then succeeds; offline the load fails naming the file, and the
// damaged copy stays.
TEST_F(ModelOwnFilesTest, ADamagedOwnFileIsFetchedAfreshOnceOnlineAndKeptOffline) {
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  for (const bool fifo : {false, true}) {
    for (const Family& family : families()) {
      SCOPED_TRACE(std::string(family.name) + (fifo ? ", a FIFO" : ", cut off"));
      aurelo::testing::FakeHub hub(tempHome);
      const fs::path published = tempHome.root() / "published" / family.name;
      fs::remove_all(published);
      family.write(published);
      aurelo::testing::publishFolder(hub, family.repo.remotePath(), published, family.hubPrefix);
      const fs::path folder = base() / family.repo.folderName();
      const std::string fileTarget =
          aurelo::testing::FakeHub::fileTarget(family.repo.remotePath(), family.hubPrefix + family.ownFile);
      fs::remove_all(base());
      fs::create_directories(folder.parent_path());
      fs::copy(published, folder, fs::copy_options::recursive);
      if (fifo) {
        fs::remove(folder / family.ownFile);
        ASSERT_EQ(::mkfifo((folder / family.ownFile).c_str(), 0600), 0);
      } else if (family.damage) {
        family.damage(folder);
      } else {
        support::writeText(folder / family.ownFile, kCutJson);
      }
      const std::string damaged = contents(folder / family.ownFile);

      ModelHub::setOfflineMode(true);
      try {
        family.load(base());
        ADD_FAILURE() << "loaded offline";
      } catch (const foundation::Error& error) {
        if (family.errorNamesFile || fifo) {
          EXPECT_NE(error.description().find(fs::path(family.ownFile).filename().string()), std::string::npos)
              << error.description();
        }
      }
      EXPECT_EQ(contents(folder / family.ownFile), damaged);
      EXPECT_EQ(hub.server.requestCount(), 0u);

      ModelHub::setOfflineMode(false);
      EXPECT_NO_THROW(family.load(base()));
      EXPECT_EQ(contents(folder / family.ownFile), support::readText(published / family.ownFile));
      EXPECT_EQ(hub.server.requestCount(fileTarget), 1u);
    }
  }
}

}  // namespace
}  // namespace aurelo
