// The answer to the question, read from standard input.
#ifndef SORVANE_REMOVAL_READ_ANSWER_H_
#define SORVANE_REMOVAL_READ_ANSWER_H_

#include <cstddef>

enum class Answer { Yes, No, EndOfInput, NoAnswerInBound, TerminalTaken };

// Input that holds no y, Y, n or N in this many bytes is taken as no answer at all.
constexpr size_t MAX_INPUT_WITHOUT_ANSWER = 65536;

// Reads standard input until its first y, Y, n or N, skipping every other character. From a
// terminal, only whole lines count, and the terminal is read only while it hands over whole
// lines: a key pressed in a pager or an editor that holds the terminal stays theirs, and when
// one takes the terminal before an answer, ends with TerminalTaken (WaitForTheTerminal, then
// ask again). A line cut short by the end of input is no answer. Ends with EndOfInput at the
// end of input, and with NoAnswerInBound after MAX_INPUT_WITHOUT_ANSWER bytes without an
// answer. Returns 0, or the errno of the read or wait that failed, and `answer` is then
// meaningless.
[[nodiscard]] int ReadAnswer(Answer& answer);

// Waits, reading nothing, until the terminal on standard input hands over whole lines again
// (the program that held it has given it back), then throws away what was typed meanwhile.
// True when something was thrown away.
bool WaitForTheTerminal();

#endif  // SORVANE_REMOVAL_READ_ANSWER_H_
