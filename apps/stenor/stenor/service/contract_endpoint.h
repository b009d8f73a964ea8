#pragma once
// ContractEndpoint: what the service loop asks of the contract's method
// side besides the connection hub: the method dispatcher for every request
// the service does not answer itself, and the event publisher that compares
// the agent's state with what it last pushed.
//
// The loop calls, on its thread only: response() for each request,
// subscribeSnapshot() for the first answer to an accepted "subscribe", and
// tick() once per pass after the hub's service pass. The agent's own is
// AgentContractEndpoint (agent_contract_endpoint.h); tests may put another
// in its place.

#include "foundation/time_stamp.h"
#include "stenor/service/contract_messages.h"

namespace stenor {

class ContractEndpoint {
 public:
  virtual ~ContractEndpoint() = default;
  virtual ContractResponse response(const ContractRequest& request) = 0;
  // Forgets what was pushed and returns the state-event value.
  virtual JSONValue subscribeSnapshot() = 0;
  virtual void tick(foundation::SystemTime now) = 0;
};

}  // namespace stenor
