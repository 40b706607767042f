// Reads a message with one file attached the way it is sent, a chunk at a
// time, and reports the sizes: run under /usr/bin/time -v for the peak
// resident memory, which should not grow with the file.
#include <cstdio>
#include <ctime>

#include "MessageComposer.h"
#include "SmtpMailer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    mailagent::SmtpMailer mailer("to@example.org", "from@example.com", "Large", "See the attachment.\n",
                                 "localhost", 25, false);
    if (!mailer.AddAttachment(argv[1])) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const mailagent::MessageDraft& draft = mailer.GetDraft();
    mailagent::MessageSource source = mailagent::ComposedSource(
        draft, mailagent::FixHeader(draft, mailagent::ShapeOf(draft), std::time(nullptr), "<rss@example.com>"));
    mailagent::Bytes chunk(mailagent::kSourceChunkInputBytes, '\0');
    unsigned long long read = 0;
    while (const std::size_t count = source.Read(chunk.data(), chunk.size())) {
        read += count;
    }
    std::printf("attachment %llu bytes, message %llu bytes (%llu reckoned)\n",
                static_cast<unsigned long long>(draft.GetAttachments()[0].size), read,
                static_cast<unsigned long long>(source.Size()));
    return source.Problem().fault == mailagent::SourceFault::None && read == source.Size() ? 0 : 1;
}
