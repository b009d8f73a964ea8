#pragma once
// What the resident servers read of the user's dictation preferences: the
// cleanup mode, the memory policy and the idle time. The agent builds it from
// its DictationPreferences when it hands them to a server.

namespace stenor {

struct ResidentPreferences {
  enum class Cleanup { automatic, off, light, balanced, smart };
  enum class Memory { release, warm };

  Cleanup cleanup = Cleanup::automatic;
  Memory memory = Memory::warm;  // warm: keep a child loaded for idleSeconds after its last request
  int idleSeconds = 300;
};

}  // namespace stenor
