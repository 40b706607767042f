// mailagent: what a program needs to embed the mail transport agent.
// Read this header first; it brings in the rest of the kit.
//
// The agent is a plug-in, libmailagent.so, that a host loads with dlopen.
// It takes finished messages, spools each under a numeric id, returns at
// once and delivers in the background over SMTP, retrying until the message
// is delivered or expires. examples/minimal-host does every step below.
//
// The handshake, in order:
//  1. dlopen the plug-in (RTLD_NOW | RTLD_NODELETE: its dialog links Qt,
//     which cannot be unmapped from a running process). The installed kit
//     names its path: `mailagent_PLUGIN` in CMake, `plugin` in pkg-config.
//  2. Ask the plug-in which kits it serves (ServedInterfaces below, with
//     dlsym on its handle) and refuse it unless the range holds
//     kInterfaceVersion: its slots would not be the ones declared here.
//  3. dlsym kLoadAppSymbol (a LoadAppFunction) and call it with your
//     HostApplication. The plug-in asks it for kServiceRegistryService and
//     registers its IAgentModule there under kAgentModuleService; 0 means
//     registered.
//  4. CreateAgent(&log) on that module, then Init(). IsReady() == 0 means
//     mail is on; with "Use Send Mailer" off the agent refuses to spool.
//  5. Spool messages (SpoolMany for a group: one commit for all), poll
//     GetStatus, and Destroy the agent before the host ends or unloads the
//     plug-in.
//
// The record (QueuedMessage.h), filled by the host:
//  - to: one recipient, "Name <address>" or a bare address; required.
//  - sender: empty for the "Send Mail From" setting; kNullSender ("<>") for
//    MAIL FROM:<>, with a prebuilt message only (Spool refuses it otherwise).
//  - subject, body: plain text, sent as they are (8-bit bytes).
//  - cc, bcc: further recipients; bcc never shows in the message.
//  - attachments: paths of regular files, read at each attempt.
//  - prebuilt: a whole message to send instead of one composed from the above.
//  - extra: the host's own, copied along and never read by the agent.
//  The other fields belong to the agent; leave them as they are.
//
// Who owns what:
//  - The host owns its HostApplication, ServiceRegistry and Error_Handler;
//    each must outlive every agent. Every object the plug-in obtains through
//    QueryService it gives back once with Release, and so must the host.
//  - The IAgentModule is static inside the plug-in: never release or delete it.
//  - An agent from CreateAgent belongs to the host, which ends it with
//    Destroy; messages still queued then stay in the queue file and go at
//    the next start of an agent (the log says how many were kept).
//  - Spool copies the QueuedMessage: the record stays the host's and may be
//    reused at once. Attachment files are read at each delivery attempt, so
//    they must stay in place until the message is delivered or expired.
//  - Settings live in the settings library (Registry, below) under
//    kSettingsLocation; the agent reads them at Init.
//
// Threads:
//  - Spool, SpoolMany, GetStatus and IsReady may be called from any number of host
//    threads at once; they never wait for a delivery.
//  - Init, Configure, SendTestMail and CheckServer may run on any host
//    thread; Configure shows a modal Qt dialog on the calling thread, which
//    must be the thread of the host's QApplication when it has one.
//    SendTestMail and CheckServer block their caller for one SMTP dialogue.
//  - A dialogue observer (SetDialogueObserver) is called from the delivery
//    threads too, several at once.
//  - Destroy only when no other call on the agent is in progress.
//  - The agent logs from its delivery thread as well as from the caller's:
//    an Error_Handler override's Emit runs on both, one call at a time.
#pragma once

#include <cstdint>

#include "AgentModuleInterface.h"
#include "DkimService.h"
#include "DkimSettings.h"
#include "HostInterfaces.h"
#include "MailSettings.h"
#include "MailTransportAgentInterface.h"
#include "MessageQueueInterface.h"
#include "NoticeRequest.h"
#include "QueuedMessage.h"
#include "Registry.h"
#include "ServerCheck.h"
#include "SignInInterface.h"

namespace mailagent {

// Raised whenever a slot, a record field or a service number of this kit
// changes. Slots are only ever added at the end, so a plug-in serves every
// host from kOldestServedInterfaceVersion up to its own number.
// 2: the agent's QueryService (slot 9) and the queue interface behind it.
// 3: CheckServer (slot 10) and SetDialogueObserver (slot 11), ServerCheck.h.
// 4: the queue's LoginHold (slot 8) and RefusedRecipients (slot 9).
// 5: the agent's SpoolMany (slot 13) and SetNoticeRequest (slot 14); the
//    queue's WaitForChanges (slot 10) and EndDelivery (slot 11); the
//    plug-in's range entry, kInterfaceRangeSymbol.
inline constexpr std::int32_t kInterfaceVersion = 5;
// The oldest kit whose hosts this plug-in still serves.
inline constexpr std::int32_t kOldestServedInterfaceVersion = 4;
// Hosts of kit 4 and before look up kInterfaceVersionSymbol alone and take
// only an answer equal to their own number; the plug-in answers them this
// one for as long as it serves kit 4.
inline constexpr std::int32_t kLastExactMatchInterfaceVersion = 4;

// The plug-in's file, and its exported entries.
inline constexpr const char* kPluginFileName = "libmailagent.so";
inline constexpr const char* kLoadAppSymbol = "LoadApp";
inline constexpr const char* kInterfaceVersionSymbol = "MailAgentInterfaceVersion";
inline constexpr const char* kInterfaceRangeSymbol = "MailAgentInterfaceRange";

// The kits a plug-in serves, from `oldest` to `newest`; none when both are 0.
struct InterfaceRange {
    std::int32_t oldest = 0;
    std::int32_t newest = 0;
    bool Serves(std::int32_t version) const { return oldest != 0 && oldest <= version && version <= newest; }
};

// What GetStatus reports for a spooled id. Waiting and failed never mix:
// a host may take failed for the last word on a message.
inline constexpr std::int32_t kStatusDelivered = 0;
// Still queued: not yet attempted, or attempted and failed and waiting for
// its retry, from the moment that attempt ended. Each failed attempt is one
// "failed" entry in the log.
inline constexpr std::int32_t kStatusWaiting = 1;
// Final, never tried again: expired undelivered, refused for good by the
// server, or removed from the queue.
inline constexpr std::int32_t kStatusFailed = 2;

}  // namespace mailagent

// The plug-in's entry for hosts of kit 4 and before:
// kLastExactMatchInterfaceVersion while it serves them, else 0.
MAILAGENT_EXPORT std::int32_t MailAgentInterfaceVersion();
// The plug-in's entry for hosts of kit 5 on: the kits it serves.
MAILAGENT_EXPORT void MailAgentInterfaceRange(std::int32_t* oldest, std::int32_t* newest);
// The signatures the host looks up with dlsym.
using InterfaceVersionFunction = std::int32_t (*)();
using InterfaceRangeFunction = void (*)(std::int32_t* oldest, std::int32_t* newest);

namespace mailagent {

// What the plug-in whose entries `lookup` finds (a name to its address, as
// dlsym with the plug-in's handle) serves: its range entry's answer, or, for
// a plug-in of kit 4 or before, which has none, the one version its version
// entry answers. An empty range when it has neither entry.
template <typename Lookup>
InterfaceRange ServedInterfaces(Lookup&& lookup)
{
    InterfaceRange range;
    if (auto served = reinterpret_cast<InterfaceRangeFunction>(lookup(kInterfaceRangeSymbol))) {
        served(&range.oldest, &range.newest);
        return range;
    }
    if (auto version = reinterpret_cast<InterfaceVersionFunction>(lookup(kInterfaceVersionSymbol)))
        range.oldest = range.newest = version();
    return range;
}

}  // namespace mailagent
