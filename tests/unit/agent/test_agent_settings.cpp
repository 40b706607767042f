// The nine settings as Init reads them, the texts the agent logs, and the
// clock tests move by hand.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "AgentLogTexts.h"
#include "AgentSettings.h"
#include "Clock.h"
#include "Registry.h"

namespace mailagent {
namespace {

// A store that answers from one map per kind, as a store that keeps each
// value with its kind does; passwords are kept apart from the other texts.
class KindedStore final : public ARegistry {
public:
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> passwords;
    std::map<std::string, std::int32_t> ints;
    std::map<std::string, bool> bools;

    std::string ReadString(const char* name, const char* fallback) override
    {
        return Find(strings, name, std::string(fallback));
    }
    std::string ReadPassword(const char* name, const char* fallback) override
    {
        return Find(passwords, name, std::string(fallback));
    }
    std::int32_t ReadInt(const char* name, std::int32_t fallback) override { return Find(ints, name, fallback); }
    bool ReadBool(const char* name, bool fallback) override { return Find(bools, name, fallback); }
    bool WriteString(const char*, const char*) override { return false; }
    bool WritePassword(const char*, const char*) override { return false; }
    bool WriteInt(const char*, std::int32_t) override { return false; }
    bool WriteBool(const char*, bool) override { return false; }

private:
    template <typename Value>
    static Value Find(const std::map<std::string, Value>& values, const char* name, Value fallback)
    {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
};

TEST(AgentSettings, AnEmptyStoreReadsTheDefaults)
{
    KindedStore store;
    const AgentSettings settings = ReadMailSettings(store);
    EXPECT_EQ(settings.serverName, "localhost");
    EXPECT_EQ(settings.serverPort, 25);
    EXPECT_EQ(settings.expirationHours, 24);
    EXPECT_EQ(settings.sender, "Mail Transport Agent <mailagent@localhost>");
    EXPECT_FALSE(settings.useMailer);
    EXPECT_EQ(settings.authType, 0);
    EXPECT_EQ(settings.userName, "");
    EXPECT_EQ(settings.password, "");
    EXPECT_EQ(settings.connections, 4);
    EXPECT_EQ(settings.maxMessageSize, 25 * 1024 * 1024);
}

// The password is the store's secret: a plain text of the same name, as an
// older program may have left, is never taken for it; and a value stored as
// another kind than the one it is read as counts as missing.
TEST(AgentSettings, EachValueComesOnlyFromItsOwnKind)
{
    KindedStore store;
    store.strings = {{"Password", "left in the clear"}, {"Server Port", "587"}, {"Use Send Mailer", "true"}};
    store.ints = {{"Server Name", 7}};
    const AgentSettings settings = ReadMailSettings(store);
    EXPECT_EQ(settings.password, "");
    EXPECT_EQ(settings.serverPort, 25);
    EXPECT_FALSE(settings.useMailer);
    EXPECT_EQ(settings.serverName, "localhost");

    store.passwords = {{"Password", "secret"}};
    EXPECT_EQ(ReadMailSettings(store).password, "secret");
}

TEST(AgentSettings, StoredValuesWinOverDefaults)
{
    KindedStore store;
    store.strings = {{"Server Name", ""}, {"Send Mail From", "me@example.test"}, {"User Name", "user"}};
    store.passwords = {{"Password", "secret"}};
    store.ints = {{"Server Port", 587}, {"Message Expiration", 0}, {"Authentication Type", 2},
                  {"Connections", 9}, {"Maximum Message Size", 0}};
    store.bools = {{"Use Send Mailer", true}};
    const AgentSettings settings = ReadMailSettings(store);
    EXPECT_EQ(settings.serverName, "") << "an empty name is a value, not a missing one";
    EXPECT_EQ(settings.serverPort, 587);
    EXPECT_EQ(settings.expirationHours, 0);
    EXPECT_EQ(settings.sender, "me@example.test");
    EXPECT_TRUE(settings.useMailer);
    EXPECT_EQ(settings.authType, 2);
    EXPECT_EQ(settings.userName, "user");
    EXPECT_EQ(settings.password, "secret");
    EXPECT_EQ(settings.connections, 9);
    EXPECT_EQ(settings.maxMessageSize, 0) << "0 takes any size";
    // A damaged store cannot lift the limit.
    store.ints["Maximum Message Size"] = -1;
    EXPECT_EQ(ReadMailSettings(store).maxMessageSize, kDefaultMaxMessageSize);
}

// Another program may store any number; delivery must neither stop nor open
// an unbounded number of connections.
TEST(AgentSettings, ConnectionsOutsideTheRangeReadAsTheNearestEnd)
{
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {1, 1}, {16, 16}, {0, 1}, {-3, 1}, {17, 16}, {2147483647, 16}};
    for (const auto& [stored, used] : cases) {
        KindedStore store;
        store.ints = {{"Connections", stored}};
        EXPECT_EQ(ReadMailSettings(store).connections, used) << stored;
    }
}

// Only 0 means no login; a number no page offers logs in with LOGIN.
TEST(AgentSettings, TheStoredAuthenticationNumberNamesItsMethod)
{
    const std::pair<std::int32_t, AuthMethod> cases[] = {
        {0, AuthMethod::None}, {1, AuthMethod::Login}, {2, AuthMethod::Plain},
        {3, AuthMethod::XOAuth2}, {4, AuthMethod::OAuthBearer}, {5, AuthMethod::Login},
        {-1, AuthMethod::Login}, {2147483647, AuthMethod::Login}};
    for (const auto& [stored, method] : cases)
        EXPECT_EQ(AuthMethodOf(stored), method) << stored;
}

TEST(AgentSettings, PortIsTheLow16Bits)
{
    // 65536 has only bit 16 set and leaves 0; 65536 + 587 = 66123 leaves 587; -1 has all bits set
    // and leaves 65535.
    const std::pair<std::int32_t, std::uint16_t> cases[] = {
        {25, 25}, {65535, 65535}, {65536, 0}, {65536 + 587, 587}, {-1, 65535}, {0, 0}};
    for (const auto& [stored, used] : cases)
        EXPECT_EQ(PortOf(stored), used) << stored;
}

TEST(AgentLogTexts, AreBuiltInFullAndKeepWhatTheyQuote)
{
    const std::pair<std::string, std::string> cases[] = {
        {SpooledText(7), "Mail Transport Agent spooled message with id 7."},
        {DeliveredText(3, "A <a@x.test>", "50% off"),
         "Mail Transport Agent message successfully delivered (ID: 3, To: A <a@x.test>, "
         "Subject: 50% off)."},
        {FailedText(4, "b@x.test", "%s%n", "451 Requested action aborted: local error"),
         "Mail Transport Agent message failed (ID: 4, To: b@x.test, Subject: %s%n), got "
         "response: 451 Requested action aborted: local error."},
        {ExpiredText(4294967295u), "Mail Transport Agent message expired id: 4294967295."},
        {DroppedText(12), "Mail Transport Agent dropped undelivered message id: 12."},
        // A quoted text that ends its own sentence gets no second full stop.
        {FailedText(5, "c@x.test", "S", "554 PLAIN Authentication not supported by SMTP server!"),
         "Mail Transport Agent message failed (ID: 5, To: c@x.test, Subject: S), got response: 554 PLAIN "
         "Authentication not supported by SMTP server!"},
        {RefusedText(6, "d@x.test", "S", "550 5.1.1 User unknown."),
         "Mail Transport Agent message refused permanently (ID: 6, To: d@x.test, Subject: S), got response: "
         "550 5.1.1 User unknown."},
        {RecipientRefusedText(6, "e@x.test", "550 5.1.1 Who?"),
         "Mail Transport Agent message id 6: recipient e@x.test refused permanently, got response: 550 5.1.1 "
         "Who?"},
        {KeptText(1), "Mail Transport Agent kept 1 undelivered message for the next start."},
        {KeptText(2), "Mail Transport Agent kept 2 undelivered messages for the next start."},
        {InterruptedText(8, "f@x.test", Stage::Data),
         "Mail Transport Agent message id 8 to f@x.test interrupted at DATA; kept for the next start."},
        {InterruptedText(8, "f@x.test", Stage::AuthPlain),
         "Mail Transport Agent message id 8 to f@x.test interrupted at the login; kept for the next start."},
        // "%u" of a negative stored port shows its unsigned value.
        {InitializedText("h", -1),
         "Mail Transport Agent successfully initialized, using SMTP server: h on port: "
         "4294967295."},
    };
    for (const auto& [built, expected] : cases)
        EXPECT_EQ(built, expected);
}

TEST(MovableClock, MovesOnlyWhenAdvanced)
{
    // Now counts whole seconds while Advance takes milliseconds: 999 ms stay hidden at 1000, and 1
    // ms more completes the second, so parts of a second must be kept between calls.
    MovableClock clock(1000);
    EXPECT_EQ(clock.Now(), 1000);
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(clock.Now(), 1000);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(clock.Now(), 1001);
    clock.Advance(std::chrono::hours(24));
    EXPECT_EQ(clock.Now(), 1001 + 24 * 3600);
}

// An Advance wakes the wait, which looks at the new time: not yet at its
// deadline it sleeps on; at it, it ends. A wait without a deadline ends
// only when woken.
TEST(MovableClock, WaitEndsWhenMovedToItsDeadlineOrWoken)
{
    MovableClock clock;
    std::mutex mutex;
    std::condition_variable wakeup;
    bool woken = false;
    bool finished = false;

    const std::time_t deadline = clock.Now() + 2;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        clock.WaitUntil(wakeup, lock, deadline, [&] { return woken; });
        finished = true;
    });
    while (clock.WaitsBegun() == 0)
        std::this_thread::yield();
    const std::uint64_t looks = clock.Looks();
    clock.Advance(std::chrono::milliseconds(1999));
    while (clock.Looks() == looks)
        std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(finished) << "the deadline has not come on the clock";
    }
    clock.Advance(std::chrono::milliseconds(1));
    waiter.join();
    EXPECT_TRUE(finished);

    std::thread second([&] {
        std::unique_lock lock(mutex);
        clock.WaitUntil(wakeup, lock, std::nullopt, [&] { return woken; });
    });
    while (clock.WaitsBegun() == 1)
        std::this_thread::yield();
    clock.Advance(std::chrono::hours(24 * 365));
    {
        std::lock_guard lock(mutex);
        woken = true;
    }
    wakeup.notify_all();
    second.join();
}

}  // namespace
}  // namespace mailagent
