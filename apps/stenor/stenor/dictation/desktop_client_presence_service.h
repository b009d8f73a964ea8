#pragma once
// What each connected desktop client last said about its window (visible,
// focused). A report lapses after the lease unless the client's subscribed
// connection holds it; lapsed reports are dropped whenever any client
// reports. Main thread only; no lock.

#include <chrono>
#include <map>
#include <string>

namespace stenor {

struct DesktopClientPresence {
  bool visible = false;
  bool focused = false;
  std::chrono::system_clock::time_point refreshedAt;
  bool connectionBound = false;

  friend bool operator==(const DesktopClientPresence&, const DesktopClientPresence&) = default;
};

class DesktopClientPresenceService {
 public:
  explicit DesktopClientPresenceService(std::chrono::duration<double> leaseDuration = std::chrono::duration<double>(2.5));

  // An empty client id is ignored.
  void update(const std::string& clientId, bool visible, bool focused, std::chrono::system_clock::time_point now);
  void removeExpired(std::chrono::system_clock::time_point now);
  void bindConnection(const std::string& clientId);
  void remove(const std::string& clientId);

  const std::map<std::string, DesktopClientPresence>& clients() const { return clients_; }

 private:
  std::chrono::duration<double> leaseDuration_;
  std::map<std::string, DesktopClientPresence> clients_;
};

}  // namespace stenor
