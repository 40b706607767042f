#include "SendCommand.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>

#include "ExitStatus.h"
#include "mailagent.h"

namespace mailagent::host {
namespace {

using Clock = std::chrono::steady_clock;

// More threads than this gain nothing: Spool only copies and appends.
constexpr unsigned kSpoolThreads = 8;
// How often the statuses are read while waiting.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr int kProgressWidth = 30;

// Refused: by the agent at Spool; Bounced: by a server, for good.
enum class State { Waiting, Delivered, Expired, Refused, Bounced };

struct Tracked {
    std::uint32_t id = 0;
    State state = State::Refused;
    int failedAttempts = 0;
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
                if (agent.Spool(messages[i], id) == 0)
                    tracked[i] = {id, State::Waiting, 0, {}};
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

// Applies the log's outcomes; tells of failures as they happen.
void ApplyEvents(HostLog& log, std::vector<Tracked>& tracked, const std::map<std::uint32_t, std::size_t>& byId,
                 const std::vector<QueuedMessage>& messages, std::ostream& err)
{
    for (const auto& event : log.TakeEvents()) {
        const auto found = byId.find(event.id);
        if (found == byId.end())
            continue;
        Tracked& message = tracked[found->second];
        const std::string& to = messages[found->second].to;
        switch (event.kind) {
        case MessageEvent::Kind::Delivered:
            message.state = State::Delivered;
            break;
        case MessageEvent::Kind::Failed:
            ++message.failedAttempts;
            message.lastResponse = event.response;
            err << "\rmailhost: message " << event.id << " to " << to << " failed: " << event.response
                << "\n    it is tried again later.\n";
            break;
        case MessageEvent::Kind::Refused:
            message.state = State::Bounced;
            message.lastResponse = event.response;
            err << "\rmailhost: message " << event.id << " to " << to << " was refused permanently: " << event.response
                << "\n    it is not tried again.\n";
            break;
        case MessageEvent::Kind::Expired:
            message.state = State::Expired;
            err << "\rmailhost: message " << event.id << " to " << to << " expired undelivered.\n";
            break;
        case MessageEvent::Kind::Dropped:
            break;
        }
    }
}

void ReadStatuses(IMailTransportAgent& agent, std::vector<Tracked>& tracked)
{
    for (auto& message : tracked) {
        std::int32_t status = -1;
        if (message.state == State::Waiting && agent.GetStatus(message.id, status) == 0 &&
            status == kStatusDelivered)
            message.state = State::Delivered;
    }
}

void Summarise(const std::vector<Tracked>& tracked, const Batch& batch, std::chrono::seconds wait,
               std::ostream& out, std::ostream& err)
{
    for (const auto& bad : batch.badLines)
        err << "mailhost: line " << bad.number << " skipped: " << bad.reason << ".\n";
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        const auto& message = tracked[i];
        if (message.state == State::Refused)
            err << "mailhost: message to " << batch.messages[i].to << " was refused by the agent (see the log).\n";
        else if (message.state == State::Waiting)
            err << "mailhost: message " << message.id << " to " << batch.messages[i].to
                << " still waited after " << wait.count() << " s"
                << (message.lastResponse.empty() ? std::string() : "; last response: " + message.lastResponse)
                << ".\n";
    }
    const Counts counts = CountStates(tracked);
    out << counts.delivered << " delivered, " << counts.failed << " failed, " << counts.waiting << " still waiting";
    if (!batch.badLines.empty())
        out << ", " << batch.badLines.size() << " bad line" << (batch.badLines.size() == 1 ? "" : "s");
    out << "\n";
    if (counts.waiting > 0)
        out << "Messages still waiting are dropped when mailhost ends; nothing is kept.\n";
}

}  // namespace

int SendAndWait(IMailTransportAgent& agent, HostLog& log, const Batch& batch, std::chrono::seconds wait,
                bool progress, std::ostream& out, std::ostream& err)
{
    const auto start = Clock::now();
    const auto deadline = start + wait;
    std::vector<Tracked> tracked = SpoolAll(agent, batch.messages);
    std::map<std::uint32_t, std::size_t> byId;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        if (tracked[i].state == State::Waiting)
            byId.emplace(tracked[i].id, i);
    }

    auto lastDrawn = Clock::time_point{};
    for (;;) {
        ApplyEvents(log, tracked, byId, batch.messages, err);
        ReadStatuses(agent, tracked);
        const Counts counts = CountStates(tracked);
        if (progress && (Clock::now() - lastDrawn >= kProgressInterval || counts.waiting == 0)) {
            DrawProgress(counts, tracked.size(), start, err);
            lastDrawn = Clock::now();
        }
        if (counts.waiting == 0 || Clock::now() >= deadline)
            break;
        // Every outcome is logged, so a logged one ends the wait at once; the
        // interval bounds it for the rest.
        log.WaitForEvents(kPollInterval);
    }
    if (progress)
        err << "\n";
    Summarise(tracked, batch, wait, out, err);
    const Counts counts = CountStates(tracked);
    return counts.delivered == tracked.size() && batch.badLines.empty() ? kExitSuccess : kExitFailed;
}

}  // namespace mailagent::host
