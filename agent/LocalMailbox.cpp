// Locking as mail readers do it, both kinds: a reader that honours only the
// dotlock (mutt's default with a writable spool) and one that honours only
// fcntl (dovecot, procmail's LOCKFILE-less mode) are each kept out. A spool
// folder where this process may not create the dotlock leaves fcntl alone,
// as MDAs without the mail group do.
#include "LocalMailbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "MessageId.h"

namespace mailagent {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kDotLockSuffix = ".lock";
constexpr std::string_view kFromLinePrefix = "From MAILER-DAEMON ";
constexpr mode_t kMailboxMode = 0600;
constexpr mode_t kDotLockMode = 0600;
// getpwnam_r's buffer; sysconf gives no bound on some systems.
constexpr std::size_t kPasswdBufferBytes = 16384;
// Linux's LOGIN_NAME_MAX less its NUL.
constexpr std::size_t kMaxUserNameBytes = 255;
constexpr std::string_view kLocalHostNames[] = {"localhost", "localhost.localdomain"};

struct LocalUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Closes a descriptor when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

MailboxDelivery Outcome(MailboxResult result, std::string reason)
{
    return {result, std::move(reason)};
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// A name that cannot step out of the spool folder or hide in it.
bool IsSafeUserName(std::string_view user)
{
    return !user.empty() && user.size() <= kMaxUserNameBytes && user.front() != '.' && user.front() != '-' &&
           std::all_of(user.begin(), user.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b > 0x20 && b < 0x7f && c != '/';
           });
}

std::optional<LocalUser> LookUpUser(const std::string& user)
{
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(kPasswdBufferBytes, '\0');
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return LocalUser{entry.pw_uid, entry.pw_gid};
}

std::string MailboxPathFor(const std::string& user, const LocalUser& owner, const MailboxPlace& place)
{
    if (owner.uid == ::geteuid() && place.mailVariable.starts_with('/')) return place.mailVariable;
    return place.folder + "/" + user;
}

// Sleeps the pause, or what is left of it before the deadline; false when
// the deadline has passed.
bool PauseBefore(SteadyClock::time_point deadline, std::chrono::milliseconds pause)
{
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - now));
    return true;
}

// USER.lock, created exclusively and removed when this goes, only when it
// is still the file this process made.
class DotLock {
public:
    enum class State { Held, NotPermitted, TimedOut, Failed };

    DotLock(std::string path, const MailboxLockLimits& limits, SteadyClock::time_point deadline)
        : path_(std::move(path))
    {
        state_ = Take(limits, deadline);
    }
    ~DotLock()
    {
        struct stat now {};
        if (state_ == State::Held && ::lstat(path_.c_str(), &now) == 0 && now.st_ino == made_.st_ino &&
            now.st_dev == made_.st_dev) {
            ::unlink(path_.c_str());
        }
    }
    DotLock(const DotLock&) = delete;
    DotLock& operator=(const DotLock&) = delete;

    State GetState() const { return state_; }
    int Error() const { return error_; }

private:
    State Take(const MailboxLockLimits& limits, SteadyClock::time_point deadline)
    {
        for (;;) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDotLockMode);
            if (fd >= 0) {
                const std::string pid = std::to_string(::getpid()) + "\n";
                // The pid is for a person looking; a lock without it locks as well.
                [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
                const bool known = ::fstat(fd, &made_) == 0;
                error_ = errno;
                ::close(fd);
                if (known) return State::Held;
                ::unlink(path_.c_str());
                return State::Failed;
            }
            error_ = errno;
            if (error_ == EACCES || error_ == EPERM || error_ == EROFS) return State::NotPermitted;
            if (error_ != EEXIST) return State::Failed;
            // Gone or stale: taken again at once, still within the deadline.
            if (RemovedStale(limits.staleAfter) && SteadyClock::now() < deadline) continue;
            if (!PauseBefore(deadline, limits.retryPause)) return State::TimedOut;
        }
    }

    // A lock older than the limit is removed, unless another process
    // replaced it between the look and the removal.
    bool RemovedStale(std::chrono::seconds staleAfter) const
    {
        struct stat first {};
        if (::lstat(path_.c_str(), &first) != 0) return errno == ENOENT;
        const std::time_t age = std::time(nullptr) - first.st_mtime;
        if (age < staleAfter.count()) return false;
        struct stat again {};
        if (::lstat(path_.c_str(), &again) != 0 || again.st_ino != first.st_ino ||
            again.st_mtime != first.st_mtime) {
            return false;
        }
        return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    }

    std::string path_;
    State state_ = State::Failed;
    struct stat made_ {};
    int error_ = 0;
};

// Opens the mailbox for appending (and reading its end) without following a link and without
// waiting on a FIFO, creating it for `owner` when it is missing.
MailboxDelivery OpenMailbox(const std::string& path, const LocalUser& owner, int& fd)
{
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd = ::open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        if (::geteuid() != 0 && ::geteuid() != owner.uid) {
            return Outcome(MailboxResult::NoPermission, path + " is missing and may only be made by its user");
        }
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kMailboxMode);
        if (fd >= 0 && ::geteuid() != owner.uid && ::fchown(fd, owner.uid, static_cast<gid_t>(-1)) != 0) {
            const int error = errno;
            ::unlink(path.c_str());
            return Outcome(MailboxResult::NoPermission, path + ": cannot give it to its user: " + ErrorText(error));
        }
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return Outcome(MailboxResult::NoPermission, path + " is a symbolic link");
        // ENXIO: a FIFO nobody reads; EISDIR: a folder.
        if (error == EACCES || error == EPERM || error == EROFS || error == ENXIO || error == EISDIR) {
            return Outcome(MailboxResult::NoPermission, path + ": " + ErrorText(error));
        }
        return Outcome(MailboxResult::WriteFailed, path + ": " + ErrorText(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Outcome(MailboxResult::WriteFailed, path + ": " + ErrorText(errno));
    if (!S_ISREG(status.st_mode)) return Outcome(MailboxResult::NoPermission, path + " is not a regular file");
    if (status.st_nlink != 1) return Outcome(MailboxResult::NoPermission, path + " has more than one link");
    if (status.st_uid != owner.uid) {
        return Outcome(MailboxResult::NoPermission, path + " belongs to another user");
    }
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        return Outcome(MailboxResult::WriteFailed, path + ": " + ErrorText(errno));
    }
    return Outcome(MailboxResult::Delivered, {});
}

// The whole file's write lock, tried until the deadline: F_SETLKW has no
// time limit of its own.
bool LockFile(int fd, const MailboxLockLimits& limits, SteadyClock::time_point deadline)
{
    for (;;) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
        if (!PauseBefore(deadline, limits.retryPause)) return false;
    }
}

std::string FromLine(std::int64_t now)
{
    const auto seconds = static_cast<std::time_t>(now);
    std::tm local{};
    char date[64] = "Thu Jan  1 00:00:00 1970";
    if (::localtime_r(&seconds, &local) != nullptr) {
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
    }
    return std::string(kFromLinePrefix) + date + "\n";
}

// mboxrd: a line of any number of '>' and then "From " gets one more '>',
// so a reader takes exactly one away.
bool NeedsQuoting(std::string_view line)
{
    const std::size_t marks = line.find_first_not_of('>');
    return marks != std::string_view::npos && line.substr(marks).starts_with("From ");
}

// The entry as it is appended: the From line, the message with LF line ends
// and its lines quoted, a blank line. `separator` goes first when the file
// does not yet end in one.
std::string EntryText(std::string_view message, std::int64_t now, std::string_view separator)
{
    std::string out(separator);
    out += FromLine(now);
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = message.size();
        std::string_view line = message.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (NeedsQuoting(line)) out += '>';
        out += line;
        out += '\n';
        start = end + 1;
    }
    out += '\n';
    return out;
}

// What must precede a new entry so that its From line starts a line after
// a blank one: nothing for an empty file or one that ends in "\n\n".
std::string SeparatorBefore(int fd, off_t size)
{
    if (size == 0) return {};
    char tail[2] = {0, 0};
    const off_t from = size >= 2 ? size - 2 : 0;
    const ssize_t got = ::pread(fd, tail, static_cast<std::size_t>(size - from), from);
    if (got <= 0) return "\n\n";
    const std::string_view end(tail, static_cast<std::size_t>(got));
    if (end.ends_with("\n\n") || (size == 1 && end == "\n")) return {};
    return end.ends_with('\n') ? "\n" : "\n\n";
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

MailboxDelivery AppendLocked(int fd, const std::string& path, std::string_view message, std::int64_t now)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0) return Outcome(MailboxResult::WriteFailed, path + ": " + ErrorText(errno));
    const std::string entry = EntryText(message, now, SeparatorBefore(fd, before.st_size));
    if (WriteAll(fd, entry) && ::fsync(fd) == 0) return Outcome(MailboxResult::Delivered, path);
    const int error = errno;
    const bool restored = ::ftruncate(fd, before.st_size) == 0 && ::fsync(fd) == 0;
    return Outcome(MailboxResult::WriteFailed,
                   path + ": " + ErrorText(error) + (restored ? ", cut back to its size before" : ", and not cut back"));
}

std::string Lowercase(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string HostNameForm(std::string_view name)
{
    if (name.ends_with('.')) name.remove_suffix(1);
    return Lowercase(name);
}

}  // namespace

MailboxPlace SystemMailboxPlace()
{
    MailboxPlace place;
    if (const char* mail = std::getenv("MAIL"); mail != nullptr) place.mailVariable = mail;
    return place;
}

MailboxDelivery DeliverToMailbox(std::string_view user, std::string_view message, std::int64_t now,
                                 const MailboxPlace& place, const MailboxLockLimits& limits)
{
    const std::string name(user);
    if (!IsSafeUserName(name)) return Outcome(MailboxResult::NoSuchUser, "no such user: unusable name");
    const std::optional<LocalUser> owner = LookUpUser(name);
    if (!owner) return Outcome(MailboxResult::NoSuchUser, "no such user: " + name);
    const std::string path = MailboxPathFor(name, *owner, place);
    const SteadyClock::time_point deadline = SteadyClock::now() + limits.wait;

    const DotLock dotLock(path + std::string(kDotLockSuffix), limits, deadline);
    switch (dotLock.GetState()) {
    case DotLock::State::TimedOut:
        return Outcome(MailboxResult::LockTimeout, path + std::string(kDotLockSuffix) + " is held by another");
    case DotLock::State::Failed:
        return Outcome(MailboxResult::WriteFailed,
                       path + std::string(kDotLockSuffix) + ": " + ErrorText(dotLock.Error()));
    case DotLock::State::Held:
    case DotLock::State::NotPermitted:
        break;
    }
    int fd = -1;
    MailboxDelivery opened = OpenMailbox(path, *owner, fd);
    const Descriptor mailbox(fd);
    if (opened.result != MailboxResult::Delivered) return opened;
    if (!LockFile(mailbox.Get(), limits, deadline)) {
        return Outcome(MailboxResult::LockTimeout, path + " is locked by another");
    }
    // The lock goes with the descriptor when it closes.
    return AppendLocked(mailbox.Get(), path, message, now);
}

std::vector<std::string> OwnHostNames()
{
    std::vector<std::string> names;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') names.emplace_back(name);
    if (!QualifiedHostName().empty()) names.push_back(QualifiedHostName());
    return names;
}

bool IsLocalSender(std::string_view address, const std::vector<std::string>& ownNames)
{
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return !address.empty();
    const std::string domain = HostNameForm(address.substr(at + 1));
    if (at == 0 || domain.empty()) return false;
    for (std::string_view local : kLocalHostNames) {
        if (domain == local) return true;
    }
    return std::any_of(ownNames.begin(), ownNames.end(),
                       [&](const std::string& own) { return !own.empty() && HostNameForm(own) == domain; });
}

std::string LocalUserOf(std::string_view address)
{
    return std::string(address.substr(0, address.rfind('@')));
}

}  // namespace mailagent
