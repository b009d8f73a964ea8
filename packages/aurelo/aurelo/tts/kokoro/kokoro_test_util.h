#pragma once
// Test helper: the KokoroAneError a call throws (a test failure when it
// throws none).

#include <gtest/gtest.h>

#include "aurelo/tts/kokoro/kokoro_ane_error.h"

namespace aurelo::testing {

template <typename F>
KokoroAneError kokoroError(F&& f) {
  try {
    f();
  } catch (const KokoroAneError& e) {
    return e;
  }
  ADD_FAILURE() << "no KokoroAneError";
  return KokoroAneError::modelNotLoaded("");
}

}  // namespace aurelo::testing
