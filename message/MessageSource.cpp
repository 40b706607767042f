#include "MessageSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "FileReader.h"
#include "LargeBuffer.h"

namespace mailagent {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsLineEndByte(char c)
{
    return c == '\r' || c == '\n';
}

// LF, bare CR and CR LF each become CR LF, and an unended last line (or an
// empty text) gets one.
std::uint64_t WithLineEndsSize(std::string_view raw)
{
    std::uint64_t size = raw.size();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) {
            ++size;
        } else if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) {
            ++size;
        }
    }
    if (raw.empty() || !IsLineEndByte(raw.back())) {
        size += kCrLf.size();
    }
    return size;
}

std::string ErrorText(int error)
{
    return std::generic_category().message(error);
}

std::string SizeChangeText(std::uint64_t now, std::uint64_t reckoned)
{
    return "is " + std::to_string(now) + " bytes now, not " + std::to_string(reckoned);
}

}  // namespace

// What reading the current piece needs; moved with the source as a whole.
struct MessageSource::ReadState {
    ~ReadState() { CloseFile(); }
    void CloseFile()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }

    int fd = -1;
    std::uint64_t fileRead = 0;
    Bytes input;
    Bytes encoded;
    std::size_t encodedAt = 0;
    std::size_t rawAt = 0;
    bool pendingLf = false;  // a CR LF was cut after its CR
    bool entered = false;
};

MessageSource::MessageSource() : state_(std::make_unique<ReadState>()) {}
MessageSource::~MessageSource() = default;
MessageSource::MessageSource(MessageSource&&) noexcept = default;
MessageSource& MessageSource::operator=(MessageSource&&) noexcept = default;

void MessageSource::AddPiece(Piece piece)
{
    size_ += piece.size;
    pieces_.push_back(std::move(piece));
}

void MessageSource::AddText(std::string_view text)
{
    if (!pieces_.empty() && pieces_.back().kind == Kind::Text) {
        pieces_.back().text.append(text);
        pieces_.back().size += text.size();
        size_ += text.size();
        return;
    }
    AddPiece({Kind::Text, std::string(text), {}, 0, text.size()});
}

void MessageSource::AddKept(std::string_view text)
{
    AddPiece({Kind::Kept, {}, text, 0, text.size()});
}

void MessageSource::AddWithLineEnds(std::string_view text)
{
    AddPiece({Kind::WithLineEnds, {}, text, 0, WithLineEndsSize(text)});
}

void MessageSource::AddBase64File(std::string path, std::uint64_t size)
{
    const std::uint64_t encoded = Base64EncodedSize(static_cast<std::size_t>(size), true);
    AddPiece({Kind::Base64File, std::move(path), {}, size, encoded});
}

void MessageSource::Prepend(std::string text)
{
    size_ += text.size();
    const std::uint64_t size = text.size();
    pieces_.insert(pieces_.begin(), Piece{Kind::Text, std::move(text), {}, 0, size});
    Restart();
}

void MessageSource::Restart()
{
    at_ = 0;
    problem_ = {};
    state_->entered = false;
}

// Each piece starts afresh; a file is opened and its size checked on entry,
// so that an empty one is checked too.
void MessageSource::Enter()
{
    ReadState& state = *state_;
    state.CloseFile();
    state.fileRead = 0;
    state.encoded.clear();
    state.encodedAt = 0;
    state.rawAt = 0;
    state.pendingLf = false;
    state.entered = true;
    emitted_ = 0;
    if (at_ < pieces_.size() && pieces_[at_].kind == Kind::Base64File) {
        OpenFile(pieces_[at_]);
    }
}

std::size_t MessageSource::Read(char* out, std::size_t room)
{
    std::size_t filled = 0;
    while (filled < room && at_ < pieces_.size() && problem_.fault == SourceFault::None) {
        if (!state_->entered) {
            Enter();
            continue;
        }
        const Piece& piece = pieces_[at_];
        if (emitted_ == piece.size) {
            ++at_;
            state_->entered = false;
            continue;
        }
        const std::size_t count = ReadPiece(piece, out + filled, room - filled);
        emitted_ += count;
        filled += count;
        if (count == 0) {
            break;
        }
    }
    if (at_ == pieces_.size()) {
        state_->CloseFile();
    }
    return filled;
}

std::size_t MessageSource::ReadPiece(const Piece& piece, char* out, std::size_t room)
{
    std::string_view whole;
    switch (piece.kind) {
    case Kind::Text:
        whole = piece.text;
        break;
    case Kind::Kept:
        whole = piece.kept;
        break;
    case Kind::WithLineEnds:
        return ReadLineEnds(piece, out, room);
    case Kind::Base64File:
        return ReadFile(piece, out, room);
    }
    const std::size_t count = std::min<std::uint64_t>(room, piece.size - emitted_);
    std::memcpy(out, whole.data() + emitted_, count);
    return count;
}

std::size_t MessageSource::ReadLineEnds(const Piece& piece, char* out, std::size_t room)
{
    ReadState& state = *state_;
    const std::string_view raw = piece.kept;
    const char* const end = raw.data() + raw.size();
    std::size_t count = 0;
    if (state.pendingLf) {
        out[count++] = '\n';
        state.pendingLf = false;
    }
    while (count < room && state.rawAt < raw.size()) {
        const char* from = raw.data() + state.rawAt;
        const char* stop = std::find_if(from, end, IsLineEndByte);
        const std::size_t plain = std::min<std::size_t>(static_cast<std::size_t>(stop - from), room - count);
        std::memcpy(out + count, from, plain);
        count += plain;
        state.rawAt += plain;
        if (from + plain != stop || stop == end) {
            continue;
        }
        state.rawAt += *stop == '\r' && stop + 1 != end && stop[1] == '\n' ? 2 : 1;
        out[count++] = '\r';
        if (count < room) {
            out[count++] = '\n';
        } else {
            state.pendingLf = true;
        }
    }
    if (state.rawAt == raw.size() && !state.pendingLf) {
        const std::size_t left = std::min<std::uint64_t>(piece.size - emitted_ - count, kCrLf.size());
        const std::size_t take = std::min(left, room - count);
        std::memcpy(out + count, kCrLf.data() + (kCrLf.size() - left), take);
        count += take;
    }
    return count;
}

std::size_t MessageSource::ReadFile(const Piece& piece, char* out, std::size_t room)
{
    ReadState& state = *state_;
    if (state.encodedAt == state.encoded.size() && !EncodeNextChunk(piece)) {
        return 0;
    }
    const std::size_t count = std::min(room, state.encoded.size() - state.encodedAt);
    std::memcpy(out, state.encoded.data() + state.encodedAt, count);
    state.encodedAt += count;
    return count;
}

bool MessageSource::OpenFile(const Piece& piece)
{
    const OpenedFile file = OpenRegularFile(piece.text);
    if (file.fd < 0) {
        Fail(SourceFault::FileGone, piece,
             file.error == EINVAL ? "is no longer a regular file" : "cannot be opened (" + ErrorText(file.error) + ")");
        return false;
    }
    state_->fd = file.fd;
    if (file.size != piece.fileSize) {
        Fail(SourceFault::FileChanged, piece, SizeChangeText(file.size, piece.fileSize));
        return false;
    }
    return piece.fileSize != 0 || CheckFileEnd(piece);
}

bool MessageSource::EncodeNextChunk(const Piece& piece)
{
    ReadState& state = *state_;
    if (state.input.size() != kSourceChunkInputBytes) {
        state.input.resize(kSourceChunkInputBytes);
    }
    const std::size_t wanted = std::min<std::uint64_t>(kSourceChunkInputBytes, piece.fileSize - state.fileRead);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t count = ::read(state.fd, state.input.data() + got, wanted - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Fail(SourceFault::FileUnreadable, piece, "could not be read (" + ErrorText(errno) + ")");
            return false;
        }
        if (count == 0) {
            Fail(SourceFault::FileChanged, piece,
                 "ended after " + std::to_string(state.fileRead + got) + " of its " +
                     std::to_string(piece.fileSize) + " bytes");
            return false;
        }
        got += static_cast<std::size_t>(count);
    }
    state.fileRead += got;
    state.encoded.resize(Base64EncodedSize(got, true));
    Base64EncodeTo(std::string_view(state.input.data(), got), true, state.encoded.data());
    state.encodedAt = 0;
    return state.fileRead != piece.fileSize || CheckFileEnd(piece);
}

// A file that grew since it was reckoned has more to give after its size.
bool MessageSource::CheckFileEnd(const Piece& piece)
{
    char extra = 0;
    ssize_t count = 0;
    do {
        count = ::read(state_->fd, &extra, 1);
    } while (count < 0 && errno == EINTR);
    state_->CloseFile();
    if (count > 0) {
        Fail(SourceFault::FileChanged, piece, "has grown past its " + std::to_string(piece.fileSize) + " bytes");
        return false;
    }
    return true;
}

bool MessageSource::FilesUnchanged()
{
    for (const Piece& piece : pieces_) {
        if (piece.kind != Kind::Base64File) {
            continue;
        }
        struct stat status{};
        if (::stat(piece.text.c_str(), &status) != 0) {
            Fail(SourceFault::FileGone, piece, "cannot be found (" + ErrorText(errno) + ")");
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            Fail(SourceFault::FileGone, piece, "is no longer a regular file");
            return false;
        }
        if (static_cast<std::uint64_t>(status.st_size) != piece.fileSize) {
            Fail(SourceFault::FileChanged, piece, SizeChangeText(status.st_size, piece.fileSize));
            return false;
        }
    }
    return true;
}

void MessageSource::Fail(SourceFault fault, const Piece& piece, std::string detail)
{
    problem_ = {fault, piece.text, std::move(detail)};
    state_->CloseFile();
}

Bytes ReadAll(MessageSource& source)
{
    Bytes text;
    ReserveBytes(text, static_cast<std::size_t>(source.Size()));
    Bytes chunk(kSourceChunkInputBytes, '\0');
    while (const std::size_t count = source.Read(chunk.data(), chunk.size())) {
        text.append(chunk.data(), count);
    }
    return text;
}

}  // namespace mailagent
