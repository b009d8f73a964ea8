#pragma once
// The Unix sockets of resident llama-server children are named after the
// process that started them: "vantle-<role>-<pid>.sock" in the private
// temporary folder. A run killed before it could remove its socket leaves
// it behind; removeAbandonedServerSockets() removes those whose pid is no
// longer a process of this program (gone, or reused by another program).
//
// Any thread; never throws (what cannot be read is left alone).

#include <string_view>
#include <sys/types.h>

namespace stenor {

// Removes the abandoned server sockets of the private temporary folder.
void removeAbandonedServerSockets();

// The pid a socket name of that form carries, or 0 for another name.
pid_t serverSocketOwner(std::string_view name);

}  // namespace stenor
