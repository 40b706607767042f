// A form POST over HTTPS to an OAuth 2.0 endpoint, through libcurl.
//
// Only https URLs are followed, never a redirect. The server's certificate
// is verified against the system's trust store and, where SSL_CERT_FILE
// names a file, against the certificates in it as well. The connection and
// the whole exchange each have a time limit, and a reply over
// kMaxReplyBytes is cut off as a failure.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace mailagent::oauth {

using FormFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kExchangeLimit{30};
// Token replies are a few kilobytes; this leaves room for long tokens.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct HttpReply {
    // False when no HTTP reply came: `error` says why (for people).
    bool answered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// POSTs `fields` form-encoded to `url`. Blocks for at most kExchangeLimit.
HttpReply PostForm(const std::string& url, const FormFields& fields);

// `text` with every byte outside the URL's unreserved set percent-encoded.
std::string FormEscape(const std::string& text);

}  // namespace mailagent::oauth
