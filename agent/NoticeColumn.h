// The queue row's notices column: the request a message was spooled under,
// as the store keeps it. NULL stands for the default request, which is what
// every row of an earlier version reads as.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NoticeRequest.h"

namespace mailagent {

// The items of the column's list; none for the default request.
std::optional<std::vector<std::string>> NoticeColumnItems(const NoticeRequest& request);

// The request from those items; none when they are not what
// NoticeColumnItems writes for a request a server could be sent.
std::optional<NoticeRequest> NoticeRequestFromItems(const std::vector<std::string>& items);

}  // namespace mailagent
