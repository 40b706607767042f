#include "MediaTypes.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace mailagent {

namespace {

constexpr const char* kMediaTypesFile = "/etc/mime.types";

std::string Lowercase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return lower;
}

// Each line: a type, then its extensions; "#" starts a comment. The first
// type named for an extension keeps it.
std::unordered_map<std::string, std::string> ReadTable()
{
    std::unordered_map<std::string, std::string> types;
    std::ifstream in(kMediaTypesFile);
    for (std::string line; std::getline(in, line);) {
        line.erase(std::min(line.find('#'), line.size()));
        std::istringstream fields(line);
        std::string type;
        if (!(fields >> type) || type.find('/') == std::string::npos) {
            continue;
        }
        type = Lowercase(type);
        for (std::string extension; fields >> extension;) {
            types.emplace(Lowercase(extension), type);
        }
    }
    return types;
}

const std::unordered_map<std::string, std::string>& Table()
{
    static const std::unordered_map<std::string, std::string> table = ReadTable();
    return table;
}

}  // namespace

std::string_view MediaTypeOf(std::string_view fileName)
{
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) {
        return kUnknownMediaType;
    }
    const auto& table = Table();
    const auto found = table.find(Lowercase(fileName.substr(dot + 1)));
    return found == table.end() ? kUnknownMediaType : std::string_view(found->second);
}

}  // namespace mailagent
