#include "SendCommand.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <thread>

#include "ExitStatus.h"
#include "mailagent.h"

namespace mailagent::host {
namespace {

using Clock = std::chrono::steady_clock;

// More threads than this gain nothing: the agent's store commits for all of them at once.
constexpr unsigned kSpoolThreads = 8;
// How often the states are read while waiting; a logged entry ends a wait early.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr int kProgressWidth = 30;

enum class State { Waiting, Delivered, Undelivered, Refused };

struct Tracked {
    std::uint32_t id = 0;
    std::string to;
    State state = State::Refused;
    std::uint32_t attemptsTold = 0;
    std::string lastResponse;
};

std::vector<Tracked> SpoolAll(IMailTransportAgent& agent, const std::vector<QueuedMessage>& messages)
{
    std::vector<Tracked> tracked(messages.size());
    std::atomic<std::size_t> next{0};
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(kSpoolThreads, messages.size()));
    std::vector<std::thread> spoolers;
    for (unsigned t = 0; t < threads; ++t) {
        spoolers.emplace_back([&] {
            for (std::size_t i = next++; i < messages.size(); i = next++) {
                std::uint32_t id = 0;
                tracked[i].to = messages[i].to;
                if (agent.Spool(messages[i], id) == 0) {
                    tracked[i].id = id;
                    tracked[i].state = State::Waiting;
                }
            }
        });
    }
    for (auto& spooler : spoolers)
        spooler.join();
    return tracked;
}

struct Counts {
    std::size_t delivered = 0, failed = 0, waiting = 0;
};

Counts CountStates(const std::vector<Tracked>& tracked)
{
    Counts counts;
    for (const auto& message : tracked) {
        if (message.state == State::Delivered)
            ++counts.delivered;
        else if (message.state == State::Waiting)
            ++counts.waiting;
        else
            ++counts.failed;
    }
    return counts;
}

void DrawProgress(const Counts& counts, std::size_t total, Clock::time_point start, std::ostream& err)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t done = counts.delivered + counts.failed;
    const int filled = total == 0 ? kProgressWidth : static_cast<int>(done * kProgressWidth / total);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(counts.delivered) / seconds : 0.0);
    err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
        << std::string(static_cast<std::size_t>(kProgressWidth - filled), '.') << "] " << counts.delivered
        << " delivered, " << counts.failed << " failed, " << counts.waiting << " waiting, " << rate << " msg/s "
        << std::flush;
}

// Applies the states read; tells of failed attempts and of messages that
// will not be delivered as it learns of them.
void ApplyStates(IMessageQueue& queue, std::vector<Tracked>& tracked, std::ostream& err)
{
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        if (tracked[i].state == State::Waiting) {
            ids.push_back(tracked[i].id);
            where.push_back(i);
        }
    }
    if (ids.empty())
        return;
    std::vector<MessageState> states;
    if (queue.GetStates(ids, states) != 0)
        return;
    std::size_t at = 0;
    for (const MessageState& state : states) {
        while (at < ids.size() && ids[at] != state.id)
            ++at;
        if (at == ids.size())
            break;
        Tracked& message = tracked[where[at]];
        const std::string response = PrintableLogText(state.lastResponse);
        const std::string to = PrintableLogText(message.to);
        switch (state.outcome) {
        case MessageOutcome::Delivered:
            message.state = State::Delivered;
            continue;
        case MessageOutcome::Refused:
            message.state = State::Undelivered;
            message.lastResponse = response;
            err << "\rmailhost: message " << state.id << " to " << to << " was refused permanently: " << response
                << "\n    it is not tried again.\n";
            continue;
        case MessageOutcome::Expired:
            message.state = State::Undelivered;
            err << "\rmailhost: message " << state.id << " to " << to << " expired undelivered.\n";
            continue;
        case MessageOutcome::Removed:
            message.state = State::Undelivered;
            err << "\rmailhost: message " << state.id << " to " << to << " was removed from the queue.\n";
            continue;
        case MessageOutcome::Waiting:
            break;
        }
        if (state.attempts > message.attemptsTold) {
            message.attemptsTold = state.attempts;
            message.lastResponse = response;
            err << "\rmailhost: message " << state.id << " to " << PrintableLogText(message.to)
                << " failed: " << response << "\n    it is tried again later.\n";
        }
    }
}

void Summarise(const std::vector<Tracked>& tracked, const std::vector<BadLine>& badLines, std::chrono::seconds wait,
               std::ostream& out, std::ostream& err)
{
    for (const auto& bad : badLines)
        err << "mailhost: line " << bad.number << " skipped: " << bad.reason << ".\n";
    for (const auto& message : tracked) {
        if (message.state == State::Refused)
            err << "mailhost: message to " << PrintableLogText(message.to)
                << " was refused by the agent (see the log).\n";
        else if (message.state == State::Waiting)
            err << "mailhost: message " << message.id << " to " << PrintableLogText(message.to)
                << " still waited after " << wait.count() << " s"
                << (message.lastResponse.empty() ? std::string() : "; last response: " + message.lastResponse)
                << ".\n";
    }
    const Counts counts = CountStates(tracked);
    out << counts.delivered << " delivered, " << counts.failed << " failed, " << counts.waiting << " still waiting";
    if (!badLines.empty())
        out << ", " << badLines.size() << " bad line" << (badLines.size() == 1 ? "" : "s");
    out << "\n";
    if (counts.waiting > 0)
        out << counts.waiting << " still queued; `mailhost flush` delivers them\n";
}

int WaitForOutcomes(IMessageQueue& queue, HostLog& log, std::vector<Tracked>& tracked,
                    const std::vector<BadLine>& badLines, const WaitOptions& options, Clock::time_point start,
                    std::ostream& out, std::ostream& err)
{
    const auto deadline = start + options.wait;
    auto lastDrawn = Clock::time_point{};
    for (;;) {
        ApplyStates(queue, tracked, err);
        const Counts counts = CountStates(tracked);
        if (options.progress && (Clock::now() - lastDrawn >= kProgressInterval || counts.waiting == 0)) {
            DrawProgress(counts, tracked.size(), start, err);
            lastDrawn = Clock::now();
        }
        if (counts.waiting == 0 || Clock::now() >= deadline)
            break;
        // The agent logs every outcome, so an entry is a good moment to look again.
        log.WaitForEntry(kPollInterval);
    }
    if (options.progress)
        err << "\n";
    Summarise(tracked, badLines, options.wait, out, err);
    const Counts counts = CountStates(tracked);
    return counts.delivered == tracked.size() && badLines.empty() ? kExitSuccess : kExitFailed;
}

}  // namespace

int SendAndWait(IMailTransportAgent& agent, IMessageQueue& queue, HostLog& log, const Batch& batch,
                const WaitOptions& options, bool noWait, std::ostream& out, std::ostream& err)
{
    const auto start = Clock::now();
    std::vector<Tracked> tracked = SpoolAll(agent, batch.messages);
    if (!noWait)
        return WaitForOutcomes(queue, log, tracked, batch.badLines, options, start, out, err);

    for (const auto& bad : batch.badLines)
        err << "mailhost: line " << bad.number << " skipped: " << bad.reason << ".\n";
    std::size_t queued = 0;
    for (const auto& message : tracked) {
        if (message.state == State::Refused)
            err << "mailhost: message to " << PrintableLogText(message.to)
                << " was refused by the agent (see the log).\n";
        else
            ++queued;
    }
    out << queued << " queued";
    if (queued != tracked.size())
        out << ", " << tracked.size() - queued << " refused";
    out << "; `mailhost flush` delivers them\n";
    return queued == tracked.size() && batch.badLines.empty() ? kExitSuccess : kExitFailed;
}

int FlushAndWait(IMessageQueue& queue, HostLog& log, const WaitOptions& options, std::ostream& out,
                 std::ostream& err)
{
    const auto start = Clock::now();
    queue.Flush();
    std::vector<MessageState> waiting;
    if (queue.ListWaiting(waiting) != 0) {
        std::string problem;
        queue.QueueProblem(problem);
        err << "mailhost: the queue cannot be read: " << problem << "\n";
        return kExitNotReady;
    }
    std::vector<Tracked> tracked;
    for (const auto& state : waiting)
        tracked.push_back({state.id, state.to, State::Waiting, state.attempts, PrintableLogText(state.lastResponse)});
    return WaitForOutcomes(queue, log, tracked, {}, options, start, out, err);
}

}  // namespace mailagent::host
