/*
 * Brings header fields and body into the relaxed form that a DKIM signature covers, and hashes the
 * body with SHA-256. SplitHeaderAndBody returns views into the caller's message, which must
 * outlive them, while RelaxedHeader builds a new string from one field. For the body,
 * RelaxedBodyHasher cuts the incoming pieces into lines, and RelaxedBodyFeed normalizes each line
 * and passes it to the OpenSSL context. Pieces must be added in body order, and Finish comes once,
 * after the last. A digest that could not be set up shows only there, as an empty result.
 */
#include "DkimCanon.h"

#include <openssl/evp.h>

#include <memory>

namespace mailagent {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// ASCII only and independent of the locale; bytes above 0x7F stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends `text` with every run of WSP as one space and CR LF pairs removed.
void AppendCompressed(std::string& out, std::string_view text)
{
    // The space is written only when another character follows, so a run at the end vanishes while
    // one at the start leaves a single space. The flag outlasts a removed CR LF: "a", space, CR
    // LF, tab, "b" becomes "a b".
    bool inWsp = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A CR without its LF is ordinary text and is copied.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (IsWsp(c)) {
            inWsp = true;
            continue;
        }
        if (inWsp)
            out += ' ';
        inWsp = false;
        out += c;
    }
}

// Without a colon the whole field counts as the name. Spaces before the colon are dropped, so
// "Subject : x" gives "Subject".
std::string_view NameOf(std::string_view field)
{
    std::size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && IsWsp(name.back()))
        name.remove_suffix(1);
    return name;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Feeds the relaxed form of the body, line by line, to a SHA-256 context.
// Empty lines are only counted until a line with text follows, so those at
// the end never reach the digest.
class RelaxedBodyFeed {
public:
    explicit RelaxedBodyFeed(EVP_MD_CTX* context) : context_(context) {}

    // `line` comes without its CR LF. A line of only spaces and tabs counts as empty.
    void Line(std::string_view line)
    {
        const std::size_t last = line.find_last_not_of(" \t");
        if (last == std::string_view::npos) {
            ++pendingEmpty_;
            return;
        }
        line = line.substr(0, last + 1);
        // The lines "a", "", "" and "b" feed two bare CR LF before "b"; had "b" not come, only "a"
        // and its CR LF would be hashed.
        for (; pendingEmpty_ > 0; --pendingEmpty_)
            Update(kCrLf);
        // Most lines (Base64, plain prose) have no tab and no run of spaces:
        // they go to the digest as they are, uncopied.
        if (line.find('\t') == std::string_view::npos && line.find("  ") == std::string_view::npos) {
            Update(line);
        } else {
            // Cleared first because AppendCompressed appends to what is there.
            line_.clear();
            AppendCompressed(line_, line);
            Update(line_);
        }
        Update(kCrLf);
    }

private:
    void Update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }

    // Not owned: the Digest that holds this feed frees it.
    EVP_MD_CTX* context_;
    std::string line_;
    std::size_t pendingEmpty_ = 0;
};

}  // namespace

bool SameFieldName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

SplitMessage SplitHeaderAndBody(std::string_view message)
{
    SplitMessage split;
    std::size_t at = 0;
    std::size_t fieldStart = std::string_view::npos;
    // Ends the open field at offset `end`, which excludes its CR LF. Text without a colon is
    // dropped together with its continuation lines.
    auto closeField = [&](std::size_t end) {
        if (fieldStart == std::string_view::npos)
            return;
        std::string_view text = message.substr(fieldStart, end - fieldStart);
        if (text.find(':') != std::string_view::npos)
            split.fields.push_back({NameOf(text), text});
        fieldStart = std::string_view::npos;
    };
    while (at < message.size()) {
        std::size_t end = message.find(kCrLf, at);
        std::size_t lineEnd = end == std::string_view::npos ? message.size() : end;
        std::size_t next = end == std::string_view::npos ? message.size() : end + kCrLf.size();
        // An empty line ends the header. In "A: b", CR LF, CR LF, "hi" it is found at offset 6, so
        // the field ends at 4, before its own CR LF, and the body starts at 8.
        if (lineEnd == at) {
            closeField(at > 0 ? at - kCrLf.size() : at);
            split.body = message.substr(next);
            return split;
        }
        // A continuation line leaves the field open, so the field's text takes in the fold.
        if (!IsWsp(message[at])) {
            closeField(at > 0 ? at - kCrLf.size() : at);
            fieldStart = at;
        }
        at = next;
    }
    // No empty line was found: everything was header, and the last field is closed without its CR
    // LF.
    std::size_t end = message.size();
    if (message.ends_with(kCrLf))
        end -= kCrLf.size();
    closeField(end);
    return split;
}

// "Subject : A", CR LF, tab, "B " becomes "subject:A B".
std::string RelaxedHeader(std::string_view field)
{
    std::size_t colon = field.find(':');
    std::string out;
    out.reserve(field.size());
    for (char c : NameOf(field))
        out += Lower(c);
    out += ':';
    // Returns here because npos + 1 wraps to 0, which would make the whole field its own value.
    if (colon == std::string_view::npos)
        return out;
    std::string value;
    AppendCompressed(value, field.substr(colon + 1));
    std::size_t first = value.find_first_not_of(' ');
    if (first != std::string::npos) {
        std::size_t last = value.find_last_not_of(' ');
        out.append(value, first, last - first + 1);
    }
    return out;
}

// `context` must be declared before `feed`, which is built from its pointer.
struct RelaxedBodyHasher::Digest {
    Digest() : context(EVP_MD_CTX_new()), feed(context.get())
    {
        ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    }

    std::unique_ptr<EVP_MD_CTX, DigestFree> context;
    RelaxedBodyFeed feed;
    bool ok = false;
};

RelaxedBodyHasher::RelaxedBodyHasher() : digest_(std::make_unique<Digest>()) {}
// Defined here, where Digest is a complete type, as unique_ptr needs to delete it.
RelaxedBodyHasher::~RelaxedBodyHasher() = default;

// Whole lines go to the digest from the piece itself; only the piece's
// unended last line is kept, to be completed by the next.
void RelaxedBodyHasher::Add(std::string_view bytes)
{
    if (!digest_->ok)
        return;
    std::string_view rest = bytes;
    if (!partLine_.empty()) {
        // A CR LF may be split between the two pieces.
        const bool splitBreak = partLine_.back() == '\r' && !bytes.empty() && bytes.front() == '\n';
        const std::size_t end = splitBreak ? 0 : bytes.find(kCrLf);
        // Still no line end, so the piece only lengthens the kept line.
        if (end == std::string_view::npos) {
            partLine_.append(bytes);
            return;
        }
        if (splitBreak) {
            partLine_.pop_back();
            rest.remove_prefix(1);
        } else {
            partLine_.append(bytes.substr(0, end));
            rest.remove_prefix(end + kCrLf.size());
        }
        digest_->feed.Line(partLine_);
        partLine_.clear();
    }
    for (std::size_t end = rest.find(kCrLf); end != std::string_view::npos; end = rest.find(kCrLf)) {
        digest_->feed.Line(rest.substr(0, end));
        rest.remove_prefix(end + kCrLf.size());
    }
    partLine_.assign(rest);
}

std::optional<Sha256Digest> RelaxedBodyHasher::Finish()
{
    if (!digest_->ok)
        return std::nullopt;
    // Line adds the CR LF the last line lacks. Empty lines still pending in the feed are never
    // written.
    if (!partLine_.empty())
        digest_->feed.Line(partLine_);
    partLine_.clear();
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(digest_->context.get(), digest.data(), &size) != 1)
        return std::nullopt;
    return digest;
}

std::optional<Sha256Digest> RelaxedBodyHash(std::string_view body)
{
    RelaxedBodyHasher hasher;
    hasher.Add(body);
    return hasher.Finish();
}

}  // namespace mailagent
