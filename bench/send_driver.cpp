// One message sent by the SMTP client in a process of its own, the way curl
// sends one, so that compare-send.sh can time both whole processes alike.
//
//   send_driver --server HOST --port N --from ADDR --to ADDR --subject TEXT
//               --body-file FILE [--attach FILE] [--dump FILE]
//
// --dump writes the composed message (without its final ".\r\n", which curl
// adds itself) and sends nothing. Exit status 0 when the server answered 250.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "SmtpMailer.h"

namespace {

constexpr int kUsage = 2;
constexpr std::size_t kFinalDotLength = 3;  // ".\r\n" after the last CRLF

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ParseArguments(int argc, char** argv, std::map<std::string, std::string>& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            return false;
        }
        options[name.substr(2)] = argv[i + 1];
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    if (!ParseArguments(argc, argv, options) || options["server"].empty() || options["to"].empty()) {
        std::cerr << "usage: send_driver --server HOST --port N --from ADDR --to ADDR "
                     "--subject TEXT --body-file FILE [--attach FILE] [--dump FILE]\n";
        return kUsage;
    }
    mailagent::SmtpMailer mailer(options["to"], options["from"], options["subject"],
                                 ReadAll(options["body-file"]), options["server"],
                                 static_cast<std::uint32_t>(std::atoi(options["port"].c_str())),
                                 false);
    if (!options["attach"].empty() && !mailer.AddAttachment(options["attach"])) {
        std::cerr << "send_driver: cannot read " << options["attach"] << "\n";
        return kUsage;
    }
    if (!options["dump"].empty()) {
        const mailagent::Bytes message = mailer.ComposeMessage();
        std::ofstream(options["dump"], std::ios::binary)
            << message.substr(0, message.size() - kFinalDotLength);
        return 0;
    }
    mailer.Send();
    std::cout << mailer.GetResponse();
    return mailer.GetResponse().rfind("250", 0) == 0 ? 0 : 1;
}
