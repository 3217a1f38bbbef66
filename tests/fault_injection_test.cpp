// Every call faulted in turn. sorvane_faulty (fault_layer.cpp) is run on a fresh small tree once
// per call and per fault that fits that call: the call fails, the tree changes just before it
// (as another program, or another user, could change it), a stop signal arrives, or the next
// allocation fails. A fault is
// named by the call it meets (its kind, its path, and which such call on that path it is:
// tests/fault_protocol.h), and a run whose planned fault was not met is a failure of this
// driver, never a pass. After each run the promises are checked on the tree itself, by the
// test's own reading of it: the report pairs only files with equal bytes and leaves out no
// copies it was not told of; every content is still there under a name a later run sees, and
// so is every byte that a writer wrote during the run, but for the two moments that the run
// names; nothing outside the trees changed; the kept file of each group is intact; a failure is
// either absorbed or named on standard error, and memory that runs out ends the run with its
// line and status; a duplicate left in place shows in the exit status; nothing crashed, hung or woke a sanitizer. Half the runs read the wall clock later
// than it is, so that the trees are older than the tick within which the removal compares
// bytes again, and the status-change times alone decide. A violation is printed with its
// scenario and faults, which replay it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/compare_contents.h"
#include "base/prefix_hash.h"
#include "base/recorded_file.h"
#include "tests/expected_output.h"
#include "tests/fault_protocol.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using fault_protocol::Fault;
using fault_protocol::Fields;

// Two processes at a time: never more cores than that are counted on.
constexpr unsigned RUNS_AT_ONCE = 2;
// A run of these trees takes a fraction of a second; one that takes this long has hung.
constexpr int HANG_SECONDS = 30;
// How much later than it is the wall clock reads in the runs of old trees, and how much
// earlier in those of young ones: past the tick within which the removal compares bytes again
// (two seconds) either way, however slowly a loaded machine starts the run.
constexpr int64_t CLOCK_SHIFT_NS = 10'000'000'000;
// A writer waiting for a lease is let in at the latest when the system breaks the lease by
// force (lease-break-time, 45 seconds by default).
constexpr int WRITERS_SECONDS = 60;

// A small tree of real files under `root` ("tree" for the trees, "outside" beside them) and the
// starting directories, relative to root.
struct Scenario {
    const char* name;
    std::function<void(const std::string& root)> make;
    std::vector<std::string> starts;
    bool threads = false;       // threads made as the program asks
    bool othersFiles = false;   // the files belong to another user than the run's, so that the
                                // run is granted no lease on them (root would be: CAP_LEASE)
    bool plainRenames = false;  // a file system without RENAME_NOREPLACE and hard links
};

void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Duplicates three deep, across nested starting directories; one file under two names; a file
// that cannot be read; two empty files; copies outside the trees and beside them.
void MakeMixedTree(const std::string& root) {
    const std::string t = root + "/tree";
    Write(t + "/a/one", "alpha");
    Write(t + "/a/sub/two", "alpha");
    Write(t + "/b/three", "alpha");
    Write(t + "/b/same", "bravo!");
    fs::create_hard_link(t + "/b/same", t + "/b/same-too");
    Write(t + "/b/deep/other", "bravo!");
    Write(t + "/a/locked", "alphx");
    chmod((t + "/a/locked").c_str(), 0);
    Write(t + "/c/empty", "");
    Write(t + "/c/also-empty", "");
    Write(t + "/c/unique", "charlie");
    Write(t + "/beside", "alpha");
    Write(root + "/outside/sentinel", "alpha");
}

// One group of three in one directory and a pair across two: the removal's renames and checks
// several times over.
void MakeRemovalTree(const std::string& root) {
    const std::string t = root + "/tree";
    Write(t + "/d/first", "delta-delta");
    Write(t + "/d/second", "delta-delta");
    Write(t + "/d/third", "delta-delta");
    Write(t + "/e/left", "echo");
    Write(t + "/f/g/right", "echo");
    Write(root + "/outside/sentinel", "echo");
}

// Bytes that differ from those of every other `seed`.
std::string Filler(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Groups of two to four copies across six directories, of sizes around the prefix that is
// hashed first and past one read chunk; pairs that differ only in their last byte; one file
// under two names.
void MakeLargerTree(const std::string& root) {
    const std::string t = root + "/tree";
    const char* dirs[] = {"p", "p/q", "p/q/r", "s", "s/u", "v"};
    const size_t sizes[] = {1, 100, HASH_PREFIX_SIZE - 1, HASH_PREFIX_SIZE, HASH_PREFIX_SIZE + 1,
                            READ_CHUNK_SIZE + READ_CHUNK_SIZE / 2};
    unsigned placed = 0;
    for (unsigned group = 0; group < 6; ++group) {
        const std::string content = Filler(sizes[group], group);
        for (unsigned copy = 0; copy < 2 + group % 3; ++copy, ++placed) {
            Write(t + "/" + dirs[placed % 6] + "/g" + std::to_string(group) + "-" + std::to_string(copy), content);
        }
        std::string almost = content;
        almost.back() ^= 1;
        Write(t + "/" + dirs[(placed + 1) % 6] + "/near" + std::to_string(group), almost);
    }
    fs::create_hard_link(t + "/p/g0-0", t + "/s/u/g0-link");
    Write(root + "/outside/sentinel", Filler(sizes[5], 5));
}

// Three or four copies of each of three contents in each of three directories, their kept
// files in a fourth: on threads, the directories' removals run side by side, each renaming
// several duplicates aside in one directory.
void MakeCrowdedTree(const std::string& root) {
    const std::string t = root + "/tree";
    const char* contents[] = {"kilo-one", "lima-two", "mike-333"};
    for (const char* content : contents) Write(t + "/k/" + content, content);
    for (const char* dir : {"m", "n", "o"}) {
        for (const char* content : contents) {
            for (int copy = 0; copy < 3 + (dir[0] == 'n'); ++copy) {
                Write(t + "/" + dir + "/" + content + "-" + std::to_string(copy), content);
            }
        }
    }
    Write(root + "/outside/sentinel", "kilo-one");
}

// A pair whose names are too long to be kept inside a string, so that every step of its
// removal that names a file allocates: the removal in hand is where an allocation fails.
void MakeLongNamesTree(const std::string& root) {
    const std::string t = root + "/tree";
    Write(t + "/l/a-name-longer-than-a-short-string", "lima");
    Write(t + "/m/n/another-name-longer-than-a-short-string", "lima");
    Write(root + "/outside/sentinel", "lima");
}

const Scenario MIXED{"mixed", MakeMixedTree, {"tree/a", "tree/a/sub", "tree/b", "tree/c"}};
const Scenario REMOVAL{"removal", MakeRemovalTree, {"tree/d", "tree/e", "tree/f"}};
const Scenario OTHERS{"others' files", MakeRemovalTree, {"tree/d", "tree/e", "tree/f"}, false, true};
const Scenario LARGER{"larger", MakeLargerTree, {"tree/p", "tree/s", "tree/v"}, true};
const Scenario CROWDED{"crowded, plain renames", MakeCrowdedTree, {"tree/k", "tree/m", "tree/n", "tree/o"}, true,
                       false, true};

const Scenario LONG_NAMES{"long names", MakeLongNamesTree, {"tree/l", "tree/m"}};
// On as many threads as the program makes, so that a refused allocation meets the walk's
// workers, the readers and the removal's threads too: a failure there must not end the process.
const Scenario REMOVAL_ON_THREADS{"removal on threads", MakeRemovalTree, {"tree/d", "tree/e", "tree/f"}, true};

// The scenarios whose every call is tried: without threads, so that they are quick.
const Scenario* const EVERY_CALL_SCENARIOS[] = {&MIXED, &REMOVAL, &OTHERS};

// One wrapped call of a fault-free run and the faults that fit it.
struct Call {
    std::string name;
    std::string path;
    unsigned long ordinal = 0;
    std::vector<std::string> kinds;
    bool inRemoval = false;  // after the answer was read
};

// One run: its tree, its faults, and whether the tree is older than the re-comparison's tick.
struct Job {
    const Scenario* scenario;
    std::vector<Fault> faults;
    bool old = false;
    bool pairUp = false;  // run again with a second fault among the calls after this one's
    unsigned pairSeed = 0;
};

bool IsErrorKind(const std::string& kind) { return fault_protocol::ErrorNamed(kind) != 0; }

int SignalOf(const std::string& kind) { return fault_protocol::SignalNamed(kind); }

bool IsChangeKind(const std::string& kind) { return fault_protocol::IsChange(kind); }

bool IsMemoryKind(const std::string& kind) { return kind == fault_protocol::NOMEMORY_KIND; }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool HiddenComponent(const fs::path& relative) {
    for (const fs::path& part : relative) {
        if (!part.empty() && part.string()[0] == '.' && part != "." && part != "..") return true;
    }
    return false;
}

// Regular files under `top` by path, without following links; hidden names only with `hidden`.
std::map<std::string, std::string> FilesUnder(const std::string& top, bool hidden) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        if (!hidden && HiddenComponent(fs::relative(it->path(), top))) continue;
        files[it->path().string()] = ReadAll(it->path().string());
    }
    return files;
}

// What one run left behind.
struct Outcome {
    SorvaneRun run;
    std::vector<std::string> log;
    std::map<std::string, std::string> before;  // every file of the trees, and beside them
    std::map<std::string, uint64_t> inodes;     // of those files
    std::set<std::string> unreadable;           // those that nobody may read
    std::map<std::string, std::string> after;
    std::map<std::string, uint64_t> afterInodes;  // of the files after the run
};

// A fresh directory for one run, removed with it.
struct RunDirectory {
    std::string root;
    RunDirectory() {
        root = (fs::temp_directory_path() / "sorvane-fault-XXXXXX").string();
        if (mkdtemp(root.data()) == nullptr) std::abort();
    }
    ~RunDirectory() {
        std::error_code ignored;
        for (fs::recursive_directory_iterator it(root, ignored), end; !ignored && it != end; it.increment(ignored)) {
            if (!it->is_symlink()) chmod(it->path().c_str(), 0755);
        }
        fs::remove_all(root, ignored);
    }
};

std::string faultyBinary;

// The faulty binary where the unprivileged user can run it, removed at exit. The runs start
// with the stop signals at their defaults, as from a shell's foreground, also when the tests
// were started in the background (which ignores an interrupt) or under nohup.
void CopyFaultyBinary() {
    if (!faultyBinary.empty()) return;
    for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
    static RunDirectory binaries;
    chmod(binaries.root.c_str(), 0755);
    faultyBinary = binaries.root + "/sorvane_faulty";
    fs::copy_file(SORVANE_FAULTY_BINARY, faultyBinary);
    chmod(faultyBinary.c_str(), 0755);
}

// Lets the unprivileged user that the run is made as change the tree, as another program of
// that user could; root ignores the unreadable file. With `othersFiles` the user gets only the
// directories: the files stay root's, writable by all but for the unreadable one, so that the
// run may remove them and a writer of any user may write them, and no lease is granted.
void HandOver(const std::string& root, bool othersFiles) {
    if (geteuid() != 0) return;
    lchown(root.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        if (othersFiles && S_ISREG(st.st_mode)) {
            if ((st.st_mode & 0777) != 0) chmod(entry.path().c_str(), 0666);
            continue;
        }
        lchown(entry.path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    }
}

// A path of the plan or the log as the layer sees it: those of the run's directory are kept
// relative to it, so that runs compare.
std::string AbsolutePath(const std::string& path, const std::string& root) {
    if (path.empty() || path[0] == '/' || path[0] == '<') return path;
    return root + "/" + path;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until every writer that the run started and that waits for its open has written, or
// found nothing to write to: the program's end lets go of every lease.
void WaitForWriters(const std::string& log) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WRITERS_SECONDS);
    for (;;) {
        std::multiset<std::string> waiting;
        for (const std::string& line : ReadLines(log)) {
            const std::vector<std::string> fields = Fields(line);
            if (fields.size() < 2) continue;
            if (fields[0] == fault_protocol::WRITER_WORD) waiting.insert(fields[1]);
            const bool ended = fields[0] == fault_protocol::WROTE_WORD || fields[0] == fault_protocol::UNWRITTEN_WORD;
            if (ended && waiting.count(fields[1])) waiting.erase(waiting.find(fields[1]));
        }
        if (waiting.empty() || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Outcome RunScenario(const Scenario& scenario, const std::vector<Fault>& faults, bool old, bool count) {
    RunDirectory dir;
    scenario.make(dir.root);
    fs::create_directories(dir.root + "/outside");
    HandOver(dir.root, scenario.othersFiles);
    Outcome outcome;
    outcome.before = FilesUnder(dir.root + "/tree", true);
    for (const auto& [path, content] : outcome.before) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        outcome.inodes[path] = st.st_ino;
        if ((st.st_mode & 0444) == 0) outcome.unreadable.insert(path);
    }
    std::vector<std::string> args;
    std::string starts;
    for (const std::string& start : scenario.starts) {
        args.push_back(dir.root + "/" + start);
        starts += dir.root + "/" + start + "\n";
    }
    std::string plan;
    for (Fault fault : faults) {
        fault.path = AbsolutePath(fault.path, dir.root);
        plan += fault_protocol::PlanLine(fault) + "\n";
    }
    const std::string log = dir.root + "/log";
    RunOptions options;
    options.unprivileged = true;
    options.command = {faultyBinary};
    auto variable = [](const char* name, const std::string& value) { return std::string(name) + "=" + value; };
    options.env = {variable(fault_protocol::PLAN_VARIABLE, plan),
                   variable(fault_protocol::COUNT_VARIABLE, count ? "1" : "0"),
                   variable(fault_protocol::LOG_VARIABLE, log),
                   variable(fault_protocol::TREE_VARIABLE, dir.root + "/tree"),
                   variable(fault_protocol::OUTSIDE_VARIABLE, dir.root + "/outside"),
                   variable(fault_protocol::STARTS_VARIABLE, starts),
                   variable(fault_protocol::THREADS_VARIABLE, scenario.threads ? "1" : "0"),
                   variable(fault_protocol::CLOCK_AHEAD_VARIABLE, std::to_string(old ? CLOCK_SHIFT_NS : -CLOCK_SHIFT_NS)),
                   variable(fault_protocol::PLAIN_RENAMES_VARIABLE, scenario.plainRenames ? "1" : "0")};
    // A run that runs out of memory ends where it is, without freeing what it held then: the
    // leak checker would name that, not a fault.
    if (std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return IsMemoryKind(f.kind); })) {
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    // The log is written by the unprivileged run.
    Write(log, "");
    if (geteuid() == 0) chown(log.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    SorvaneProcess process = StartSorvane(args, options);
    SendInput(process, "y\n");
    outcome.run = FinishSorvane(process, HANG_SECONDS);
    WaitForWriters(log);
    outcome.log = ReadLines(log);
    outcome.after = FilesUnder(dir.root, true);
    outcome.after.erase(log);
    for (const auto& [path, content] : outcome.after) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) outcome.afterInodes[path] = st.st_ino;
    }
    // Paths are kept relative to the run's directory, so that runs compare.
    auto relative = [&](auto& files) {
        std::remove_reference_t<decltype(files)> shorter;
        for (auto& [path, value] : files) shorter[path.substr(dir.root.size() + 1)] = std::move(value);
        files.swap(shorter);
    };
    relative(outcome.before);
    relative(outcome.inodes);
    relative(outcome.after);
    relative(outcome.afterInodes);
    std::set<std::string> unreadable;
    for (const std::string& path : outcome.unreadable) unreadable.insert(path.substr(dir.root.size() + 1));
    outcome.unreadable.swap(unreadable);
    auto strip = [&](std::string& text) {
        for (size_t at; (at = text.find(dir.root + "/")) != std::string::npos;) text.erase(at, dir.root.size() + 1);
    };
    strip(outcome.run.out);
    strip(outcome.run.err);
    for (std::string& line : outcome.log) strip(line);
    return outcome;
}

// The calls that a run logged, in the order they were made; with `afterFault`, only those made
// after the first planned fault it met.
std::vector<Call> CallsOf(const Outcome& counted, bool afterFault = false) {
    std::vector<Call> calls;
    bool answered = false, faulted = false;
    for (const std::string& line : counted.log) {
        const std::vector<std::string> fields = Fields(line);
        if (fields[0] == fault_protocol::FAULT_WORD) faulted = true;
        if (fields[0] != fault_protocol::CALL_WORD || fields.size() != 5) continue;
        Call call;
        call.name = fields[1];
        call.path = fields[2];
        call.ordinal = std::strtoul(fields[3].c_str(), nullptr, 10);
        std::istringstream kinds(fields[4]);
        for (std::string kind; kinds >> kind;) call.kinds.push_back(kind);
        if (call.name == "read" && call.path == "<standard input>") answered = true;
        call.inRemoval = answered && call.name != "read";
        if (!afterFault || faulted) calls.push_back(call);
    }
    return calls;
}

// `path` with a removal's hidden name, whose end is random, as the layer names it.
std::string AnyHiddenName(const std::string& path) {
    const std::string prefix = "/.sorvane-removal-";
    const size_t at = path.find(prefix);
    if (at == std::string::npos) return path;
    const size_t end = path.find('/', at + prefix.size());
    return path.substr(0, at + prefix.size()) + "*" + (end == std::string::npos ? "" : path.substr(end));
}

// The same files with the same bytes, whatever the random ends of their hidden names.
bool SameFiles(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    const auto named = [](const std::map<std::string, std::string>& files) {
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& [path, content] : files) all.emplace_back(AnyHiddenName(path), content);
        std::sort(all.begin(), all.end());
        return all;
    };
    return named(a) == named(b);
}

bool Under(const std::string& path, const std::string& dir) { return path == dir || path.rfind(dir + "/", 0) == 0; }

// What the faults of a run did, from its log.
struct ChangeTrace {
    std::vector<Fault> met;                     // the planned faults, as the calls they met
    std::vector<std::string> unfit;             // changes that met a subject they no longer fit
    std::set<std::string> touched;              // paths the changes made, moved, removed or wrote
    std::set<std::string> lost;                 // contents whose last copy a change took away
    std::vector<std::pair<std::string, std::string>> wrote;  // bytes a writer left in a file
    std::vector<std::string> swapped;           // tree directories that became links
    std::vector<std::string> moved;             // where their originals went
    std::map<std::string, std::string> copies;  // the copies outside, as they were made
    std::map<std::string, size_t> lastUnlinked;  // content: the log line of the last removal of a file of it
    std::vector<std::pair<size_t, std::string>> writers;  // the log line that started a waiting writer, its path
};

ChangeTrace TraceOf(const Outcome& outcome) {
    namespace p = fault_protocol;
    ChangeTrace trace;
    for (size_t at = 0; at < outcome.log.size(); ++at) {
        const std::vector<std::string> f = Fields(outcome.log[at]);
        const std::string& word = f[0];
        if (word == p::UNLINKED_WORD && f.size() == 2) trace.lastUnlinked[p::Unhex(f[1])] = at;
        if (word == p::WRITER_WORD && f.size() == 2) trace.writers.emplace_back(at, f[1]);
        if (word == p::FAULT_WORD && f.size() == 5) {
            trace.met.push_back({f[1], f[2], std::strtoul(f[3].c_str(), nullptr, 10), f[4]});
        }
        if (word == p::UNFIT_WORD && f.size() == 3) trace.unfit.push_back(f[1] + " at " + f[2]);
        if ((word == p::TOUCHED_WORD || word == p::WRITER_WORD) && f.size() == 2) trace.touched.insert(f[1]);
        if (word == p::LOST_WORD) trace.lost.insert(f.size() > 1 ? p::Unhex(f[1]) : "");
        if (word == p::WROTE_WORD && f.size() == 3) {
            trace.touched.insert(f[1]);
            trace.wrote.emplace_back(f[1], p::Unhex(f[2]));
        }
        if (word == p::SWAPPED_WORD && f.size() == 4) {
            trace.swapped.push_back(f[1]);
            trace.moved.push_back(f[3]);
        }
        if (word == p::COPIED_WORD) trace.copies[f[1]] = f.size() > 2 ? p::Unhex(f[2]) : "";
    }
    return trace;
}

bool Touched(const ChangeTrace& trace, const std::string& path) {
    if (trace.touched.count(path)) return true;
    // A duplicate's hidden name while it was held stands for the duplicate of its directory
    // that it was: a change to it changed that duplicate.
    const std::string hidden = fs::path(path).parent_path().string() + "/.sorvane-removal-";
    for (const std::string& touched : trace.touched) {
        if (touched.rfind(hidden, 0) == 0) return true;
    }
    for (const std::string& dir : trace.swapped) {
        if (Under(path, dir)) return true;
    }
    return false;
}

bool Met(const Fault& planned, const Fault& met) {
    return met.call == planned.call && met.path == planned.path && met.ordinal == planned.ordinal;
}

bool Met(const ChangeTrace& trace, const Fault& fault) {
    for (const Fault& met : trace.met) {
        if (met.call == fault.call && met.path == fault.path && met.ordinal == fault.ordinal) return true;
    }
    return false;
}

std::string Describe(const Fault& fault) {
    return fault.kind + " at " + fault.call + " #" + std::to_string(fault.ordinal) + " of " + fault.path;
}

// How many duplicates the removal's closing line says were left in place.
size_t LeftInPlace(const std::string& err) {
    const size_t summary = err.find("Removed ");
    const size_t left = err.find(" left in place", summary);
    if (summary == std::string::npos || left == std::string::npos) return 0;
    // "...; none was left in place", "...; 1 was left in place", "...; 3 were left in place"
    const size_t number = err.rfind("; ", left);
    if (number == std::string::npos) return 0;
    const std::string count = err.substr(number + 2, err.find(' ', number + 2) - number - 2);
    return count == "none" ? 0 : std::stoul(count);
}

// Whether standard error names `path`, or a directory of the trees above it.
bool NamedOnError(const std::string& err, const std::string& path) {
    for (fs::path at = path; !at.empty() && at != "tree" && at != at.parent_path(); at = at.parent_path()) {
        if (err.find("'" + at.string() + "'") != std::string::npos) return true;
    }
    return false;
}

// The report pairs only files with equal bytes, each two files, and lists every file that has
// a copy in the tree (by the test's own reading of the tree), unless it was named on standard
// error; files that a change touched may have become anything, and are passed by, but for those
// given new bytes before the scan's last look at them.
void CheckReport(const Outcome& outcome, const Outcome& baseline, const ChangeTrace& trace,
                 const std::vector<std::string>& starts, std::vector<std::string>& found) {
    const std::vector<ReportLine> report = ReportedDuplicates(outcome.run.out);
    std::set<uint64_t> listed;
    for (const ReportLine& line : report) {
        for (const std::string* path : {&line.kept, &line.duplicate}) {
            if (outcome.inodes.count(*path)) listed.insert(outcome.inodes.at(*path));
        }
        if (Touched(trace, line.kept) || Touched(trace, line.duplicate)) continue;
        if (!outcome.before.count(line.kept) || !outcome.before.count(line.duplicate)) {
            found.push_back("the report lists a file that was never in the tree: " + line.duplicate + " or " + line.kept);
        } else if (outcome.before.at(line.kept) != outcome.before.at(line.duplicate)) {
            found.push_back("the report pairs " + line.duplicate + " with " + line.kept + ", whose bytes differ");
        } else if (outcome.inodes.at(line.kept) == outcome.inodes.at(line.duplicate)) {
            found.push_back("the report pairs " + line.duplicate + " with another name of itself");
        }
    }
    // A file given new bytes in place (the same file, its times moved) before the scan's last
    // look at it is known to have changed: it is listed only with a file of its new bytes. One
    // given new bytes through a mapping, which moves no time, shows them only to the reads that
    // come after: it is listed only with a file of its new bytes among those read after them
    // too (those it was confirmed against before stay its copies as the scan saw them).
    const std::vector<Call> calls = CallsOf(baseline);
    std::map<std::string, std::string> now;  // the bytes of the files written, as last written
    for (const auto& [path, bytes] : trace.wrote) now[path] = bytes;
    for (const Fault& fault : trace.met) {
        const bool mapped = fault.kind == "mmap";
        if (fault.kind != "rewrite" && fault.kind != "blocked-write" && !mapped) continue;
        auto at = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
            return c.name == fault.call && c.path == fault.path && c.ordinal == fault.ordinal;
        });
        const bool lookedAgain = std::any_of(at, calls.end(), [&](const Call& c) {
            const bool looks = mapped ? c.name == "pread" || c.name == "preadv2" : c.name == "fstat";
            return c.path == fault.path && looks && !c.inRemoval;
        });
        if (!lookedAgain || !now.count(fault.path)) continue;
        for (const ReportLine& line : report) {
            const std::string* other = line.kept == fault.path ? &line.duplicate
                                       : line.duplicate == fault.path ? &line.kept : nullptr;
            if (other == nullptr) continue;
            if (mapped && std::none_of(at, calls.end(), [&](const Call& c) {
                    return c.path == *other && (c.name == "pread" || c.name == "preadv2") && !c.inRemoval;
                })) {
                continue;
            }
            const std::string otherBytes = now.count(*other) ? now.at(*other)
                                           : outcome.before.count(*other) ? outcome.before.at(*other) : "";
            if (otherBytes != now.at(fault.path)) {
                found.push_back("the report pairs " + fault.path + ", which changed before the scan's last look at "
                                "it, with " + *other);
            }
        }
    }
    // Only a report that was printed whole can be held to the tree.
    if (outcome.run.out.find("\nTotal: ") == std::string::npos || outcome.run.signal != 0) return;
    std::map<std::string, std::vector<std::string>> byContent;
    for (const auto& [path, content] : outcome.before) {
        const bool searched = std::any_of(starts.begin(), starts.end(), [&](const std::string& s) { return Under(path, s); });
        if (searched && !HiddenComponent(path) && !outcome.unreadable.count(path)) byContent[content].push_back(path);
    }
    for (const auto& [content, paths] : byContent) {
        if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return Touched(trace, p); })) continue;
        // What is left of the class once the files named on standard error (under any of their
        // names) are taken out must still be listed whole.
        std::set<uint64_t> namedFiles, files;
        for (const std::string& path : paths) {
            if (NamedOnError(outcome.run.err, path)) namedFiles.insert(outcome.inodes.at(path));
        }
        std::vector<std::string> unnamed;
        for (const std::string& path : paths) {
            if (namedFiles.count(outcome.inodes.at(path))) continue;
            unnamed.push_back(path);
            files.insert(outcome.inodes.at(path));
        }
        if (files.size() < 2) continue;
        for (const std::string& path : unnamed) {
            if (!listed.count(outcome.inodes.at(path))) {
                found.push_back(path + " has copies in the tree but is neither listed nor named");
            }
        }
    }
}

// Whether standard error has a line of `text` after a quoted `path`; a duplicate's hidden name
// while it was held stands for the duplicate of its directory that it was.
bool SaidOf(const std::string& err, const std::string& path, const std::string& text) {
    const fs::path file(path);
    const bool aside = file.filename().string().rfind(".sorvane-removal-", 0) == 0;
    for (size_t at = err.find("' " + text); at != std::string::npos; at = err.find("' " + text, at + 1)) {
        const size_t open = err.rfind('\'', at - 1);
        if (open == std::string::npos) continue;
        const fs::path named = err.substr(open + 1, at - open - 1);
        if (named == file || (aside && named.parent_path() == file.parent_path())) return true;
    }
    return false;
}

// The two moments that no order of calls can close, as the run names them.
bool LossNamed(const std::string& err, const std::string& path) {
    return SaidOf(err, path, "was removed just as another program opened it for writing") ||
           SaidOf(err, path, "changed or went away while its copy");
}

// Every promise, checked on what the run left; `baseline` is the fault-free run.
std::vector<std::string> Violations(const Job& job, const Outcome& outcome, const Outcome& baseline) {
    std::vector<std::string> found;
    const SorvaneRun& run = outcome.run;
    const ChangeTrace trace = TraceOf(outcome);
    for (const Fault& fault : job.faults) {
        if (!Met(trace, fault)) found.push_back("the planned fault was not met: " + Describe(fault));
    }
    // On threads another thread may have just removed or changed what the change needs (the
    // partner of a link): the call was met all the same.
    if (!job.scenario->threads) {
        for (const std::string& unfit : trace.unfit) found.push_back("a planned change no longer fitted: " + unfit);
    }
    int signal = 0;
    for (const Fault& fault : trace.met) signal = signal != 0 ? signal : SignalOf(fault.kind);
    if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error") != std::string::npos) {
        found.push_back("a sanitizer reported");
    }
    // Memory that ran out first ends the run with its own status.
    const bool ranOut = run.status == 5 && std::find(outcome.log.begin(), outcome.log.end(),
                                                     fault_protocol::REFUSED_LINE) != outcome.log.end();
    if (signal != 0 && run.signal != signal && !ranOut) {
        found.push_back("did not end by signal " + std::to_string(signal) + " (status " + std::to_string(run.status) +
                        ", signal " + std::to_string(run.signal) + ")");
    }
    // A system call that says it had no memory for the run (ENOMEM from a listing) is memory
    // running out, as a refused allocation is.
    const bool systemHadNoMemory =
        std::any_of(trace.met.begin(), trace.met.end(), [](const Fault& fault) { return fault.kind == "ENOMEM"; });
    const bool refused = systemHadNoMemory || std::find(outcome.log.begin(), outcome.log.end(),
                                                        fault_protocol::REFUSED_LINE) != outcome.log.end();
    // Status 6 says that a kept file changed or went away as its copy went; it comes before
    // every other status, and only such a loss, named, gives it.
    // Memory that ran out while the loss was said leaves it to the closing line's count.
    const bool lossNamed = run.err.find("' changed or went away while its copy '") != std::string::npos ||
                           run.err.find(" changed or went away as its copy was removed") != std::string::npos ||
                           run.err.find(" changed or went away as their copies were removed") != std::string::npos;
    if (lossNamed && run.signal == 0 && run.status != 6) {
        found.push_back("a loss was named, and the status is " + std::to_string(run.status));
    }
    if (!lossNamed && run.status == 6) found.push_back("status 6, and no loss was named");
    if (signal == 0 &&
        (run.signal != 0 || run.status < 0 || (run.status > (refused ? 5 : 4) && !(lossNamed && run.status == 6)))) {
        found.push_back("crashed or hung (status " + std::to_string(run.status) + ", signal " +
                        std::to_string(run.signal) + ")");
    }
    // Every content is still there under a name a later run sees: in the trees, or where a
    // change moved a directory of them.
    std::set<std::string> visible;
    std::set<uint64_t> visibleFiles;
    for (const auto& [path, content] : outcome.after) {
        const auto inode = outcome.afterInodes.find(path);
        if (path.rfind("tree/", 0) == 0 && !HiddenComponent(path) && inode != outcome.afterInodes.end()) {
            visibleFiles.insert(inode->second);
        }
    }
    for (const auto& [path, content] : outcome.after) {
        const bool inTree = path.rfind("tree/", 0) == 0;
        bool inMoved = false;
        for (const std::string& moved : trace.moved) inMoved = inMoved || Under(path, moved);
        // A put-back that failed names the hidden name the duplicate kept.
        const bool named = run.err.find("it is now named '" + path + "'") != std::string::npos;
        if ((inTree || inMoved) && (!HiddenComponent(path) || named)) visible.insert(content);
    }
    for (const auto& [path, content] : outcome.after) {
        bool inMoved = false;
        for (const std::string& moved : trace.moved) inMoved = inMoved || Under(path, moved);
        const bool named = run.err.find("it is now named '" + path + "'") != std::string::npos;
        // A change on another thread may link a file of the trees over the removal's hidden
        // name just after the removal took that name away: the name is then the change's, and
        // another name of a file that the trees show, or of one whose bytes they still show
        // (a duplicate whose other name the removal took away afterwards).
        const auto inode = outcome.afterInodes.find(path);
        const bool madeByAChange =
            Touched(trace, path) && ((inode != outcome.afterInodes.end() && visibleFiles.count(inode->second)) ||
                                     visible.count(content));
        if ((path.rfind("tree/", 0) == 0 || inMoved) && path.find("/.sorvane-removal-") != std::string::npos && !named &&
            !madeByAChange) {
            found.push_back("left under a hidden name: " + path);
        }
    }
    // A kept file changed in the moment between its last check and its copy's removal loses
    // what the two held; that cannot be prevented, only said.
    std::set<std::string> named;
    for (const auto& [path, content] : outcome.before) {
        if (run.err.find("'" + path + "' changed or went away while its copy") != std::string::npos) {
            named.insert(content);
        }
    }
    // A content that writers wrote over wherever it was is theirs to have lost.
    std::set<std::string> written;
    for (const auto& [path, bytes] : trace.wrote) written.insert(path);
    for (const auto& [path, content] : outcome.before) {
        bool overwritten = true;
        for (const auto& [other, same] : outcome.before) overwritten = overwritten && (same != content || written.count(other));
        if (overwritten) named.insert(content);
    }
    // A writer whose open broke the removal's lease on a file only once every other file of its
    // bytes was gone wrote over the last copy itself, after the run's last look could tell.
    for (const auto& [at, path] : trace.writers) {
        if (!outcome.before.count(path)) continue;
        const auto last = trace.lastUnlinked.find(outcome.before.at(path));
        if (last == trace.lastUnlinked.end() || last->second < at) named.insert(outcome.before.at(path));
    }
    for (const auto& [path, content] : outcome.before) {
        if (!visible.count(content) && !trace.lost.count(content) && !named.count(content)) {
            found.push_back("the only copy of the content of " + path + " is gone");
        }
    }
    // What a writer wrote during the run is kept too, but where it wrote just as the file it
    // wrote to was removed: then the run says so.
    // A writer that another change took the file from (removed, moved or linked over while
    // the writer waited) wrote to what that change left it: no run could keep that.
    const auto takenByAChange = [&](const std::string& path) {
        return std::any_of(trace.met.begin(), trace.met.end(), [&](const Fault& met) {
            const bool takes = met.kind == "remove" || met.kind == "rename" || met.kind == "link-over" || met.kind == "save";
            return met.path == path && takes;
        });
    };
    for (const auto& [path, bytes] : trace.wrote) {
        if (visible.count(bytes) || trace.lost.count(bytes) || LossNamed(run.err, path) || takenByAChange(path)) continue;
        found.push_back("what a writer wrote to " + path + " during the run is gone, and nothing said so");
    }
    // Nothing outside the trees changed: beside them, outside them, or in a copy a change made.
    for (const auto& [path, content] : outcome.before) {
        if (path.rfind("tree/beside", 0) == 0 && (!outcome.after.count(path) || outcome.after.at(path) != content)) {
            found.push_back("changed beside the trees: " + path);
        }
    }
    // A swap that copied a duplicate under its hidden name copied a name of that run's own.
    const auto outside = [](const std::map<std::string, std::string>& files) {
        std::multimap<std::string, std::string> found;
        for (const auto& [path, content] : files) {
            if (path.rfind("outside/", 0) == 0) found.emplace(AnyHiddenName(path), content);
        }
        return found;
    };
    const auto outsideBefore = outside(baseline.after), outsideAfter = outside(outcome.after);
    for (const auto& [path, content] : outsideBefore) {
        const auto [from, to] = outsideAfter.equal_range(path);
        if (std::none_of(from, to, [&](const auto& after) { return after.second == content; })) {
            found.push_back("changed outside the trees: " + path);
        }
    }
    for (const auto& [path, content] : trace.copies) {
        if (!outcome.after.count(path) || outcome.after.at(path) != content) {
            found.push_back("changed a copy outside the trees: " + path);
        }
    }
    CheckReport(outcome, baseline, trace, job.scenario->starts, found);
    // A file the run says it left out is not in the report.
    for (size_t at = run.err.find("it is left out"); at != std::string::npos; at = run.err.find("it is left out", at + 1)) {
        const size_t line = run.err.rfind('\n', at) == std::string::npos ? 0 : run.err.rfind('\n', at) + 1;
        const size_t open = run.err.find('\'', line);
        const size_t close = open == std::string::npos ? std::string::npos : run.err.find('\'', open + 1);
        if (close == std::string::npos || close > at) continue;
        const std::string left = run.err.substr(open + 1, close - open - 1);
        for (const ReportLine& each : ReportedDuplicates(run.out)) {
            if (each.kept == left || each.duplicate == left) found.push_back(left + " is said to be left out, but is listed");
        }
    }
    // The kept file of each group is intact; a duplicate the run says it removed is gone.
    const std::vector<ReportLine> report = ReportedDuplicates(run.out);
    for (const ReportLine& line : report) {
        if (Touched(trace, line.kept)) continue;
        if (!outcome.before.count(line.kept) || !outcome.after.count(line.kept) ||
            outcome.after.at(line.kept) != outcome.before.at(line.kept)) {
            found.push_back("the kept file " + line.kept + " is not intact");
        }
    }
    const bool removalRan = run.err.find("Removed ") != std::string::npos;
    if (removalRan && LeftInPlace(run.err) > 0 && run.status != 1 && run.signal == 0 && !lossNamed) {
        found.push_back("duplicates were left in place, and the status is " + std::to_string(run.status));
    }
    if (run.status == 0 && removalRan) {
        for (const ReportLine& line : report) {
            if (!Touched(trace, line.duplicate) && outcome.after.count(line.duplicate)) {
                found.push_back("status 0, but the listed duplicate " + line.duplicate + " is still there");
            }
        }
    }
    // A failure is absorbed (the run ends as without it) or named on standard error.
    const bool absorbed =
        run.out == baseline.run.out && run.status == baseline.run.status && SameFiles(outcome.after, baseline.after);
    // An allocation that fails is absorbed (a thread not started, a sort without its buffer:
    // the run ends as without it), or ends the run with its line and status; before the answer
    // was acted on, nothing was removed. A run that met no refusal goes on as without it.
    // With a second fault, a run that ended with the status of memory running out is held to
    // the same, and a failure it met may have found no memory left to be said with: the line
    // counts that duplicate among those not tried.
    const bool memoryFault = job.faults.size() == 1 && IsMemoryKind(job.faults.front().kind) && !trace.met.empty();
    // A stop signal of a second fault ends the run its own way.
    const bool endedForWantOfMemory =
        signal == 0 && ((memoryFault && refused && !absorbed) || (systemHadNoMemory && run.status == 5) || ranOut);
    if (endedForWantOfMemory) {
        const std::string line = "Error: Not enough memory to go on; ";
        const size_t at = run.err.rfind(line);
        const bool statusOfWant = run.status == 5 || (lossNamed && run.status == 6);
        if (!statusOfWant || at == std::string::npos || run.err.find('\n', at) != run.err.size() - 1) {
            found.push_back("memory ran out, and the run did not end with its line and status 5 (status " +
                            std::to_string(run.status) + ")");
        } else if (run.err.compare(at + line.size(), std::string::npos, "nothing was removed\n") == 0) {
            std::map<std::string, std::string> tree;
            for (const auto& [path, content] : outcome.after) {
                if (path.rfind("tree/", 0) == 0) tree[path] = content;
            }
            if (trace.touched.empty() && trace.swapped.empty() && tree != outcome.before) {
                found.push_back("memory ran out, nothing was removed, it says, but the tree changed");
            }
        } else {
            // During the removal: it says how many it removed, which are the listed ones gone,
            // but for one that could not be put back and is said to be under its hidden name.
            size_t gone = 0;
            for (const ReportLine& each : report) {
                const bool underHiddenName = run.err.find("Cannot put '" + each.duplicate + "' back") != std::string::npos;
                if (!Touched(trace, each.duplicate) && !underHiddenName) gone += outcome.after.count(each.duplicate) == 0;
            }
            const std::string said = run.err.substr(at + line.size());
            const bool counted = said.rfind("no duplicate was", 0) == 0 || std::isdigit(static_cast<unsigned char>(said[0]));
            const size_t removed = !counted || said.rfind("no duplicate was", 0) == 0 ? 0 : std::stoul(said);
            // Memory that ran out twice may leave none even for the count: the line says so.
            const bool stoppedUncounted = job.faults.size() > 1 && said == "the removal stopped\n";
            if (!counted && !stoppedUncounted) {
                found.push_back("memory ran out during the removal, and the line does not say how far it got");
            } else if (counted && removed != gone && std::none_of(report.begin(), report.end(), [&](const ReportLine& each) {
                           return Touched(trace, each.duplicate);
                       })) {
                found.push_back("memory ran out: " + std::to_string(removed) + " removed, it says, but " +
                                std::to_string(gone) + " are gone");
            }
        }
    }
    if (memoryFault && !refused && run.status != baseline.run.status && signal == 0) {
        found.push_back("no allocation was refused, and the status is " + std::to_string(run.status));
    }
    // Of two faults, the first was held to this in the run of its own.
    for (const Fault& fault : trace.met) {
        if (!IsErrorKind(fault.kind) || absorbed || (job.faults.size() > 1 && !Met(job.faults.back(), fault))) continue;
        std::string subject = fault.path;
        if (subject == "<standard input>") subject = "standard input";
        // A directory that a swap moved out of the trees is still the one the run walked,
        // and the run names it by the path it had there.
        for (size_t m = 0; m < trace.moved.size(); ++m) {
            if (Under(subject, trace.moved[m])) subject = trace.swapped[m] + subject.substr(trace.moved[m].size());
        }
        const std::string base = fs::path(subject).filename().string();
        if (base.rfind(".sorvane-removal-", 0) == 0) subject = fs::path(subject).parent_path().string();
        if (!endedForWantOfMemory && run.err.find(subject) == std::string::npos) {
            found.push_back("the failure " + Describe(fault) + " was neither absorbed nor named on standard error");
        }
    }
    return found;
}

// The fault-free runs that the faults are planned from: for each scenario, of a tree younger
// than the re-comparison's tick and of one older.
struct Baselines {
    std::map<std::pair<const Scenario*, bool>, Outcome> runs;
    const Outcome& Of(const Scenario* scenario, bool old) {
        auto [at, added] = runs.try_emplace({scenario, old});
        if (added) at->second = RunScenario(*scenario, {}, old, true);
        return at->second;
    }
};

// What a share of the runs found.
struct ShareResult {
    size_t runs = 0;
    size_t twoFaults = 0;  // runs with two faults
    size_t allMet = 0;  // runs that met every fault they planned
    size_t madeAgain = 0;  // runs on threads made again, as the first one took another way
    std::vector<std::string> failures;
};

bool MetEveryFault(const Job& job, const Outcome& outcome) {
    const ChangeTrace trace = TraceOf(outcome);
    return std::all_of(job.faults.begin(), job.faults.end(), [&](const Fault& f) { return Met(trace, f); });
}

void CheckRun(const Job& job, const Outcome& outcome, const Outcome& baseline, ShareResult& result) {
    ++result.runs;
    if (job.faults.size() > 1) ++result.twoFaults;
    const std::vector<std::string> found = Violations(job, outcome, baseline);
    if (MetEveryFault(job, outcome)) ++result.allMet;
    if (found.empty()) return;
    std::ostringstream text;
    text << job.scenario->name << (job.old ? ", old tree" : ", young tree") << ":";
    for (const Fault& fault : job.faults) text << " [" << Describe(fault) << "]";
    for (const std::string& each : found) text << "\n    " << each;
    text << "\n  stderr: " << outcome.run.err;
    // What the layer did, in its order: enough to tell a race from a fault.
    text << "  layer:";
    for (const std::string& line : outcome.log) {
        if (Fields(line)[0] != fault_protocol::CALL_WORD) text << "\n    " << line;
    }
    result.failures.push_back(text.str());
}

// Each thread reaches its own files through its own table of descriptors, /proc/thread-self/fd:
// on threads, which thread makes the n-th such call differs from run to run, so only the calls
// on the tree and the standard streams are named there.
// Whether a read is tried first without waiting depends on what the page cache holds, which
// the reading of other processes changes: that call is not named either.
bool Plannable(const Scenario& scenario, const Call& call) {
    return (!scenario.threads || call.path.rfind("/proc/", 0) != 0) && call.name != "preadv2";
}

// A second fault for `job`, among the calls that its own run made after its fault.
bool PairUp(const Job& job, const Outcome& counted, Job& paired) {
    const std::vector<Call> after = CallsOf(counted, true);
    std::vector<Fault> candidates;
    for (const Call& call : after) {
        if (!Plannable(*job.scenario, call)) continue;
        for (const std::string& kind : call.kinds) candidates.push_back({call.name, call.path, call.ordinal, kind});
    }
    if (candidates.empty()) return false;
    std::mt19937 random(job.pairSeed);
    paired = job;
    paired.pairUp = false;
    paired.faults.push_back(candidates[random() % candidates.size()]);
    return true;
}

// Runs every RUNS_AT_ONCE-th job of `jobs` from `first` on, one after the other.
ShareResult RunShare(const std::vector<Job>& jobs, size_t first, Baselines& baselines) {
    ShareResult result;
    for (size_t i = first; i < jobs.size(); i += RUNS_AT_ONCE) {
        const Job& job = jobs[i];
        const Outcome& baseline = baselines.Of(job.scenario, job.old);
        Outcome outcome = RunScenario(*job.scenario, job.faults, job.old, job.pairUp);
        // On threads, how far the listing threads get ahead of the walk decides whether some
        // calls are made at all (the walk reads a size twin's first bytes, or the hashing pass
        // opens it afterwards): a run that went the other way and so never met its fault is
        // made again, at most twice; one that still misses it fails.
        for (int again = 0; job.scenario->threads && again < 2 && !MetEveryFault(job, outcome); ++again) {
            ++result.madeAgain;
            outcome = RunScenario(*job.scenario, job.faults, job.old, job.pairUp);
        }
        CheckRun(job, outcome, baseline, result);
        Job paired;
        // The second fault is absorbed when the run ends as with the first alone.
        if (job.pairUp && PairUp(job, outcome, paired)) {
            // Counted as the first run was, so that both meet the system alike.
            CheckRun(paired, RunScenario(*paired.scenario, paired.faults, paired.old, true), outcome, result);
        }
    }
    return result;
}

// Runs `jobs` RUNS_AT_ONCE at a time and fails the test with every violation found. Each share
// runs in a process of its own, forked while this one has a single thread: a fork from one of
// several threads may copy an allocator lock that another holds, and the child that allocates
// before it runs the program then waits forever.
void RunJobs(const std::vector<Job>& jobs, Baselines& baselines) {
    const auto start = std::chrono::steady_clock::now();
    RunDirectory results;
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < RUNS_AT_ONCE; ++w) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const ShareResult share = RunShare(jobs, w, baselines);
            std::ofstream out(results.root + "/" + std::to_string(w), std::ios::binary);
            out << share.runs << ' ' << share.allMet << ' ' << share.twoFaults << ' ' << share.madeAgain << '\n';
            for (const std::string& failure : share.failures) out << failure << '\x1e';
            out.close();
            _exit(out.good() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        workers.push_back(pid);
    }
    size_t runs = 0, allMet = 0, twoFaults = 0, madeAgain = 0;
    std::vector<std::string> failures;
    for (unsigned w = 0; w < RUNS_AT_ONCE; ++w) {
        int status = 0;
        waitpid(workers[w], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a share of the runs did not finish";
        std::istringstream in(ReadAll(results.root + "/" + std::to_string(w)));
        size_t shareRuns = 0, shareMet = 0, shareTwo = 0, shareAgain = 0;
        in >> shareRuns >> shareMet >> shareTwo >> shareAgain;
        runs += shareRuns;
        allMet += shareMet;
        twoFaults += shareTwo;
        madeAgain += shareAgain;
        in.ignore(1);
        for (std::string failure; std::getline(in, failure, '\x1e');) failures.push_back(failure);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu runs (%zu of them with two faults), %zu met their planned faults (%zu made again on threads), "
                "%zu with violations, %.1f s\n",
                runs, twoFaults, allMet, madeAgain, failures.size(), seconds);
    EXPECT_EQ(allMet, runs) << "runs that missed their planned fault are failures of the driver";
    std::sort(failures.begin(), failures.end());
    for (size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
}

// Every fault that `wanted` picks, at every call of `scenarios` that `where` picks: the calls
// of the young tree's run and of the old tree's, each (call, fault) of one of them in turn, so
// that half the runs are of old trees.
std::vector<Job> EveryFault(Baselines& baselines, const std::vector<const Scenario*>& scenarios,
                            const std::function<bool(const std::string& kind)>& wanted,
                            const std::function<bool(const Call& call)>& where) {
    std::vector<Job> jobs;
    for (const Scenario* scenario : scenarios) {
        for (const bool old : {false, true}) {
            const Outcome& baseline = baselines.Of(scenario, old);
            EXPECT_EQ(baseline.run.status, 0) << scenario->name << ": " << baseline.run.err;
            const std::vector<Call> calls = CallsOf(baseline);
            EXPECT_FALSE(calls.empty()) << scenario->name << ": the fault-free run made no calls";
            size_t turn = 0;
            for (const Call& call : calls) {
                if (!where(call) || !Plannable(*scenario, call)) continue;
                for (const std::string& kind : call.kinds) {
                    if (wanted(kind) && turn++ % 2 == (old ? 1 : 0)) {
                        jobs.push_back({scenario, {{call.name, call.path, call.ordinal, kind}}, old});
                    }
                }
            }
        }
    }
    return jobs;
}

class FaultInjection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CopyFaultyBinary(); }
    // Of the scenarios whose every call is tried, and of `more`.
    static void RunEvery(const std::function<bool(const std::string& kind)>& wanted,
                         const std::function<bool(const Call& call)>& where,
                         const std::vector<const Scenario*>& more = {}) {
        std::vector<const Scenario*> scenarios(std::begin(EVERY_CALL_SCENARIOS), std::end(EVERY_CALL_SCENARIOS));
        scenarios.insert(scenarios.end(), more.begin(), more.end());
        RunJobs(EveryFault(baselines, scenarios, wanted, where), baselines);
    }
    static Baselines baselines;
};

Baselines FaultInjection::baselines;

bool DuringScan(const Call& call) { return !call.inRemoval; }
bool DuringRemoval(const Call& call) { return call.inRemoval; }
bool FailureKind(const std::string& kind) { return IsErrorKind(kind) || kind == fault_protocol::SHORT_KIND; }

TEST_F(FaultInjection, EveryCallOfTheScanFailsInTurn) { RunEvery(FailureKind, DuringScan); }

TEST_F(FaultInjection, EveryCallOfTheRemovalFailsInTurn) { RunEvery(FailureKind, DuringRemoval); }

TEST_F(FaultInjection, TheTreeChangesBeforeEveryCall) {
    RunEvery(IsChangeKind, [](const Call&) { return true; });
}

TEST_F(FaultInjection, AStopSignalArrivesAtEveryCall) {
    RunEvery([](const std::string& kind) { return SignalOf(kind) != 0; }, [](const Call&) { return true; });
}

TEST_F(FaultInjection, AnAllocationFailsAfterEveryCall) {
    RunEvery(IsMemoryKind, [](const Call&) { return true; }, {&LONG_NAMES, &REMOVAL_ON_THREADS});
}

// How many (call, fault) pairs, or pairs of faults, one sampled test tries.
constexpr size_t SAMPLED_RUNS = 200;

// The seed of a sampled test, printed; SORVANE_FAULT_SEED replays a sample.
unsigned SampleSeed() {
    const char* given = std::getenv("SORVANE_FAULT_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("seed %u (SORVANE_FAULT_SEED=%u replays this sample)\n", seed, seed);
    return seed;
}

// A sample of the (call, fault) pairs of `scenario`, of its young and its old tree.
void RunSampled(const Scenario& scenario) {
    CopyFaultyBinary();
    const unsigned seed = SampleSeed();
    Baselines baselines;
    std::vector<Job> all = EveryFault(baselines, {&scenario}, [](const std::string&) { return true; },
                                      [](const Call&) { return true; });
    ASSERT_FALSE(all.empty());
    std::mt19937 random(seed);
    std::shuffle(all.begin(), all.end(), random);
    std::printf("%zu of %zu (call, fault) pairs sampled\n", std::min(all.size(), SAMPLED_RUNS), all.size());
    all.resize(std::min(all.size(), SAMPLED_RUNS));
    RunJobs(all, baselines);
}

// The larger tree, on as many threads as the program makes.
TEST(FaultInjectionSampled, ALargerTreeOnThreadsAtSampledCalls) { RunSampled(LARGER); }

// Without RENAME_NOREPLACE and hard links the removal checks a hidden name is free and then
// renames to it: several threads at once, each in a directory of several duplicates.
TEST(FaultInjectionSampled, PlainRenamesOnThreadsInCrowdedDirectories) { RunSampled(CROWDED); }

// Two faults in one run: the first at a sampled call of a scenario, the second at a sampled
// call among those that the run with the first one made after it. Both runs are checked. On
// threads the first fault may turn another thread's calls another way in each run, so the
// pairs are planned on one thread.
TEST(FaultInjectionSampled, TwoFaultsInOneRun) {
    CopyFaultyBinary();
    const unsigned seed = SampleSeed();
    const Scenario* const scenarios[] = {&MIXED, &REMOVAL, &OTHERS};
    Baselines baselines;
    std::mt19937 random(seed);
    std::vector<Job> jobs;
    // A few first faults leave no call after them: a tenth more keeps the pairs over the sample.
    for (size_t i = 0; i < SAMPLED_RUNS + SAMPLED_RUNS / 10; ++i) {
        const Scenario* scenario = scenarios[i % std::size(scenarios)];
        const bool old = (i / std::size(scenarios)) % 2 == 1;
        std::vector<Call> calls = CallsOf(baselines.Of(scenario, old));
        calls.erase(std::remove_if(calls.begin(), calls.end(), [&](const Call& c) { return !Plannable(*scenario, c); }),
                    calls.end());
        ASSERT_FALSE(calls.empty()) << scenario->name;
        // The first fault lets the run go on, so that there are calls after it for the second;
        // and it leaves the run the same every time, so that the calls the second is planned
        // at are made: a writer that waits for the lease writes once the scheduler lets it,
        // after the lease was let go, so what the run does after that varies from run to run.
        const Call& call = calls[random() % (calls.size() - 1)];
        std::vector<std::string> kinds = call.kinds;
        kinds.erase(std::remove_if(kinds.begin(), kinds.end(),
                                   [](const std::string& k) { return SignalOf(k) != 0 || k == "blocked-write"; }),
                    kinds.end());
        const std::string& kind = kinds[random() % kinds.size()];
        jobs.push_back({scenario, {{call.name, call.path, call.ordinal, kind}}, old, true,
                        static_cast<unsigned>(random())});
    }
    RunJobs(jobs, baselines);
}

// The first call of the fault-free run of `scenario` that `match` picks.
Call FirstCall(const Scenario& scenario, bool old, const std::function<bool(const std::vector<Call>&, size_t)>& match) {
    const std::vector<Call> calls = CallsOf(RunScenario(scenario, {}, old, true));
    for (size_t i = 0; i < calls.size(); ++i) {
        if (match(calls, i)) return calls[i];
    }
    return {};
}

Fault At(const Call& call, const std::string& kind) { return {call.name, call.path, call.ordinal, kind}; }

// More copies than a group holds open at once: split first by their keyed hashes, then
// confirmed byte for byte.
void MakeCrowdOfCopies(const std::string& root) {
    for (size_t copy = 0; copy <= MAX_OPEN_PER_GROUP + 1; ++copy) {
        Write(root + "/tree/w/copy-" + std::to_string(copy), "whiskey");
    }
    Write(root + "/outside/sentinel", "whiskey");
}

const Scenario CROWD{"a crowd of copies", MakeCrowdOfCopies, {"tree/w"}};

// Every read and every look at one member of a group too large to hold open fails in turn,
// in its hashing and in its confirmation: the member is left out and said so, or compared
// afresh, never listed unread. The file the others are confirmed against, and that member,
// are given new bytes through a mapping before each of their reads, which moves no time: the
// others, still alike, are confirmed among themselves, never as copies of it.
TEST_F(FaultInjection, AMemberOfAGroupTooLargeToHoldOpenFailsAtEachRead) {
    for (const bool old : {false, true}) {
        const Outcome& baseline = baselines.Of(&CROWD, old);
        ASSERT_EQ(baseline.run.status, 0) << baseline.run.err;
        const std::vector<ReportLine> report = ReportedDuplicates(baseline.run.out);
        ASSERT_FALSE(report.empty());
        const std::string first = report.front().kept;
        const std::vector<Call> calls = CallsOf(baseline);
        std::vector<Job> jobs;
        for (const Call& call : calls) {
            if (call.inRemoval) continue;
            if (call.name == "pread" && (call.path == first || call.path == "tree/w/copy-9")) {
                jobs.push_back({&CROWD, {At(call, "mmap")}, old});
            }
            if (call.path != "tree/w/copy-9") continue;
            if (call.name == "pread") jobs.push_back({&CROWD, {At(call, "EIO")}, old});
            if (call.name == "fstat") jobs.push_back({&CROWD, {At(call, "rewrite")}, old});
            // The look that ends a read: failing after every byte was hashed, the member hashes
            // as its copies do, but it is named as left out, and must not be confirmed with
            // them when it reads well again.
            const bool fails = std::find(call.kinds.begin(), call.kinds.end(), "EIO") != call.kinds.end();
            if (call.name == "fstat" && fails) jobs.push_back({&CROWD, {At(call, "EIO")}, old});
        }
        EXPECT_FALSE(jobs.empty());
        RunJobs(jobs, baselines);
    }
}

// A duplicate or its kept file written after the comparison, just before the removal's first
// look at it, is left in place for the reason that look finds, in young trees and old, and the
// duplicate is never renamed: nothing of it is touched once it is known to have changed. A
// write that sets the times back shows only in the status-change time, and the bytes then
// decide; one that leaves them moved shows at once. The kept file rewritten once the duplicate
// is renamed aside, just before it is held, shows in the status its hold takes, and the
// duplicate goes back under its name.
TEST_F(FaultInjection, ADuplicateChangedBeforeItsRemovalIsLeftInPlaceUntouched) {
    struct Case {
        const char* path;  // the file written
        const char* kind;
        const char* reason;
        bool atTheHold = false;  // just before the kept file is opened to be held, once the
                                 // duplicate was renamed aside; else before its first look
    };
    const Case cases[] = {
        {"tree/d/second", "rewrite", "it or 'tree/d/first' changed after they were compared"},
        {"tree/d/second", "blocked-write", "it changed after it was compared"},
        {"tree/d/first", "rewrite", "it or 'tree/d/first' changed after they were compared"},
        {"tree/d/first", "blocked-write",
         "'tree/d/first', the copy that would stay, changed or went away after it was compared"},
        {"tree/d/first", "rewrite",
         "'tree/d/first', the copy that would stay, changed or went away after it was compared", true},
    };
    for (const Case& c : cases) {
        for (const bool old : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + " " + c.kind + (old ? ", old tree" : ", young tree") +
                         (c.atTheHold ? ", at the hold" : ""));
            const Call call = FirstCall(REMOVAL, old, [&](const std::vector<Call>& calls, size_t i) {
                if (!calls[i].inRemoval || calls[i].path != c.path) return false;
                if (!c.atTheHold) return true;
                return calls[i].name == "openat" && std::any_of(calls.begin(), calls.begin() + i, [](const Call& made) {
                           return made.name == "renameat2" && made.path == "tree/d/second";
                       });
            });
            ASSERT_FALSE(call.name.empty());
            const Outcome outcome = RunScenario(REMOVAL, {At(call, c.kind)}, old, true);
            EXPECT_NE(outcome.run.err.find(std::string("'tree/d/second' is left in place: ") + c.reason + "\n"),
                      std::string::npos) << outcome.run.err;
            const std::vector<Call> calls = CallsOf(outcome, true);
            EXPECT_TRUE(c.atTheHold || std::none_of(calls.begin(), calls.end(), [](const Call& made) {
                return made.name == "renameat2" && made.path == "tree/d/second";
            })) << "the changed duplicate was renamed aside";
            EXPECT_EQ(outcome.after.count("tree/d/second"), 1u);
            EXPECT_EQ(outcome.run.status, 1);
        }
    }
}

// A subdirectory swapped for a link to a copy outside, after its parent's listing found it
// and before it is listed itself, is not entered: the copy was once removed from.
TEST_F(FaultInjection, ADirectorySwappedForALinkAfterItWasFoundIsNotEntered) {
    const Call call = FirstCall(REMOVAL, false, [](const std::vector<Call>& calls, size_t i) {
        return calls[i].name == "open" && calls[i].path == "tree/f/g";
    });
    ASSERT_FALSE(call.name.empty());
    const Outcome outcome = RunScenario(REMOVAL, {At(call, "swap")}, false, false);
    EXPECT_NE(outcome.run.err.find("Not entering 'tree/f/g': it is no longer the directory that was found there"),
              std::string::npos) << outcome.run.err;
    const ChangeTrace trace = TraceOf(outcome);
    ASSERT_EQ(trace.copies.size(), 1u);
    for (const auto& [path, content] : trace.copies) EXPECT_EQ(outcome.after.count(path), 1u) << path;
    EXPECT_EQ(outcome.run.out.find("right"), std::string::npos) << outcome.run.out;
    EXPECT_EQ(outcome.run.status, 0);
}

// The kept file removed by another program just after its last check, before its copy goes:
// nothing can stop the loss then, but the run says so and fails. From the run's side such a
// removal cannot be told from one just after the unlink, which is where it is made: at the
// first look at the kept file once its copy's name is gone. Young and old trees alike.
TEST_F(FaultInjection, AKeptFileRemovedJustBeforeItsCopyIsNamed) {
    for (const bool old : {false, true}) {
        const Call call = FirstCall(REMOVAL, old, [](const std::vector<Call>& calls, size_t i) {
            if (calls[i].path != "tree/d/first") return false;
            for (size_t j = i; j-- > 0 && calls[j].path != "tree/d/first";) {
                if (calls[j].name == "unlinkat" && calls[j].path == "tree/d/.sorvane-removal-*") return true;
            }
            return false;
        });
        ASSERT_FALSE(call.name.empty()) << old;
        const Outcome outcome = RunScenario(REMOVAL, {At(call, "remove")}, old, false);
        EXPECT_NE(outcome.run.err.find("'tree/d/first' changed or went away while its copy 'tree/d/second' was being "
                                       "removed: what the two held may now be gone"),
                  std::string::npos) << outcome.run.err;
        // The next duplicate of the group is left in place, as its kept file has gone.
        EXPECT_EQ(outcome.after.count("tree/d/third"), 1u);
        EXPECT_EQ(outcome.run.status, 6);
    }
}

// tree/e/left stays and tree/f/g/right goes. Rewritten after the last look at it, just before
// its copy's unlink, the kept file takes what the two held with it: nothing can stop that any
// more, but its lease tells, and the run names the loss and fails. Rewritten just before that
// last look (its lease taken, then looked at before the unlink), the lease tells in time, and
// the copy stays.
TEST_F(FaultInjection, AKeptFileRewrittenAsItsCopyGoesIsNamedAndFailsTheRun) {
    const struct {
        const char* name;
        Fault fault;  // the rewrite: of the call's subject, or of the other copy
        int status;
        const char* err;
    } cases[] = {
        {"at the unlink", {"unlinkat", "tree/f/g/.sorvane-removal-*", 1, "rewrite-partner"}, 6,
         "Error: 'tree/e/left' changed or went away while its copy 'tree/f/g/right' was being removed: what the two "
         "held may now be gone\n"},
        {"before the last look", {"fcntl", "tree/e/left", 2, "rewrite"}, 1,
         "Error: 'tree/f/g/right' is left in place: 'tree/e/left', the copy that would stay, is in use by another "
         "program\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job{&REMOVAL, {c.fault}, false};
        const Outcome outcome = RunScenario(REMOVAL, job.faults, false, false);
        ShareResult result;
        CheckRun(job, outcome, FaultInjection::baselines.Of(&REMOVAL, false), result);
        for (const std::string& failure : result.failures) ADD_FAILURE() << failure;
        EXPECT_NE(outcome.run.err.find(c.err), std::string::npos) << outcome.run.err;
        EXPECT_EQ(outcome.run.status, c.status) << outcome.run.err;
        // The rewrite waited for the lease to be let go, and then came.
        const ChangeTrace trace = TraceOf(outcome);
        EXPECT_EQ(trace.touched.count("tree/e/left"), 1u);
        EXPECT_NE(outcome.after.at("tree/e/left"), "echo");
        EXPECT_EQ(outcome.after.count("tree/f/g/right"), c.status == 6 ? 0u : 1u);
    }
    // On another user's files no lease is granted: only the kept file's status, looked at once
    // more just before the unlink, tells of the rewrite then, and the copy stays.
    if (geteuid() != 0) return;  // only root can hand the files to another user
    Call lastLook;
    FirstCall(OTHERS, false, [&](const std::vector<Call>& calls, size_t i) {
        if (calls[i].name == "fstat" && calls[i].path == "tree/e/left") lastLook = calls[i];
        return calls[i].name == "unlinkat" && calls[i].path == "tree/f/g/.sorvane-removal-*";
    });
    ASSERT_FALSE(lastLook.name.empty());
    const Job job{&OTHERS, {At(lastLook, "rewrite")}, false};
    const Outcome outcome = RunScenario(OTHERS, job.faults, false, false);
    ShareResult result;
    CheckRun(job, outcome, FaultInjection::baselines.Of(&OTHERS, false), result);
    for (const std::string& failure : result.failures) ADD_FAILURE() << failure;
    EXPECT_NE(outcome.run.err.find("Error: 'tree/f/g/right' is left in place: 'tree/e/left', the copy that would stay, "
                                   "changed or went away after it was compared\n"),
              std::string::npos) << outcome.run.err;
    EXPECT_EQ(outcome.run.status, 1) << outcome.run.err;
    EXPECT_EQ(outcome.after.count("tree/f/g/right"), 1u);
}

// A writer that opens the held duplicate just before its unlink, after the last look at it.
// Where the run holds a lease, the writer's open waits for it, and the removal, past the name
// already, tells that the writer now writes to a file without a name. On another user's files
// no lease is granted and the writer writes at once; the size and modification time after the
// unlink tell the same. Memory that runs out just then, before the warning could be made,
// leaves it to be said as the removal ends.
TEST_F(FaultInjection, AWriterJustBeforeTheUnlinkIsNamed) {
    for (const Scenario* scenario : {&REMOVAL, &OTHERS}) {
        for (const bool old : {false, true}) {
            for (const bool memoryRunsOut : {false, true}) {
                SCOPED_TRACE(memoryRunsOut ? "memory runs out at the unlink" : "memory to spare");
                Call before;
                const Call call = FirstCall(*scenario, old, [&](const std::vector<Call>& calls, size_t i) {
                    if (i > 0) before = calls[i - 1];
                    return calls[i].name == "unlinkat" && calls[i].path == "tree/d/.sorvane-removal-*";
                });
                ASSERT_FALSE(call.name.empty()) << scenario->name;
                // The call before the unlink is the last look at the held duplicate: the allocation
                // after it is the warning's.
                ASSERT_EQ(before.path, call.path) << scenario->name;
                Job job{scenario, {At(call, "blocked-write")}, old};
                if (memoryRunsOut) job.faults.insert(job.faults.begin(), At(before, fault_protocol::NOMEMORY_KIND));
                const Outcome outcome = RunScenario(*scenario, job.faults, old, false);
                ShareResult result;
                CheckRun(job, outcome, FaultInjection::baselines.Of(scenario, old), result);
                for (const std::string& failure : result.failures) ADD_FAILURE() << failure;
                EXPECT_NE(outcome.run.err.find("'tree/d/second' was removed just as another program opened it for writing"),
                          std::string::npos) << scenario->name << ": " << outcome.run.err;
                if (memoryRunsOut) EXPECT_EQ(outcome.run.status, 5) << outcome.run.err;
                const bool waited = std::any_of(outcome.log.begin(), outcome.log.end(), [](const std::string& line) {
                    return Fields(line)[0] == fault_protocol::WRITER_WORD;
                });
                // Only root can hand the files to another user.
                if (geteuid() == 0) EXPECT_EQ(waited, !scenario->othersFiles) << scenario->name;
            }
        }
    }
}

}  // namespace
