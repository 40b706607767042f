#include "HttpsPost.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace mailagent::oauth {
namespace {

void InitialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* userData)
{
    auto& body = *static_cast<std::string*>(userData);
    const std::size_t bytes = size * count;
    // Returning less than given makes libcurl end the transfer with an error.
    if (body.size() + bytes > kMaxReplyBytes)
        return 0;
    body.append(data, bytes);
    return bytes;
}

std::string FormBody(const FormFields& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += FormEscape(name) + "=" + FormEscape(value);
    }
    return body;
}

}  // namespace

std::string FormEscape(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0xF];
        }
    }
    return escaped;
}

HttpReply PostForm(const std::string& url, const FormFields& fields)
{
    InitialiseOnce();
    HttpReply reply;
    std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
    if (!curl) {
        reply.error = "the HTTPS library could not start";
        return reply;
    }
    const std::string body = FormBody(fields);
    std::unique_ptr<curl_slist, ListCloser> headers(
        curl_slist_append(nullptr, "Accept: application/json"));
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's folder of trusted certificates stays in use beside it.
    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0')
        curl_easy_setopt(handle, CURLOPT_CAINFO, extra);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kExchangeLimit).count()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        reply.body.clear();
        reply.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        return reply;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.answered = true;
    return reply;
}

}  // namespace mailagent::oauth
