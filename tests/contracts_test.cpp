// The contracts check themselves in the test builds: a broken REQUIRES ends the process at
// once and names itself, though these builds define NDEBUG, which drops every assert.
#include <vector>

#include <gtest/gtest.h>

#include "base/chunked_list.h"
#include "base/equal_runs.h"
#include "base/failure.h"

namespace {

TEST(ContractTest, ABrokenRequiresEndsTheProcessAndNamesIt) {
#ifndef SORVANE_CHECK_CONTRACTS
    GTEST_SKIP() << "this build does not check contracts";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<int> items{1, 1, 2};
    const auto same = [](int a, int b) { return a == b; };
    EXPECT_EQ(EndOfRun(items, 0, 3, same), 2u);
    EXPECT_DEATH(EndOfRun(items, 3, 3, same), "equal_runs.h:[0-9]+: broken contract: REQUIRES\\(begin < end\\)");

    ChunkedList<int> list;
    for (int i = 0; i < 10; ++i) list.push_back(i);
    EXPECT_DEATH(list.erase(list.begin() + 2, list.begin() + 5), "broken contract: REQUIRES\\(last == ");
    list.erase(list.begin() + 2, list.end());
    EXPECT_EQ(list.size(), 2u);
}

}  // namespace
