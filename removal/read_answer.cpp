#include "removal/read_answer.h"

#include <string>

#include "base/platform.h"

namespace {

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

}  // namespace

Answer ReadAnswer(int& error) {
    const bool terminal = StandardInputIsTerminal();
    std::string line;  // from a terminal: the line typed so far
    size_t total = 0;
    char buffer[4096];
    while (total < MAX_INPUT_WITHOUT_ANSWER) {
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
        if (!TerminalTakesWholeLines()) {
            line.clear();  // keys meant for the program that holds the terminal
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
