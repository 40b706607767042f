// The input of `send`: one message, or a JSON Lines batch (`--batch`) with
// one message an object with the keys to, from, cc, bcc, subject, body and
// attachments.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QueuedMessage.h"

namespace mailagent::host {

struct BadLine {
    std::size_t number;  // counted from 1
    std::string reason;
};

// One line into `message`. `to`, `cc` and `bcc` take a string or a list of
// strings (`to` at most one), `attachments` a list of paths, the others a
// string; `to` is required. False with `reason` for anything else, including
// keys it does not know and control bytes in a value bound for a header
// (HeaderValues.h).
bool ParseBatchLine(const std::string& line, QueuedMessage& message, std::string& reason);

// Where send's messages come from, in the order they are to be spooled.
class MessageSource {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~MessageSource() = default;
    // The next good message; nullopt at the end of the input, at `deadline`
    // or on a read error, which Failure() then names.
    virtual std::optional<QueuedMessage> Next(Deadline deadline) = 0;
    // Waits up to `until` for input that Next can take without waiting: true
    // once some is there, or the input has ended or failed (Next then says
    // so at once); false when `until` came first.
    virtual bool WaitForInput(Deadline until) = 0;
    // The lines skipped so far, in file order.
    virtual const std::vector<BadLine>& BadLines() const = 0;
    // Empty unless the input could not be read to its end.
    virtual const std::string& Failure() const = 0;
};

// One message given whole, as `send --to` makes it.
class SingleMessage final : public MessageSource {
public:
    explicit SingleMessage(QueuedMessage message) : message_(std::move(message)) {}
    std::optional<QueuedMessage> Next(Deadline) override;
    bool WaitForInput(Deadline) override { return true; }
    const std::vector<BadLine>& BadLines() const override { return none_; }
    const std::string& Failure() const override { return noFailure_; }

private:
    std::optional<QueuedMessage> message_;
    std::vector<BadLine> none_;
    std::string noFailure_;
};

// Longer lines are bad lines: no message needs more, and a source without
// line ends (/dev/zero) must not grow mailhost without bound.
inline constexpr std::size_t kMaxBatchLineBytes = 1024 * 1024;
// Deeper nesting is a bad line; no message field nests at all.
inline constexpr int kMaxBatchDepth = 64;

// Whether the JSON text nests arrays and objects deeper than `limit`;
// brackets inside strings do not count.
bool NestsDeeperThan(std::string_view line, int limit);

// A JSON Lines batch read as a stream: one line in memory at a time, blank
// lines skipped, bad ones kept with their number. Waiting for input never
// outlasts the deadline given to Next, so a FIFO without a writer or a
// source without end ends the read instead of holding mailhost.
class BatchReader final : public MessageSource {
public:
    // "-" reads standard input. Null with `error` set when `source` cannot be
    // opened or is a directory.
    static std::unique_ptr<BatchReader> Open(const std::string& source, std::string& error);
    ~BatchReader() override;
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    std::optional<QueuedMessage> Next(Deadline deadline) override;
    // True also for the start of a line whose end has not come yet.
    bool WaitForInput(Deadline until) override;
    const std::vector<BadLine>& BadLines() const override { return badLines_; }
    const std::string& Failure() const override { return failure_; }

private:
    BatchReader(int fd, bool owned, std::string name);
    enum class LineEnd { Line, TooLong, End };
    LineEnd ReadLine(std::string& line, Deadline deadline);
    bool Fill(Deadline deadline);

    int fd_;
    bool owned_;
    std::string name_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool atEnd_ = false;
    std::size_t number_ = 0;
    std::vector<BadLine> badLines_;
    std::string failure_;
};

}  // namespace mailagent::host
