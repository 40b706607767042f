// Leaves a backlog in the queue file of $XDG_STATE_HOME, as an earlier run
// of the agent would have: COUNT small messages never attempted, the same
// message agent_drain --backlog delivers. For compare-flush.sh.
//
//     queue_fill COUNT
//
// Exit status 0 when every message is on disk, 1 when the store refused
// one, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "QueueStore.h"

namespace {

// Many writers share each commit, so that filling is quick.
constexpr unsigned kWriters = 16;

}  // namespace

int main(int argc, char** argv)
{
    const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: queue_fill COUNT\n");
        return 2;
    }
    std::string error;
    mailagent::QueueFault fault = mailagent::QueueFault::None;
    const auto store = mailagent::QueueStore::Open(mailagent::QueueFolder(), fault, error);
    if (!store) {
        std::fprintf(stderr, "queue_fill: %s\n", error.c_str());
        return 1;
    }
    mailagent::QueuedMessage message;
    message.to = "Receiver <receiver@example.test>";
    message.subject = "Drain";
    message.body = "A small message of a few words.\r\n";
    std::vector<std::thread> writers;
    std::vector<char> failed(kWriters, 0);
    for (unsigned index = 0; index < kWriters; ++index)
        writers.emplace_back([&, index] {
            std::string why;
            for (long i = count / kWriters + (index < count % kWriters ? 1 : 0); i > 0; --i)
                if (store->Append(message, {}, std::time(nullptr), why) == 0)
                    failed[index] = 1;
        });
    for (auto& writer : writers)
        writer.join();
    for (char one : failed)
        if (one != 0)
            return 1;
    return 0;
}
