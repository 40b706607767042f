// What a delivery status notification promises whatever its input holds
// (replies, addresses, subjects and originals from peers): shared by the
// fuzz target and the replay of its corpus under ctest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "DeliveryReport.h"
#include "DeliveryReportText.h"
#include "HeaderText.h"

namespace mailagent::fuzzing {

// The fields of an input, cut at this byte.
inline constexpr char kFieldSeparator = '\x1e';
inline constexpr std::size_t kLeadingFields = 5;
inline constexpr std::size_t kFieldsPerRecipient = 4;
inline constexpr std::size_t kMaxFuzzRecipients = 6;
inline constexpr std::size_t kMaxLineOctets = 998;

inline std::vector<std::string> FieldsOf(std::string_view bytes)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find(kFieldSeparator, start);
        fields.emplace_back(bytes.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

// Host, sender, ENVID, subject, original; then per recipient its address,
// ORCPT, server and reply, its action and expiry drawn from the reply's length.
inline DeliveryReportInput FuzzInput(std::string_view bytes)
{
    std::vector<std::string> fields = FieldsOf(bytes);
    fields.resize(std::max(fields.size(), kLeadingFields + kFieldsPerRecipient));
    DeliveryReportInput input;
    input.reportingMta = fields[0];
    input.noticeFrom = "Mail Delivery System <MAILER-DAEMON@" + fields[0] + ">";
    input.noticeTo = fields[1];
    input.envelopeId = fields[2];
    input.originalSubject = fields[3];
    input.originalHeader = fields[4];
    input.originalMessage = fields[4].size() % 2 == 0 ? fields[4] : std::string();
    input.arrivalDate = 1798700000;
    input.now = input.arrivalDate + 60;
    input.messageId = "<fuzz@example.org>";
    for (std::size_t at = kLeadingFields;
         at + kFieldsPerRecipient <= fields.size() && input.recipients.size() < kMaxFuzzRecipients;
         at += kFieldsPerRecipient) {
        RecipientReport recipient;
        recipient.address = fields[at];
        recipient.originalAddress = fields[at + 1];
        recipient.remoteMta = fields[at + 2];
        recipient.diagnostic = fields[at + 3];
        recipient.action = static_cast<ReportAction>(fields[at + 3].size() % 4);
        recipient.expired = fields[at + 3].size() % 3 == 0;
        recipient.lastAttempt = input.now;
        recipient.willRetryUntil = input.now + 3600;
        input.recipients.push_back(recipient);
        input.deliveredRecipients.push_back(fields[at + 1]);
    }
    return input;
}

inline std::vector<std::string_view> LinesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    }
    return lines;
}

// The fields a delivery-status block may start a line with.
inline bool IsStatusFieldName(std::string_view line)
{
    static constexpr std::string_view kNames[] = {
        "Reporting-MTA:", "Original-Envelope-Id:", "Arrival-Date:", "Original-Recipient:", "Final-Recipient:",
        "Action:", "Status:", "Remote-MTA:", "Diagnostic-Code:", "Last-Attempt-Date:", "Will-Retry-Until:"};
    return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view name) {
        return line.starts_with(name);
    });
}

// Empty when the notice for `bytes` keeps every promise; else the first broken one.
inline std::string CheckDeliveryReport(std::string_view bytes)
{
    const DeliveryReportInput input = FuzzInput(bytes);
    const std::string notice = ComposeDeliveryReport(input);
    if (!notice.ends_with("\r\n")) return "the last line is not ended";
    const std::vector<std::string_view> lines = LinesOf(notice);
    for (std::string_view line : lines) {
        if (line.size() > kMaxLineOctets) return "a line of " + std::to_string(line.size()) + " octets";
        if (line.find_first_of("\r\n") != std::string_view::npos) return "a bare CR or LF";
    }
    // The notice's own header: these fields, in this order, nothing else.
    static const std::vector<std::string_view> kHeader = {"From:", "To:", "Subject:", "Date:", "Message-ID:",
                                                          "MIME-Version:", "Auto-Submitted:", "Content-Type:"};
    std::size_t at = 0;
    std::size_t field = 0;
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        if (lines[at][0] == ' ' || lines[at][0] == '\t') continue;
        if (field >= kHeader.size() || !lines[at].starts_with(kHeader[field])) {
            return "an unexpected header line: " + std::string(lines[at].substr(0, 40));
        }
        ++field;
    }
    if (field != kHeader.size()) return "header fields missing";
    const std::size_t quote = notice.find("boundary=\"", notice.find("\r\nContent-Type: multipart/report;"));
    if (quote == std::string::npos) return "no boundary";
    const std::string boundary = notice.substr(quote + 10, notice.find('"', quote + 10) - quote - 10);
    const std::string delimiter = "--" + boundary;
    std::vector<std::size_t> delimiters;
    std::size_t closings = 0;
    for (std::size_t i = at; i < lines.size(); ++i) {
        if (lines[i] == delimiter) delimiters.push_back(i);
        if (lines[i] == delimiter + "--") ++closings;
        if (lines[i].starts_with(delimiter) && lines[i] != delimiter && lines[i] != delimiter + "--") {
            return "a line that begins with the boundary";
        }
    }
    if (delimiters.size() != 3 || closings != 1) return "not three parts";
    // The words, before their transfer encoding, are whole characters on
    // lines that fit; the status part's fields are the known ones, one
    // Final-Recipient and one Action per recipient.
    const std::string words = HumanReadableText(input, false);
    for (std::string_view line : LinesOf(words)) {
        if (CharsetOf(line) == Charset::Latin1) return "a character cut in the words";
        if (line.size() > kMaxLineOctets) return "a line of words too long";
    }
    std::size_t finals = 0;
    std::size_t actions = 0;
    std::size_t i = delimiters[1] + 1;
    while (i < delimiters[2] && !lines[i].empty()) ++i;  // the part's own header
    for (++i; i < delimiters[2]; ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || line[0] == ' ') continue;
        if (!IsStatusFieldName(line)) return "an unknown status field: " + std::string(line.substr(0, 40));
        for (const char c : line) {
            if (static_cast<unsigned char>(c) >= 0x80) return "an 8-bit byte in the status part";
        }
        finals += line.starts_with("Final-Recipient:");
        actions += line.starts_with("Action:");
    }
    if (finals != input.recipients.size() || actions != input.recipients.size()) {
        return "recipient fields that do not match the recipients";
    }
    return {};
}

}  // namespace mailagent::fuzzing
