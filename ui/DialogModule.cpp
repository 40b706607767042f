// The dialog as a module of its own: the plug-in loads it on first use, so a
// host that never opens the dialog never maps Qt.
#include "ConfigurationSheet.h"

extern "C" __attribute__((visibility("default"))) void MailAgentDialogHooks(mailagent::ConfigurationUi* hooks)
{
    *hooks = mailagent::MakeConfigurationUi();
}
