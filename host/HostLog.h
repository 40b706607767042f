// The host's log sink: writes every entry like the library's sink does,
// above the progress line while there is one. Outcomes are read from the
// agent's queue interface, never from the text of an entry.
#pragma once

#include <atomic>
#include <cstdio>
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

protected:
    void Emit(Enum_Status status, std::string_view text) override;

private:
    std::FILE* const sink_;
    std::atomic<ProgressLine*> progress_{nullptr};
};

}  // namespace mailagent::host
