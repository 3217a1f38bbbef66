// The exact standard output that tests expect of a run.
#ifndef SORVANE_TESTS_EXPECTED_OUTPUT_H_
#define SORVANE_TESTS_EXPECTED_OUTPUT_H_

#include <string>
#include <vector>

// The directory block and the "Browsing:" lines of a walk of `browsed`, starting from `starts`.
inline std::string WalkOutput(const std::vector<std::string>& starts, const std::vector<std::string>& browsed) {
    std::string out = "directories: \n";
    for (const std::string& dir : starts) out += dir + "\n";
    out += "\n";
    for (const std::string& dir : browsed) out += "Browsing: " + dir + "\n";
    return out;
}

// Everything after the walk: the counts, the report lines given and the total.
inline std::string ReportOutput(size_t found, const std::vector<std::string>& lines, const std::string& total) {
    std::string out = "Found: " + std::to_string(found) + " files\nDuplicated files:\n";
    for (const std::string& line : lines) out += line + "\n";
    out += "\nTotal: " + total + "\nProcessed: " + std::to_string(found) + " files\n";
    return out;
}

inline std::string NoDuplicatesOutput(size_t found) { return ReportOutput(found, {}, "0 kbytes in 0 files"); }

constexpr const char* QUESTION = "Remove duplicated files? (y/n)\n";

// The line on standard error that ends every yes (the duplicates in tests free under 1 KiB,
// and have no other hard links).
inline std::string RemovalSummary(size_t removed, size_t left) {
    std::string line = "Removed ";
    line += removed == 0 ? std::string("no duplicates")
                         : std::to_string(removed) + (removed == 1 ? " duplicate" : " duplicates") + ", which freed 0 kbytes";
    line += "; ";
    line += left == 0 ? std::string("none was") : std::to_string(left) + (left == 1 ? " was" : " were");
    return line + " left in place\n";
}

#endif  // SORVANE_TESTS_EXPECTED_OUTPUT_H_
