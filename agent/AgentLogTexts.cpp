#include "AgentLogTexts.h"

namespace mailagent {

std::string Sentence(std::string text)
{
    const bool ended = !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
    if (!ended)
        text.push_back('.');
    return text;
}

std::string InitializedText(const std::string& serverName, std::int32_t portAsStored)
{
    // An empty name is the same test by which DeliverOnce chooses MX delivery; the port is then
    // not mentioned. Otherwise the number is shown before PortOf cuts it: a stored 65561 is logged
    // as 65561 although the mailer connects to 25, and -1 is logged as 4294967295.
    if (serverName.empty())
        return "Mail Transport Agent successfully initialized, using MX lookup to determine SMTP "
               "server.";
    // Shown as "%u" shows a 32-bit number: a negative stored port reads as its
    // unsigned value.
    return "Mail Transport Agent successfully initialized, using SMTP server: " + serverName +
           " on port: " + std::to_string(static_cast<std::uint32_t>(portAsStored)) + ".";
}

std::string SettingsReadAgainText(const std::string& serverName, std::int32_t portAsStored)
{
    const std::string using_ = serverName.empty() ? "MX lookup"
                                                  : "SMTP server: " + serverName + " on port: " +
                                                        std::to_string(static_cast<std::uint32_t>(portAsStored));
    return "Mail Transport Agent read the changed settings; from the next attempt on it uses " + using_ + ".";
}

std::string SpooledText(std::uint32_t id)
{
    return "Mail Transport Agent spooled message with id " + std::to_string(id) + ".";
}

// Judge uses this once no recipient is pending and at least one was accepted, so others may still
// have been refused; those get their own RecipientRefusedText entries.
std::string DeliveredText(std::uint32_t id, const std::string& to, const std::string& subject)
{
    return "Mail Transport Agent message successfully delivered (ID: " + std::to_string(id) +
           ", To: " + to + ", Subject: " + subject + ").";
}

std::string FailedText(std::uint32_t id, const std::string& to, const std::string& subject,
                       const std::string& response)
{
    return "Mail Transport Agent message failed (ID: " + std::to_string(id) + ", To: " + to +
           ", Subject: " + subject + "), got response: " + Sentence(response);
}

std::string RefusedText(std::uint32_t id, const std::string& to, const std::string& subject,
                        const std::string& response)
{
    return "Mail Transport Agent message refused permanently (ID: " + std::to_string(id) +
           ", To: " + to + ", Subject: " + subject + "), got response: " + Sentence(response);
}

std::string RecipientRefusedText(std::uint32_t id, const std::string& address,
                                 const std::string& response)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": recipient " + address +
           " refused permanently, got response: " + Sentence(response);
}

namespace {

// A stage as the dialogue names it.
std::string_view StageName(Stage stage)
{
    switch (stage) {
    case Stage::Connect:
        return "connect";
    case Stage::Greeting:
        return "the greeting";
    case Stage::Ehlo:
        return "EHLO";
    case Stage::Helo:
        return "HELO";
    case Stage::MailFrom:
        return "MAIL FROM";
    case Stage::RcptTo:
        return "RCPT TO";
    case Stage::Data:
        return "DATA";
    case Stage::Message:
        return "the end of data";
    case Stage::Quit:
        return "QUIT";
    case Stage::AuthLogin:
    case Stage::AuthUser:
    case Stage::AuthPassword:
    case Stage::AuthPlain:
    case Stage::AuthToken:
        return "the login";
    case Stage::StartTls:
        return "STARTTLS";
    case Stage::TlsHandshake:
        return "the TLS handshake";
    case Stage::Reset:
        return "RSET";
    }
    return "an unknown stage";
}

// "14:05:09", local time.
std::string ClockTime(std::time_t at)
{
    std::tm parts{};
    char when[16] = "?";
    if (localtime_r(&at, &parts) != nullptr)
        std::strftime(when, sizeof when, "%H:%M:%S", &parts);
    return when;
}

}  // namespace

std::string InterruptedText(std::uint32_t id, const std::string& to, Stage stage)
{
    return "Mail Transport Agent message id " + std::to_string(id) + " to " + to + " interrupted at " +
           std::string(StageName(stage)) + "; kept for the next start.";
}

std::string LoginRefusedText(const std::string& userName, const std::string& reply, std::string_view hint,
                             bool token, std::time_t nextLogin)
{
    const std::string advice = token ? "sign in again with `mailhost login`"
                                     : "check the user name and password with `mailhost settings set Password`";
    return "Mail Transport Agent: the server refused the login for " + userName + " (" + reply + "): " +
           (hint.empty() ? "" : std::string(hint) + "; ") + advice + "; the next login is at " +
           ClockTime(nextLogin) + ".";
}

std::string LoginImpossibleText(const std::string& userName, const std::string& why, std::time_t nextLogin)
{
    return "Mail Transport Agent cannot log in for " + userName + ": " + why + "; messages wait, the next login is at " +
           ClockTime(nextLogin) + ".";
}

namespace {

std::string Messages(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

}  // namespace

std::string ServerUnreachableText(const std::string& server, const std::string& reason, std::size_t waiting,
                                  std::time_t nextTry)
{
    std::string cause = reason;
    while (!cause.empty() && cause.back() == '.')
        cause.pop_back();
    return "Mail Transport Agent: " + server + " unreachable (" + cause + "); " + Messages(waiting) +
           (waiting == 1 ? " waits" : " wait") + ", next try at " + ClockTime(nextTry) + ".";
}

std::string ServerAnswersText(const std::string& server, std::size_t going)
{
    const std::string again = "Mail Transport Agent: " + server + " answers again";
    if (going == 0)
        return again + ".";
    return again + "; " + Messages(going) + (going == 1 ? " goes" : " go") + " now.";
}

std::string ExpiredText(std::uint32_t id)
{
    return "Mail Transport Agent message expired id: " + std::to_string(id) + ".";
}

std::string DroppedText(std::uint32_t id)
{
    return "Mail Transport Agent dropped undelivered message id: " + std::to_string(id) + ".";
}

std::string MessageRefusedText(const std::string& reason)
{
    return "Mail Transport Agent refused a message: " + Sentence(reason);
}

std::string NotKeptText(const std::string& problem)
{
    return "Mail Transport Agent did not spool the message: " + Sentence(problem);
}

std::string GroupNotKeptText(std::size_t count, const std::string& problem)
{
    return "Mail Transport Agent did not spool a group of " + std::to_string(count) +
           (count == 1 ? " message: " : " messages: ") + Sentence(problem);
}

std::string QueueUnusableText(const std::string& problem)
{
    return "Mail Transport Agent can not use its queue: " + Sentence(problem);
}

std::string KeptText(std::size_t kept)
{
    return "Mail Transport Agent kept " + std::to_string(kept) + " undelivered message" + (kept == 1 ? "" : "s") +
           " for the next start.";
}

std::string RemovedText(std::uint32_t id)
{
    return "Mail Transport Agent removed message id " + std::to_string(id) + " from the queue on request.";
}

// With `finished` false the message goes on being tried anyway, so the text ends after the cause.
std::string UnrecordedText(std::uint32_t id, bool finished, const std::string& cause)
{
    return "Mail Transport Agent could not record the attempt on message id " + std::to_string(id) +
           " in its queue: " + cause +
           (finished ? "; the message still waits there and may be sent again after a restart." : ".");
}

std::string AttachmentGoneText(std::uint32_t id, const std::string& path)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": the attachment " + path +
           " is gone; the message is sent without it.";
}

std::string RecipientsLeftOutText(std::uint32_t id, std::size_t leftOut, std::size_t limit)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": " + std::to_string(leftOut) +
           " recipients over the limit of " + std::to_string(limit) + " left out.";
}

std::string AttachmentLeftOutText(std::uint32_t id, const std::string& path)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": attachment " + path +
           " left out; it is not a regular file that can be read.";
}

std::string DamagedRowText(std::uint32_t id, const std::string& damage)
{
    if (id == 0)
        return "The queue's counter is damaged (" + damage + "): nothing is delivered or spooled until the queue "
               "file is moved aside.";
    return "The queue row of message " + std::to_string(id) + " is damaged (" + damage +
           "); it is kept in the queue file and not delivered.";
}

std::string NoticeSpooledText(std::string_view kind, std::uint32_t noticeId, std::uint32_t id, const std::string& to)
{
    return "Mail Transport Agent spooled a " + std::string(kind) + " (ID: " + std::to_string(noticeId) +
           ") for message id " + std::to_string(id) + " to " + to + ".";
}

std::string NoticeInMailboxText(std::string_view kind, std::uint32_t id, const std::string& user)
{
    return "Mail Transport Agent put a " + std::string(kind) + " for message id " + std::to_string(id) +
           " into the local mailbox of " + user + ".";
}

std::string NoticeNotInMailboxText(std::string_view kind, std::uint32_t id, const std::string& user,
                                   const std::string& reason)
{
    return "Mail Transport Agent could not put a " + std::string(kind) + " for message id " + std::to_string(id) +
           " into the local mailbox of " + user + ": " + Sentence(reason);
}

std::string NoticeDroppedText(std::string_view kind, std::uint32_t id, const std::string& to,
                              const std::string& reason)
{
    return "Mail Transport Agent sent no " + std::string(kind) + " for message id " + std::to_string(id) + " to " +
           to + ": " + Sentence(reason);
}

std::string NoticeExpiredText(std::uint32_t noticeId, const std::string& to)
{
    return "Mail Transport Agent dropped notice id " + std::to_string(noticeId) + " to " + to +
           ": it could not be delivered before it expired, and no notice is sent about a notice.";
}

}  // namespace mailagent
