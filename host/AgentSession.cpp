/*
 * Brings up one run in a fixed order: load the plug-in, create the agent, fetch its queue
 * interface, attach the dialogue observer and, if asked, initialise the agent and check that mail
 * is on. A step that fails writes its reason to the error stream and returns null, and the
 * destructor then gives back whatever the half-built session already holds.
 */
#include "AgentSession.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "ExitStatus.h"
#include "SettingsStore.h"

namespace mailagent::host {

// Either pointer may be null when Start gave up early. The queue was obtained from the agent, so
// it is released first; plugin_ and then host_ are destroyed after this body, in reverse order of
// declaration.
AgentSession::~AgentSession()
{
    if (queue_ != nullptr)
        queue_->Release();
    if (agent_ != nullptr)
        agent_->Destroy();
}

std::string MailOffMessage()
{
    return "mailhost: mail is switched off. Switch it on with:\n"
           "    mailhost settings set \"Use Send Mailer\" true";
}

QueueFault QueueFaultOf(IMessageQueue& queue, std::string& problem)
{
    return static_cast<QueueFault>(queue.QueueProblem(problem));
}

std::unique_ptr<AgentSession> AgentSession::Start(const std::string& pluginPath, HostLog& log, bool initialise,
                                                  std::ostream& err, int& exitStatus, IDialogueObserver* dialogue)
{
    exitStatus = kExitNotReady;
    std::unique_ptr<AgentSession> session(new AgentSession);
    std::string error;
    // The plug-in is given the host_ inside the heap-allocated session, whose address stays the
    // same when the unique_ptr is returned.
    session->plugin_ = LoadPlugin(pluginPath, session->host_, error);
    if (!session->plugin_) {
        err << "mailhost: " << error << "\n";
        return nullptr;
    }
    session->agent_ = session->host_.Module()->CreateAgent(&log);
    if (session->agent_ == nullptr) {
        err << "mailhost: the plug-in could not create an agent (out of memory).\n";
        return nullptr;
    }
    session->queue_ = static_cast<IMessageQueue*>(session->agent_->QueryService(kMessageQueueService));
    if (session->queue_ == nullptr) {
        err << "mailhost: the plug-in has no queue interface; it is older than this mailhost.\n";
        return nullptr;
    }
    if (dialogue != nullptr)
        session->agent_->SetDialogueObserver(dialogue);
    // Success shows in the non-null result: exitStatus becomes kExitSuccess only at the end of a
    // full start.
    if (!initialise)
        return session;
    // Without a store mail is off by default; Init would make one to say so.
    // The read still refuses a folder others may change.
    SettingsProblem settings;
    if (access(Registry::StorePath().c_str(), F_OK) != 0 && errno == ENOENT) {
        err << (OpenSettings(ARegistry::ReadOnly, settings) ? MailOffMessage() : UnreadableStoreMessage(settings))
            << "\n";
        return nullptr;
    }
    std::string problem;
    if (session->agent_->Init() != 0) {
        // Init gives no reason; the stores say whether one of them is the cause.
        if (!OpenSettings(ARegistry::ReadOnly, settings))
            err << UnreadableStoreMessage(settings) << "\n";
        else if (QueueFaultOf(*session->queue_, problem) != QueueFault::None)
            err << "mailhost: " << problem << ".\n";
        else
            err << "mailhost: the agent could not be started (see the log).\n";
        return nullptr;
    }
    if (session->agent_->IsReady() != 0) {
        err << MailOffMessage() << "\n";
        return nullptr;
    }
    exitStatus = kExitSuccess;
    return session;
}

}  // namespace mailagent::host
