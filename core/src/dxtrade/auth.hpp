// The DXtrade web session: cookie jar, browser header sets, login and account switch.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "quorvane/core/error.hpp"

namespace quorvane::core::dxtrade {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr const char* kSecChUa = "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
inline constexpr const char* kSecChUaPlatform = "\"Linux\"";
inline constexpr const char* kAcceptEncoding = "gzip, deflate, br, zstd";

// Cookie name -> value; nothing else of a cookie is kept.
class CookieJar {
public:
    // name=value pairs joined by "; "; empty for an empty jar.
    std::string to_header_string() const;
    // Stores the cookies of every Set-Cookie value: the text before the first ";", split at the
    // first "=" (both sides trimmed); values without "=" are skipped; nothing is ever removed.
    void merge_set_cookies(const std::vector<std::string>& set_cookie_values);
    // Merges every Set-Cookie of the answer, redirect answers included.
    void merge_from_response(const net::HttpResponse& response);
    size_t size() const { return cookies_.size(); }
    const std::map<std::string, std::string>& cookies() const { return cookies_; }

private:
    std::map<std::string, std::string> cookies_;
};

// The jar shared by the handle, the push thread and its refresher.
struct SharedJar {
    std::mutex mutex;
    CookieJar jar;
};

// The names in a Cookie header text: split at "; ", each piece up to its first "=".
std::vector<std::string> cookie_names(const std::string& header);

// The base URL without any trailing "/".
std::string trim_base_url(std::string base_url);

// The page header set (the login page request only).
net::HttpHeaders page_headers();

// The API header set; `include_csrf` / `include_tracking` drop rows 6 / 7 for the login and the
// account switch requests.
net::HttpHeaders api_headers(const std::string& base_url, const std::string& csrf_token,
                             const std::string& tracking_id, const std::string& cookie_header, bool include_csrf = true,
                             bool include_tracking = true);

// The CSRF token in the login page: after name="csrf", the text after the next content=" up to
// the following double quote; empty when any of it is missing.
std::string extract_csrf_token(const std::string& page);

// The HttpError of a failed HTTP exchange.
Error http_error(const net::HttpFailure& failure);

struct LoginResult {
    std::string csrf_token;
};

// Fetches the login page, takes the CSRF token and posts the login; the jar receives every cookie
// of both answers. Errors: HttpError, IoError, LoginFailed.
Result<LoginResult> login(const net::HttpClient& client, const std::string& base_url, const std::string& username,
                          const std::string& password, CookieJar& jar);

// POST {base}/api/accounts/switch?accountId={id}. An error status only writes a line and counts as
// success; a transport failure is an HttpError.
Result<void> switch_account(const net::HttpClient& client, const std::string& base_url,
                            const std::string& csrf_token, const std::string& account_id, CookieJar& jar);

}  // namespace quorvane::core::dxtrade
