#include "removal/read_answer.h"

#include <chrono>
#include <string>
#include <thread>

#include "base/platform/platform.h"

namespace {

// How often a terminal held by another program is looked at: a person does not notice it.
constexpr int LOOK_EVERY_MS = 50;

// The decision that `text` holds, if any: its first y, Y, n or N.
bool Decide(const std::string& text, Answer& answer) {
    for (char c : text) {
        if (c == 'y' || c == 'Y') answer = Answer::Yes;
        else if (c == 'n' || c == 'N') answer = Answer::No;
        else continue;
        return true;
    }
    return false;
}

// Waits until the terminal holds a whole line to read, and sets `lineReady`; false when
// another program takes the terminal first: what is typed then is for it, and reading would
// take its keys away.
[[nodiscard]] int WaitForLine(bool& lineReady) {
    for (;;) {
        lineReady = false;
        if (!TerminalTakesWholeLines()) return 0;
        bool ready = false;
        const int error = WaitForStandardInput(LOOK_EVERY_MS, ready);
        if (error != 0) return error;
        if (ready) {
            lineReady = TerminalTakesWholeLines();
            return 0;
        }
    }
}

}  // namespace

int ReadAnswer(Answer& answer) {
    const bool terminal = StandardInputIsTerminal();
    std::string line;  // from a terminal: the line typed so far
    size_t total = 0;
    char buffer[4096];
    while (total < MAX_INPUT_WITHOUT_ANSWER) {
        if (terminal) {
            bool lineReady = false;
            const int error = WaitForLine(lineReady);
            if (error != 0) return error;
            if (!lineReady) {
                answer = Answer::TerminalTaken;
                return 0;
            }
        }
        size_t count = 0;
        const int error = ReadStandardInput(buffer, sizeof buffer, count);
        if (error != 0) return error;
        if (count == 0) {
            answer = Answer::EndOfInput;
            return 0;
        }
        total += count;
        if (!terminal) {
            if (Decide(std::string(buffer, count), answer)) return 0;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (Decide(line, answer)) return 0;
            line.clear();
        }
    }
    answer = Answer::NoAnswerInBound;
    return 0;
}

bool WaitForTheTerminal() {
    while (!TerminalTakesWholeLines()) std::this_thread::sleep_for(std::chrono::milliseconds(LOOK_EVERY_MS));
    bool discarded = false;
    // A terminal that cannot be flushed any more has gone: the read that follows meets its end.
    static_cast<void>(DiscardTypedInput(discarded));
    return discarded;
}
