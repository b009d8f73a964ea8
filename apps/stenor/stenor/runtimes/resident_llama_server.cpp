/*
 * Runs a llama-server child and turns cleanup and speech requests into HTTP exchanges on its Unix
 * socket. A request enters through complete or transcribe, is counted by serve, gets the path of a
 * ready socket from loaded and schedules the child's release when it ends. start launches the
 * child together with a detached thread that finishes the ReadinessTask and then calls watch,
 * which clears the loading state or tears the child down. Teardown goes through stopLocked, and
 * the helpers that change the shared fields expect mu_ to be held already.
 */
#include "stenor/runtimes/resident_llama_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "dispatch/cancellation_error.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"
#include "posix/child_process.h"
#include "posix/process_info.h"
#include "stenor/runtimes/resident_errors.h"
#include "stenor/runtimes/resident_readiness.h"
#include "stenor/runtimes/resident_server_reaper.h"
#include "stenor/runtimes/unix_http.h"

namespace stenor {
namespace {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

// Floor for an HTTP timeout: a request that begins at or past its deadline still gets a tenth of a
// second rather than zero or a negative time.
constexpr double kMinimumRequestSeconds = 0.1;
// How long a stopped server has to end after SIGTERM before it is killed.
constexpr std::chrono::seconds kStopGrace{5};

std::shared_ptr<dispatch::Clock> systemClockHandle() {
  // Never destroyed: detached probe and timer threads may still use it while
  // the process runs its static destructors.
  static auto* clock = new std::shared_ptr<dispatch::Clock>(std::make_shared<dispatch::SystemClock>());
  return *clock;
}

// The conversation template is not part of the launch, so two specs with the same server and model
// compare equal in start and share one child even when their templates differ.
LlamaServerLaunch cleanupLaunch(const ResidentCleanupSpec& spec) {
  return LlamaServerLaunch{.server = spec.server, .model = spec.model, .contextSize = 4096};
}

// The flag --host and the socket path must stay adjacent, separate arguments: isOurStaleServer
// looks for exactly that pair in the command line of a process left by an earlier run.
std::vector<std::string> launchArguments(const LlamaServerLaunch& launch, const std::string& socketPath) {
  std::vector<std::string> arguments = {"--model",    launch.model, "--host",     socketPath,
                                        "--ctx-size", std::to_string(launch.contextSize),
                                        "--parallel", "1",          "--flash-attn", "auto",
                                        "--no-webui", "--log-verbosity", "1"};
  if (launch.mmproj) arguments.insert(arguments.end(), {"--mmproj", *launch.mmproj});
  // Tests the optional, not the number: a cacheRAMMiB of 0 still passes "--cache-ram 0", while an
  // unset one passes no flag.
  if (launch.cacheRAMMiB) arguments.insert(arguments.end(), {"--cache-ram", std::to_string(*launch.cacheRAMMiB)});
  return arguments;
}

// from_chars takes a minus but no plus, so one leading plus is removed first. The whole text must
// be consumed: "12x" and "99999999999", which overflows int32_t, give nullopt, while "-7" gives -7
// and is left for the caller to turn away.
std::optional<int32_t> parsePid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Role "speech" in agent 4242 gives "vantle-speech-4242.sock". isOurSocket takes this name apart
// again, so the two must change together.
fs::path socketPathFor(const std::string& role, pid_t agent) {
  return foundation::paths::privateTemporaryDirectory() /
         ("vantle-" + role + "-" + std::to_string(agent) + ".sock");
}

// A socket path this role's child of some agent run listens on.
bool isOurSocket(const std::string& role, const std::string& argument) {
  const fs::path path(argument);
  if (path.parent_path() != foundation::paths::privateTemporaryDirectory()) return false;
  const std::string name = path.filename().string();
  const std::string prefix = "vantle-" + role + "-";
  const std::string suffix = ".sock";
  // Demands at least one character between prefix and suffix, which also keeps the length below
  // from wrapping. For "cleanup" the two take 15 + 5 characters, so "vantle-cleanup-1.sock" with
  // 21 passes and "vantle-cleanup-.sock" with 20 does not.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid may have been reused since the file was written: only a
// llama-server started with this role's socket is ours to end. A binary
// replaced on disk since then reads "... (deleted)" and is still ours.
bool isOurStaleServer(const std::string& role, pid_t pid) {
  const auto executable = posix::programPath(pid);
  if (!executable || !executable->ends_with("/llama-server")) return false;
  const auto arguments = posix::commandLine(pid);
  if (!arguments) return false;
  // Skips the program name at index 0 and stops one short of the end, so a trailing --host without
  // a value is no match.
  for (size_t i = 1; i + 1 < arguments->size(); ++i)
    if ((*arguments)[i] == "--host" && isOurSocket(role, (*arguments)[i + 1])) return true;
  return false;
}

// Ends a llama-server recorded by an earlier agent run, then forgets the file.
void clearStaleChild(const std::string& role, const fs::path& pidFile) {
  try {
    const std::string text = foundation::trimWhitespaceAndNewlines(foundation::readFile(pidFile));
    const auto pid = parsePid(text);
    // The check for a pid above 1 has to come first: kill() takes 0 and negative numbers as
    // process groups, and pid 1 is init. Nothing waits here for the process to end.
    if (pid && *pid > 1 && isOurStaleServer(role, *pid)) ::kill(*pid, SIGTERM);
  } catch (const foundation::Error&) {
    // No pid file, or one we cannot read: nothing to end.
  }
  // The file goes whatever it held, and the error_code overload keeps a missing file from
  // throwing.
  std::error_code ec;
  fs::remove(pidFile, ec);
}

// With 2.5 s to go this returns 2.5; at 2 s past the deadline the difference is -2 and the result
// 0.1.
double secondsLeft(const dispatch::Clock& clock, dispatch::SteadyTime deadline) {
  const double left = std::chrono::duration<double>(deadline - clock.now()).count();
  return std::max(kMinimumRequestSeconds, left);
}

// Checks the status before parsing, so an error page is reported as an HTTP failure and not as bad
// JSON. A 200 body that is not JSON throws the parser's own error, and valid JSON of another kind,
// such as [1], becomes invalidResponse.
JSONValue parseObjectReply(const UnixHTTP::Response& response) {
  if (response.status != 200)
    throw ResidentCleanupError::http(response.status, foundation::repairUTF8(response.body));
  JSONValue json = foundation::parseJSON(response.body);
  if (!json.asObject()) throw ResidentCleanupError::invalidResponse();
  return json;
}

}  // namespace

// Uses new because make_shared cannot reach the private constructor. The shared_ptr must exist
// before start or armIdleRelease run, since weak_from_this() would otherwise give their threads an
// empty pointer.
std::shared_ptr<ResidentLlamaServer> ResidentLlamaServer::create(std::string role, Options options) {
  return std::shared_ptr<ResidentLlamaServer>(new ResidentLlamaServer(std::move(role), std::move(options)));
}

// The two defaults are independent: a caller can pass its own clock and still poll for readiness
// in real time.
ResidentLlamaServer::ResidentLlamaServer(std::string role, Options options)
    : role_(std::move(role)),
      clock_(options.clock ? std::move(options.clock) : systemClockHandle()),
      pollSleeper_(options.pollSleeper ? std::move(options.pollSleeper) : systemClockHandle()) {}

// By now the weak pointers held by the detached threads have expired, so none of them can enter
// this object. The SIGKILL timer keeps its own handle and clock and still does its work
// afterwards.
ResidentLlamaServer::~ResidentLlamaServer() {
  std::lock_guard lock(mu_);
  stopLocked();
}

// The handle is never deleted, so the instance stays usable during static destruction, but its
// destructor does not stop the child at process exit.
ResidentLlamaServer& ResidentLlamaServer::shared() {
  static auto* server = new std::shared_ptr<ResidentLlamaServer>(create("cleanup"));
  return **server;
}

ResidentLlamaServer& ResidentLlamaServer::speech() {
  static auto* server = new std::shared_ptr<ResidentLlamaServer>(create("speech"));
  return **server;
}

void ResidentLlamaServer::configure(const std::optional<fs::path>& statusDir) {
  std::lock_guard lock(mu_);
  // A set pidFile_ marks the instance as configured. A call without a folder returns before
  // setting it, so a later call with one still counts. Configure before the first start, because a
  // child launched earlier is not written to the file.
  if (pidFile_ || !statusDir) return;
  pidFile_ = *statusDir / (role_ + "-server.pid");
  clearStaleChild(role_, *pidFile_);
}

void ResidentLlamaServer::prewarmIfNeeded(const std::optional<std::string>& cleanupModelId,
                                          const ResidentPreferences& preferences,
                                          const std::optional<fs::path>& statusDir,
                                          const RuntimeSelectionLoader& loadSelection) {
  // Resolved on the caller's thread: the detached thread below gets copies only, so loadSelection
  // need not outlive this call.
  auto spec = ResidentCleanupSpec::resolve(cleanupModelId, statusDir, processEnvironment(), loadSelection);
  if (!spec) return;
  using Cleanup = ResidentPreferences::Cleanup;
  // automatic counts as smart here; off and light return without starting a thread.
  const Cleanup mode = preferences.cleanup == Cleanup::automatic ? Cleanup::smart : preferences.cleanup;
  if (mode != Cleanup::balanced && mode != Cleanup::smart) return;
  std::thread([spec = *spec, preferences, statusDir] {
    shared().configure(statusDir);
    shared().prewarm(spec, preferences);
  }).detach();
}

void ResidentLlamaServer::prewarm(const ResidentCleanupSpec& spec, const ResidentPreferences& preferences) {
  prewarm(cleanupLaunch(spec), preferences);
}

void ResidentLlamaServer::prewarm(const LlamaServerLaunch& launch, const ResidentPreferences& preferences) {
  std::lock_guard lock(mu_);
  policy_ = preferences;
  cancelRelease();
  // A timer that has finished its sleep but is still waiting for mu_ can no longer be cancelled;
  // the changed number makes it leave the child alone.
  ++generation_;
  // The task is dropped because nobody waits here. A failed launch leaves process_ null, so no
  // timer is armed, and a failed load is cleaned up by watch.
  start(launch);
  // A dictation that never reaches its cleanup or speech request must not
  // leave the child loaded for good: the idle time runs from here, whatever
  // the memory policy, until a request takes over.
  if (activeUsers_ == 0 && process_) armIdleRelease();
}

// Returns the pending task of a child that is loading with the same launch, a finished task for
// one that is ready, and otherwise replaces the child. A launch failure is not thrown but carried
// in the returned task, where loaded finds it.
std::shared_ptr<ReadinessTask> ResidentLlamaServer::start(const LlamaServerLaunch& launch) {
  if (process_ && launch_ == launch && process_->isRunning())
    return loading_ ? loading_ : ReadinessTask::finished();
  // Must come before the spawn: old and new child share one socket path, made of role and agent
  // pid, so a later teardown would unlink the new server's socket.
  stopLocked();
  std::string socketPath;
  std::shared_ptr<posix::ChildProcess> child;
  try {
    socketPath = socketPathFor(role_, ::getpid()).string();
    ::unlink(socketPath.c_str());
    posix::SpawnOptions options;
    options.input = posix::Stdio::null();
    options.output = posix::Stdio::null();
    options.error = posix::Stdio::pipe();
    // Killed outright, the agent runs no reaper: the child goes with it.
    options.diesWithParent = true;
    child = std::make_shared<posix::ChildProcess>(
        posix::ChildProcess::spawn(launch.server, launchArguments(launch, socketPath), options));
  } catch (const foundation::Error& e) {
    return ReadinessTask::finished(std::make_exception_ptr(ResidentCleanupError::serverExited(e.description())));
  }
  auto tail = OutputTail::follow(child->takeErrorPipe());
  ResidentServerReaper::record(role_, child->pid());
  // The fields are set only once the spawn has succeeded; the error return above leaves the
  // no-child state that stopLocked produced.
  process_ = child;
  launch_ = launch;
  socketPath_ = socketPath;
  if (pidFile_) {
    try {
      foundation::writeFileAtomically(*pidFile_, std::to_string(child->pid()) + "\n");
    } catch (const foundation::Error&) {
      // Only the next agent's stale-child check needs it.
    }
  }
  auto task = std::make_shared<ReadinessTask>();
  loading_ = task;
  ReadinessProbe probe{child, tail, socketPath, clock_, pollSleeper_, clock_->now()};
  std::weak_ptr<ResidentLlamaServer> weak = weak_from_this();
  // The thread owns the task, the child handle and the clocks through the probe, so it can run on
  // after the server object is gone.
  std::thread([task, probe, weak] {
    std::exception_ptr error;
    try {
      awaitReadiness(probe, task->cancellation());
    } catch (...) {
      error = std::current_exception();
    }
    // The result has to be stored before watch runs, because watch decides from task->error()
    // whether to stop the child.
    task->finish(error);
    if (auto self = weak.lock()) self->watch(task, probe.child);
  }).detach();
  return task;
}

void ResidentLlamaServer::watch(const std::shared_ptr<ReadinessTask>& task,
                                const std::shared_ptr<posix::ChildProcess>& child) {
  std::lock_guard lock(mu_);
  // The child may have been replaced before this thread got mu_. A cancelled load also ends with
  // an error, so without this check the end of the old load would stop the new child.
  if (process_ != child) return;
  if (loading_ == task) loading_.reset();
  if (task->error()) stopLocked();
}

// Holds mu_ for the start and for reading the socket path, but not for the wait between them, so
// another caller can stop or replace the child meanwhile.
std::string ResidentLlamaServer::loaded(const LlamaServerLaunch& launch, dispatch::SteadyTime deadline) {
  std::shared_ptr<ReadinessTask> task;
  {
    std::lock_guard lock(mu_);
    task = start(launch);
  }
  if (!task->isDone()) {
    std::stop_source deadlinePassed;
    const auto left = std::max(dispatch::Duration::zero(), deadline - clock_->now());
    // Declared after deadlinePassed, so leaving the block, also by the throw below, stops and
    // joins this thread before the stop source it refers to is destroyed.
    std::jthread timer([this, left, &deadlinePassed](std::stop_token stop) {
      if (clock_->sleepFor(left, stop)) deadlinePassed.request_stop();
    });
    // The child goes on loading when the deadline passes; only this wait ends.
    if (!task->wait(deadlinePassed.get_token())) throw LocalInferenceError::timedOut();
  }
  if (auto error = task->error()) {
    try {
      // stopLocked cancels the task of a child still loading, which reaches the waiter as
      // CancellationError and is turned into an error with a text for users. Other load errors
      // pass through unchanged.
      std::rethrow_exception(error);
    } catch (const dispatch::CancellationError&) {
      throw ResidentCleanupError::serverExited("the " + role_ + " model changed while loading");
    }
  }
  std::lock_guard lock(mu_);
  // The child may have become ready and then been stopped before mu_ was taken again, which leaves
  // no path to return.
  if (!socketPath_) throw ResidentCleanupError::serverExited("not running");
  return *socketPath_;
}

template <typename Exchange>
std::string ResidentLlamaServer::serve(const LlamaServerLaunch& launch, const ResidentPreferences& preferences,
                                       double timeoutSeconds, Exchange exchange) {
  {
    std::lock_guard lock(mu_);
    policy_ = preferences;
    cancelRelease();
    // Counted before loading begins, so that neither an idle timer nor another request that ends
    // first releases the child under this one.
    ++activeUsers_;
  }
  // One deadline covers loading and the exchange: with a timeout of 30 s and a load of 12 s,
  // timeLeft() gives the HTTP request about 18 s.
  const dispatch::SteadyTime deadline =
      clock_->now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(timeoutSeconds));
  auto finishRequest = [this] {
    std::lock_guard lock(mu_);
    --activeUsers_;
    scheduleRelease();
  };
  try {
    const std::string socketPath = loaded(launch, deadline);
    std::string result = exchange(socketPath, [this, deadline] { return secondsLeft(*clock_, deadline); });
    finishRequest();
    return result;
  } catch (...) {
    finishRequest();
    throw;
  }
}

std::string ResidentLlamaServer::complete(const ResidentCleanupSpec& spec, const std::string& source, bool literal,
                                          const ResidentPreferences& preferences, double timeoutSeconds) {
  return serve(cleanupLaunch(spec), preferences, timeoutSeconds, [&](const std::string& socketPath, auto timeLeft) {
    const polisher::CleanupTemplate& chat = spec.conversationTemplate;
    JSONArray stops;
    for (const auto& s : chat.stopSequences()) stops.emplace_back(s);
    const JSONValue body = JSONObject{{"prompt", chat.prompt(source, "", literal)},
                                      {"n_predict", polisher::cleanupOutputTokens(source)},
                                      {"temperature", 0},
                                      {"cache_prompt", true},
                                      {"stop", stops}};
    // The prompt is already rendered by the template, so it goes to the plain completion endpoint
    // and not to the chat one. timeLeft() is read here, after the load, to pass on what remains.
    const auto response = UnixHTTP::request(socketPath, "POST", "/completion", foundation::writeJSON(body), timeLeft());
    const JSONValue reply = parseObjectReply(response);
    const JSONValue* content = reply.member("content");
    if (!content || !content->asString()) throw ResidentCleanupError::invalidResponse();
    return chat.output(*content->asString(), source);
  });
}

std::string ResidentLlamaServer::transcribe(const LlamaServerLaunch& launch, const std::string& wav,
                                            const ResidentPreferences& preferences, int maxTokens,
                                            double timeoutSeconds) {
  return serve(launch, preferences, timeoutSeconds, [&](const std::string& socketPath, auto timeLeft) {
    const JSONValue audio = JSONObject{{"type", "input_audio"},
                                       {"input_audio", JSONObject{{"data", base64(wav)}, {"format", "wav"}}}};
    const JSONValue message = JSONObject{{"role", "user"}, {"content", JSONArray{audio}}};
    const JSONValue body =
        JSONObject{{"messages", JSONArray{message}}, {"temperature", 0}, {"max_tokens", maxTokens}};
    const auto response =
        UnixHTTP::request(socketPath, "POST", "/v1/chat/completions", foundation::writeJSON(body), timeLeft());
    const JSONValue reply = parseObjectReply(response);
    const JSONValue* choices = reply.member("choices");
    if (!choices || !choices->asArray() || choices->asArray()->empty()) throw ResidentCleanupError::invalidResponse();
    const JSONValue* first = choices->asArray()->front().member("message");
    if (!first || !first->asObject()) throw ResidentCleanupError::invalidResponse();
    const JSONValue* content = first->member("content");
    // A message without text counts as an empty transcript and not as a failure, unlike a missing
    // choice or message above.
    return content && content->asString() ? *content->asString() : std::string();
  });
}

void ResidentLlamaServer::apply(const ResidentPreferences& preferences) {
  std::lock_guard lock(mu_);
  policy_ = preferences;
  using Cleanup = ResidentPreferences::Cleanup;
  // The cleanup mode concerns this role alone; a speech instance given the same preferences keeps
  // its child and merely reschedules the release.
  if (role_ == "cleanup" && (preferences.cleanup == Cleanup::off || preferences.cleanup == Cleanup::light)) {
    stopLocked();
  } else {
    scheduleRelease();
  }
}

void ResidentLlamaServer::cancelRelease() {
  if (expiry_) expiry_->request_stop();
}

void ResidentLlamaServer::scheduleRelease() {
  cancelRelease();
  ++generation_;
  // Of two overlapping requests the first to end lowers the count from 2 to 1 and returns here;
  // the second reaches 0 and settles the release.
  if (activeUsers_ != 0) return;
  if (policy_.memory == ResidentPreferences::Memory::release) {
    stopLocked();
    return;
  }
  armIdleRelease();
}

void ResidentLlamaServer::armIdleRelease() {
  std::stop_source timer;
  expiry_ = timer;
  std::thread([weak = weak_from_this(), generation = generation_, clock = clock_,
               idle = std::chrono::seconds(policy_.idleSeconds), stop = timer.get_token()] {
    if (!clock->sleepFor(idle, stop)) return;
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      // The lock is released before self, which matters if self is the last owner, as the
      // destructor takes mu_ too. Both conditions are needed: generation_ reveals a later
      // scheduling or prewarm, and activeUsers_ a request begun since, because serve does not
      // raise generation_ when it starts.
      if (self->generation_ == generation && self->activeUsers_ == 0) self->stopLocked();
    }
  }).detach();
}

void ResidentLlamaServer::stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void ResidentLlamaServer::stopLocked() {
  // Ends the readiness wait, and with it the wait of callers blocked in loaded.
  if (loading_) loading_->cancel();
  loading_.reset();
  cancelRelease();
  expiry_.reset();
  if (process_) {
    process_->terminate();
    // Hands over a copy of the handle, so this has to precede the reset of process_ below.
    killAfterGrace(process_);
  }
  ResidentServerReaper::remove(role_);
  process_.reset();
  launch_.reset();
  if (socketPath_) ::unlink(socketPath_->c_str());
  socketPath_.reset();
  if (pidFile_) {
    std::error_code ec;
    fs::remove(*pidFile_, ec);
  }
}

// A server that ignores SIGTERM would stay loaded beside its successor. The
// timer holds the child's handle, so the pid it kills is still that server's.
void ResidentLlamaServer::killAfterGrace(std::shared_ptr<posix::ChildProcess> child) {
  std::thread([child = std::move(child), clock = clock_] {
    // Takes no stop token, so the thread stays for the full grace even when the child ends sooner.
    clock->sleepFor(kStopGrace);
    if (child->isRunning()) child->sendSignal(SIGKILL);
  }).detach();
}

ResidentLlamaServer::Snapshot ResidentLlamaServer::snapshot() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.hasChild = process_ != nullptr;
  s.loading = loading_ != nullptr;
  s.activeUsers = activeUsers_;
  s.generation = generation_;
  if (process_) s.pid = process_->pid();
  s.socketPath = socketPath_;
  return s;
}

}  // namespace stenor
