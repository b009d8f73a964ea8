/*
 * Runs ModelHub against the listings and files FakeHub serves, with the cache kept below a
 * temporary home. A test seeds the hub, the cached folder or both, calls one ModelHub operation,
 * then checks the files on disk, the request counts and, in many cases, the progress reports. The
 * fixture supplies the progress handler, the opener and the download context, and a test assigns
 * its own before loading when it needs a failure or a stop. Request counts tell a kept cache from
 * a second pass, and small differences in file content tell a cached copy from a downloaded one.
 */
#include "aurelo/download/model_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <regex>

#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/file_downloader.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/shared/system_info.h"
#include "coreml/ml_error.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using support::HttpReply;
using testing::FakeHub;

// A cached folder holding only this model, whole, satisfies a load of Repo::vad, so most tests
// need to seed nothing else.
const std::string kVadModel = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
// The program of the stand-in models: what the cache's completeness rule
// reads (the opener below never runs it). The voice-activity model names
// its weights.
const std::string kProgram = "program(1.0)\n";
// Because this program refers to weights/weight.bin, a folder with it is complete only when that
// file is there too; with kProgram the marker and program are enough.
const std::string kVadProgram =
    "program(1.0)\n{ w = const()[val = BLOBFILE(path = string(\"@model_path/weights/weight.bin\"))]; }\n";

// A compiled model folder holding its marker and program.
void writeCompiled(const fs::path& bundle, const std::string& marker = "c") {
  // The one-byte marker differs from the 100 bytes addVadRepository publishes, so a test can tell
  // from its content whether the cached or the downloaded file is on disk.
  support::writeText(bundle / "coremldata.bin", marker);
  support::writeText(bundle / "model.mil", kProgram);
}
// The hub's counterpart of writeCompiled. `bundle` is a path in the repository and may carry a
// sub-folder, as in "160ms/decoder.mlmodelc".
void addCompiled(FakeHub& hub, const std::string& repo, const std::string& bundle, const std::string& marker = "c") {
  hub.addFile(repo, bundle + "/coremldata.bin", marker);
  hub.addFile(repo, bundle + "/model.mil", kProgram);
}

// Keeps the path the opener was given, so a test can cast a returned LoadedModel back and check
// which folder was opened.
struct OpenedModel : LoadedModel {
  explicit OpenedModel(fs::path p) : path(std::move(p)) {}
  fs::path path;
};

// `context` points at `clock`, and the default `progress` and `opener` capture `this`, so these
// members must live as long as any load that uses them. The handlers are plain members that a test
// can replace before it calls load().
class ModelHubTest : public support::TempHomeTest {
 protected:
  // Offline mode is static state of ModelHub. Resetting it here, not at the end of a test body,
  // also covers a test that returns early on a failed assertion; otherwise the next test would
  // start offline.
  void TearDown() override { ModelHub::setOfflineMode(false); }

  fs::path models() const { return tempHome.root() / "models"; }
  // Follows the cache layout loadModels uses, so files written here are found as cached ones.
  fs::path folder(Repo repo) const { return models() / repo.folderName(); }

  void addVadRepository() { addVadRepository(hub); }
  // Static and given its hub, so that table tests can fill a new hub for each row. config.json and
  // notes.txt are files the selection rules take, while unrelated.bin is one they leave out.
  static void addVadRepository(FakeHub& hub) {
    const std::string repo = Repo(Repo::vad).remotePath();
    hub.addFile(repo, kVadModel + "/coremldata.bin", std::string(100, 'c'));
    hub.addFile(repo, kVadModel + "/model.mil", kVadProgram);
    hub.addFile(repo, kVadModel + "/weights/weight.bin", std::string(300, 'w'));
    hub.addFile(repo, "config.json", "{}");
    hub.addFile(repo, "notes.txt", "n");
    hub.addFile(repo, "unrelated.bin", "u");
  }

  // Reads `progress`, `opener` and `context` at the time of the call, so replacements assigned
  // earlier in the test take effect.
  ModelHub::Models load(Repo repo, const std::vector<std::string>& names,
                        const std::optional<std::string>& variant = std::nullopt) {
    return ModelHub::loadModels(repo, names, models(), ComputeUnits::cpuOnly, variant, progress, opener, context);
  }

  FakeHub hub{tempHome};
  dispatch::FakeClock clock;
  DownloadContext context{&clock, {}};
  std::vector<DownloadProgress> reports;
  ProgressHandler progress = [this](const DownloadProgress& p) { reports.push_back(p); };
  std::atomic<int> opened{0};
  ModelOpener opener = [this](const fs::path& url, const ModelConfiguration& configuration) {
    // The field is false by default in ModelConfiguration, so this fails unless the hub sets it
    // before calling the opener.
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    ++opened;
    return std::make_shared<OpenedModel>(url);
  };
};

// Marker and program make the folder whole, as kProgram names no weights. The load must therefore
// go straight to opening.
TEST_F(ModelHubTest, CompleteCacheSendsNoRequest) {
  writeCompiled(folder(Repo::vad) / kVadModel);
  const auto loaded = load(Repo::vad, {kVadModel});
  EXPECT_EQ(hub.server.requestCount(), 0u);
  ASSERT_EQ(loaded.count(kVadModel), 1u);
  EXPECT_EQ(static_cast<const OpenedModel&>(*loaded.at(kVadModel)).path, folder(Repo::vad) / kVadModel);
  // Downloading takes the first half of the range and opening the second. With nothing to fetch,
  // the first half ends at once as 0 of 0 files; the single model is then reported at 0.5, and an
  // empty name at 1.0 closes the load.
  const std::vector<DownloadProgress> expected{
      {0.5, DownloadPhase::downloading(0, 0)},
      {0.5, DownloadPhase::compiling(kVadModel)},
      {1.0, DownloadPhase::compiling("")},
  };
  EXPECT_EQ(reports, expected);
}

// Two loads must write two compiled lines but at most one host line, since the shared reporter
// remembers that it has logged.
TEST_F(ModelHubTest, HostLineComesFromTheSharedReporterAndCompiledLinesCarryTheSummary) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  writeCompiled(folder(Repo::vad) / kVadModel);
  load(Repo::vad, {kVadModel});
  load(Repo::vad, {kVadModel});
  // Other components ask the same reporter, so the line is written once per process.
  EXPECT_TRUE(SystemInfoReporter::shared().didLog());
  const std::string summary = SystemInfo::summary();
  // The time must have exactly two decimals, and the group captures the rest of the message for
  // comparison with the host summary.
  const std::regex compiled("Compiled model " + kVadModel + " in [0-9]+\\.[0-9]{2} ms :: (.*)");
  int hostLines = 0;
  int compiledLines = 0;
  for (const oslog::LogEntry& entry : sink->entries()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (entry.message.rfind("Host environment: ", 0) == 0) {
      ++hostLines;
      EXPECT_EQ(entry.message, "Host environment: " + summary);
    }
    std::smatch match;
    if (std::regex_match(entry.message, match, compiled)) {
      ++compiledLines;
      EXPECT_EQ(match[1], summary);
    }
  }
  EXPECT_LE(hostLines, 1);  // none when an earlier test of this process wrote it
  EXPECT_EQ(compiledLines, 2);
}

TEST_F(ModelHubTest, DownloadsWhatTheRulesSelectWithOrderedProgress) {
  addVadRepository();
  load(Repo::vad, {kVadModel});
  const fs::path repo = folder(Repo::vad);
  EXPECT_EQ(support::readText(repo / kVadModel / "weights" / "weight.bin"), std::string(300, 'w'));
  EXPECT_TRUE(fs::exists(repo / "config.json"));
  EXPECT_TRUE(fs::exists(repo / "notes.txt"));
  EXPECT_FALSE(fs::exists(repo / "unrelated.bin"));  // a top-level .bin matching no model
  // Stops the test before front() and back() could be called on an empty vector.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (DownloadProgress{0, DownloadPhase::listing()}));
  EXPECT_EQ(reports.back(), (DownloadProgress{1, DownloadPhase::compiling("")}));
  // Each report is compared with the one before it, so the fraction may stand still but never
  // fall. Downloading reports must also stay within the first half, leaving the rest to opening.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LE(reports[i - 1].fractionCompleted, reports[i].fractionCompleted) << i;
    if (reports[i].phase.kind == DownloadPhase::Kind::downloading) {
      EXPECT_LE(reports[i].fractionCompleted, 0.5);
    }
  }
  EXPECT_EQ(opened, 1);
}

// Only the decoder is asked for, yet the error lists the other required models of the repository:
// completeness is judged on the required set, not just on the requested names. An entry with some
// files is named by the file it lacks, one with none by its folder.
TEST_F(ModelHubTest, OfflineModeReportsMissingModelsWithoutRepair) {
  writeCompiled(folder(Repo::parakeetV2) / "Decoder.mlmodelc");
  // A cut-off download is named by the file it lacks.
  support::writeText(folder(Repo::parakeetV2) / "Encoder.mlmodelc" / "model.mil", kProgram);
  ModelHub::setOfflineMode(true);
  try {
    load(Repo::parakeetV2, {"Decoder.mlmodelc"});
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
    EXPECT_EQ(e.repo(), "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(e.missing(), (std::vector<std::string>{"Encoder.mlmodelc/coremldata.bin", "JointDecision.mlmodelc",
                                                     "Preprocessor.mlmodelc"}));
  }
  // A missing model is not a corrupt one, so the decoder must stay in place and the folder must
  // not be moved aside.
  EXPECT_TRUE(fs::exists(folder(Repo::parakeetV2) / "Decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(hub.server.requestCount(), 0u);
}

// The cache counts as complete, so the first pass opens the model without any download. Only the
// model error from the opener triggers the repair, and the second pass fetches everything afresh.
TEST_F(ModelHubTest, CorruptModelFolderIsPurgedAndDownloadedAgain) {
  addVadRepository();
  writeCompiled(folder(Repo::vad) / kVadModel);
  support::writeText(folder(Repo::vad) / "stray.dat", "x");
  int opens = 0;
  opener = [&](const fs::path& url, const ModelConfiguration&) -> std::shared_ptr<LoadedModel> {
    // Fails the first open only; the post-increment lets the open after the repair succeed.
    if (opens++ == 0) throw coreml::MLModelError(coreml::MLModelErrorCode::io, "bad program");
    return std::make_shared<OpenedModel>(url);
  };
  load(Repo::vad, {kVadModel});
  // The hub has no stray.dat, so its absence shows that the whole folder was replaced, not just
  // the model's files. The 100-byte marker confirms that the new files came from the hub.
  EXPECT_FALSE(fs::exists(folder(Repo::vad) / "stray.dat"));
  EXPECT_EQ(support::readText(folder(Repo::vad) / kVadModel / "coremldata.bin"), std::string(100, 'c'));
  EXPECT_GT(hub.server.requestCount(), 0u);
  EXPECT_EQ(reports.back(), (DownloadProgress{1, DownloadPhase::compiling("")}));
}

// A download cut off while any one file was arriving (every other file
// whole beside it) is completed by fetching that file alone, then loads.
TEST_F(ModelHubTest, ADownloadCutOffAtAnyOfItsFilesIsCompletedAndThenLoads) {
  const std::string repo = Repo(Repo::vad).remotePath();
  const std::map<std::string, std::string> published = {
      {kVadModel + "/coremldata.bin", std::string(100, 'c')},
      {kVadModel + "/model.mil", kVadProgram},
      {kVadModel + "/weights/weight.bin", std::string(300, 'w')},
  };
  // Each row cuts off a different file, so the marker, the program and the weights are all tried
  // as the one that is lacking.
  for (const auto& [cut, whole] : published) {
    SCOPED_TRACE(cut);
    fs::remove_all(models());
    // A new hub for each row starts the request counts at zero, which the exact counts below
    // depend on.
    FakeHub rowHub{tempHome};
    for (const auto& [path, content] : published) {
      rowHub.addFile(repo, path, content);
      if (path != cut) support::writeText(folder(Repo::vad) / path, content);
    }
    // The cut file exists only under its ".partial" name, with the first half of its content: 150
    // of 300 bytes for the weights. The completeness rule must not take it for the finished file.
    support::writeText(folder(Repo::vad) / (cut + ".partial"), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(load(Repo::vad, {kVadModel}).size(), 1u);
    EXPECT_EQ(support::readText(folder(Repo::vad) / cut), whole);
    for (const auto& [path, content] : published)
      EXPECT_EQ(rowHub.server.requestCount(FakeHub::fileTarget(repo, path)), path == cut ? 1u : 0u) << path;
  }
}

// Each row combines a cached state with a fault from the hub or the opener. Of these failures only
// a model that does not open may lead to a replaced folder, and even then the old copy must return
// when the new one fails as well.
TEST_F(ModelHubTest, LoadFailuresReplaceTheFolderOnlyWhenTheModelIsAtFault) {
  // The model entry in the cached folder: its weights only (a download cut
  // off before the rest), whole, or nothing.
  enum class Cached { cutOff, complete, absent };
  const std::string repo = Repo(Repo::vad).remotePath();
  // This is the target of the marker, coremldata.bin, not of weight.bin. The cut-off rows lack
  // that file and the rows without a model need it, so a fault routed here stops both kinds of
  // download.
  const std::string weightsTarget = FakeHub::fileTarget(repo, kVadModel + "/coremldata.bin");
  // An exception_ptr lets one table field carry different exception types; rethrowing it keeps the
  // original type, which the repair rule decides on.
  const auto modelError = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "bad program"));
  struct Row {
    const char* what;
    Cached cached;
    std::function<void(FakeHub&)> serve;  // faults the hub answers with
    std::exception_ptr openFailure;       // thrown by the first open
    // Read only when openFailure is set. False means that the open after the repair succeeds; true
    // makes that one fail too.
    bool failsEveryOpen;
    bool offline;
    bool loads;
    bool replaced;  // the folder came afresh from the hub
  };
  const Row rows[] = {
      {"a cut-off model is completed with what it lacks", Cached::cutOff, nullptr, nullptr, false, false, true, false},
      {"a model that does not open is fetched again", Cached::complete, nullptr, modelError, false, false, true, true},
      {"a model that never opens gets its old copy back", Cached::complete, nullptr, modelError, true, false, false,
       false},
      {"a cut-off model the hub cannot complete is kept", Cached::cutOff,
       [&](FakeHub& h) { h.server.route(weightsTarget, {HttpReply::withStatus(500)}); }, nullptr, false, false, false,
       false},
      {"a cut-off model is kept offline", Cached::cutOff, nullptr, nullptr, false, true, false, false},
      {"HTTP 404 keeps completed files", Cached::absent,
       [&](FakeHub& h) { h.server.route(weightsTarget, {HttpReply::withStatus(404)}); }, nullptr, false, false, false,
       false},
      {"a malformed listing keeps completed files", Cached::absent,
       [&](FakeHub& h) { h.server.route(FakeHub::treeTarget(repo), {HttpReply::ok("[1]")}); }, nullptr, false, false, false,
       false},
      {"a model the hub lacks keeps completed files", Cached::absent,
       [&](FakeHub& h) {
         // A valid listing that names only config.json: nothing fails in transfer, but the
         // required model never arrives.
         h.server.route(FakeHub::treeTarget(repo), {HttpReply::ok(R"([{"path":"config.json","type":"file","size":2}])")});
       },
       nullptr, false, false, false, false},
      {"a file-system error keeps the model", Cached::complete, nullptr,
       std::make_exception_ptr(foundation::PlatformError::fromErrno(EACCES, "open", "weights")), false, false, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears what the previous row left, as all rows share one models directory.
    fs::remove_all(models());
    FakeHub rowHub{tempHome};
    addVadRepository(rowHub);
    if (row.serve) row.serve(rowHub);
    const fs::path cached = folder(Repo::vad);
    // The hub does not publish this file, so it survives only if the original folder was kept or
    // put back.
    support::writeText(cached / "stray.dat", "x");
    // Present both here and on the hub, so the check at the end of the row holds whether or not
    // the folder was replaced.
    support::writeText(cached / "config.json", "{}");
    // "stale" differs from the 300 bytes the hub serves, so the weights show which copy ended up
    // in the folder. In the cut-off state this is the only file of the model.
    if (row.cached != Cached::absent) support::writeText(cached / kVadModel / "weights" / "weight.bin", "stale");
    if (row.cached == Cached::complete) {
      support::writeText(cached / kVadModel / "coremldata.bin", "c");
      support::writeText(cached / kVadModel / "model.mil", kVadProgram);
    }
    // Set in every row, so an offline row does not affect the one after it.
    ModelHub::setOfflineMode(row.offline);
    int opens = 0;
    opener = [&](const fs::path& url, const ModelConfiguration&) -> std::shared_ptr<LoadedModel> {
      // Without an openFailure the counter is never touched and every open succeeds. With one, the
      // first open throws, and later ones throw only if failsEveryOpen is set.
      if (row.openFailure && (opens++ == 0 || row.failsEveryOpen)) std::rethrow_exception(row.openFailure);
      return std::make_shared<OpenedModel>(url);
    };
    bool loaded = true;
    try {
      load(Repo::vad, {kVadModel});
    } catch (const std::exception&) {
      // Catches the common base because the rows fail with different types: download, model and
      // file-system errors.
      loaded = false;
    }
    EXPECT_EQ(loaded, row.loads);
    // A replaced folder came fresh from the hub; a kept one is as it was.
    EXPECT_EQ(fs::exists(cached / "stray.dat"), !row.replaced);
    if (row.replaced) {
      EXPECT_EQ(support::readText(cached / kVadModel / "weights" / "weight.bin"), std::string(300, 'w'));
    } else if (row.cached != Cached::absent) {
      EXPECT_EQ(support::readText(cached / kVadModel / "weights" / "weight.bin"), "stale");
    }
    EXPECT_TRUE(fs::exists(cached / "config.json"));
    // Holds for every row: the folder set aside during a repair must be gone afterwards, whether
    // the new copy was taken or the old one restored.
    EXPECT_FALSE(fs::exists(ModelFolderRepair::asidePath(cached)));
    if (row.offline) {
      EXPECT_EQ(rowHub.server.requestCount(), 0u);
    }
    if (row.loads && !row.replaced) {  // the weights were whole: not fetched again
      EXPECT_EQ(rowHub.server.requestCount(FakeHub::fileTarget(repo, kVadModel + "/weights/weight.bin")), 0u);
    }
  }
}

// The 500 answers are retried within a single pass: the weights are requested 4 times, while the
// marker, already whole, is requested once. A repair pass would have fetched the marker again.
TEST_F(ModelHubTest, NetworkFailureKeepsCompletedFiles) {
  addVadRepository();
  const std::string repo = Repo(Repo::vad).remotePath();
  hub.server.route(FakeHub::fileTarget(repo, kVadModel + "/weights/weight.bin"), {HttpReply::withStatus(500)});
  try {
    load(Repo::vad, {kVadModel});
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
  }
  EXPECT_TRUE(fs::exists(folder(Repo::vad) / kVadModel / "coremldata.bin"));
  EXPECT_EQ(hub.server.requestCount(FakeHub::fileTarget(repo, kVadModel + "/coremldata.bin")), 1u);
  EXPECT_EQ(hub.server.requestCount(FakeHub::fileTarget(repo, kVadModel + "/weights/weight.bin")), 4u);
}

// The page arrives with a success status, so it has to be recognised by its content. The cached
// decoder has a marker but no program, which makes the cache incomplete and forces the listing
// request.
TEST_F(ModelHubTest, HubErrorPageInPlaceOfTheListingKeepsCompletedFiles) {
  const std::string repo = Repo(Repo::parakeetV2).remotePath();
  support::writeText(folder(Repo::parakeetV2) / "Decoder.mlmodelc" / "coremldata.bin", "c");
  hub.server.route(FakeHub::treeTarget(repo), {HttpReply::ok("<!DOCTYPE html><html>Too many requests</html>")});
  try {
    load(Repo::parakeetV2, {"Decoder.mlmodelc"});
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
  }
  EXPECT_TRUE(fs::exists(folder(Repo::parakeetV2) / "Decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(hub.server.requestCount(FakeHub::treeTarget(repo)), 1u);  // no second pass
}

TEST_F(ModelHubTest, CancellationPreservesTheCache) {
  const std::string repo = Repo(Repo::vad).remotePath();
  // A file of 1 MiB, 1 << 20 bytes, so that the stop can arrive while the transfer is still under
  // way.
  hub.addFile(repo, kVadModel + "/coremldata.bin", std::string(1 << 20, 'c'));
  std::stop_source stop;
  context.stop = stop.get_token();
  progress = [&](const DownloadProgress& p) {
    // The stop comes from inside the progress handler, at the first downloading report. Later
    // reports may ask again without effect, since a stop source stays stopped.
    if (p.phase.kind == DownloadPhase::Kind::downloading) stop.request_stop();
  };
  try {
    load(Repo::vad, {kVadModel});
    FAIL();
  } catch (const foundation::Error& e) {
    EXPECT_TRUE(RetryPolicy::isCancellation(e));
  }
  // The bytes received so far stay under the partial name, so cancelling discards neither them nor
  // the folder.
  EXPECT_TRUE(fs::exists(FileDownloader::partialFile(folder(Repo::vad) / kVadModel / "coremldata.bin")));
  EXPECT_EQ(hub.server.requestCount(FakeHub::treeTarget(repo)), 1u);  // no second pass
}

// The repository's files sit below "160ms/", while vocab.json exists only at the root. Both must
// land directly in the cache folder, where the loader looks for them.
TEST_F(ModelHubTest, SubPathFilesLandWithoutTheirPrefixAndTopFilesComeFromTheRoot) {
  const Repo eou = Repo::parakeetEou160;
  const std::string repo = eou.remotePath();
  for (const char* model : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
    addCompiled(hub, repo, std::string("160ms/") + model);
  // A sibling sub-folder with a model of the same name but different content. If it were fetched
  // and its prefix dropped, it would land on the same path as the 160ms decoder.
  hub.addFile(repo, "320ms/decoder.mlmodelc/coremldata.bin", "other");
  hub.addFile(repo, "vocab.json", "{\"a\":1}");
  ModelHub::download(eou, models(), std::nullopt, {}, progress, std::nullopt, context);
  EXPECT_EQ(support::readText(folder(eou) / "decoder.mlmodelc" / "coremldata.bin"), "c");
  EXPECT_EQ(support::readText(folder(eou) / "vocab.json"), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(folder(eou) / "160ms"));
  EXPECT_EQ(hub.server.requestCount(FakeHub::treeTarget(repo, "320ms")), 0u);
}

TEST_F(ModelHubTest, AbsentEntryEndsWithModelNotFound) {
  const Repo eou = Repo::parakeetEou160;
  addCompiled(hub, eou.remotePath(), "160ms/decoder.mlmodelc");
  hub.addFile(eou.remotePath(), "160ms/vocab.json", "{}");
  try {
    ModelHub::download(eou, models(), std::nullopt, {}, nullptr, std::nullopt, context);
    FAIL();
  } catch (const DownloadError& e) {
    // Both joint_decision and streaming_encoder are absent from the hub; the error names a single
    // one of them.
    EXPECT_EQ(e.description(), "Model file not found: joint_decision.mlmodelc");
  }
  // Files that did arrive are kept even though the download as a whole fails.
  EXPECT_TRUE(fs::exists(folder(eou) / "decoder.mlmodelc" / "coremldata.bin"));
}

// A name outside the required set is downloaded along with it, because a load passes on the names
// it was asked for.
TEST_F(ModelHubTest, ExtraModelNamesAreFetchedAndOpened) {
  addVadRepository();
  addCompiled(hub, Repo(Repo::vad).remotePath(), "Extra.mlmodelc", "e");
  const auto loaded = load(Repo::vad, {"Extra.mlmodelc", kVadModel});
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(fs::exists(folder(Repo::vad) / "Extra.mlmodelc" / "coremldata.bin"));
  // With two models each takes a quarter of the range: 0.5 for the first, 0.75 for the second,
  // then 1.0 for the closing report. The order is that of the names passed in, so "Extra" comes
  // first.
  EXPECT_EQ(reports[reports.size() - 3], (DownloadProgress{0.5, DownloadPhase::compiling("Extra.mlmodelc")}));
  EXPECT_EQ(reports[reports.size() - 2], (DownloadProgress{0.75, DownloadPhase::compiling(kVadModel)}));
}

TEST_F(ModelHubTest, ListedPathsNeverEscapeTheRepositoryFolder) {
  const std::string repo = Repo(Repo::vad).remotePath();
  addCompiled(hub, repo, kVadModel);
  // The listing is replaced by hand, with one path that climbs two levels and the genuine model
  // folder, which must still be followed and downloaded.
  hub.server.route(FakeHub::treeTarget(repo), {HttpReply::ok(
      R"([{"path":"../../escape.json","type":"file","size":2},{"path":")" + kVadModel + R"(","type":"directory"}])")});
  // The file can be served if asked for, so its absence below shows that the path was skipped, not
  // that the request failed.
  hub.server.route(FakeHub::fileTarget(repo, "../../escape.json"), {HttpReply::ok("{}")});
  ModelHub::download(Repo::vad, models(), std::nullopt, {}, nullptr, std::nullopt, context);
  // From models/<folder>, "../../" leads to the root of the temporary home. The next check covers
  // a file landing only one level up.
  EXPECT_FALSE(fs::exists(tempHome.root() / "escape.json"));
  EXPECT_FALSE(fs::exists(models() / "escape.json"));
  EXPECT_EQ(hub.server.requestCount(FakeHub::fileTarget(repo, "../../escape.json")), 0u);
}

TEST_F(ModelHubTest, ListedNamesWithControlCharactersAreSkippedAndTheRestDownloads) {
  const std::string repo = Repo(Repo::kokoro).remotePath();
  hub.addFile(repo, "voices/a.bin", "aa");
  // The raw strings leave the escapes to the JSON parser, which turns them into a NUL, a line feed
  // and an escape character inside the names. The last entry is ordinary and must still be
  // downloaded.
  hub.server.route(FakeHub::treeTarget(repo, "voices"), {HttpReply::ok(
      R"([{"path":"voices/nul\u0000cut.bin","type":"file","size":2},)"
      R"({"path":"voices/line\nfeed.bin","type":"file","size":2},)"
      R"({"path":"voices/\u001b[2Jclear.bin","type":"file","size":2},)"
      R"({"path":"voices/a.bin","type":"file","size":2}])")});
  ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models() / "out", progress,
                                 [](const std::string&) { return false; }, context);
  EXPECT_EQ(support::readText(models() / "out" / "voices" / "a.bin"), "aa");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(models() / "out" / "voices")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.bin"});
  EXPECT_EQ(hub.server.requestCount(), 2u);  // the listing and a.bin
}

// Unlike download(), this keeps the "voices/" prefix below the target folder. other/c.bin lies
// outside the requested subdirectory.
TEST_F(ModelHubTest, SubdirectoryDownloadKeepsWholePathsAndSkips) {
  const std::string repo = Repo(Repo::kokoro).remotePath();
  hub.addFile(repo, "voices/a.bin", "aa");
  hub.addFile(repo, "voices/skip/b.bin", "bb");
  hub.addFile(repo, "other/c.bin", "cc");
  ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models() / "out", progress,
                                 [](const std::string& path) { return path == "voices/skip"; }, context);
  EXPECT_EQ(support::readText(models() / "out" / "voices" / "a.bin"), "aa");
  EXPECT_FALSE(fs::exists(models() / "out" / "voices" / "skip"));
  // The predicate gets the directory's path without a trailing slash. Matching it drops the
  // subtree before it is listed, so no request is sent for it.
  EXPECT_EQ(hub.server.requestCount(FakeHub::treeTarget(repo, "voices/skip")), 0u);
  EXPECT_EQ(reports.front(), (DownloadProgress{0, DownloadPhase::listing()}));
  // The skipped file is not counted, hence 1 of 1. The fraction runs to 1 here, not 0.5, as no
  // model is opened afterwards.
  EXPECT_EQ(reports.back(), (DownloadProgress{1, DownloadPhase::downloading(1, 1)}));
}

TEST_F(ModelHubTest, FetchesAndOfflineRefusals) {
  hub.server.route("/missing", {HttpReply::withStatus(404, "nope")});
  const net::URL missing = *net::URL::parse(hub.server.baseURL() + "/missing");
  const auto [body, response] = ModelHub::fetchWithAuth(missing, context);
  // An error status is returned as an ordinary response together with its body; fetchWithAuth does
  // not throw for it.
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(body, "nope");

  ModelHub::setOfflineMode(true);
  struct Case {
    std::function<void()> run;
    std::string text;
  };
  // Each entry point refuses with its own text, and a subdirectory download is named by repository
  // and path. Null handlers suffice here, since the refusal comes before any transfer.
  const Case cases[] = {
      {[&] { ModelHub::fetchWithAuth(missing, context); },
       "Aurelo offline mode: fetchWithAuth(" + missing.absoluteString() + ") blocked"},
      {[&] { ModelHub::fetchFile(missing, "vocabulary", 4, 1.0, context); },
       "Aurelo offline mode: fetchFile(vocabulary) blocked"},
      {[&] { ModelHub::download(Repo::vad, models(), std::nullopt, {}, nullptr, std::nullopt, context); },
       "Aurelo offline mode: download(silero-vad) blocked"},
      {[&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models(), nullptr, nullptr, context); },
       "Aurelo offline mode: download(kokoro/voices) blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.run();
      // Unlike FAIL(), this does not return from the test, so the remaining cases still run.
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.description(), c.text);
    }
  }
  // The one request is the online fetch at the start; none of the refused calls reached the
  // server.
  EXPECT_EQ(hub.server.requestCount(), 1u);
}

TEST_F(ModelHubTest, ClearingCaches) {
  ModelHub::clearCache(Repo::vad, models());  // never downloaded: nothing happens
  support::writeText(folder(Repo::vad) / "x", "x");
  support::writeText(folder(Repo::kokoro) / "y", "y");
  ModelHub::clearCache(Repo::vad, models());
  EXPECT_FALSE(fs::exists(folder(Repo::vad)));
  // Clearing one repository must leave its neighbour in the same models directory alone.
  EXPECT_TRUE(fs::exists(folder(Repo::kokoro)));

  // clearAllCaches covers two places, the default models directory and .cache/aurelo in the home
  // directory, so each gets a file first.
  support::writeText(ModelHub::defaultModelsDirectory() / "vad" / "x", "x");
  support::writeText(tempHome.home() / ".cache" / "aurelo" / "x", "x");
  ModelHub::clearAllCaches();
  EXPECT_FALSE(fs::exists(ModelHub::defaultModelsDirectory()));
  EXPECT_FALSE(fs::exists(tempHome.home() / ".cache" / "aurelo"));
}

}  // namespace
}  // namespace aurelo
