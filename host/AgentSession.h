// One run's plug-in and agent: loads the plug-in, creates an agent through
// the registered AgentModule and, when asked, initialises it. The agent is
// destroyed before the plug-in is unloaded.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "HostLog.h"
#include "HostServices.h"
#include "MailTransportAgentInterface.h"
#include "MessageQueueInterface.h"
#include "PluginLoader.h"

namespace mailagent::host {

class AgentSession {
public:
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // Null with the message written to `err` and `exitStatus` set: 3 when the
    // plug-in cannot be loaded or attached, the agent cannot be made, or (with
    // `initialise`) Init fails or leaves mail switched off; the message says
    // how to switch mail on or why the settings or the queue cannot be used.
    // A plug-in without the queue interface is refused the same way.
    // `dialogue`, when given, sees every SMTP dialogue from before Init on;
    // it must outlive the session.
    static std::unique_ptr<AgentSession> Start(const std::string& pluginPath, HostLog& log, bool initialise,
                                               std::ostream& err, int& exitStatus,
                                               IDialogueObserver* dialogue = nullptr);

    IMailTransportAgent& Agent() { return *agent_; }
    IMessageQueue& Queue() { return *queue_; }

private:
    AgentSession() = default;

    Host host_;
    std::optional<Plugin> plugin_;
    IMailTransportAgent* agent_ = nullptr;
    IMessageQueue* queue_ = nullptr;
};

// What mailhost says when mail is switched off.
std::string MailOffMessage();

// The queue's fault (slot 6) as its type, with `problem` saying what to do.
QueueFault QueueFaultOf(IMessageQueue& queue, std::string& problem);

}  // namespace mailagent::host
