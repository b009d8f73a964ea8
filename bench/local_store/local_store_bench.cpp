// Dictation saves and history queries per second on a store of 10,000
// sessions, beside a bare SQLite insert loop on the same file.
//
//   build/bin/bench_local_store [--benchmark_filter=...]
//
// The database lives in a fresh folder below $TMPDIR (or /tmp) and is
// removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "stenor/store/local_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 10'000;

// Sessions with their audio, run and segment rows, written in one
// transaction so that setting up takes a moment, not minutes.
constexpr const char* kSeed = R"sql(
BEGIN;
INSERT OR IGNORE INTO model_inventory (id, task, provider, model_name, is_installed)
  VALUES ('configured-command-asr', 'asr', 'configured-command', 'configured-command-asr', 1);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO capture_sessions (id, kind, product_mode, title, status, started_at, ended_at, source_platform,
  capture_mode, language_hint, updated_at)
SELECT 'seed-' || i, 'dictation', 'talk', 'Dictated note number ' || i, 'completed',
  strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, 'unixepoch'),
  strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60 + 12, 'unixepoch'), 'mac', 'microphone', 'en',
  '2026-01-01T00:00:00Z' FROM n;
INSERT INTO audio_assets (id, session_id, local_path, format)
  SELECT id || '-audio', id, '/audio/' || id || '.wav', 'wav' FROM capture_sessions;
INSERT INTO model_runs (id, session_id, model_id, task, input_ref, output_ref, status)
  SELECT id || '-asr', id, 'configured-command-asr', 'asr', '/audio/' || id || '.wav', 'transcript_segments',
  'completed' FROM capture_sessions;
INSERT INTO transcript_segments (id, session_id, audio_asset_id, segment_index, raw_text, cleaned_text, model_run_id)
  SELECT id || '-segment-0', id, id || '-audio', 0, 'raw words of ' || id, 'Cleaned words of ' || id || '.',
  id || '-asr' FROM capture_sessions;
COMMIT;
)sql";

class StoreFile {
 public:
  StoreFile() {
    std::string pattern = (fs::temp_directory_path() / "vantle-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = folder_ / "vantle.sqlite3";
    stenor::LocalStore store(path_);
    store.execute(kSeed);
  }
  ~StoreFile() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path folder_;
  fs::path path_;
};

StoreFile& storeFile() {
  static StoreFile file;
  return file;
}

std::string nextSessionId() {
  static std::atomic<long> counter{0};
  return "bench-" + std::to_string(counter++);
}

// One finished dictation: session, audio, inventory, run, segment and audit
// rows in one transaction, as the agent saves it.
void BM_SaveDictation(benchmark::State& state) {
  stenor::LocalStore store(storeFile().path());
  for (auto _ : state) {
    store.saveDictationSession(nextSessionId(), "/audio/bench.wav", "raw words", std::string("Cleaned words."),
                               std::nullopt, std::nullopt, std::nullopt, "microphone", "talk", std::nullopt, true,
                               std::nullopt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveDictation)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: one prepared INSERT per transaction on the same file, with
// nothing but SQLite between the loop and the disk.
void BM_BareSQLiteInsert(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(storeFile().path().c_str(), &db);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO capture_sessions (id, kind, status, started_at, updated_at) "
                     "VALUES (?, 'dictation', 'completed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                     -1, &insert, nullptr);
  for (auto _ : state) {
    const std::string id = nextSessionId();
    sqlite3_bind_text(insert, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSQLiteInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryRows(benchmark::State& state) {
  stenor::LocalStore store(storeFile().path());
  for (auto _ : state) benchmark::DoNotOptimize(store.historyRows(state.range(0)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryRows)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a contract request pays: open, schema, one list query, close.
void BM_OpenAndListHistory(benchmark::State& state) {
  for (auto _ : state) {
    stenor::LocalStore store(storeFile().path());
    benchmark::DoNotOptimize(store.historyRows(50));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAndListHistory)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  storeFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
