// Token endpoint answers read into typed values: the errors a client acts
// on, grants with numbers as RFC 6749 gives them or as strings, and
// answers that are not what the RFC says. No token reaches a text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TokenReply.h"

namespace mailagent::oauth {
namespace {

// Builds a reply that did arrive, with no transport error. A failed exchange looks different:
// false, status 0, no body and a reason, as in the last case of the table below.
HttpReply Answer(long status, std::string body)
{
    return {true, status, std::move(body), {}};
}

TEST(TokenReply, ReadsGrantsAndTheErrorsAClientActsOn)
{
    // The access token, lifetime and refresh token are compared for a grant alone; for an error
    // the table leaves them empty or zero.
    struct Case {
        HttpReply reply;
        TokenError error;
        std::string access;
        std::int64_t expiresIn;
        std::string refresh;
    };
    // A lifetime that cannot be read, "soon", becomes 0 and does not cost the grant its token. An
    // error code outside the known ones, such as invalid_client, becomes Other, while an answer
    // with neither a grant nor an error is Unreadable. The status counts too: an access token in a
    // reply with status 500 is no grant.
    const std::vector<Case> cases{
        {Answer(200, R"({"access_token":"A","expires_in":3599,"refresh_token":"R","token_type":"Bearer"})"),
         TokenError::None, "A", 3599, "R"},
        // Some servers send the lifetime as a string, some send no refresh token.
        {Answer(200, R"({"access_token":"A","expires_in":"3600"})"), TokenError::None, "A", 3600, ""},
        {Answer(200, R"({"access_token":"A","expires_in":"soon"})"), TokenError::None, "A", 0, ""},
        {Answer(400, R"({"error":"authorization_pending"})"), TokenError::AuthorizationPending, "", 0, ""},
        {Answer(400, R"({"error":"slow_down"})"), TokenError::SlowDown, "", 0, ""},
        {Answer(400, R"({"error":"expired_token"})"), TokenError::ExpiredToken, "", 0, ""},
        {Answer(400, R"({"error":"access_denied"})"), TokenError::AccessDenied, "", 0, ""},
        {Answer(400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"),
         TokenError::InvalidGrant, "", 0, ""},
        {Answer(401, R"({"error":"invalid_client"})"), TokenError::Other, "", 0, ""},
        // Not what RFC 6749 says: no access token, no object, no JSON, no answer.
        {Answer(200, R"({"token_type":"Bearer"})"), TokenError::Unreadable, "", 0, ""},
        {Answer(500, R"({"access_token":"A"})"), TokenError::Unreadable, "", 0, ""},
        {Answer(200, R"(["access_token"])"), TokenError::Unreadable, "", 0, ""},
        {Answer(502, "<html>Bad Gateway</html>"), TokenError::Unreadable, "", 0, ""},
        {HttpReply{false, 0, {}, "Connection refused"}, TokenError::Unreadable, "", 0, ""},
    };
    for (const Case& c : cases) {
        const TokenAnswer answer = ReadTokenAnswer(c.reply);
        EXPECT_EQ(answer.error, c.error) << c.reply.body;
        if (c.error == TokenError::None) {
            EXPECT_EQ(answer.grant.accessToken, c.access);
            EXPECT_EQ(answer.grant.expiresIn, c.expiresIn) << c.reply.body;
            EXPECT_EQ(answer.grant.refreshToken, c.refresh);
        } else {
            // Each kind of failure has to come with a text, even when the server sent no
            // description or there was no answer at all.
            EXPECT_FALSE(answer.text.empty()) << c.reply.body;
        }
    }
}

TEST(TokenReply, TheErrorTextIsShortPrintableAndHoldsNoToken)
{
    const std::string body = R"({"error":"invalid_grant","error_description":"line\u001b[2J)" + std::string(500, 'x') +
                             R"(","access_token":"SECRET-TOKEN"})";
    const TokenAnswer answer = ReadTokenAnswer(Answer(400, body));
    EXPECT_EQ(answer.error, TokenError::InvalidGrant);
    EXPECT_EQ(answer.text.find('\x1b'), std::string::npos);
    // The description alone is over 500 characters, so this passes only if the text was cut.
    EXPECT_LT(answer.text.size(), 260u);
    // The token sits in a member beside the error, so a text that quoted the raw body could carry
    // it along.
    EXPECT_EQ(answer.text.find("SECRET-TOKEN"), std::string::npos);
}

TEST(TokenReply, ADeviceCodeNeedsItsCodesItsAddressAndALifetime)
{
    DeviceCode code;
    std::string problem;
    // The complete answer: both codes, the address, and the lifetime and interval as numbers.
    EXPECT_TRUE(ReadDeviceCode(Answer(200, R"({"device_code":"D","user_code":"U","verification_uri":"https://v",
                                               "expires_in":900,"interval":5})"),
                               code, problem))
        << problem;
    EXPECT_EQ(code.interval, 5);
    // Microsoft's older endpoints name the address verification_url.
    EXPECT_TRUE(ReadDeviceCode(Answer(200, R"({"device_code":"D","user_code":"U","verification_url":"https://v",
                                               "expires_in":"900"})"),
                               code, problem));
    EXPECT_EQ(code.verificationUri, "https://v");
    // The same object still held an interval of 5 from the call before, so 0 shows that a missing
    // interval is reset and not left over. The lifetime came as the string "900" and was accepted,
    // as for a grant.
    EXPECT_EQ(code.interval, 0);
    // The first body lacks the device code, the second the lifetime, and the third is an error
    // reply in place of a code.
    for (const char* body : {R"({"user_code":"U","verification_uri":"https://v","expires_in":900})",
                             R"({"device_code":"D","user_code":"U","verification_uri":"https://v"})",
                             R"({"error":"invalid_scope","error_description":"no such scope"})"}) {
        EXPECT_FALSE(ReadDeviceCode(Answer(400, body), code, problem)) << body;
        EXPECT_FALSE(problem.empty());
    }
}

}  // namespace
}  // namespace mailagent::oauth
