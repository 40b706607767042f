// The host's log sink: writes every entry like the library's sink does and
// picks out the outcome of each message from the agent's entries, so that
// `send` can say why a message failed.
#pragma once

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Registry.h"

namespace mailagent::host {

struct MessageEvent {
    enum class Kind { Delivered, Failed, Refused, Expired, Dropped };
    Kind kind;
    std::uint32_t id;
    std::string response;  // Failed and Refused only: the server's answer, as PrintableLogText gives it
};

// Reads one agent entry; false for entries that are no message outcome.
bool ParseMessageEvent(std::string_view text, MessageEvent& event);

class HostLog final : public Error_Handler {
public:
    explicit HostLog(std::FILE* sink) : Error_Handler(sink) {}

    // The outcomes seen since the last call, in the order logged.
    std::vector<MessageEvent> TakeEvents();
    // Returns once an outcome not yet taken is logged, or after `limit`.
    void WaitForEvents(std::chrono::milliseconds limit);

protected:
    void Emit(Enum_Status status, std::string_view text) override;

private:
    std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<MessageEvent> events_;
};

}  // namespace mailagent::host
