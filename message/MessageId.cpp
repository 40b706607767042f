#include "MessageId.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "HeaderText.h"
#include "RandomText.h"

namespace mailagent {

namespace {

constexpr std::size_t kRandomBytes = 16;  // 128 bits
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kLastResortDomain = "localhost.localdomain";
constexpr const char* kHostsFile = "/etc/hosts";
constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";

bool IsAtomChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAtomSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendHex(std::string& out, std::uint64_t value)
{
    char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = kHexDigits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

// The fully qualified name /etc/hosts gives `name` (Debian writes
// "127.0.1.1 host.example.org host"), or empty. Read rather than resolved:
// a name server could make a message wait, and tests must not reach one.
std::string NameFromHostsFile(const std::string& name)
{
    std::ifstream hosts(kHostsFile);
    for (std::string line; std::getline(hosts, line);) {
        line.erase(std::min(line.find('#'), line.size()));
        std::istringstream fields(line);
        std::string address;
        fields >> address;
        std::vector<std::string> names;
        for (std::string alias; fields >> alias;) {
            names.push_back(alias);
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            continue;
        }
        for (const std::string& alias : names) {
            if (alias.find('.') != std::string::npos && alias.rfind(name + ".", 0) == 0 && IsDotAtom(alias)) {
                return alias;
            }
        }
    }
    return {};
}

// This host's name, "" when it has none that is a dot-atom.
std::string LocalHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !IsDotAtom(name)) {
        return {};
    }
    return name;
}

std::string LookUpQualifiedHostName()
{
    const std::string name = LocalHostName();
    if (name.empty() || name.find('.') != std::string::npos) {
        return name;
    }
    return NameFromHostsFile(name);
}

std::string LookUpHostDomain()
{
    if (!QualifiedHostName().empty()) {
        return QualifiedHostName();
    }
    const std::string name = LocalHostName();
    return name.empty() ? std::string(kLastResortDomain) : name;
}

const std::string& HostDomain()
{
    static const std::string domain = LookUpHostDomain();
    return domain;
}

std::string_view SenderDomain(std::string_view address)
{
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) {
        return {};
    }
    return address.substr(at + 1);
}

}  // namespace

const std::string& QualifiedHostName()
{
    static const std::string name = LookUpQualifiedHostName();
    return name;
}

bool IsDotAtom(std::string_view text)
{
    bool atomStart = true;
    for (const char c : text) {
        if (c == '.') {
            if (atomStart) {
                return false;
            }
            atomStart = true;
        } else if (IsAtomChar(static_cast<unsigned char>(c))) {
            atomStart = false;
        } else {
            return false;
        }
    }
    return !atomStart;
}

std::string NewMessageId(std::string_view senderAddress, std::time_t now)
{
    std::string id = "<";
    AppendHex(id, static_cast<std::uint64_t>(now));
    id.push_back('.');
    id += RandomHex(kRandomBytes);
    id.push_back('@');
    const std::string_view domain = SenderDomain(senderAddress);
    id += IsDotAtom(domain) ? std::string(domain) : HostDomain();
    id.push_back('>');
    return id;
}

std::string MessageIdLine(std::string_view id)
{
    HeaderField field("Message-ID");
    field.AddWord(" ", id);
    return std::move(field).Finish();
}

}  // namespace mailagent
