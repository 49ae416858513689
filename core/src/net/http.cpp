/*
 * Runs HTTP requests through libcurl and turns each outcome into an answer or a described failure.
 * HttpClient::send() calls Impl::perform(), which takes an easy handle from a pool, sets its
 * options, runs the transfer and gives the handle back. Meanwhile on_header() and on_body() gather
 * the answers in an Exchange on perform()'s stack; at a size limit they stop the transfer and
 * leave the reason in `overflow` for the failure text. Concurrent calls meet in the pool, guarded
 * by one mutex, and in libcurl's share object, guarded by a mutex per kind of data.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>

namespace quorvane::core::net {

namespace {

// How many idle libcurl handles a client keeps for reuse (each keeps its open connections).
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl defaults that a request must not carry unless the caller sets them.
constexpr std::array<std::string_view, 4> kSuppressedDefaults{"Accept", "Content-Type",
                                                              "Accept-Encoding", "Expect"};

// Folds ASCII letters only and ignores the locale, which suits header names; other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Strips more at the back than at the front: libcurl passes header lines with their line ending,
// so a blank line "\r\n" trims to nothing. The result is a view into the argument and must not
// outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Decodes each sequence by hand so that forms a plain bit-pattern check would pass are rejected
// too. The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC, which is accepted. Empty input is
// valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so a sequence cut off by the end of the
        // text is refused before it is read.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses code points written longer than needed, those above 0x10FFFF and UTF-16
        // surrogates. C0 AF decodes to 0x2F, which fits in one byte, so it fails; ED A0 80 decodes
        // to 0xD800 and fails as a surrogate.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Must run before other libcurl calls. The once flag makes it happen a single time per process,
// even when several threads construct clients together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks collect during one exchange.
struct Exchange {
    // The last entry belongs to the final answer, since redirects and interim answers come before
    // it.
    std::vector<HttpHeaders> hops;  // headers of every answer, a new entry per status line
    std::vector<std::string> set_cookies;
    std::string body;
    // Both counters run across the whole exchange; a new status line does not reset them.
    std::size_t header_bytes = 0;
    std::size_t header_lines = 0;
    // Which limit ended the transfer, if one did.
    enum class Overflow { None, Body, Headers, HeaderLine } overflow = Overflow::None;
};

// Returning anything but the size handed in makes libcurl fail the transfer.
#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kAbortTransfer = CURL_WRITEFUNC_ERROR;
#else
// libcurl compares the returned count with the size it passed, so 0 signals failure for a chunk
// that is not empty.
constexpr size_t kAbortTransfer = 0;
#endif

// Called by libcurl once per header line, status lines and the closing blank line included.
// Exceptions are caught here because they must not unwind through libcurl's C frames.
extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    exchange->header_bytes += line.size();
    // Counting comes before parsing, so lines that are later skipped use up the allowance too. The
    // 1000th line still passes and the 1001st stops the transfer.
    if (++exchange->header_lines > kMaxHttpHeaderLines || exchange->header_bytes > kMaxHttpHeaderBytes) {
        exchange->overflow = Exchange::Overflow::Headers;
        return kAbortTransfer;
    }
    try {
        // A status line opens a new set of headers, which keeps a redirect's headers apart from
        // those of the answer it leads to.
        if (line.starts_with("HTTP/")) {
            exchange->hops.emplace_back();
            return size * count;
        }
        auto text = trim(line);
        if (text.empty()) return size * count;
        // Guarantees that back() below has an element even if a header came without a status line
        // before it.
        if (exchange->hops.empty()) exchange->hops.emplace_back();
        auto& headers = exchange->hops.back();
        // The test looks at the raw line because `text` has already lost its leading blanks. "X:
        // a" followed by " b" becomes the value "a b". With no earlier header to extend, the line
        // is parsed like the others.
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            // An obsolete folded continuation line belongs to the previous header.
            headers.back().second.append(" ").append(text);
            return size * count;
        }
        auto colon = text.find(':');
        // A line without a colon is skipped, not treated as an error, and the transfer goes on.
        if (colon == std::string_view::npos) return size * count;
        std::string name(trim(text.substr(0, colon)));
        std::string value(trim(text.substr(colon + 1)));
        // The value is copied here first because the next statement moves it into the header list.
        if (iequals(name, "Set-Cookie")) exchange->set_cookies.push_back(value);
        headers.emplace_back(std::move(name), std::move(value));
        return size * count;
    } catch (...) {
        return 0;  // makes libcurl fail the transfer
    }
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    // libcurl hands over decoded bytes, so this bounds what a compressed body unpacks to.
    if (size * count > kMaxHttpBodyBytes - exchange->body.size()) {
        exchange->overflow = Exchange::Overflow::Body;
        return kAbortTransfer;
    }
    try {
        exchange->body.append(data, size * count);
        return size * count;
    } catch (...) {
        return kAbortTransfer;
    }
}

// Reports the limits in readable units by shifting the byte constants: 256 << 10 bytes prints as
// 256 KiB and 32 << 20 as 32 MiB. The default branch serves Body; perform() does not call this
// with None.
std::string too_large(std::string_view url, Exchange::Overflow overflow) {
    switch (overflow) {
    case Exchange::Overflow::Headers:
        return fmt::format("answer from {} too large: its headers exceed {} KiB or {} lines", url,
                           kMaxHttpHeaderBytes >> 10, kMaxHttpHeaderLines);
    case Exchange::Overflow::HeaderLine:
        return fmt::format("answer from {} too large: a header line exceeds {} KiB", url, CURL_MAX_HTTP_HEADER >> 10);
    default:
        return fmt::format("answer from {} too large: its body exceeds {} MiB", url, kMaxHttpBodyBytes >> 20);
    }
}

HttpFailure transport_failure(std::string message) {
    HttpFailure failure;
    failure.kind = HttpFailure::Kind::Transport;
    failure.message = std::move(message);
    return failure;
}

// Treats a variable set to an empty string like one that is not set, so an empty value does not
// replace the default trust settings. The pointer belongs to the environment and must not be
// freed.
const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// Returns copies in the order received, one per matching header, since a name may occur several
// times. The result is empty when there is no match.
std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) values.push_back(v);
    return values;
}

// The view points into `body`, so it is valid only while this response exists and its body is
// unchanged. An empty body gives an empty view, not nullopt.
std::optional<std::string_view> HttpResponse::body_text() const {
    if (!is_valid_utf8(body)) return std::nullopt;
    return std::string_view(body);
}

// Shared by all threads that call send(). The text, the time-out and the share pointer are set in
// the constructor and only read afterwards; `pool` is touched under pool_mutex.
struct HttpClient::Impl {
    std::string user_agent;
    std::chrono::milliseconds timeout;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by libcurl's own constant, so a DNS look-up does
    // not wait for a thread that is using the TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<EasyHandle> pool;

    // libcurl calls this pair around its use of shared data. The access mode is ignored: readers
    // take the lock exclusively as well.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // Hands out the most recently returned handle, or a new one when the pool is empty. The caller
    // then owns it alone, which matters because an easy handle must not be used by two threads at
    // once. The result is null if libcurl cannot create one.
    EasyHandle acquire() {
        {
            std::lock_guard guard(pool_mutex);
            if (!pool.empty()) {
                EasyHandle handle = std::move(pool.back());
                pool.pop_back();
                // Clears the options of the previous request but keeps the open connections, which
                // are the reason for pooling handles.
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    // When the pool already holds eight handles, this one is not stored and is cleaned up as the
    // parameter goes away, which closes its connections. More than eight requests may still run at
    // once.
    void release(EasyHandle handle) {
        std::lock_guard guard(pool_mutex);
        if (pool.size() < kMaxIdleHandles) pool.push_back(std::move(handle));
    }

    std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request);
};

HttpClient::HttpClient(std::string user_agent, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->user_agent = std::move(user_agent);
    impl_->timeout = timeout;
    // A null share is tolerated: the client then works without a common DNS and TLS session cache.
    impl_->share = curl_share_init();
    if (impl_->share != nullptr) {
        // The lock callbacks and their user pointer are in place before a handle can use the
        // share. The pointer stays valid because Impl lives on the heap until the client is
        // destroyed.
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    // libcurl refuses to clean up a share while handles are attached to it. No send() may still be
    // running at this point, as its handle would not be in the pool.
    impl_->pool.clear();  // handles go before the share they use
    if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

std::chrono::milliseconds HttpClient::timeout() const { return impl_->timeout; }

// Turns exceptions into Transport failures. If perform() throws before it returns the handle, the
// handle is destroyed instead of being pooled half configured.
std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    try {
        return impl_->perform(request);
    } catch (const std::bad_alloc&) {
        return std::unexpected(transport_failure("out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(transport_failure(e.what()));
    }
}

std::expected<HttpResponse, HttpFailure> HttpClient::Impl::perform(const HttpRequest& request) {
    EasyHandle handle = acquire();
    if (!handle) return std::unexpected(transport_failure("failed to create a libcurl handle"));
    CURL* h = handle.get();

    // Caller's headers in order, then removals of libcurl's defaults the caller did not set.
    Slist headers;
    // curl_slist_append() returns the head of the grown list, or null with the old list untouched.
    // Ownership is therefore given up only after success; resetting without release() would free
    // the list that has just been extended.
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    for (auto name : kSuppressedDefaults) {
        bool given = false;
        // Compared without regard to case, so a caller's "accept" counts as "Accept" and is not
        // followed by a removal.
        for (const auto& header : request.headers) given = given || iequals(header.first, name);
        // A name with a colon and nothing after it tells libcurl to leave out its own header of
        // that name.
        if (!given) append(std::string(name) + ":");
    }

    Exchange exchange;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads
    // sending at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxHttpRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // libcurl copies string options like this one. The request body further down is different:
    // only its address is stored.
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    // "" enables decoding of every coding libcurl supports (gzip, deflate, br, zstd); the
    // Accept-Encoding header itself is the caller's (or none, see kSuppressedDefaults).
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL reads these variables for its default trust store; libcurl does not.
    if (const char* file = env_or_null("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = env_or_null("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    // An announced length past the limit fails before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxHttpBodyBytes));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!request.replay_safe) {
        // libcurl resends a request only when it went out on a reused connection.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        // FRESH_CONNECT avoids taking an existing connection and FORBID_REUSE closes this one
        // afterwards, so no later request picks it up.
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    static const std::string kEmpty;
    const std::string* body = request.body ? &*request.body : nullptr;
    switch (request.method) {
    case HttpMethod::Get:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Setting POSTFIELDS below switches libcurl to POST; the custom name keeps the word GET on
        // the request line. PUT and DELETE set theirs for the same reason.
        if (body != nullptr) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
        break;
    case HttpMethod::Post:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Without post data libcurl would ask its read callback for the body, which reads standard
        // input by default. The static empty string gives it a valid pointer with length 0.
        if (body == nullptr) body = &kEmpty;
        break;
    case HttpMethod::Put:
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        if (body == nullptr) body = &kEmpty;
        break;
    case HttpMethod::Delete:
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (body != nullptr) {
        // The explicit size lets a body contain zero bytes, which would otherwise end it early.
        // The data is not copied, so `request` must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }

    CURLcode code = curl_easy_perform(h);
    // The handle must not keep pointers into this frame once it goes back to the pool.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        // Prefers the detailed text libcurl wrote for this transfer and falls back to the general
        // text for the code when the buffer is empty.
        std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        // Bytes of the request that went out; 0 when it failed before sending (name resolution,
        // connection, TLS).
        long request_size = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
        // libcurl's own bound on one header line (CURL_MAX_HTTP_HEADER) reports itself as running
        // out of memory; once the request is out, that is what it means.
        if (code == CURLE_OUT_OF_MEMORY && request_size > 0) exchange.overflow = Exchange::Overflow::HeaderLine;
        if (code == CURLE_FILESIZE_EXCEEDED) exchange.overflow = Exchange::Overflow::Body;
        // A limit replaces libcurl's message, which would only report a failed write. The address
        // is the one reached after redirects, so the text names the server that sent too much.
        if (exchange.overflow != Exchange::Overflow::None) {
            char* at = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at);
            message = too_large(at != nullptr ? at : request.url, exchange.overflow);
        } else if (!request.replay_safe && request_size > 0) {
            message += code == CURLE_OPERATION_TIMEDOUT ? "; no answer came in time"
                                                        : "; the connection ended before the answer was complete";
        }
        // Added for limits as well as for broken connections and time-outs, but not when nothing
        // was sent, because then the request cannot have taken effect.
        if (!request.replay_safe && request_size > 0) message += fmt::format("; {}", kMaybeAppliedNote);
        release(std::move(handle));
        return std::unexpected(transport_failure(std::move(message)));
    }

    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
    // libcurl owns the string behind effective_url, so it is copied before the handle goes back to
    // the pool, where another thread may reset it.
    response.url = effective_url != nullptr ? effective_url : request.url;
    release(std::move(handle));

    if (!exchange.hops.empty()) response.headers = std::move(exchange.hops.back());
    response.all_set_cookies = std::move(exchange.set_cookies);
    response.body = std::move(exchange.body);

    // Statuses below 400 that were not followed as redirects, such as 304, are returned as
    // ordinary answers.
    if (response.status >= 400) {
        HttpFailure failure;
        failure.kind = HttpFailure::Kind::Status;
        failure.status = response.status;
        failure.url = response.url;
        if (auto text = response.body_text()) failure.body = std::string(*text);
        failure.message = "HTTP " + std::to_string(response.status) + " from " + response.url;
        // Moved last, because the address, the text and the message above are all taken from
        // `response`.
        failure.response = std::move(response);
        return std::unexpected(std::move(failure));
    }
    return response;
}

std::string url_encode_component(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // The unsigned type keeps bytes from 0x80 up positive, so that the shift below gives a
        // valid index into kHex.
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: the byte 0xC3 gives 12 and 3, hence "%C3". A character of several
            // bytes becomes one group per byte.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace quorvane::core::net
