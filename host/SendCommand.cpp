#include "SendCommand.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "ExitStatus.h"
#include "mailagent.h"

namespace mailagent::host {
namespace {

using Clock = std::chrono::steady_clock;

// Least time between two drawings of the progress line; changes that come
// sooner are drawn once it has passed.
constexpr std::chrono::milliseconds kProgressInterval{100};
// A batch goes to the agent in groups of this many messages, or of what was
// read within kGroupWindow of a group's first, whichever comes first: one
// commit for each, and the first group is delivered while the rest is read.
constexpr std::size_t kGroupSize = 256;
constexpr std::chrono::milliseconds kGroupWindow{20};
// While send waits for outcomes, at most this many of its messages wait
// spooled and not yet tried: a look at the states costs in proportion to the
// messages waiting, and a message spooled far ahead of the server's pace is
// delivered no sooner for it.
constexpr std::size_t kUntriedAhead = 512;
// How long a login hold is watched before the wait ends for it.
constexpr std::chrono::milliseconds kHoldSettles{300};

// Refused means that Spool did not accept the message. Undelivered means that it was queued and
// later refused, expired or removed. CountStates counts both as failed.
enum class State { Waiting, Delivered, Undelivered, Refused };

struct Tracked {
    std::uint32_t id = 0;
    std::string to;
    State state = State::Refused;
    std::uint32_t attemptsTold = 0;
    std::string lastResponse;
    std::uint32_t refusedRecipients = 0;  // refused for good, by the server
};

// Where send's own lines go: above the progress bar while there is one.
class Reporter {
public:
    Reporter(ProgressLine* progress, std::ostream& err, bool quiet) : progress_(progress), err_(err), quiet_(quiet) {}

    // --quiet: no line for each attempt that is tried again.
    bool TellsRetries() const { return !quiet_; }

    void Say(const std::string& lines)
    {
        if (progress_ != nullptr)
            progress_->Above(lines);
        else
            err_ << lines << std::flush;
    }

private:
    ProgressLine* progress_;
    std::ostream& err_;
    bool quiet_;
};

struct Counts {
    std::size_t spooled = 0, delivered = 0, failed = 0, waiting = 0, refusedRecipients = 0;
};

Counts CountStates(const std::vector<Tracked>& tracked)
{
    Counts counts;
    for (const auto& message : tracked) {
        counts.refusedRecipients += message.refusedRecipients;
        if (message.id != 0)
            ++counts.spooled;
        if (message.state == State::Delivered)
            ++counts.delivered;
        else if (message.state == State::Waiting)
            ++counts.waiting;
        else
            ++counts.failed;
    }
    return counts;
}

void DrawProgress(const Counts& counts, std::size_t total, Clock::time_point start, ProgressLine& progress)
{
    progress.Show(ProgressText({total, counts.spooled, counts.delivered, counts.failed, counts.waiting,
                                std::chrono::duration<double>(Clock::now() - start).count()}));
}

// A message delivered to some recipients may have lost others for good.
void TellRefusedRecipients(IMessageQueue& queue, Tracked& message, Reporter& reporter)
{
    if (queue.RefusedRecipients(message.id, message.refusedRecipients) != 0 || message.refusedRecipients == 0)
        return;
    const std::uint32_t refused = message.refusedRecipients;
    reporter.Say("mailhost: message " + std::to_string(message.id) + " to " + PrintableLogText(message.to) +
                 " was delivered, but " + std::to_string(refused) + (refused == 1 ? " recipient" : " recipients") +
                 " refused it for good (see the log).\n");
}

// Applies a state read or told; tells of a failed attempt and of a message
// that will not be delivered as it learns of them.
void ApplyState(IMessageQueue& queue, Tracked& message, const MessageState& state, Reporter& reporter)
{
    if (message.state != State::Waiting)
        return;
    const std::string response = PrintableLogText(state.lastResponse);
    const std::string to = PrintableLogText(message.to);
    switch (state.outcome) {
    case MessageOutcome::Delivered:
        message.state = State::Delivered;
        TellRefusedRecipients(queue, message, reporter);
        return;
    case MessageOutcome::Refused:
        message.state = State::Undelivered;
        queue.RefusedRecipients(state.id, message.refusedRecipients);
        message.lastResponse = response;
        reporter.Say("mailhost: message " + std::to_string(state.id) + " to " + to + " was refused permanently: " +
                     response + "\n    it is not tried again.\n");
        return;
    case MessageOutcome::Expired:
        message.state = State::Undelivered;
        reporter.Say("mailhost: message " + std::to_string(state.id) + " to " + to + " expired undelivered.\n");
        return;
    case MessageOutcome::Removed:
        message.state = State::Undelivered;
        reporter.Say("mailhost: message " + std::to_string(state.id) + " to " + to + " was removed from the queue.\n");
        return;
    case MessageOutcome::Waiting:
        break;
    }
    if (state.attempts > message.attemptsTold) {
        message.attemptsTold = state.attempts;
        message.lastResponse = response;
        if (reporter.TellsRetries())
            reporter.Say("mailhost: message " + std::to_string(state.id) + " to " + to + " failed: " + response +
                         "\n    it is tried again later.\n");
    }
}

// The messages followed, by id.
class Followed {
public:
    explicit Followed(std::vector<Tracked>& tracked) : tracked_(tracked)
    {
        for (std::size_t i = 0; i < tracked_.size(); ++i)
            if (tracked_[i].state != State::Refused)
                where_.emplace(tracked_[i].id, i);
    }

    Tracked* Find(std::uint32_t id)
    {
        const auto found = where_.find(id);
        return found == where_.end() ? nullptr : &tracked_[found->second];
    }

    Tracked& Add(Tracked message)
    {
        where_.emplace(message.id, tracked_.size());
        tracked_.push_back(std::move(message));
        return tracked_.back();
    }

    std::vector<Tracked>& All() { return tracked_; }

private:
    std::vector<Tracked>& tracked_;
    std::unordered_map<std::uint32_t, std::size_t> where_;
};

// Reads the states of every message still waiting afresh: for when the
// agent could not tell all changes.
void ApplyStates(IMessageQueue& queue, Followed& followed, Reporter& reporter)
{
    std::vector<std::uint32_t> ids;
    for (const Tracked& message : followed.All())
        if (message.state == State::Waiting)
            ids.push_back(message.id);
    std::vector<MessageState> states;
    if (ids.empty() || queue.GetStates(ids, states) != 0)
        return;
    for (const MessageState& state : states)
        if (Tracked* message = followed.Find(state.id))
            ApplyState(queue, *message, state, reporter);
}

// Applies what the agent told; with `followAll`, messages not followed yet
// are followed from now on.
void ApplyChanges(IMessageQueue& queue, const std::vector<MessageState>& changed, bool followAll,
                  Followed& followed, Reporter& reporter)
{
    for (const MessageState& state : changed) {
        Tracked* message = followed.Find(state.id);
        if (message == nullptr && followAll)
            message = &followed.Add({state.id, state.to, State::Waiting, 0, {}});
        if (message != nullptr)
            ApplyState(queue, *message, state, reporter);
    }
}

void TellBadInput(const std::vector<BadLine>& badLines, const std::string& failure, std::ostream& err)
{
    for (const auto& bad : badLines)
        err << "mailhost: line " << bad.number << " skipped: " << bad.reason << ".\n";
    if (!failure.empty())
        err << "mailhost: " << failure << "; nothing after that was sent.\n";
}

// "14:05:09", local time.
std::string ClockTime(std::int64_t at)
{
    const auto when = static_cast<std::time_t>(at);
    std::tm parts{};
    char text[16] = "?";
    if (localtime_r(&when, &parts) != nullptr)
        std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

void TellLoginHold(std::int64_t until, std::ostream& err)
{
    err << "mailhost: no message can go before the next login at " << ClockTime(until)
        << ": the server refused the login or offers none (see the log); mend the settings and run "
           "`mailhost flush`, or wait for the next login.\n";
}

// `heldUntil`: the wait ended early, since every message waits for the login hold.
void Summarise(const std::vector<Tracked>& tracked, const std::vector<BadLine>& badLines, const std::string& failure,
               std::optional<std::int64_t> heldUntil, std::chrono::seconds wait, std::ostream& out, std::ostream& err)
{
    TellBadInput(badLines, failure, err);
    for (const auto& message : tracked) {
        if (message.state == State::Refused)
            err << "mailhost: message to " << PrintableLogText(message.to)
                << " was refused by the agent (see the log).\n";
        else if (message.state == State::Waiting)
            err << "mailhost: message " << message.id << " to " << PrintableLogText(message.to)
                << (heldUntil ? " waits for the next login at " + ClockTime(*heldUntil)
                              : " still waited after " + std::to_string(wait.count()) + " s")
                << (message.lastResponse.empty() ? std::string() : "; last response: " + message.lastResponse)
                << ".\n";
    }
    const Counts counts = CountStates(tracked);
    out << counts.delivered << " delivered, " << counts.failed << " failed, " << counts.waiting << " still waiting";
    if (counts.refusedRecipients != 0)
        out << ", " << counts.refusedRecipients << " recipient" << (counts.refusedRecipients == 1 ? "" : "s")
            << " refused";
    if (!badLines.empty())
        out << ", " << badLines.size() << " bad line" << (badLines.size() == 1 ? "" : "s");
    out << "\n";
    if (counts.waiting > 0)
        out << counts.waiting << " still queued; `mailhost flush` delivers them\n";
}

// Adds the waiting messages not followed yet; false when there is none.
bool TrackNewlyWaiting(IMessageQueue& queue, Followed& followed)
{
    std::vector<MessageState> waiting;
    if (queue.ListWaiting(waiting) != 0)
        return false;
    bool added = false;
    for (const auto& state : waiting) {
        if (followed.Find(state.id) == nullptr) {
            followed.Add({state.id, state.to, State::Waiting, state.attempts, PrintableLogText(state.lastResponse)});
            added = true;
        }
    }
    return added;
}

std::chrono::milliseconds Until(Clock::time_point when, Clock::time_point now)
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(when - now), std::chrono::milliseconds(0));
}

// The changes the agent tells, until the wait ends: every message settled,
// the wait run out, or every waiting message held by the login hold.
// Returns that hold's end when it ended the wait.
std::optional<std::int64_t> FollowChanges(IMessageQueue& queue, Followed& followed, std::uint64_t& cursor,
                                          const WaitOptions& options, Clock::time_point start, Reporter& reporter,
                                          bool followQueue)
{
    const auto deadline = start + options.wait;
    auto lastDrawn = Clock::time_point{};
    bool drawDue = true;
    // Zero while no hold is seen.
    auto heldSeen = Clock::time_point{};
    std::int64_t heldUntil = 0;
    std::vector<MessageState> changed;
    for (;;) {
        const Counts counts = CountStates(followed.All());
        auto now = Clock::now();
        if (options.progress != nullptr && drawDue && (now - lastDrawn >= kProgressInterval || counts.waiting == 0)) {
            DrawProgress(counts, followed.All().size(), start, *options.progress);
            lastDrawn = now;
            drawDue = false;
        }
        if (now >= deadline)
            return std::nullopt;
        if (counts.waiting == 0 && !(followQueue && TrackNewlyWaiting(queue, followed)))
            return std::nullopt;
        if (counts.waiting != 0 && queue.LoginHold(heldUntil) == 1) {
            // The refused attempt's record follows the hold by a moment.
            if (heldSeen == Clock::time_point{})
                heldSeen = now;
            else if (now - heldSeen >= kHoldSettles)
                return heldUntil;
        } else {
            heldSeen = {};
        }
        auto wake = deadline;
        if (drawDue && options.progress != nullptr)
            wake = std::min(wake, lastDrawn + kProgressInterval);
        if (heldSeen != Clock::time_point{})
            wake = std::min(wake, heldSeen + kHoldSettles);
        const auto limit = static_cast<std::int32_t>(std::min<std::int64_t>(Until(wake, now).count(), INT32_MAX));
        const std::int32_t read = queue.WaitForChanges(cursor, limit, changed);
        ApplyChanges(queue, changed, followQueue, followed, reporter);
        if (read != 0)
            ApplyStates(queue, followed, reporter);
        drawDue = drawDue || !changed.empty() || read != 0;
    }
}

// Ends delivery and takes in what its end settled, so that the summary
// counts what the log holds.
void TakeLastChanges(IMessageQueue& queue, Followed& followed, std::uint64_t& cursor, Reporter& reporter,
                     bool followQueue)
{
    queue.EndDelivery();
    std::vector<MessageState> changed;
    for (;;) {
        const std::int32_t read = queue.WaitForChanges(cursor, 0, changed);
        ApplyChanges(queue, changed, followQueue, followed, reporter);
        if (read != 0)
            ApplyStates(queue, followed, reporter);
        if (changed.empty() || read != 0)
            return;
    }
}

// With `followQueue`, messages that other processes spool meanwhile are
// waited for too (this process may be delivering them, and ending it would
// cut their attempts off, some after the server already had the message),
// and so is every message this agent attempts.
int WaitForOutcomes(IMessageQueue& queue, std::vector<Tracked>& tracked, const std::vector<BadLine>& badLines,
                    const std::string& failure, const WaitOptions& options, Clock::time_point start,
                    std::ostream& out, std::ostream& err, bool followQueue = false)
{
    Reporter reporter(options.progress, err, options.quiet);
    Followed followed(tracked);
    // From the agent's first change: outcomes before this call count too.
    std::uint64_t cursor = 0;
    const std::optional<std::int64_t> heldUntil =
        FollowChanges(queue, followed, cursor, options, start, reporter, followQueue);
    TakeLastChanges(queue, followed, cursor, reporter, followQueue);
    const Counts settled = CountStates(tracked);
    if (options.progress != nullptr) {
        DrawProgress(settled, tracked.size(), start, *options.progress);
        options.progress->Finish();
    }
    const bool held = heldUntil && settled.waiting != 0;
    if (held)
        TellLoginHold(*heldUntil, err);
    Summarise(tracked, badLines, failure, held ? heldUntil : std::nullopt, options.wait, out, err);
    const Counts counts = CountStates(tracked);
    const bool allDone = counts.delivered == tracked.size() && counts.refusedRecipients == 0;
    return allDone && badLines.empty() && failure.empty() ? kExitSuccess : kExitFailed;
}

// Spools `group` and tracks each of its messages, in their order.
void SpoolGroup(IMailTransportAgent& agent, std::vector<QueuedMessage>& group, std::vector<Tracked>& tracked)
{
    std::vector<SpoolResult> results;
    // One message alone takes the single Spool, which is as fast for it.
    if (group.size() == 1) {
        results.resize(1);
        agent.Spool(group.front(), results.front().id);
    } else {
        agent.SpoolMany(group, results);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        Tracked next;
        next.to = std::move(group[i].to);
        next.id = i < results.size() ? results[i].id : 0;
        next.state = next.id != 0 ? State::Waiting : State::Refused;
        tracked.push_back(std::move(next));
    }
    group.clear();
}

std::size_t CountUntried(const std::vector<Tracked>& tracked)
{
    return static_cast<std::size_t>(std::count_if(tracked.begin(), tracked.end(), [](const Tracked& message) {
        return message.state == State::Waiting && message.attemptsTold == 0;
    }));
}

// Takes in what the agent told after `cursor`, waiting up to `limit` for it.
void TakeChanges(IMessageQueue& queue, std::vector<Tracked>& tracked, std::uint64_t& cursor,
                 std::chrono::milliseconds limit, Reporter& reporter)
{
    Followed followed(tracked);
    std::vector<MessageState> changed;
    const auto wait = static_cast<std::int32_t>(std::min<std::int64_t>(limit.count(), INT32_MAX));
    const std::int32_t read = queue.WaitForChanges(cursor, wait, changed);
    ApplyChanges(queue, changed, false, followed, reporter);
    if (read != 0)
        ApplyStates(queue, followed, reporter);
}

// Holds the reading back, up to `deadline`, while more than half of
// kUntriedAhead wait untried; not while logins are held, as then none is tried.
void PaceSpooling(IMessageQueue& queue, std::vector<Tracked>& tracked, std::uint64_t& cursor, Reporter& reporter,
                  Clock::time_point deadline)
{
    std::int64_t heldUntil = 0;
    while (CountUntried(tracked) > kUntriedAhead / 2 && Clock::now() < deadline && queue.LoginHold(heldUntil) != 1)
        TakeChanges(queue, tracked, cursor, Until(deadline, Clock::now()), reporter);
}

// Spooled as read, in groups, so ids follow the order of the input and at
// most one group at a time is held here; with `pace`, no further ahead of
// the deliveries than kUntriedAhead. On a terminal the bar shows what is
// spooled and delivered meanwhile.
void SpoolInGroups(IMailTransportAgent& agent, IMessageQueue& queue, MessageSource& source,
                   const WaitOptions& options, bool pace, Clock::time_point start, std::vector<Tracked>& tracked,
                   std::ostream& err)
{
    const auto deadline = start + options.wait;
    Reporter reporter(options.progress, err, options.quiet);
    // The changes told while spooling; the wait after reads them all again,
    // which changes nothing twice.
    std::uint64_t cursor = 0;
    auto lastDrawn = Clock::now();
    std::vector<QueuedMessage> group;
    auto groupEnds = Clock::time_point{};
    for (;;) {
        const bool groupDue =
            !group.empty() && (group.size() >= kGroupSize || Clock::now() >= groupEnds ||
                               !source.WaitForInput(std::min(groupEnds, deadline)));
        if (groupDue) {
            SpoolGroup(agent, group, tracked);
            if (pace && CountUntried(tracked) > kUntriedAhead)
                PaceSpooling(queue, tracked, cursor, reporter, deadline);
            if (options.progress != nullptr && Clock::now() - lastDrawn >= kProgressInterval) {
                TakeChanges(queue, tracked, cursor, std::chrono::milliseconds(0), reporter);
                DrawProgress(CountStates(tracked), tracked.size(), start, *options.progress);
                lastDrawn = Clock::now();
            }
        }
        std::optional<QueuedMessage> message = source.Next(deadline);
        if (!message)
            break;
        if (group.empty())
            groupEnds = Clock::now() + kGroupWindow;
        group.push_back(std::move(*message));
    }
    if (!group.empty())
        SpoolGroup(agent, group, tracked);
}

}  // namespace

int SendAndWait(IMailTransportAgent& agent, IMessageQueue& queue, MessageSource& source,
                const WaitOptions& options, bool noWait, std::ostream& out, std::ostream& err)
{
    const auto start = Clock::now();
    std::vector<Tracked> tracked;
    SpoolInGroups(agent, queue, source, options, !noWait, start, tracked, err);
    if (!noWait)
        return WaitForOutcomes(queue, tracked, source.BadLines(), source.Failure(), options, start, out, err);

    TellBadInput(source.BadLines(), source.Failure(), err);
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
    const bool allRead = source.BadLines().empty() && source.Failure().empty();
    return queued == tracked.size() && allRead ? kExitSuccess : kExitFailed;
}

int FlushAndWait(IMessageQueue& queue, const WaitOptions& options, std::ostream& out,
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
    return WaitForOutcomes(queue, tracked, {}, {}, options, start, out, err, true);
}

}  // namespace mailagent::host
