#include "dxtrade/auth.hpp"

#include <fmt/format.h>

#include "quorvane/core/debug.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core::dxtrade {
namespace {

// Blank text gives an empty string. The + 1 is needed because end is the index of the last kept
// character: " ab " has begin 1 and end 2, so the length is 2.
std::string trim(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return "";
    auto end = text.find_last_not_of(space);
    return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string CookieJar::to_header_string() const {
    std::string out;
    // std::map iterates in name order, so the header does not depend on the order in which cookies
    // arrived.
    for (const auto& [name, value] : cookies_) {
        if (!out.empty()) out += "; ";
        out += name + "=" + value;
    }
    return out;
}

void CookieJar::merge_set_cookies(const std::vector<std::string>& values) {
    for (const auto& value : values) {
        std::string_view pair = value;
        // Without a ";" find returns npos and substr keeps the whole text. "sid=a=b; Path=/" is
        // cut to "sid=a=b" and stored as sid with the value a=b; a later cookie of the same name
        // overwrites it.
        pair = pair.substr(0, pair.find(';'));
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        cookies_[trim(pair.substr(0, eq))] = trim(pair.substr(eq + 1));
    }
}

void CookieJar::merge_from_response(const net::HttpResponse& response) { merge_set_cookies(response.all_set_cookies); }

std::vector<std::string> cookie_names(const std::string& header) {
    std::vector<std::string> names;
    size_t start = 0;
    // The loop ends after the piece with no "; " behind it, so an empty header still gives one
    // empty name. For "a=1; b=2" the second round starts at 3 + 2 = 5.
    for (;;) {
        auto end = header.find("; ", start);
        std::string piece = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
        names.push_back(piece.substr(0, piece.find('=')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return names;
}

std::string trim_base_url(std::string base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return base_url;
}

net::HttpHeaders page_headers() {
    return {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", kAcceptEncoding},
        {"Sec-CH-UA", kSecChUa},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", kSecChUaPlatform},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

net::HttpHeaders api_headers(const std::string& base_url, const std::string& csrf_token,
                             const std::string& tracking_id, const std::string& cookie_header, bool include_csrf,
                             bool include_tracking) {
    net::HttpHeaders headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", kAcceptEncoding},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    // The optional rows are appended between two fixed groups to keep their place in the order; a
    // row left out is absent, not sent empty.
    if (include_csrf) headers.emplace_back("X-CSRF-Token", csrf_token);
    if (include_tracking) headers.emplace_back("X-Atmosphere-tracking-id", tracking_id);
    headers.insert(headers.end(), {
                                      {"Sec-CH-UA", kSecChUa},
                                      {"Sec-CH-UA-Mobile", "?0"},
                                      {"Sec-CH-UA-Platform", kSecChUaPlatform},
                                      {"Sec-Fetch-Dest", "empty"},
                                      {"Sec-Fetch-Mode", "cors"},
                                      {"Sec-Fetch-Site", "same-origin"},
                                      {"Origin", base_url},
                                      {"Referer", base_url + "/"},
                                      {"Cookie", cookie_header},
                                  });
    return headers;
}

std::string extract_csrf_token(const std::string& page) {
    auto name = page.find("name=\"csrf\"");
    if (name == std::string::npos) return "";
    auto content = page.find("content=\"", name);
    if (content == std::string::npos) return "";
    // 9 is the length of content=" with its quote. In name="csrf" content="abc" the match is at
    // 12, start is 21 and end is 24, so three characters are returned.
    auto start = content + 9;
    auto end = page.find('"', start);
    if (end == std::string::npos) return "";
    return page.substr(start, end - start);
}

Error http_error(const net::HttpFailure& failure) {
    HttpFailureInfo info;
    if (failure.kind == net::HttpFailure::Kind::Status) {
        info.status = failure.status;
        info.url = failure.url;
        info.body = failure.body;
    } else {
        info.description = failure.message;
    }
    return http_error_from(info);
}

Result<LoginResult> login(const net::HttpClient& client, const std::string& base_url, const std::string& username,
                          const std::string& password, CookieJar& jar) {
    auto page = client.send({net::HttpMethod::Get, base_url, page_headers(), std::nullopt});
    if (!page) return fail(http_error(page.error()));
    jar.merge_from_response(*page);
    auto page_text = page->body_text();
    if (!page_text) return fail(Error::io("stream did not contain valid UTF-8").with_cause(Error::Cause::Transient));
    LoginResult result{extract_csrf_token(std::string(*page_text))};

    // The members in ascending key order, compact: {"password":…,"username":…}.
    Json credentials = Json::object();
    credentials["password"] = password;
    credentials["username"] = username;
    net::HttpRequest request{net::HttpMethod::Post, base_url + "/api/auth/login",
                             api_headers(base_url, "", "", jar.to_header_string(), false, false), credentials.dump()};
    auto answer = client.send(request);
    if (!answer) return fail(http_error(answer.error()));
    jar.merge_from_response(*answer);

    Json body;
    try {
        body = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        return fail(Error::io(fmt::format("Failed to read JSON: {}", e.what())).with_cause(Error::Cause::Transient));
    }
    const Json* info = body.is_object() && body.contains("loginInfoTO") ? &body["loginInfoTO"] : nullptr;
    const bool ok = info && info->is_object() && info->contains("successful") && (*info)["successful"].is_boolean() &&
                    (*info)["successful"].get<bool>();
    if (!ok) return fail(Error::login_failed("Login failed: " + body.dump(2)));
    return result;
}

Result<void> switch_account(const net::HttpClient& client, const std::string& base_url,
                            const std::string& csrf_token, const std::string& account_id, CookieJar& jar) {
    net::HttpRequest request{
        net::HttpMethod::Post, base_url + "/api/accounts/switch?accountId=" + net::url_encode_component(account_id),
        api_headers(base_url, csrf_token, "", jar.to_header_string(), true, false), std::nullopt};
    auto answer = client.send(request);
    if (!answer) {
        const auto& failure = answer.error();
        if (failure.kind == net::HttpFailure::Kind::Transport) return fail(Error::http(failure.message));
        // An error answer can set cookies too, so they are kept as after a success.
        if (failure.response) jar.merge_from_response(*failure.response);
        // log_plain writes even with debugging off, and its escaping also covers the body that the
        // server sent.
        log_plain(fmt::format("[auth] switch_account got {} for account {}: {}", failure.status, account_id,
                              failure.body));
        return {};
    }
    jar.merge_from_response(*answer);
    return {};
}

}  // namespace quorvane::core::dxtrade
