#pragma once
// The two documents that tell the desktop application what the agent is
// doing: the agent-state document ("getStatus", and "status" in the "state"
// event) and the capture snapshot ("getCaptureSnapshot", and "capture" in
// the "state" event). Each is built from a fresh AgentStatus and the live
// runtime state at the moment of the call; nothing is cached.
//
//   JSONValue status = jsonValue(buildAgentStatus(), runtime);
//   JSONValue capture = captureSnapshotValue(buildAgentStatus(), &runtime);
//
// Both resolve the microphone (a small file read and one device listing):
// a fallback microphone's warning blocks the agent's state and is reported
// as its error when nothing else is.
//
// Main thread only.

#include <chrono>

#include "stenor/dictation/audio_input_devices.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/json_value.h"
#include "stenor/service/contract_runtime.h"

namespace stenor {

// The 20-key agent-state document.
JSONValue jsonValue(const AgentStatus& status, const ContractRuntime& runtime,
                    const AudioInputSource& microphones = systemAudioInputSource());

// The 20-key capture snapshot; without a runtime the idle defaults. Brings
// the runtime's live partial text up to date first.
JSONValue captureSnapshotValue(const AgentStatus& status, ContractRuntime* runtime,
                               const AudioInputSource& microphones = systemAudioInputSource(),
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "idle" without a running capture or while its live recognition runs,
// "stopped" once that has ended.
std::string liveAsrState(const ContractRuntime& runtime);

}  // namespace stenor
