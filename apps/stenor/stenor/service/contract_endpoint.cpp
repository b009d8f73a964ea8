/*
 * Refuses every request: with the protocol gate's answer where there is one, otherwise as an
 * unsupported method.
 */
#include "stenor/service/contract_endpoint.h"

namespace stenor {

ContractResponse StandInContractEndpoint::response(const ContractRequest& request) {
  if (auto rejection = protocolRejection(request)) return *rejection;
  return ContractResponse::failure("unsupported method: " + request.method, request.id);
}

}  // namespace stenor
