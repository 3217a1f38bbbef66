// Confirmation and removal: the program's only writes to the file system.
#ifndef SORVANE_REMOVAL_CONFIRM_AND_REMOVE_H_
#define SORVANE_REMOVAL_CONFIRM_AND_REMOVE_H_

enum class RemovalOutcome {
    Declined,     // the answer was n or N
    NoAnswer,     // standard input ended before y, Y, n or N
    InputFailed,  // reading standard input failed before y, Y, n or N
    AllRemoved,   // the answer was y or Y and every listed duplicate is gone
    SomeLeft,     // the answer was y or Y and at least one listed duplicate is still there
};

// Asks "Remove duplicated files? (y/n)" on standard output and reads characters from
// standard input, skipping white space and anything but y, Y, n and N. On y or Y removes
// every file of DuplicateList in report order, each only while it and its kept file are
// still exactly as they were compared; a duplicate that is left in place, for that reason or
// because the system refuses, is named on standard error and the rest are still tried. When
// input ends or fails first, says so on standard error and removes nothing.
RemovalOutcome ConfirmAndRemove();

#endif  // SORVANE_REMOVAL_CONFIRM_AND_REMOVE_H_
