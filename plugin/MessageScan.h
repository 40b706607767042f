// A whole message text judged piece by piece, as it arrives: a host that
// reads it from a pipe and the agent that copies it into the queue refuse
// the same bytes without either holding the text. A line ends at CR LF, LF
// or a bare CR (each is sent as CR LF); its end does not count towards its
// length.
#pragma once

#include <cstdint>
#include <string_view>

namespace mailagent {

// RFC 5322 section 2.1.1: at most 998 octets before a line's end.
inline constexpr std::int64_t kMaxTextLineOctets = 998;

enum class ScanFault { None, NulByte, LineTooLong };

class MessageScanner {
public:
    // Takes the next piece; false once a fault was found, and from then on.
    bool Feed(std::string_view piece)
    {
        for (const char c : piece)
            if (!Take(c))
                return false;
        return true;
    }

    // Ends the text: a header without a body ends with it.
    void Finish()
    {
        if (headerEndPending_) {
            headerEnd_ = size_;
            headerEndPending_ = false;
        }
    }

    ScanFault Fault() const { return fault_; }
    // The 1-based line of the fault, or of the byte read last.
    std::uint64_t Line() const { return line_; }
    std::int64_t Size() const { return size_; }
    // Octets up to and including the empty line that ends the header; -1
    // while it has not ended.
    std::int64_t HeaderEnd() const { return headerEnd_; }

private:
    bool Take(char c)
    {
        if (fault_ != ScanFault::None)
            return false;
        const std::int64_t at = size_++;
        if (afterCr_) {
            afterCr_ = false;
            if (c == '\n') {
                if (headerEndPending_) {
                    headerEnd_ = at + 1;
                    headerEndPending_ = false;
                }
                return true;
            }
        }
        if (headerEndPending_) {
            headerEnd_ = at;  // the empty line ended at a bare CR
            headerEndPending_ = false;
        }
        if (c == '\0')
            return Refuse(ScanFault::NulByte);
        if (c == '\r' || c == '\n') {
            EndLine(at, c == '\r');
            return true;
        }
        if (++lineLength_ > kMaxTextLineOctets)
            return Refuse(ScanFault::LineTooLong);
        return true;
    }

    void EndLine(std::int64_t at, bool cr)
    {
        if (headerEnd_ < 0 && lineLength_ == 0) {
            if (cr)
                headerEndPending_ = true;
            else
                headerEnd_ = at + 1;
        }
        lineLength_ = 0;
        ++line_;
        afterCr_ = cr;
    }

    bool Refuse(ScanFault fault)
    {
        fault_ = fault;
        return false;
    }

    ScanFault fault_ = ScanFault::None;
    std::uint64_t line_ = 1;
    std::int64_t size_ = 0;
    std::int64_t lineLength_ = 0;
    std::int64_t headerEnd_ = -1;
    bool afterCr_ = false;
    bool headerEndPending_ = false;
};

}  // namespace mailagent
