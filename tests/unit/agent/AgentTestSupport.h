// Helpers for the agent's tests: a log that keeps its entries, a throw-away
// settings store, an owning handle that ends an agent with Destroy, and a
// bounded wait for a condition another thread brings about.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AgentSettings.h"
#include "MailTransportAgent.h"
#include "MessageQueueInterface.h"
#include "Registry.h"

namespace mailagent::test {

// A move of the clock far below the retry wait, for loops that give the
// delivery threads a few passes.
inline constexpr std::chrono::milliseconds kClockStep{200};
// Real time enough for a session that should not start to have started.
inline constexpr std::chrono::milliseconds kTimeToMisbehave{400};

struct LogEntry {
    Enum_Status severity;
    std::string text;
    bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogEntry& entry)
{
    return out << "(" << static_cast<int>(entry.severity) << ", \"" << entry.text << "\")";
}

class CapturingLog final : public Error_Handler {
public:
    CapturingLog() : Error_Handler(nullptr) {}

    std::vector<LogEntry> Entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t CountContaining(std::string_view part) const
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const LogEntry& entry : entries_)
            count += entry.text.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

protected:
    void Emit(Enum_Status status, std::string_view text) override
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({status, std::string(text)});
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Points the settings store and the queue store at a fresh directory for one
// test.
class TempSettingsStore {
public:
    TempSettingsStore()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "mailagent-agent-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        // The agent's queue too, away from the user's.
        setenv("XDG_STATE_HOME", StateDir().c_str(), 1);
    }
    ~TempSettingsStore()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempSettingsStore(const TempSettingsStore&) = delete;
    TempSettingsStore& operator=(const TempSettingsStore&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path StateDir() const { return dir_ / "state"; }

    // Writes the values through the settings library, as the dialog does.
    static void Write(const AgentSettings& settings)
    {
        Registry* store = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
        ASSERT_NE(store, nullptr);
        store->WriteString(kServerNameSetting, settings.serverName.c_str());
        store->WriteInt(kServerPortSetting, settings.serverPort);
        store->WriteInt(kExpirationSetting, settings.expirationHours);
        store->WriteString(kSenderSetting, settings.sender.c_str());
        store->WriteBool(kUseMailerSetting, settings.useMailer);
        store->WriteInt(kAuthTypeSetting, settings.authType);
        store->WriteString(kUserNameSetting, settings.userName.c_str());
        store->WritePassword(kPasswordSetting, settings.password.c_str());
        store->WriteInt(kConnectionsSetting, settings.connections);
        store->WriteInt(kMaxMessageSizeSetting, settings.maxMessageSize);
        store->WriteBool(kFailureNoticesSetting, settings.failureNotices);
        store->WriteInt(kDelayWarningSetting, settings.delayWarningHours);
        Object::Destruct(store);
    }

private:
    std::filesystem::path dir_;
};

struct AgentDestroyer {
    void operator()(MailTransportAgent* agent) const { agent->Destroy(); }
};
using AgentHandle = std::unique_ptr<MailTransportAgent, AgentDestroyer>;

inline AgentHandle MakeAgent(Error_Handler* log, Clock& clock = SystemClock::Instance())
{
    return AgentHandle(new MailTransportAgent(log, {}, clock));
}

// Settings for an agent with mail switched on, delivering to 127.0.0.1:port.
inline AgentSettings LoopbackSettings(std::uint16_t port)
{
    AgentSettings settings;
    settings.serverName = "127.0.0.1";
    settings.serverPort = port;
    settings.sender = "Agent Test <agent@example.test>";
    settings.useMailer = true;
    return settings;
}

// Polls `condition` until it holds or `limit` passes; the result of the last look.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The agent's queue service, which every agent answers.
inline IMessageQueue& QueueOf(MailTransportAgent& agent)
{
    HostObject* service = agent.QueryService(kMessageQueueService);
    EXPECT_NE(service, nullptr);
    return *static_cast<IMessageQueue*>(service);
}

// The status GetStatus answers; -1 for an id it does not know.
inline std::int32_t StatusOf(MailTransportAgent& agent, std::uint32_t id)
{
    std::int32_t status = -1;
    agent.GetStatus(id, status);
    return status;
}

inline QueuedMessage SmallMessage(std::string subject = "Hello")
{
    QueuedMessage message;
    message.to = "Receiver <receiver@example.test>";
    message.subject = std::move(subject);
    message.body = "A short body.\r\n";
    return message;
}

}  // namespace mailagent::test
