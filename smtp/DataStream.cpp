#include "DataStream.h"

namespace mailagent {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kLineStartDot = "\n.";

}  // namespace

void DotStuffer::Add(std::string_view piece, Bytes& out)
{
    if (piece.empty()) {
        return;
    }
    if (lineStart_ && piece.front() == '.') {
        out.push_back('.');
    }
    std::size_t start = 0;
    for (std::size_t at = piece.find(kLineStartDot); at != std::string_view::npos;
         at = piece.find(kLineStartDot, at + kLineStartDot.size())) {
        out.append(piece.substr(start, at + 1 - start));
        out.push_back('.');
        start = at + 1;
    }
    out.append(piece.substr(start));
    Remember(piece);
}

void DotStuffer::Remember(std::string_view piece)
{
    beforeLast_ = piece.size() > 1 ? piece[piece.size() - 2] : last_;
    last_ = piece.back();
    lineStart_ = last_ == '\n';
}

std::string_view DotStuffer::Frame(std::string_view piece, Bytes& scratch)
{
    if (piece.empty() || (lineStart_ && piece.front() == '.') || piece.find(kLineStartDot) != std::string_view::npos) {
        scratch.clear();
        Add(piece, scratch);
        return scratch;
    }
    Remember(piece);
    return piece;
}

void DotStuffer::Finish(Bytes& out, bool withEnd)
{
    if (beforeLast_ != kLineBreak[0] || last_ != kLineBreak[1]) {
        out.append(kLineBreak);
    }
    if (withEnd) {
        out.append(kEndOfDataLine);
    }
}

Bytes DataStreamText(std::string_view text)
{
    DotStuffer stuffer;
    Bytes whole;
    whole.reserve(text.size() + kLineBreak.size() + kEndOfDataLine.size());
    stuffer.Add(text, whole);
    stuffer.Finish(whole, true);
    return whole;
}

}  // namespace mailagent
