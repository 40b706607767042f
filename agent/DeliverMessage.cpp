// One delivery attempt of one message, and the test mail built on it.
#include <utility>

#include "AgentLogTexts.h"
#include "AgentSettings.h"
#include "MailTransportAgent.h"
#include "NameServer.h"
#include "SmtpMailer.h"

namespace mailagent {

namespace {

// The authentication types the mailer is told explicitly; any other non-zero
// type keeps the mailer's default, LOGIN.
constexpr std::int32_t kAuthLogin = 1;
constexpr std::int32_t kAuthPlain = 2;

bool IsDelivered(const std::string& response)
{
    return response.compare(0, 3, "250") == 0;
}

void HandOverAuthentication(SmtpMailer& mailer, std::int32_t authType, const std::string& userName,
                            const std::string& password)
{
    if (authType == 0) {
        // An empty user name is what keeps the mailer from authenticating.
        mailer.SetUserName("");
        return;
    }
    mailer.SetUserName(userName);
    mailer.SetPassword(password);
    if (authType == kAuthLogin || authType == kAuthPlain)
        mailer.SetAuthType(authType);
}

// Unreadable files and refused recipients are left out; the rest still goes.
// Returns how many recipients were refused for the mailer's limit, so that
// their loss is not silent.
std::size_t AddMessageParts(SmtpMailer& mailer, const QueuedMessage& message)
{
    for (const std::string& path : message.attachments)
        mailer.AddAttachment(path);
    std::size_t overLimit = 0;
    const auto add = [&](const std::string& text, std::int16_t kind) {
        if (!mailer.AddRecipient(text, kind) && !text.empty())
            ++overLimit;
    };
    for (const std::string& cc : message.cc)
        add(cc, kCc);
    for (const std::string& bcc : message.bcc)
        add(bcc, kBcc);
    return overLimit;
}

}  // namespace

std::int32_t MailTransportAgent::DeliverMessage(const std::string& server, std::uint16_t port,
                                                std::int32_t authType, const std::string& userName,
                                                const std::string& password,
                                                const std::string& sender, QueuedMessage& message,
                                                std::string& response, std::stop_token cancel,
                                                bool* sentPasswordInClear)
{
    const bool useMxLookup = server.empty();
    // Without a configured server the mailer's server field names the name
    // server its MX lookup asks.
    const std::string serverField = useMxLookup ? SystemNameServer() : server;
    SmtpMailer mailer(message.to, sender, message.subject, message.body, serverField, port,
                      useMxLookup);
    HandOverAuthentication(mailer, authType, userName, password);
    const std::size_t overLimit = AddMessageParts(mailer, message);
    if (!message.prebuilt.empty())
        mailer.SetPrebuiltMessage(message.prebuilt);
    if (overLimit != 0)
        LogText(Status_Error, RecipientsLeftOutText(message.GetId(), overLimit, kMaxRecipients));

    message.MarkAttempt(clock_.Now());
    mailer.Send(std::move(cancel));
    response = mailer.GetResponse();
    if (sentPasswordInClear != nullptr)
        *sentPasswordInClear = mailer.SentCredentialsInClear();

    const std::uint32_t id = message.GetId();
    if (IsDelivered(response)) {
        SetStatus(id, kStatusDelivered);
        LogText(Status_Info, DeliveredText(id, message.to, message.subject));
        return 0;
    }
    SetStatus(id, kStatusFailed);
    LogText(Status_Error, FailedText(id, message.to, message.subject, response));
    return -1;
}

std::int32_t MailTransportAgent::SendTestMail(const std::string& server, std::int32_t port,
                                              std::int32_t authType, const std::string& userName,
                                              const std::string& password,
                                              const std::string& sender,
                                              const std::string& recipient,
                                              const std::string& subject, const std::string& body,
                                              std::string& response)
{
    QueuedMessage message;
    message.to = recipient;
    message.subject = subject;
    message.body = body;
    bool inClear = false;
    const std::int32_t result = DeliverMessage(server, PortOf(port), authType, userName, password,
                                               sender, message, response, {}, &inClear);
    testMailInClear_.store(inClear);
    return result;
}

std::int32_t MailTransportAgent::TestMailSentPasswordInClear()
{
    return testMailInClear_.load() ? 1 : 0;
}

}  // namespace mailagent
