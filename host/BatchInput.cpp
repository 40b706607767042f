#include "BatchInput.h"

#include <nlohmann/json.hpp>

#include "HeaderValues.h"

namespace mailagent::host {
namespace {

using nlohmann::json;

bool TextList(const json& value, const char* key, std::vector<std::string>& list, std::string& reason)
{
    if (value.is_string()) {
        list.push_back(value.get<std::string>());
        return true;
    }
    if (!value.is_array()) {
        reason = std::string("\"") + key + "\" must be a string or a list of strings";
        return false;
    }
    for (const auto& item : value) {
        if (!item.is_string()) {
            reason = std::string("\"") + key + "\" must hold strings only";
            return false;
        }
        list.push_back(item.get<std::string>());
    }
    return true;
}

bool Text(const json& value, const char* key, std::string& text, std::string& reason)
{
    if (!value.is_string()) {
        reason = std::string("\"") + key + "\" must be a string";
        return false;
    }
    text = value.get<std::string>();
    return true;
}

bool Field(const std::string& key, const json& value, QueuedMessage& message, std::string& reason)
{
    if (key == "to") {
        std::vector<std::string> to;
        if (!TextList(value, "to", to, reason))
            return false;
        // The record has one To text; more would have to become Cc silently.
        if (to.size() != 1) {
            reason = "\"to\" must name exactly one recipient (put the others in \"cc\")";
            return false;
        }
        message.to = to.front();
        return true;
    }
    if (key == "cc")
        return TextList(value, "cc", message.cc, reason);
    if (key == "bcc")
        return TextList(value, "bcc", message.bcc, reason);
    if (key == "attachments") {
        if (!value.is_array()) {
            reason = "\"attachments\" must be a list of paths";
            return false;
        }
        return TextList(value, "attachments", message.attachments, reason);
    }
    if (key == "from")
        return Text(value, "from", message.sender, reason);
    if (key == "subject")
        return Text(value, "subject", message.subject, reason);
    if (key == "body")
        return Text(value, "body", message.body, reason);
    reason = "unknown key \"" + key + "\"";
    return false;
}

bool IsBlank(const std::string& line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

bool ParseBatchLine(const std::string& line, QueuedMessage& message, std::string& reason)
{
    const json object = json::parse(line, nullptr, false);
    if (object.is_discarded()) {
        reason = "not valid JSON";
        return false;
    }
    if (!object.is_object()) {
        reason = "not a JSON object";
        return false;
    }
    if (!object.contains("to")) {
        reason = "\"to\" is missing";
        return false;
    }
    message = QueuedMessage{};
    for (const auto& [key, value] : object.items()) {
        if (!Field(key, value, message, reason))
            return false;
    }
    if (const auto field = ValueWithControlByte(message)) {
        reason = "\"" + std::string(BatchKey(*field)) + "\" holds a control byte (NUL, a line end or another)";
        return false;
    }
    return true;
}

Batch ReadBatch(std::istream& in)
{
    Batch batch;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (IsBlank(line))
            continue;
        QueuedMessage message;
        std::string reason;
        if (ParseBatchLine(line, message, reason))
            batch.messages.push_back(std::move(message));
        else
            batch.badLines.push_back({number, std::move(reason)});
    }
    return batch;
}

}  // namespace mailagent::host
