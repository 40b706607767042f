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

// Takes the given password in `secret` and replaces it with the one to log in with. Without a
// server, a method or a user name there is no login to prepare, so it succeeds and leaves `secret`
// alone. On failure `response` holds the reason and the callers never connect.
bool MailTransportAgent::FindProbeSecret(const std::string& server, AuthMethod method,
                                         const std::string& userName, std::string& secret,
                                         std::string& response)
{
    if (server.empty() || method == AuthMethod::None || userName.empty())
        return true;
    LoginSecret found = secrets_.ForStored(method, secret, clock_.Now());
    // Logged before the fault is looked at, so that the command's errors are on record whether or
    // not it gave a secret.
    if (!found.commandErrors.empty())
        LogText(Status_Warning, PasswordCommandErrorsText(found.commandErrors));
    if (found.fault != SecretFault::None) {
        // Given the form of an SMTP reply with a permanent failure code, so the host gets it in
        // the same field as a server's own answer.
        response = "554 " + found.problem;
        return false;
    }
    if (found.refreshed)
        LogText(Status_Info, TokenRefreshedText(found.expiresAt));
    secret = std::move(found.value);
    return true;
}

// Makes one delivery attempt with a message built on the spot, which never enters the queue. Any
// verdict other than Delivered gives -1, with the details in `response`.
std::int32_t MailTransportAgent::SendTestMail(const std::string& server, std::int32_t port,
                                              std::int32_t authType, const std::string& userName,
                                              const std::string& password,
                                              const std::string& sender,
                                              const std::string& recipient,
                                              const std::string& subject, const std::string& body,
                                              std::string& response)
{
    SpooledMessage message;
    message.to = recipient;
    message.subject = subject;
    message.body = body;
    LoginNote login = LoginNote::None;
    // A copy, since FindProbeSecret may put a stored secret or a fresh token in its place.
    std::string secret = password;
    if (!FindProbeSecret(server, AuthMethodOf(authType), userName, secret, response))
        return -1;
    const Verdict verdict = attempt_.Run(server, PortOf(port), AuthMethodOf(authType), userName, secret, sender,
                                        message, response, {}, &login, nullptr);
    // Kept for TestMailPasswordNote, which the host calls separately; the store is atomic, so that
    // call needs no lock.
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
    // Cleared first, so that an early return leaves nothing from a previous check in the caller's
    // record.
    result = {};
    // With MX delivery no server is configured to check, and credentials
    // never go to an exchanger.
    if (server.empty()) {
        result.byMailExchangers = true;
        return 0;
    }
    std::string secret = password;
    if (!FindProbeSecret(server, AuthMethodOf(authType), userName, secret, result.response)) {
        // No connection was made: `reached` keeps its default, and the response is the text
        // FindProbeSecret wrote.
        result.loginDue = true;
        return -1;
    }
    SmtpMailer mailer(false, PortOf(port));
    mailer.SetServer(server);
    HandOverAuthentication(mailer, false, AuthMethodOf(authType), userName, secret);
    // The observer is attached only if one is set by now; one set later in the check does not see
    // this dialogue.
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
    // The hint goes only to a failed check. The reply's line end is cut first so that both stay on
    // one line: "535 Denied" with CR LF and the hint "check the password" becomes "535 Denied
    // (check the password)".
    if (const std::string_view hint = RefusalHint(probe.outcome); !probe.passed && !hint.empty()) {
        while (!result.response.empty() && (result.response.back() == '\n' || result.response.back() == '\r'))
            result.response.pop_back();
        result.response += " (" + std::string(hint) + ")";
    }
    return probe.passed ? 0 : -1;
}

std::int32_t MailTransportAgent::SetDialogueObserver(IDialogueObserver* observer)
{
    dialogue_.Set(observer);
    return 0;
}

}  // namespace mailagent
