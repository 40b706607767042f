// The host's log sink: writes every entry like the library's sink does, and
// wakes whoever waits for news. Outcomes are read from the agent's queue
// interface, never from the text of an entry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "ProgressLine.h"
#include "Registry.h"

namespace mailagent::host {

// A log file (it holds recipients, subjects and server replies) opened for
// appending: made 0600 whatever the umask, an existing regular file made
// 0600 too, a link in its place refused rather than followed. Null with
// errno set when it cannot be opened.
std::FILE* OpenLogFile(const std::string& path);

class HostLog final : public Error_Handler {
public:
    explicit HostLog(std::FILE* sink) : Error_Handler(sink), sink_(sink) {}

    // While set, entries bound for the progress line's terminal are written
    // above the bar; null again before the line goes away.
    void KeepAbove(ProgressLine* progress) { progress_.store(progress); }

    // Returns once an entry is written after the previous call, or after `limit`.
    void WaitForEntry(std::chrono::milliseconds limit);

protected:
    void Emit(Enum_Status status, std::string_view text) override;

private:
    std::FILE* const sink_;
    std::atomic<ProgressLine*> progress_{nullptr};
    std::mutex mutex_;
    std::condition_variable logged_;
    std::uint64_t written_ = 0;
    std::uint64_t seen_ = 0;
};

}  // namespace mailagent::host
