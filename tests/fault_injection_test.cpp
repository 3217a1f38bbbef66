// Every call faulted in turn. sorvane_faulty (fault_layer.cpp) is run on a fresh small tree once
// per call k and per fault that fits that call: the call fails, the tree changes just before
// it, a stop signal arrives, or the next allocation fails. After each run the promises are checked on the tree itself:
// every content is still there under a name a later run sees, nothing outside the trees
// changed, the kept file of each group is intact, a failure is either absorbed or named on
// standard error, a duplicate left in place shows in the exit status, and nothing crashed,
// hung or woke a sanitizer. A violation is printed with its scenario, k and fault, which
// replay it.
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

#include <gtest/gtest.h>

#include "base/prefix_hash.h"
#include "base/recorded_file.h"
#include "tests/expected_output.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

namespace fs = std::filesystem;

// Two processes at a time: never more cores than that are counted on.
constexpr unsigned RUNS_AT_ONCE = 2;
// A run of these trees takes a fraction of a second; one that takes this long has hung.
constexpr int HANG_SECONDS = 30;

// A small tree of real files under `root` ("tree" for the trees, "outside" beside them) and the
// starting directories, relative to root.
struct Scenario {
    const char* name;
    std::function<void(const std::string& root)> make;
    std::vector<std::string> starts;
    bool threads = false;  // threads made as the program asks: calls then come in no fixed order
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

// A pair whose names are too long to be kept inside a string, so that every step of its
// removal that names a file allocates: the removal in hand is where an allocation fails.
void MakeLongNamesTree(const std::string& root) {
    const std::string t = root + "/tree";
    Write(t + "/l/a-name-longer-than-a-short-string", "lima");
    Write(t + "/m/n/another-name-longer-than-a-short-string", "lima");
    Write(root + "/outside/sentinel", "lima");
}

const Scenario SCENARIOS[] = {
    {"mixed", MakeMixedTree, {"tree/a", "tree/a/sub", "tree/b", "tree/c"}},
    {"removal", MakeRemovalTree, {"tree/d", "tree/e", "tree/f"}},
};

// One wrapped call of a fault-free run and the faults that fit it.
struct Call {
    unsigned long k = 0;
    std::string name;
    std::string subject;
    std::vector<std::string> kinds;
    bool inRemoval = false;  // after the answer was read
};

struct Job {
    const Scenario* scenario;
    unsigned long k;
    std::string kind;
    Call call;
};

bool IsErrorKind(const std::string& kind) { return kind.size() > 1 && kind[0] == 'E'; }

int SignalOf(const std::string& kind) {
    if (kind == "SIGINT") return SIGINT;
    if (kind == "SIGTERM") return SIGTERM;
    if (kind == "SIGHUP") return SIGHUP;
    return 0;
}

bool IsMemoryKind(const std::string& kind) { return kind == "nomemory"; }

bool IsChangeKind(const std::string& kind) {
    return !IsErrorKind(kind) && SignalOf(kind) == 0 && kind != "short" && !IsMemoryKind(kind);
}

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

std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// What one run left behind.
struct Outcome {
    SorvaneRun run;
    std::vector<std::string> log;
    std::map<std::string, std::string> before;  // every file of the trees, and beside them
    std::map<std::string, std::string> after;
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
// that user could; root ignores the unreadable file.
void HandOver(const std::string& root) {
    if (geteuid() != 0) return;
    lchown(root.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        lchown(entry.path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    }
}

// `env` adds to the plan (SORVANE_FAULT_CALL=..., say).
Outcome RunScenario(const Scenario& scenario, unsigned long k, const std::string& kind,
                    const std::vector<std::string>& env = {}) {
    RunDirectory dir;
    scenario.make(dir.root);
    fs::create_directories(dir.root + "/outside");
    HandOver(dir.root);
    Outcome outcome;
    outcome.before = FilesUnder(dir.root + "/tree", true);
    std::vector<std::string> args;
    std::string starts;
    for (const std::string& start : scenario.starts) {
        args.push_back(dir.root + "/" + start);
        starts += dir.root + "/" + start + "\n";
    }
    const std::string log = dir.root + "/log";
    RunOptions options;
    options.unprivileged = true;
    options.command = {faultyBinary};
    options.env = {"SORVANE_FAULT_AT=" + std::to_string(k), "SORVANE_FAULT_KIND=" + kind,
                   "SORVANE_FAULT_LOG=" + log, "SORVANE_FAULT_TREE=" + dir.root + "/tree",
                   "SORVANE_FAULT_OUTSIDE=" + dir.root + "/outside", "SORVANE_FAULT_STARTS=" + starts,
                   std::string("SORVANE_FAULT_THREADS=") + (scenario.threads ? "1" : "0")};
    options.env.insert(options.env.end(), env.begin(), env.end());
    // A run that runs out of memory ends where it is, without freeing what it held then: the
    // leak checker would name that, not a fault.
    if (kind == "nomemory") options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    // The log is written by the unprivileged run.
    Write(log, "");
    if (geteuid() == 0) chown(log.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    SorvaneProcess process = StartSorvane(args, options);
    SendInput(process, "y\n");
    outcome.run = FinishSorvane(process, HANG_SECONDS);
    std::istringstream lines(ReadAll(log));
    for (std::string line; std::getline(lines, line);) outcome.log.push_back(line);
    outcome.after = FilesUnder(dir.root, true);
    outcome.after.erase(log);
    // Paths are kept relative to the run's directory, so that runs compare.
    auto relative = [&](std::map<std::string, std::string>& files) {
        std::map<std::string, std::string> shorter;
        for (auto& [path, content] : files) shorter[path.substr(dir.root.size() + 1)] = std::move(content);
        files.swap(shorter);
    };
    relative(outcome.before);
    relative(outcome.after);
    auto strip = [&](std::string& text) {
        for (size_t at; (at = text.find(dir.root + "/")) != std::string::npos;) text.erase(at, dir.root.size() + 1);
    };
    strip(outcome.run.out);
    strip(outcome.run.err);
    for (std::string& line : outcome.log) strip(line);
    return outcome;
}

// The calls of a fault-free run, from its log.
std::vector<Call> CallsOf(const Outcome& counted) {
    std::vector<Call> calls;
    bool answered = false;
    for (const std::string& line : counted.log) {
        if (line.rfind("call ", 0) != 0) continue;
        std::istringstream head(line.substr(0, line.find('\t')));
        std::string word;
        Call call;
        head >> word >> call.k >> call.name;
        std::getline(head >> std::ws, call.subject);
        std::istringstream kinds(line.substr(line.find('\t') + 1));
        for (std::string kind; kinds >> kind;) call.kinds.push_back(kind);
        if (call.name == "read" && call.subject == "<standard input>") answered = true;
        call.inRemoval = answered && call.name != "read";
        calls.push_back(call);
    }
    return calls;
}

bool Under(const std::string& path, const std::string& dir) { return path == dir || path.rfind(dir + "/", 0) == 0; }

// What the change of a run did, from its log.
struct ChangeTrace {
    bool fired = false;
    std::string call, subject;              // what the fault met, which a loaded machine may shift
    std::set<std::string> touched;          // paths the change made, moved or removed
    std::set<std::string> lost;             // contents whose last copy the change took away
    std::vector<std::string> swapped;       // tree directories that became links
    std::vector<std::string> moved;         // where their originals went
    std::map<std::string, std::string> copies;  // the copies outside, as they were made
};

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

ChangeTrace TraceOf(const Outcome& outcome) {
    ChangeTrace trace;
    for (const std::string& line : outcome.log) {
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        if (words[0] == "fault" && words.size() >= 5) {
            trace.fired = true;
            trace.call = words[2];
            size_t at = 0;
            for (int word = 0; word < 4; ++word) at = line.find(' ', at) + 1;
            trace.subject = line.substr(at);
        }
        if (words[0] == "touched" && words.size() == 2) trace.touched.insert(words[1]);
        if (words[0] == "lost") trace.lost.insert(words.size() > 1 ? Unhex(words[1]) : "");
        if (words[0] == "swapped" && words.size() == 4) {
            trace.swapped.push_back(words[1]);
            trace.moved.push_back(words[3]);
        }
        if (words[0] == "copied") trace.copies[words[1]] = words.size() > 2 ? Unhex(words[2]) : "";
    }
    return trace;
}

bool Touched(const ChangeTrace& trace, const std::string& path) {
    if (trace.touched.count(path)) return true;
    for (const std::string& dir : trace.swapped) {
        if (Under(path, dir)) return true;
    }
    return false;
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

// Every promise, checked on what the run left; `baseline` is the fault-free run.
std::vector<std::string> Violations(const Job& job, const Outcome& outcome, const Outcome& baseline) {
    std::vector<std::string> found;
    const SorvaneRun& run = outcome.run;
    const ChangeTrace trace = TraceOf(outcome);
    const int signal = SignalOf(job.kind);
    if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error") != std::string::npos) {
        found.push_back("a sanitizer reported");
    }
    if (signal != 0 && trace.fired && run.signal != signal) {
        found.push_back("did not end by " + job.kind + " (status " + std::to_string(run.status) + ", signal " +
                        std::to_string(run.signal) + ")");
    }
    // Statuses 0 to 4, 5 once an allocation was refused, and 6 for a kept file that changed or
    // went away as its copy went.
    const bool refused =
        std::find(outcome.log.begin(), outcome.log.end(), "refused allocation") != outcome.log.end();
    if ((signal == 0 || !trace.fired) &&
        (run.signal != 0 || run.status < 0 || (run.status > (refused ? 5 : 4) && run.status != 6))) {
        found.push_back("crashed or hung (status " + std::to_string(run.status) + ", signal " +
                        std::to_string(run.signal) + ")");
    }
    // Every content is still there under a name a later run sees: in the trees, or where a
    // change moved a directory of them.
    std::set<std::string> visible;
    for (const auto& [path, content] : outcome.after) {
        const bool inTree = path.rfind("tree/", 0) == 0;
        bool inMoved = false;
        for (const std::string& moved : trace.moved) inMoved = inMoved || Under(path, moved);
        if ((inTree || inMoved) && !HiddenComponent(path)) visible.insert(content);
        if ((inTree || inMoved) && path.find("/.sorvane-removal-") != std::string::npos) {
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
    for (const auto& [path, content] : outcome.before) {
        if (!visible.count(content) && !trace.lost.count(content) && !named.count(content)) {
            found.push_back("the only copy of the content of " + path + " is gone");
        }
    }
    // Nothing outside the trees changed: beside them, outside them, or in a copy a change made.
    for (const auto& [path, content] : outcome.before) {
        if (path.rfind("tree/beside", 0) == 0 && (!outcome.after.count(path) || outcome.after.at(path) != content)) {
            found.push_back("changed beside the trees: " + path);
        }
    }
    for (const auto& [path, content] : baseline.after) {
        if (path.rfind("outside/", 0) == 0 && (!outcome.after.count(path) || outcome.after.at(path) != content)) {
            found.push_back("changed outside the trees: " + path);
        }
    }
    for (const auto& [path, content] : trace.copies) {
        if (!outcome.after.count(path) || outcome.after.at(path) != content) {
            found.push_back("changed a copy outside the trees: " + path);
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
    // A loss named comes before everything else in the status, and only a loss named gives 6.
    const bool lossNamed = run.err.find("' changed or went away while its copy '") != std::string::npos;
    if (lossNamed && run.signal == 0 && run.status != 6) {
        found.push_back("a loss was named, and the status is " + std::to_string(run.status));
    }
    if (!lossNamed && run.status == 6) found.push_back("status 6, and no loss was named");
    if (removalRan && LeftInPlace(run.err) > 0 && run.status != 1 && !lossNamed) {
        found.push_back("duplicates were left in place, and the status is " + std::to_string(run.status));
    }
    if (run.status == 0 && removalRan) {
        for (const ReportLine& line : report) {
            if (!Touched(trace, line.duplicate) && outcome.after.count(line.duplicate)) {
                found.push_back("status 0, but the listed duplicate " + line.duplicate + " is still there");
            }
        }
    }
    // An allocation that fails is absorbed (a thread not started, a sort without its buffer:
    // the run ends as without it), or ends the run with its line and status; before the answer
    // was acted on, nothing was removed. A run that met no refusal goes on as without it.
    const bool absorbed =
        run.out == baseline.run.out && run.status == baseline.run.status && outcome.after == baseline.after;
    if (IsMemoryKind(job.kind) && refused && !absorbed) {
        const std::string line = "Error: Not enough memory to go on; ";
        const size_t at = run.err.rfind(line);
        if (run.status != 5 || at == std::string::npos || run.err.find('\n', at) != run.err.size() - 1) {
            found.push_back("memory ran out, and the run did not end with its line and status 5 (status " +
                            std::to_string(run.status) + ")");
        } else if (run.err.compare(at + line.size(), std::string::npos, "nothing was removed\n") == 0) {
            std::map<std::string, std::string> tree;
            for (const auto& [path, content] : outcome.after) {
                if (path.rfind("tree/", 0) == 0) tree[path] = content;
            }
            if (tree != outcome.before) found.push_back("memory ran out, nothing was removed, it says, but the tree changed");
        } else {
            // During the removal: it says how many it removed, which are the listed ones gone.
            size_t gone = 0;
            for (const ReportLine& line : report) gone += outcome.after.count(line.duplicate) == 0 ? 1 : 0;
            const std::string said = run.err.substr(at + line.size());
            const bool counted = said.rfind("no duplicate was", 0) == 0 || std::isdigit(static_cast<unsigned char>(said[0]));
            const size_t removed = !counted || said.rfind("no duplicate was", 0) == 0 ? 0 : std::stoul(said);
            if (!counted) {
                found.push_back("memory ran out during the removal, and the line does not say how far it got");
            } else if (removed != gone) {
                found.push_back("memory ran out: " + std::to_string(removed) + " removed, it says, but " +
                                std::to_string(gone) + " are gone");
            }
        }
    }
    if (IsMemoryKind(job.kind) && !refused && run.status != baseline.run.status) {
        found.push_back("no allocation was refused, and the status is " + std::to_string(run.status));
    }
    // A failure is absorbed (the run ends as without it) or named on standard error.
    if (IsErrorKind(job.kind) && trace.fired) {
        std::string named = trace.subject;
        if (named == "<standard input>") named = "standard input";
        const std::string base = fs::path(named).filename().string();
        if (base.rfind(".sorvane-removal-", 0) == 0) named = fs::path(named).parent_path().string();
        if (!absorbed && run.err.find(named) == std::string::npos) {
            found.push_back("the failure was neither absorbed nor named on standard error");
        }
    }
    return found;
}

// Runs every RUNS_AT_ONCE-th job of `jobs` from `first` on, one after the other; returns the
// violations found and counts the runs whose fault met another call than planned.
std::vector<std::string> RunShare(const std::vector<Job>& jobs, size_t first,
                                  const std::map<const Scenario*, Outcome>& baselines, size_t& shifted) {
    std::vector<std::string> failures;
    for (size_t i = first; i < jobs.size(); i += RUNS_AT_ONCE) {
        const Job& job = jobs[i];
        const Outcome outcome = RunScenario(*job.scenario, job.k, job.kind);
        const std::vector<std::string> found = Violations(job, outcome, baselines.at(job.scenario));
        const ChangeTrace trace = TraceOf(outcome);
        if (trace.fired && (trace.call != job.call.name || trace.subject != job.call.subject)) ++shifted;
        if (found.empty()) continue;
        std::ostringstream text;
        text << job.scenario->name << " k=" << job.k << " " << job.kind << " at " << trace.call << " "
             << trace.subject << ":";
        for (const std::string& each : found) text << "\n    " << each;
        text << "\n  stderr: " << outcome.run.err;
        failures.push_back(text.str());
    }
    return failures;
}

// Runs `jobs` RUNS_AT_ONCE at a time and fails the test with every violation found. Each share
// runs in a process of its own, forked while this one has a single thread: a fork from one of
// several threads may copy an allocator lock that another holds, and the child that allocates
// before it runs the program then waits forever.
void RunJobs(const std::vector<Job>& jobs, const std::map<const Scenario*, Outcome>& baselines) {
    const auto start = std::chrono::steady_clock::now();
    RunDirectory results;
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < RUNS_AT_ONCE; ++w) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            size_t shifted = 0;
            const std::vector<std::string> failures = RunShare(jobs, w, baselines, shifted);
            std::ofstream out(results.root + "/" + std::to_string(w), std::ios::binary);
            out << shifted << '\n';
            for (const std::string& failure : failures) out << failure << '\x1e';
            out.close();
            _exit(out.good() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        workers.push_back(pid);
    }
    // Runs whose k-th call was another than in the fault-free run, as when threads are made.
    size_t shifted = 0;
    std::vector<std::string> failures;
    for (unsigned w = 0; w < RUNS_AT_ONCE; ++w) {
        int status = 0;
        waitpid(workers[w], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a share of the runs did not finish";
        std::istringstream in(ReadAll(results.root + "/" + std::to_string(w)));
        size_t count = 0;
        in >> count;
        shifted += count;
        in.ignore(1);
        for (std::string failure; std::getline(in, failure, '\x1e');) failures.push_back(failure);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu runs, %zu with violations, %zu met another call than planned, %.1f s\n", jobs.size(),
                failures.size(), shifted, seconds);
    std::sort(failures.begin(), failures.end());
    for (size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
}

class FaultInjection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CopyFaultyBinary();
        for (const Scenario& scenario : SCENARIOS) {
            baselines[&scenario] = RunScenario(scenario, 0, "");
            calls[&scenario] = CallsOf(baselines[&scenario]);
        }
    }
    // Every fault that `wanted` picks, at every call of every scenario that `where` picks; of
    // `more` scenarios too.
    static void RunEvery(const std::function<bool(const std::string& kind)>& wanted,
                         const std::function<bool(const Call& call)>& where,
                         const std::vector<const Scenario*>& more = {}) {
        std::vector<Job> jobs;
        for (const Scenario* each : more) {
            if (baselines.count(each)) continue;
            baselines[each] = RunScenario(*each, 0, "");
            calls[each] = CallsOf(baselines[each]);
        }
        std::vector<const Scenario*> all;
        for (const Scenario& scenario : SCENARIOS) all.push_back(&scenario);
        all.insert(all.end(), more.begin(), more.end());
        for (const Scenario* pointer : all) {
            const Scenario& scenario = *pointer;
            ASSERT_FALSE(calls[&scenario].empty()) << scenario.name << ": the fault-free run made no calls";
            ASSERT_EQ(baselines[&scenario].run.status, 0) << baselines[&scenario].run.err;
            for (const Call& call : calls[&scenario]) {
                if (!where(call)) continue;
                for (const std::string& kind : call.kinds) {
                    if (wanted(kind)) jobs.push_back({&scenario, call.k, kind, call});
                }
            }
        }
        RunJobs(jobs, baselines);
    }
    static std::map<const Scenario*, Outcome> baselines;
    static std::map<const Scenario*, std::vector<Call>> calls;
};

std::map<const Scenario*, Outcome> FaultInjection::baselines;
std::map<const Scenario*, std::vector<Call>> FaultInjection::calls;

bool DuringScan(const Call& call) { return !call.inRemoval; }
bool DuringRemoval(const Call& call) { return call.inRemoval; }

TEST_F(FaultInjection, EveryCallOfTheScanFailsInTurn) {
    RunEvery([](const std::string& kind) { return IsErrorKind(kind) || kind == "short"; }, DuringScan);
}

TEST_F(FaultInjection, EveryCallOfTheRemovalFailsInTurn) {
    RunEvery([](const std::string& kind) { return IsErrorKind(kind) || kind == "short"; }, DuringRemoval);
}

TEST_F(FaultInjection, TheTreeChangesBeforeEveryCall) {
    RunEvery(IsChangeKind, [](const Call&) { return true; });
}

TEST_F(FaultInjection, AStopSignalArrivesAtEveryCall) {
    RunEvery([](const std::string& kind) { return SignalOf(kind) != 0; }, [](const Call&) { return true; });
}

const Scenario LONG_NAMES_SCENARIO{"long names", MakeLongNamesTree, {"tree/l", "tree/m"}};
// On as many threads as the program makes, so that the refusal meets the walk's workers, the
// readers and the removal's threads too: a failure there must not end the thread's process.
const Scenario REMOVAL_ON_THREADS{"removal on threads", MakeRemovalTree, {"tree/d", "tree/e", "tree/f"}, true};

TEST_F(FaultInjection, AnAllocationFailsAfterEveryCall) {
    RunEvery(IsMemoryKind, [](const Call&) { return true; }, {&LONG_NAMES_SCENARIO, &REMOVAL_ON_THREADS});
}

// The first call of the fault-free run of `scenario` that `match` picks, or 0.
unsigned long FirstCall(const Scenario& scenario, const std::function<bool(const std::vector<Call>&, size_t)>& match) {
    const std::vector<Call> calls = CallsOf(RunScenario(scenario, 0, ""));
    for (size_t i = 0; i < calls.size(); ++i) {
        if (match(calls, i)) return calls[i].k;
    }
    return 0;
}

const Scenario& RemovalScenario() { return SCENARIOS[1]; }

const Scenario LARGER_SCENARIO{"larger", MakeLargerTree, {"tree/p", "tree/s", "tree/v"}, true};

// How many of the larger tree's (call, fault) pairs one test run tries.
constexpr size_t SAMPLED_RUNS = 200;

// The larger tree, on as many threads as the program makes, at a sample of its calls and
// faults. The k-th call is not the same in every run, so the checks take the call the fault
// met from the run's own log; the seed is printed, and SORVANE_FAULT_SEED replays a sample.
TEST(FaultInjectionSampled, ALargerTreeOnThreadsAtSampledCalls) {
    CopyFaultyBinary();
    const char* given = std::getenv("SORVANE_FAULT_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("seed %u (SORVANE_FAULT_SEED=%u replays this sample)\n", seed, seed);
    const std::map<const Scenario*, Outcome> baselines{{&LARGER_SCENARIO, RunScenario(LARGER_SCENARIO, 0, "")}};
    const Outcome& baseline = baselines.at(&LARGER_SCENARIO);
    ASSERT_EQ(baseline.run.status, 0) << baseline.run.err;
    std::vector<Job> all;
    for (const Call& call : CallsOf(baseline)) {
        for (const std::string& kind : call.kinds) all.push_back({&LARGER_SCENARIO, call.k, kind, call});
    }
    ASSERT_FALSE(all.empty());
    std::mt19937 random(seed);
    std::shuffle(all.begin(), all.end(), random);
    std::printf("%zu of %zu (call, fault) pairs sampled\n", std::min(all.size(), SAMPLED_RUNS), all.size());
    all.resize(std::min(all.size(), SAMPLED_RUNS));
    RunJobs(all, baselines);
}

// A subdirectory swapped for a link to a copy outside, after its parent's listing found it
// and before it is listed itself, is not entered: the copy was once removed from.
TEST_F(FaultInjection, ADirectorySwappedForALinkAfterItWasFoundIsNotEntered) {
    const unsigned long k = FirstCall(RemovalScenario(), [](const std::vector<Call>& calls, size_t i) {
        return calls[i].name == "open" && calls[i].subject == "tree/f/g";
    });
    ASSERT_NE(k, 0u);
    const Outcome outcome = RunScenario(RemovalScenario(), k, "swap");
    EXPECT_NE(outcome.run.err.find("Not entering 'tree/f/g': it is no longer the directory that was found there"),
              std::string::npos) << outcome.run.err;
    const ChangeTrace trace = TraceOf(outcome);
    ASSERT_EQ(trace.copies.size(), 1u);
    for (const auto& [path, content] : trace.copies) EXPECT_EQ(outcome.after.count(path), 1u) << path;
    EXPECT_EQ(outcome.run.out.find("right"), std::string::npos) << outcome.run.out;
    EXPECT_EQ(outcome.run.status, 0);
}

// The kept file removed by another program just after its last check, before its copy goes:
// nothing can stop the loss then, but the run says so.
TEST_F(FaultInjection, AKeptFileRemovedJustBeforeItsCopyIsNamed) {
    const unsigned long k = FirstCall(RemovalScenario(), [](const std::vector<Call>& calls, size_t i) {
        // The last look at the kept file is the status of its hold; the copy's lease and status
        // are checked once more (two calls) before the unlink.
        return i >= 1 && i + 2 < calls.size() && calls[i + 2].name == "unlinkat" && calls[i - 1].name == "fstat" &&
               calls[i - 1].subject == "tree/d/first";
    });
    ASSERT_NE(k, 0u);
    // On a loaded machine the calls before it may shift, and the change then meets another
    // call (an earlier look at the kept file catches it): the calls around k are tried until
    // the change comes after the last look.
    const std::string named = "'tree/d/first' changed or went away while its copy 'tree/d/second' was being "
                              "removed: what the two held may now be gone";
    Outcome outcome;
    // A slow start can shift the calls by a few dozen.
    for (long shift = 0; shift <= 40; ++shift) {
        const long tried = static_cast<long>(k) + (shift % 2 == 0 ? shift / 2 : -(shift + 1) / 2);
        if (tried <= 0) continue;
        outcome = RunScenario(RemovalScenario(), static_cast<unsigned long>(tried), "remove");
        if (outcome.run.err.find(named) != std::string::npos) break;
    }
    EXPECT_NE(outcome.run.err.find(named), std::string::npos) << outcome.run.err;
    // The next duplicate of the group is left in place, as its kept file has gone.
    EXPECT_EQ(outcome.after.count("tree/d/third"), 1u);
    EXPECT_EQ(outcome.run.status, 6);
}

}  // namespace

// ---- The file that stays, held against writers while its copy goes ----

namespace {

// tree/e/left stays and tree/f/g/right goes. Rewritten after the last look at it, just before
// its copy's unlink, the kept file takes what the two held with it: nothing can stop that any
// more, but its lease tells, and the run names the loss and fails. Rewritten just before that
// last look (its lease, then its status, then the copy's, then the unlink), the lease it holds
// tells in time, and the copy stays.
TEST_F(FaultInjection, AKeptFileRewrittenAsItsCopyGoesIsNamedAndFailsTheRun) {
    const struct {
        const char* name;
        // Which call the rewrite comes before, counted among the calls of that name and subject.
        const char* call;
        const char* subject;
        int nth;
        const char* kind;  // the change, of that call's subject or of the other copy
        int status;
        const char* err;
    } cases[] = {
        {"at the unlink", "unlinkat", "/tree/f/g/.sorvane-removal-", 1, "rewrite-partner", 6,
         "Error: 'tree/e/left' changed or went away while its copy 'tree/f/g/right' was being removed: what the two "
         "held may now be gone\n"},
        // Its lease is taken, then looked at before the unlink, then after.
        {"before the last look", "fcntl", "/tree/e/left", 2, "rewrite", 1,
         "Error: 'tree/f/g/right' is left in place: 'tree/e/left', the copy that would stay, is in use by another "
         "program\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            RunScenario(RemovalScenario(), static_cast<unsigned long>(c.nth), c.kind,
                        {std::string("SORVANE_FAULT_CALL=") + c.call, std::string("SORVANE_FAULT_SUBJECT=") + c.subject});
        const ChangeTrace trace = TraceOf(outcome);
        ASSERT_EQ(trace.call, c.call);
        EXPECT_NE(outcome.run.err.find(c.err), std::string::npos) << outcome.run.err;
        EXPECT_EQ(outcome.run.status, c.status) << outcome.run.err;
        // The rewrite waited for the lease to be let go, and then came.
        EXPECT_EQ(trace.touched.count("tree/e/left"), 1u);
        EXPECT_NE(outcome.after.at("tree/e/left"), "echo");
        EXPECT_EQ(outcome.after.count("tree/f/g/right"), c.status == 6 ? 0u : 1u);
    }
}

}  // namespace
