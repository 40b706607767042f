// mailhost: the reference host of the mail transport agent plug-in.
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "AgentSession.h"
#include "AttachmentCheck.h"
#include "BatchInput.h"
#include "CheckCommand.h"
#include "DkimCommand.h"
#include "CommandTable.h"
#include "DialoguePrinter.h"
#include "ExitStatus.h"
#include "FlushSignal.h"
#include "HeaderValues.h"
#include "HostLog.h"
#include "LoginCommand.h"
#include "QueueCommand.h"
#include "QueueRunner.h"
#include "SendCommand.h"
#include "SendmailCommand.h"
#include "SettingsCommand.h"
#include "SettingsStore.h"
#include "SettingsTable.h"
#include "VersionText.h"

namespace mailagent::host {
namespace {

// Used by both send and flush. The help texts of their --wait options spell out 300 by hand, so
// they must change along with this.
constexpr int kDefaultWaitSeconds = 300;
// The file name that stands for standard input.
constexpr const char* kStandardInput = "-";
// The fixed test message of the configuration dialog's test button.
constexpr const char* kTestMailSubject = "Test Mail";
constexpr const char* kTestMailBody =
    "This is a test mail. Now that you can read this you can be sure that you have correctly configured the "
    "SMTP mail server settings.";

// An empty string means that the option was not given. RunSend and OneMessage rely on that, so
// `--to ""` counts as no recipient at all.
struct SendOptions {
    std::string to, from, subject, body, bodyFile, batch;
    std::vector<std::string> cc, bcc, attachments;
    int waitSeconds = kDefaultWaitSeconds;
    bool noWait = false;
};

// Shared by two commands: `json` and `remove` belong to queue, `waitSeconds` to flush.
struct QueueOptions {
    bool json = false;
    std::vector<std::uint32_t> remove;
    int waitSeconds = kDefaultWaitSeconds;
};

struct Options {
    GlobalOptions globals;
    std::string settingName;
    std::optional<std::string> settingValue;
    std::string testMailTo;
    std::string screenshot;
    bool browser = false;
    SendOptions send;
    QueueOptions queue;
    DkimOptions dkim;
    DkimVerb dkimVerb = DkimVerb::Show;
};

struct LogFileClose {
    // unique_ptr does not call its deleter for null, so fclose needs no check here.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The printer of --verbose, or null.
DialoguePrinter* Dialogue(const Options& options)
{
    // One printer serves the whole process, so the one given to the session is the same one
    // KeepAbove attaches to the progress bar.
    static DialoguePrinter printer(stderr);
    return options.globals.verbose ? &printer : nullptr;
}

// Log entries and dialogue lines go above `progress` (null: no bar).
void KeepAbove(HostLog& log, const Options& options, ProgressLine* progress)
{
    // These pointers are kept beyond this call. Whoever passes a bar must call again with null
    // before the bar goes away.
    log.KeepAbove(progress);
    if (DialoguePrinter* printer = Dialogue(options))
        printer->KeepAbove(progress);
}

// An empty file is a success with empty contents: only the failure to open or a bad stream gives
// false.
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

// The single message of `send --to ...`; null with the reason on standard error.
std::unique_ptr<MessageSource> OneMessage(const SendOptions& options)
{
    QueuedMessage message;
    message.to = options.to;
    message.sender = options.from;
    message.subject = options.subject;
    message.cc = options.cc;
    message.bcc = options.bcc;
    message.attachments = options.attachments;
    // The body is still empty at this point, so its ordinary line ends cannot trip the check for
    // header values.
    if (const auto field = ValueWithControlByte(message)) {
        std::cerr << "mailhost: " << OptionName(*field)
                  << " holds a control byte (NUL, a line end or another); it cannot go into a mail header.\n";
        return nullptr;
    }
    if (IsNullSender(message.sender)) {
        std::cerr << "mailhost: --from " << kNullSender
                  << " is the null sender, which only a whole message can have (mailhost sendmail -f '<>'): a "
                     "composed message needs a From address.\n";
        return nullptr;
    }
    // Stops at the first attachment with a problem, so the user hears of one at a time.
    for (const auto& path : options.attachments) {
        if (const auto problem = AttachmentProblem(path)) {
            std::cerr << "mailhost: the attachment " << path << " " << *problem << "; nothing was sent.\n";
            return nullptr;
        }
    }
    // A file really named "-" can still be given as "./-".
    if (options.bodyFile == kStandardInput) {
        // The stream buffer iterators take every byte as it is, where formatted reading would skip
        // white space.
        message.body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            std::cerr << "mailhost: the body could not be read from standard input.\n";
            return nullptr;
        }
    } else if (!options.bodyFile.empty()) {
        if (!ReadWholeFile(options.bodyFile, message.body)) {
            std::cerr << "mailhost: the body file " << options.bodyFile << " cannot be read.\n";
            return nullptr;
        }
    } else {
        message.body = options.body;
    }
    return std::make_unique<SingleMessage>(std::move(message));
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
    // The message, or the batch's source, is checked before the plug-in is loaded.
    std::string error;
    std::unique_ptr<MessageSource> source = send.batch.empty() ? OneMessage(send) : BatchReader::Open(send.batch, error);
    if (!source) {
        if (!error.empty())
            std::cerr << "mailhost: " << error << ".\n";
        return send.batch.empty() ? kExitUsage : kExitFailed;
    }
    int status = kExitSuccess;
    FlushListener flushRequests;
    auto session = AgentSession::Start(options.globals.plugin, log, true, std::cerr, status, Dialogue(options));
    if (!session)
        return status;
    const FlushListener::Serving serving = flushRequests.Serve(session->Queue());
    std::optional<ProgressLine> progress;
    if (!send.batch.empty() && isatty(STDERR_FILENO))
        KeepAbove(log, options, &progress.emplace(stderr));
    const WaitOptions wait{std::chrono::seconds(send.waitSeconds), progress ? &*progress : nullptr,
                           options.globals.quiet};
    const int result =
        SendAndWait(session->Agent(), session->Queue(), *source, wait, send.noWait, std::cout, std::cerr);
    KeepAbove(log, options, nullptr);
    return result;
}

int RunQueue(const Options& options, HostLog& log, bool remove)
{
    int status = kExitSuccess;
    // Only read or changed: nothing is delivered from here.
    auto session = AgentSession::Start(options.globals.plugin, log, false, std::cerr, status);
    if (!session)
        return status;
    if (remove)
        return RemoveFromQueue(session->Queue(), options.queue.remove, std::cout, std::cerr);
    // The current time is passed in, so the listing works from a single moment.
    return ListQueue(session->Queue(), options.queue.json, std::time(nullptr), std::cout, std::cerr);
}

// Another process delivering from the queue would otherwise go on at its own
// pace while this one waits behind it.
void AskTheHolderToFlush(std::ostream& err)
{
    const std::optional<QueueHolderProcess> holder = FindQueueHolder(QueueFolder());
    if (holder && AskToFlush(*holder))
        err << "mailhost: the queue is held by process " << holder->pid << " (" << holder->command
            << "); it was asked to try every message now.\n";
}

int RunFlush(const Options& options, HostLog& log)
{
    if (options.queue.waitSeconds < 0) {
        std::cerr << "mailhost: --wait takes a number of seconds, 0 or more.\n";
        return kExitUsage;
    }
    int status = kExitSuccess;
    FlushListener flushRequests;
    auto session = AgentSession::Start(options.globals.plugin, log, true, std::cerr, status, Dialogue(options));
    if (!session)
        return status;
    const FlushListener::Serving serving = flushRequests.Serve(session->Queue());
    AskTheHolderToFlush(std::cerr);
    std::optional<ProgressLine> progress;
    if (isatty(STDERR_FILENO))
        KeepAbove(log, options, &progress.emplace(stderr));
    const WaitOptions wait{std::chrono::seconds(options.queue.waitSeconds), progress ? &*progress : nullptr,
                           options.globals.quiet};
    const int result = FlushAndWait(session->Queue(), wait, std::cout, std::cerr);
    KeepAbove(log, options, nullptr);
    return result;
}

// The stored settings, as the dialog's test button uses them; false with
// the reason on standard error.
bool ReadStoredSettings(MailSettings& values)
{
    SettingsProblem problem;
    const RegistryPtr store = OpenSettings(ARegistry::ReadOnly, problem);
    if (!store) {
        std::cerr << UnreadableStoreMessage(problem) << "\n";
        return false;
    }
    values = ReadMailSettings(*store);
    return true;
}

// The stored settings and an agent to try them with, uninitialised, as the
// test mail and the check both need; null with `status` set when either is
// not to be had.
std::unique_ptr<AgentSession> StartWithStoredSettings(const Options& options, HostLog& log, MailSettings& values,
                                                      int& status)
{
    // The store comes before the plug-in, so an unreadable store is reported without loading
    // anything. Start sets `status` itself when it is the one that fails.
    if (!ReadStoredSettings(values)) {
        status = kExitNotReady;
        return nullptr;
    }
    return AgentSession::Start(options.globals.plugin, log, false, std::cerr, status, Dialogue(options));
}

int RunTestMail(const Options& options, HostLog& log)
{
    MailSettings values;
    int status = kExitSuccess;
    const auto session = StartWithStoredSettings(options, log, values, status);
    if (!session)
        return status;
    std::string response;
    const int result =
        session->Agent().SendTestMail(values.serverName, values.serverPort, values.authType, values.userName,
                                      values.password, values.sender, options.testMailTo, kTestMailSubject,
                                      kTestMailBody, response);
    std::cout << response << "\n";
    ExplainLogin(session->Agent().TestMailPasswordNote(), values.serverName, std::cerr);
    // The test mail goes out either way; the user should not take that for
    // mail being on.
    if (!values.useMailer)
        std::cerr << "mailhost: note: \"Use Send Mailer\" is off, so send refuses until it is switched on:\n"
                     "    mailhost settings set \"Use Send Mailer\" true\n";
    if (result != 0) {
        std::cerr << "mailhost: the test mail was not accepted.\n";
        return kExitFailed;
    }
    return kExitSuccess;
}

// By MX there is no server to check, but what receivers look up for the
// sender's domain decides whether they take its mail.
void ReportReceiverRecordsOf(AgentSession& session, const MailSettings& values)
{
    SettingsProblem problem;
    const RegistryPtr store = OpenSettings(ARegistry::ReadOnly, problem);
    if (!store)
        return;
    auto* keys = static_cast<IDkimKeys*>(session.Agent().QueryService(kDkimService));
    if (keys == nullptr)
        return;
    ReportReceiverRecords(*keys, SenderDomain(ReadDkimSettings(*store), values.sender), std::cout);
    keys->Release();
}

int RunCheck(const Options& options, HostLog& log)
{
    MailSettings values;
    int status = kExitSuccess;
    const auto session = StartWithStoredSettings(options, log, values, status);
    if (!session)
        return status;
    ServerCheckResult result;
    const bool signedIn = ReportSignIn(session->Agent(), values, std::cout, std::cerr);
    const bool passed = session->Agent().CheckServer(values.serverName, values.serverPort, values.authType,
                                                     values.userName, values.password, result) == 0;
    const int checked = ReportCheck(result, passed, values, std::cout, std::cerr);
    if (result.byMailExchangers)
        ReportReceiverRecordsOf(*session, values);
    return checked == kExitSuccess && !signedIn ? kExitFailed : checked;
}

// The sign-in runs in the agent; no settings are read here.
template <typename Command>
int WithAgent(const Options& options, HostLog& log, Command command)
{
    int status = kExitSuccess;
    auto session = AgentSession::Start(options.globals.plugin, log, false, std::cerr, status);
    return session ? command(session->Agent()) : status;
}

int RunConfigure(const Options& options, HostLog& log)
{
    int status = kExitSuccess;
    auto session = AgentSession::Start(options.globals.plugin, log, false, std::cerr, status);
    if (!session)
        return status;
    // With --screenshot the page is only rendered to the file and the dialog is not opened.
    if (!options.screenshot.empty()) {
        if (session->Agent().RenderConfiguration(options.screenshot) != 0) {
            std::cerr << "mailhost: the configuration page could not be rendered to " << options.screenshot << ".\n";
            return kExitFailed;
        }
        return kExitSuccess;
    }
    return session->Agent().Configure() == 0 ? kExitSuccess : kExitFailed;
}

// The options are bound by reference, so `options` is filled only when the command line is parsed
// and must still exist then.
void AddSendOptions(CLI::App& send, SendOptions& options)
{
    send.add_option("--to", options.to, "recipient: \"Name <address>\" or a bare address");
    send.add_option("--from", options.from, "sender; default: the \"Send Mail From\" setting");
    send.add_option("--cc", options.cc, "Cc recipient (repeatable)");
    send.add_option("--bcc", options.bcc, "Bcc recipient (repeatable)");
    send.add_option("--subject", options.subject, "subject line");
    auto* body = send.add_option("--body", options.body, "plain-text body");
    auto* bodyFile = send.add_option("--body-file", options.bodyFile, "read the body from FILE, or - for standard input");
    // Naming both is a parse error, so OneMessage need not choose between two bodies.
    body->excludes(bodyFile);
    send.add_option("--attach", options.attachments, "attach FILE, a readable regular file (repeatable)");
    send.add_option("--wait", options.waitSeconds, "seconds to wait for the outcome (default 300)");
    auto* batch = send.add_option("--batch", options.batch, "JSON Lines FILE, or - for standard input");
    // This form looks up the option by name among those already added, so --to must be registered
    // before this line.
    batch->excludes("--to");
    send.add_flag("--no-wait", options.noWait, "spool and return at once; `mailhost flush` delivers later");
}

// The log sink of the commands that load the plug-in, opened on first use.
class LogOpener {
public:
    // Built before the command line is parsed. It keeps a reference and reads the options only in
    // Open, when their final values are there.
    explicit LogOpener(const GlobalOptions& globals) : globals_(globals) {}

    // Null, with the reason on standard error, when --log cannot be opened.
    HostLog* Open()
    {
        if (log_)
            return &*log_;
        std::FILE* sink = globals_.quiet ? nullptr : stderr;
        if (!globals_.logFile.empty()) {
            file_.reset(OpenLogFile(globals_.logFile));
            if (!file_) {
                std::cerr << "mailhost: the log file " << globals_.logFile
                          << " cannot be opened for appending: " << std::strerror(errno) << ".\n";
                return nullptr;
            }
            sink = file_.get();
        }
        return &log_.emplace(sink);
    }

private:
    const GlobalOptions& globals_;
    // Declared before `log_` so that it is destroyed after it: the log must not outlive the file
    // it writes to.
    std::unique_ptr<std::FILE, LogFileClose> file_;
    std::optional<HostLog> log_;
};

// Runs `command` with the log, or ends with a usage error without one.
template <typename Command>
CommandTable::Run WithLog(LogOpener& logs, const Options& options, Command command)
{
    // `logs` and `options` are captured by reference and must outlive the command table; `command`
    // is copied. The log is opened when the command runs, so a bad --log path matters only to
    // commands that use one.
    return [&logs, &options, command] {
        HostLog* log = logs.Open();
        return log == nullptr ? kExitUsage : command(options, *log);
    };
}

// The parser owns these subcommands. The pointers are null until AddSettingsCommand has run, and
// RunSettings dereferences them unchecked.
struct SettingsVerbs {
    CLI::App* list = nullptr;
    CLI::App* get = nullptr;
    CLI::App* set = nullptr;
    CLI::App* unset = nullptr;
};

int RunSettings(const Options& options, const SettingsVerbs& verbs)
{
    // A CLI::App used as a condition tells whether that subcommand was parsed; it is no null check
    // of the pointer.
    if (*verbs.list)
        return ListSettings(std::cout, std::cerr);
    if (*verbs.get)
        return GetSetting(options.settingName, std::cout, std::cerr);
    if (*verbs.set)
        return SetSetting(options.settingName, options.settingValue, std::cerr);
    if (*verbs.unset)
        return UnsetSetting(options.settingName, std::cerr);
    std::cerr << "mailhost: settings needs one of list, get, set, unset; see mailhost help settings.\n";
    return kExitUsage;
}

// The settings never load the plug-in, so they open no log.
void AddSettingsCommand(CommandTable& table, Options& options, SettingsVerbs& verbs)
{
    // `verbs` is captured by reference because its pointers are assigned only below, after this
    // callback has been created.
    auto& settings = table.Add("settings", "list | get NAME | set NAME [VALUE] | unset NAME",
                               [&options, &verbs] { return RunSettings(options, verbs); });
    verbs.list = settings.add_subcommand("list", "every setting with its kind and value");
    verbs.get = settings.add_subcommand("get", "one setting's value");
    // get, set and unset all write the same `settingName`; which verb was parsed decides what is
    // done with it.
    verbs.get->add_option("NAME", options.settingName)->required();
    verbs.set = settings.add_subcommand("set", "store a value (Password: from standard input)");
    verbs.set->add_option("NAME", options.settingName)->required();
    // Not required here, because Password has to come without a VALUE. SetSetting complains when
    // another setting lacks one.
    verbs.set->add_option("VALUE", options.settingValue);
    verbs.unset = settings.add_subcommand("unset", "remove a value; the default applies again");
    verbs.unset->add_option("NAME", options.settingName)->required();
}

// The agent's key service, released when done; without one the plug-in
// cannot sign.
int RunDkim(const Options& options, HostLog& log, DkimVerb verb)
{
    int status = kExitSuccess;
    const auto session = AgentSession::Start(options.globals.plugin, log, false, std::cerr, status);
    if (!session)
        return status;
    auto* keys = static_cast<IDkimKeys*>(session->Agent().QueryService(kDkimService));
    if (keys == nullptr) {
        std::cerr << "mailhost: this plug-in does not sign mail (it offers no DKIM keys).\n";
        return kExitNotReady;
    }
    const int result = RunDkimVerb(*keys, verb, options.dkim, std::cout, std::cerr);
    keys->Release();
    return result;
}

void AddDkimCommand(CommandTable& table, LogOpener& logs, Options& options)
{
    auto& dkim = table.Add("dkim", "make the DKIM signing key, show or check the DNS record it needs",
                           WithLog(logs, options, [](const Options& given, HostLog& log) {
                               return RunDkim(given, log, given.dkimVerb);
                           }));
    CLI::App* made = dkim.add_subcommand("new", "make a key, store it sealed, print its record");
    made->add_option("--selector", options.dkim.selector, "the selector (default: the stored one, or mailagent)");
    made->add_flag("--ed25519", options.dkim.ed25519, "an Ed25519 key, kept as the second key");
    made->add_flag("--replace", options.dkim.replace, "replace a stored key");
    made->callback([&options] { options.dkimVerb = DkimVerb::New; });
    dkim.add_subcommand("show", "print the record to publish for each key")->callback([&options] {
        options.dkimVerb = DkimVerb::Show;
    });
    dkim.add_subcommand("check", "look the records up in DNS and compare them with the keys")->callback([&options] {
        options.dkimVerb = DkimVerb::Check;
    });
    dkim.require_subcommand(1);
}

// `mailhost [GLOBAL OPTIONS] sendmail ARGS...`, or mailhost called as
// `sendmail`. A sendmail's arguments are no CLI11 arguments ("--" and -oi
// among them), so they never reach the command table's parser.
std::optional<int> RunAsSendmail(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the last part of the path counts, so a link named sendmail in any folder works. No
    // global options are looked for in this form, so the paths stay empty.
    if (std::filesystem::path(argv[0]).filename() == "sendmail")
        return RunSendmail(args, {}, std::cin, std::cerr);
    const std::optional<std::size_t> position = CommandPosition(args);
    if (!position || args[*position] != "sendmail")
        return std::nullopt;
    HostPaths paths;
    // Walks just the global options in front of the command. What follows "sendmail" is handed on
    // untouched.
    for (std::size_t i = 0; i < *position; ++i) {
        // Both spellings are handled. In "--log=x" the "=" is at 5, so the name is "--log" and the
        // value starts at 6. In "--log x" the name is the whole argument, so the value is the next
        // one and the loop steps over it.
        const std::string name = args[i].substr(0, args[i].find('='));
        std::string* value = name == "--plugin" ? &paths.plugin : name == "--log" ? &paths.log : nullptr;
        if (value == nullptr)
            continue;  // --quiet: a sendmail prints nothing on success anyway
        *value = name.size() < args[i].size() ? args[i].substr(name.size() + 1) : args[++i];
    }
    return RunSendmail({args.begin() + static_cast<std::ptrdiff_t>(*position) + 1, args.end()}, paths, std::cin,
                       std::cerr);
}

}  // namespace

int Main(int argc, char** argv)
{
    // Every command may hold the password, a token or a DKIM key: the agent
    // reads them from the store at Init, settings reads and writes them. No
    // core file and no other process of the user may read them from memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (argc > 0)
        if (const std::optional<int> status = RunAsSendmail(argc, argv))
            return *status;

    Options options;
    CLI::App app{"mailhost: drive the mail transport agent plug-in"};
    CommandTable table(app, options.globals);
    app.set_version_flag("--version", [&options] { return VersionText(options.globals.plugin); });
    LogOpener logs(options.globals);

    auto& send = table.Add("send", "spool messages and wait for their outcome", WithLog(logs, options, RunSend));
    AddSendOptions(send, options.send);

    auto& testMail = table.Add("test-mail", "send the dialog's test mail with the stored settings, print the answer",
                               WithLog(logs, options, RunTestMail));
    testMail.add_option("--to", options.testMailTo, "recipient address")->required();

    table.Add("check", "connect, EHLO, STARTTLS and AUTH with the stored settings; report, send no mail",
              WithLog(logs, options, RunCheck));

    auto& login = table.Add("login", "sign in to the OAuth 2.0 provider and store the tokens",
                            WithLog(logs, options, [](const Options& given, HostLog& log) {
                                MailSettings values;
                                if (!ReadStoredSettings(values))
                                    return kExitNotReady;
                                return WithAgent(given, log, [&given, &values](IMailTransportAgent& agent) {
                                    return RunSignIn(agent, given.browser, values.authType, std::cout, std::cerr);
                                });
                            }));
    login.add_flag("--browser", options.browser, "sign in in a browser even where a device code would do");
    table.Add("logout", "forget the stored OAuth 2.0 tokens",
              WithLog(logs, options, [](const Options& given, HostLog& log) {
                  return WithAgent(given, log,
                                   [](IMailTransportAgent& agent) { return RunSignOut(agent, std::cout, std::cerr); });
              }));
    AddDkimCommand(table, logs, options);

    auto& configure =
        table.Add("configure", "open the configuration dialog", WithLog(logs, options, RunConfigure));
    configure.add_option("--screenshot", options.screenshot, "render the page to FILE.png instead");

    CLI::App* remove = nullptr;
    auto& queue = table.Add("queue", "list the waiting messages, or remove some",
                            WithLog(logs, options, [&remove](const Options& given, HostLog& log) {
                                return RunQueue(given, log, remove->parsed());
                            }));
    queue.add_flag("--json", options.queue.json, "the list as JSON, for scripts");
    remove = queue.add_subcommand("remove", "drop waiting messages on purpose");
    remove->add_option("ID", options.queue.remove, "message id (repeatable)")->required();
    auto& flush = table.Add("flush", "deliver every queued message now and wait for the outcome",
                            WithLog(logs, options, RunFlush));
    flush.add_option("--wait", options.queue.waitSeconds, "seconds to wait for the outcome (default 300)");

    // Listed for the usage and `help`; RunAsSendmail has taken every call.
    table.Add("sendmail", "queue a whole message from standard input, as a sendmail does",
              [] { return kExitUsage; });

    SettingsVerbs verbs;
    AddSettingsCommand(table, options, verbs);

    return table.Dispatch(argc, argv, std::cout, std::cerr);
}

}  // namespace mailagent::host

int main(int argc, char** argv)
{
    return mailagent::host::Main(argc, argv);
}
