// The status table: ids published in order, read without the lock, across
// the boundaries of its chunks, and the test mail's id 0 apart from them.
#include <gtest/gtest.h>

#include <thread>

#include "StatusTable.h"

namespace mailagent {
namespace {

// Ids on both sides of the first chunk boundary (2^16).
constexpr std::uint32_t kPastFirstChunk = 65536 + 2;

TEST(StatusTable, AnswersOnlyPublishedIds)
{
    StatusTable table;
    EXPECT_FALSE(table.Get(1));
    for (std::uint32_t id = 1; id <= kPastFirstChunk; ++id) {
        table.Reserve(id);
        table.Publish(id, static_cast<std::int32_t>(id % 3));
    }
    for (std::uint32_t id : {1u, 65535u, 65536u, 65537u, kPastFirstChunk})
        EXPECT_EQ(table.Get(id), static_cast<std::int32_t>(id % 3)) << id;
    EXPECT_FALSE(table.Get(kPastFirstChunk + 1));
    EXPECT_FALSE(table.Get(0xFFFFFFFFu));
}

TEST(StatusTable, SetChangesPublishedIdsAndIgnoresOthers)
{
    StatusTable table;
    table.Reserve(1);
    table.Publish(1, 1);
    table.Set(1, 0);
    EXPECT_EQ(table.Get(1), 0);
    table.Set(2, 0);
    EXPECT_FALSE(table.Get(2)) << "an id is known only once Spool gave it";
}

TEST(StatusTable, TestMailIdZeroIsKnownOnceSet)
{
    StatusTable table;
    EXPECT_FALSE(table.Get(0));
    table.Set(0, 2);
    EXPECT_EQ(table.Get(0), 2);
    table.Set(0, 0);
    EXPECT_EQ(table.Get(0), 0);
    EXPECT_FALSE(table.Get(1)) << "id 0 publishes nothing else";
}

TEST(StatusTable, ReadersNeverSeeAnIdBeforeItsStatus)
{
    StatusTable table;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done) {
            // Every id is published with status 1, so anything else is a torn read.
            for (std::uint32_t id = 1; id < kPastFirstChunk; id += 4099)
                if (const auto status = table.Get(id); status && *status != 1)
                    ++wrong;
        }
    });
    for (std::uint32_t id = 1; id <= kPastFirstChunk; ++id) {
        table.Reserve(id);
        table.Publish(id, 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace mailagent
