// The Windows programs, 64-bit and 32-bit, run under Wine on the same real trees as the Linux
// program: the same report in Windows form, the same removals, and the Windows faults mended
// (names outside the code page, drive roots, paths past 260 characters, reparse points,
// hidden and system attributes).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/directory_swapper.h"
#include "tests/expected_output.h"
#include "tests/removal_safety_fixture.h"
#include "tests/run_sorvane.h"
#include "tests/temp_tree.h"

namespace {

struct WindowsProgram {
    const char* name;
    const char* path;  // empty when this build has none
};

const WindowsProgram PROGRAMS[] = {
    {"64-bit", SORVANE_WINDOWS_X86_64},
    {"32-bit", SORVANE_WINDOWS_I686},
};

// Wine's drive Z: is the Linux root.
std::string WindowsPath(const std::string& linuxPath) {
    std::string path = "Z:" + linuxPath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

std::string InWindowsForm(std::string text, const std::string& root) {
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
        size_t end = at;
        while (end < text.size() && text[end] != '\n' && text[end] != ' ' && text[end] != ')') ++end;
        const std::string windows = WindowsPath(text.substr(at, end - at));
        text.replace(at, end - at, windows);
        at += windows.size();
    }
    return text;
}

// Wine decodes names and arguments as ASCII under the C locale, and its own diagnostics would
// mix with the program's standard error.
std::vector<std::string> Wine(const WindowsProgram& program) {
    return {"env", "LC_ALL=C.UTF-8", "WINEDEBUG=-all", "wine", program.path};
}

class WindowsTest : public TempTreeTest {
protected:
    void SetUp() override {
        TempTreeTest::SetUp();
        for (const WindowsProgram& program : PROGRAMS) {
            if (*program.path != '\0') programs.push_back(program);
        }
        if (programs.empty()) GTEST_SKIP() << "this build has no Windows programs (scripts/build-windows.sh)";
    }
    SorvaneRun RunWindows(const WindowsProgram& program, const std::vector<std::string>& args, const std::string& input) {
        return RunSorvane(args, {.input = input, .command = Wine(program)});
    }
    std::vector<WindowsProgram> programs;
};

// The report's lines without their numbers, in order: directories list their names in the
// system's order (Wine sorts them, Linux does not), so only what is paired with what must agree.
std::vector<std::string> Pairs(const std::string& report) {
    std::vector<std::string> pairs;
    const std::regex line("^[0-9]+: (.*)$");
    std::smatch match;
    size_t start = 0;
    for (size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string text = report.substr(start, end - start);
        if (std::regex_match(text, match, line)) pairs.push_back(match[1]);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

std::string Lines(const std::string& report, const std::string& prefix) {
    std::string lines;
    size_t start = 0;
    for (size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
        if (report.compare(start, prefix.size(), prefix) == 0) lines += report.substr(start, end - start + 1);
    }
    return lines;
}

// A tree whose kept files each lie above their copies, so that the listing order within a
// directory decides nothing; empty files; a unique file; and names that the code page cannot
// hold next to their best-fit look-alike (Greek delta and d), and in Japanese.
void MakeMixedTree(TempTreeTest& t) {
    t.WriteDuplicated("d/kept", {"d/one/copy", "d/one/two/copy"}, "shared content");
    t.WriteFile("d/unique", "unique content");
    t.WriteDuplicated("d/empty1", {"d/one/empty2"}, "");
    t.WriteDuplicated("d/\xce\xb4.txt", {"d/other/\xce\xb4.txt", "d/other/d.txt"}, "delta copy");  // δ.txt
    t.WriteFile("d/d.txt", "not a copy");
    t.WriteDuplicated("d/\xe6\x97\xa5\xe6\x9c\xac.txt", {"d/other/\xe6\x97\xa5\xe6\x9c\xac.txt"}, "nihon copy");  // 日本.txt
}

TEST_F(WindowsTest, ReportsAndRemovesWhatTheLinuxProgramDoes) {
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        FreshTree();
        MakeMixedTree(*this);
        const SorvaneRun linux = RunSorvane({Path("d")}, {.input = "n\n"});
        const SorvaneRun windows = RunWindows(program, {WindowsPath(Path("d")) + "\\"}, "y\n");
        const std::string expected = InWindowsForm(linux.out, root);
        EXPECT_EQ(Pairs(windows.out), Pairs(expected)) << windows.out;
        EXPECT_EQ(Lines(windows.out, "directories"), Lines(expected, "directories"));
        for (const char* line : {"Found", "Total", "Processed", "Remove"}) EXPECT_EQ(Lines(windows.out, line), Lines(expected, line));
        EXPECT_EQ(windows.out.find('\r'), std::string::npos) << "lines end with a line feed alone";
        EXPECT_EQ(windows.err, "Warning: 1 of the listed duplicates is an empty file: removing it frees no space, "
                               "only its name\n" + RemovalSummary(6, 0));
        EXPECT_EQ(windows.status, 0);
        for (const char* gone : {"d/one/copy", "d/one/two/copy", "d/one/empty2", "d/other/\xce\xb4.txt",
                                 "d/other/d.txt", "d/other/\xe6\x97\xa5\xe6\x9c\xac.txt"}) {
            EXPECT_FALSE(Exists(gone)) << gone;
        }
        for (const char* kept : {"d/kept", "d/unique", "d/empty1", "d/\xce\xb4.txt", "d/d.txt",
                                 "d/\xe6\x97\xa5\xe6\x9c\xac.txt"}) {
            EXPECT_TRUE(Exists(kept)) << kept;
        }
    }
}

// Past 260 characters the plain interface fails; the program walks and removes there too.
TEST_F(WindowsTest, PathsLongerThan260CharactersAreWalkedAndRemoved) {
    std::string deep = "d";
    while (deep.size() < 320) deep += "/" + std::string(40, 'x');
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        FreshTree();
        WriteDuplicated("d/kept", {deep + "/copy"}, "content");
        const SorvaneRun run = RunWindows(program, {WindowsPath(Path("d"))}, "y\n");
        EXPECT_NE(run.out.find("1: " + WindowsPath(Path(deep + "/copy")) + " [7]  (" + WindowsPath(Path("d/kept")) + ")"),
                  std::string::npos) << run.out;
        EXPECT_EQ(run.err, RemovalSummary(1, 0));
        EXPECT_FALSE(Exists(deep + "/copy"));
        EXPECT_TRUE(Exists("d/kept"));
    }
}

// A drive root keeps its separator: "Y:" alone would mean drive Y's current directory.
TEST_F(WindowsTest, ADriveRootStaysARoot) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) GTEST_SKIP() << "WINEPREFIX is not set";
    const std::string drive = std::string(prefix) + "/dosdevices/y:";
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        FreshTree();
        WriteDuplicated("d/kept", {"d/s/copy"}, "content");
        unlink(drive.c_str());
        ASSERT_EQ(symlink(Path("d").c_str(), drive.c_str()), 0);
        const SorvaneRun run = RunWindows(program, {"Y:\\"}, "y\n");
        unlink(drive.c_str());
        EXPECT_EQ(run.out, WalkOutput({"Y:\\"}, {"Y:\\", "Y:\\\\s"}) +
                               ReportOutput(2, {"1: Y:\\\\s\\copy [7]  (Y:\\\\kept)"}, "0 kbytes in 1 files") + QUESTION);
        EXPECT_EQ(run.err, RemovalSummary(1, 0));
        EXPECT_FALSE(Exists("d/s/copy"));
    }
}

// Links are reparse points: never followed, never recorded. Wine shows a link to a file as the
// file itself (one file under two names, never a copy of itself) and a link to a directory as
// a reparse point. Entries with the hidden or the system attribute are left out; Wine marks
// names that start with a dot hidden.
TEST_F(WindowsTest, LinksAndHiddenOrSystemEntriesAreLeftOut) {
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        FreshTree();
        WriteFile("d/kept", "content");
        WriteFile("d/.hidden", "content");
        WriteFile("d/.hiddendir/copy", "content");
        WriteFile("d/system", "content");
        MakeDir("d/sub");
        ASSERT_EQ(symlink(Path("d/kept").c_str(), Path("d/link").c_str()), 0);
        ASSERT_EQ(symlink(Path("d").c_str(), Path("d/sub/loop").c_str()), 0);
        ASSERT_EQ(std::system(("LC_ALL=C.UTF-8 WINEDEBUG=-all wine attrib +s '" + WindowsPath(Path("d/system")) + "' >/dev/null 2>&1").c_str()), 0);
        const SorvaneRun run = RunWindows(program, {WindowsPath(Path("d"))}, "y\n");
        EXPECT_EQ(Lines(run.out, "Browsing"), Lines(WalkOutput({}, {WindowsPath(Path("d")), WindowsPath(Path("d/sub"))}),
                                                     "Browsing"));
        EXPECT_NE(run.out.find("\nTotal: 0 kbytes in 0 files\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(Exists("d/.hidden"));
        EXPECT_TRUE(Exists("d/system"));
    }
}

// A link given as a starting directory is what was asked for: it is walked, and removing
// through it works.
TEST_F(WindowsTest, AStartingDirectoryThatIsALinkIsWalkedAndRemovedIn) {
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        FreshTree();
        WriteDuplicated("d/kept", {"d/s/copy"}, "content");
        ASSERT_EQ(symlink(Path("d").c_str(), Path("start").c_str()), 0);
        const SorvaneRun run = RunWindows(program, {WindowsPath(Path("start"))}, "y\n");
        EXPECT_NE(run.out.find("1: " + WindowsPath(Path("start/s/copy")) + " [7]  (" + WindowsPath(Path("start/kept")) + ")"),
                  std::string::npos) << run.out;
        EXPECT_EQ(run.err, RemovalSummary(1, 0));
        EXPECT_FALSE(Exists("d/s/copy"));
        EXPECT_TRUE(Exists("d/kept"));
    }
}

// The question, the answer rules and the statuses are the Linux program's.
TEST_F(WindowsTest, AnswersAndStatusesAreTheLinuxOnes) {
    const struct {
        const char* input;
        bool removes;
        std::string err;
    } cases[] = {
        {"n\n", false, ""},
        {"maybe\n", true, RemovalSummary(1, 0)},
        {"", false, "Warning: No answer on standard input; nothing was removed\n"},
    };
    for (const WindowsProgram& program : programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program.name) + " " + c.input);
            FreshTree();
            const Duplicated pair = WriteDuplicated();
            const SorvaneRun run = RunWindows(program, {WindowsPath(Path("d"))}, c.input);
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(Exists(pair.copy()), !c.removes);
        }
        // A duplicate whose kept file went away meanwhile stays, and the status says so.
        FreshTree();
        const Duplicated pair = WriteDuplicated();
        SorvaneProcess process = StartSorvane({WindowsPath(Path("d"))}, {.command = Wine(program)});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 60));
        unlink(Path(pair.kept).c_str());
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Exists(pair.copy()));
    }
}

// Sizes and totals are 64-bit in both programs: the 32-bit one compares files over 4 GiB.
TEST_F(WindowsTest, FilesOverFourGibibytesAreSizedAndComparedInFull) {
    const uint64_t size = (uint64_t{4} << 30) + 10;
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        FreshTree();
        WriteSparseDuplicate(size, "same end");
        const SorvaneRun run = RunWindows(program, {WindowsPath(Path("d"))}, "n\n");
        EXPECT_NE(run.out.find("1: " + WindowsPath(Path("d/s/big-copy")) + " [4294967306]  (" +
                               WindowsPath(Path("d/big")) + ")\n\nTotal: 4194304 kbytes in 1 files\n"),
                  std::string::npos) << run.out;
    }
}

// Every argument is a directory on Windows too; one that looks like an option ("/?" among them,
// which no name can be) and names nothing has the error line say that there are none.
TEST_F(WindowsTest, ArgumentsThatLookLikeOptionsAreDirectories) {
    const std::string note = ". sorvane takes no options: every argument is a directory to search; see sorvane.txt.\n";
    const struct {
        const char* arg;
        std::string err;
        int status;
    } cases[] = {
        {"/?", "Error: Cannot list directory '/?' (error 22: Invalid argument)" + note, 4},
        {"--help", "Error: Cannot list directory '--help' (error 2: No such file or directory)" + note, 4},
        {"missing", "Error: Cannot list directory 'missing' (error 2: No such file or directory)\n", 4},
        {"-r", "", 0},
    };
    WriteDuplicated("-r/kept", {"-r/s/copy"}, "same");
    for (const WindowsProgram& program : programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program.name) + " " + c.arg);
            const SorvaneRun run = RunSorvane({c.arg}, {.input = "n\n", .cwd = root, .command = Wine(program)});
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.status, c.status);
            if (c.status == 0) {
                EXPECT_NE(run.out.find("1: -r\\s\\copy [4]  (-r\\kept)\n"), std::string::npos) << run.out;
            }
        }
    }
}

// A reason that no errno value stands for is named as Windows names it, with its own number,
// not as some errno that would name another reason. Wine gives ERROR_CANT_RESOLVE_FILENAME
// (1921) for a link that leads back to itself, in its own words.
TEST_F(WindowsTest, AnErrorWithoutAnErrnoIsNamedWithWindowsOwnNumberAndText) {
    WriteFile("d/kept", "same");
    WriteFile("d/s/copy", "same");
    ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
    for (const WindowsProgram& program : programs) {
        SCOPED_TRACE(program.name);
        const SorvaneRun run = RunWindows(program, {WindowsPath(Path("loop")), WindowsPath(Path("d"))}, "n\n");
        EXPECT_EQ(run.err, "Error: Cannot list directory '" + WindowsPath(Path("loop")) +
                               "' (error 1921: The filename cannot be resolved)\n");
        EXPECT_EQ(run.status, 4);
        EXPECT_NE(run.out.find("1: " + WindowsPath(Path("d/s/copy")) + " [4]  (" + WindowsPath(Path("d/kept")) + ")\n"),
                  std::string::npos) << run.out;
    }
}

// Under Wine a link to a directory is a reparse point, which the Windows programs must neither
// follow nor list through. Wine carries out a rename or a removal through a directory's handle
// by the path the handle was opened by, though, which a swap can lead elsewhere (Windows holds
// the directory itself), so the swapper stops before the removal.
TEST_F(WalkSwapTest, DirectoriesSwappedForLinksLeadTheWindowsProgramsNowhereEither) {
    const std::vector<std::string> programs{SORVANE_WINDOWS_X86_64, SORVANE_WINDOWS_I686};
    bool any = false;
    for (const std::string& program : programs) {
        if (program.empty()) continue;
        any = true;
        SCOPED_TRACE(program);
        // One run each: a Windows program starts slowly, and the landed ones went out in every run.
        RunWhileSwapping(WindowsPath(Path("tree")), false, false,
                         {.command = {"env", "LC_ALL=C.UTF-8", "WINEDEBUG=-all", "wine", program}});
        if (HasFailure()) return;
    }
    if (!any) GTEST_SKIP() << "this build has no Windows programs (scripts/build-windows.sh)";
}

// True once some process holds `path` open (a Windows program under Wine holds a descriptor
// of its own for each file it has open).
bool SomeProcessHasOpen(const std::string& path) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    bool found = false;
    while (const dirent* process = readdir(processes)) {
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* listing = opendir(fds.c_str());
        if (listing == nullptr) continue;
        while (const dirent* fd = readdir(listing)) {
            char target[4096];
            const ssize_t length = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found = true;
        }
        closedir(listing);
    }
    closedir(processes);
    return found;
}

// On Windows a program that holds a duplicate open for writing keeps it: the removal's handle
// shares no write access, so the system refuses it. The holder is Wine's cmd, its output
// redirected to the duplicate while it waits for a line on its standard input.
TEST_F(RemovalSafetyTest, OnWindowsADuplicateOpenForWritingIsLeftInPlace) {
    const char* programs[] = {SORVANE_WINDOWS_X86_64, SORVANE_WINDOWS_I686};
    if (*programs[0] == '\0' && *programs[1] == '\0') GTEST_SKIP() << "this build has no Windows programs";
    auto windowsPath = [](std::string path) {
        for (char& c : path) c = c == '/' ? '\\' : c;
        return "Z:" + path;
    };
    for (const char* program : programs) {
        if (*program == '\0') continue;
        SCOPED_TRACE(program);
        FreshTree();
        for (int i = 0; i < 3; ++i) {
            WriteDuplicated("d/f" + std::to_string(i), {"d/copies/f" + std::to_string(i)}, "content " + std::to_string(i));
        }
        SorvaneProcess process = StartSorvane(
            {windowsPath(Path("d"))}, {.command = {"env", "LC_ALL=C.UTF-8", "WINEDEBUG=-all", "wine", program}});
        ASSERT_TRUE(WaitForOutput(process, QUESTION, 120));
        int line[2];
        ASSERT_EQ(pipe(line), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            dup2(line[0], STDIN_FILENO);
            close(line[0]);
            close(line[1]);
            const std::string command = "set /p x=>>" + windowsPath(Path("d/copies/f0"));
            execlp("env", "env", "LC_ALL=C.UTF-8", "WINEDEBUG=-all", "wine", "cmd", "/c", command.c_str(), nullptr);
            _exit(127);
        }
        close(line[0]);
        bool held = false;
        for (int wait = 0; wait < 300 && !(held = SomeProcessHasOpen(Path("d/copies/f0"))); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        SendInput(process, "y\n");
        const SorvaneRun run = FinishSorvane(process);
        close(line[1]);
        int status = 0;
        waitpid(holder, &status, 0);
        ASSERT_TRUE(held) << "the holder never opened the file";
        EXPECT_EQ(run.err, "Error: '" + windowsPath(Path("d/copies/f0")) +
                               "' is left in place: it is in use by another program\n" + RemovalSummary(2, 1));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(ReadFile("d/copies/f0"), "content 0");
        EXPECT_FALSE(Exists("d/copies/f1"));
        EXPECT_FALSE(Exists("d/copies/f2"));
    }
}

}  // namespace
