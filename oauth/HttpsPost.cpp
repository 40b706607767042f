/*
 * Sends a form to an OAuth endpoint with a libcurl that is loaded at run time instead of being
 * linked. The first request fills a table of function pointers, which later requests and the
 * deleters of the curl objects share. A failed load leaves its reason in that table, and requests
 * then report it without touching the pointers. Otherwise the fields are escaped and joined into a
 * body, the transfer blocks until it ends, and the reply is gathered in memory up to a limit.
 */
#include "HttpsPost.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace mailagent::oauth {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

// libcurl and the libraries it pulls in cost every start of the plug-in
// more than a whole delivery, and only a sign-in or a token refresh needs
// them: it is loaded at the first request.
struct Curl {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    // This function is variadic and a call through the pointer gets no type checking, so numeric
    // options must be passed as long, as in 0L.
    decltype(&curl_easy_setopt) setopt = nullptr;
    decltype(&curl_easy_perform) perform = nullptr;
    decltype(&curl_easy_getinfo) getinfo = nullptr;
    decltype(&curl_easy_strerror) describe = nullptr;
    decltype(&curl_easy_cleanup) cleanup = nullptr;
    decltype(&curl_slist_append) listAppend = nullptr;
    decltype(&curl_slist_free_all) listFree = nullptr;
    // Empty once every function is there.
    std::string problem;
};

// Looks up one symbol and casts it to the type of the pointer it fills. A missing symbol leaves
// the pointer null and returns false, which stops the chain of lookups in LoadCurl.
template <typename Function>
bool Resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

Curl LoadCurl()
{
    Curl curl;
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a request. RTLD_LOCAL
    // keeps libcurl's symbols from serving libraries loaded later. The handle is never closed, so
    // the pointers stay valid for the life of the process.
    void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        const char* why = dlerror();
        curl.problem = std::string("the HTTPS library cannot be loaded: ") + (why != nullptr ? why : kCurlLibrary);
        return curl;
    }
    const bool complete = Resolve(library, "curl_global_init", curl.globalInit) &&
                          Resolve(library, "curl_easy_init", curl.easyInit) &&
                          Resolve(library, "curl_easy_setopt", curl.setopt) &&
                          Resolve(library, "curl_easy_perform", curl.perform) &&
                          Resolve(library, "curl_easy_getinfo", curl.getinfo) &&
                          Resolve(library, "curl_easy_strerror", curl.describe) &&
                          Resolve(library, "curl_easy_cleanup", curl.cleanup) &&
                          Resolve(library, "curl_slist_append", curl.listAppend) &&
                          Resolve(library, "curl_slist_free_all", curl.listFree);
    if (!complete) {
        curl.problem = std::string("the HTTPS library ") + kCurlLibrary + " is older than this program";
        return curl;
    }
    if (curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        curl.problem = "the HTTPS library could not start";
    return curl;
}

// Loaded once per process, the first time a request is made.
const Curl& Library()
{
    // The language runs this initialisation once even when threads race for it, which also keeps
    // curl_global_init to a single call. A failed load is remembered as well: later requests
    // report the same problem and do not try again.
    static const Curl curl = LoadCurl();
    return curl;
}

struct CurlCloser {
    void operator()(CURL* handle) const { Library().cleanup(handle); }
};
struct ListCloser {
    void operator()(curl_slist* list) const { Library().listFree(list); }
};

// Called by libcurl for each piece of the reply. A body of exactly kMaxReplyBytes (1,048,576)
// still fits; with 1,048,000 bytes held, a piece of 1,000 is refused whole.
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

// Works on bytes, so a UTF-8 character becomes several escapes. A space turns into %20, not '+':
// "a b&c" gives "a%20b%26c". The unsigned type keeps bytes above 0x7F from becoming negative
// indexes into kHex.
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
    HttpReply reply;
    const Curl& lib = Library();
    if (!lib.problem.empty()) {
        reply.error = lib.problem;
        return reply;
    }
    std::unique_ptr<CURL, CurlCloser> curl(lib.easyInit());
    if (!curl) {
        reply.error = "the HTTPS library could not start";
        return reply;
    }
    // libcurl does not copy the body or the header list, so both must outlive perform().
    const std::string body = FormBody(fields);
    std::unique_ptr<curl_slist, ListCloser> headers(lib.listAppend(nullptr, "Accept: application/json"));
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    lib.setopt(handle, CURLOPT_URL, url.c_str());
    lib.setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    lib.setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // The first option checks the certificate chain, the second that the certificate names the
    // host; either alone would accept a wrong server.
    lib.setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's folder of trusted certificates stays in use beside it.
    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0')
        lib.setopt(handle, CURLOPT_CAINFO, extra);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    lib.setopt(handle, CURLOPT_NOSIGNAL, 1L);
    lib.setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    lib.setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kExchangeLimit).count()));
    lib.setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    lib.setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    lib.setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    lib.setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
    lib.setopt(handle, CURLOPT_WRITEDATA, &reply.body);
    lib.setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode result = lib.perform(handle);
    if (result != CURLE_OK) {
        // A transfer that broke off may have delivered part of a body; it is dropped so that no
        // caller parses it.
        reply.body.clear();
        reply.error = errorText[0] != '\0' ? errorText : lib.describe(result);
        return reply;
    }
    // Any HTTP status counts as answered, 400 included, because OAuth endpoints put their error
    // codes in the body of such replies.
    lib.getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.answered = true;
    return reply;
}

}  // namespace mailagent::oauth
