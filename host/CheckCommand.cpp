/*
 * Turns the outcome of a server check into a report on `out`, a reason with advice on `err`, and
 * an exit status. ReportCheck drives the work: TlsLine and LoginLine each reduce the result to one
 * phrase, and Advise adds a hint after the reason when the check did not pass. The helpers share
 * one read-only ServerCheckResult, and the order of their tests matters, because several of its
 * fields can hold at once and the first match decides the wording.
 */
#include "CheckCommand.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include "ExitStatus.h"
#include "MailTransportAgentInterface.h"

namespace mailagent::host {
namespace {

// Compares just the first word of an offer, in upper case, so `keyword` must be upper case itself.
// "AUTH PLAIN LOGIN" matches "AUTH", and an offer without a space is taken whole.
bool Offers(const ServerCheckResult& result, const std::string& keyword)
{
    return std::any_of(result.offers.begin(), result.offers.end(), [&](const std::string& offer) {
        std::string word = offer.substr(0, offer.find(' '));
        // The lambda takes unsigned char because std::toupper is undefined for negative char
        // values.
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return word == keyword;
    });
}

// Offered, and the upgrade failed: nothing after it was tried.
bool TlsFailed(const ServerCheckResult& result)
{
    return result.tls.empty() && Offers(result, "STARTTLS");
}

std::string TlsLine(const ServerCheckResult& result)
{
    if (!result.tls.empty())
        return result.tls + (result.certificateVerified ? ", certificate verified" : ", certificate not checked");
    if (TlsFailed(result))
        return "offered, but it did not come up";
    return "not offered: the connection is unencrypted";
}

std::string LoginLine(const ServerCheckResult& result)
{
    if (!result.loginDue)
        return "none configured";
    if (result.loggedIn)
        return "works";
    // Must come before the last line, which would call a withheld password a failed login.
    if (result.passwordNote == kPasswordWithheld)
        return "not tried: the password was not sent";
    return !result.reached || TlsFailed(result) ? "not tried" : "failed";
}

// What the user can change when the check failed.
void Advise(const ServerCheckResult& result, const MailSettings& settings, std::ostream& err)
{
    // Tested first: a withheld password can also be a login that is due and not done, and the last
    // branch would then send the user to check a correct user name.
    if (result.passwordNote == kPasswordWithheld) {
        ExplainLogin(kPasswordWithheld, settings.serverName, err);
    } else if (!result.reached) {
        err << "    Check \"Server Name\" and \"Server Port\" (mailhost settings get \"Server Name\").\n";
    } else if (TlsFailed(result)) {
        err << "    The server's certificate must verify for \"Server Name\": set the name the certificate\n"
               "    was issued for, and make sure its issuer is in the system's trust store.\n";
    } else if (result.loginDue && !result.loggedIn) {
        err << (UsesAccessToken(settings.authType)
                    ? "    Check \"User Name\" and \"Authentication Type\" (3 xoauth2, 4 oauthbearer; the server\n"
                      "    offers what AUTH lists above), or sign in again: mailhost login\n"
                    : "    Check \"User Name\", \"Password\" and \"Authentication Type\" "
                      "(1 LOGIN, 2 PLAIN; the server offers what AUTH lists above).\n");
    }
}

}  // namespace

// Other notes print nothing, so a caller need not filter them.
void ExplainLogin(std::int32_t note, const std::string& server, std::ostream& err)
{
    if (note == kPasswordWentInClear) {
        err << "mailhost: note: the password went unencrypted to " << server
            << ", a server on this machine; it goes so to no other.\n";
    } else if (note == kPasswordWithheld) {
        err << "mailhost: the password was not sent: " << server
            << " offers no encryption and is not on this machine.\n"
               "    Use its TLS port (mailhost settings set \"Server Port\" 465) or a server that offers\n"
               "    STARTTLS; only a relay on this machine (127.0.0.1) gets the password unencrypted.\n";
    }
}

int ReportCheck(const ServerCheckResult& result, bool passed, const MailSettings& settings, std::ostream& out,
                std::ostream& err)
{
    // Leaves before the server lines, which have no single server to describe here.
    if (result.byMailExchangers) {
        out << "No \"Server Name\" is set: mail goes to the mail exchangers (MX) of each recipient's domain,\n"
               "without a login. There is no one server to check.\n";
        return kExitSuccess;
    }
    // Keeps the low 16 bits of the setting: 65561 is shown as 25, and -1 as 65535.
    out << "server:  " << settings.serverName << " port " << (static_cast<std::uint32_t>(settings.serverPort) & 0xFFFFu)
        << "\n";
    out << "reached: " << (result.reached ? "yes" : "no") << "\n";
    if (!result.offers.empty()) {
        out << "offers:\n";
        for (const std::string& offer : result.offers)
            out << "    " << offer << "\n";
    }
    // Without a connection the empty `tls` would read as "not offered", which nobody has found
    // out.
    if (result.reached)
        out << "TLS:     " << TlsLine(result) << "\n";
    out << "login:   " << LoginLine(result) << "\n";
    if (result.loggedIn && result.passwordNote == kPasswordWentInClear)
        ExplainLogin(kPasswordWentInClear, settings.serverName, err);
    // The caller's verdict decides the status; the fields above only shape the text.
    if (passed)
        return kExitSuccess;
    std::string reason = result.response;
    // A server reply may end in CR LF; inner line breaks of a longer reply stay.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    err << "mailhost: the check failed: " << reason << "\n";
    Advise(result, settings, err);
    return kExitFailed;
}

}  // namespace mailagent::host
