#pragma once
// HTTP client over libcurl. This is the only place that knows libcurl; the rest of the code
// sees HttpRequest, HttpResponse and HttpFailure.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::core::net {

// Header (name, value) pairs in wire order; names keep their spelling.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { Get, Post, Put, Delete };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent in exactly this order. The request carries these headers plus only Host,
    // User-Agent (from the client) and Content-Length (when a body is sent); libcurl's own
    // defaults (Accept, Content-Type, Accept-Encoding, Expect) are suppressed.
    HttpHeaders headers;
    // POST and PUT send a body (an empty one when absent: Content-Length: 0); GET and
    // DELETE send one only when it is present.
    std::optional<std::string> body;
    // False for a request that changes something on the account (an order, a cancel, a
    // short-locate request), where a second copy could mean a second order. libcurl sends a
    // request again on a fresh connection when a kept-alive one dies before the answer; such a
    // request instead goes out on a connection of its own that is never reused, so it is sent
    // once. When it fails after it went out (the connection ends before the answer is complete,
    // the time-out passes, the answer is too large), the failure text ends with
    // kMaybeAppliedNote. Reads and requests that are harmless to repeat keep the default.
    bool replay_safe = true;
};

// The end of the text of a failure of a request that is not replay-safe, once it went out.
inline constexpr std::string_view kMaybeAppliedNote =
    "the request may or may not have been applied \u2014 check the account before retrying";

struct HttpResponse {
    long status = 0;
    // The address of the final answer after redirects, as libcurl reports it.
    std::string url;
    // Headers of the final answer, in the order received.
    HttpHeaders headers;
    // Every Set-Cookie value of every answer of the exchange, redirect answers included,
    // in the order received. The final answer's own ones are also in `headers`.
    std::vector<std::string> all_set_cookies;
    // The body with its content coding (gzip, deflate, br, zstd) removed.
    std::string body;

    // Values of the final answer's headers with this name (compared without regard to case).
    std::vector<std::string> header_values(std::string_view name) const;
    // The body when it is valid UTF-8.
    std::optional<std::string_view> body_text() const;
};

struct HttpFailure {
    enum class Kind {
        // The server answered with status 400 or above: `status`, `url`, `body`, and for
        // cookie handling `response` hold the answer; `message` is "HTTP {status} from {url}".
        Status,
        // No answer: name resolution, connection, TLS, time-out, malformed address, too many
        // redirects. `message` holds libcurl's description. An answer past one of the limits
        // below (kMaxHttp...) also ends here, at once, with the text "answer from {url} too
        // large: ...".
        Transport,
    };
    Kind kind = Kind::Transport;
    std::string message;
    long status = 0;
    std::string url;
    // The answer body as text; empty when it is not valid UTF-8.
    std::string body;
    // The whole answer (headers, Set-Cookie values of every hop, raw body); Status only.
    std::optional<HttpResponse> response;
};

inline constexpr std::chrono::seconds kDefaultHttpTimeout{30};
inline constexpr long kMaxHttpRedirects = 5;
// What one exchange may hold of the peer's answers. The body limit counts decoded bytes, so a
// small compressed body that unpacks to gigabytes is stopped as well; the header limits count
// every header line of every answer of the exchange, redirect answers included.
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxHttpHeaderBytes = std::size_t{256} << 10;
inline constexpr std::size_t kMaxHttpHeaderLines = 1000;

// One client per connection. Thread-safe: any number of threads may call send() at once
// (each request runs on its own libcurl handle taken from a pool; connections, the DNS cache
// and TLS sessions are shared). Redirects are followed (at most 5; a sixth is a Transport
// failure). TLS certificates are always verified against the system roots, or against the
// file named by SSL_CERT_FILE when that variable is set; there is no way to turn this off.
// Requests use HTTP/1.1 so that header order and spelling reach the server as given.
class HttpClient {
public:
    explicit HttpClient(std::string user_agent,
                        std::chrono::milliseconds timeout = kDefaultHttpTimeout);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the whole answer (at most the client's time-out, for
    // connection set-up, sending and receiving together). Never throws.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

    const std::string& user_agent() const;
    std::chrono::milliseconds timeout() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes a URL query value: ASCII letters, digits and - . _ ~ pass; every other
// byte becomes %XX (upper-case hex). "A&B" gives "A%26B", a space "%20".
std::string url_encode_component(std::string_view value);

}  // namespace quorvane::core::net
