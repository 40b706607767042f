#include "SendmailCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <thread>
#include <string_view>

#include "AgentSession.h"
#include "HostLog.h"
#include "MailSettings.h"
#include "MessageHeader.h"
#include "QueueRunner.h"
#include "SendmailInput.h"
#include "SendmailRecipients.h"
#include "SettingsStore.h"

namespace mailagent::host {

namespace {

constexpr const char* kUsage =
    "usage: mailhost sendmail [-t] [-i|-oi] [-f SENDER] [-F NAME] [-N never|success,failure,delay] [-R full|hdrs]"
    " [-V ENVID] [RECIPIENT...] < message";
constexpr const char* kRunnerLogName = "/sendmail.log";
// The agent's mailer takes at most this many recipients; more would be left
// out at delivery, so they are refused here.
constexpr std::size_t kMaxRecipients = 100;
// How long a busy queue is tried again before the caller is told to retry.
constexpr std::chrono::seconds kBusyQueueLimit{30};
constexpr std::chrono::milliseconds kFirstBusyPause{100};
constexpr std::chrono::milliseconds kLongestBusyPause{2000};

// Options that tune only a sendmail's own delivery, taken and ignored.
constexpr std::string_view kIgnoredFlags = "vmnUGx";
// The same, with a value, attached or in the next argument.
constexpr std::string_view kIgnoredWithValue = "BXLhOAdp";

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Owns a descriptor for the length of a run.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    bool Valid() const { return fd_ >= 0; }
    int Get() const { return fd_; }

private:
    int fd_;
};

// "Maximum Message Size" as the agent will read it; a store that cannot be
// read now is reported by the spool, which reads it again.
std::int64_t MaxMessageSize()
{
    SettingsProblem problem;
    const RegistryPtr store = OpenSettings(ARegistry::ReadOnly, problem);
    return store ? ReadMailSettings(*store).maxMessageSize : kDefaultMaxMessageSize;
}

bool HasControlByte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Takes the value of the option at `letter` in args[index]: the rest of the
// argument, else the next one.
bool TakeValue(const std::vector<std::string>& args, std::size_t& index, std::size_t letter,
               std::string& value)
{
    if (letter + 1 < args[index].size()) {
        value = args[index].substr(letter + 1);
        return true;
    }
    if (index + 1 >= args.size())
        return false;
    value = args[++index];
    return true;
}

// As Postfix's sendmail, "-f '<>'" and an empty "-f ''" give the null sender
// of bounces and automatic replies.
std::string EnvelopeSenderOption(const std::string& value)
{
    return value.empty() || IsNullSender(value) ? std::string(kNullSender) : value;
}

// One argument of letters after '-'; false with `error` set.
bool ParseOptionCluster(const std::vector<std::string>& args, std::size_t& index, SendmailOptions& options,
                        std::string& error)
{
    const std::string& arg = args[index];
    for (std::size_t at = 1; at < arg.size(); ++at) {
        const char letter = arg[at];
        std::string value;
        const auto needValue = [&]() {
            if (TakeValue(args, index, at, value))
                return true;
            error = std::string("option -") + letter + " needs a value";
            return false;
        };
        switch (letter) {
        case 't':
            options.recipientsFromHeader = true;
            continue;
        case 'i':
            options.dotEndsMessage = false;
            continue;
        case 'o':
            // "-oi" is -i; every other -o option tunes a sendmail's own queue.
            if (arg.compare(at, std::string::npos, "oi") == 0)
                options.dotEndsMessage = false;
            return true;
        case 'b':
            if (arg.compare(at, std::string::npos, "bm") == 0)
                return true;
            error = "mode -" + arg.substr(at) + " is not offered; only a message on standard input (-bm) is";
            return false;
        case 'f':
        case 'r':
            if (!needValue())
                return false;
            options.sender = EnvelopeSenderOption(value);
            return true;
        case 'F':
            if (!needValue())
                return false;
            options.fullName = value;
            return true;
        case 'N':
            return needValue() && TakeNotifyOption(value, options.notices, error);
        case 'R':
            return needValue() && TakeReturnOption(value, options.notices, error);
        case 'V':
            return needValue() && TakeEnvelopeIdOption(value, options.notices, error);
        default:
            break;
        }
        if (kIgnoredFlags.find(letter) != std::string_view::npos)
            continue;
        if (kIgnoredWithValue.find(letter) != std::string_view::npos)
            return needValue();
        error = std::string("unknown option -") + letter;
        return false;
    }
    return true;
}

bool IsAtext(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-/=?^_`{|}~ ").find(c) != std::string_view::npos;
}

// "Name <address>", the name quoted when it holds anything but words, for
// the agent to write as the From field.
std::string SenderValue(const std::string& fullName, const std::string& address)
{
    if (std::all_of(fullName.begin(), fullName.end(), IsAtext))
        return fullName + " <" + address + ">";
    std::string quoted = "\"";
    for (const char c : fullName) {
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\" <" + address + ">";
}

// The recipients of the arguments (checked already) and, with -t, of the
// header; empty with `error` when a header address cannot go.
std::vector<std::string> Recipients(const SendmailOptions& options, const MessageHeader& header, std::string& error)
{
    std::vector<std::string> all;
    for (const std::string& address : options.recipients)
        if (std::find(all.begin(), all.end(), address) == all.end())
            all.push_back(address);
    if (options.recipientsFromHeader)
        for (const std::string& value : RecipientFieldValues(header))
            if (!AddEnvelopeAddresses(value, all, error))
                return {};
    return all;
}

std::string PrintableSubject(const MessageHeader& header)
{
    const std::vector<std::string> subjects = header.Values("Subject");
    if (subjects.empty())
        return {};
    std::string subject;
    for (const char c : subjects.front())
        subject.push_back(HasControlByte(std::string_view(&c, 1)) ? ' ' : c);
    const std::size_t start = subject.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : subject.substr(start);
}

// `path` as one word for a shell, so that the fix can be pasted as it is.
std::string ShellWord(const std::string& path)
{
    std::string quoted = "'";
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Why an existing queue folder may not be used: empty when it is the user's
// own real folder that nobody else may change. Such a folder is never made
// private here: others may already have put files in it.
std::string FolderRefusal(const std::string& folder)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return folder + " cannot be examined: " + std::strerror(errno);
    const std::string notPrivate = "the queue folder " + folder + " is not private to you: ";
    if (S_ISLNK(info.st_mode))
        return notPrivate + "it is a symbolic link; name the real folder in XDG_STATE_HOME";
    if (!S_ISDIR(info.st_mode))
        return folder + " is not a folder; move it aside";
    if (info.st_uid != ::geteuid())
        return notPrivate + "it belongs to user id " + std::to_string(info.st_uid) + "; remove it (rm -r -- " +
               ShellWord(folder) + ")";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return notPrivate + "other users may change it; take their access away (chmod go-w -- " +
               ShellWord(folder) + ")";
    return {};
}

// Makes every missing folder of `path` 0700, whatever the umask: a parent
// made 0775 would be refused as not private by the agent and the XDG Base
// Directory specification asks for 0700. Existing ones are left as they are.
bool MakeMissingFolders(const std::string& path, int& cause)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        const bool made = ::mkdir(part.c_str(), 0700) == 0;
        if (made && ::chmod(part.c_str(), 0700) != 0) {
            cause = errno;
            return false;
        }
        if (!made && errno != EEXIST) {
            cause = errno;
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

// The queue folder, made 0700 at every level when missing: EX_OK, or the
// status to end with and `error` saying why. The log and the runner's lock
// go in it before the agent judges it, so it is judged here first.
int PreparePrivateFolder(const std::string& folder, std::string& error)
{
    int cause = 0;
    struct stat info {};
    if (!MakeMissingFolders(folder, cause) && ::lstat(folder.c_str(), &info) != 0) {
        error = "the queue folder cannot be made: " + folder + ": " + std::strerror(cause);
        // A full or read-only disk may take it later; anything else needs the user.
        return cause == ENOSPC || cause == EDQUOT || cause == EROFS || cause == EIO ? EX_TEMPFAIL : EX_CONFIG;
    }
    error = FolderRefusal(folder);
    return error.empty() ? EX_OK : EX_CONFIG;
}

// A settings store another process holds will be free again; any other
// fault lasts until the user mends it.
int StatusForUnreadable(const SettingsProblem& problem)
{
    return problem.fault == StoreFault::Busy ? EX_TEMPFAIL : EX_CONFIG;
}

constexpr const char* kSetSenderAdvice = "    mailhost settings set \"Send Mail From\" ADDRESS\n";

// The sender of a message without a From field, which the agent writes into
// the one it adds: the -F name with the address, or the address alone; with
// the null sender the agent takes "Send Mail From" for that field while the
// envelope stays null. EX_OK or the status to end with.
int SenderForMissingFrom(const SendmailOptions& options, std::string& sender, std::ostream& err)
{
    const bool nullSender = IsNullSender(options.sender);
    std::string address = nullSender ? std::string() : options.sender;
    if (address.empty()) {
        SettingsProblem problem;
        const RegistryPtr store = OpenSettings(ARegistry::ReadOnly, problem);
        if (!store) {
            err << UnreadableStoreMessage(problem) << "\n";
            return StatusForUnreadable(problem);
        }
        address = ReadMailSettings(*store).sender;
    }
    if (address.empty() || HasControlByte(address) || IsNullSender(address)) {
        if (nullSender)
            err << "mailhost sendmail: the message has no From field; with the null sender (-f '<>') it gets "
                   "one from \"Send Mail From\", which names no address. Give the message a From field, or set\n"
                << kSetSenderAdvice;
        else
            err << "mailhost sendmail: the message has no From field and no sender is known; set one with\n"
                << kSetSenderAdvice << "or give -f ADDRESS.\n";
        return EX_CONFIG;
    }
    if (nullSender) {
        if (!options.fullName.empty()) {
            err << "mailhost sendmail: -F names the From field made from the -f address; with the null sender "
                   "(-f '<>') that field comes from \"Send Mail From\", so give the message its own From field.\n"
                << kUsage << "\n";
            return EX_USAGE;
        }
        sender = options.sender;
        return EX_OK;
    }
    if (options.fullName.empty()) {
        sender = address;
        return EX_OK;
    }
    // The agent reads the address between the first angle brackets.
    if (options.fullName.find_first_of("<>") != std::string::npos) {
        err << "mailhost sendmail: -F takes no angle brackets.\n" << kUsage << "\n";
        return EX_USAGE;
    }
    const std::vector<std::string> addresses = ReadAddressList(address).addresses;
    if (addresses.size() != 1) {
        err << "mailhost sendmail: the sender " << address << " is not one address.\n";
        return EX_CONFIG;
    }
    sender = SenderValue(options.fullName, addresses.front());
    return EX_OK;
}

// One session that spools `record`: EX_OK, or the status to end with. A
// store that cannot take it now is EX_TEMPFAIL with `passing` saying why,
// told to no one yet.
int SpoolOnce(const HostPaths& paths, const QueuedMessage& record, const NoticeRequest& notices, int messageFd,
              const std::string& folder, std::FILE* logFile, std::string& passing, std::ostream& err)
{
    const DeliveryHold spoolOnly(folder);
    HostLog log(logFile);
    int status = 0;
    auto session = AgentSession::Start(paths.plugin, log, false, err, status);
    if (!session)
        return EX_CONFIG;  // no plug-in, or one without a queue
    IMailTransportAgent& agent = session->Agent();
    if (agent.Init() != 0) {
        SettingsProblem settings;
        if (!OpenSettings(ARegistry::ReadOnly, settings)) {
            if (StatusForUnreadable(settings) == EX_TEMPFAIL) {
                passing = UnreadableStoreMessage(settings);
                return EX_TEMPFAIL;
            }
            err << UnreadableStoreMessage(settings) << "\n";
            return EX_CONFIG;
        }
        std::string problem;
        const QueueFault fault = QueueFaultOf(session->Queue(), problem);
        // Only a fault that passes is worth the caller's retry; a damaged or
        // foreign queue stays so until the user moves it aside.
        if (fault != QueueFault::None && !QueueFaultPasses(fault)) {
            err << "mailhost sendmail: " << problem << ".\n";
            return EX_CONFIG;
        }
        if (fault != QueueFault::None)
            passing = "mailhost sendmail: " + problem + ".";
        return EX_TEMPFAIL;
    }
    if (agent.IsReady() != 0) {
        err << MailOffMessage() << "\n";
        return EX_CONFIG;
    }
    // Checked as the agent checks it when the options were read.
    if (agent.SetNoticeRequest(notices) != 0) {
        err << "mailhost sendmail: the agent refused the DSN options (-N, -R, -V).\n" << kUsage << "\n";
        return EX_USAGE;
    }
    std::uint32_t id = 0;
    SpoolVerdict verdict;
    if (agent.SpoolFile(record, messageFd, id, verdict) == 0)
        return EX_OK;
    if (!SpoolRefusalLasts(verdict.refusal))
        return EX_TEMPFAIL;
    err << "mailhost sendmail: the message cannot be accepted: " << verdict.reason << ".\n";
    return EX_DATAERR;
}

// Many sendmails at once on a loaded machine can find the queue file locked
// past the agent's limit; a caller such as cron does not try again, so this
// does, for a bounded time, before it answers "try again later".
int SpoolWhileTheQueueIsBusy(const HostPaths& paths, const QueuedMessage& record, const NoticeRequest& notices,
                             int messageFd, const std::string& folder, std::FILE* logFile, std::ostream& err)
{
    const auto deadline = std::chrono::steady_clock::now() + kBusyQueueLimit;
    auto pause = kFirstBusyPause;
    for (;;) {
        std::string passing;
        const int status = SpoolOnce(paths, record, notices, messageFd, folder, logFile, passing, err);
        if (status != EX_TEMPFAIL)
            return status;
        if (std::chrono::steady_clock::now() + pause >= deadline) {
            if (!passing.empty())
                err << passing << "\n";
            return status;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestBusyPause);
    }
}

}  // namespace

std::optional<SendmailOptions> ParseSendmailArguments(const std::vector<std::string>& args, std::string& error)
{
    SendmailOptions options;
    bool optionsEnded = false;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string& arg = args[index];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            options.recipients.push_back(arg);
        } else if (arg.starts_with("--")) {
            error = "unknown option " + arg;
            return std::nullopt;
        } else if (!ParseOptionCluster(args, index, options, error)) {
            return std::nullopt;
        }
    }
    if (HasControlByte(options.sender) || HasControlByte(options.fullName)) {
        error = "-f and -F take no control characters";
        return std::nullopt;
    }
    // Queued, a sender with no address in it could never go, and one with
    // more than an address would add to the MAIL command.
    if (!options.sender.empty() && !IsNullSender(options.sender)) {
        error = SenderRefusal(options.sender);
        if (!error.empty())
            return std::nullopt;
    }
    std::vector<std::string> recipients;
    for (const std::string& recipient : options.recipients) {
        if (HasControlByte(recipient)) {
            error = "a recipient holds a control character";
            return std::nullopt;
        }
        if (!AddEnvelopeAddresses(recipient, recipients, error))
            return std::nullopt;
    }
    options.recipients = std::move(recipients);
    if (!options.recipientsFromHeader && options.recipients.empty()) {
        error = "no recipient given; name one, or take them from the message with -t";
        return std::nullopt;
    }
    return options;
}

int RunSendmail(const std::vector<std::string>& args, const HostPaths& paths, std::istream& in, std::ostream& err)
{
    std::string error;
    const std::optional<SendmailOptions> options = ParseSendmailArguments(args, error);
    if (!options) {
        err << "mailhost sendmail: " << error << ".\n" << kUsage << "\n";
        return EX_USAGE;
    }
    const std::string folder = QueueFolder();
    if (folder.empty()) {
        err << "mailhost sendmail: no queue folder: neither XDG_STATE_HOME nor HOME is set.\n";
        return EX_CONFIG;
    }
    if (const int status = PreparePrivateFolder(folder, error); status != EX_OK) {
        err << "mailhost sendmail: " << error << ".\n";
        return status;
    }
    const FileDescriptor messageFile(OpenMessageFile(folder));
    if (!messageFile.Valid()) {
        err << "mailhost sendmail: no file for the message can be made in " << folder << ": " << std::strerror(errno)
            << ".\n";
        return EX_TEMPFAIL;
    }
    const std::int64_t limit = MaxMessageSize();
    const SendmailInput input = StreamSendmailMessage(in, options->dotEndsMessage, limit, messageFile.Get());
    if (input.fault == InputFault::NotWritten) {
        err << "mailhost sendmail: " << DescribeInputFault(input, limit) << " (" << std::strerror(input.writeError)
            << "); try again later.\n";
        return EX_TEMPFAIL;
    }
    if (input.fault != InputFault::None) {
        err << "mailhost sendmail: the message cannot be accepted: " << DescribeInputFault(input, limit) << ".\n";
        return EX_DATAERR;
    }
    const MessageHeader header = ReadMessageHeader(input.header);
    if (!header.error.empty()) {
        err << "mailhost sendmail: the message cannot be accepted: " << header.error << ".\n";
        return EX_DATAERR;
    }
    const std::vector<std::string> recipients = Recipients(*options, header, error);
    if (!error.empty()) {
        err << "mailhost sendmail: the message cannot be accepted: " << error << ".\n";
        return EX_DATAERR;
    }
    if (recipients.empty()) {
        err << "mailhost sendmail: the message cannot be accepted: no recipient in its To, Cc or Bcc fields.\n";
        return EX_DATAERR;
    }
    if (recipients.size() > kMaxRecipients) {
        err << "mailhost sendmail: the message cannot be accepted: " << recipients.size()
            << " recipients, at most " << kMaxRecipients << " are taken.\n";
        return EX_DATAERR;
    }
    std::string sender = options->sender;
    if (!header.Has("From"))
        if (const int status = SenderForMissingFrom(*options, sender, err); status != EX_OK)
            return status;

    const std::string logPath = paths.log.empty() ? folder + kRunnerLogName : paths.log;
    std::unique_ptr<std::FILE, FileClose> logFile(OpenLogFile(logPath));
    if (!logFile) {
        err << "mailhost sendmail: the log file " << logPath << " cannot be opened for appending: "
            << std::strerror(errno) << ".\n";
        return EX_TEMPFAIL;
    }

    QueuedMessage record;
    record.to = recipients.front();
    record.cc.assign(recipients.begin() + 1, recipients.end());
    record.sender = sender;
    record.subject = PrintableSubject(header);
    const int queued =
        SpoolWhileTheQueueIsBusy(paths, record, options->notices, messageFile.Get(), folder, logFile.get(), err);
    if (queued != EX_OK) {
        if (queued == EX_TEMPFAIL)
            err << "mailhost sendmail: the message could not be queued now (see " << logPath
                << "); try again later.\n";
        return queued;
    }
    std::fflush(logFile.get());

    RunnerCommand runner;
    std::error_code failure;
    runner.program = std::filesystem::read_symlink("/proc/self/exe", failure).string();
    if (!paths.plugin.empty())
        runner.flush.insert(runner.flush.end(), {"--plugin", paths.plugin});
    if (!paths.log.empty())
        runner.flush.insert(runner.flush.end(), {"--log", paths.log});
    runner.flush.push_back("flush");
    runner.output = logPath;
    if (failure || !RequestQueueRun(folder, runner, error))
        err << "mailhost sendmail: the message is queued, but the queue runner did not start (" << error
            << "); `mailhost flush` delivers it.\n";
    return EX_OK;
}

}  // namespace mailagent::host
