/*
 * Wires the runtime state, dispatcher and event publisher into one endpoint and builds the state
 * value a new subscriber receives.
 */
#include "stenor/service/agent_contract_endpoint.h"

namespace stenor {
namespace {

ContractServices withAgentParts(ContractServices services, const AgentContractEndpoint::Parts& parts,
                                BackgroundJobs& jobs) {
  services.postToMain = parts.postToMain;
  services.jobs = &jobs;
  services.hub = &parts.hub;
  // A clock already set in the services wins over the one in the parts, while the queue, jobs and
  // hub above are replaced in every case.
  if (!services.clock) services.clock = parts.clock;
  return services;
}

}  // namespace

// Members initialize in declaration order, so runtime_ exists before context_ refers to it; jobs_
// comes last, and only its address is taken here.
AgentContractEndpoint::AgentContractEndpoint(Parts parts)
    : runtime_(parts.runtime),
      context_{.storeDB = parts.storeDB,
               .statusDir = parts.statusDir,
               .runtime = runtime_,
               .desktopPresence = parts.presence,
               .runtimeBinaries = parts.runtimeBinaries,
               .services = withAgentParts(parts.services, parts, jobs_)},
      dispatcher_(context_),
      publisher_(parts.hub) {}

JSONValue AgentContractEndpoint::subscribeSnapshot() {
  // Everyone, the newcomer included, gets the full picture at the next tick.
  publisher_.resetBaseline();
  return stateEventValue(runtime_, context_.services.agentStatus ? context_.services.agentStatus() : buildAgentStatus(),
                         context_.services.microphones ? *context_.services.microphones : systemAudioInputSource());
}

}  // namespace stenor
