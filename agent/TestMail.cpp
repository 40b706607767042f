// What the host runs outside the queue: the test mail, the check of a
// server, and the observer of every dialogue.
#include <utility>

#include "AgentSettings.h"
#include "MailTransportAgent.h"
#include "ServerProbe.h"
#include "SmtpMailer.h"

namespace mailagent {
namespace {

std::int32_t PasswordNote(LoginNote login)
{
    switch (login) {
    case LoginNote::SentInClear:
        return kPasswordWentInClear;
    case LoginNote::Withheld:
        return kPasswordWithheld;
    case LoginNote::None:
        break;
    }
    return 0;
}

}  // namespace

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
    LoginNote login = LoginNote::None;
    const Verdict verdict = attempt_.Run(server, PortOf(port), AuthMethodOf(authType), userName, password, sender,
                                        message, response, {}, &login, nullptr);
    testMailLogin_.store(login);
    return verdict == Verdict::Delivered ? 0 : -1;
}

std::int32_t MailTransportAgent::TestMailPasswordNote()
{
    return PasswordNote(testMailLogin_.load());
}

std::int32_t MailTransportAgent::CheckServer(const std::string& server, std::int32_t port,
                                             std::int32_t authType, const std::string& userName,
                                             const std::string& password,
                                             ServerCheckResult& result)
{
    result = {};
    // With MX delivery no server is configured to check, and credentials
    // never go to an exchanger.
    if (server.empty()) {
        result.byMailExchangers = true;
        return 0;
    }
    SmtpMailer mailer(false, PortOf(port));
    mailer.SetServer(server);
    HandOverAuthentication(mailer, false, AuthMethodOf(authType), userName, password);
    if (dialogue_.IsSet())
        mailer.SetTrace(&dialogue_);
    ServerProbe probe;
    mailer.Probe(probe);
    result.reached = probe.reached;
    result.offers = std::move(probe.offers);
    result.tls = std::move(probe.tls);
    result.certificateVerified = probe.certificateVerified;
    result.loginDue = probe.loginDue;
    result.loggedIn = probe.loggedIn;
    result.passwordNote = PasswordNote(probe.outcome.login);
    result.response = mailer.GetResponse();
    return probe.passed ? 0 : -1;
}

std::int32_t MailTransportAgent::SetDialogueObserver(IDialogueObserver* observer)
{
    dialogue_.Set(observer);
    return 0;
}

}  // namespace mailagent
