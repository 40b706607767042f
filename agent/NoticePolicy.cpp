/*
 * Decides from a sender's request and the facts about a message which notices are due, and
 * recognises messages that are notices themselves. The three notice decisions share AnyNoticeGoes
 * as their gate and differ in the part of NOTIFY they then look at. Recognition runs from
 * HeaderMarksANotice, which picks two field values out of the header, through IsItselfANotice to a
 * small parser that strips comments, splits at semicolons and removes quotes. Nothing here keeps
 * state between calls; the string views passed around point into text that their caller must keep
 * alive.
 */
#include "NoticePolicy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "DkimCanon.h"

namespace mailagent {

namespace {

constexpr std::string_view kReportType = "multipart/report";
constexpr std::string_view kReportTypeParameter = "report-type";
constexpr std::string_view kDeliveryStatus = "delivery-status";
constexpr std::string_view kNotAutoSubmitted = "no";
constexpr std::string_view kContentTypeField = "content-type";
constexpr std::string_view kAutoSubmittedField = "auto-submitted";

// Notices go for this message at all: the sendmail convention, or the host's setting.
bool AnyNoticeGoes(const NoticeRequest& request, const NoticeCircumstances& facts)
{
    // These three stop a notice whatever else is set; `always` below overrides only the host's
    // setting.
    if (facts.nullSender || facts.itselfANotice || request.notifyNever)
        return false;
    return request.always || facts.failureNoticesSetting;
}

// Without NOTIFY, RFC 3461 has failures and delays reported.
bool FailureAsked(const NoticeRequest& request)
{
    return !request.NotifyGiven() || request.notifyFailure;
}

bool DelayAsked(const NoticeRequest& request)
{
    return !request.NotifyGiven() || request.notifyDelay;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The value with its comments (RFC 5322 CFWS, nested) removed; quoted
// strings are kept as they are.
std::string WithoutComments(std::string_view value)
{
    // `multipart/report (a (b) c); x="(d"` becomes `multipart/report ; x="(d"`: the nested comment
    // goes, the parenthesis inside quotes stays.
    std::string kept;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escaped character is stepped over together with its backslash, so that `\"` does not
        // end a string and `\)` does not end a comment. Both are kept in a string and dropped in a
        // comment.
        if (c == '\\' && i + 1 < value.size() && (quoted || depth > 0)) {
            if (depth == 0) {
                kept += c;
                kept += value[i + 1];
            }
            ++i;
        } else if (depth == 0 && c == '"') {
            quoted = !quoted;
            kept += c;
        } else if (!quoted && c == '(') {
            ++depth;
        } else if (!quoted && c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept += c;
        }
    }
    return kept;
}

// The pieces of a structured value between the semicolons outside quotes.
std::vector<std::string_view> Pieces(std::string_view value)
{
    // Never returned empty: a value without semicolons, even an empty one, gives one piece, so
    // callers may take front() untested. `a; b="1;2"` gives `a` and `b="1;2"`. The pieces are
    // views into `value`, which must outlive them.
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && quoted)
            ++i;
        else if (value[i] == '"')
            quoted = !quoted;
        else if (value[i] == ';' && !quoted) {
            pieces.push_back(Trimmed(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    pieces.push_back(Trimmed(value.substr(start)));
    return pieces;
}

std::string Unquoted(std::string_view value)
{
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::string(value);
    std::string plain;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // The closing quote is never taken as the escaped character: in `"a\"` the backslash has
        // only that quote after it and is kept itself.
        if (value[i] == '\\' && i + 2 < value.size())
            ++i;
        plain += value[i];
    }
    return plain;
}

bool IsDeliveryReport(std::string_view contentType)
{
    // A named string, since `pieces` holds views into it.
    const std::string value = WithoutComments(contentType);
    const std::vector<std::string_view> pieces = Pieces(value);
    if (!SameFieldName(pieces.front(), kReportType))
        return false;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t equals = pieces[i].find('=');
        if (equals == std::string_view::npos)
            continue;
        // The first report-type parameter decides; a second one is not looked at.
        if (SameFieldName(Trimmed(pieces[i].substr(0, equals)), kReportTypeParameter))
            return SameFieldName(Unquoted(Trimmed(pieces[i].substr(equals + 1))), kDeliveryStatus);
    }
    return false;
}

bool IsAutoSubmitted(std::string_view autoSubmitted)
{
    const std::string value = WithoutComments(autoSubmitted);
    const std::string_view keyword = Pieces(value).front();
    // An absent field arrives as an empty value and counts as not automatic; `no (manual)` loses
    // its comment and blank and is plain `no`; `auto-replied; x=y` is judged by its keyword alone.
    return !keyword.empty() && !SameFieldName(keyword, kNotAutoSubmitted);
}

// The first field `name` of the header block, unfolded; nothing when absent.
std::optional<std::string> FirstFieldValue(std::string_view message, std::string_view name)
{
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string_view::npos)
            end = message.size();
        std::string_view line = message.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // After a last line without a line feed this is one past the end, which ends the loop.
        at = end + 1;
        if (line.empty())
            break;
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        // A folded line belongs to the field above it: it is appended with its leading blank if
        // that was the wanted field and skipped otherwise.
        if (continuation) {
            if (found)
                *found += line;
            continue;
        }
        // A new field starts, so the value found is complete.
        if (found)
            break;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameFieldName(Trimmed(line.substr(0, colon)), name))
            found = std::string(line.substr(colon + 1));
    }
    return found;
}

}  // namespace

bool GetsFailureNotice(const NoticeRequest& request, const NoticeCircumstances& facts)
{
    return AnyNoticeGoes(request, facts) && FailureAsked(request);
}

bool GetsDelayWarning(const NoticeRequest& request, const NoticeCircumstances& facts)
{
    return AnyNoticeGoes(request, facts) && DelayAsked(request);
}

SuccessNotice SuccessNoticeFor(const NoticeRequest& request, const NoticeCircumstances& facts,
                               bool intoMailbox)
{
    if (!AnyNoticeGoes(request, facts) || !request.notifySuccess || facts.serverTookRequest)
        return SuccessNotice::None;
    return intoMailbox ? SuccessNotice::Delivered : SuccessNotice::Relayed;
}

std::optional<DsnRequest> DsnRequestFor(const NoticeRequest& request)
{
    if (!request.Given())
        return std::nullopt;
    DsnRequest dsn;
    dsn.notifyNever = request.notifyNever;
    dsn.notifySuccess = request.notifySuccess;
    dsn.notifyFailure = request.notifyFailure;
    dsn.notifyDelay = request.notifyDelay;
    dsn.ret = request.ret == NoticeReturn::Full      ? DsnRequest::Return::Full
              : request.ret == NoticeReturn::Headers ? DsnRequest::Return::Headers
                                                     : DsnRequest::Return::Unset;
    dsn.envelopeId = request.envelopeId;
    return dsn;
}

bool ServerTookRequest(const RecipientOutcome& recipient)
{
    return recipient.fate == RecipientFate::Accepted && recipient.dsnAccepted;
}

bool IsSendableNoticeRequest(const NoticeRequest& request)
{
    if (request.notifyNever && (request.notifySuccess || request.notifyFailure || request.notifyDelay))
        return false;
    if (request.ret != NoticeReturn::Unset && request.ret != NoticeReturn::Full &&
        request.ret != NoticeReturn::Headers)
        return false;
    constexpr unsigned char kFirstPrintable = 33;
    constexpr unsigned char kLastPrintable = 126;
    const std::string& id = request.envelopeId;
    // An empty id passes. The range shuts out blanks and line breaks, which would split or end the
    // SMTP command the id is sent in.
    return id.size() <= kMaxEnvelopeIdOctets && std::all_of(id.begin(), id.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= kFirstPrintable && byte <= kLastPrintable;
           });
}

bool IsItselfANotice(std::string_view contentType, std::string_view autoSubmitted)
{
    return IsDeliveryReport(contentType) || IsAutoSubmitted(autoSubmitted);
}

bool HeaderMarksANotice(std::string_view message)
{
    // The temporary strings from value_or live until the call returns, long enough for the views
    // made of them.
    return IsItselfANotice(FirstFieldValue(message, kContentTypeField).value_or(""),
                           FirstFieldValue(message, kAutoSubmittedField).value_or(""));
}

}  // namespace mailagent
