// A message text handed out piece by piece into the reader's buffer, so
// that a message with large attachments is never whole in memory: each
// attachment is read and Base64-encoded a chunk at a time as the text is
// read. Its size is known before the first byte, reckoned from the sizes
// the attachment files had when they were added; a file that no longer has
// that size, or can no longer be read, ends the text early with a problem
// instead of giving a text that differs from the size declared for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"

namespace mailagent {

enum class SourceFault : std::uint8_t {
    None,
    FileGone,     // it could not be opened, or is no longer a regular file
    FileChanged,  // its size is not the one the text was reckoned with
    FileUnreadable,  // a read failed part-way
};

struct SourceProblem {
    SourceFault fault = SourceFault::None;
    std::string path;
    std::string detail;  // "is 12 bytes now, not 10" and the like, for people
};

// Attachments are read in this many bytes at a time: a multiple of a
// Base64 line's input, so that chunks encode to the same text as the whole.
inline constexpr std::size_t kSourceChunkInputBytes = kBase64LineInputBytes * 1150;

class MessageSource {
public:
    MessageSource();
    ~MessageSource();
    MessageSource(MessageSource&&) noexcept;
    MessageSource& operator=(MessageSource&&) noexcept;
    MessageSource(const MessageSource&) = delete;
    MessageSource& operator=(const MessageSource&) = delete;

    // The pieces, in order. A copied text joins the one before it.
    void AddText(std::string_view text);
    // Not copied: `text` must stay unchanged while the source is read.
    void AddKept(std::string_view text);
    // Not copied either; read with every line end (LF, bare CR, CR LF) as
    // CR LF and its last line ended (PrebuiltMessageText).
    void AddWithLineEnds(std::string_view text);
    // The file's content as Base64 with CR LF after every 76 characters,
    // reckoned at `size` bytes.
    void AddBase64File(std::string path, std::uint64_t size);
    // `text` before everything else (a signature over the rest).
    void Prepend(std::string text);

    std::uint64_t Size() const { return size_; }
    // Fills `out` with up to `room` next bytes; fewer only at the end of the
    // text or at a problem, 0 once there.
    std::size_t Read(char* out, std::size_t room);
    // Back to the first byte, with no problem.
    void Restart();
    const SourceProblem& Problem() const { return problem_; }
    // Whether every file still is a regular file of its reckoned size; sets
    // the problem when one is not. Reads nothing of their content.
    bool FilesUnchanged();

private:
    enum class Kind : std::uint8_t { Text, Kept, WithLineEnds, Base64File };
    struct Piece {
        Kind kind;
        std::string text;       // Text; the path for Base64File
        std::string_view kept;  // Kept, WithLineEnds
        std::uint64_t fileSize = 0;
        std::uint64_t size = 0;  // the bytes it yields
    };
    struct ReadState;

    void AddPiece(Piece piece);
    void Enter();
    std::size_t ReadPiece(const Piece& piece, char* out, std::size_t room);
    std::size_t ReadLineEnds(const Piece& piece, char* out, std::size_t room);
    std::size_t ReadFile(const Piece& piece, char* out, std::size_t room);
    bool OpenFile(const Piece& piece);
    bool EncodeNextChunk(const Piece& piece);
    bool CheckFileEnd(const Piece& piece);
    void Fail(SourceFault fault, const Piece& piece, std::string detail);

    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    std::size_t at_ = 0;         // the piece being read
    std::uint64_t emitted_ = 0;  // of that piece
    std::unique_ptr<ReadState> state_;
    SourceProblem problem_;
};

// The whole text, up to a problem.
Bytes ReadAll(MessageSource& source);

}  // namespace mailagent
