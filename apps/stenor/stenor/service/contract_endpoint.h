#pragma once
// ContractEndpoint: what the service loop asks of the contract's method
// side, in the loop's own terms: the method dispatcher for every request the
// service does not answer itself, the connection hub that keeps subscribed
// connections, and the event publisher that compares the agent's state with
// what it last pushed.
//
// The loop calls, on its thread only: response() for each request, adopt()
// after an accepted "subscribe" (with the snapshot of subscribeSnapshot() as
// the first answer), service() and then tick() once per pass, publish() for
// the service's own events, and closeAll() when it stops.
//
// StandInContractEndpoint answers while the dispatcher and the hub are not
// part of the agent: every method passes the protocol gate and is then
// "unsupported method: <name>", and a subscriber gets its first answer and
// is closed.

#include <functional>
#include <set>
#include <string>

#include "foundation/time_stamp.h"
#include "foundation/unique_fd.h"
#include "stenor/service/contract_messages.h"

namespace stenor {

class ContractEndpoint {
 public:
  using Handle = std::function<ContractResponse(const ContractRequest&)>;
  // Receives the client ids that were bound to a connection that went away.
  using OnDisconnect = std::function<void(const std::set<std::string>& clientIds)>;

  virtual ~ContractEndpoint() = default;

  virtual ContractResponse response(const ContractRequest& request) = 0;

  virtual void adopt(foundation::UniqueFd fd, const ContractResponse& initialResponse) = 0;
  virtual void service(const Handle& handle, const OnDisconnect& onDisconnect) = 0;
  virtual void publish(const std::string& event, const JSONValue& data) = 0;
  virtual void closeAll() = 0;

  // Forgets what was pushed and returns the state-event value.
  virtual JSONValue subscribeSnapshot() = 0;
  virtual void tick(foundation::SystemTime now) = 0;
};

class StandInContractEndpoint final : public ContractEndpoint {
 public:
  ContractResponse response(const ContractRequest& request) override;
  void adopt(foundation::UniqueFd fd, const ContractResponse& initialResponse) override;
  void service(const Handle&, const OnDisconnect&) override {}
  void publish(const std::string&, const JSONValue&) override {}
  void closeAll() override {}
  JSONValue subscribeSnapshot() override { return JSONObject{}; }
  void tick(foundation::SystemTime) override {}
};

}  // namespace stenor
