/*
 * Reads endpoint replies in stages, any of which can end the reading: no answer, no JSON object,
 * an error the server named, then missing fields. ParseObject does the first two for both readers.
 * The field helpers turn a missing or wrongly typed value into an empty string or 0, so the later
 * checks test for just those. Text from the server passes through ShownText before it enters a
 * message.
 */
#include "TokenReply.h"

#include <nlohmann/json.hpp>

#include "Registry.h"

namespace mailagent::oauth {
namespace {

using nlohmann::json;

// Whether `reply` holds a JSON object; `object` receives it.
bool ParseObject(const HttpReply& reply, json& object, std::string& problem)
{
    if (!reply.answered) {
        problem = "no answer: " + ShownText(reply.error);
        return false;
    }
    // The false turns parse exceptions off, so malformed text comes back as a discarded value.
    // Valid JSON of another type, such as [1], is turned away along with it.
    object = json::parse(reply.body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        problem = "HTTP " + std::to_string(reply.status) + " without a JSON answer";
        return false;
    }
    return true;
}

std::string StringField(const json& object, const char* name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// RFC 6749 gives numbers; some servers send them as strings.
std::int64_t NumberField(const json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end())
        return 0;
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    // "3600" gives 3600, and so does "3600s", because stoll stops at the first character that is
    // no digit. Text without a leading number, or one out of range, throws and becomes 0.
    if (found->is_string()) {
        try {
            return std::stoll(found->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

TokenError ErrorOf(const std::string& code)
{
    if (code == "authorization_pending")
        return TokenError::AuthorizationPending;
    if (code == "slow_down")
        return TokenError::SlowDown;
    if (code == "expired_token")
        return TokenError::ExpiredToken;
    if (code == "access_denied")
        return TokenError::AccessDenied;
    if (code == "invalid_grant")
        return TokenError::InvalidGrant;
    // An unknown code becomes Other and not None, so an error the server named cannot pass for
    // success.
    return TokenError::Other;
}

}  // namespace

std::string ShownText(const std::string& text, std::size_t limit)
{
    // The cut comes before the escaping, so the result can be longer than `limit`: 200 control
    // bytes shown as \xHH take 800 characters. A UTF-8 character split by the cut has its leftover
    // bytes escaped the same way.
    return PrintableLogText(text.size() > limit ? text.substr(0, limit) + "..." : text);
}

TokenAnswer ReadTokenAnswer(const HttpReply& reply)
{
    TokenAnswer answer;
    json object;
    if (!ParseObject(reply, object, answer.text))
        return answer;
    // Looked at before the HTTP status, because a token endpoint sends these errors with a status
    // such as 400 and callers decide on the code.
    const std::string error = StringField(object, "error");
    if (!error.empty()) {
        answer.error = ErrorOf(error);
        answer.text = ShownText(error);
        const std::string description = StringField(object, "error_description");
        if (!description.empty())
            answer.text += ": " + ShownText(description);
        return answer;
    }
    answer.grant.accessToken = StringField(object, "access_token");
    answer.grant.refreshToken = StringField(object, "refresh_token");
    answer.grant.expiresIn = NumberField(object, "expires_in");
    // `error` still has its initial Unreadable here and becomes None as the last step. The grant
    // may be partly filled by now, so callers have to check `error` first.
    if (reply.status != 200 || answer.grant.accessToken.empty()) {
        answer.text = "HTTP " + std::to_string(reply.status) + " without an access token";
        return answer;
    }
    answer.error = TokenError::None;
    return answer;
}

bool ReadDeviceCode(const HttpReply& reply, DeviceCode& code, std::string& problem)
{
    json object;
    if (!ParseObject(reply, object, problem))
        return false;
    const std::string error = StringField(object, "error");
    if (!error.empty()) {
        problem = ShownText(error);
        const std::string description = StringField(object, "error_description");
        if (!description.empty())
            problem += ": " + ShownText(description);
        return false;
    }
    code.deviceCode = StringField(object, "device_code");
    code.userCode = StringField(object, "user_code");
    code.verificationUri = StringField(object, "verification_uri");
    // Microsoft's v1 endpoints named it verification_url.
    if (code.verificationUri.empty())
        code.verificationUri = StringField(object, "verification_url");
    code.verificationUriComplete = StringField(object, "verification_uri_complete");
    code.expiresIn = NumberField(object, "expires_in");
    code.interval = NumberField(object, "interval");
    // The interval and the complete address may be missing. A lifetime of 0, which also stands for
    // a missing or unreadable one, is refused. `code` is already filled in part, so its contents
    // count only when the result is true.
    if (code.deviceCode.empty() || code.userCode.empty() || code.verificationUri.empty() ||
        code.expiresIn <= 0) {
        problem = "the device authorization answer lacks a code, an address or a lifetime";
        return false;
    }
    return true;
}

}  // namespace mailagent::oauth
