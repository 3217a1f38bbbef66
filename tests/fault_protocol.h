// What the fault layer of sorvane_faulty (fault_layer.cpp) and the driver that runs it
// (fault_injection_test.cpp) agree on: the variables of a run's plan, the words of its log and
// the names of the errors and signals a fault can be. Both include this one header, so that
// neither can drift from the other.
//
// A fault is named by what it meets, not by when: the kind of call, the path it acts on as the
// layer resolves it, and which such call on that path it is (the first, the second, ...). That
// is the same call in every run, on any number of threads. The log is one record a line, its
// fields apart by tabs.
#ifndef SORVANE_TESTS_FAULT_PROTOCOL_H_
#define SORVANE_TESTS_FAULT_PROTOCOL_H_

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace fault_protocol {

// The faults of a run, one a line: call, path, ordinal and kind, apart by tabs. None: the run
// only counts, as with COUNT_VARIABLE.
constexpr const char* PLAN_VARIABLE = "SORVANE_FAULT_PLAN";
// "1": every call is logged (CALL_WORD) with the faults that would fit it.
constexpr const char* COUNT_VARIABLE = "SORVANE_FAULT_COUNT";
constexpr const char* LOG_VARIABLE = "SORVANE_FAULT_LOG";
// Every starting directory lies under it; the changes act only here.
constexpr const char* TREE_VARIABLE = "SORVANE_FAULT_TREE";
// The starting directories, one a line.
constexpr const char* STARTS_VARIABLE = "SORVANE_FAULT_STARTS";
// A directory beside the trees where a swap puts its copies.
constexpr const char* OUTSIDE_VARIABLE = "SORVANE_FAULT_OUTSIDE";
// "1": threads are made as the program asks.
constexpr const char* THREADS_VARIABLE = "SORVANE_FAULT_THREADS";
// Nanoseconds that the wall clock reads later than it is: files made a moment ago are then
// older than the tick within which the removal compares bytes again.
constexpr const char* CLOCK_AHEAD_VARIABLE = "SORVANE_FAULT_CLOCK_AHEAD_NS";
// "1": a file system without RENAME_NOREPLACE and without hard links.
constexpr const char* PLAIN_RENAMES_VARIABLE = "SORVANE_FAULT_PLAIN_RENAMES";

// The words that begin the log's lines.
constexpr const char* CALL_WORD = "call";        // call, path, ordinal, the fitting faults
constexpr const char* FAULT_WORD = "fault";      // call, path, ordinal, kind: a planned fault met
constexpr const char* UNFIT_WORD = "unfit";      // kind, path: a change met a subject it no longer fits
constexpr const char* TOUCHED_WORD = "touched";  // path: a change made, moved or removed it
constexpr const char* LOST_WORD = "lost";        // hex: a change took away the last copy of these bytes
constexpr const char* WROTE_WORD = "wrote";      // path, hex: a writer left these bytes in that file
constexpr const char* WRITER_WORD = "writer";    // path: a writer that waits for its open was started
constexpr const char* UNWRITTEN_WORD = "unwritten";  // path: that writer found no file to open
constexpr const char* UNLINKED_WORD = "unlinked";  // hex: the program is about to remove a file of these bytes
constexpr const char* SWAPPED_WORD = "swapped";  // directory, its copy, where it went
constexpr const char* COPIED_WORD = "copied";    // path, hex: what a swap's copy holds

// The changes another program can make to the tree just before a call.
constexpr const char* CHANGES[] = {
    "swap",          // a directory becomes a link to a copy of it outside the trees
    "rewrite",       // new bytes of the same length, the old times put back
    "save",          // an editor's save: a new file with other bytes renamed over the name
    "mmap",          // new bytes stored through a shared writable mapping, which stays
    "blocked-write", // a writer whose open waits for any lease on the file, then writes
    "link-over",     // the name becomes another name of a file with the same bytes
    "link-under",    // that file's name becomes another name of this one
    "remove",
    "rename",
    // Only where a plan names it: the other copy of the subject rewritten, as it goes.
    "rewrite-partner",
};

struct Named {
    const char* name;
    int value;
};

constexpr Named ERRORS[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},
    {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"EINTR", EINTR},   {"EROFS", EROFS},   {"EXDEV", EXDEV},
    {"ENOMEM", ENOMEM}, {"ELOOP", ELOOP},   {"EAGAIN", EAGAIN}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL},
    {"EBUSY", EBUSY},   {"ENOTTY", ENOTTY}, {"ENFILE", ENFILE}, {"ENOTSUP", ENOTSUP}, {"ESPIPE", ESPIPE},
};

constexpr Named SIGNALS[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

// A read that gives back fewer bytes than asked.
constexpr const char* SHORT_KIND = "short";
// The next allocation made on the faulted call's thread fails, as when memory runs out; the
// layer then writes REFUSED_LINE to the log.
constexpr const char* NOMEMORY_KIND = "nomemory";
constexpr const char* REFUSED_LINE = "refused allocation";

inline int ErrorNamed(const std::string& name) {
    for (const Named& error : ERRORS) {
        if (name == error.name) return error.value;
    }
    return 0;
}

inline int SignalNamed(const std::string& name) {
    for (const Named& signal : SIGNALS) {
        if (name == signal.name) return signal.value;
    }
    return 0;
}

inline bool IsChange(const std::string& kind) {
    for (const char* change : CHANGES) {
        if (kind == change) return true;
    }
    return false;
}

// One planned fault.
struct Fault {
    std::string call;
    std::string path;
    unsigned long ordinal = 0;  // the first such call on the path is 1
    std::string kind;
};

// The fields of one log or plan line.
inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
        fields.push_back(line.substr(from, tab - from));
    }
    fields.push_back(line.substr(from));
    return fields;
}

inline std::string PlanLine(const Fault& fault) {
    return fault.call + "\t" + fault.path + "\t" + std::to_string(fault.ordinal) + "\t" + fault.kind;
}

inline bool ParseFault(const std::string& line, Fault& fault) {
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() != 4) return false;
    fault = {fields[0], fields[1], std::strtoul(fields[2].c_str(), nullptr, 10), fields[3]};
    return fault.ordinal > 0;
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace fault_protocol

#endif  // SORVANE_TESTS_FAULT_PROTOCOL_H_
