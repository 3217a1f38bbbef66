// The answer to the question, read from standard input.
#ifndef SORVANE_REMOVAL_READ_ANSWER_H_
#define SORVANE_REMOVAL_READ_ANSWER_H_

#include <cstddef>

enum class Answer { Yes, No, EndOfInput, ReadError, NoAnswerInBound };

// Input that holds no y, Y, n or N in this many bytes is taken as no answer at all.
constexpr size_t MAX_INPUT_WITHOUT_ANSWER = 65536;

// Reads standard input until its first y, Y, n or N, skipping every other character. From a
// terminal, only whole lines count, and only lines typed while the terminal hands over whole
// lines: a key pressed in a pager or an editor that holds the terminal is not an answer, nor is
// a line cut short by the end of input. Ends with EndOfInput at the end of input, with
// NoAnswerInBound after MAX_INPUT_WITHOUT_ANSWER bytes without an answer, and with ReadError
// and the errno in `error` when a read fails.
Answer ReadAnswer(int& error);

#endif  // SORVANE_REMOVAL_READ_ANSWER_H_
