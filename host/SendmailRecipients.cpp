#include "SendmailRecipients.h"

#include <algorithm>

#include "EnvelopeAddress.h"

namespace mailagent::host {

namespace {

bool IsResentRecipientField(std::string_view name)
{
    return SameFieldName(name, "Resent-To") || SameFieldName(name, "Resent-Cc") ||
           SameFieldName(name, "Resent-Bcc");
}

}  // namespace

bool AddEnvelopeAddresses(std::string_view list, std::vector<std::string>& all, std::string& error)
{
    const AddressList read = ReadAddressList(list);
    if (!read.error.empty()) {
        error = read.error;
        return false;
    }
    for (const std::string& address : read.addresses) {
        if (const std::string fault = EnvelopeAddressFault(address); !fault.empty()) {
            error = "the address \"" + Shown(address) + "\" cannot be used: " + fault;
            return false;
        }
        if (std::find(all.begin(), all.end(), address) == all.end())
            all.push_back(address);
    }
    return true;
}

std::vector<std::string> RecipientFieldValues(const MessageHeader& header)
{
    std::vector<std::string> values;
    bool inBlock = false;
    for (const HeaderField& field : header.fields) {
        const bool resent = field.name.size() > 7 && SameFieldName(field.name.substr(0, 7), "Resent-");
        if (inBlock && !resent)
            break;
        inBlock = inBlock || resent;
        if (IsResentRecipientField(field.name))
            values.push_back(field.value);
    }
    if (!values.empty())
        return values;
    for (const HeaderField& field : header.fields)
        if (SameFieldName(field.name, "To") || SameFieldName(field.name, "Cc") || SameFieldName(field.name, "Bcc"))
            values.push_back(field.value);
    return values;
}

std::string SenderRefusal(const std::string& sender)
{
    const AddressList read = ReadAddressList(sender);
    if (!read.error.empty() || read.addresses.size() != 1)
        return "-f takes one address, or <> for none";
    if (const std::string fault = EnvelopeAddressFault(read.addresses.front()); !fault.empty())
        return "the sender \"" + Shown(read.addresses.front()) + "\" cannot be used: " + fault;
    return {};
}

}  // namespace mailagent::host
