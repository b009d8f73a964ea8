// bench_dictation_memory [dictations]
//
// The agent's memory over many dictations of real length: the built
// `stenor serve` (user interface off, a temporary home) on the test sound
// server (VANTLE_TEST_PULSE_SERVER) records from a microphone that hears
// what a null sink plays, and each dictation, started and stopped through
// the contract, plays one of the five LibriVox readings of
// pocketsphinx-testdata into it (3 to 7 s each, in turn). The speech command
// is a plain `echo`: the recogniser runs in a process of its own, and what
// is measured is the agent's own memory. After every dictation has been
// stored the agent's resident memory (VmRSS) and its anonymous part
// (RssAnon, the heap) are read from /proc. The peer is a second agent in the
// same run whose dictations hold half a second of quiet each, as the soak
// test's do: what the agent keeps per dictation whatever its length. Each
// growth is the slope from the third dictation on (the first two warm up the
// capture, the store and the allocator).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using stenor::testing::AgentProcess;

using stenor::testing::waitForStage;

const fs::path kLibriVox = "/usr/share/pocketsphinx/test/data/librivox";
const char* kReadings[] = {"0870", "0880", "0890", "0920", "0930"};

// A /proc/<pid>/status figure in KiB ("VmRSS:", "RssAnon:").
long statusKiB(pid_t pid, const std::string& key) {
  const std::string status = support::readText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

foundation::JSONValue call(const fs::path& socket, const std::string& method, const std::string& params = "{}") {
  const std::string line = stenor::testing::exchange(socket, "{\"id\":\"b\",\"method\":\"" + method + "\",\"params\":" + params +
                                                ",\"version\":1}\n");
  const foundation::JSONValue reply = foundation::parseJSON(line);
  const auto* result = reply.member("result");
  return result ? *result : foundation::JSONValue();
}

std::int64_t capturedFrames(const fs::path& socket) {
  const auto* frames = call(socket, "getCaptureMeter").member("capturedFrameCount");
  return frames && frames->asInt() ? *frames->asInt() : 0;
}

// Polls until `ready` holds, for at most two minutes.
template <typename Predicate>
bool waitFor(Predicate ready) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Figures {
  std::vector<long> rss, anon;  // after each dictation, KiB
  double audioSeconds = 0;
};

// One agent, `count` dictations; with `readings` the i-th dictation plays a
// reading (without: half a second of the quiet the microphone always hears).
Figures dictate(const std::string& server, int count, bool readings) {
  support::TempHome home;
  const std::string tag = readings ? "readings" : "quiet";
  const std::string sink = support::pulseDeviceName("vantle_bench_mem", tag + "_speaker");
  const std::string microphone = support::pulseDeviceName("vantle_bench_mem", tag + "_microphone");
  support::PulseModule speaker(server, "module-null-sink", {"sink_name=" + sink, "rate=16000", "channels=1"});
  support::PulseModule mic(server, "module-remap-source",
                           {"master=" + sink + ".monitor", "source_name=" + microphone, "rate=16000", "channels=1"});
  const fs::path data = home.root() / "data" / "Vantle";
  const fs::path status = data / "Stenor" / "status";
  const fs::path socket = data / "Stenor" / "run" / "agent.sock";
  support::writeText(status / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
  support::Child quiet({"/bin/sh", "-c",
                        "exec /usr/bin/pacat --server=" + server + " --device=" + sink +
                            " --rate=16000 --channels=1 --format=s16le < /dev/zero"});
  AgentProcess agent({"--standard-paths"}, {{"PULSE_SERVER", server},
                                            {"VANTLE_STENOR_DISABLE_UI", "1"},
                                            {"DISPLAY", ""},
                                            {"VANTLE_STENOR_ASR_COMMAND", "echo so this is what was said > {output}"},
                                            {"VANTLE_STENOR_ASR_MODEL_ID", "bench-asr"},
                                            {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}});
  waitForStage(status, "contract-server-listening");
  Figures figures;
  for (int i = 0; i < count; ++i) {
    call(socket, "startDictation", R"({"modelId": "bench-asr", "mode": "notes"})");
    if (!waitFor([&] { return capturedFrames(socket) > 0; })) throw std::runtime_error("no audio arrived");
    const std::int64_t before = capturedFrames(socket);
    std::int64_t frames = 8000;
    if (readings) {
      const fs::path reading =
          kLibriVox / ("sense_and_sensibility_01_austen_64kb-" + std::string(kReadings[i % 5]) + ".wav");
      frames += static_cast<std::int64_t>(fs::file_size(reading) - 44) / 2;
      const auto played = support::runChild({"/usr/bin/paplay", "--server=" + server, "--device=" + sink, reading.string()});
      if (played.exitStatus != 0) throw std::runtime_error("paplay: " + played.standardError);
    }
    waitFor([&] { return capturedFrames(socket) >= before + frames; });
    figures.audioSeconds += double(capturedFrames(socket)) / 16000.0;
    call(socket, "stopDictation");
    if (!waitFor([&] {
          const std::string state = stenor::testing::eventText(call(socket, "getCaptureSnapshot"), "state");
          return state == "completed" || state == "failed";
        }))
      throw std::runtime_error("dictation " + std::to_string(i + 1) + " never ended");
    figures.rss.push_back(statusKiB(agent.pid(), "VmRSS:"));
    figures.anon.push_back(statusKiB(agent.pid(), "RssAnon:"));
  }
  agent.stop(SIGTERM);
  return figures;
}

// KiB per dictation from the third one on (least squares).
double slope(const std::vector<long>& values) {
  const size_t from = 2;
  const double n = double(values.size() - from);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = from; i < values.size(); ++i) {
    sx += double(i);
    sy += double(values[i]);
    sxx += double(i) * double(i);
    sxy += double(i) * double(values[i]);
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void print(const char* name, const Figures& f) {
  std::printf("| %s | %zu | %.0f | %ld | %ld | %.1f | %ld | %ld | %.1f |\n", name, f.rss.size(), f.audioSeconds,
              f.rss[2], f.rss.back(), slope(f.rss), f.anon[2], f.anon.back(), slope(f.anon));
}

}  // namespace

int main(int argc, char** argv) {
  const auto server = support::testPulseServer();
  if (!server) {
    std::fprintf(stderr, "bench_dictation_memory: set VANTLE_TEST_PULSE_SERVER to a user-mode PulseAudio\n");
    return 2;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 12;
  if (count < 4) {
    std::fprintf(stderr, "bench_dictation_memory: at least 4 dictations\n");
    return 2;
  }
  try {
    const Figures readings = dictate(*server, count, true);
    const Figures quiet = dictate(*server, count, false);
    std::printf("| dictations | count | audio s | RSS KiB after 3rd | after last | KiB per dictation "
                "| heap KiB after 3rd | after last | KiB per dictation |\n|---|---|---|---|---|---|---|---|---|\n");
    print("LibriVox readings", readings);
    print("peer: half a second of quiet", quiet);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_dictation_memory: %s\n", e.what());
    return 1;
  }
  return 0;
}
