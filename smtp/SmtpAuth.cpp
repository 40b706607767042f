// AUTH LOGIN and AUTH PLAIN after EHLO. Nothing written to the response may
// hold the user name or the password: only fixed texts, the mechanism name
// and the server's replies.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "Base64.h"
#include "SmtpMailer.h"
#include "SmtpReply.h"
#include "SmtpSession.h"

namespace mailagent {

namespace {

constexpr std::int32_t kAuthLogin = 1;
constexpr std::int32_t kAuthPlain = 2;
constexpr std::string_view kOnlyLoginOrPlain =
    "554 Tarnpost only handles LOGIN or PLAIN authentication at present!";
// The prompts of LOGIN are free text; only their code is fixed.
constexpr std::string_view kChallengeCode = "334";
constexpr std::string_view kAcceptedCode = "235";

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

// One step of the login: the command, then its reply into `response`.
// False with the stage's failure text when either does not get through.
bool Exchange(SmtpChannel& channel, Stage stage, const std::string& command,
              std::string& response)
{
    const StageInfo& info = DescribeStage(stage);
    if (!channel.SendCommand(stage, command)) {
        response.assign(info.sendFailure);
        return false;
    }
    std::string reply;
    if (!channel.ReadReply(stage, reply)) {
        response.assign(info.receiveFailure);
        return false;
    }
    response = std::move(reply);
    return true;
}

// Judges a reply already in `response`; QUIT, unanswered, when it lacks `code`.
bool Expect(SmtpChannel& channel, const std::string& response, std::string_view code)
{
    if (HasCode(response, code)) {
        return true;
    }
    channel.Quit(false);
    return false;
}

}  // namespace

bool SmtpMailer::Authenticate(const std::string& ehloReply, SmtpChannel& channel)
{
    if (userName_.empty()) {
        channel.Quit(false);
        return false;
    }
    if (authType_ != kAuthLogin && authType_ != kAuthPlain) {
        response_.assign(kOnlyLoginOrPlain);
        channel.Quit(false);
        return false;
    }
    const std::string mechanism = authType_ == kAuthLogin ? "LOGIN" : "PLAIN";
    if (!Names(ehloReply, mechanism)) {
        response_ = "554 " + mechanism + " Authentication not supported by SMTP server!";
        channel.Quit(false);
        return false;
    }
    // Noted before a credential goes out, so that a host can warn its user.
    const auto sendCredential = [this, &channel](Stage stage, const std::string& command) {
        if (!channel.IsEncrypted()) {
            credentialsSentInClear_ = true;
        }
        return Exchange(channel, stage, command, response_);
    };
    if (authType_ == kAuthPlain) {
        const std::string command =
            "auth PLAIN " + Base64EncodeString(PlainCredentials(userName_, password_), false) + "\r\n";
        return sendCredential(Stage::AuthPlain, command) &&
               Expect(channel, response_, kAcceptedCode);
    }
    return Exchange(channel, Stage::AuthLogin, "auth LOGIN\r\n", response_) &&
           Expect(channel, response_, kChallengeCode) &&
           sendCredential(Stage::AuthUser, Base64EncodeString(userName_, false) + "\r\n") &&
           Expect(channel, response_, kChallengeCode) &&
           sendCredential(Stage::AuthPassword, Base64EncodeString(password_, false) + "\r\n") &&
           Expect(channel, response_, kAcceptedCode);
}

}  // namespace mailagent
