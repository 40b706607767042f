// When a message's sender is told of its fate, and how: a failure notice
// once the message has failed for good or expired, a delay warning once it
// has waited "Delay Warning" hours, and a success notice when the sender
// asked for one and no server took the request over. A notice is a message of its own, spooled
// from the null sender, so it is retried, expired and listed like any other
// and can never bring a notice back; a sender of this machine gets it in the
// local mailbox instead. At most one notice of each kind per message, and
// kNoticesPerMinute per sender. Its own lock; called from the delivery
// threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "DeliveryReport.h"
#include "DeliveryScheduler.h"
#include "MailSettings.h"
#include "NoticeLimiter.h"
#include "NoticeNotes.h"
#include "QueueHolder.h"
#include "Registry.h"
#include "SpooledMessage.h"

namespace mailagent {

// What the settings say of notices.
struct NoticeSettings {
    bool failureNotices = kDefaultFailureNotices;  // for messages whose request does not ask always
    std::int32_t delayWarningHours = kDefaultDelayWarningHours;  // 0: never
    std::int32_t expirationHours = kDefaultExpirationHours;
};

// The notice's words and fields about `message`, for `kind`, from the notes
// the attempts left and, after an expiry (`expired`) or for a delay, what
// is still pending; `senderAddress` is bare.
DeliveryReportInput ReportAbout(const SpooledMessage& message, NoticeKind kind, bool expired,
                                const std::string& senderAddress, const NoticeSettings& settings, std::time_t now);

class FailureNotices {
public:
    // All must outlive it; `log` may be null.
    FailureNotices(Error_Handler* log, Clock& clock, QueueHolder& queueFile, DeliveryScheduler& scheduler)
        : log_(log), clock_(clock), queueFile_(queueFile), scheduler_(scheduler)
    {
    }

    void Configure(const NoticeSettings& settings);

    // `message` leaves the queue: delivered, refused, or `expired`. Its
    // sender (`sender`: the envelope's, "Send Mail From" filled in) is told
    // of every recipient that failed, once; and, when it asked, of those
    // handed on to a server that took no request to report on them. Call before its outcome is
    // recorded: a notice is on disk first, with the mark that it went.
    void Ended(SpooledMessage& message, const std::string& sender, bool expired);
    // `message` waits for another attempt: its delay warning when due. Call
    // before the attempt is recorded, which keeps the mark for a queued one.
    void Waits(SpooledMessage& message, const std::string& sender);

private:
    NoticeSettings Settings();
    // Whether `message`'s sender is told of `kind` at all.
    bool Wanted(const SpooledMessage& message, NoticeKind kind, const std::string& sender, const NoticeSettings& settings);
    void Send(SpooledMessage& message, NoticeKind kind, bool expired, const std::string& senderAddress,
              const NoticeSettings& settings);
    void Spool(SpooledMessage& message, NoticeKind kind, const std::string& senderAddress, const std::string& text,
               const std::string& subject);
    void PutInMailbox(const SpooledMessage& message, NoticeKind kind, const std::string& user,
                      const std::string& text);
    // This host's names, read at the first notice.
    const std::vector<std::string>& OwnNames();
    void Log(Enum_Status severity, const std::string& text);

    Error_Handler* const log_;
    Clock& clock_;
    QueueHolder& queueFile_;
    DeliveryScheduler& scheduler_;
    NoticeLimiter limiter_;
    std::mutex mutex_;
    NoticeSettings settings_;  // guarded by mutex_
    std::once_flag ownNamesRead_;
    std::vector<std::string> ownNames_;
};

}  // namespace mailagent
