#pragma once
// The common words the rescorer will not replace on their own (`stopwords`)
// and that make a multi-word span need a closer match (`multiWordStopwords`):
// a short word is too easily close to some term. Lower-case; built once per
// process, immutable, shared freely.

#include <string>
#include <unordered_set>

namespace aurelo {

const std::unordered_set<std::string>& stopwords();           // 122 words
const std::unordered_set<std::string>& multiWordStopwords();  // 83 words

}  // namespace aurelo
