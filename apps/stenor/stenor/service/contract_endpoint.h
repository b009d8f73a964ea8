#pragma once
// ContractEndpoint: what the service loop asks of the contract's method
// side besides the connection hub: the method dispatcher for every request
// the service does not answer itself, and the event publisher that compares
// the agent's state with what it last pushed.
//
// The loop calls, on its thread only: response() for each request,
// subscribeSnapshot() for the first answer to an accepted "subscribe", and
// tick() once per pass after the hub's service pass.
//
// StandInContractEndpoint answers while the dispatcher and the publisher
// are not part of the agent: every method passes the protocol gate and is
// then "unsupported method: <name>"; a subscriber's first answer is an
// empty object and nothing is pushed.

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

class StandInContractEndpoint final : public ContractEndpoint {
 public:
  ContractResponse response(const ContractRequest& request) override;
  JSONValue subscribeSnapshot() override { return JSONObject{}; }
  void tick(foundation::SystemTime) override {}
};

}  // namespace stenor
