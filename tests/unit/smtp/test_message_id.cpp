/*
 * Calls NewMessageId with one fixed time, so ids can differ in the random part alone, and compares
 * the domain after the "@" with the sender's or with the host's fallback. IsDotAtom is the rule
 * that decides between the two. The last mailer test composes whole messages and masks the id
 * before comparing the rest.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "MessageId.h"
#include "MessageIdMask.h"
#include "SmtpMailer.h"

namespace mailagent {
namespace {

constexpr std::time_t kNow = 1798000000;

std::string DomainOf(const std::string& id)
{
    return id.substr(id.find('@') + 1, id.size() - id.find('@') - 2);
}

TEST(MessageIdTest, TakesTheSenderDomainWhenItIsADotAtom)
{
    // The quoted local part holds an "@" of its own, so a split at the first one would yield no
    // usable domain. Letter case is kept as given.
    const std::pair<const char*, const char*> cases[] = {
        {"ann@example.org", "example.org"},
        {"ann@mail.example.org", "mail.example.org"},
        {"\"a@b\"@example.net", "example.net"},
        {"ann@Example.ORG", "Example.ORG"},
    };
    for (const auto& [sender, domain] : cases) {
        const std::string id = NewMessageId(sender, kNow);
        EXPECT_TRUE(test::IsComposedMessageId(id)) << id;
        EXPECT_EQ(DomainOf(id), domain) << sender;
    }
}

TEST(MessageIdTest, FallsBackToThisHostForASenderWithoutAUsableDomain)
{
    // The host's name varies by machine, so an empty sender supplies the value that the bad
    // senders below must match.
    const std::string hostDomain = DomainOf(NewMessageId("", kNow));
    EXPECT_TRUE(IsDotAtom(hostDomain)) << hostDomain;
    for (const char* sender : {"ann", "ann@", "ann@exa mple.org", "ann@example..org", "ann@[192.0.2.1]",
                               "ann@example.org>", "ann@.example.org", "ann@example.org."}) {
        const std::string id = NewMessageId(sender, kNow);
        EXPECT_TRUE(test::IsComposedMessageId(id)) << sender << ": " << id;
        EXPECT_EQ(DomainOf(id), hostDomain) << sender;
    }
}

TEST(MessageIdTest, StartsWithTheTimeAndNeverRepeats)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = NewMessageId("a@example.org", kNow);
        EXPECT_EQ(id.rfind("<6b2b4d80.", 0), 0u) << id;  // kNow in hex
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

// A forked child starts from the parent's memory: only a draw from the
// kernel, not a generator seeded in the process, makes their ids differ.
TEST(MessageIdTest, DiffersBetweenAProcessAndItsFork)
{
    // Drawn before the fork, so that a generator kept in the process would already be seeded when
    // its state is copied into the child.
    const std::string before = NewMessageId("a@example.org", kNow);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the exit handlers and stdio buffers inherited
    // from the test runner.
    if (child == 0) {
        const std::string id = NewMessageId("a@example.org", kNow);
        const ssize_t written = ::write(pipeEnds[1], id.data(), id.size());
        ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    char buffer[256];
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(got, 0);
    const std::string childId(buffer, static_cast<std::size_t>(got));
    // This is the parent's first draw after the fork, the one that copied generator state would
    // make equal to the child's.
    const std::string parentId = NewMessageId("a@example.org", kNow);
    EXPECT_TRUE(test::IsComposedMessageId(childId)) << childId;
    EXPECT_NE(childId, parentId);
    EXPECT_NE(childId, before);
}

TEST(MessageIdTest, EveryComposedMessageCarriesAFreshOne)
{
    // The recipient comes first and the sender second, so the id must take example.com and not
    // example.org.
    const SmtpMailer mailer("to@example.org", "Ann <ann@example.com>", "s", "b", "host", 25, false);
    const std::string first = mailer.ComposeMessage(kNow);
    const std::string second = mailer.ComposeMessage(kNow);
    EXPECT_NE(first, second);
    EXPECT_EQ(test::WithMessageIdMasked(first), test::WithMessageIdMasked(second));
    EXPECT_NE(test::WithMessageIdMasked(first).find("\r\nMessage-ID: <message-id>\r\nSubject: s\r\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("@example.com>\r\n"), std::string::npos) << first;
}

TEST(MessageIdTest, DotAtomTable)
{
    const std::pair<const char*, bool> cases[] = {
        {"example.org", true}, {"a", true},      {"a.b.c", true},   {"x-y_z.org", true}, {"", false},
        {".a", false},         {"a.", false},    {"a..b", false},   {"a b", false},      {"[1.2.3.4]", false},
        {"a@b", false},        {"a\"b", false},  {"caf\xc3\xa9", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(IsDotAtom(text), expected) << text;
    }
}

}  // namespace
}  // namespace mailagent
