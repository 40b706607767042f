#include "SaslMechanisms.h"

#include "Base64.h"

namespace mailagent {
namespace {

constexpr char kSeparator = '\x01';

std::string SaslName(std::string_view user)
{
    std::string escaped;
    for (const char c : user) {
        if (c == ',')
            escaped += "=2C";
        else if (c == '=')
            escaped += "=3D";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

std::optional<TokenMechanism> TokenMechanismOf(std::int32_t authType)
{
    if (authType == kAuthTypeXOAuth2)
        return TokenMechanism::XOAuth2;
    if (authType == kAuthTypeOAuthBearer)
        return TokenMechanism::OAuthBearer;
    return std::nullopt;
}

std::string_view MechanismName(TokenMechanism mechanism)
{
    return mechanism == TokenMechanism::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
}

std::string InitialResponse(TokenMechanism mechanism, const TokenLogin& login)
{
    const std::string bearer = "auth=Bearer " + login.accessToken;
    if (mechanism == TokenMechanism::XOAuth2)
        return "user=" + login.user + kSeparator + bearer + kSeparator + kSeparator;
    return "n,a=" + SaslName(login.user) + "," + kSeparator + "host=" + login.host + kSeparator +
           "port=" + std::to_string(login.port) + kSeparator + bearer + kSeparator + kSeparator;
}

std::string TokenAuthCommand(TokenMechanism mechanism, const TokenLogin& login)
{
    return "auth " + std::string(MechanismName(mechanism)) + " " +
           Base64Encode(InitialResponse(mechanism, login), false) + "\r\n";
}

std::string ErrorChallengeAnswer(TokenMechanism mechanism)
{
    return mechanism == TokenMechanism::XOAuth2 ? "\r\n" : "AQ==\r\n";
}

}  // namespace mailagent
