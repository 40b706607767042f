#include "SmtpAuth.h"

#include <array>

#include "Base64.h"
#include "SaslMechanisms.h"
#include "Secrets.h"
#include "SmtpMailer.h"
#include "Judge.h"
#include "SmtpChannel.h"

namespace mailagent {

namespace {

// The prompts of LOGIN are free text; only their code is fixed.
constexpr int kChallengeCode = 334;
constexpr int kAcceptedCode = 235;
constexpr std::string_view kLineEnd = "\r\n";

std::string Encoded(std::string_view text)
{
    // Sized once, so that no copy of the encoded credential is left behind.
    std::string encoded = Base64Encode(text, false);
    std::string line;
    line.reserve(encoded.size() + kLineEnd.size());
    line += encoded;
    line += kLineEnd;
    WipeSecret(encoded);
    return line;
}

std::string PlainCredentials(const LoginCredentials& credentials)
{
    std::string blob(credentials.user);
    blob.push_back('\0');
    blob += credentials.user;
    blob.push_back('\0');
    blob += credentials.password;
    return blob;
}

std::string PlainLine(const LoginCredentials& credentials)
{
    std::string blob = PlainCredentials(credentials);
    const SecretWipe wipeBlob(blob);
    std::string encoded = Encoded(blob);
    const SecretWipe wipeEncoded(encoded);
    return "auth PLAIN " + encoded;
}

constexpr std::array<AuthStep, 3> kLoginSteps{{
    {Stage::AuthLogin, [](const LoginCredentials&) { return std::string("auth LOGIN\r\n"); },
     kChallengeCode, false, nullptr},
    {Stage::AuthUser, [](const LoginCredentials& c) { return Encoded(c.user); }, kChallengeCode,
     true, nullptr},
    {Stage::AuthPassword, [](const LoginCredentials& c) { return Encoded(c.password); },
     kAcceptedCode, true, nullptr},
}};

constexpr std::array<AuthStep, 1> kPlainSteps{{
    {Stage::AuthPlain,
     [](const LoginCredentials& c) { return PlainLine(c); },
     kAcceptedCode, true, nullptr},
}};

TokenLogin TokenLoginOf(const LoginCredentials& c)
{
    return {std::string(c.user), std::string(c.password), std::string(c.host), c.port};
}

// The token goes in the initial response; there is no second line unless
// the server refuses.
constexpr std::array<AuthStep, 1> kXOAuth2Steps{{
    {Stage::AuthToken,
     [](const LoginCredentials& c) { return TokenAuthCommand(TokenMechanism::XOAuth2, TokenLoginOf(c)); },
     kAcceptedCode, true, [] { return ErrorChallengeAnswer(TokenMechanism::XOAuth2); }},
}};

constexpr std::array<AuthStep, 1> kOAuthBearerSteps{{
    {Stage::AuthToken,
     [](const LoginCredentials& c) { return TokenAuthCommand(TokenMechanism::OAuthBearer, TokenLoginOf(c)); },
     kAcceptedCode, true, [] { return ErrorChallengeAnswer(TokenMechanism::OAuthBearer); }},
}};

constexpr std::array<AuthMechanism, 4> kMechanisms{{
    {kAuthTypeLogin, "LOGIN", kLoginSteps},
    {kAuthTypePlain, "PLAIN", kPlainSteps},
    {kAuthTypeXOAuth2, "XOAUTH2", kXOAuth2Steps},
    {kAuthTypeOAuthBearer, "OAUTHBEARER", kOAuthBearerSteps},
}};

// One line of the login and its reply; QUIT, unanswered, when the reply
// lacks the code.
bool Step(SmtpChannel& channel, const AuthStep& step, const LoginCredentials& credentials,
          DeliveryOutcome& outcome)
{
    // Noted before the credential goes out, so that a host can tell its user.
    if (step.carriesCredential && !channel.IsEncrypted()) {
        outcome.login = LoginNote::SentInClear;
    }
    // The line holds the credential in Base64: wiped once sent.
    std::string line = step.line(credentials);
    const SecretWipe wipe(line);
    if (!Exchange(channel, step.stage, line, outcome)) {
        return false;
    }
    if (outcome.code == kChallengeCode && step.expectedCode != kChallengeCode && step.challengeAnswer != nullptr &&
        !Exchange(channel, step.stage, step.challengeAnswer(), outcome)) {
        return false;
    }
    if (outcome.code == step.expectedCode) {
        return true;
    }
    channel.Quit(false);
    return false;
}

// "PIPELINING, SIZE 10240000, STARTTLS", or "nothing" for a reply of one line.
std::string OfferedKeywords(const Capabilities& offers)
{
    std::string offered;
    for (const std::string& line : offers.OfferLines())
        offered += (offered.empty() ? "" : ", ") + line;
    return offered.empty() ? "nothing" : offered;
}

}  // namespace

const AuthMechanism* FindMechanism(std::int32_t authType)
{
    for (const AuthMechanism& mechanism : kMechanisms) {
        if (mechanism.authType == authType) {
            return &mechanism;
        }
    }
    return nullptr;
}

bool Authenticate(std::int32_t authType, const LoginCredentials& credentials,
                  const Capabilities& offers, SmtpChannel& channel, DeliveryOutcome& outcome)
{
    const AuthMechanism* mechanism = FindMechanism(authType);
    if (mechanism == nullptr) {
        NoteFailure(outcome, Stage::AuthLogin, LocalCause::MechanismUnknown);
        channel.Quit(false);
        return false;
    }
    if (offers.AuthMechanisms().empty()) {
        NoteFailure(outcome, Stage::AuthLogin, LocalCause::AuthNotOffered, OfferedKeywords(offers));
        channel.Quit(false);
        return false;
    }
    if (!offers.OffersMechanism(mechanism->name)) {
        NoteFailure(outcome, Stage::AuthLogin, LocalCause::MechanismNotOffered,
                    std::string(mechanism->name));
        channel.Quit(false);
        return false;
    }
    for (const AuthStep& step : mechanism->steps) {
        if (!Step(channel, step, credentials, outcome)) {
            return false;
        }
    }
    return true;
}

}  // namespace mailagent
