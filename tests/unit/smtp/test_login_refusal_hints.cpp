// The providers' known login refusals, picked by reply code and enhanced
// code, never by the words around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoginRefusalHints.h"

namespace mailagent {
namespace {

TEST(LoginRefusalHints, NamesTheKnownRefusalsOnly)
{
    struct Case {
        int code;
        std::string reply;
        std::string hintPart;  // empty: no hint
    };
    const std::vector<Case> cases{
        {550, "550 5.7.30 Basic authentication is not supported for Client Submission\r\n", "mailhost login"},
        {535, "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled for the Tenant\r\n",
         "administrator must enable it"},
        {534, "534-5.7.9 Application-specific password required. Learn more at\r\n534 5.7.9  https://x\r\n",
         "app password or OAuth 2.0"},
        {535, "535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 more\r\n", "did not accept"},
        // The same words under another code, or another enhanced code: no hint.
        {554, "554 5.7.30 Basic authentication is not supported\r\n", ""},
        {550, "550 5.7.300 something else\r\n", ""},
        {550, "550 5.7.3 close but not it\r\n", ""},
        {535, "535 Basic authentication is not supported (5.7.30)\r\n", ""},
        {535, "535", ""},
        {535, "", ""},
    };
    for (const Case& c : cases) {
        const std::string_view hint = LoginRefusalHint(c.code, c.reply);
        if (c.hintPart.empty())
            EXPECT_TRUE(hint.empty()) << c.reply << ": " << hint;
        else
            EXPECT_NE(hint.find(c.hintPart), std::string_view::npos) << c.reply << ": " << hint;
    }
}

}  // namespace
}  // namespace mailagent
