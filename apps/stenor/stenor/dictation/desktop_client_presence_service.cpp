/*
 * Keeps the last window report of each client and drops those that have gone quiet. Each accepted
 * update replaces the client's entry and then sweeps the map, measuring age against the time the
 * caller passes in. A bound entry is exempt from the sweep and stays until remove is called.
 */
#include "stenor/dictation/desktop_client_presence_service.h"

#include <iterator>

namespace stenor {

DesktopClientPresenceService::DesktopClientPresenceService(std::chrono::duration<double> leaseDuration)
    : leaseDuration_(leaseDuration) {}

void DesktopClientPresenceService::update(const std::string& clientId, bool visible, bool focused,
                                          std::chrono::system_clock::time_point now) {
  if (clientId.empty()) return;
  const auto existing = clients_.find(clientId);
  // The assignment below replaces the whole entry, so the binding is read first and carried over;
  // a new client starts unbound.
  const bool bound = existing != clients_.end() && existing->second.connectionBound;
  clients_[clientId] = DesktopClientPresence{visible, focused, now, bound};
  removeExpired(now);
}

void DesktopClientPresenceService::removeExpired(std::chrono::system_clock::time_point now) {
  for (auto entry = clients_.begin(); entry != clients_.end();) {
    const auto& presence = entry->second;
    const bool keep = presence.connectionBound || now - presence.refreshedAt <= leaseDuration_;
    entry = keep ? std::next(entry) : clients_.erase(entry);
  }
}

void DesktopClientPresenceService::bindConnection(const std::string& clientId) {
  // Looked up without creating an entry, so binding a client that has not reported has no effect.
  const auto entry = clients_.find(clientId);
  if (entry != clients_.end()) entry->second.connectionBound = true;
}

void DesktopClientPresenceService::remove(const std::string& clientId) { clients_.erase(clientId); }

}  // namespace stenor
