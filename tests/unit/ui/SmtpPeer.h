// aiosmtpd on 127.0.0.1 (the shared fixture script), started on a free port
// for one test and stopped when this object goes; every message it accepts
// is kept as files in a folder of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mailagent::test {

class SmtpPeer {
public:
    // Port() is 0 when the peer did not report ready within its time limit.
    explicit SmtpPeer(const std::filesystem::path& outDir);
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    int Port() const { return port_; }

    struct Message {
        std::string envelope;  // the JSON record of MAIL FROM and RCPT TO
        std::string data;      // the DATA bytes as sent
    };
    std::vector<Message> Messages() const;

private:
    std::filesystem::path outDir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace mailagent::test
