/*
 * Lists the waiting messages as a table or as JSON, and removes messages by id. Both commands
 * first ask QueueFaultOf about the queue and return kExitNotReady on a fault, so that an
 * unreadable queue is not reported as an empty one. Recipients, subjects and last responses go
 * through PrintableLogText before they are written.
 */
#include "QueueCommand.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "AgentSession.h"
#include "ExitStatus.h"
#include "Registry.h"

namespace mailagent::host {
namespace {

bool ReadQueue(IMessageQueue& queue, std::vector<MessageState>& states, std::ostream& err)
{
    std::string problem;
    // ListWaiting is not called after a fault. When it is the call that fails, problem may still
    // be empty, and the general sentence below is used.
    if (QueueFaultOf(queue, problem) != QueueFault::None || queue.ListWaiting(states) != 0) {
        err << "mailhost: " << (problem.empty() ? "the queue cannot be read" : problem) << ".\n";
        return false;
    }
    return true;
}

std::string NextAttempt(const MessageState& state, std::time_t now)
{
    // A time at or before now, zero included, is due. One that is 150 seconds ahead gives "in 2m".
    return state.nextAttempt <= now ? "now" : "in " + ShortDuration(state.nextAttempt - now);
}

std::string Recipients(const MessageState& state)
{
    std::string all;
    for (const auto& recipient : state.pendingRecipients)
        all += (all.empty() ? "" : ", ") + recipient;
    return PrintableLogText(all);
}

nlohmann::json AsJson(const MessageState& state)
{
    // Every text as printable UTF-8, so that the output always parses.
    nlohmann::json recipients = nlohmann::json::array();
    for (const auto& recipient : state.pendingRecipients)
        recipients.push_back(PrintableLogText(recipient));
    return {{"id", state.id},
            {"status", state.status},
            {"spooled", state.spooledAt},
            {"attempts", state.attempts},
            {"first_attempt", state.firstAttempt},
            {"last_attempt", state.lastAttempt},
            {"next_attempt", state.nextAttempt},
            {"to", PrintableLogText(state.to)},
            {"recipients", recipients},
            {"subject", PrintableLogText(state.subject)},
            {"last_response", PrintableLogText(state.lastResponse)}};
}

}  // namespace

std::string ShortDuration(std::int64_t seconds)
{
    // A clock set back after a message was spooled makes its age negative; it is shown as "0s".
    if (seconds < 0)
        seconds = 0;
    // The integer divisions round down: 3599 gives "59m", 3600 gives "1h" and 172799 gives "1d".
    if (seconds < 60)
        return std::to_string(seconds) + "s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + "m";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + "h";
    return std::to_string(seconds / 86400) + "d";
}

int ListQueue(IMessageQueue& queue, bool json, std::time_t now, std::ostream& out, std::ostream& err)
{
    std::vector<MessageState> states;
    if (!ReadQueue(queue, states, err))
        return kExitNotReady;
    if (json) {
        // An empty queue prints "[]" here and not the sentence below, so a reader of the JSON
        // still has something to parse.
        nlohmann::json all = nlohmann::json::array();
        for (const auto& state : states)
            all.push_back(AsJson(state));
        out << all.dump(2) << "\n";
        return kExitSuccess;
    }
    if (states.empty()) {
        out << "The queue is empty.\n";
        return kExitSuccess;
    }
    out << "ID         AGE  TRIES  NEXT     RECIPIENTS / SUBJECT\n";
    for (const auto& state : states) {
        char head[64];
        // The columns take 9+1+4+2+5+2+7+2 = 32 characters, so the 34 spaces used below set the
        // subject two further in than the recipients. Longer text is cut at 63 characters.
        std::snprintf(head, sizeof head, "%-9u %4s  %5u  %-7s  ", state.id, ShortDuration(now - state.spooledAt).c_str(),
                      state.attempts, NextAttempt(state, now).c_str());
        out << head << Recipients(state) << "\n";
        out << std::string(34, ' ') << "Subject: " << PrintableLogText(state.subject) << "\n";
        if (!state.lastResponse.empty())
            out << std::string(34, ' ') << "(" << PrintableLogText(state.lastResponse) << ")\n";
    }
    out << "-- " << states.size() << " message" << (states.size() == 1 ? "" : "s") << " waiting\n";
    return kExitSuccess;
}

int RemoveFromQueue(IMessageQueue& queue, const std::vector<std::uint32_t>& ids, std::ostream& out,
                    std::ostream& err)
{
    std::string problem;
    if (QueueFaultOf(queue, problem) != QueueFault::None) {
        err << "mailhost: " << problem << ".\n";
        return kExitNotReady;
    }
    int status = kExitSuccess;
    // An id that is not waiting does not stop the others: the rest are still tried, and the status
    // stays at kExitFailed.
    for (const std::uint32_t id : ids) {
        if (queue.Remove(id) == 0) {
            out << "removed message " << id << "\n";
        } else {
            err << "mailhost: message " << id << " is not waiting in the queue.\n";
            status = kExitFailed;
        }
    }
    return status;
}

}  // namespace mailagent::host
