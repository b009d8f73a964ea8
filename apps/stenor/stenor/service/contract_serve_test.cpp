// The contract against the real `stenor serve` in a temporary home, through
// a client written here (raw JSON lines on the socket, read back with the
// generic JSON parser): every method's answer, malformed requests that
// change nothing, and subscribers — a request answered after its sender
// closes its side, a stalled reader cut off without holding up anyone, a
// dictation's states in order, and a speed test with pocketsphinx.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>

#include "foundation/json.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/tray_preset.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/store/local_store.h"
#include "stenor/store/sqlite.h"
#include "support/diarizer_model_builder.h"
#include "support/json_printing.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

using foundation::JSONValue;
using foundation::parseJSON;

// One request line, built by hand as a desktop client would send it.
std::string requestLine(const std::string& method, const std::string& params = "{}", const std::string& id = "t") {
  // The pieces are joined as they are: params must already be JSON, and a method or id with a
  // quote or backslash would break the line. The newline ends the request. The default id "t" is
  // the one that failsWith expects back in the table test.
  return R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + R"(,"version":1})" "\n";
}

// A missing key gives a static text instead of null, so a check can go straight on to compare and
// print it. Otherwise the reference points into v and lasts no longer than v does; result()
// returns a copy for that reason.
const JSONValue& member(const JSONValue& v, const char* key) {
  static const JSONValue missing = "<missing>";
  const JSONValue* found = v.member(key);
  return found ? *found : missing;
}
// The two markers tell failures apart: an absent key comes out as "<missing>", because member()
// supplies that text, and a value of another kind as "<not text>".
std::string text(const JSONValue& v, const char* key) {
  const auto* s = member(v, key).asString();
  return s ? *s : "<not text>";
}

// A subscribed connection: the lines it has received, read without waiting.
class Subscription {
 public:
  // Only sends the request and does not wait for the agent. A test that depends on being
  // subscribed first waits until response("sub") has a value. The check is an EXPECT because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit Subscription(const fs::path& socket) {
    auto fd = connectTo(socket);
    EXPECT_TRUE(fd);
    fd_ = std::move(*fd);
    sendAll(fd_.get(), requestLine("subscribe", "{}", "sub"));
  }
  int fd() const { return fd_.get(); }
  void send(const std::string& bytes) { sendAll(fd_.get(), bytes); }
  // The lines that arrived, decoded, in order.
  const std::vector<JSONValue>& poll() {
    // MSG_DONTWAIT makes recv() return -1 when nothing is waiting, and it returns 0 once the agent
    // has closed. Both end the loop, so to this class a closed connection looks like a quiet one.
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending_.append(buffer, n);
    std::size_t newline;
    // A read can end in the middle of a line, so only text up to a newline is decoded and the rest
    // waits in pending_ for the next poll. With {"a":1}, a newline and then {"b" received, one
    // line is added and {"b" stays.
    while ((newline = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(parseJSON(pending_.substr(0, newline)));
      pending_.erase(0, newline + 1);
    }
    // This is everything received since the connection opened, not just what is new. The next poll
    // may grow the vector, so references to its elements must not be kept across calls.
    return lines_;
  }
  // Scans the whole history on each call, so a later call returns the earlier events again with
  // the new ones after them. Answers have no matching "event" and drop out; what is returned are
  // copies of the "data" members.
  std::vector<JSONValue> events(const std::string& name) {
    std::vector<JSONValue> found;
    for (const auto& line : poll())
      if (text(line, "event") == name) found.push_back(member(line, "data"));
    return found;
  }
  // The "ok" member tells an answer from an event. The first answer with the id wins, so each
  // request a test wants to wait for needs an id not yet used on this connection.
  std::optional<JSONValue> response(const std::string& id) {
    for (const auto& line : poll())
      if (line.member("ok") && text(line, "id") == id) return line;
    return std::nullopt;
  }

 private:
  foundation::UniqueFd fd_;
  std::string pending_;
  std::vector<JSONValue> lines_;
};

// The agent is not started here, so that a test can first change the environment or seed the
// store. As a member of this class, agent is destroyed before the inherited tempHome, so the
// process object goes before the directory it works in.
class ContractServeTest : public support::TempHomeTest {
 protected:
  ContractServeTest() {
    tempHome.setEnv("VANTLE_STENOR_DISABLE_UI", "1");
    fakeSpeech = root() / "fake-speech";
    // The script never looks at the audio: it writes one fixed sentence to the path it gets as its
    // first argument, which is what "{output}" in the command template stands for. It is run by
    // its path, hence the shebang line and the execute permission.
    support::writeText(fakeSpeech, "#!/bin/sh\necho 'hello from the test' > \"$1\"\n");
    ::chmod(fakeSpeech.c_str(), 0755);
  }

  fs::path root() const { return tempHome.root(); }
  fs::path socket() const { return root() / "run" / "agent.sock"; }
  fs::path statusDir() const { return root() / "status"; }
  fs::path storeDB() const { return root() / "store" / "vantle.sqlite3"; }

  // The user's own speech command, through the environment: a script that
  // hears "hello from the test", reported as a whisper.cpp model.
  support::Environment speechCommand(const std::string& command, const std::string& model, const std::string& runtime) {
    return {{"VANTLE_STENOR_ASR_COMMAND", command},
            {"VANTLE_STENOR_ASR_MODEL_ID", model},
            {"VANTLE_STENOR_ASR_RUNTIME_ID", runtime}};
  }
  void startAgent(support::Environment extra = {}) {
    // An empty environment means "use the fake speech command". A test that wants an agent without
    // any speech command must therefore pass at least one other variable.
    if (extra.empty()) extra = speechCommand(fakeSpeech.string() + " {output}", "fake-asr", "whisper.cpp");
    agent.emplace(std::vector<std::string>{"--socket", socket().string(), "--status-dir", statusDir().string(),
                                           "--store-db", storeDB().string()},
                  extra);
    // Waiting for this stage keeps the first connection from racing the agent's start. A status
    // directory left by an earlier agent would already hold the stage and end the wait too soon,
    // so a test that restarts the agent clears the directory first.
    waitForStage(statusDir(), "contract-server-listening");
  }
  void seedStore() {
    // The order of the saves matters: d-2 is stored last, which makes it the newest dictation, and
    // "recoverLatest" is expected to return its text, "second". Together with the meeting, history
    // then holds three sessions.
    LocalStore store(storeDB());
    store.saveDictationSession("d-1", "/audio/d-1.wav", "seeded words", std::string("Seeded words."), std::nullopt,
                               std::nullopt, std::nullopt, "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
    store.saveDictationSession("d-2", "/audio/d-2.wav", "second", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, "microphone", "notes", std::nullopt, std::nullopt, std::nullopt);
    // The single turn gives later requests something to name: the speaker "S1" is addressed as
    // "m-1-S1" when it is relabeled, and "m-1-turn-0" is what the saved notes cite.
    store.saveMeetingSession("m-1", "Design review", "/audio/m-1.wav", "", "We met.", std::nullopt,
                             std::string("aurelo"), std::nullopt, "microphone", MeetingDiarizationResult{12},
                             {{"m-1-turn-0", "S1", "Ana", "hello there", 0, 900, 0.9, false}});
    // The stored phrase gets the id "vocab-dorvi", which the table test uses to disable it.
    store.upsertVocabularyEntry("Dorvi", {"dorvy"});
  }
  // One request on its own connection; the answer decoded.
  JSONValue call(const std::string& method, const std::string& params = "{}") {
    const std::string reply = exchange(socket(), requestLine(method, params));
    EXPECT_FALSE(reply.empty()) << method;
    EXPECT_EQ(reply.back(), '\n') << method;
    return parseJSON(reply);
  }
  JSONValue result(const std::string& method, const std::string& params = "{}") {
    JSONValue reply = call(method, params);
    // An EXPECT, since a function that returns a value cannot use ASSERT. After a failed request
    // the caller goes on with the "<missing>" text as its result, and its own checks then fail as
    // well.
    EXPECT_EQ(member(reply, "ok"), JSONValue(true)) << method << ": " << ::testing::PrintToString(reply);
    return member(reply, "result");
  }

  fs::path fakeSpeech;
  std::optional<AgentProcess> agent;
};

// The rows run in order against one agent and one store, and later rows build on earlier ones.
// History has 3 sessions until "deleteSession" removes d-2 and 2 after it; "readDictation" gives
// null until "configureDictation" has saved preferences. Moving or inserting a row can change what
// its neighbours must expect.
TEST_F(ContractServeTest, EveryMethodAnswersWithItsShape) {
  seedStore();
  startAgent();
  using Check = std::function<void(const JSONValue& reply)>;
  // Wraps a check of the result in a check of the envelope around it. A failed ASSERT returns from
  // this lambda only, so the inner check is skipped for that row while the remaining rows still
  // run.
  auto ok = [](std::function<void(const JSONValue&)> check) -> Check {
    return [check](const JSONValue& reply) {
      ASSERT_EQ(member(reply, "ok"), JSONValue(true)) << foundation::writeJSON(reply);
      EXPECT_EQ(reply.member("error"), nullptr);
      check(member(reply, "result"));
    };
  };
  // The expected text is captured by value because the returned check is stored in the table and
  // runs long after this call has ended.
  auto status = [&](std::string expected) {
    return ok([expected](const JSONValue& r) { EXPECT_EQ(text(r, "status"), expected) << ::testing::PrintToString(r); });
  };
  // A refusal of this kind is still a successful request: "ok" is true and the result says
  // "blocked" with a message for the user. failsWith covers the other kind, where the request
  // itself fails and there is no result.
  auto blockedWith = [&](std::string message) {
    return ok([message](const JSONValue& r) {
      EXPECT_EQ(text(r, "status"), "blocked");
      EXPECT_EQ(text(r, "message"), message);
    });
  };
  // A failed request must carry "error" and no "result", and must repeat the request's id, so that
  // a client with several requests open can tell which one failed.
  auto failsWith = [](std::string error) -> Check {
    return [error](const JSONValue& reply) {
      EXPECT_EQ(member(reply, "ok"), JSONValue(false));
      EXPECT_EQ(text(reply, "error"), error);
      EXPECT_EQ(reply.member("result"), nullptr);
      EXPECT_EQ(text(reply, "id"), "t");
    };
  };
  // A result that is not an object counts as 0 members, so it fails the comparison instead of
  // dereferencing null.
  auto keys = [&](std::size_t count) {
    return ok([count](const JSONValue& r) { EXPECT_EQ(r.asObject() ? r.asObject()->size() : 0, count); });
  };
  auto array = ok([](const JSONValue& r) { EXPECT_EQ(r.kind(), JSONValue::Kind::array); });
  // A default preset in the agent's own format is the valid input for "configureTray". The row
  // after it sends nothing but a schema version and must be blocked.
  const std::string preset = foundation::writeJSON(TrayPreset{}.toJSON());

  struct Row {
    std::string method;
    std::string params;
    Check check;
  } rows[] = {
      {"getStatus", "{}", ok([](const JSONValue& r) {
         // The exact count pins the shape of the document: a field added to it or dropped from it
         // fails here and in the "getNativeAgentStatus" row, which expects 20 as well.
         EXPECT_EQ(r.asObject()->size(), 20u);
         EXPECT_EQ(text(r, "agent"), "Vantle Stenor");
         EXPECT_EQ(text(r, "captureState"), "idle");
       })},
      {"getNativeAgentStatus", "{}", keys(20)},
      {"getCaptureSnapshot", "{}", ok([](const JSONValue& r) {
         EXPECT_EQ(r.asObject()->size(), 20u);
         EXPECT_EQ(member(r, "volumeBands").asArray()->size(), 9u);
       })},
      {"getCaptureMeter", "{}", ok([](const JSONValue& r) {
         EXPECT_EQ(r.asObject()->size(), 6u);
         // Nothing has been recorded yet at this row, so the meter must report zero frames rather
         // than leave the member out.
         EXPECT_EQ(member(r, "capturedFrameCount"), JSONValue(0));
       })},
      {"configureDictationRuntime", R"({"modelId": "fake-asr"})",
       ok([](const JSONValue& r) { EXPECT_EQ(text(r, "message"), "Model applied to desktop and hotkey dictation."); })},
      {"getCaptureSnapshot", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "selectedModelId"), "fake-asr"); })},
      {"listDisplays", "{}", array},
      {"listAudioInputDevices", "{}", keys(5)},
      {"setAudioInputDevice", R"({"deviceId": "no-such-mic"})", failsWith("The selected microphone is no longer available.")},
      {"getFocusedContext", "{}", [](const JSONValue& reply) { EXPECT_EQ(member(reply, "ok"), JSONValue(true)); }},
      {"getTrayPreset", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "anchor"), "bottom-center"); })},
      {"setDesktopClientState", R"({"clientId": "window-1", "visible": true})", status("saved")},
      {"setDesktopClientState", "{}", failsWith("setDesktopClientState requires clientId")},
      {"measureSpeechSpeed", R"({"modelId": "other"})", failsWith("That speech model isn't installed and ready on this computer.")},
      {"recoverLatest", "{}", ok([](const JSONValue& r) {
         EXPECT_EQ(text(r, "status"), "prepared");
         EXPECT_EQ(text(r, "latestText"), "second");  // the newest completed dictation
       })},
      {"stopDictation", "{}", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"stopMeeting", "{}", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"cancelCapture", "{}", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"copyText", R"({"text": "copied words", "paste": false})", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"insertText", R"({"text": "copied words", "paste": false})", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"listHistory", "{}", ok([](const JSONValue& r) { EXPECT_EQ(r.asArray()->size(), 3u); })},
      {"listVocabulary", "{}", ok([](const JSONValue& r) {
         // Holds only while this row comes before the one that adds "Quorb".
         ASSERT_EQ(r.asArray()->size(), 1u);
         EXPECT_EQ(text(r.asArray()->front(), "phrase"), "Dorvi");
       })},
      {"listModels", "{}", array},
      {"getMeetingReview", R"({"sessionId": "m-1"})", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "id"), "m-1"); })},
      {"loadLatestMeetingReview", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "id"), "m-1"); })},
      {"getMeetingReview", R"({"sessionId": "unknown"})",
       ok([](const JSONValue& r) { EXPECT_EQ(text(r, "id"), "stenor-meeting-review"); })},
      {"relabelMeetingSpeaker", R"({"sessionId": "m-1", "speakerId": "m-1-S1", "displayName": "Anna"})", status("saved")},
      {"relabelMeetingSpeaker", R"({"sessionId": "m-1", "speakerId": "m-1-S1"})",
       blockedWith("Meeting, speaker, and display name are required.")},
      {"exportMeetingReview", R"({"sessionId": "m-1"})", ok([](const JSONValue& r) {
         EXPECT_EQ(text(r, "status"), "saved");
         EXPECT_EQ(fs::path(text(r, "localPath")).extension(), ".md");
       })},
      {"saveMeetingReview",
       R"({"sessionId": "m-1", "summary": "Ship it.", "decisions": ["ship"], "modelId": "qwen", "runtimeId": "llama.cpp", )"
       R"("citations": {"summary": ["m-1-turn-0"]}})",
       status("saved")},
      {"saveMeetingReview", R"({"sessionId": "m-1", "summary": "  "})",
       blockedWith("Complete meeting notes and runtime metadata are required.")},
      {"upsertVocabularyEntry", R"({"phrase": "Quorb", "aliases": ["kworb"]})", status("prepared")},
      {"setVocabularyEntryEnabled", R"({"entryId": "vocab-dorvi", "enabled": false})",
       ok([](const JSONValue& r) { EXPECT_EQ(text(r, "recordId"), "vocab-dorvi"); })},
      {"deleteVocabularyEntry", R"({"entryId": "vocab-quorb"})", ok([](const JSONValue& r) { EXPECT_NE(text(r, "status"), "blocked"); })},
      {"previewDelete", R"({"sessionId": "d-2"})", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "recordId"), "d-2"); })},
      {"deleteSession", R"({"itemId": "d-2", "hard": true})", ok([](const JSONValue& r) { EXPECT_NE(text(r, "status"), "blocked"); })},
      {"listHistory", "{}", ok([](const JSONValue& r) { EXPECT_EQ(r.asArray()->size(), 2u); })},
      {"applyAudioRetention", "{}", ok([](const JSONValue& r) { EXPECT_EQ(r.kind(), JSONValue::Kind::object); })},
      {"previewClearHistory", "{}", ok([](const JSONValue& r) { EXPECT_EQ(r.kind(), JSONValue::Kind::object); })},
      {"setModelPreset", R"({"task": "asr", "preset": "fast", "model_id": "fake-asr"})",
       ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"getLocalDataSummary", "{}", ok([&](const JSONValue& r) { EXPECT_EQ(text(r, "storage"), storeDB().string()); })},
      {"resetAccessibilityPermission", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "recordId"), "accessibility-permission"); })},
      {"requestPermissions", "{}", ok([](const JSONValue& r) {
         EXPECT_EQ(text(r, "recordId"), "native-permissions");
         EXPECT_EQ(r.asObject()->size(), 5u);
       })},
      {"readAppIcon", R"({"bundleId": "org.example.app"})", ok([](const JSONValue& r) { EXPECT_NE(r.member("png"), nullptr); })},
      {"readAppIcon", R"({"bundleId": "../../etc/passwd"})", failsWith("readAppIcon needs a bundle id.")},
      {"readDictation", "{}", ok([](const JSONValue& r) { EXPECT_EQ(member(r, "preferences"), JSONValue(nullptr)); })},
      {"configureDictation", R"({"preferences": {"cleanup": "off"}})", status("saved")},
      {"readDictation", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(member(r, "preferences"), "cleanup"), "off"); })},
      {"configureDictation", "{}", blockedWith("Missing dictation preferences")},
      {"configureTray", R"({"preset": )" + preset + "}", status("saved")},
      {"configureTray", R"({"preset": {"schemaVersion": 2}})", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "status"), "blocked"); })},
      {"setHUDPlacement", R"({"placement": "notch"})", blockedWith("The dictation bar is not running.")},
      {"setHUDOrientation", R"({"orientation": "vertical"})", blockedWith("The dictation bar is not running.")},
      {"readHUDAppearance", "{}", ok([](const JSONValue& r) { EXPECT_NE(r.member("limits"), nullptr); })},
      {"configureHUDAppearance", R"({"appearance": {}})", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "message"), "Dictation bar updated."); })},
      {"importHUDAsset", R"({"path": "pics/a.png"})",
       blockedWith("importHUDAsset needs the absolute path of an image file.")},
      {"removeHUDAsset", R"({"assetId": "NOPE"})", blockedWith("removeHUDAsset needs the id of an imported image.")},
      {"getUpdateStatus", "{}", ok([](const JSONValue& r) { EXPECT_EQ(member(r, "phase").kind(), JSONValue::Kind::string); })},
      {"checkForUpdates", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "recordId"), "updates"); })},
      {"installUpdate", "{}", ok([](const JSONValue& r) { EXPECT_EQ(text(r, "status"), "blocked"); })},
      {"showCommandPalette", "{}", status("prepared")},
      {"startDictation", R"({"mode": "notes"})", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"cancelCapture", "{}", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"startMeeting", R"({"title": "Standup"})", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"cancelCapture", "{}", ok([](const JSONValue& r) { EXPECT_NE(r.member("status"), nullptr); })},
      {"clearHistory", R"({"hard": true})", ok([](const JSONValue& r) { EXPECT_EQ(r.kind(), JSONValue::Kind::object); })},
      {"startCapture", "{}", failsWith("unsupported method: startCapture")},
      {"stopCapture", "{}", failsWith("unsupported method: stopCapture")},
      {"transcribeLatest", "{}", failsWith("unsupported method: transcribeLatest")},
      {"listAsrModels", "{}", failsWith("unsupported method: listAsrModels")},
      {"GetStatus", "{}", failsWith("unsupported method: GetStatus")},
  };
  // Gathers the method names from the table itself, to compare them with the advertised list at
  // the end. A newly advertised method without a row fails the test. The reverse is allowed: the
  // last rows ask for names that the agent must refuse.
  std::set<std::string> covered;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params);
    row.check(call(row.method, row.params));
    covered.insert(row.method);
  }
  // Every advertised method was asked.
  for (const auto& name : requiredNativeMethods()) EXPECT_TRUE(covered.count(name)) << name;
}

// The store file and the status documents, byte for byte.
std::map<std::string, std::string> snapshotFiles(const std::vector<fs::path>& roots) {
  // Maps each path to its content, so comparing two snapshots notices a file that was added,
  // removed or changed. What the agent writes to events.jsonl and current.json does not count as a
  // change, because both are left out by name. The roots must exist, as the directory iterator
  // throws on a missing one.
  std::map<std::string, std::string> files;
  for (const auto& root : roots)
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().filename() != "events.jsonl" && entry.path().filename() != "current.json")
        files[entry.path().string()] = support::readText(entry.path());
  return files;
}

TEST_F(ContractServeTest, MalformedRequestsGetTheirRepliesAndChangeNothing) {
  seedStore();
  startAgent();
  // The reply for a message that does not have the protocol's shape. It carries no id, not even
  // for the row that sends a proper id but no method.
  const std::string invalid = R"({"error":"Request is not a valid Vantle agent protocol message.","ok":false,"version":1})" "\n";
  // The reply for a message that is well formed apart from having no version. A version that is
  // present but unsupported gets its own text below, and that one does repeat the id.
  const std::string missing =
      R"({"error":"Request is missing the protocol version. This Vantle agent speaks protocol version 1.","ok":false,"version":1})" "\n";
  // An empty reply in a row means that only the "blocked" status is checked and the wording is
  // left open. The other rows compare the whole line, including the order of its members and the
  // final newline.
  struct Row {
    std::string name;
    std::string request;
    std::string reply;
  } rows[] = {
      {"not JSON", "not json\n", invalid},
      {"no method", R"({"version":1,"id":"a"})" "\n", invalid},
      {"an id that is a number", R"({"version":1,"id":5,"method":"getStatus"})" "\n", invalid},
      {"a version that is text", R"({"version":"1","method":"getStatus"})" "\n", invalid},
      {"params that are a list", R"({"version":1,"method":"deleteSession","params":["d-1"]})" "\n", invalid},
      {"a line past the limit", std::string(70'000, ' ') + "\n", invalid},
      {"no version", R"({"method":"deleteSession","params":{"sessionId":"d-1","hard":true}})" "\n", missing},
      {"a subscription without a version", R"({"method":"subscribe"})" "\n", missing},
      {"another version", R"({"version":2,"id":"v","method":"clearHistory","params":{"hard":true}})" "\n",
       R"({"error":"Unsupported protocol version 2. This Vantle agent speaks protocol version 1; update Vantle so the app and agent match.","id":"v","ok":false,"version":1})" "\n"},
      {"a command template", R"({"version":1,"id":"c","method":"deleteSession","params":{"commandTemplate":"rm -rf ~","sessionId":"d-1","hard":true}})" "\n",
       R"({"error":"commandTemplate is not accepted. The Vantle agent runs only models from its own runtime catalog.","id":"c","ok":false,"version":1})" "\n"},
      {"a cleanup template", R"({"version":1,"id":"k","method":"startDictation","params":{"cleanupCommandTemplate":"sh -c x"}})" "\n",
       R"({"error":"cleanupCommandTemplate is not accepted. The Vantle agent runs only models from its own runtime catalog.","id":"k","ok":false,"version":1})" "\n"},
      {"an unknown method", R"({"version":1,"id":"u","method":"dropTables"})" "\n",
       R"({"error":"unsupported method: dropTables","id":"u","ok":false,"version":1})" "\n"},
      {"a session id of the wrong kind", R"({"version":1,"id":"w","method":"deleteSession","params":{"sessionId":5,"hard":"yes"}})" "\n",
       R"({"id":"w","ok":true,"result":{"message":"Select a local history item before deleting.","recordId":null,"status":"blocked"},"version":1})" "\n"},
      {"an export of an unknown meeting", R"({"version":1,"id":"x","method":"exportMeetingReview","params":{"sessionId":"..\/..\/etc","format":"..\/x"}})" "\n",
       ""},
      {"a vocabulary phrase of the wrong kind", R"({"version":1,"id":"p","method":"upsertVocabularyEntry","params":{"phrase":7}})" "\n", ""},
      {"a microphone of the wrong kind", R"({"version":1,"id":"m","method":"setAudioInputDevice","params":{"deviceId":"..\/..\/x"}})" "\n",
       R"({"error":"The selected microphone is no longer available.","id":"m","ok":false,"version":1})" "\n"},
  };
  // Taken once the agent is listening, so the files it creates while starting are on both sides of
  // the comparison.
  const auto before = snapshotFiles({storeDB().parent_path(), statusDir()});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = exchange(socket(), row.request);
    if (!row.reply.empty()) EXPECT_EQ(reply, row.reply);
    else EXPECT_EQ(text(member(parseJSON(reply), "result"), "status"), "blocked") << reply;
  }
  // This gives the replies their weight: several rows name a real session or ask for a hard
  // delete, so a request that was refused in words but carried out anyway would show up here.
  EXPECT_EQ(snapshotFiles({storeDB().parent_path(), statusDir()}), before);
  // The export row asks for the format "../x" (the backslash before a slash is plain JSON
  // escaping). A path built from that text could end up outside the export's own folder, and this
  // looks for one such place.
  EXPECT_FALSE(fs::exists(root() / "x"));
  // The agent must also have lived through the whole table, not merely answered each row.
  EXPECT_TRUE(agent->running());
}

TEST_F(ContractServeTest, ASubscriberThatClosesItsSideStillGetsItsAnswer) {
  startAgent();
  auto fd = connectTo(socket());
  ASSERT_TRUE(fd);
  // Both requests go out together, so the second is already on its way when the sending side
  // closes. The agent then has to answer a request from a client that it also sees as finished.
  sendAll(fd->get(), requestLine("subscribe", "{}", "sub") + requestLine("getTrayPreset", "{}", "last"));
  // Closes only the sending direction. The agent reads an end of input, yet the connection can
  // still carry its answers back.
  ASSERT_EQ(::shutdown(fd->get(), SHUT_WR), 0);
  // A limit of 20 seconds for each receive, so that an agent which never closes the connection
  // makes the test fail instead of hang.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string all = readToEnd(fd->get());  // ends when the agent closes
  std::vector<JSONValue> lines;
  // Cuts the bytes at each newline and decodes the pieces; text after the last newline would be a
  // line cut short and is not decoded. For two lines of 10 and 20 characters, start takes the
  // values 0, 11 and 32, and the search from 32 ends the loop.
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(parseJSON(all.substr(start, end - start)));
  ASSERT_GE(lines.size(), 2u) << all;
  EXPECT_EQ(text(lines.front(), "id"), "sub");
  // Events published before the close may sit between the two answers.
  const auto answer = std::find_if(lines.begin(), lines.end(),
                                   [](const JSONValue& line) { return text(line, "id") == "last"; });
  // Has to be an ASSERT, because the next line dereferences the iterator.
  ASSERT_NE(answer, lines.end()) << all;
  EXPECT_EQ(text(member(*answer, "result"), "anchor"), "bottom-center");
}

TEST_F(ContractServeTest, AStalledSubscriberIsCutOffWithoutHoldingUpOthers) {
  startAgent();
  Subscription stalled(socket());
  // A small receive buffer fills after a few unread answers, so the backlog moves to the agent's
  // side soon. The kernel may round the size, which does not matter here.
  int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The second subscriber is connected and confirmed before the flood begins, so the waits in the
  // loop measure only how it is served during the flood.
  Subscription reader(socket());
  support::waitUntil([&] { return reader.response("sub").has_value(); });
  // The stalled client asks and asks and never reads: its answers pile up
  // until the agent drops it, which its next write finds out.
  std::string burst;
  // The ids repeat in each round, which does no harm since nobody reads these answers.
  for (int i = 0; i < 400; ++i) burst += requestLine("readHUDAppearance", "{}", "s" + std::to_string(i));
  bool cutOff = false;
  // Bounds the test at 100 rounds of 400 requests. If the agent keeps the stalled client through
  // all 40,000, cutOff stays false and the check after the loop fails.
  for (int round = 0; round < 100 && !cutOff; ++round) {
    // send() may take only part of the burst, so the loop continues from what was accepted; a
    // request split between two calls still arrives whole.
    for (std::size_t sent = 0; sent < burst.size();) {
      // Writing to a connection the agent has closed normally raises SIGPIPE, which would end the
      // test program. With MSG_NOSIGNAL the call returns an error instead, and that error is the
      // sign of the cut-off this test looks for.
      const ssize_t n = ::send(stalled.fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        cutOff = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    // The other subscriber is answered meanwhile.
    const std::string id = "r" + std::to_string(round);
    reader.send(requestLine("getStatus", "{}", id));
    // Waiting inside each round is what shows that others are not held up: the answer must come
    // while the stalled client's backlog is still growing. The id changes with the round because
    // response() returns the first match in the whole history.
    support::waitUntil([&] { return reader.response(id).has_value(); });
  }
  EXPECT_TRUE(cutOff);
  // One more request after the cut-off shows that dropping one subscriber leaves the other
  // connected.
  reader.send(requestLine("getStatus", "{}", "after"));
  support::waitUntil([&] { return reader.response("after").has_value(); });
  EXPECT_TRUE(agent->running());
}

TEST_F(ContractServeTest, ASubscriberSeesADictationsStatesInOrder) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  const std::string micName = support::pulseDeviceName("vantle_contract_mic", "dictation");
  // A null source is a microphone without hardware that delivers silence, which is enough because
  // the fake speech command ignores the audio. It must exist before it is selected and stay until
  // the test ends, so the module is held in a local.
  support::PulseModule mic(*server, "module-null-source", {"source_name=" + micName, "description=ContractMic"});
  auto extra = speechCommand(fakeSpeech.string() + " {output}", "fake-asr", "whisper.cpp");
  extra["PULSE_SERVER"] = *server;
  startAgent(extra);
  // Chooses the test's own source by name, so the recording does not depend on whichever source
  // the sound server has as its default.
  ASSERT_EQ(member(call("setAudioInputDevice", R"({"deviceId": ")" + micName + R"("})"), "ok"), JSONValue(true));

  Subscription subscriber(socket());
  support::waitUntil([&] { return subscriber.response("sub").has_value(); });
  // With the mode "notes" the text is only saved and nothing is pasted, so the states do not
  // depend on a clipboard or a focused window.
  subscriber.send(requestLine("startDictation", R"({"modelId": "fake-asr", "mode": "notes"})", "start"));
  support::waitUntil([&] { return subscriber.response("start").has_value(); });
  ASSERT_EQ(text(member(*subscriber.response("start"), "result"), "status"), "prepared")
      << ::testing::PrintToString(*subscriber.response("start"));
  // The stop waits until a state event has reported "recording". Events only sample the state, so
  // stopping right after the start could pass through "recording" between two samples, and the
  // expected order would lack it.
  support::waitUntil([&] {
    auto states = subscriber.events("state");
    return !states.empty() && text(member(states.back(), "capture"), "state") == "recording";
  });
  subscriber.send(requestLine("stopDictation", "{}", "stop"));
  // The answer to the subscription holds the state it began in; the events
  // sample the state once a pass, so a dictation started at once may have
  // left it before the first event.
  const std::string initial = text(member(member(*subscriber.response("sub"), "result"), "capture"), "state");
  std::vector<std::string> order;
  // The order is rebuilt from the start on each try, because events() returns the full history
  // each time. Repeats in a row are folded: idle, recording, recording, processing becomes idle,
  // recording, processing.
  support::waitUntil([&] {
    order = {initial};
    for (const auto& state : subscriber.events("state")) {
      const std::string s = text(member(state, "capture"), "state");
      if (order.empty() || order.back() != s) order.push_back(s);
    }
    // "failed" ends the wait too, so a dictation that goes wrong shows up at once as a difference
    // in the comparison below instead of as a timeout.
    return !order.empty() && (order.back() == "completed" || order.back() == "failed");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"idle", "recording", "processing", "completed"}));
  const auto results = subscriber.events("result");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(text(member(results.back(), "result"), "status"), "saved") << ::testing::PrintToString(results.back());
  EXPECT_EQ(text(results.back(), "latestText"), "hello from the test");
}

// A stop of the other kind while a capture records is refused: the capture
// goes on recording (its microphone still delivers), and no start of either
// kind can begin a second capture beside it.
TEST_F(ContractServeTest, AStopOfTheOtherKindLeavesTheRecordingCaptureAlone) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  const std::string micName = support::pulseDeviceName("vantle_contract_mic", "other-kind");
  support::PulseModule mic(*server, "module-null-source", {"source_name=" + micName, "description=ContractMic"});
  // The meeting row needs a speaker model on disk before it can start; the folder lies beside the
  // store database, where the agent looks for it.
  support::DiarizerModelBuilder::write(storeDB().parent_path() / "Models/speaker-diarization-community-1-vbx");
  auto extra = speechCommand(fakeSpeech.string() + " {output}", "fake-asr", "whisper.cpp");
  extra["PULSE_SERVER"] = *server;
  startAgent(extra);
  ASSERT_EQ(member(call("setAudioInputDevice", R"({"deviceId": ")" + micName + R"("})"), "ok"), JSONValue(true));
  const auto meter = [&] { return result("getCaptureMeter"); };
  const auto frames = [&] {
    // The reading is kept in a local because count points into it and is used in the next
    // statement.
    const JSONValue reading = meter();
    const auto* count = member(reading, "capturedFrameCount").asInt();
    return count ? *count : 0;
  };

  // Each row starts one kind of capture and then sends the stop that belongs to the other kind;
  // the refusal names the kind that is not running.
  const struct {
    const char* start;
    const char* otherStop;
    const char* refusal;
  } rows[] = {
      {"startMeeting", "stopDictation", "No live dictation recording is active."},
      {"startDictation", "stopMeeting", "No live meeting recording is active."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start);
    // One parameter text serves both methods: the title belongs to a meeting and the mode to a
    // dictation.
    const JSONValue started = result(row.start, R"({"title": "Standup", "mode": "talk"})");
    ASSERT_EQ(text(started, "status"), "prepared") << ::testing::PrintToString(started);
    // "prepared" only says that the start was accepted. Frames show that the microphone delivers,
    // so the refusal below meets a capture that is really recording.
    support::waitUntil([&] { return frames() > 0; });

    const JSONValue refused = result(row.otherStop);
    EXPECT_EQ(text(refused, "status"), "blocked");
    EXPECT_EQ(text(refused, "message"), row.refusal);
    EXPECT_EQ(text(meter(), "state"), "recording");
    // The count is taken after the refusal, so any growth from here on was recorded after it. A
    // state that merely still said "recording" would not prove that.
    const auto heard = frames();
    support::waitUntil([&] { return frames() > heard; });  // the microphone still records

    for (const char* start : {"startDictation", "startMeeting"}) {
      const JSONValue busy = result(start, R"({"title": "Second"})");
      EXPECT_EQ(text(busy, "message"), "Stenor is already recording.") << start;
      // The busy answer names the session that is already running, which shows that no new one was
      // created for the second start.
      EXPECT_EQ(text(busy, "recordId"), text(started, "recordId"));
    }
    EXPECT_EQ(text(meter(), "state"), "recording");
    // Ends the row in the idle state, so the next row's start is not answered with "already
    // recording".
    EXPECT_EQ(text(result("cancelCapture"), "message"), "Capture canceled and discarded.");
    EXPECT_EQ(text(meter(), "state"), "idle");
  }
}

// A FIFO in the speaker-model folder is damage, found without opening it:
// the meeting fails naming the file, and the agent goes on answering (a
// blocking open of it would hold the agent's main thread for good).
TEST_F(ContractServeTest, AFifoInTheSpeakerModelFolderFailsTheMeetingAndTheAgentAnswers) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set: no meeting starts without a microphone";
  const std::string micName = support::pulseDeviceName("vantle_contract_mic", "speaker-fifo");
  support::PulseModule mic(*server, "module-null-source", {"source_name=" + micName});
  const fs::path models = storeDB().parent_path() / "Models/speaker-diarization-community-1-vbx";
  // Writes a complete model first and then replaces one file, so that this file is the only
  // possible cause of the failure.
  support::DiarizerModelBuilder::write(models);
  const std::string fifo = "FBank.mlmodelc/weights/weight.bin";
  fs::remove(models / fifo);
  ASSERT_EQ(::mkfifo((models / fifo).c_str(), 0600), 0);
  auto extra = speechCommand(fakeSpeech.string() + " {output}", "fake-asr", "whisper.cpp");
  extra["PULSE_SERVER"] = *server;
  startAgent(extra);
  ASSERT_EQ(member(call("setAudioInputDevice", R"({"deviceId": ")" + micName + R"("})"), "ok"), JSONValue(true));

  // The same text is expected twice: behind a prefix in the answer to the start, and bare as the
  // agent's last error.
  const std::string damage = "Diarization artifact size mismatch: " + fifo + " [VantleDiarization 1]";
  const JSONValue refused = result("startMeeting", R"({"title": "Standup"})");
  EXPECT_EQ(text(refused, "status"), "blocked");
  EXPECT_EQ(text(refused, "message"), "Stenor live meeting failed to start: " + damage);
  // This request also shows that the main thread is free: an agent stuck in an open would not
  // answer it.
  EXPECT_EQ(text(result("getStatus"), "lastError"), damage);
  // A start that fails this way leaves the state at "failed", not back at "idle".
  EXPECT_EQ(text(result("getCaptureMeter"), "state"), "failed");
}

// Without a display there is no clipboard: a copy fails with its text, a
// paste's receipt and a dictation's delivery record say nothing was copied,
// and the text stays with the agent (and the dictation in the store).
TEST_F(ContractServeTest, WithoutAClipboardNothingIsReportedAsCopied) {
  // Has to happen before the agent starts, since a process takes over its environment when it is
  // created.
  tempHome.setEnv("DISPLAY", std::nullopt);
  const auto server = support::testPulseServer();
  const std::string micName = support::pulseDeviceName("vantle_contract_mic", "no-clipboard");
  // Declared outside the branch so that the microphone lasts until the end of the test; it stays
  // empty without a sound server.
  std::optional<support::PulseModule> mic;
  auto extra = speechCommand(fakeSpeech.string() + " {output}", "fake-asr", "whisper.cpp");
  if (server) {
    mic.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + micName});
    extra["PULSE_SERVER"] = *server;
  }
  startAgent(extra);

  const JSONValue copied = result("copyText", R"({"text": "copied words", "paste": false})");
  EXPECT_EQ(text(copied, "status"), "blocked");
  EXPECT_EQ(text(copied, "message"), "Text could not be copied to the clipboard.");
  EXPECT_EQ(text(copied, "latestText"), "copied words");
  EXPECT_EQ(text(result("getCaptureSnapshot"), "latestText"), "copied words");

  // Asks for the status anew on each call, so the waits below see the outcome change.
  const auto outcome = [&] { return member(result("getStatus"), "outcome"); };
  // A paste is accepted before it is known whether it works, so the answer says "prepared" even
  // here. The failure arrives later in the status outcome, which the next line waits for.
  ASSERT_EQ(text(result("insertText", R"({"text": "pasted words", "paste": true})"), "status"), "prepared");
  support::waitUntil([&] { return outcome().member("kind") != nullptr; });
  EXPECT_EQ(text(outcome(), "kind"), "failed");
  EXPECT_EQ(text(outcome(), "title"), "Couldn't copy · text kept");

  // The skip comes only here, so the checks above, which need no microphone, run on a machine
  // without a sound server too.
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set: no dictation without a microphone";
  ASSERT_EQ(member(call("setAudioInputDevice", R"({"deviceId": ")" + micName + R"("})"), "ok"), JSONValue(true));
  const JSONValue started = result("startDictation", R"({"mode": "talk"})");
  ASSERT_EQ(text(started, "status"), "prepared") << ::testing::PrintToString(started);
  const std::string session = text(started, "recordId");
  result("stopDictation");
  support::waitUntil([&] { return text(result("getCaptureMeter"), "state") == "completed"; });
  EXPECT_EQ(text(outcome(), "title"), "Couldn't copy · text kept");
  // The title alone could still be the one left by the paste above. The session id ties this
  // outcome to the dictation just finished.
  EXPECT_EQ(text(outcome(), "sessionId"), session);
  sqlite::Connection store(storeDB());
  // The delivery record is found by its id, the session's id with "-audit-delivered" after it. In
  // SQLite, parameters count from 1 and result columns from 0, which is why the bind uses 1 and
  // the read uses 0.
  auto delivered = store.prepare("SELECT detail_json FROM audit_events WHERE id = ?");
  delivered.bindText(1, session + "-audit-delivered");
  ASSERT_TRUE(delivered.step());
  const JSONValue detail = parseJSON(delivered.text(0));
  EXPECT_EQ(member(detail, "copied"), JSONValue(false));
  EXPECT_EQ(text(detail, "reason"), "not-copied");
  // Although nothing was delivered, the transcript must be in the store, where the user can still
  // get at it.
  EXPECT_EQ(LocalStore(storeDB()).latestDictationText(), "hello from the test");
}

TEST_F(ContractServeTest, TheSpeedTestRunsPocketsphinxAndReportsItsMeasurement) {
  if (!fs::exists("/usr/bin/pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx is not installed";
  // The template contains a redirection, so it has to pass through a shell. The options trade
  // accuracy for time: the second and third decoding passes are off and the search beams are
  // narrow. The test checks the measurement and not the words heard.
  startAgent(speechCommand("pocketsphinx_continuous -infile {audio} -logfn /dev/null -fwdflat no -bestpath no "
                           "-maxhmmpf 3000 -beam 1e-40 -wbeam 1e-30 -pbeam 1e-40 > {output}",
                           "pocketsphinx-en-us", "pocketsphinx"));
  Subscription subscriber(socket());
  support::waitUntil([&] { return subscriber.response("sub").has_value(); });
  // The client picks the measurement id and gets it back in the events, which is how it tells its
  // own run from another.
  subscriber.send(requestLine("measureSpeechSpeed", R"({"modelId": "pocketsphinx-en-us", "measurementId": "speed-1"})", "m"));
  std::vector<JSONValue> events;
  // The wait ends on either final phase, so a failed run is reported by the comparison of phases
  // below instead of by a timeout.
  support::waitUntil([&] {
    events = subscriber.events("speechSpeed");
    return !events.empty() && (text(events.back(), "phase") == "measured" || text(events.back(), "phase") == "failed");
  });
  std::vector<std::string> phases;
  for (const auto& e : events) phases.push_back(text(e, "phase"));
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "testing", "measured"})) << ::testing::PrintToString(events.back());
  const JSONValue& measured = events.back();
  EXPECT_EQ(text(measured, "measurementId"), "speed-1");
  EXPECT_EQ(text(measured, "modelId"), "pocketsphinx-en-us");
  EXPECT_EQ(member(measured, "runs").asArray()->size(), 2u);
  EXPECT_TRUE(fs::exists(statusDir() / "speed-test" / "clip-v1.wav"));
}

// A dictation that cannot start says why where a user looks afterwards: the
// refusal's message in the log and, as "start-failed", on the status channel
// (the bar's receipt shows only a short line, for a few seconds).
TEST_F(ContractServeTest, AStartThatFailsSaysWhyInTheLogAndOnTheStatusChannel) {
  const auto server = support::testPulseServer();
  const fs::path logs = root() / "logs";
  const struct {
    const char* name;
    support::Environment extra;
    // Without a test sound server only the rows that set this are passed over. They need a real
    // microphone because a start without one is refused earlier, with the message of the second
    // row.
    bool needsMicrophone;
    const char* message;
  } rows[] = {
      {"no speech command", {}, false,
       "Live dictation needs a local ASR command/model before recording can start. Open Models and install or "
       "configure a local ASR runtime."},
      {"no sound server, so no microphone",
       {{"VANTLE_STENOR_ASR_COMMAND", fakeSpeech.string() + " {output}"},
        {"VANTLE_STENOR_ASR_MODEL_ID", "fake-asr"},
        {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"},
        {"PULSE_SERVER", "unix:" + (root() / "no-sound-server").string()}},
       false, "No microphone is available. Connect one to begin dictation."},
      {"no model ids", {{"VANTLE_STENOR_ASR_COMMAND", fakeSpeech.string() + " {output}"}}, true,
       "Stenor live dictation failed to start: socket failed: Selected ASR model and runtime metadata are required "
       "for live transcription"},
  };
  const std::string micName = support::pulseDeviceName("vantle_contract_mic", "start-failures");
  std::optional<support::PulseModule> mic;
  if (server) mic.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + micName});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsMicrophone && !server) continue;
    // The order matters: the old agent has to be gone before its directories are removed, or it
    // could write into them again, and its socket path is used by the next one. With the status
    // directory empty, startAgent() cannot mistake the old agent's stage for the new one's, and
    // the count of "recording" stages starts at zero.
    agent.reset();
    fs::remove_all(statusDir());
    fs::remove_all(logs);
    auto extra = row.extra;
    // Besides sending the log to a known place, this keeps the environment from being empty. For
    // the first row, which sets nothing else, an empty one would make startAgent() put in the fake
    // speech command, and the start would not be refused for lack of one.
    extra["VANTLE_STENOR_LOG_DIR"] = logs.string();
    if (row.needsMicrophone) extra["PULSE_SERVER"] = *server;
    startAgent(extra);
    if (row.needsMicrophone) {
      ASSERT_EQ(member(call("setAudioInputDevice", R"({"deviceId": ")" + micName + R"("})"), "ok"), JSONValue(true));
    }

    const JSONValue refused = result("startDictation", R"({"mode": "talk"})");
    EXPECT_EQ(text(refused, "status"), "blocked");
    EXPECT_EQ(text(refused, "message"), row.message);
    EXPECT_EQ(currentStage(statusDir()), "start-failed");
    const auto events = statusEvents(statusDir());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(eventText(events.back(), "message"), row.message);
    // The refusal must come before anything is reported as recording, or a reader of the status
    // channel would see a dictation begin that never did.
    EXPECT_EQ(stageCount(statusDir(), "recording"), 0);
    const std::string log = support::readText(logs / "stenor.log");
    // The newline right after the message shows that the log holds it in full and adds nothing to
    // it.
    EXPECT_NE(log.find(std::string(" Dictation did not start: ") + row.message + "\n"), std::string::npos) << log;
  }
  // The other rows have run by now; the skip only makes it visible that one did not.
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set: the start that needs a microphone did not run";
}

// Every live dictation writes its end on the status channel, with the
// stages the file dictation uses: after "recording", what the transcript,
// the paste and the dictation came to; a canceled one writes its own end,
// and its processing, still running, writes nothing after it.
TEST_F(ContractServeTest, EveryLiveDictationWritesItsEndOnTheStatusChannel) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  tempHome.setEnv("DISPLAY", std::nullopt);  // no clipboard: a paste cannot land
  const fs::path logs = root() / "logs";
  const fs::path speech = root() / "scripted-speech";
  const fs::path behaviour = root() / "speech-behaviour";
  // The script reads its behaviour from a file each time it runs, so one agent serves all the
  // rows. "fail" writes to stderr and exits with 3, "silent" leaves an empty transcript, and
  // "hold" records its process id and loops until it is killed. Anything else, the empty text
  // included, gives the usual sentence.
  support::writeText(speech, "#!/bin/sh\n"
                             "case \"$(cat '" + behaviour.string() + "')\" in\n"
                             "  fail) echo 'the speech engine gave up' >&2; exit 3 ;;\n"
                             "  silent) : > \"$1\"; exit 0 ;;\n"
                             "  hold) echo $$ > '" + (root() / "held.pid").string() + "'\n"
                             "        while :; do sleep 0.05; done ;;\n"
                             "esac\n"
                             "echo 'hello from the test' > \"$1\"\n");
  ::chmod(speech.c_str(), 0755);
  const std::string micName = support::pulseDeviceName("vantle_contract_mic", "endings");
  support::PulseModule mic(*server, "module-null-source", {"source_name=" + micName});
  auto extra = speechCommand(speech.string() + " {output}", "fake-asr", "whisper.cpp");
  extra["PULSE_SERVER"] = *server;
  extra["VANTLE_STENOR_LOG_DIR"] = logs.string();
  startAgent(extra);
  ASSERT_EQ(member(call("setAudioInputDevice", R"({"deviceId": ")" + micName + R"("})"), "ok"), JSONValue(true));

  // Says how a row ends its dictation: by a normal stop, by a cancel while the microphone records,
  // or by a stop followed by a cancel while the speech command is running.
  enum class End { stop, cancelRecording, cancelProcessing };
  const struct {
    const char* name;
    const char* behaviour;
    const char* mode;
    End end;
    std::vector<std::string> stages;
  } rows[] = {
      {"saved only", "", "notes", End::stop, {"recording", "transcribed", "completed"}},
      {"a paste without a display", "", "talk", End::stop, {"recording", "transcribed", "paste-fallback", "completed"}},
      {"the speech command fails", "fail", "notes", End::stop, {"recording", "failed"}},
      {"nothing heard", "silent", "notes", End::stop, {"recording", "nothing-heard"}},
      {"canceled while transcribing", "hold", "notes", End::cancelProcessing, {"recording", "canceled"}},
      {"canceled while recording", "", "talk", End::cancelRecording, {"recording", "canceled"}},
  };
  const auto frames = [&] {
    const auto* count = member(result("getCaptureMeter"), "capturedFrameCount").asInt();
    return count ? *count : 0;
  };
  // Remembers the canceled dictation so that its stages can be looked at again after the last row
  // has run.
  std::optional<std::string> heldSession;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written before the start, so it is in place whenever the agent runs the speech command for
    // this dictation.
    support::writeText(behaviour, row.behaviour);
    const JSONValue started = result("startDictation", std::string(R"({"mode": ")") + row.mode + R"("})");
    ASSERT_EQ(text(started, "status"), "prepared") << ::testing::PrintToString(started);
    const std::string session = text(started, "recordId");
    // Makes sure some audio has been captured, so a row does not end as a recording of nothing by
    // accident of timing.
    support::waitUntil([&] { return frames() > 0; });
    if (row.end == End::cancelRecording) {
      result("cancelCapture");
    } else {
      result("stopDictation");
      if (row.end == End::cancelProcessing) {
        // The script creates this file just before it begins to loop, so the cancel is certain to
        // meet a running command. Nothing removes the file: a second row with "hold" would find
        // the old one and not wait, and would have to delete it first.
        support::waitUntil([&] { return fs::exists(root() / "held.pid"); });  // the speech command runs
        // By this point the recording is finished and is kept. A cancel while still recording
        // discards the audio instead and answers with a different message.
        EXPECT_EQ(text(result("cancelCapture"), "message"), "Processing canceled. Recording kept on this computer.");
        heldSession = session;
      }
    }
    // Waits for the number of stages and then compares the list itself, so a wrong stage shows up
    // as a readable difference. With {"recording", "canceled"} the wait ends at the second stage,
    // whatever that is.
    support::waitUntil([&] { return sessionStages(statusDir(), session).size() >= row.stages.size(); });
    EXPECT_EQ(sessionStages(statusDir(), session), row.stages);
    EXPECT_EQ(currentStage(statusDir()), row.stages.back());
    if (row.end == End::cancelProcessing) {
      // The cancel ends the speech command it was waiting for.
      const std::string held = support::readText(root() / "held.pid");
      // The script counts as ended when its /proc entry is gone or shows state Z, a process that
      // has exited but has not been collected by its parent. The state letter follows the name in
      // parentheses, hence the search for ") Z". The file holds the id with a newline after it,
      // which is cut off before the path is built.
      support::waitUntil([&] {
        const fs::path stat = "/proc/" + held.substr(0, held.find('\n')) + "/stat";
        return !fs::exists(stat) || support::readText(stat).find(") Z") != std::string::npos;
      });
    }
  }

  // What the stages carry: the paste's fallback names its reason, a failure
  // its cause, which the log has too.
  for (const auto& event : statusEvents(statusDir())) {
    if (eventText(event, "stage") == "paste-fallback") {
      EXPECT_EQ(eventText(event, "message"), "Paste did not land (not-copied); the clipboard did not take the text either");
    }
    if (eventText(event, "stage") == "failed") {
      const std::string cause = eventText(event, "message");
      EXPECT_FALSE(cause.empty());
      const std::string log = support::readText(logs / "stenor.log");
      // One line, without the line break a tool's own words end in.
      const std::string oneLine = cause.substr(0, cause.find_last_not_of("\n") + 1);
      EXPECT_NE(log.find(" Dictation " + eventText(event, "sessionId") + " failed: " + oneLine + "\n"), std::string::npos)
          << log;
      // Two newlines in a row would be an empty line in the log, which is what a cause written
      // with its own line break would leave behind.
      EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
    }
  }
  // The held transcription, ended by its cancel, wrote nothing more.
  ASSERT_TRUE(heldSession);
  // The last row canceled its recording, so the agent has to be idle again and ready for the next
  // start.
  EXPECT_EQ(text(result("getCaptureMeter"), "state"), "idle");
  // A whole further dictation has started and ended since this one was canceled, which gave its
  // processing time to report a late end. The list must still stop at "canceled".
  EXPECT_EQ(sessionStages(statusDir(), *heldSession), (std::vector<std::string>{"recording", "canceled"}));
}

}  // namespace
}  // namespace stenor::testing
