#pragma once
// AgentContractEndpoint: the agent's contract behind the service loop. It
// answers requests through the method dispatcher, gives a new subscriber
// the state-event value (and makes the publisher push its baseline to every
// subscriber again), and lets the event publisher compare and push once per
// pass.
//
//   auto contract = std::make_unique<AgentContractEndpoint>(AgentContractEndpoint::Parts{
//       .storeDB = db, .statusDir = dir, .runtime = *runtime, .presence = presence,
//       .runtimeBinaries = binaries, .hub = hub, .postToMain = post});
//
// Main thread only. The runtime state, the presence service, the hub and
// the queue behind `postToMain` must outlive the endpoint; destroying it
// stops and joins the speed tests still running, so none publishes after.

#include <filesystem>
#include <functional>
#include <optional>

#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/background_jobs.h"
#include "stenor/service/agent_connection_hub.h"
#include "stenor/service/agent_event_publisher.h"
#include "stenor/service/agent_runtime_contract.h"
#include "stenor/service/contract_dispatcher.h"

namespace stenor {

class AgentContractEndpoint final {
 public:
  struct Parts {
    std::optional<std::filesystem::path> storeDB;
    std::optional<std::filesystem::path> statusDir;
    AgentRuntimeState& runtime;
    DesktopClientPresenceService& presence;
    std::optional<RuntimeBinaries> runtimeBinaries;
    AgentConnectionHub& hub;
    // Queues work on the main thread (the main queue's async). Required.
    std::function<void(std::function<void()>)> postToMain;
    dispatch::Clock* clock = nullptr;  // the system clock when null
    // Outside the agent's own parts: the bar's appearance methods, icons,
    // the Accessibility reset. Empty members answer as without them.
    ContractServices services;
  };

  explicit AgentContractEndpoint(Parts parts);
  ~AgentContractEndpoint() = default;

  ContractResponse response(const ContractRequest& request) { return dispatcher_.response(request); }
  // Forgets what was pushed and returns the state-event value.
  JSONValue subscribeSnapshot();
  void tick(foundation::SystemTime now) { publisher_.tick(runtime_, now); }

  // The bar once it runs (and null when it goes); not owned.
  void setTrayController(NativeTrayController* bar) { context_.trayController = bar; }

 private:
  AgentRuntimeContract runtime_;
  ContractContext context_;
  ContractDispatcher dispatcher_;
  AgentEventPublisher publisher_;
  // Last: its destructor joins the speed tests before the rest goes.
  BackgroundJobs jobs_;
};

}  // namespace stenor
