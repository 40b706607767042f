#include "HostLog.h"

#include <charconv>
#include <utility>

namespace mailagent::host {
namespace {

struct EventPattern {
    MessageEvent::Kind kind;
    std::string_view prefix;  // the id follows it
};

// The agent's texts for the outcome of one message.
constexpr EventPattern kPatterns[] = {
    {MessageEvent::Kind::Delivered, "Mail Transport Agent message successfully delivered (ID: "},
    {MessageEvent::Kind::Failed, "Mail Transport Agent message failed (ID: "},
    {MessageEvent::Kind::Refused, "Mail Transport Agent message refused permanently (ID: "},
    {MessageEvent::Kind::Expired, "Mail Transport Agent message expired id: "},
    {MessageEvent::Kind::Dropped, "Mail Transport Agent dropped undelivered message id: "},
};
constexpr std::string_view kResponseMarker = "got response: ";

}  // namespace

bool ParseMessageEvent(std::string_view text, MessageEvent& event)
{
    for (const auto& pattern : kPatterns) {
        if (!text.starts_with(pattern.prefix))
            continue;
        const std::string_view rest = text.substr(pattern.prefix.size());
        std::uint32_t id = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        if (error != std::errc() || end == rest.data())
            return false;
        event = {pattern.kind, id, {}};
        if (pattern.kind == MessageEvent::Kind::Failed || pattern.kind == MessageEvent::Kind::Refused) {
            // The response is last; the subject before it may hold anything.
            const auto marker = text.rfind(kResponseMarker);
            if (marker != std::string_view::npos) {
                std::string_view response = text.substr(marker + kResponseMarker.size());
                if (response.ends_with('.'))
                    response.remove_suffix(1);
                // Shown on the terminal: the server's bytes must not drive it.
                event.response = PrintableLogText(response);
            }
        }
        return true;
    }
    return false;
}

std::vector<MessageEvent> HostLog::TakeEvents()
{
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

void HostLog::WaitForEvents(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    logged_.wait_for(lock, limit, [this] { return !events_.empty(); });
}

void HostLog::Emit(Enum_Status status, std::string_view text)
{
    Error_Handler::Emit(status, text);
    MessageEvent event;
    if (!ParseMessageEvent(text, event))
        return;
    {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    logged_.notify_all();
}

}  // namespace mailagent::host
