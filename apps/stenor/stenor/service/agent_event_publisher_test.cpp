// The event publisher over a real hub and socket pairs, with a scripted
// runtime and an injected time: which events each change makes, their order,
// the meter's rate and the slow sample.
#include "stenor/service/agent_event_publisher.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "stenor/service/contract_test_support.h"
#include "support/json_printing.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
using contract_testing::ScriptedRuntime;

// A subscriber's end: the events it has received so far.
class Subscriber {
 public:
  // The hub takes one end of the pair and this object keeps the other. Adopting the connection
  // sends the given answer, which is the first line the subscriber reads.
  explicit Subscriber(AgentConnectionHub& hub) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_.reset(pair[1]);
    hub.adopt(foundation::UniqueFd(pair[0]), {.id = "sub", .ok = true, .result = JSONValue("snapshot")});
  }
  // The lines that arrived since the last call, decoded.
  std::vector<JSONValue> received() {
    char buffer[65536];
    // MSG_DONTWAIT ends the loop once the socket is drained, so a test can assert that nothing
    // arrived without blocking. An incomplete last line stays in pending_ for the next call.
    ssize_t n;
    while ((n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending_.append(buffer, n);
    std::vector<JSONValue> lines;
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      lines.push_back(foundation::parseJSON(pending_.substr(0, newline)));
      pending_.erase(0, newline + 1);
    }
    return lines;
  }
  // Names the newly arrived lines in order; a line without an "event" member is the answer to the
  // subscription and becomes "response". It consumes what it reads and fills data_, so call it
  // before data().
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& line : received()) {
      names.push_back(line.member("event") ? *line.member("event")->asString() : "response");
      if (line.member("data")) data_[names.back()] = *line.member("data");
    }
    return names;
  }
  // The data of the last event of that name.
  const JSONValue& data(const std::string& event) { return data_[event]; }

 private:
  foundation::UniqueFd fd_;
  std::string pending_;
  std::map<std::string, JSONValue> data_;
};

using Events = std::vector<std::string>;

class PublisherTest : public support::TempHomeTest {
 protected:
  // The providers capture the fixture, so a test changes what the publisher samples by assigning
  // to permissions or updates between ticks. The agent status provider is fixed as authorized and
  // trusted, whatever permissions holds.
  PublisherTest() {
    runtime.statusDirectory_ = tempHome.root() / "status";
    publisher = std::make_unique<AgentEventPublisher>(
        hub, AgentEventProviders{
                 .probePermissions = [this] { return permissions; },
                 .readUpdates = [this] { return updates; },
                 .microphones = &microphones,
                 .agentStatus = [] { return buildAgentStatus({.microphone = [] { return MicrophoneAuthorization::authorized; },
                                                              .accessibilityTrusted = [] { return true; }}); },
             });
  }
  // Time moves only here, so the intervals are exact and no test has to sleep.
  void tick(std::chrono::milliseconds later = 0ms) {
    now += later;
    publisher->tick(runtime, now);
  }

  // Declared before the publisher, which keeps a reference to it and is therefore destroyed first.
  // The same holds for the microphones it points to.
  AgentConnectionHub hub;
  ScriptedRuntime runtime;
  contract_testing::ScriptedMicrophones microphones = contract_testing::fallbackMicrophone();
  std::pair<std::string, bool> permissions{"authorized", true};
  JSONValue updates = JSONObject{{"phase", "idle"}};
  std::unique_ptr<AgentEventPublisher> publisher;
  AgentEventPublisher::Time now{std::chrono::seconds(1'800'000'000)};
};

TEST_F(PublisherTest, WithoutSubscribersOnlyTheLivePartialIsRefreshed) {
  runtime.captureState_ = "recording";
  tick();
  // Far less than the meter interval after the previous tick, yet still a refresh.
  tick(1ms);
  tick(1ms);
  EXPECT_EQ(runtime.partialRefreshes, 3);  // the meter time does not advance without anyone to tell
  runtime.captureState_ = "idle";
  tick(1ms);
  EXPECT_EQ(runtime.partialRefreshes, 3);
  Subscriber late(hub);
  // No tick follows the subscription, so only the hub's own answer is there.
  EXPECT_EQ(late.events(), (Events{"response"}));
}

TEST_F(PublisherTest, NewSubscriberGetsTheBaselineAndSoDoesEveryOtherAfterAReset) {
  Subscriber first(hub);
  tick();
  // The devices come before the state because the slow sample publishes them before the
  // fingerprint is compared.
  EXPECT_EQ(first.events(), (Events{"response", "audioDevices", "state", "updates"}));
  tick(10ms);
  EXPECT_TRUE(first.events().empty());

  Subscriber second(hub);
  publisher->resetBaseline();  // what the service does for a new subscriber
  tick(10ms);
  // The baseline belongs to the publisher, not to a connection, so a reset repeats it for the
  // first subscriber too.
  EXPECT_EQ(first.events(), (Events{"audioDevices", "state", "updates"}));
  EXPECT_EQ(second.events(), (Events{"response", "audioDevices", "state", "updates"}));
  const JSONValue& state = second.data("state");
  EXPECT_EQ(state.member("capture")->member("volumeBands"), nullptr);
  EXPECT_EQ(state.member("capture")->member("latestReview"), nullptr);
  EXPECT_EQ(*state.member("status")->member("agent"), JSONValue("Vantle Stenor"));
}

TEST_F(PublisherTest, StateEventsFollowTheFingerprintOnly) {
  Subscriber client(hub);
  tick();
  // Drains the baseline so that each row below sees only the events of its own change.
  client.events();
  struct Row {
    std::string name;
    std::function<void(ScriptedRuntime&)> change;
    bool publishes;
  } rows[] = {
      {"audio level", [](ScriptedRuntime& r) { r.audioLevel_ = 40; }, false},
      {"volume bands", [](ScriptedRuntime& r) { r.volumeBands_ = {0.9f}; }, false},
      {"start time", [](ScriptedRuntime& r) { r.startedAt_ = std::chrono::system_clock::now(); }, false},
      {"new receipt", [](ScriptedRuntime& r) { r.receiptId_ = 1; }, true},
      {"tray state", [](ScriptedRuntime& r) { r.trayState_ = "recoverable"; }, true},
      {"live recognition stops", [](ScriptedRuntime& r) { r.liveCapture_ = LiveCaptureView{.liveRunning = false}; }, true},
      {"bar orientation", [](ScriptedRuntime& r) { r.hudVertical_ = true; }, true},
      {"capture warning", [](ScriptedRuntime& r) { r.captureWarning_ = "30 seconds left"; }, true},
  };
  // The changes pile up on one runtime, and each is compared with the state the row before left.
  // All eight ticks together take 80 ms, so no slow sample falls among them.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change(runtime);
    tick(10ms);
    EXPECT_EQ(client.events(), row.publishes ? Events{"state"} : Events{});
  }
}

TEST_F(PublisherTest, PermissionAndMicrophoneChangesWaitForTheSlowSample) {
  Subscriber client(hub);
  tick();
  client.events();
  permissions = {"denied", false};
  microphone::saveAudioInputPreference("usb-mic", runtime.statusDirectory_);  // now a fallback warning
  // Only half of the slow interval has passed, so the fingerprint still holds the old permissions
  // and warning.
  tick(500ms);
  EXPECT_TRUE(client.events().empty());
  // Exactly 1000 ms after the first sample, which the inclusive bound counts as due.
  tick(500ms);
  EXPECT_EQ(client.events(), (Events{"audioDevices", "state"}));
  // The denied permissions reach only the fingerprint. The document is built from the fixed
  // status, the runtime and the microphones, so "blocked" does not come from the permissions
  // field.
  EXPECT_EQ(*client.data("state").member("status")->member("state"), JSONValue("blocked"));
}

TEST_F(PublisherTest, ResultsArePushedWhenANewOneIsSet) {
  Subscriber client(hub);
  tick();
  client.events();
  // The two results differ only in their message, which is enough because results are compared by
  // their whole value.
  const JSONValue a = JSONObject{{"status", "saved"}, {"message", "a"}, {"recordId", nullptr}};
  const JSONValue b = JSONObject{{"status", "saved"}, {"message", "b"}, {"recordId", nullptr}};
  struct Row {
    std::optional<JSONValue> result;
    Events expected;
  } rows[] = {{a, {"result"}}, {a, {}}, {std::nullopt, {}}, {a, {"result"}}, {b, {"result"}}, {a, {"result"}}};
  // The third row clears the result without an event, which makes the same value in the fourth row
  // publish again. The last row shows that only the latest result is remembered: a returns after b
  // and is pushed once more.
  for (const auto& row : rows) {
    runtime.latestResult_ = row.result;
    runtime.latestText_ = "text";
    runtime.sessionId_ = "s-9";
    tick(10ms);
    auto events = client.events();
    std::erase(events, "state");  // the latest text changed the fingerprint once
    EXPECT_EQ(events, row.expected);
  }
  EXPECT_EQ(client.data("result"),
            JSONValue(JSONObject{{"result", a}, {"latestText", "text"}, {"sessionId", "s-9"}, {"kind", "dictation"}}));
}

TEST_F(PublisherTest, MeterAtMostThirtyTimesASecondWhileRecording) {
  Subscriber client(hub);
  // Not recording yet, so no meter time is stored and the first recording tick below sends a meter
  // after just 1 ms.
  tick();
  client.events();
  runtime.captureState_ = "recording";
  runtime.liveCapture_ = LiveCaptureView{.liveRunning = true, .capturedFrameCount = 16000};
  runtime.audioLevel_ = 12;
  tick(1ms);
  // A single tick compares the fingerprint before it sends the meter, hence this order.
  EXPECT_EQ(client.events(), (Events{"state", "meter"}));
  // The expected text has its keys in alphabetical order, not in the order meterValue() lists
  // them.
  EXPECT_EQ(foundation::writeJSON(client.data("meter")),
            R"({"capturedFrameCount":16000,"level":12,"pipelineStage":"ready","volumeBands":[0,0,0,0,0,0,0,0,0]})");
  // 20 ms is below the interval of about 33.3 ms, and nothing in the fingerprint has changed.
  tick(20ms);
  EXPECT_TRUE(client.events().empty());
  tick(14ms);  // 34 ms after the last meter
  EXPECT_EQ(client.events(), (Events{"meter"}));
  runtime.captureState_ = "processing";
  // The interval has long passed, but a meter also needs the "recording" state, so only the state
  // change is pushed.
  tick(100ms);
  EXPECT_EQ(client.events(), (Events{"state"}));
}

}  // namespace
}  // namespace stenor
