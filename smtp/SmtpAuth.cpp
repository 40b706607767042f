// AUTH LOGIN and AUTH PLAIN after EHLO. Nothing noted in the outcome may
// hold the user name or the password: only fixed texts, the mechanism name
// and the server's replies.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "Base64.h"
#include "SaslMechanisms.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"

namespace mailagent {

namespace {

constexpr std::string_view kOnlyLoginOrPlain =
    "554 Tarnpost only handles LOGIN or PLAIN authentication at present!";
// The prompts of LOGIN are free text; only their code is fixed.
constexpr int kChallengeCode = 334;
constexpr int kAcceptedCode = 235;

bool Names(const std::string& ehloReply, std::string_view mechanism)
{
    std::string upper = ehloReply;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find(mechanism) != std::string::npos;
}

std::string PlainCredentials(const std::string& user, const std::string& password)
{
    std::string credentials = user;
    credentials.push_back('\0');
    credentials += user;
    credentials.push_back('\0');
    credentials += password;
    return credentials;
}

// One step of the login: the command, then its reply judged against `code`;
// QUIT, unanswered, when the reply lacks it.
bool Step(SmtpChannel& channel, Stage stage, const std::string& command, int code,
          DeliveryOutcome& outcome)
{
    if (!Exchange(channel, stage, command, outcome)) {
        return false;
    }
    if (outcome.code == code) {
        return true;
    }
    channel.Quit(false);
    return false;
}

// The token in the initial response; a refusal's 334 challenge is answered
// as the mechanism requires, and the final reply judged.
bool TokenLogIn(SmtpChannel& channel, TokenMechanism mechanism, const TokenLogin& login,
                DeliveryOutcome& outcome)
{
    if (!channel.IsEncrypted()) {
        outcome.login = LoginNote::SentInClear;
    }
    if (!Exchange(channel, Stage::AuthToken, TokenAuthCommand(mechanism, login), outcome)) {
        return false;
    }
    if (outcome.code == kChallengeCode &&
        !Exchange(channel, Stage::AuthToken, ErrorChallengeAnswer(mechanism), outcome)) {
        return false;
    }
    if (outcome.code == kAcceptedCode) {
        return true;
    }
    channel.Quit(false);
    return false;
}

}  // namespace

bool SmtpMailer::Authenticate(const std::string& ehloReply, SmtpChannel& channel,
                              DeliveryOutcome& outcome) const
{
    if (const std::optional<TokenMechanism> mechanism = TokenMechanismOf(authType_)) {
        const std::string name(MechanismName(*mechanism));
        if (!Names(ehloReply, name)) {
            NoteFixedText(outcome, Stage::AuthToken,
                          "554 " + name + " Authentication not supported by SMTP server!");
            channel.Quit(false);
            return false;
        }
        return TokenLogIn(channel, *mechanism,
                          {userName_, password_, server_, GetPortHostOrder()}, outcome);
    }
    if (authType_ != kAuthTypeLogin && authType_ != kAuthTypePlain) {
        NoteFixedText(outcome, Stage::AuthLogin, std::string(kOnlyLoginOrPlain));
        channel.Quit(false);
        return false;
    }
    const std::string mechanism = authType_ == kAuthTypeLogin ? "LOGIN" : "PLAIN";
    if (!Names(ehloReply, mechanism)) {
        NoteFixedText(outcome, Stage::AuthLogin,
                      "554 " + mechanism + " Authentication not supported by SMTP server!");
        channel.Quit(false);
        return false;
    }
    // Noted before a credential goes out, so that a host can tell its user.
    const auto sendCredential = [&](Stage stage, const std::string& command, int code) {
        if (!channel.IsEncrypted()) {
            outcome.login = LoginNote::SentInClear;
        }
        return Step(channel, stage, command, code, outcome);
    };
    if (authType_ == kAuthTypePlain) {
        return sendCredential(
            Stage::AuthPlain,
            "auth PLAIN " + Base64EncodeString(PlainCredentials(userName_, password_), false) +
                "\r\n",
            kAcceptedCode);
    }
    return Step(channel, Stage::AuthLogin, "auth LOGIN\r\n", kChallengeCode, outcome) &&
           sendCredential(Stage::AuthUser, Base64EncodeString(userName_, false) + "\r\n",
                          kChallengeCode) &&
           sendCredential(Stage::AuthPassword, Base64EncodeString(password_, false) + "\r\n",
                          kAcceptedCode);
}

}  // namespace mailagent
