// The exact standard output that tests expect of a run.
#ifndef SORVANE_TESTS_EXPECTED_OUTPUT_H_
#define SORVANE_TESTS_EXPECTED_OUTPUT_H_

#include <cstdint>
#include <sstream>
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

// `bytes` as the summary gives them beside the kbytes: "0.6 KiB", "3.5 KiB", "1.2 MiB". Only
// the sizes that tests free, up to a few GiB.
inline std::string TestSizeInBinaryUnits(uint64_t bytes) {
    const bool mebibytes = bytes >= 1024 * 1024;
    const uint64_t tenths = (mebibytes ? bytes >> 10 : bytes) * 10 / 1024;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (mebibytes ? " MiB" : " KiB");
}

// ", which freed 3 kbytes (3.0 KiB)" of a removal of `removed` duplicates that freed `bytes`, or
// nothing when none was removed.
inline std::string FreedClause(size_t removed, uint64_t bytes) {
    if (removed == 0) return "";
    const uint64_t kbytes = bytes >> 10;
    return ", which freed " + std::to_string(kbytes) + (kbytes == 1 ? " kbyte" : " kbytes") + " (" +
           TestSizeInBinaryUnits(bytes) + ")";
}

// "none was", "1 was" or "3 were".
inline std::string WasOrWere(size_t count) {
    return count == 0 ? "none was" : count == 1 ? "1 was" : std::to_string(count) + " were";
}

// The line on standard error that ends every yes, for duplicates with no other hard links
// that freed `bytes` in all (most tests' duplicates free under a tenth of a KiB).
inline std::string RemovalSummary(size_t removed, size_t left, uint64_t bytes = 0) {
    const std::string what = removed == 0   ? "no duplicates"
                             : removed == 1 ? "1 duplicate"
                                            : std::to_string(removed) + " duplicates";
    return "Removed " + what + FreedClause(removed, bytes) + "; " + WasOrWere(left) + " left in place\n";
}

// One duplicate line of a report, "N: DUPLICATE [SIZE]  (KEPT)", taken apart.
struct ReportLine {
    std::string duplicate;
    std::string kept;
};

// The duplicate lines of the report on `out`, in report order; every other line is passed by.
inline std::vector<ReportLine> ReportedDuplicates(const std::string& out) {
    std::vector<ReportLine> report;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);) {
        const size_t colon = text.find(": ");
        const size_t size = text.rfind(" [");
        const size_t kept = text.rfind("]  (");
        if (colon == std::string::npos || size == std::string::npos || kept == std::string::npos || text.back() != ')' ||
            text.find_first_not_of("0123456789") != colon || colon == 0 || size < colon + 2) {
            continue;
        }
        report.push_back({text.substr(colon + 2, size - colon - 2), text.substr(kept + 4, text.size() - kept - 5)});
    }
    return report;
}

#endif  // SORVANE_TESTS_EXPECTED_OUTPUT_H_
