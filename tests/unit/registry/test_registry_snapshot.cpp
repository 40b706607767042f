// Reads from one snapshot of the store: one committed state for all of them,
// read the way single reads are, and never a copy that hides a write made
// through the same store.
#include "RegistryStoreSupport.h"

namespace {

using namespace registry_test;

// Two Registry objects on one file act as two connections, so the writer can commit while the
// reader holds its snapshot.
TEST_F(RegistryStoreTest, ASnapshotReadsOneCommittedStateAndTellsItsVersion)
{
    auto writer = Open();
    auto reader = Open();
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(writer->WriteString("Server Name", "first.example.org"));
    ASSERT_TRUE(writer->WriteInt("Server Port", 25));
    {
        // The block is the snapshot's life: reads through `reader` stay on the state found here
        // until the closing brace.
        const Registry::Snapshot snapshot(*reader);
        EXPECT_EQ(snapshot.Version(), reader->DataVersion());
        EXPECT_EQ(reader->ReadString("Server Name", "x"), "first.example.org");
        // Another connection commits between two reads of the snapshot.
        ASSERT_TRUE(writer->WriteString("Server Name", "second.example.org"));
        ASSERT_TRUE(writer->WriteInt("Server Port", 587));
        EXPECT_EQ(reader->ReadString("Server Name", "x"), "first.example.org");
        EXPECT_EQ(reader->ReadInt("Server Port", 0), 25) << "the reads mixed two states";
        // DataVersion looks past the snapshot. Comparing it with Version() is how a holder learns
        // that its values are out of date.
        EXPECT_NE(reader->DataVersion(), snapshot.Version()) << "the change is not told";
    }
    EXPECT_EQ(reader->ReadString("Server Name", "x"), "second.example.org");
    EXPECT_EQ(reader->ReadInt("Server Port", 0), 587);
}

// Kinds, seals, defaults and null names as a single read has them.
TEST_F(RegistryStoreTest, ASnapshotReadsEachValueAsASingleReadDoes)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->WritePassword("Password", "s3cret"));
    ASSERT_TRUE(registry->WriteBool("Use Send Mailer", true));
    // A number under a name usually read as text, so that the read below must fall back to its
    // default inside the snapshot as well.
    ASSERT_TRUE(registry->WriteInt("Server Name", 7));
    auto other = Open("Other Location");
    ASSERT_TRUE(other && other->WriteString("Sender", "elsewhere"));

    // Taken after all writes, so each default returned below comes from the kind, the location or
    // the name and not from a value still to be written.
    const Registry::Snapshot snapshot(*registry);
    EXPECT_GE(snapshot.Version(), 0);
    EXPECT_EQ(registry->ReadPassword("Password", "d"), "s3cret");
    EXPECT_EQ(registry->ReadString("Password", "d"), "d") << "a sealed value read as a text";
    EXPECT_TRUE(registry->ReadBool("Use Send Mailer", false));
    EXPECT_EQ(registry->ReadString("Server Name", "localhost"), "localhost") << "a number read as a text";
    EXPECT_EQ(registry->ReadInt("Server Name", 0), 7);
    EXPECT_EQ(registry->ReadString("Sender", "none"), "none") << "another location's value";
    EXPECT_EQ(registry->ReadString(nullptr, "d"), "d");
    EXPECT_EQ(registry->ReadInt("Missing", 3), 3);
}

TEST_F(RegistryStoreTest, AWriteDuringASnapshotIsSeenByTheReadsAfterIt)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->WriteString("Server Name", "old.example.org"));
    ASSERT_TRUE(registry->WriteInt("Server Port", 25));
    const Registry::Snapshot snapshot(*registry);
    // This read comes before the write, so a value remembered from it would show up as the old
    // name below.
    ASSERT_EQ(registry->ReadString("Server Name", "x"), "old.example.org");
    // The snapshot holds off other connections' commits, not writes through its own store: both
    // the new text and the removal must be visible at once, while the snapshot is still alive.
    EXPECT_TRUE(registry->WriteString("Server Name", "new.example.org"));
    EXPECT_EQ(registry->ReadString("Server Name", "x"), "new.example.org");
    EXPECT_TRUE(registry->Remove("Server Port"));
    EXPECT_EQ(registry->ReadInt("Server Port", 0), 0);
}

}  // namespace
