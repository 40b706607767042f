#include "NoticeColumn.h"

#include <charconv>
#include <cstdint>

#include "NoticePolicy.h"

namespace mailagent {

namespace {

// The flags' bits, never renumbered: stored files hold them.
constexpr std::uint32_t kAlways = 1;
constexpr std::uint32_t kNever = 2;
constexpr std::uint32_t kSuccess = 4;
constexpr std::uint32_t kFailure = 8;
constexpr std::uint32_t kDelay = 16;
constexpr std::uint32_t kAllBits = kAlways | kNever | kSuccess | kFailure | kDelay;
constexpr std::size_t kItems = 3;  // flags, ret, envelope id

std::optional<std::uint32_t> WholeNumber(const std::string& text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::string>> NoticeColumnItems(const NoticeRequest& request)
{
    if (!request.Given())
        return std::nullopt;
    const auto bit = [](bool set, std::uint32_t value) { return set ? value : 0u; };
    const std::uint32_t bits = bit(request.always, kAlways) | bit(request.notifyNever, kNever) |
                               bit(request.notifySuccess, kSuccess) | bit(request.notifyFailure, kFailure) |
                               bit(request.notifyDelay, kDelay);
    return std::vector<std::string>{std::to_string(bits), std::to_string(static_cast<std::int32_t>(request.ret)),
                                    request.envelopeId};
}

std::optional<NoticeRequest> NoticeRequestFromItems(const std::vector<std::string>& items)
{
    if (items.size() != kItems)
        return std::nullopt;
    const std::optional<std::uint32_t> bits = WholeNumber(items[0]);
    const std::optional<std::uint32_t> ret = WholeNumber(items[1]);
    if (!bits || (*bits & ~kAllBits) != 0 || !ret || *ret > static_cast<std::uint32_t>(NoticeReturn::Headers))
        return std::nullopt;
    NoticeRequest request;
    request.always = (*bits & kAlways) != 0;
    request.notifyNever = (*bits & kNever) != 0;
    request.notifySuccess = (*bits & kSuccess) != 0;
    request.notifyFailure = (*bits & kFailure) != 0;
    request.notifyDelay = (*bits & kDelay) != 0;
    request.ret = static_cast<NoticeReturn>(*ret);
    request.envelopeId = items[2];
    if (!IsSendableNoticeRequest(request))
        return std::nullopt;
    return request;
}

}  // namespace mailagent
