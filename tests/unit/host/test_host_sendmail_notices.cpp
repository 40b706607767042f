// The DSN options of `mailhost sendmail` (-N, -R, -V): the request they
// make, always with failure notices, and the values no server could take.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "SendmailCommand.h"

namespace {

using namespace mailagent::host;

// -N, -R and -V make the message's DSN request; its notices always go.
TEST(SendmailOptions, TakeTheDsnRequest)
{
    // Every argument list names the recipient a@x and leaves out the program's name, so the cases
    // differ only in the options under test.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // never, success, failure, delay
        std::array<bool, 4> notify;
        // Unset is what a case without -R must give; Full and Headers come only from the words
        // full and hdrs.
        mailagent::NoticeReturn ret;
        std::string envelopeId;
    };
    using mailagent::NoticeReturn;
    // The values appear both ways, as a separate argument ("-N", "never") and joined to the letter
    // ("-NSuccess,DELAY", "-iNnever"). A later -N replaces the earlier one instead of adding to
    // it: never followed by failure leaves only failure set.
    const Case cases[] = {
        {"none", {"a@x"}, {false, false, false, false}, NoticeReturn::Unset, ""},
        {"never", {"-N", "never", "a@x"}, {true, false, false, false}, NoticeReturn::Unset, ""},
        {"a list in any case", {"-NSuccess,DELAY", "a@x"}, {false, true, false, true}, NoticeReturn::Unset, ""},
        {"all three", {"-N", "failure,success,delay", "a@x"}, {false, true, true, true}, NoticeReturn::Unset, ""},
        {"the last -N counts", {"-N", "never", "-N", "failure", "a@x"}, {false, false, true, false},
         NoticeReturn::Unset, ""},
        {"full", {"-R", "FULL", "a@x"}, {false, false, false, false}, NoticeReturn::Full, ""},
        {"hdrs", {"-Rhdrs", "a@x"}, {false, false, false, false}, NoticeReturn::Headers, ""},
        {"an envelope id with + and =", {"-V", "id+1=2", "a@x"}, {false, false, false, false},
         NoticeReturn::Unset, "id+1=2"},
        {"100 characters", {"-V", std::string(100, '~'), "a@x"}, {false, false, false, false},
         NoticeReturn::Unset, std::string(100, '~')},
        {"clustered with -i", {"-iNnever", "a@x"}, {true, false, false, false}, NoticeReturn::Unset, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The assertion below has to stop the test when parsing fails, because the lines after it
        // read through the optional.
        const std::optional<SendmailOptions> options = ParseSendmailArguments(c.args, error);
        ASSERT_TRUE(options) << error;
        const mailagent::NoticeRequest& notices = options->notices;
        EXPECT_TRUE(notices.always) << "sendmail's messages always get failure notices";
        // The order here must stay that of Case::notify: never, success, failure, delay. A swap
        // would compare the wrong flags without any compile error.
        EXPECT_EQ((std::array<bool, 4>{notices.notifyNever, notices.notifySuccess, notices.notifyFailure,
                                       notices.notifyDelay}),
                  c.notify);
        EXPECT_EQ(notices.ret, c.ret);
        EXPECT_EQ(notices.envelopeId, c.envelopeId);
    }
}

TEST(SendmailOptions, RefuseADsnRequestNoServerCouldTake)
{
    // The expected messages are compared whole, so a change of wording in the parser has to be
    // repeated here.
    const std::string notifyUsage = "-N takes never, or a comma list of success, failure and delay";
    const std::string idUsage = "-V takes an envelope id of 1 to 100 printable ASCII characters without spaces";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    // The 101 characters are one more than the longest id the test above accepts. "never,delay"
    // holds two known words and so gets its own message, while an empty item, a trailing comma or
    // a space gets the general one.
    const Case cases[] = {
        {"never with another", {"-N", "never,delay", "a@x"}, "-N never goes alone, without success, failure or delay"},
        {"an unknown word", {"-N", "sometimes", "a@x"}, notifyUsage},
        {"an empty item", {"-N", "success,,delay", "a@x"}, notifyUsage},
        {"a trailing comma", {"-N", "success,", "a@x"}, notifyUsage},
        {"spaces", {"-N", "success, delay", "a@x"}, notifyUsage},
        {"empty", {"-N", "", "a@x"}, notifyUsage},
        {"no value", {"a@x", "-N"}, "option -N needs a value"},
        {"an unknown return", {"-R", "body", "a@x"}, "-R takes full or hdrs"},
        {"101 characters", {"-V", std::string(101, 'v'), "a@x"}, idUsage},
        {"a space", {"-V", "two words", "a@x"}, idUsage},
        {"a line break", {"-V", "id\r\nRSET", "a@x"}, idUsage},
        {"a control byte", {"-V", std::string("id\x01"), "a@x"}, idUsage},
        {"8-bit", {"-V", "caf\xc3\xa9", "a@x"}, idUsage},
        {"empty", {"-V", "", "a@x"}, idUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh string for each case, so that a message left from the case before cannot satisfy
        // the comparison.
        std::string error;
        EXPECT_FALSE(ParseSendmailArguments(c.args, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
