// Helpers for the dialog tests: a throw-away settings store, a log that keeps
// its entries, an agent that records what the dialogs ask of it, a recorder
// in place of the message boxes, and a driver that works the modal dialogs
// from inside their own event loops, with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "MailTransportAgentInterface.h"
#include "MessageBoxes.h"
#include "Registry.h"

namespace mailagent::test {

// A fresh settings directory named by XDG_CONFIG_HOME while it lives.
class TemporaryStore {
public:
    TemporaryStore();
    ~TemporaryStore();
    TemporaryStore(const TemporaryStore&) = delete;
    TemporaryStore& operator=(const TemporaryStore&) = delete;

    const std::filesystem::path& Directory() const { return directory_; }
    // Every stored value of "SMTP Mail Server" by name (the password's value
    // read back through ReadPassword).
    std::vector<StoredSetting> List() const;
    std::string ReadPassword() const;
    void WriteString(const char* name, const char* value) const;
    void WritePassword(const char* name, const char* value) const;
    void WriteInt(const char* name, std::int32_t value) const;
    void WriteBool(const char* name, bool value) const;

private:
    std::filesystem::path directory_;
};

struct LogEntry {
    Enum_Status severity;
    std::string text;
};

class CapturingLog final : public Error_Handler {
public:
    CapturingLog() : Error_Handler(nullptr) {}
    std::vector<LogEntry> entries;

protected:
    void Emit(Enum_Status status, std::string_view text) override
    {
        entries.push_back({status, std::string(text)});
    }
};

struct TestMailCall {
    std::string server;
    std::int32_t port;
    std::int32_t authType;
    std::string userName;
    std::string password;
    std::string sender;
    std::string recipient;
    std::string subject;
    std::string body;
};

// Counts Init and records every SendTestMail, answering with the result and
// response set beforehand.
class FakeAgent final : public IMailTransportAgent {
public:
    int initCalls = 0;
    std::vector<TestMailCall> testMails;
    std::int32_t sendResult = 0;
    std::string sendResponse = "250 OK";
    std::int32_t loginNote = 0;
    // Runs inside SendTestMail, to look at the screen while the send blocks.
    std::function<void()> duringSend;

    std::int32_t Destroy() override { return 0; }
    std::int32_t IsReady() override { return -1; }
    std::int32_t Init() override
    {
        ++initCalls;
        return 0;
    }
    std::int32_t Configure() override { return -1; }
    std::int32_t Spool(const QueuedMessage&, std::uint32_t&) override { return -1; }
    std::int32_t GetStatus(std::uint32_t, std::int32_t&) override { return -1; }
    std::int32_t SendTestMail(const std::string& server, std::int32_t port,
                              std::int32_t authType, const std::string& userName,
                              const std::string& password, const std::string& sender,
                              const std::string& recipient, const std::string& subject,
                              const std::string& body, std::string& response) override
    {
        testMails.push_back(
            {server, port, authType, userName, password, sender, recipient, subject, body});
        if (duringSend) {
            duringSend();
        }
        response = sendResponse;
        return sendResult;
    }
    std::int32_t RenderConfiguration(const std::string&) override { return -1; }
    std::int32_t TestMailPasswordNote() override { return loginNote; }
    HostObject* QueryService(std::int32_t) override { return nullptr; }
    std::int32_t CheckServer(const std::string&, std::int32_t, std::int32_t, const std::string&,
                             const std::string&, ServerCheckResult&) override
    {
        return -1;
    }
    std::int32_t SetDialogueObserver(IDialogueObserver*) override { return -1; }
    std::int32_t SpoolFile(const QueuedMessage&, std::int32_t, std::uint32_t&, SpoolVerdict&) override
    {
        return -1;
    }
    std::int32_t SpoolMany(const std::vector<QueuedMessage>&, std::vector<SpoolResult>&) override { return -1; }
    std::int32_t SetNoticeRequest(const NoticeRequest&) override { return -1; }
};

struct ShownBox {
    MessageBoxKind kind;
    QString text;
};

// Records every message box instead of showing it, while it lives.
class MessageBoxRecorder {
public:
    MessageBoxRecorder();
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<ShownBox> boxes;

private:
    MessageBoxFunction previous_;
};

// Works modal dialogs step by step: each step waits until the active modal
// window is of the named class, then runs (queued, so a step may open the
// next modal dialog). When the time limit passes, every modal dialog still
// open is rejected so that no test hangs.
class ModalDriver final : public QObject {
public:
    using Step = std::function<void(QWidget& window)>;

    explicit ModalDriver(std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~ModalDriver() override;

    ModalDriver& Then(const char* className, Step step);

    bool AllStepsRan() const { return next_ == steps_.size(); }
    bool TimedOut() const { return timedOut_; }

private:
    struct Entry {
        QString className;
        Step step;
    };
    void Poll();

    std::vector<Entry> steps_;
    std::size_t next_ = 0;
    bool timedOut_ = false;
    std::chrono::steady_clock::time_point deadline_;
    QTimer timer_;
};

// Clicks `button` from the event loop, after the current step has returned.
void ClickLater(QWidget& window, const char* buttonName);

// The child of `window` with the object name `name`, of type T; fails the
// test (and returns null) when there is none.
template <typename T>
T* Find(QWidget& window, const char* name)
{
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no control " << name;
    return found;
}

}  // namespace mailagent::test
