/*
 * Copies a message from a stream into a file descriptor while judging it, so that an oversized or
 * malformed message is refused without being held whole in memory. Each piece read goes through
 * the lone-dot filter when that is asked for, then through the scanner's checks, and last into a
 * buffer that is written out as it fills. The header alone is also kept in memory, for the caller
 * to parse. The first failure is recorded in the result and ends the copying; the file may by then
 * hold part of the message, so its contents count only when the fault is None.
 */
#include "SendmailInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "MessageScan.h"

namespace mailagent::host {

namespace {

// Both the size of one read and the fill level at which the sink writes its buffer out.
constexpr std::size_t kPieceOctets = 64 * 1024;

// Collects what is kept in pieces and writes them to the file a buffer at a
// time, judging every byte on the way.
class MessageSink {
public:
    MessageSink(int fd, std::int64_t limit, SendmailInput& result) : fd_(fd), limit_(limit), result_(result) {}

    // False once the message is refused, with the reason in the result. The scanner goes first
    // because the size and header checks below read totals that must already include `bytes`. A
    // refused piece never enters the buffer, though earlier ones may be in the file.
    bool Put(std::string_view bytes)
    {
        if (!scanner_.Feed(bytes))
            return Refuse(scanner_.Fault() == ScanFault::NulByte ? InputFault::NulByte : InputFault::LineTooLong);
        // A limit of zero or less means no limit; a message of exactly `limit` octets passes.
        if (limit_ > 0 && scanner_.Size() > limit_)
            return Refuse(InputFault::TooLarge);
        if (!KeepHeader(bytes))
            return Refuse(InputFault::HeaderTooLarge);
        buffer_.append(bytes);
        return buffer_.size() < kPieceOctets || Flush();
    }

    // Writes what is left below the flush threshold; without this call the tail of the message
    // would be missing from the file.
    bool Finish()
    {
        scanner_.Finish();
        result_.size = scanner_.Size();
        return Flush();
    }

private:
    bool KeepHeader(std::string_view bytes)
    {
        // Until the scanner has found the header's end, everything so far counts as header. With
        // 100 octets kept and an end then found at 120, the first 20 of this piece are added;
        // later pieces add nothing, as `end` no longer exceeds `kept`.
        const std::int64_t end = scanner_.HeaderEnd() < 0 ? scanner_.Size() : scanner_.HeaderEnd();
        if (end > kMaxHeaderOctets)
            return false;
        const auto kept = static_cast<std::int64_t>(result_.header.size());
        if (end > kept)
            result_.header.append(bytes.substr(0, std::min(static_cast<std::size_t>(end - kept), bytes.size())));
        return true;
    }

    bool Flush()
    {
        std::string_view rest = buffer_;
        // write() may take only part of the data, so it is repeated for the rest, and again when a
        // signal interrupts it.
        while (!rest.empty()) {
            const ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // A write of zero octets sets no errno, so a full disk is reported instead of a
                // stale value.
                result_.writeError = written < 0 ? errno : ENOSPC;
                return Refuse(InputFault::NotWritten);
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        buffer_.clear();
        return true;
    }

    // Returns false so that a check can record its fault and fail in one statement.
    bool Refuse(InputFault fault)
    {
        result_.fault = fault;
        result_.line = scanner_.Line();
        return false;
    }

    const int fd_;
    const std::int64_t limit_;
    SendmailInput& result_;
    MessageScanner scanner_;
    std::string buffer_;
};

// Passes bytes on, holding back the start of a line that may yet be the
// lone dot ("." or ".\r" before its LF) that ends the message.
class DotEnd {
public:
    // False when the message ends here; `pass` then holds what goes before.
    bool Take(char c, std::string& pass)
    {
        if (lineStart_ && held_.empty() && c == '.') {
            held_ = ".";
            return true;
        }
        if (held_ == "." && c == '\r') {
            held_ = ".\r";
            return true;
        }
        if (!held_.empty() && c == '\n') {
            held_.clear();
            return false;
        }
        // The line was not a lone dot after all, so the held bytes go out first, unchanged: "..a"
        // comes out as "..a", with no dot removed.
        pass.append(held_);
        held_.clear();
        pass.push_back(c);
        lineStart_ = c == '\n';
        return true;
    }

    // A lone dot on the last line, without its line end, ends it as well.
    void DropHeld() { held_.clear(); }

private:
    // Stays true while a dot is held, and outlives a call, so a lone dot split between two reads
    // is still recognised.
    bool lineStart_ = true;
    std::string held_;
};

}  // namespace

SendmailInput StreamSendmailMessage(std::istream& in, bool dotEndsMessage, std::int64_t limit, int fd)
{
    SendmailInput result;
    MessageSink sink(fd, limit, result);
    DotEnd dotEnd;
    std::array<char, kPieceOctets> piece{};
    std::string pass;
    bool ended = false;
    while (!ended && in) {
        // A short last read sets the stream's fail state yet still delivers bytes, so gcount()
        // decides whether there is anything to handle.
        in.read(piece.data(), piece.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        std::string_view bytes(piece.data(), got);
        if (dotEndsMessage) {
            pass.clear();
            // Stops at the ending dot; whatever follows it in this piece is dropped.
            for (std::size_t at = 0; at < got && !ended; ++at)
                ended = !dotEnd.Take(piece[at], pass);
            bytes = pass;
        }
        if (!sink.Put(bytes))
            return result;
    }
    dotEnd.DropHeld();
    // The return value is not needed: a failed last write is already recorded in `result`.
    sink.Finish();
    return result;
}

// `limit` has to be the one the message was streamed with. For NotWritten the system's reason is
// left to the caller, which has it in `writeError`.
std::string DescribeInputFault(const SendmailInput& input, std::int64_t limit)
{
    const std::string line = "line " + std::to_string(input.line);
    switch (input.fault) {
    case InputFault::None:
        break;
    case InputFault::NulByte:
        return line + " holds a NUL byte";
    case InputFault::LineTooLong:
        return line + " is longer than " + std::to_string(kMaxTextLineOctets) + " octets";
    case InputFault::TooLarge:
        return "the message is larger than the \"Maximum Message Size\" of " + std::to_string(limit) + " octets";
    case InputFault::HeaderTooLarge:
        return "the header is larger than " + std::to_string(kMaxHeaderOctets) + " octets";
    case InputFault::NotWritten:
        return "the message could not be written to the queue folder";
    }
    return {};
}

// The caller owns the descriptor, or gets -1 with errno telling why. Either way the file has no
// name left in the folder, so it vanishes when its last descriptor closes, even after a crash.
int OpenMessageFile(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT))
        return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = folder + "/message.XXXXXX";
    // Replaces the X's in `path` itself, which is how unlink() below gets the real name.
    const int named = ::mkostemp(path.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(path.c_str());
    return named;
}

}  // namespace mailagent::host
