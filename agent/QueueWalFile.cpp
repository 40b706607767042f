#include "QueueWalFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace mailagent::queue_wal {
namespace {

constexpr const char* kVfsName = "mailagent-queue";
constexpr const char* kWalSuffix = "-wal";
// Set on the WAL once a folder sync has made its entry durable. It belongs
// to the file itself: a WAL deleted and made again carries none.
constexpr const char* kDurableMark = "user.mailagent.durable-entry";
constexpr char kMarkValue = '1';
constexpr mode_t kPrivateFileMode = 0600;
// A WAL up to this long is read at a start in well under a millisecond; a
// one-shot command adds some ten pages to it. Folding costs three syncs.
constexpr off_t kWalFoldedAtClose = 512 * 1024;

sqlite3_vfs* base = nullptr;
sqlite3_vfs layer{};

bool Marked(const char* path)
{
    char value = 0;
    return lgetxattr(path, kDurableMark, &value, sizeof value) == sizeof value && value == kMarkValue;
}

// Only the right to create a marked WAL is given up; should it be gone by
// now, it is opened as SQLite asked, folder sync included.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    const bool durableWal = (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 &&
                            name != nullptr && Marked(name);
    if (durableWal && base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags) == SQLITE_OK)
        return SQLITE_OK;
    return base->xOpen(base, name, file, flags, outFlags);
}

bool SyncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

const char* VfsName()
{
    static const bool registered = [] {
        base = sqlite3_vfs_find(nullptr);
        if (base == nullptr)
            return false;
        // Everything but the opening is the system's own layer, its data included.
        layer = *base;
        layer.zName = kVfsName;
        layer.pNext = nullptr;
        layer.xOpen = Open;
        return sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
    }();
    return registered ? kVfsName : nullptr;
}

void EnsureDurableWal(const std::string& folder, const std::string& path)
{
    const std::string wal = path + kWalSuffix;
    if (Marked(wal.c_str()))
        return;
    const int fd = open(wal.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return;
    // Only once the sync has returned is the entry durable, and only then marked.
    if (SyncFolder(folder))
        fsetxattr(fd, kDurableMark, &kMarkValue, sizeof kMarkValue, 0);
    close(fd);
}

void FoldLongWal(sqlite3* db, const std::string& path)
{
    struct stat wal {};
    if (stat((path + kWalSuffix).c_str(), &wal) != 0 || wal.st_size <= kWalFoldedAtClose)
        return;
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace mailagent::queue_wal
