/*
 * Keeps one store pointer per thread, which a Binding swaps in when built and puts back when
 * destroyed, so nested bindings have to end in reverse order on the thread that made them.
 */
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"

#include <utility>

#include "aurelo/tts/pocket/pocket_tts_error.h"

namespace aurelo {
namespace {

thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

}  // namespace

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::Context::modelStore() { return boundStore; }

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::Context::requireModelStore() {
  if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return boundStore;
}

// A null store is accepted too and hides the outer one until this binding ends.
PocketTtsSynthesizer::Context::Binding::Binding(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(boundStore, std::move(store))) {}

PocketTtsSynthesizer::Context::Binding::~Binding() { boundStore = std::move(previous_); }

}  // namespace aurelo
