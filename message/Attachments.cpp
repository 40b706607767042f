// The parts read from files: attachments and the HTML body.
#include <unistd.h>

#include <utility>

#include "FileReader.h"
#include "MessageDraft.h"

namespace mailagent {

std::string AttachmentFileName(std::string_view path)
{
    std::size_t separator = path.rfind('/');
    if (separator == std::string_view::npos) {
        separator = path.rfind('\\');
    }
    if (separator == std::string_view::npos) {
        return std::string(path);
    }
    return std::string(path.substr(separator + 1));
}

bool MessageDraft::AddAttachment(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    const OpenedFile file = OpenRegularFile(path);
    if (file.fd < 0) {
        return false;
    }
    ::close(file.fd);
    attachments_.push_back({path, WithoutControlBytes(AttachmentFileName(path)), file.size});
    return true;
}

bool MessageDraft::RemoveAttachment(const std::string& pathOrName)
{
    if (pathOrName.empty()) {
        return false;
    }
    const std::string fileName = WithoutControlBytes(AttachmentFileName(pathOrName));
    for (auto it = attachments_.begin(); it != attachments_.end(); ++it) {
        if (it->fileName == fileName) {
            attachments_.erase(it);
            return true;
        }
    }
    return false;
}

void MessageDraft::ClearAttachments()
{
    attachments_.clear();
}

bool MessageDraft::SetHtmlBody(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    htmlBody_ = Base64Encode(text, true);
    htmlCharset_ = CharsetOf(text);
    return true;
}

bool MessageDraft::SetHtmlBodyFromFile(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    std::optional<Bytes> content = ReadRegularFile(path);
    if (!content) {
        return false;
    }
    htmlBody_ = Base64Encode(*content, true);
    htmlCharset_ = CharsetOf(*content);
    return true;
}

}  // namespace mailagent
