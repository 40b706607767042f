// What the agent keeps for notices: each recipient's reply with the message
// in the queue file, across a reopening; a notice and the mark on its
// message in one commit; damage that costs detail, never a second notice;
// and the bound on notices to one sender.
#include <gtest/gtest.h>

#include <memory>

#include "AgentTestSupport.h"
#include "NoticeLimiter.h"
#include "NoticeNotes.h"
#include "QueueRows.h"
#include "QueueStore.h"

namespace mailagent::test {
namespace {

// Checks that what is known about a message's recipients and notices survives in the queue store,
// and that notices to one sender are bounded. The store tests write through one QueueStore, close
// it, open another and compare what loads, so they see what reached the disk and not what was in
// memory. Other tests work without a store: they decode damaged notes, or feed two delivery
// outcomes in turn into the same notes. Times are offsets from this fixed moment, so no result
// depends on the clock.
constexpr std::time_t kNow = 1'700'000'000;

// Returns null after a failed open, because EXPECT does not stop the test; callers must assert the
// pointer before using it.
std::unique_ptr<QueueStore> OpenStore()
{
    QueueFault fault = QueueFault::None;
    std::string error;
    std::unique_ptr<QueueStore> store = QueueStore::Open(QueueFolder(), fault, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// Loads the waiting messages, moves out the one with this id and drops the rest. Null means no
// waiting message has the id.
std::unique_ptr<SpooledMessage> LoadOnly(QueueStore& store, std::uint32_t id)
{
    std::vector<LoadedMessage> loaded;
    std::uint32_t highest = 0;
    EXPECT_TRUE(store.LoadWaiting(0, loaded, highest));
    for (LoadedMessage& entry : loaded)
        if (entry.message->GetId() == id)
            return std::move(entry.message);
    return nullptr;
}

// Leaves serverReports at its default; a test that needs it sets it afterwards.
RecipientNote Note(std::string address, RecipientFate fate, int code, std::string status, std::string reply,
                   std::string relay, std::int64_t when)
{
    RecipientNote note;
    note.address = std::move(address);
    note.fate = fate;
    note.code = code;
    note.status = std::move(status);
    note.reply = std::move(reply);
    note.remoteMta = std::move(relay);
    note.when = when;
    return note;
}

// The size check must be an ASSERT, since the loop indexes both lists by one counter. It leaves
// only this helper, so a caller goes on after a mismatch.
void ExpectSameNotes(const NoticeNotes& got, const NoticeNotes& wanted)
{
    EXPECT_EQ(got.failureSent, wanted.failureSent);
    EXPECT_EQ(got.delaySent, wanted.delaySent);
    EXPECT_EQ(got.successSent, wanted.successSent);
    EXPECT_EQ(got.lastProblem, wanted.lastProblem);
    EXPECT_EQ(got.lastCode, wanted.lastCode);
    ASSERT_EQ(got.recipients.size(), wanted.recipients.size());
    for (std::size_t i = 0; i < got.recipients.size(); ++i) {
        SCOPED_TRACE(i);
        const RecipientNote& a = got.recipients[i];
        const RecipientNote& b = wanted.recipients[i];
        EXPECT_EQ(a.address, b.address);
        EXPECT_EQ(a.fate, b.fate);
        EXPECT_EQ(a.code, b.code);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.reply, b.reply);
        EXPECT_EQ(a.remoteMta, b.remoteMta);
        EXPECT_EQ(a.when, b.when);
        EXPECT_EQ(a.serverReports, b.serverReports);
    }
}

class NoticeRecords : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with its own settings store,
    // which outlives the QueueStore objects local to the test body.
    TempSettingsStore store_;
};

// A restart between a recipient's refusal and the message's end still
// knows the reply: it is on disk with the attempt.
TEST_F(NoticeRecords, EachRecipientsReplyIsKeptWithTheAttemptAcrossAReopening)
{
    NoticeNotes notes;
    // The three recipients have three different fates, and the first reply holds quotes, colons
    // and digits before a colon, so an encoding that took text for its own punctuation would fail
    // the comparison.
    notes.recipients = {Note("gone@example.test", RecipientFate::Refused, 550, "5.1.1",
                             "550 5.1.1 No such user: with \"quotes\", colons: and 12:34", "relay.example.test", kNow),
                        Note("slow@example.test", RecipientFate::Pending, 451, "4.2.0", "451 4.2.0 Busy", "", kNow + 60),
                        Note("kept@example.test", RecipientFate::Accepted, 250, "2.1.5", "250 2.1.5 Ok", "", kNow)};
    notes.recipients.back().serverReports = true;
    notes.lastProblem = "421 4.3.2 Closing";
    notes.lastCode = 421;
    // Two flags are set and failureSent is left alone, so a flag lost or read as another shows up.
    notes.delaySent = true;
    notes.successSent = true;
    std::uint32_t id = 0;
    {
        // The inner scope destroys this store before the second one opens the same folder.
        std::unique_ptr<QueueStore> store = OpenStore();
        ASSERT_NE(store, nullptr);
        std::string error;
        id = store->Append(SmallMessage(), {}, kNow, error);
        ASSERT_NE(id, 0u) << error;
        SpooledMessage attempted;
        attempted.CopyFrom(SmallMessage());
        // The attempt is recorded from a separate copy, so the id is what ties it to the appended
        // message.
        attempted.SetId(id);
        attempted.MarkAttempt(kNow + 60);
        attempted.noticeNotes = notes;
        store->RecordAttempt(attempted, "451 4.2.0 Busy");
        ASSERT_TRUE(store->Sync());
    }
    std::unique_ptr<QueueStore> store = OpenStore();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<SpooledMessage> loaded = LoadOnly(*store, id);
    ASSERT_NE(loaded, nullptr);
    ExpectSameNotes(loaded->noticeNotes, notes);
    // The attempt was marked at kNow + 60, so this also shows that an attempt does not move the
    // arrival time.
    EXPECT_EQ(loaded->arrival, kNow) << "the spool time, for the notice's Arrival-Date";
}

TEST_F(NoticeRecords, ANoticeIsKeptInTheCommitThatMarksItsMessage)
{
    std::unique_ptr<QueueStore> store = OpenStore();
    ASSERT_NE(store, nullptr);
    std::string error;
    const std::uint32_t id = store->Append(SmallMessage(), {}, kNow, error);
    ASSERT_NE(id, 0u) << error;
    SpooledMessage about;
    about.CopyFrom(SmallMessage());
    about.SetId(id);
    // The mark is set on the copy before the call, and AppendNotice gets both the notice and the
    // marked message to store together.
    about.noticeNotes.MarkSent(NoticeKind::Failure);
    QueuedMessage notice;
    notice.to = "agent@example.test";
    notice.sender = "<>";
    notice.prebuilt = "From: Mail Delivery System <MAILER-DAEMON@host>\r\nSubject: Undelivered\r\n\r\nWords.\r\n";
    const std::uint32_t noticeId = store->AppendNotice(notice, about, kNow, error);
    // The notice takes the next id after the message it is about.
    ASSERT_EQ(noticeId, id + 1) << error;
    // Closes the first store before the next opens; assigning directly would open the second while
    // the first still held the folder.
    store.reset();

    store = OpenStore();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<SpooledMessage> original = LoadOnly(*store, id);
    const std::unique_ptr<SpooledMessage> kept = LoadOnly(*store, noticeId);
    ASSERT_NE(original, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(original->noticeNotes.failureSent);
    EXPECT_FALSE(original->noticeNotes.delaySent);
    EXPECT_EQ(kept->sender, "<>");
    EXPECT_EQ(kept->prebuilt, notice.prebuilt);
    EXPECT_TRUE(kept->noticeNotes.Empty()) << "a notice starts with no notes of its own";
}

TEST_F(NoticeRecords, DamagedNotesLoseTheRepliesButNotWhichNoticesWent)
{
    struct Case {
        const char* name;
        std::string stored;
        bool failureSent;
        bool delaySent;
    };
    // The second field holds a letter for each notice sent: "fd" is failure and delay, "ds" delay
    // and success. It is kept when a later field is bad, such as fate 9 or code 4510, while the
    // recipients are dropped. With an unknown format name the letters are not trusted, and both
    // flags read false.
    const Case cases[] = {
        {"a recipient that does not read", queue_rows::EncodeList({"notes1", "fd", "", "0", "7:garbage"}), true, true},
        {"a recipient with a fate out of range",
         queue_rows::EncodeList(
             {"notes1", "ds", "", "0", queue_rows::EncodeList({"a@b", "9", "550", "5.1.1", "x", "0", "", "0"})}),
         false, true},
        {"a code out of range", queue_rows::EncodeList({"notes1", "f", "451 busy", "4510"}), true, false},
        {"another format", queue_rows::EncodeList({"notes9", "fd", "", "0"}), false, false},
        {"no list at all", "not a list", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NoticeNotes notes = DecodeNotes(c.stored);
        EXPECT_TRUE(notes.recipients.empty());
        EXPECT_EQ(notes.failureSent, c.failureSent);
        EXPECT_EQ(notes.delaySent, c.delaySent);
    }
}

// A later attempt that reaches no server leaves the reply a server gave;
// a recipient settled for good keeps the reply that settled it.
TEST_F(NoticeRecords, TheLastServersWordOnARecipientStands)
{
    NoticeNotes notes;
    DeliveryOutcome busy;
    busy.origin = ReplyOrigin::Server;
    busy.recipients = {{"slow@example.test", RecipientFate::Pending, 451, "451 4.2.0 Busy", EnhancedCode{4, 2, 0}},
                       {"gone@example.test", RecipientFate::Refused, 550, "550 No such user", std::nullopt}};
    NoteOutcome(notes, busy, "relay.example.test", kNow);
    DeliveryOutcome broken;
    // This outcome comes from the agent itself, with code 0 and empty replies, and calls both
    // recipients Pending, even the one already refused.
    broken.origin = ReplyOrigin::Mailer;
    broken.local = {LocalCause::ConnectFailed, "127.0.0.1:25: Connection refused"};
    broken.recipients = {{"slow@example.test", RecipientFate::Pending, 0, "", std::nullopt},
                         {"gone@example.test", RecipientFate::Pending, 0, "", std::nullopt}};
    NoteOutcome(notes, broken, "relay.example.test", kNow + 60);

    const RecipientNote* slow = notes.Find("slow@example.test");
    const RecipientNote* gone = notes.Find("gone@example.test");
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(slow->reply, "451 4.2.0 Busy");
    EXPECT_EQ(slow->status, "4.2.0");
    EXPECT_EQ(slow->remoteMta, "relay.example.test");
    // The time moves on to the second attempt although the reply, status and relay stay those of
    // the first.
    EXPECT_EQ(slow->when, kNow + 60);
    EXPECT_EQ(gone->fate, RecipientFate::Refused);
    EXPECT_EQ(gone->reply, "550 No such user");
    // The outcome carried no enhanced code, so 550 gives its first digit as the class, 5.0.0. The
    // other recipient's 4.2.0 came from the enhanced code given with it.
    EXPECT_EQ(gone->status, "5.0.0") << "derived from the basic code";
    EXPECT_FALSE(notes.lastProblem.empty()) << "why the last attempt reached no server";
    EXPECT_EQ(notes.lastCode, 0) << "the agent's own text";
}

TEST(NoticeLimiterTest, TenNoticesAMinuteToOneSenderAndTheOthersUntouched)
{
    NoticeLimiter limiter;
    // The notices are one second apart, so they leave the window one at a time.
    for (std::size_t i = 0; i < kNoticesPerMinute; ++i)
        EXPECT_TRUE(limiter.Admit("writer@example.test", kNow + static_cast<std::time_t>(i)));
    EXPECT_FALSE(limiter.Admit("writer@example.test", kNow + 30));
    EXPECT_FALSE(limiter.Admit("Writer@Example.TEST", kNow + 30)) << "one sender, whatever the case";
    EXPECT_TRUE(limiter.Admit("other@example.test", kNow + 30));
    // The first notice's minute has passed: room for one more.
    EXPECT_TRUE(limiter.Admit("writer@example.test", kNow + kNoticeWindowSeconds));
    // Only the notice from kNow has left the window, and the line above used its place; the one
    // from kNow + 1 still counts. The two refusals at kNow + 30 took no places, or that admission
    // would have failed too.
    EXPECT_FALSE(limiter.Admit("writer@example.test", kNow + kNoticeWindowSeconds));
}

}  // namespace
}  // namespace mailagent::test
