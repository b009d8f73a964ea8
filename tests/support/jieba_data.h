#pragma once
// Real Chinese segmentation data from Debian's python3-jieba, read as data
// files (none of its code runs): the HMM probabilities of its finalseg
// module written in the engine's three segmentation-table files, and the
// words of its dictionary.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

// Whether python3-jieba's data files are installed.
bool jiebaDataPresent();

// jieba_hmm_start.bin, jieba_hmm_trans.bin and jieba_hmm_emit.bin in
// `folder`, from finalseg's prob_start, prob_trans and prob_emit. The
// entries jieba leaves out (impossible moves and emissions) get -3.14e38,
// a score no path takes.
void writeJiebaHmmTables(const std::filesystem::path& folder);

// The first `limit` words of jieba's dict.txt, in file order.
std::vector<std::string> jiebaDictionaryWords(std::size_t limit);

}  // namespace support
