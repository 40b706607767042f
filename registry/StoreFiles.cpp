/*
 * Works out where the user's stores live, then creates or examines the folders and files there.
 * The environment, or failing that the password database, gives a base and the folders below it;
 * EnsurePrivateDirectory makes the base first, then makes and judges the folders below it from the
 * top down. The folders have to be accepted before the files in them, because a check made by path
 * holds only while no one else can change the parent. JudgeFolder and JudgeFile turn a stat result
 * into a StoreRefusal, where kind None means accepted. No state is kept between calls.
 */
#include "StoreFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace mailagent::store {
namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
// One bit of a mask is enough for a refusal: 0750 passes this mask and 0770 does not. Execute bits
// are in neither mask.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersReadWrite = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// getpwuid_r's buffer; the entry of one user fits well within it.
constexpr std::size_t kPasswdBufferSize = 16384;
constexpr const char* kStoreName = "mailagent";

// HOME counts only when it is an absolute path; unset, empty or relative, it gives way to the
// password entry of the real user id. An empty result means that no home was found.
std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kPasswdBufferSize);
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
    // strings of `entry` lie in `buffer`, so the path has to be copied into the result before this
    // function ends.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

// `path` as one word for a shell, so that the fix can be pasted as it is.
std::string Quoted(const std::string& path)
{
    // Between single quotes a shell takes everything literally except the quote itself, so each
    // quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

using Kind = StoreRefusal::Kind;

StoreRefusal NotPrivate(const std::string& path, const std::string& why, const std::string& fix)
{
    return {Kind::NotPrivate, 0, path + " " + kPathNotPrivate + ": " + why + "; " + fix};
}

StoreRefusal InTheWay(std::string sentence)
{
    return {Kind::InTheWay, 0, std::move(sentence)};
}

// The caller passes errno by value, so building the sentence cannot change the number that is
// reported.
StoreRefusal CannotMake(const std::string& path, int error)
{
    return {Kind::SystemError, error, path + " cannot be made: " + std::strerror(error)};
}

std::string OwnerText(const struct stat& info)
{
    return "it belongs to user id " + std::to_string(info.st_uid) + ", not to you (" + std::to_string(geteuid()) +
           ")";
}

// Judges a folder of ours as lstat saw it; kind None when it may be used.
StoreRefusal JudgeFolder(const std::string& path, const struct stat& info)
{
    // Needs the result of lstat: stat follows links, so this test could never be true with it. The
    // type is tested before owner and mode, which for a link would describe the link and not its
    // target.
    if (S_ISLNK(info.st_mode))
        return NotPrivate(path, "it is a symbolic link",
                          "replace it with a folder of your own, or name the real folder in the XDG variable");
    if (!S_ISDIR(info.st_mode))
        return InTheWay(path + " is not a folder; move it aside so that a private folder can be made");
    if (info.st_uid != geteuid())
        return NotPrivate(path, OwnerText(info),
                          "remove it (rm -r -- " + Quoted(path) + ") so that a private one is made");
    if ((info.st_mode & kOthersWrite) != 0)
        return NotPrivate(path, "other users may change it",
                          "take their access away (chmod go-w -- " + Quoted(path) + ")");
    return {};
}

// Judges a store file; `secret` files may not even be read by others.
StoreRefusal JudgeFile(const std::string& path, const struct stat& info, bool secret)
{
    if (S_ISLNK(info.st_mode))
        return NotPrivate(path, "it is a symbolic link", "replace it with the file itself");
    if (!S_ISREG(info.st_mode))
        return InTheWay(path + " is not a regular file; move it aside");
    // A secret others could have read is spent: only a new one helps.
    const std::string fix = secret ? "remove it (rm -- " + Quoted(path) +
                                         ") and set the password again, since it may have been read"
                                   : "remove it (rm -- " + Quoted(path) + ") so that a private one is made";
    // The owner is tested before the mode, because an owner can put any permission back: a chmod
    // is no remedy for a file that belongs to someone else.
    if (info.st_uid != geteuid())
        return NotPrivate(path, OwnerText(info), fix);
    // Mode 0640 is refused here for a secret but accepted for other files; 0620 is refused for
    // both.
    if (secret && (info.st_mode & kOthersReadWrite) != 0)
        return NotPrivate(path, "other users may read or change it", fix);
    if ((info.st_mode & kOthersWrite) != 0)
        return NotPrivate(path, "other users may change it",
                          "take their access away (chmod go-w -- " + Quoted(path) + ")");
    return {};
}

// The base: made when missing like `mkdir -p`, links followed, not judged.
bool MakeBase(const std::string& base, StoreRefusal& refusal)
{
    // The search starts at 1 to step over the root slash, so `base` must be absolute and not
    // empty, as EnsurePrivateDirectory has checked. /srv/u/conf is made as /srv, /srv/u and, when
    // no slash is left, the whole path.
    for (std::size_t slash = base.find('/', 1);; slash = base.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? base : base.substr(0, slash);
        if (mkdir(part.c_str(), kPrivateDirectoryMode) == 0) {
            // The umask can take bits away from the mode given to mkdir, so it is set again
            // exactly. Only a folder made by this call is changed; an existing one keeps its mode.
            if (chmod(part.c_str(), kPrivateDirectoryMode) != 0) {
                refusal = CannotMake(part, errno);
                return false;
            }
        } else if (errno != EEXIST) {
            refusal = CannotMake(part, errno);
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    // EEXIST in the loop says only that the name is taken. A plain file in the middle of the path
    // makes the next mkdir fail, and this test catches one at the end. stat follows links, so a
    // link to a folder is accepted as the base.
    struct stat info {};
    if (stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        refusal = InTheWay(base + " is not a folder; name another one in the XDG variable");
        return false;
    }
    return true;
}

// One folder of ours: made 0700 when missing, then judged as lstat sees it.
bool MakeOwnFolder(const std::string& path, StoreRefusal& refusal)
{
    if (mkdir(path.c_str(), kPrivateDirectoryMode) == 0) {
        if (chmod(path.c_str(), kPrivateDirectoryMode) != 0) {
            refusal = CannotMake(path, errno);
            return false;
        }
    } else if (errno != EEXIST) {
        refusal = CannotMake(path, errno);
        return false;
    }
    struct stat info {};
    // mkdir does not follow a link at `path` but reports EEXIST, and lstat then shows the link
    // itself, so JudgeFolder refuses it. A folder made just now goes through the same judgement.
    if (lstat(path.c_str(), &info) != 0) {
        refusal = CannotMake(path, errno);
        return false;
    }
    refusal = JudgeFolder(path, info);
    return refusal.kind == Kind::None;
}

// write may take fewer bytes than it is offered, so each round goes on from the count so far. An
// interrupted call is repeated, while a result of 0 is a failure, which keeps the loop from
// spinning. Empty contents succeed without a write.
bool WriteAll(int fd, const std::string& contents)
{
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A variable that is empty or relative is treated as unset. XDG_CONFIG_HOME=/x gives base /x and
// below mailagent; with only the home /srv/u, the base is /srv/u and below is .config/mailagent,
// so .config is then among the folders that are judged.
std::optional<StoreFolder> UserStoreFolder(const char* xdgVariable, const char* homeFallback)
{
    const char* xdg = std::getenv(xdgVariable);
    if (xdg != nullptr && xdg[0] == '/')
        return StoreFolder{xdg, kStoreName};
    const std::string home = HomeDirectory();
    if (home.empty())
        return std::nullopt;
    return StoreFolder{home, std::string(homeFallback) + "/" + kStoreName};
}

std::optional<StoreFolder> ConfigFolder()
{
    return UserStoreFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<StoreFolder> StateFolder()
{
    return UserStoreFolder("XDG_STATE_HOME", ".local/state");
}

// Only names the folder; nothing is made or checked here.
std::string StoreDirectory()
{
    const std::optional<StoreFolder> folder = ConfigFolder();
    return folder ? folder->Path() : std::string();
}

bool EnsurePrivateDirectory(const StoreFolder& folder, StoreRefusal& refusal)
{
    refusal = {};
    if (folder.base.empty() || folder.base[0] != '/' || folder.below.empty() || folder.below[0] == '/') {
        refusal = InTheWay(folder.Path() + " is not an absolute folder path");
        return false;
    }
    if (!MakeBase(folder.base, refusal))
        return false;
    std::string path = folder.base;
    std::size_t start = 0;
    // Parents come first, so each folder has been accepted before anything is made inside it:
    // .local/state/mailagent takes three rounds. Empty parts, as from a doubled slash, are
    // skipped. After a refusal, the folders already made stay.
    while (start < folder.below.size()) {
        std::size_t end = folder.below.find('/', start);
        if (end == std::string::npos)
            end = folder.below.size();
        if (end > start) {
            path += "/" + folder.below.substr(start, end - start);
            if (!MakeOwnFolder(path, refusal))
                return false;
        }
        start = end + 1;
    }
    return true;
}

// Any failure other than ENOENT, such as a parent that may not be searched, gives false: the file
// is then not known to be missing.
bool IsMissing(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool EnsurePrivateFile(const std::string& path, StoreRefusal& refusal)
{
    refusal = {};
    // O_EXCL makes the existence test and the creation one step, so a descriptor here means a new
    // file. A link at the name, even a dangling one, ends in EEXIST and is judged below.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
        const bool ok = fchmod(fd, kPrivateFileMode) == 0;
        // errno is read before close, which may change it.
        if (!ok)
            refusal = CannotMake(path, errno);
        close(fd);
        return ok;
    }
    if (errno != EEXIST) {
        refusal = CannotMake(path, errno);
        return false;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        refusal = CannotMake(path, errno);
        return false;
    }
    refusal = JudgeFile(path, info, false);
    return refusal.kind == Kind::None;
}

bool CheckSecretFile(const std::string& path, StoreRefusal& refusal)
{
    refusal = {};
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return true;
        refusal = {Kind::SystemError, error, path + " cannot be examined: " + std::strerror(error)};
        return false;
    }
    refusal = JudgeFile(path, info, true);
    return refusal.kind == Kind::None;
}

bool ReadSecretFile(const std::string& path, std::size_t limit, std::string& contents)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    // Judges the open descriptor and not the path, so the file examined is the one read, even if
    // the name is given to another file meanwhile. A link has already made open fail through
    // O_NOFOLLOW.
    if (fstat(fd, &info) != 0 || JudgeFile(path, info, true).kind != Kind::None) {
        close(fd);
        return false;
    }
    // One byte more than `limit` tells a file that just fits from a longer one. With a limit of
    // 32, a file of 32 bytes ends with `got` 32 and true; a longer one fills all 33 and gives
    // false. Use `contents` only after true.
    contents.assign(limit + 1, '\0');
    std::size_t got = 0;
    while (got < contents.size()) {
        const ssize_t n = read(fd, contents.data() + got, contents.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    contents.resize(got);
    return got <= limit;
}

bool PublishNewPrivateFile(const std::string& path, const std::string& contents)
{
    // The contents are completed under a name of their own, so `path` never shows a half-written
    // file. That name is in the same folder because link cannot cross file systems. Process id and
    // random number keep writers apart, and O_EXCL fails if the name exists all the same.
    std::random_device random;
    const std::string staging = path + ".new." + std::to_string(getpid()) + "." + std::to_string(random());
    const int fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return false;
    // The order matters: the mode is exact before the first byte is stored, and the data is
    // flushed before the file gets its final name.
    const bool written = fchmod(fd, kPrivateFileMode) == 0 && WriteAll(fd, contents) && fsync(fd) == 0;
    close(fd);
    // link() refuses an existing name, so a file another process put there
    // first is never replaced.
    const bool published = written && link(staging.c_str(), path.c_str()) == 0;
    // Needed in both outcomes: after a successful link the file lives on under `path`, otherwise
    // this discards it.
    unlink(staging.c_str());
    return published;
}

}  // namespace mailagent::store
