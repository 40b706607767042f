// The queue's WAL file stays beside the queue file from one run to the next
// (no checkpoint at close deletes it), so the folder entry naming it needs
// one sync when it is made, not one at every start. SQLite syncs the folder
// at the first commit of every connection that opens the WAL with the right
// to create it; a connection opened through VfsName() gives up that right
// for a WAL marked as having a durable entry, and keeps it for any other.
#pragma once

#include <string>

struct sqlite3;

namespace mailagent::queue_wal {

// The name of the file system layer for sqlite3_open_v2; registered once,
// on first use.
const char* VfsName();

// Makes the WAL of the queue file `path`, in `folder`, one whose entry is
// durable: made when missing, the folder synced, and marked, unless it is
// marked already. Where the file system keeps no marks, nothing is marked
// and SQLite keeps syncing the folder itself.
void EnsureDurableWal(const std::string& folder, const std::string& path);

// Before `db`, a connection to the queue file `path`, is closed: folds a WAL
// grown long into the queue file and empties it, since every process that
// opens the queue first reads the whole WAL. Gives up at once when another
// connection is in the way; the automatic checkpoint of a later commit, or
// the next close, does it then.
void FoldLongWal(sqlite3* db, const std::string& path);

}  // namespace mailagent::queue_wal
