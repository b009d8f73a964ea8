#include "stenor/service/contract_endpoint.h"

#include "posix/unix_socket.h"

namespace stenor {

ContractResponse StandInContractEndpoint::response(const ContractRequest& request) {
  if (auto rejection = protocolRejection(request)) return *rejection;
  return ContractResponse::failure("unsupported method: " + request.method, request.id);
}

void StandInContractEndpoint::adopt(foundation::UniqueFd fd, const ContractResponse& initialResponse) {
  // A small line to a client that asked for it; a full socket loses it.
  posix::sendAll(fd.get(), initialResponse.encodedLine());
}

}  // namespace stenor
