/*
 * Runs sign-in, sign-out and the sign-in check against the agent's ISignIn service, and turns the
 * answers into text and results. Each of the three gets the service through SignInOf, which
 * reports a missing one itself, and must release it once on every path after that. Normal output
 * goes to `out`, while reasons and notes go to `err`.
 */
#include "LoginCommand.h"

#include <ctime>
#include <iterator>
#include <ostream>
#include <string>

#include "ExitStatus.h"

namespace mailagent::host {
namespace {

class TerminalPrompt final : public ISignInPrompt {
public:
    explicit TerminalPrompt(std::ostream& out) : out_(out) {}
    // The flush of std::endl matters: the user has to see the line while SignIn is still running
    // and perhaps waiting for them.
    void Line(const std::string& text) override { out_ << text << std::endl; }

private:
    std::ostream& out_;
};

ISignIn* SignInOf(IMailTransportAgent& agent, std::ostream& err)
{
    // The cast checks nothing at run time, so the object answering to kSignInService has to be an
    // ISignIn.
    auto* signIn = static_cast<ISignIn*>(agent.QueryService(kSignInService));
    if (signIn == nullptr)
        err << "mailhost: the plug-in has no sign-in service; it is older than this mailhost.\n";
    return signIn;
}

// UTC, so that the line reads the same wherever it is shown.
std::string TimeText(std::int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = "unknown";
    // gmtime_r fails when the year does not fit its field; the text then stays "unknown".
    if (gmtime_r(&when, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string LeftText(std::int64_t expiresAt)
{
    const std::int64_t left = expiresAt - static_cast<std::int64_t>(std::time(nullptr));
    if (left <= 0)
        return "ended";
    // Whole minutes, rounded down: 150 seconds give "2 min left", and 59 give "0 min left", not
    // "ended".
    return std::to_string(left / 60) + " min left";
}

}  // namespace

std::string AuthTypeText(std::int32_t authType)
{
    // Both bounds are checked because the number comes from the settings and may be negative or
    // beyond the table.
    if (authType >= 0 && authType < static_cast<std::int32_t>(std::size(kAuthTypeNames)))
        return std::string(kAuthTypeNames[authType]) + " (" + std::to_string(authType) + ")";
    return std::to_string(authType);
}

int RunSignIn(IMailTransportAgent& agent, bool browser, std::int32_t authType, std::ostream& out,
              std::ostream& err)
{
    ISignIn* signIn = SignInOf(agent, err);
    if (signIn == nullptr)
        return kExitNotReady;
    TerminalPrompt prompt(out);
    std::string problem;
    const int result = signIn->SignIn(browser ? kSignInBrowser : kSignInAuto, prompt, problem);
    signIn->Release();
    if (result != 0) {
        err << "mailhost: not signed in: " << problem << ".\n";
        return kExitFailed;
    }
    out << "Signed in; the tokens are stored sealed in the settings store." << std::endl;
    // Only a note: the sign-in itself worked, so the status stays kExitSuccess.
    if (!UsesAccessToken(authType))
        err << "mailhost: note: \"Authentication Type\" is " << AuthTypeText(authType)
            << ", which does not use the token; set it to xoauth2 or oauthbearer:\n"
               "    mailhost settings set \"Authentication Type\" xoauth2\n";
    return kExitSuccess;
}

int RunSignOut(IMailTransportAgent& agent, std::ostream& out, std::ostream& err)
{
    ISignIn* signIn = SignInOf(agent, err);
    if (signIn == nullptr)
        return kExitNotReady;
    const int result = signIn->SignOut();
    signIn->Release();
    if (result != 0) {
        err << "mailhost: the tokens could not be removed from the settings store.\n";
        return kExitFailed;
    }
    out << "Signed out; no token is stored." << std::endl;
    return kExitSuccess;
}

bool ReportSignIn(IMailTransportAgent& agent, const MailSettings& settings, std::ostream& out, std::ostream& err)
{
    out << "method:  " << AuthTypeText(settings.authType)
        << (settings.passwordCommand.empty() ? "" : ", secret from \"Password Command\"") << "\n";
    // With no token in use, or the secret coming from a command, there is nothing to ask the
    // service, and the check passes.
    if (!UsesAccessToken(settings.authType) || !settings.passwordCommand.empty())
        return true;
    ISignIn* signIn = SignInOf(agent, err);
    if (signIn == nullptr)
        return false;
    SignInState state;
    signIn->State(false, state);
    if (state.tokenStored || state.refreshTokenStored) {
        // Printed before the second State call, which writes to the same `state` and may change
        // expiresAt. An expiresAt of 0 means that the end is not known.
        out << "token:   stored, " << (state.expiresAt != 0 ? "ends " + TimeText(state.expiresAt) + " (" +
                                                                   LeftText(state.expiresAt) + ")"
                                                             : std::string("end unknown"))
            << "\n";
        signIn->State(true, state);
    }
    signIn->Release();
    if (!state.tokenStored && !state.refreshTokenStored) {
        out << "token:   none stored\n";
        err << "mailhost: " << state.problem << "\n";
        return false;
    }
    if (state.refreshWorked) {
        out << "refresh: works; the new token ends " << TimeText(state.expiresAt) << "\n";
        return true;
    }
    out << "refresh: failed\n";
    err << "mailhost: " << state.problem << "\n";
    return false;
}

}  // namespace mailagent::host
