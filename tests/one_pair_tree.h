// The smallest tree with something to remove, and the report a run on it prints up to the
// question: shared by the removal's tests and the question's.
#ifndef SORVANE_TESTS_ONE_PAIR_TREE_H_
#define SORVANE_TESTS_ONE_PAIR_TREE_H_

#include <string>

#include "tests/expected_output.h"
#include "tests/temp_tree.h"

class OnePairTreeTest : public TempTreeTest {
protected:
    // d/kept, d/s/copy (a duplicate of it) and d/s/unique.
    void MakeOnePair() {
        WriteDuplicated("d/kept", {"d/s/copy"}, "shared content");
        WriteFile("d/s/unique", "unique content");
    }
    std::string PairOutput() const {
        return WalkOutput({Path("d")}, {Path("d"), Path("d/s")}) +
               ReportOutput(3, {"1: " + Path("d/s/copy") + " [14]  (" + Path("d/kept") + ")"}, "0 kbytes in 1 files") +
               QUESTION;
    }
};

#endif  // SORVANE_TESTS_ONE_PAIR_TREE_H_
