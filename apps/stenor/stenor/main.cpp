// The agent program: everything happens in agentMain; main only ends the
// process with the status it picks, which also flushes standard output.
#include "stenor/shell/agent_main.h"

int main(int argc, char** argv) { return stenor::agentMain(argc, argv); }
