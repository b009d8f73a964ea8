// The Mandarin front end of the model store: the Mandarin text pipeline
// assembled from the downloaded assets, and the installed custom lexicon.
#include <utility>

#include "aurelo/download/download_error.h"
#include "aurelo/tts/g2p/mandarin/mandarin_bert_tokenizer.h"
#include "aurelo/tts/g2p/mandarin/mandarin_g2pw_model.h"
#include "aurelo/tts/g2p/mandarin/mandarin_jieba_hmm.h"
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_dict.h"
#include "aurelo/tts/g2p/mandarin/mandarin_polyphone_catalog.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_model_store.h"
#include "aurelo/tts/kokoro/kokoro_ane_resource_downloader.h"

namespace aurelo {

namespace fs = std::filesystem;

// Builds in order of need: the dictionaries come first, so when they fail the call throws before
// any optional asset is fetched. Callers get a copy of the pipeline, not a reference into the
// guarded state.
MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
  fs::path repo;
  {
    std::lock_guard lock(mutex_);
    if (mandarinG2P_) return *mandarinG2P_;
    // Tested before the repository folder, so an English store reports the wrong variant even when
    // it was never loaded.
    if (variant_ != KokoroAneVariant::mandarin) {
      throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    repo = *repoDirectory_;
  }
  const fs::path assets = KokoroAneResourceDownloader::ensureMandarinG2P(repo);
  MandarinPinyinDict dict = MandarinPinyinDict::load(assets / KokoroAneConstants::g2pPinyinSingleFile,
                                                     assets / KokoroAneConstants::g2pPinyinPhrasesFile);

  std::optional<MandarinJiebaHmm> jiebaHmm;
  if (const auto tables = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(repo)) {
    try {
      // Reached when all three files are on disk, though they may still be malformed. A start
      // table of 5 bytes where 16 are expected throws in load, before emplace has built anything,
      // so jiebaHmm stays empty and the build goes on.
      jiebaHmm.emplace(MandarinJiebaHmmTables::load(*tables));
      logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(jiebaHmm->tables().emit().size()) + ")");
    } catch (const std::exception& error) {
      logger_.warning("Jieba HMM tables failed to parse (" + describe(error) +
                      "); HMM segmentation disabled.");
    }
  }
  std::shared_ptr<const MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repo);

  // Read before the moves below; afterwards the sources may be empty, and a moved-from g2pw would
  // be logged as off.
  const std::size_t phraseCount = dict.phrases().size();
  const std::size_t singleCount = dict.singles().size();
  const bool hasJieba = jiebaHmm.has_value();
  const bool hasG2pw = g2pw != nullptr;
  MandarinG2P pipeline(std::move(dict), std::move(jiebaHmm), std::move(g2pw));
  {
    std::lock_guard lock(mutex_);
    // Copied under the same lock that publishes the pipeline. A lexicon set during the build is
    // therefore either picked up here or, if set later, written into the held pipeline by
    // setMandarinCustomLexicon.
    pipeline.customLexicon = mandarinCustomLexicon_;
    mandarinG2P_ = pipeline;
  }
  logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" +
               std::to_string(singleCount) + ", jieba=" + (hasJieba ? "true" : "false") +
               ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
  return pipeline;
}

std::shared_ptr<const MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repo) const {
  const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repo);
  if (!folder) return nullptr;
  try {
    // The two text files are read before the model, so a bad one fails without the cost of a model
    // load. One try covers all three, since the g2pW model is built from them together.
    MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / KokoroAneConstants::g2pwVocabFile);
    MandarinPolyphoneCatalog catalog =
        MandarinPolyphoneCatalog::load(*folder / KokoroAneConstants::g2pwPolyphonicCharsFile);
    coreml::MLModelConfiguration configuration;
    // Fixed here; computeUnits_ is consulted only for the synthesis stages.
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    auto model = coreml::MLModel::load(*folder / KokoroAneConstants::g2pwModelBundle, configuration);
    return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                     MandarinBertTokenizer::defaultMaxLength);
  } catch (const std::exception& error) {
    logger_.info("g2pW load failed (" + describe(error) + ") \u2014 Mandarin G2P will run dict-only");
    return nullptr;
  }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  std::lock_guard lock(mutex_);
  mandarinCustomLexicon_ = std::move(lexicon);
  // Copies from the member because the parameter has already been moved from.
  if (mandarinG2P_) mandarinG2P_->customLexicon = mandarinCustomLexicon_;
}

}  // namespace aurelo
