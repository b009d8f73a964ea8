// The contract over the real runtime state (scripted microphone, recogniser
// and desktop), as the service composes it: the dispatcher and the event
// publisher over the runtime's adapter, a real hub and a subscriber on a
// socket pair. A dictation started and stopped through the contract reaches
// the subscriber as state events in order, then as its result.
#include "stenor/service/agent_runtime_contract.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "stenor/dictation/agent_test_support.h"
#include "stenor/service/agent_event_publisher.h"
#include "stenor/service/contract_dispatcher.h"
#include "support/json_printing.h"

namespace stenor {
namespace {

// Plays the service's main loop by hand: nothing posted to the main queue runs and nothing is
// published until a test calls pass(). What the subscriber was sent is then gathered by events()
// into `received`, which grows for the whole test.
class RuntimeContractTest : public testing_support::AgentRuntimeTest {
 protected:
  void SetUp() override {
    AgentRuntimeTest::SetUp();
    AgentRuntimeState& s = makeState();
    // Set before the context is built, since the context takes its status directory from the
    // state.
    s.statusDirectory = tempHome.root() / "status";
    adapter = std::make_unique<AgentRuntimeContract>(s);
    // Work posted to main only joins the queue here, so its effects appear at the next pass().
    context = std::make_unique<ContractContext>(ContractContext{
        .storeDB = dbPath(),
        .statusDir = s.statusDirectory,
        .runtime = *adapter,
        .desktopPresence = presence,
        .runtimeBinaries = RuntimeBinaries{.agent = "/usr/bin/stenor"},
        .services = {.postToMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); },
                     .jobs = &jobs,
                     .hub = &hub,
                     .agentStatus = agentStatus,
                     .microphones = &microphones,
                     .environment = Environment{{"VANTLE_STENOR_ASR_COMMAND", "speech {audio} {output}"},
                                                {"VANTLE_STENOR_ASR_MODEL_ID", "parakeet-test"},
                                                {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}}},
    });
    dispatcher = std::make_unique<ContractDispatcher>(*context);
    publisher = std::make_unique<AgentEventPublisher>(hub, AgentEventProviders{.microphones = &microphones,
                                                                               .agentStatus = agentStatus});
  }
  // The dispatcher was built on the context and the publisher on the hub; both go while those
  // still exist and before the base fixture tears down.
  void TearDown() override {
    publisher.reset();
    dispatcher.reset();
    AgentRuntimeTest::TearDown();
  }
  static AgentStatus agentStatus() {
    return buildAgentStatus({.microphone = [] { return MicrophoneAuthorization::authorized; },
                             .accessibilityTrusted = [] { return true; }});
  }
  // The method name doubles as the request id.
  ContractResponse call(const std::string& method) { return dispatcher->response({.version = 1, .id = method, .method = method}); }
  // What the service answers a new subscriber: everyone's baseline again, and the state.
  JSONValue subscribeSnapshot() {
    publisher->resetBaseline();
    return stateEventValue(*adapter, agentStatus(), microphones);
  }
  void subscribe() {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client.reset(pair[1]);
    // The hub takes ownership of one end and the test keeps the other. The snapshot is built
    // before the hub adopts the connection, and it travels as the reply with id "sub".
    hub.adopt(foundation::UniqueFd(pair[0]), {.id = "sub", .ok = true, .result = subscribeSnapshot()});
  }
  // The events received so far, each as {event, data}.
  std::vector<std::pair<std::string, JSONValue>> events() {
    char buffer[65536];
    // MSG_DONTWAIT ends the loop with -1 once nothing is waiting, so reading never blocks the
    // test.
    ssize_t n;
    while ((n = recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending.append(buffer, n);
    std::size_t newline;
    // Only whole lines are parsed. If a read ends in the middle of a line, the rest stays in
    // `pending` and is completed by a later call.
    while ((newline = pending.find('\n')) != std::string::npos) {
      JSONValue line = foundation::parseJSON(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      // A line without "event" is a reply, such as the answer to the subscription, and a later
      // reply would replace it in `first`.
      if (line.member("event")) received.emplace_back(*line.member("event")->asString(), *line.member("data"));
      else first = line;
    }
    // Returns all events since the test began, not just the new ones.
    return received;
  }
  // One turn of the loop. The queue is drained before the tick, so a state change made by posted
  // work can be published in the same pass; the test clock moves on 40 ms each time.
  void pass() {
    mainQueue.drain();
    hub.service([this](const ContractRequest& r) { return dispatcher->response(r); }, [](const auto&) {});
    clock.advance(std::chrono::milliseconds(40));
    publisher->tick(*adapter, clock.wallNow());
  }
  std::vector<std::string> captureStates() {
    std::vector<std::string> states;
    for (const auto& [event, data] : events())
      if (event == "state") {
        const std::string s = *data.member("capture")->member("state")->asString();
        // Only neighbouring repeats are merged: idle, idle, recording, recording gives idle,
        // recording, while a return to an earlier state would still show as a new entry.
        if (states.empty() || states.back() != s) states.push_back(s);
      }
    return states;
  }

  // Members are destroyed in reverse order, so the presence service, hub and jobs declared here
  // outlive the context that refers to them.
  DesktopClientPresenceService presence;
  AgentConnectionHub hub;
  BackgroundJobs jobs;
  std::unique_ptr<AgentRuntimeContract> adapter;
  std::unique_ptr<ContractContext> context;
  std::unique_ptr<ContractDispatcher> dispatcher;
  std::unique_ptr<AgentEventPublisher> publisher;
  foundation::UniqueFd client;
  std::string pending;
  JSONValue first;
  std::vector<std::pair<std::string, JSONValue>> received;
};

TEST_F(RuntimeContractTest, ASubscriberSeesADictationsStatesInOrderThenItsResult) {
  subscribe();
  pass();
  // Called for its side effect: it fills `first` and `received`, which the checks below read.
  events();
  EXPECT_EQ(*first.member("result")->member("capture")->member("state"), JSONValue("idle"));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].first, "audioDevices");

  ContractResponse started = call("startDictation");
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  EXPECT_EQ(*started.result->member("status"), JSONValue("prepared")) << testing::PrintToString(*started.result);
  pass();
  ContractResponse stopped = call("stopDictation");
  EXPECT_EQ(*stopped.result->member("message"), JSONValue("Transcribing locally…"));
  // The passes must go on while waiting, because work posted to the main queue runs only inside
  // them.
  support::waitUntil([&] {
    pass();
    return state->captureState() == "completed";
  });
  // One more turn, so that whatever completion left queued is handled before the events are read.
  pass();

  // Also reads the socket empty, so the loops over `received` below see every event that has
  // arrived.
  EXPECT_EQ(captureStates(), (std::vector<std::string>{"idle", "recording", "processing", "completed"}));
  std::vector<std::string> results;
  for (const auto& [event, data] : received)
    if (event == "result") results.push_back(*data.member("result")->member("message")->asString());
  // At least the start's result and the final one; results in between are allowed and not checked.
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results.front(), "Stenor live dictation recording started.");
  EXPECT_EQ(results.back(), *state->latestResult->member("message")->asString());
  // The last state event carries the receipt of the delivered dictation.
  JSONValue lastState;
  // Each state event overwrites the one before, which leaves the newest.
  for (const auto& [event, data] : received)
    if (event == "state") lastState = data;
  EXPECT_EQ(*lastState.member("status")->member("outcome")->member("id"), JSONValue(1));
  EXPECT_EQ(*lastState.member("capture")->member("latestText"), JSONValue("hello world"));
}

TEST_F(RuntimeContractTest, ASecondSubscriberResetsTheBaselineForBoth) {
  subscribe();
  pass();
  const auto before = events().size();
  pass();
  EXPECT_EQ(events().size(), before);  // nothing changed, nothing pushed
  // Only the baseline reset matters here: the snapshot is dropped and no second socket is opened,
  // so the existing client shows what a second subscription causes for those already connected.
  subscribeSnapshot();
  pass();
  events();
  std::vector<std::string> names;
  // Starts at the old count: with 4 events before, the new ones are at index 4 onwards. The
  // comparison below then fixes both their number and their order.
  for (std::size_t i = before; i < received.size(); ++i) names.push_back(received[i].first);
  EXPECT_EQ(names, (std::vector<std::string>{"audioDevices", "state", "updates"}));
}

}  // namespace
}  // namespace stenor
