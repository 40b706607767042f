// The texts of the agent's log entries, built in full so that they reach the
// log sink as the value of a "%s" and a percent sign in them stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "SmtpStage.h"

namespace mailagent {

// `text` ended by a full stop, unless it already ends a sentence ("." "!" "?").
std::string Sentence(std::string text);

inline constexpr const char* kNotInitializedText = "Mail Transport Agent not initialized.";
inline constexpr const char* kCannotAllocateText = "Mail Transport Agent can not allocate message.";
inline constexpr const char* kThreadNotStartedText = "Can't start mail delivery thread.";
inline constexpr const char* kNoticeRequestRefusedText =
    "Notice request refused: NOTIFY=NEVER goes alone, and an envelope id is at most 100 characters "
    "from ! to ~; the request before stays.";

// `portAsStored` is the number read from the settings, before the 16-bit cut.
std::string InitializedText(const std::string& serverName, std::int32_t portAsStored);
std::string SpooledText(std::uint32_t id);
// The settings changed while the agent delivered; they hold from the next attempt.
std::string SettingsReadAgainText(const std::string& serverName, std::int32_t portAsStored);
std::string DeliveredText(std::uint32_t id, const std::string& to, const std::string& subject);
std::string FailedText(std::uint32_t id, const std::string& to, const std::string& subject,
                       const std::string& response);
std::string RefusedText(std::uint32_t id, const std::string& to, const std::string& subject,
                        const std::string& response);
std::string RecipientRefusedText(std::uint32_t id, const std::string& address,
                                 const std::string& response);
// A stop of the agent cut the dialogue at `stage`: no failure, no attempt counted.
std::string InterruptedText(std::uint32_t id, const std::string& to, Stage stage);
// The server refused the login for `userName` with `reply`; `hint` (may be
// empty) explains a provider's known refusal; `token`: the secret is an
// access token, renewed by signing in. `nextLogin`: when the hold ends.
std::string LoginRefusedText(const std::string& userName, const std::string& reply, std::string_view hint,
                             bool token, std::time_t nextLogin);
// The server offers no way to log in as configured; `why` is the outcome's text.
std::string LoginImpossibleText(const std::string& userName, const std::string& why, std::time_t nextLogin);
// `server` names the route ("server HOST:PORT", "the mail exchangers of
// DOMAIN"); `waiting` messages wait for it until `nextTry`.
std::string ServerUnreachableText(const std::string& server, const std::string& reason, std::size_t waiting,
                                  std::time_t nextTry);
std::string ServerAnswersText(const std::string& server, std::size_t going);
std::string ExpiredText(std::uint32_t id);
std::string DroppedText(std::uint32_t id);
// Spool's refusal of a message that can never go; `reason` says why.
std::string MessageRefusedText(const std::string& reason);
inline constexpr const char* kNullSenderComposedReason =
    "the null sender <> is for a prebuilt message only, as a composed one would have no From address";
inline constexpr const char* kSenderWithoutAddressReason = "its sender names no address";
inline constexpr const char* kNoFromAddressReason =
    "the message has no From field, and no sender address is known to add one (set \"Send Mail From\")";
// `problem` says what is wrong with the store and what to do.
std::string NotKeptText(const std::string& problem);
// None of a SpoolMany group of `count` messages was kept.
std::string GroupNotKeptText(std::size_t count, const std::string& problem);
std::string QueueUnusableText(const std::string& problem);
std::string KeptText(std::size_t kept);
std::string RemovedText(std::uint32_t id);
// `finished`: the lost record was the message's outcome, so it still waits
// in the queue file.
std::string UnrecordedText(std::uint32_t id, bool finished, const std::string& cause);
std::string AttachmentGoneText(std::uint32_t id, const std::string& path);
// A queue row with a value out of range, left out of delivery; id 0 is the counter.
std::string DamagedRowText(std::uint32_t id, const std::string& damage);
std::string RecipientsLeftOutText(std::uint32_t id, std::size_t leftOut, std::size_t limit);
std::string AttachmentLeftOutText(std::uint32_t id, const std::string& path);

// Notices to a message's sender. `kind`: "failure notice" or "delay warning".
std::string NoticeSpooledText(std::string_view kind, std::uint32_t noticeId, std::uint32_t id, const std::string& to);
std::string NoticeInMailboxText(std::string_view kind, std::uint32_t id, const std::string& user);
std::string NoticeNotInMailboxText(std::string_view kind, std::uint32_t id, const std::string& user,
                                   const std::string& reason);
// None was sent, for `reason`; or none could be kept (`problem`, from the store).
std::string NoticeDroppedText(std::string_view kind, std::uint32_t id, const std::string& to,
                              const std::string& reason);
// A notice that could not be delivered before its own expiry: nobody is told.
std::string NoticeExpiredText(std::uint32_t noticeId, const std::string& to);

}  // namespace mailagent
