// What Spool and SpoolFile judge before a message reaches the store: the
// envelope the mailer will send, the size against "Maximum Message Size",
// and a text's bytes. SpoolFile reads its text a piece at a time, so that a
// message of any size takes the same memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "AgentLogTexts.h"
#include "EnvelopeAddress.h"
#include "HeaderText.h"
#include "MailTransportAgent.h"
#include "MessageScan.h"
#include "PrebuiltMessage.h"
#include "RecipientSort.h"
#include "Registry.h"
#include "SmtpMailer.h"

namespace mailagent {

namespace {

constexpr std::size_t kPieceOctets = 64 * 1024;
// What is held of a header to complete it; no mail program writes more.
constexpr std::int64_t kMaxHeaderOctets = 1024 * 1024;
// Base64 turns 57 octets into a 76-character line and its CR LF.
constexpr std::int64_t kBase64LineIn = 57;
constexpr std::int64_t kBase64LineOut = 78;

SpoolVerdict Refusal(SpoolRefusal refusal, std::string reason)
{
    return {refusal, std::move(reason)};
}

// At most this much of an address is shown in a reason.
constexpr std::size_t kShownOctets = 60;

std::string Excerpt(std::string_view text)
{
    // The log's one rule, so a control byte reads the same everywhere.
    const std::string shown = PrintableLogText(text.substr(0, kShownOctets));
    return text.size() > kShownOctets ? shown + "..." : shown;
}

// `text` is "Name <address>" or a bare address: judged as the mailer will
// send it, its control bytes dropped.
SpoolVerdict JudgeAddress(const char* role, std::string_view text)
{
    const std::string address = ParseAddress(WithoutControlBytes(text)).second;
    const std::string fault = address.empty() ? std::string("it names no address") : EnvelopeAddressFault(address);
    if (fault.empty())
        return {};
    return Refusal(SpoolRefusal::BadAddress,
                   std::string("the ") + role + " \"" + Excerpt(text) + "\" cannot be used: " + fault);
}

std::string TooLargeReason(std::int64_t size, std::int64_t limit)
{
    return "the message of " + std::to_string(size) + " octets is larger than the \"Maximum Message Size\" of " +
           std::to_string(limit) + " octets";
}

SpoolVerdict ScanRefusal(const MessageScanner& scanner)
{
    const std::string line = "line " + std::to_string(scanner.Line());
    if (scanner.Fault() == ScanFault::NulByte)
        return Refusal(SpoolRefusal::NulByte, line + " holds a NUL byte");
    return Refusal(SpoolRefusal::LineTooLong,
                   line + " is longer than " + std::to_string(kMaxTextLineOctets) + " octets");
}

// The octets a composed message takes at least: its body, and each
// attachment as Base64.
std::int64_t ComposedSize(const QueuedMessage& message)
{
    std::int64_t size = static_cast<std::int64_t>(message.body.size());
    for (const std::string& path : message.attachments) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && info.st_size > 0)
            size += (info.st_size + kBase64LineIn - 1) / kBase64LineIn * kBase64LineOut;
    }
    return size;
}

// Reads all of `fd` once: every byte judged, the header kept.
struct ScannedText {
    SpoolVerdict verdict;
    std::string header;  // up to and including the empty line after it
    std::int64_t size = 0;
};

ScannedText ScanText(int fd, std::int64_t limit)
{
    ScannedText scanned;
    MessageScanner scanner;
    std::string piece(kPieceOctets, '\0');
    for (;;) {
        const ssize_t got = ::pread(fd, piece.data(), piece.size(), scanner.Size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            scanned.verdict = Refusal(SpoolRefusal::Unreadable, "the message text could not be read");
            return scanned;
        }
        if (got == 0)
            break;
        const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
        const auto headerBefore = static_cast<std::int64_t>(scanned.header.size());
        if (!scanner.Feed(bytes)) {
            scanned.verdict = ScanRefusal(scanner);
            return scanned;
        }
        if (limit > 0 && scanner.Size() > limit) {
            scanned.verdict = Refusal(SpoolRefusal::TooLarge, TooLargeReason(scanner.Size(), limit));
            return scanned;
        }
        const std::int64_t headerEnd = scanner.HeaderEnd() < 0 ? scanner.Size() : scanner.HeaderEnd();
        if (headerEnd > kMaxHeaderOctets) {
            scanned.verdict = Refusal(SpoolRefusal::TooLarge,
                                      "the header is larger than " + std::to_string(kMaxHeaderOctets) + " octets");
            return scanned;
        }
        if (headerEnd > headerBefore)
            scanned.header.append(bytes.substr(0, static_cast<std::size_t>(headerEnd - headerBefore)));
    }
    scanner.Finish();
    scanned.size = scanner.Size();
    return scanned;
}

}  // namespace

RecipientSort SortRecipients(const QueuedMessage& message)
{
    RecipientSort sorted;
    const auto sort = [&](std::string_view text) {
        // An empty field names no recipient; the mailer's own check speaks for it.
        if (text.empty())
            return;
        const std::string address = ParseAddress(WithoutControlBytes(text)).second;
        const std::string fault = address.empty() ? std::string("it names no address") : EnvelopeAddressFault(address);
        if (fault.empty())
            sorted.usable.push_back(address);
        else
            sorted.unusable.push_back({Excerpt(text), "the stored recipient cannot be used: " + fault});
    };
    if (!message.pendingRecipients.empty()) {
        for (const std::string& address : message.pendingRecipients)
            sort(address);
        return sorted;
    }
    sort(message.to);
    for (const std::vector<std::string>* list : {&message.cc, &message.bcc})
        for (const std::string& text : *list)
            sort(text);
    return sorted;
}

SpoolVerdict MailTransportAgent::JudgeEnvelope(const QueuedMessage& message, bool prebuilt) const
{
    const EnvelopeSender envelope = EnvelopeSenderOf(message.sender);
    if (!prebuilt && envelope == EnvelopeSender::Null)
        return Refusal(SpoolRefusal::BadAddress, kNullSenderComposedReason);
    // An empty sender stands for "Send Mail From"; one given must name an address.
    if (!message.sender.empty() && envelope == EnvelopeSender::None)
        return Refusal(SpoolRefusal::BadAddress, kSenderWithoutAddressReason);
    if (envelope == EnvelopeSender::Mailbox)
        if (SpoolVerdict sender = JudgeAddress("sender", message.sender); sender.refusal != SpoolRefusal::None)
            return sender;
    // A host cannot add parameters to a command, nor send to the null path.
    if (SpoolVerdict to = JudgeAddress("recipient", message.to); to.refusal != SpoolRefusal::None)
        return to;
    for (const std::vector<std::string>* list : {&message.cc, &message.bcc})
        for (const std::string& text : *list)
            if (SpoolVerdict other = JudgeAddress("recipient", text); other.refusal != SpoolRefusal::None)
                return other;
    return {};
}

SpoolVerdict MailTransportAgent::JudgeText(const QueuedMessage& message) const
{
    const std::int64_t limit = maxMessageSize_.load();
    if (message.prebuilt.empty()) {
        const std::int64_t size = ComposedSize(message);
        return limit > 0 && size > limit ? Refusal(SpoolRefusal::TooLarge, TooLargeReason(size, limit))
                                         : SpoolVerdict{};
    }
    const auto size = static_cast<std::int64_t>(message.prebuilt.size());
    if (limit > 0 && size > limit)
        return Refusal(SpoolRefusal::TooLarge, TooLargeReason(size, limit));
    MessageScanner scanner;
    return scanner.Feed(message.prebuilt) ? SpoolVerdict{} : ScanRefusal(scanner);
}

std::int32_t MailTransportAgent::SpoolFile(const QueuedMessage& message, std::int32_t fd, std::uint32_t& id,
                                           SpoolVerdict& verdict)
{
    verdict = {};
    const auto refuse = [&](SpoolVerdict why) {
        verdict = std::move(why);
        LogText(Status_Error, MessageRefusedText(verdict.reason));
        return -1;
    };
    if (log_ == nullptr) {
        verdict = Refusal(SpoolRefusal::NotReady, kNotInitializedText);
        return -1;
    }
    if (!initialised_) {
        LogText(Status_Error, kNotInitializedText);
        verdict = Refusal(SpoolRefusal::NotReady, kNotInitializedText);
        return -1;
    }
    try {
        if (SpoolVerdict envelope = JudgeEnvelope(message, true); envelope.refusal != SpoolRefusal::None)
            return refuse(std::move(envelope));
        const ScannedText scanned = ScanText(fd, maxMessageSize_.load());
        if (scanned.verdict.refusal != SpoolRefusal::None)
            return refuse(scanned.verdict);
        if (const PrebuiltVerdict header = CheckPrebuiltMessage(scanned.header); header.fault != PrebuiltFault::None)
            return refuse(PrebuiltHeaderRefusal(header));
        std::string head;
        if (!CompleteHeader(message.sender, scanned.header, head))
            return refuse(Refusal(SpoolRefusal::NoFromAddress, kNoFromAddressReason));
        const auto headerSize = static_cast<std::int64_t>(scanned.header.size());
        QueueStore* store = queueFile_.Store();
        std::string problem;
        if (store != nullptr)
            scheduler_.Spooling();
        const std::uint32_t given =
            store != nullptr ? store->AppendText(message, head, fd, headerSize, scanned.size - headerSize,
                                                 clock_.Now(), problem, CurrentNoticeRequest())
                             : 0;
        if (given == 0) {
            verdict = Refusal(SpoolRefusal::NotKept, problem.empty() ? queueFile_.LastProblem().text : problem);
            LogText(Status_Error, NotKeptText(verdict.reason));
            return -1;
        }
        scheduler_.Spooled(given);
        id = given;
    } catch (const std::bad_alloc&) {
        LogText(Status_Error, kCannotAllocateText);
        verdict = Refusal(SpoolRefusal::NotKept, kCannotAllocateText);
        return -1;
    }
    LogText(Status_Info, SpooledText(id));
    return 0;
}

}  // namespace mailagent
