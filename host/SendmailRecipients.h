// The envelope addresses of `mailhost sendmail`: read from its arguments
// and header fields by RFC 5322 and checked by RFC 5321 before anything is
// queued, so that none adds parameters to an SMTP command or vanishes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MessageHeader.h"

namespace mailagent::host {

// The addresses of `list` added to `all` once each, every one checked for
// the envelope; false with `error` naming the first that cannot go.
bool AddEnvelopeAddresses(std::string_view list, std::vector<std::string>& all, std::string& error);

// The fields -t takes recipients from. A message that was resent carries a
// block of Resent- fields for each time, the newest first (RFC 5322 section
// 3.6.6): as Postfix's sendmail -t, its recipients come from the newest
// block's Resent-To, Resent-Cc and Resent-Bcc alone; a message without them
// goes to its To, Cc and Bcc.
std::vector<std::string> RecipientFieldValues(const MessageHeader& header);

// Why the -f value cannot be the envelope sender; empty when it can.
std::string SenderRefusal(const std::string& sender);

}  // namespace mailagent::host
