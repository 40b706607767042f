/*
 * Turns JSON Lines input into queued messages, one per good line, without holding more than one
 * line and one read buffer of text. Next pulls a line through ReadLine, which calls Fill whenever
 * the buffer is used up; the line then passes the blank and nesting tests before ParseBatchLine
 * builds the message. A bad line is recorded with its number and the reading goes on, while a
 * failed read or a passed deadline sets failure_, after which no further line comes. SingleMessage
 * offers the same interface for one ready-made message.
 */
#include "BatchInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "HeaderValues.h"

namespace mailagent::host {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Size of one read. A line may span several: a line of the full 1 MiB takes at least 16 of them.
constexpr std::size_t kReadChunk = 64 * 1024;

// Appends to `list`, taking a lone string as a list of one. On a non-string item it returns false
// with the earlier items already appended. An empty array is accepted and adds nothing.
bool TextList(const json& value, const char* key, std::vector<std::string>& list, std::string& reason)
{
    if (value.is_string()) {
        list.push_back(value.get<std::string>());
        return true;
    }
    if (!value.is_array()) {
        reason = std::string("\"") + key + "\" must be a string or a list of strings";
        return false;
    }
    for (const auto& item : value) {
        if (!item.is_string()) {
            reason = std::string("\"") + key + "\" must hold strings only";
            return false;
        }
        list.push_back(item.get<std::string>());
    }
    return true;
}

bool Text(const json& value, const char* key, std::string& text, std::string& reason)
{
    if (!value.is_string()) {
        reason = std::string("\"") + key + "\" must be a string";
        return false;
    }
    text = value.get<std::string>();
    return true;
}

// Stores one key's value in `message`, or refuses it with `reason`. An unknown key is refused, not
// skipped, so a misspelt "subjet" fails its line instead of sending a message without a subject.
bool Field(const std::string& key, const json& value, QueuedMessage& message, std::string& reason)
{
    if (key == "to") {
        std::vector<std::string> to;
        // Gathered in a local list first so that the count can be checked: "to": [] and "to":
        // ["a", "b"] are both refused, "to": ["a"] is the same as "to": "a".
        if (!TextList(value, "to", to, reason))
            return false;
        // The record has one To text; more would have to become Cc silently.
        if (to.size() != 1) {
            reason = "\"to\" must name exactly one recipient (put the others in \"cc\")";
            return false;
        }
        message.to = to.front();
        return true;
    }
    if (key == "cc")
        return TextList(value, "cc", message.cc, reason);
    if (key == "bcc")
        return TextList(value, "bcc", message.bcc, reason);
    if (key == "attachments") {
        // TextList would accept a lone string, so the list-only rule for attachments has to be
        // checked here.
        if (!value.is_array()) {
            reason = "\"attachments\" must be a list of paths";
            return false;
        }
        return TextList(value, "attachments", message.attachments, reason);
    }
    if (key == "from")
        return Text(value, "from", message.sender, reason);
    if (key == "subject")
        return Text(value, "subject", message.subject, reason);
    if (key == "body")
        return Text(value, "body", message.body, reason);
    reason = "unknown key \"" + key + "\"";
    return false;
}

bool IsBlank(const std::string& line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

bool ParseBatchLine(const std::string& line, QueuedMessage& message, std::string& reason)
{
    // The false turns exceptions off: a syntax error gives a discarded value instead. Text after
    // the object is an error too, so two objects on one line are refused.
    const json object = json::parse(line, nullptr, false);
    if (object.is_discarded()) {
        reason = "not valid JSON";
        return false;
    }
    if (!object.is_object()) {
        reason = "not a JSON object";
        return false;
    }
    if (!object.contains("to")) {
        reason = "\"to\" is missing";
        return false;
    }
    // Clears whatever the caller passed in, so no field survives from an earlier message. A
    // refusal from here on can leave `message` partly filled; use it only when the result is true.
    message = QueuedMessage{};
    for (const auto& [key, value] : object.items()) {
        if (!Field(key, value, message, reason))
            return false;
    }
    // Runs once all the fields are set, since it looks at the message as a whole and names the
    // offending key.
    if (const auto field = ValueWithControlByte(message)) {
        reason = "\"" + std::string(BatchKey(*field)) + "\" holds a control byte (NUL, a line end or another)";
        return false;
    }
    if (IsNullSender(message.sender)) {
        reason = "\"from\" is the null sender <>, which only a whole message can have (mailhost sendmail -f '<>')";
        return false;
    }
    return true;
}

std::optional<QueuedMessage> SingleMessage::Next(Deadline)
{
    // Puts nullopt in place of the message, so the second call reports the end. Only moving from
    // message_ would leave the optional engaged, and it would be handed out again.
    return std::exchange(message_, std::nullopt);
}

// Stops at the first bracket beyond the limit: with limit 1, "[[" is true at its second byte. It
// only counts and does not check that brackets match; that is left to the parser.
bool NestsDeeperThan(std::string_view line, int limit)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::unique_ptr<BatchReader> BatchReader::Open(const std::string& source, std::string& error)
{
    const bool standardInput = source == "-";
    const std::string name = standardInput ? "standard input" : "the batch file " + source;
    // O_NONBLOCK: a FIFO is opened at once, writer or not; reads wait in poll.
    const int fd = standardInput ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = name + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    // Opening a directory for reading succeeds, so it must be caught here to get a clear message.
    // When fstat itself fails, the reader is still made and a later read reports any trouble.
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!standardInput)
            close(fd);
        error = name + " is a directory";
        return nullptr;
    }
    return std::unique_ptr<BatchReader>(new BatchReader(fd, !standardInput, name));
}

BatchReader::BatchReader(int fd, bool owned, std::string name)
    : fd_(fd), owned_(owned), name_(std::move(name)), buffer_(kReadChunk)
{
}

BatchReader::~BatchReader()
{
    if (owned_)
        close(fd_);
}

// Refills the buffer, discarding its content, so call it only when begin_ equals end_. False means
// either the end of input (atEnd_) or an error (failure_). Less than a whole millisecond left
// counts as a passed deadline.
bool BatchReader::Fill(Deadline deadline)
{
    begin_ = end_ = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            failure_ = name_ + " was not read to its end within the wait";
            return false;
        }
        pollfd ready{fd_, POLLIN, 0};
        // One wait for input up to the deadline: the loop looks at it again.
        const int polled = poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (polled < 0 && errno != EINTR) {
            failure_ = name_ + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (polled <= 0)
            continue;
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        // Input can be gone again after poll reported it, and the descriptor may be non-blocking;
        // both cases go back to waiting, still under the deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            failure_ = name_ + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            atEnd_ = true;
            return false;
        }
        end_ = static_cast<std::size_t>(n);
        return true;
    }
}

BatchReader::LineEnd BatchReader::ReadLine(std::string& line, Deadline deadline)
{
    line.clear();
    bool tooLong = false;
    for (;;) {
        // Both flags are tested before Fill, so an end or a failure once met is final. A line cut
        // off by a failure is dropped, not returned as if it were whole.
        if (begin_ == end_ && (atEnd_ || !failure_.empty() || !Fill(deadline))) {
            if (!failure_.empty() || (line.empty() && !tooLong))
                return LineEnd::End;
            return tooLong ? LineEnd::TooLong : LineEnd::Line;  // the last line had no line end
        }
        const char* from = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
        const std::size_t take = newline == nullptr ? end_ - begin_ : static_cast<std::size_t>(newline - from);
        // Past the limit the rest of the line is only skipped, never kept.
        if (!tooLong && line.size() + take > kMaxBatchLineBytes) {
            tooLong = true;
            line.clear();
        }
        if (!tooLong)
            line.append(from, take);
        begin_ += take;
        if (newline != nullptr) {
            ++begin_;
            return tooLong ? LineEnd::TooLong : LineEnd::Line;
        }
    }
}

bool BatchReader::WaitForInput(Deadline until)
{
    if (begin_ != end_ || atEnd_ || !failure_.empty())
        return true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd ready{fd_, POLLIN, 0};
        // Clamping to 0 still polls once when `until` has passed, so input already there is
        // noticed.
        const int polled = poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
        // A poll that fails leaves the error for Next to meet and name.
        if (polled != 0 && !(polled < 0 && errno == EINTR))
            return true;
        if (left.count() <= 0)
            return false;
    }
}

std::optional<QueuedMessage> BatchReader::Next(Deadline deadline)
{
    for (std::string line;;) {
        const LineEnd got = ReadLine(line, deadline);
        if (got == LineEnd::End)
            return std::nullopt;
        // Counts blank and bad lines too, so the number matches the line in the file: a bad line
        // after one message and one blank line is number 3.
        ++number_;
        if (got == LineEnd::TooLong) {
            badLines_.push_back({number_, "longer than 1 MiB"});
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (IsBlank(line))
            continue;
        // Checked on the raw text, before the parser builds anything from it.
        if (NestsDeeperThan(line, kMaxBatchDepth)) {
            badLines_.push_back({number_, "nested deeper than " + std::to_string(kMaxBatchDepth) + " levels"});
            continue;
        }
        QueuedMessage message;
        std::string reason;
        if (ParseBatchLine(line, message, reason))
            return message;
        badLines_.push_back({number_, std::move(reason)});
    }
}

}  // namespace mailagent::host
