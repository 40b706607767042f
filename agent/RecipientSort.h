// The envelope recipients still to be offered (the pending ones, else all)
// split into those an SMTP path can hold and those it cannot, with why: a
// row stored by another program or an older version may hold one.
#pragma once

#include <string>
#include <vector>

#include "QueuedMessage.h"

namespace mailagent {

struct RecipientSort {
    struct Unusable {
        std::string shown;  // printable
        std::string cause;
    };
    std::vector<std::string> usable;  // as the mailer names them
    std::vector<Unusable> unusable;
};

RecipientSort SortRecipients(const QueuedMessage& message);

}  // namespace mailagent
