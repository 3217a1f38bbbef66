#include "removal/read_answer.h"

#include <chrono>
#include <string>
#include <thread>

#include "base/platform.h"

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

// Waits until the terminal holds a whole line to read. False when another program takes the
// terminal first: what is typed then is for it, and reading would take its keys away.
bool WaitForLine(int& error) {
    for (;;) {
        if (!TerminalTakesWholeLines()) return false;
        bool ready = false;
        error = WaitForStandardInput(LOOK_EVERY_MS, ready);
        if (error != 0) return false;
        if (ready) return TerminalTakesWholeLines();
    }
}

}  // namespace

Answer ReadAnswer(int& error) {
    const bool terminal = StandardInputIsTerminal();
    std::string line;  // from a terminal: the line typed so far
    size_t total = 0;
    char buffer[4096];
    while (total < MAX_INPUT_WITHOUT_ANSWER) {
        error = 0;
        if (terminal && !WaitForLine(error)) return error != 0 ? Answer::ReadError : Answer::TerminalTaken;
        size_t count = 0;
        error = ReadStandardInput(buffer, sizeof buffer, count);
        if (error != 0) return Answer::ReadError;
        if (count == 0) return Answer::EndOfInput;
        total += count;
        Answer answer = Answer::EndOfInput;
        if (!terminal) {
            if (Decide(std::string(buffer, count), answer)) return answer;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (Decide(line, answer)) return answer;
            line.clear();
        }
    }
    return Answer::NoAnswerInBound;
}

bool WaitForTheTerminal() {
    while (!TerminalTakesWholeLines()) std::this_thread::sleep_for(std::chrono::milliseconds(LOOK_EVERY_MS));
    bool discarded = false;
    DiscardTypedInput(discarded);
    return discarded;
}
