// The DSN options of sendmail (-N, -R, -V, as RFC 3461 names them): what
// the sender asks to be told about the message. A message of `mailhost
// sendmail` always gets failure notices, the sendmail convention.
#pragma once

#include <string>

#include "NoticeRequest.h"

namespace mailagent::host {

// The request of a message before any option: notices always go.
NoticeRequest SendmailNoticeRequest();

// -N: "never", or a comma list of "success", "failure" and "delay", in any
// letter case. False with `error` for anything else; `request` is left as
// it was then.
bool TakeNotifyOption(const std::string& value, NoticeRequest& request, std::string& error);
// -R: "full" or "hdrs", in any letter case.
bool TakeReturnOption(const std::string& value, NoticeRequest& request, std::string& error);
// -V: the envelope id, 1 to kMaxEnvelopeIdOctets characters from '!' to '~'.
bool TakeEnvelopeIdOption(const std::string& value, NoticeRequest& request, std::string& error);

}  // namespace mailagent::host
