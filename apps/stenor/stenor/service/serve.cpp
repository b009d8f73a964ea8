#include "stenor/service/serve.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>

#include "dispatch/signal_hub.h"
#include "stenor/foundation/agent_log.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/service/service_loop.h"

namespace stenor {
namespace {

// After the child reaper has told the children to end, before the hot-key
// health record notes the termination.
constexpr int kServiceSignalOrder = 10;
// How long a terminating signal waits for the orderly shutdown; the signal
// ends the process afterwards in any case.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// What the signal hub's thread and the main thread share about a stop.
struct StopBridge {
  std::mutex mu;
  std::condition_variable finished;
  ServiceLoop* service = nullptr;  // none once the service has shut down
  int signal = 0;                  // the signal that asked for the stop
  bool done = false;
};

class SignalSubscriptions {
 public:
  explicit SignalSubscriptions(std::shared_ptr<StopBridge> bridge) {
    // A closed terminal stops an agent started in it as Ctrl+C does.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      ids_.push_back(dispatch::SignalHub::shared().subscribe(signal, kServiceSignalOrder, [bridge](int received) {
        std::unique_lock lock(bridge->mu);
        if (!bridge->service || bridge->signal) return;
        bridge->signal = received;
        bridge->service->stop();
        bridge->finished.wait_for(lock, kShutdownGrace, [&] { return bridge->done; });
      }));
  }
  ~SignalSubscriptions() {
    for (int id : ids_) dispatch::SignalHub::shared().unsubscribe(id);
  }

 private:
  std::vector<int> ids_;
};

// Tells a waiting signal handler that the service is gone, however
// serveAgent() ends; returns the signal that asked for the stop, if any.
class StopAnnouncement {
 public:
  explicit StopAnnouncement(std::shared_ptr<StopBridge> bridge) : bridge_(std::move(bridge)) {}
  ~StopAnnouncement() { announce(); }
  int announce() {
    int signal;
    {
      std::lock_guard lock(bridge_->mu);
      bridge_->service = nullptr;
      bridge_->done = true;
      signal = bridge_->signal;
    }
    bridge_->finished.notify_all();
    return signal;
  }

 private:
  std::shared_ptr<StopBridge> bridge_;
};

}  // namespace

void serveAgent(const ServeArguments& arguments, const ServeEnvironment& environment) {
  installAgentLogIfBackground(processEnvironment(), environment.installedApp);
  ServiceLoop service(arguments, {.installedApp = environment.installedApp});
  // Subscribed before start-up, so that a signal that comes once the socket
  // listens always finds the service to stop.
  auto bridge = std::make_shared<StopBridge>();
  bridge->service = &service;
  SignalSubscriptions subscriptions(bridge);
  StopAnnouncement announcement(bridge);
  service.start();
  service.run();
  service.shutdown();
  // The hub re-raises the signal once its handlers return; exiting first
  // would end the process with another status than the sender asked for.
  if (announcement.announce())
    for (;;) ::pause();
}

}  // namespace stenor
