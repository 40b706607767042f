// One message as the host hands it to Spool and as the spool queue holds it.
// Shared by host and plug-in, so it is complete in this header.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent {

// The sender of a bounce or an automatic reply: RFC 5321's null reverse-path,
// sent as MAIL FROM:<> so that no reply can loop back. Only a prebuilt
// message may carry it, since a composed one would have no From address.
inline constexpr std::string_view kNullSender = "<>";
inline bool IsNullSender(std::string_view sender) { return sender == kNullSender; }

class QueuedMessage {
public:
    std::string to;       // "Name <address>" or a bare address
    std::string sender;   // "Name <address>", a bare address, kNullSender, or empty: the agent's "Send Mail From"
    std::string extra;    // copied along, never read by the plug-in
    std::string subject;
    std::string body;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::vector<std::string> attachments;  // file paths
    // A whole message (header, blank line, body). When it is not empty the
    // agent sends this text instead of composing one, with From (from the
    // sender; "Send Mail From" when it is kNullSender), Date and Message-ID
    // added when absent and any Bcc field removed; subject, body and
    // attachments are not sent, and To, Cc and Bcc name only the envelope.
    // Spool refuses a text with a line over 998 octets, a header that does
    // not parse, or no From field when no sender address can fill one.
    std::string prebuilt;

    // Set by the agent, kept with the record between attempts. The envelope
    // addresses still to be delivered to: neither accepted nor refused for
    // good yet. Empty before the first attempt, meaning every recipient.
    std::vector<std::string> pendingRecipients;
    // How many recipients accepted the message at earlier attempts.
    std::uint32_t acceptedRecipients = 0;

    // Replaces the texts and lists with the other record's; the id, the
    // attempt times and what the agent keeps of the attempts stay as they are.
    void CopyFrom(const QueuedMessage& other)
    {
        if (this == &other)
            return;
        to = other.to;
        sender = other.sender;
        extra = other.extra;
        subject = other.subject;
        body = other.body;
        cc = other.cc;
        bcc = other.bcc;
        attachments = other.attachments;
        prebuilt = other.prebuilt;
    }

    std::uint32_t GetId() const { return id_; }
    void SetId(std::uint32_t id) { id_ = id; }

    // `now` in whole seconds of the system clock.
    void MarkAttempt(std::time_t now)
    {
        if (firstAttempt_ == 0)
            firstAttempt_ = now;
        lastAttempt_ = now;
    }

    // Never true before the first attempt; a negative number of hours makes
    // every attempted record expired.
    bool IsExpired(std::int32_t hours, std::time_t now) const
    {
        if (firstAttempt_ == 0)
            return false;
        return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(firstAttempt_) >=
               static_cast<std::int64_t>(hours) * 3600;
    }

    std::time_t GetFirstAttempt() const { return firstAttempt_; }
    std::time_t GetLastAttempt() const { return lastAttempt_; }

private:
    std::uint32_t id_ = 0;
    std::time_t firstAttempt_ = 0;
    std::time_t lastAttempt_ = 0;
};

}  // namespace mailagent
