// The row states "/CheckProcessing" and the task counts read: kept right through adds, changes
// and removals, with several rows under one ProcessingID.
#include <gtest/gtest.h>

#include "client/shell/uRowStates.h"

using namespace kastrel::client;

TEST(RowStates, FirstRowOfAnIdAnswersAndCountsFollowEveryChange) {
    TRowStates states([](const std::string& s) { return s.substr(0, s.find(' ')); });
    states.Set(1, "P1", "Waiting");
    states.Set(2, "P2", "Waiting");
    states.Set(3, "P1", "Failed");
    std::string state;
    ASSERT_TRUE(states.Find("P1", state));
    EXPECT_EQ(state, "Waiting"); // the first from the top
    states.Set(1, "P1", "Uploading 45%");
    ASSERT_TRUE(states.Find("P1", state));
    EXPECT_EQ(state, "Uploading 45%");
    EXPECT_EQ(states.Counts(),
              (std::map<std::string, std::uint64_t>{{"Uploading", 1}, {"Waiting", 1}, {"Failed", 1}}));

    states.Remove(1);
    ASSERT_TRUE(states.Find("P1", state));
    EXPECT_EQ(state, "Failed"); // the next one under the same ID
    states.Remove(3);
    EXPECT_FALSE(states.Find("P1", state));
    states.Remove(3); // gone already: nothing
    EXPECT_EQ(states.Counts(), (std::map<std::string, std::uint64_t>{{"Waiting", 1}}));
    states.Set(2, "P9", "Succeeded 100%"); // a row under another ID leaves the old one
    EXPECT_FALSE(states.Find("P2", state));
    ASSERT_TRUE(states.Find("P9", state));
    EXPECT_EQ(states.Counts(), (std::map<std::string, std::uint64_t>{{"Succeeded", 1}}));
}
