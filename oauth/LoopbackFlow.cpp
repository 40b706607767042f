#include "LoopbackFlow.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "Socket.h"

// Handed to the spawned opener, which needs the session's variables, such as DISPLAY, to reach the
// desktop.
extern char** environ;

namespace mailagent::oauth {
namespace {

using Clock = std::chrono::steady_clock;

// RFC 7636 4.1: 32 bytes give a 43-character verifier.
constexpr std::size_t kVerifierBytes = 32;
// 16 bytes are 128 bits, which Base64Url writes as 22 characters.
constexpr std::size_t kStateBytes = 16;
// The slice of the wait between looks at the stop request.
constexpr int kPollSliceMs = 200;

// Owns one file descriptor and closes it when it goes out of scope; a negative value means there
// is none. Copying is disabled because two owners would close the same number twice, perhaps after
// it had been reused.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Base64 with the URL alphabet and no '=' padding, as PKCE requires. Bytes enter `bits` from the
// right and leave in groups of six from the left; `count` is the number of bits still to be
// written. Older bits may shift out of the top, since no more than 12 are pending at a time.
std::string Base64Url(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | bytes[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    // Pads the last bits with zeros on the right. The single byte 0xFF first gives 63, '_', and
    // its two remaining bits become 110000, or 48, 'w'. For 32 bytes, four bits remain after 42
    // characters and make the 43rd.
    if (count > 0)
        text += kAlphabet[(bits << (6 - count)) & 0x3F];
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: '+' is a space and "%2F" gives 2 * 16 + 15 = 47, '/'. A '%' without two
// hex digits after it is copied as it stands, so malformed input never fails.
std::string PercentDecoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Splits at '&' and '=' before decoding, so an encoded separator stays inside its value. "/?a=1&b"
// gives a = "1" and b = "". When a name is repeated, the last value wins.
std::map<std::string, std::string> QueryOf(std::string_view target)
{
    std::map<std::string, std::string> query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return query;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
        const std::size_t equals = pair.find('=');
        query[PercentDecoded(pair.substr(0, equals))] =
            equals == std::string_view::npos ? std::string() : PercentDecoded(pair.substr(equals + 1));
    }
    return query;
}

// The request target of a GET, or empty when the request is none or is not
// complete within kRequestWait.
std::string ReadRequestTarget(int fd)
{
    std::string request;
    const auto deadline = Clock::now() + kRequestWait;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        // The deadline covers the whole request, so poll gets only the time left; a client that
        // sends a byte now and then cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[1024];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    if (!request.starts_with("GET "))
        return {};
    // The target ends at the next space: "GET /?code=x HTTP/1.1" gives "/?code=x", counted from
    // position 4.
    const std::size_t end = request.find(' ', 4);
    return end == std::string::npos ? std::string() : request.substr(4, end - 4);
}

// Sends a small page and relies on the caller to close the connection. `text` goes into the HTML
// unescaped, so callers pass fixed sentences and nothing taken from the request. A status other
// than 200 is labelled Bad Request.
void Answer(int fd, int status, const std::string& text)
{
    const std::string body = "<!DOCTYPE html><html><body><p>" + text + "</p></body></html>\n";
    const std::string reply = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                              "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // A browser that went away gets nothing; the sign-in goes on regardless.
    [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// What one redirect brought.
struct Redirect {
    enum class Kind { Ignored, Code, Refused } kind = Kind::Ignored;
    std::string code;
    std::string problem;
};

// Decides what a request means and sends the browser one answer on each path. The order matters:
// the path and the state are checked before anything else is believed, so a stray request stays
// Ignored and can neither finish nor abort the sign-in. An error takes precedence over a code.
Redirect JudgeRedirect(const std::string& target, const std::string& state, int fd)
{
    Redirect redirect;
    const auto query = QueryOf(target);
    const auto value = [&](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    // Accepts only "/" with or without a query. A browser's own request for "/favicon.ico" ends
    // here, and the wait goes on.
    if (!target.starts_with("/") || (target.size() > 1 && target[1] != '?')) {
        Answer(fd, 400, "Not the sign-in address.");
        return redirect;
    }
    if (value("state") != state) {
        Answer(fd, 400, "This answer does not belong to the sign-in under way.");
        return redirect;
    }
    if (!value("error").empty()) {
        redirect.kind = Redirect::Kind::Refused;
        redirect.problem = "the provider refused the sign-in: " + ShownText(value("error"));
        if (!value("error_description").empty())
            redirect.problem += ": " + ShownText(value("error_description"));
        Answer(fd, 200, "The sign-in did not succeed. You may close this window.");
        return redirect;
    }
    if (value("code").empty()) {
        Answer(fd, 400, "The answer carries no code.");
        return redirect;
    }
    redirect.kind = Redirect::Kind::Code;
    redirect.code = value("code");
    Answer(fd, 200, "Signed in. You may close this window.");
    return redirect;
}

// Waits for the redirect with `state`; Ignored when the wait ran out.
Redirect AwaitRedirect(int listener, const std::string& state, std::chrono::seconds wait,
                       const std::stop_token& cancel)
{
    const auto deadline = Clock::now() + wait;
    // The short poll slices let a stop request be noticed within about 200 ms while no browser is
    // connected. Clients are served one at a time, so one that is slow to send its request can
    // carry the wait past the deadline by up to kRequestWait.
    while (Clock::now() < deadline && !cancel.stop_requested()) {
        pollfd incoming{listener, POLLIN, 0};
        if (::poll(&incoming, 1, kPollSliceMs) <= 0)
            continue;
        // Closed at the end of each pass, after the answer has been sent.
        const Descriptor client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0)
            continue;
        const std::string target = ReadRequestTarget(client.get());
        if (target.empty())
            continue;
        Redirect redirect = JudgeRedirect(target, state, client.get());
        if (redirect.kind != Redirect::Kind::Ignored)
            return redirect;
    }
    return {};
}

// The listening socket on 127.0.0.1, its port in `port`; -1 on failure.
int ListenOnLoopback(std::uint16_t& port)
{
    constexpr int kBacklog = 4;
    SocketHandle fd = kInvalidSocket;
    if (!CreateSocket(fd, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        return -1;
    // Port 0 lets the system choose a free port, which LocalAddress can report only once the
    // socket is bound. The caller owns the returned descriptor.
    const std::optional<Endpoint> any = Endpoint::FromLiteral("127.0.0.1", 0);
    Endpoint bound;
    if (!any || !ListenSocket(fd, *any, kBacklog) || !LocalAddress(fd, bound)) {
        CloseSocket(fd);
        return -1;
    }
    port = bound.Port();
    return fd;
}

// The desktop's opener, without a shell, its output discarded.
void OpenInBrowser(const std::string& url)
{
    // Starts the opener and does not wait for it. A failure goes unreported, since the address has
    // already been shown to the user. The address is passed as a single argument, so its '&'
    // characters have no special meaning.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    std::string program = "xdg-open";
    // argv needs writable strings, hence the local copies.
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0)
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    posix_spawn_file_actions_destroy(&actions);
}

// A variable that is set but empty counts as no display. Without one, as in a plain remote shell,
// no opener is started and the user follows the printed address.
bool HasDisplay()
{
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

std::string AuthorizationAddress(const OAuthConfig& config, const std::string& redirectUri,
                                 const std::string& state, const std::string& challenge)
{
    std::string url = config.authorizationEndpoint;
    // An endpoint that already carries a query is extended with '&'; a second '?' would spoil its
    // parameters.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "response_type=code&client_id=" + FormEscape(config.clientId) +
           "&redirect_uri=" + FormEscape(redirectUri) + "&scope=" + FormEscape(config.scope) +
           "&state=" + FormEscape(state) + "&code_challenge=" + FormEscape(challenge) +
           "&code_challenge_method=S256";
    // Appended as it stands, so the configured text must already be in encoded name=value form.
    if (!config.authorizationExtra.empty())
        url += "&" + config.authorizationExtra;
    return url;
}

}  // namespace

// Hashes the verifier's characters, not the random bytes behind them, because the server sees only
// the text and repeats this calculation. The 32-byte digest gives 43 characters.
std::string ChallengeOf(const std::string& verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return Base64Url(digest, sizeof digest);
}

// Returns an empty string when the generator fails, which callers must check: an empty state would
// match a redirect that carries none.
std::string RandomUrlText(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return {};
    return Base64Url(random.data(), random.size());
}

SignInResult SignInWithBrowser(const OAuthConfig& config, const Tell& tell,
                               const LoopbackOptions& options, std::stop_token cancel)
{
    SignInResult result;
    if (config.authorizationEndpoint.empty()) {
        result.problem = "no \"OAuth Authorization Endpoint\" is set";
        return result;
    }
    const std::string verifier = RandomUrlText(kVerifierBytes);
    const std::string state = RandomUrlText(kStateBytes);
    if (verifier.empty() || state.empty()) {
        result.problem = "no random numbers could be had for the sign-in";
        return result;
    }
    std::uint16_t port = 0;
    // Listening starts before the address is built, because the address contains the port, and
    // before the user sees it, so that a quick redirect finds the socket open. It stays open until
    // this function returns.
    const Descriptor listener(ListenOnLoopback(port));
    if (listener.get() < 0) {
        result.problem = "no port on 127.0.0.1 could be opened for the browser's answer";
        return result;
    }
    const std::string redirectUri = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string url = AuthorizationAddress(config, redirectUri, state, ChallengeOf(verifier));
    tell("To sign in, open this address in a browser on this machine:");
    tell(url);
    if (options.openBrowser && HasDisplay())
        OpenInBrowser(url);
    tell("Waiting up to " + std::to_string(options.wait.count()) + " s for the browser to come back.");
    const Redirect redirect = AwaitRedirect(listener.get(), state, options.wait, cancel);
    if (redirect.kind == Redirect::Kind::Refused) {
        result.problem = redirect.problem;
        return result;
    }
    if (redirect.kind != Redirect::Kind::Code) {
        // Ignored covers both a timeout and a stop request, so the token decides which message
        // applies.
        result.problem = cancel.stop_requested() ? "the sign-in was cancelled"
                                                 : "the browser did not come back in time";
        return result;
    }
    FormFields exchange = ClientFields(config);
    exchange.emplace_back("grant_type", "authorization_code");
    exchange.emplace_back("code", redirect.code);
    // Must equal the redirect_uri in the authorization address character for character, port and
    // final slash included, or the server rejects the code.
    exchange.emplace_back("redirect_uri", redirectUri);
    // The verifier itself leaves the process only here; the browser's address carried just its
    // hash, so the code alone is not enough to obtain tokens.
    exchange.emplace_back("code_verifier", verifier);
    const TokenAnswer answer = ReadTokenAnswer(PostForm(config.tokenEndpoint, exchange));
    if (answer.error != TokenError::None) {
        result.problem = "the token endpoint refused the code: " + answer.text;
        return result;
    }
    result.signedIn = true;
    result.tokens = TokensOf(answer.grant, std::time(nullptr));
    return result;
}

}  // namespace mailagent::oauth
