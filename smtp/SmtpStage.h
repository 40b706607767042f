// The stages of one SMTP attempt: each stage's time limit, its failure texts
// and what a failure in it means for the message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mailagent {

enum class Stage : std::uint8_t {
    Connect,
    Greeting,
    Ehlo,
    Helo,
    MailFrom,
    RcptTo,
    Data,
    Message,
    Quit,
    AuthLogin,
    AuthUser,
    AuthPassword,
    AuthPlain,
    StartTls,
    TlsHandshake,
    Reset,
    AuthToken,
};

enum class LimitKind : std::uint8_t { Connect, Greeting, Reply, EndOfData };

struct StageInfo {
    Stage stage;
    LimitKind limit;
    std::string_view sendFailure;     // the response when the stage's command is not sent
    std::string_view receiveFailure;  // the response when its reply is not received
    std::string_view description;     // what was under way, for the failure's cause
};

// One row per stage, in the order of the enum.
inline constexpr std::array<StageInfo, 17> kStages{{
    {Stage::Connect, LimitKind::Connect, "554 Transaction failed: server connect error", "",
     "connecting to the server"},
    {Stage::Greeting, LimitKind::Greeting, "",
     "554 Transaction failed: server connect response error",
     "receiving the initial server greeting"},
    {Stage::Ehlo, LimitKind::Reply, "554 Transaction failed: EHLO send",
     "554 Transaction failed: EHLO receipt", "performing the EHLO handshake"},
    {Stage::Helo, LimitKind::Reply, "554 Transaction failed: HELO send",
     "554 Transaction failed: HELO receipt", "performing the HELO handshake"},
    {Stage::MailFrom, LimitKind::Reply, "554 MAIL FROM sending error", "554 MAIL FROM receipt error",
     "sending MAIL FROM"},
    {Stage::RcptTo, LimitKind::Reply, "554 Transaction failed", "554 RCPT TO receipt error",
     "sending RCPT TO"},
    {Stage::Data, LimitKind::Reply, "554 DATA send error", "554 DATA, server response error",
     "sending the DATA command"},
    {Stage::Message, LimitKind::EndOfData, "554 DATA, server response error (actual send)",
     "554 DATA, server response error (actual send)",
     "sending end of data -- message may be sent more than once"},
    {Stage::Quit, LimitKind::Reply, "", "", "sending QUIT"},
    {Stage::AuthLogin, LimitKind::Reply, "554 send failure: \"auth LOGIN\"",
     "554 receive failure: waiting on username question!", "starting AUTH LOGIN"},
    {Stage::AuthUser, LimitKind::Reply, "554 send failure: sending username",
     "554 receive failure: waiting on password question!", "sending the user name"},
    {Stage::AuthPassword, LimitKind::Reply, "554 send failure: sending password",
     "554 receive failure: waiting on auth login response!", "sending the password"},
    {Stage::AuthPlain, LimitKind::Reply, "554 send failure: sending login:plain authentication info",
     "554 receive failure: waiting on auth plain authenticated response!",
     "sending AUTH PLAIN"},
    {Stage::StartTls, LimitKind::Reply, "554 Transaction failed: STARTTLS send",
     "554 Transaction failed: STARTTLS receipt", "sending STARTTLS"},
    // Implicit TLS and the STARTTLS upgrade alike; the library's reason follows.
    {Stage::TlsHandshake, LimitKind::Connect, "554 Transaction failed: TLS handshake error: ", "",
     "negotiating TLS"},
    // Ends a refused transaction on a connection kept for the next message.
    {Stage::Reset, LimitKind::Reply, "", "", "sending RSET"},
    // XOAUTH2 and OAUTHBEARER: the token in the initial response, and the
    // answer to a refusal's challenge.
    {Stage::AuthToken, LimitKind::Reply, "554 send failure: sending the access token",
     "554 receive failure: waiting on the token login response!", "logging in with the access token"},
}};

constexpr const StageInfo& DescribeStage(Stage stage)
{
    return kStages[static_cast<std::size_t>(stage)];
}

static_assert([] {
    for (std::size_t i = 0; i < kStages.size(); ++i) {
        if (static_cast<std::size_t>(kStages[i].stage) != i) return false;
    }
    return true;
}(), "kStages must list the stages in the order of the enum");

// The stages that carry a credential or its command.
constexpr bool IsLoginStage(Stage stage)
{
    return stage == Stage::AuthLogin || stage == Stage::AuthUser ||
           stage == Stage::AuthPassword || stage == Stage::AuthPlain || stage == Stage::AuthToken;
}

}  // namespace mailagent
