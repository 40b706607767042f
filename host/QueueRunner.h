// The detached queue runner of `mailhost sendmail`: one `mailhost flush` at a
// time per queue, started after a message is queued, and never leaving a
// message behind that was queued while it was finishing.
//
// Invariants:
//  - the runner holds an flock on "runner.lock" beside the queue for as long
//    as it runs, and writes its process id (also its process group's) there;
//    the lock goes with the process however it ends;
//  - every caller bumps the counter in "runner.requests" after its message is
//    queued and before it tries the lock;
//  - the runner flushes again whenever the counter moved during a flush, and
//    after letting the lock go it looks once more: a request made while it
//    held the lock is then either seen by it or by the caller that took the
//    lock after it.
#pragma once

#include <string>
#include <vector>

namespace mailagent::host {

// $XDG_STATE_HOME/mailagent when that is an absolute path, else
// ~/.local/state/mailagent; empty without a home.
std::string QueueFolder();

struct RunnerCommand {
    std::string program;             // mailhost itself
    std::vector<std::string> flush;  // its arguments: [--plugin P] [--log F] flush
    std::string output;              // file the runner's output is appended to
};

// Holds the agent's delivery lock (an flock on "queue.db.lock" beside the
// queue) shared, so that an agent this process starts cannot take it and
// only spools: a sendmail returns at once and leaves delivery to the runner.
// Many sendmails share it; it holds nothing while a process delivers (that
// one delivers what is spooled) or when the file cannot be opened.
class DeliveryHold {
public:
    explicit DeliveryHold(const std::string& folder);
    ~DeliveryHold();
    DeliveryHold(const DeliveryHold&) = delete;
    DeliveryHold& operator=(const DeliveryHold&) = delete;

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Records the request and, when no runner holds the queue, starts one that
// outlives the caller (its own session and process group, standard input
// from /dev/null, none of the caller's descriptors above 2). True
// when a runner will see the request; false with `error` set otherwise.
bool RequestQueueRun(const std::string& folder, const RunnerCommand& command, std::string& error);

}  // namespace mailagent::host
