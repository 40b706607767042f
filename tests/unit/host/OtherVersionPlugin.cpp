// A plug-in of another interface version. Its LoadApp must never be reached:
// it ends the process, so a host that calls it fails loudly.
#include <cstdlib>

#include "mailagent.h"

std::int32_t LoadApp(mailagent::HostApplication*)
{
    std::abort();
}

std::int32_t MailAgentInterfaceVersion()
{
    return mailagent::kInterfaceVersion + 1;
}
