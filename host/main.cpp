// mailhost: the reference host of the mail transport agent plug-in.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "AgentSession.h"
#include "BatchInput.h"
#include "ExitStatus.h"
#include "HeaderValues.h"
#include "HostLog.h"
#include "QueueCommand.h"
#include "SendCommand.h"
#include "SettingsCommand.h"
#include "SettingsStore.h"
#include "SettingsTable.h"
#include "VersionText.h"

namespace mailagent::host {
namespace {

constexpr int kDefaultWaitSeconds = 300;
// The fixed test message of the configuration dialog's test button.
constexpr const char* kTestMailSubject = "Test Mail";
constexpr const char* kTestMailBody =
    "This is a test mail. Now that you can read this you can be sure that you have correctly configured the "
    "SMTP mail server settings.";

struct SendOptions {
    std::string to, from, subject, body, bodyFile, batch;
    std::vector<std::string> cc, bcc, attachments;
    int waitSeconds = kDefaultWaitSeconds;
    bool noWait = false;
};

struct QueueOptions {
    bool json = false;
    std::vector<std::uint32_t> remove;
    int waitSeconds = kDefaultWaitSeconds;
};

struct Options {
    std::string plugin, logFile;
    std::string settingName;
    std::optional<std::string> settingValue;
    std::string testMailTo;
    std::string screenshot;
    SendOptions send;
    QueueOptions queue;
};

struct LogFileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool ReadWholeFile(const std::string& path, std::string& contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    contents = all.str();
    return !in.bad();
}

// The single message of `send --to ...`; false with the reason on `err`.
bool SingleMessage(const SendOptions& options, Batch& batch)
{
    QueuedMessage message;
    message.to = options.to;
    message.sender = options.from;
    message.subject = options.subject;
    message.cc = options.cc;
    message.bcc = options.bcc;
    message.attachments = options.attachments;
    if (!options.bodyFile.empty()) {
        if (!ReadWholeFile(options.bodyFile, message.body)) {
            std::cerr << "mailhost: the body file " << options.bodyFile << " cannot be read.\n";
            return false;
        }
    } else {
        message.body = options.body;
    }
    if (const auto field = ValueWithControlByte(message)) {
        std::cerr << "mailhost: " << OptionName(*field)
                  << " holds a control byte (NUL, a line end or another); it cannot go into a mail header.\n";
        return false;
    }
    batch.messages.push_back(std::move(message));
    return true;
}

bool BatchMessages(const std::string& source, Batch& batch)
{
    if (source == "-") {
        batch = ReadBatch(std::cin);
        return true;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::cerr << "mailhost: the batch file " << source << " cannot be read.\n";
        return false;
    }
    batch = ReadBatch(in);
    return true;
}

int RunSend(const Options& options, HostLog& log)
{
    const SendOptions& send = options.send;
    if (send.batch.empty() == send.to.empty()) {
        std::cerr << "mailhost: send needs either --to or --batch.\n";
        return kExitUsage;
    }
    if (send.waitSeconds < 0) {
        std::cerr << "mailhost: --wait takes a number of seconds, 0 or more.\n";
        return kExitUsage;
    }
    // A bad value is a usage error whatever state the agent is in.
    Batch batch;
    if (!(send.batch.empty() ? SingleMessage(send, batch) : BatchMessages(send.batch, batch)))
        return kExitUsage;
    int status = kExitSuccess;
    auto session = AgentSession::Start(options.plugin, log, true, std::cerr, status);
    if (!session)
        return status;
    const WaitOptions wait{std::chrono::seconds(send.waitSeconds), !send.batch.empty() && isatty(STDERR_FILENO)};
    return SendAndWait(session->Agent(), session->Queue(), log, batch, wait, send.noWait, std::cout, std::cerr);
}

int RunQueue(const Options& options, HostLog& log, bool remove)
{
    int status = kExitSuccess;
    // Only read or changed: nothing is delivered from here.
    auto session = AgentSession::Start(options.plugin, log, false, std::cerr, status);
    if (!session)
        return status;
    if (remove)
        return RemoveFromQueue(session->Queue(), options.queue.remove, std::cout, std::cerr);
    return ListQueue(session->Queue(), options.queue.json, std::time(nullptr), std::cout, std::cerr);
}

int RunFlush(const Options& options, HostLog& log)
{
    if (options.queue.waitSeconds < 0) {
        std::cerr << "mailhost: --wait takes a number of seconds, 0 or more.\n";
        return kExitUsage;
    }
    int status = kExitSuccess;
    auto session = AgentSession::Start(options.plugin, log, true, std::cerr, status);
    if (!session)
        return status;
    const WaitOptions wait{std::chrono::seconds(options.queue.waitSeconds), isatty(STDERR_FILENO) != 0};
    return FlushAndWait(session->Queue(), log, wait, std::cout, std::cerr);
}

// What became of the password, and what to do when it was held back.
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

int RunTestMail(const Options& options, HostLog& log)
{
    std::string error;
    MailSettings values;
    {
        const RegistryPtr store = OpenSettings(ARegistry::ReadOnly, error);
        if (!store) {
            std::cerr << UnreadableStoreMessage(error) << "\n";
            return kExitNotReady;
        }
        values = ReadMailSettings(*store);
    }
    int status = kExitSuccess;
    auto session = AgentSession::Start(options.plugin, log, false, std::cerr, status);
    if (!session)
        return status;
    std::string response;
    const int result =
        session->Agent().SendTestMail(values.serverName, values.serverPort, values.authType, values.userName,
                                      values.password, values.sender, options.testMailTo, kTestMailSubject,
                                      kTestMailBody, response);
    std::cout << response << "\n";
    ExplainLogin(session->Agent().TestMailSentPasswordInClear(), values.serverName, std::cerr);
    if (result != 0) {
        std::cerr << "mailhost: the test mail was not accepted.\n";
        return kExitFailed;
    }
    return kExitSuccess;
}

int RunConfigure(const Options& options, HostLog& log)
{
    int status = kExitSuccess;
    auto session = AgentSession::Start(options.plugin, log, false, std::cerr, status);
    if (!session)
        return status;
    if (!options.screenshot.empty()) {
        if (session->Agent().RenderConfiguration(options.screenshot) != 0) {
            std::cerr << "mailhost: the configuration page could not be rendered to " << options.screenshot << ".\n";
            return kExitFailed;
        }
        return kExitSuccess;
    }
    return session->Agent().Configure() == 0 ? kExitSuccess : kExitFailed;
}

void AddSendOptions(CLI::App& send, SendOptions& options)
{
    send.add_option("--to", options.to, "recipient: \"Name <address>\" or a bare address");
    send.add_option("--from", options.from, "sender; default: the \"Send Mail From\" setting");
    send.add_option("--cc", options.cc, "Cc recipient (repeatable)");
    send.add_option("--bcc", options.bcc, "Bcc recipient (repeatable)");
    send.add_option("--subject", options.subject, "subject line");
    auto* body = send.add_option("--body", options.body, "plain-text body");
    auto* bodyFile = send.add_option("--body-file", options.bodyFile, "read the body from FILE");
    body->excludes(bodyFile);
    send.add_option("--attach", options.attachments, "attach FILE (repeatable)");
    send.add_option("--wait", options.waitSeconds, "seconds to wait for the outcome (default 300)");
    auto* batch = send.add_option("--batch", options.batch, "JSON Lines FILE, or - for standard input");
    batch->excludes("--to");
    send.add_flag("--no-wait", options.noWait, "spool and return at once; `mailhost flush` delivers later");
}

}  // namespace

int Main(int argc, char** argv)
{
    Options options;
    CLI::App app{"mailhost: drive the mail transport agent plug-in"};
    app.add_option("--plugin", options.plugin, "the plug-in to load (default: next to mailhost)");
    app.add_option("--log", options.logFile, "append log entries to FILE (default: standard error)");
    app.set_version_flag("--version", [&options] { return VersionText(options.plugin); });
    app.require_subcommand(1);

    auto* send = app.add_subcommand("send", "spool messages and wait for their outcome");
    AddSendOptions(*send, options.send);

    auto* configure = app.add_subcommand("configure", "open the configuration dialog");
    configure->add_option("--screenshot", options.screenshot, "render the page to FILE.png instead");

    auto* settings = app.add_subcommand("settings", "list | get NAME | set NAME [VALUE] | unset NAME");
    settings->require_subcommand(1);
    auto* list = settings->add_subcommand("list", "every setting with its kind and value");
    auto* get = settings->add_subcommand("get", "one setting's value");
    get->add_option("NAME", options.settingName)->required();
    auto* set = settings->add_subcommand("set", "store a value (Password: from standard input)");
    set->add_option("NAME", options.settingName)->required();
    set->add_option("VALUE", options.settingValue);
    auto* unset = settings->add_subcommand("unset", "remove a value; the default applies again");
    unset->add_option("NAME", options.settingName)->required();

    auto* queue = app.add_subcommand("queue", "list the waiting messages, or remove some");
    queue->add_flag("--json", options.queue.json, "the list as JSON, for scripts");
    auto* remove = queue->add_subcommand("remove", "drop waiting messages on purpose");
    remove->add_option("ID", options.queue.remove, "message id (repeatable)")->required();
    auto* flush = app.add_subcommand("flush", "deliver every queued message now and wait for the outcome");
    flush->add_option("--wait", options.queue.waitSeconds, "seconds to wait for the outcome (default 300)");

    auto* testMail = app.add_subcommand("test-mail", "send the test mail with the stored settings");
    testMail->add_option("--to", options.testMailTo, "recipient address")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitSuccess : kExitUsage;
    }

    if (*list)
        return ListSettings(std::cout, std::cerr);
    if (*get)
        return GetSetting(options.settingName, std::cout, std::cerr);
    if (*set)
        return SetSetting(options.settingName, options.settingValue, std::cerr);
    if (*unset)
        return UnsetSetting(options.settingName, std::cerr);

    std::unique_ptr<std::FILE, LogFileClose> logFile;
    if (!options.logFile.empty()) {
        logFile.reset(std::fopen(options.logFile.c_str(), "a"));
        if (!logFile) {
            std::cerr << "mailhost: the log file " << options.logFile << " cannot be opened for appending.\n";
            return kExitUsage;
        }
    }
    HostLog log(logFile ? logFile.get() : stderr);
    if (*send)
        return RunSend(options, log);
    if (*queue)
        return RunQueue(options, log, remove->parsed());
    if (*flush)
        return RunFlush(options, log);
    if (*testMail)
        return RunTestMail(options, log);
    return RunConfigure(options, log);
}

}  // namespace mailagent::host

int main(int argc, char** argv)
{
    return mailagent::host::Main(argc, argv);
}
