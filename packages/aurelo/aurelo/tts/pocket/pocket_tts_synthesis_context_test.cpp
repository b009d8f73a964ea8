/*
 * Exercises the per-thread store binding from three sides: the refusal when nothing is bound,
 * restoration through nested scopes, and separation between threads. The store pointers are only
 * compared here, never dereferenced, so no real model store has to be built.
 */
#include <barrier>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"

namespace aurelo {
namespace {

using Context = PocketTtsSynthesizer::Context;

// The binding only carries the pointer, so distinct owned addresses stand in
// for distinct stores.
std::shared_ptr<PocketTtsModelStore> standInStore() {
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int but exposes its address under the store
  // type. The address stays distinct while a copy lives, and the last release deletes an int, so
  // the store type may stay incomplete.
  return std::shared_ptr<PocketTtsModelStore>(owner, reinterpret_cast<PocketTtsModelStore*>(owner.get()));
}

TEST(PocketTtsSynthesisContextTest, UnboundStoreIsRefusedWithTheFixedMessage) {
  EXPECT_EQ(Context::modelStore(), nullptr);
  try {
    Context::requireModelStore();
    FAIL() << "no store is bound";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_EQ(error.text(), "PocketTtsSynthesizer requires a model store context.");
  }
}

TEST(PocketTtsSynthesisContextTest, BindingsNestAndRestoreWhatTheyReplaced) {
  const auto outer = standInStore(), inner = standInStore();
  {
    Context::Binding a(outer);
    EXPECT_EQ(Context::requireModelStore(), outer);
    {
      Context::Binding b(inner);
      EXPECT_EQ(Context::modelStore(), inner);
      {
        // A null binding must not fall through to the inner store it covers.
        Context::Binding none(nullptr);
        EXPECT_EQ(Context::modelStore(), nullptr);
        EXPECT_THROW(Context::requireModelStore(), PocketTTSError);
      }
      EXPECT_EQ(Context::modelStore(), inner);
    }
    EXPECT_EQ(Context::modelStore(), outer);
  }
  EXPECT_EQ(Context::modelStore(), nullptr);
}

TEST(PocketTtsSynthesisContextTest, EachThreadSeesOnlyItsOwnBinding) {
  const auto first = standInStore(), second = standInStore();
  Context::Binding mine(first);

  // Starts non-null, so the check below passes only if the thread wrote the null it saw.
  std::shared_ptr<PocketTtsModelStore> seenUnbound = first;
  std::thread([&] { seenUnbound = Context::modelStore(); }).join();
  EXPECT_EQ(seenUnbound, nullptr);

  // Both threads hold their bindings at the same moment.
  std::barrier bothBound(2);
  std::shared_ptr<PocketTtsModelStore> seenA, seenB;
  std::thread a([&] {
    Context::Binding binding(first);
    // Neither thread reads before both have bound; a variable shared between them would give both
    // the same store and fail one comparison.
    bothBound.arrive_and_wait();
    seenA = Context::modelStore();
  });
  std::thread b([&] {
    Context::Binding binding(second);
    bothBound.arrive_and_wait();
    seenB = Context::modelStore();
  });
  a.join();
  b.join();
  EXPECT_EQ(seenA, first);
  EXPECT_EQ(seenB, second);
  EXPECT_EQ(Context::modelStore(), first);
}

}  // namespace
}  // namespace aurelo
