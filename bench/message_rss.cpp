// Loads a file as an attachment, composes the message around it and reports
// the sizes: run under /usr/bin/time -v for the peak resident memory.
#include <cstdio>
#include <ctime>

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
    const mailagent::Bytes text = mailagent::ComposeMessage(mailer.GetDraft(), std::time(nullptr), "<rss@example.com>");
    std::printf("attachment %llu bytes, message %zu bytes\n",
                static_cast<unsigned long long>(mailer.GetDraft().GetAttachments()[0].size), text.size());
    return 0;
}
