// A flush asked of the process that holds the queue. The agent that delivers
// from the queue writes its process id into the delivery lock's file; another
// `mailhost flush` reads it there and sends that process SIGURG, which a
// delivering mailhost waits for on a thread of its own and answers by
// flushing its agent's queue. SIGURG is ignored by default, so a holder that
// does not listen for it (another host) comes to no harm.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "MessageQueueInterface.h"

namespace mailagent::host {

struct QueueHolderProcess {
    pid_t pid = 0;
    std::string command;  // its name, printable; "?" when unknown
};

// The process other than this one that holds the delivery lock of the queue
// in `folder`; none when no other process holds it.
std::optional<QueueHolderProcess> FindQueueHolder(const std::string& folder);

// Asks `holder` to try every waiting message now; false when it cannot be
// signalled (gone, or not this user's).
bool AskToFlush(const QueueHolderProcess& holder);

// Listens for the request while it lives. Made before any other thread starts,
// so that every thread begun after it leaves the signal to it.
class FlushListener {
public:
    FlushListener();
    ~FlushListener();
    FlushListener(const FlushListener&) = delete;
    FlushListener& operator=(const FlushListener&) = delete;

    // While it lives, requests flush the queue it was given: end it before
    // the queue goes, so that no request reaches an agent being destroyed.
    class Serving {
    public:
        explicit Serving(FlushListener& listener) : listener_(listener) {}
        ~Serving() { listener_.Unserve(); }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        FlushListener& listener_;
    };

    // The queue a request flushes; one that came before is answered now.
    [[nodiscard]] Serving Serve(IMessageQueue& queue);

private:
    void Listen();
    // Waits for a flush under way, then answers none.
    void Unserve();

    std::mutex mutex_;
    IMessageQueue* queue_ = nullptr;
    bool pending_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mailagent::host
