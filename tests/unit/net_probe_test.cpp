/*
 * Runs two address parsers against tables of inputs: one takes http and https URLs, the other
 * plain host and port addresses. A row expects either the parsed value or the exact error text, so
 * rewording a message fails the test just as a wrong port does.
 */
#include <gtest/gtest.h>

#include "net/probe.hpp"

using namespace quorvane::core::net;

TEST(NetProbe, UrlEndpoint) {
    struct Case {
        std::string url;
        std::expected<UrlEndpoint, std::string> expected;
    };
    // Without a port, https falls back to 443; user name, path, query and fragment are dropped,
    // and IPv6 hosts lose their brackets. Port 65536 is one above the 16-bit maximum, and 0 is
    // refused too.
    const std::vector<Case> cases = {
        {"https://trade.example.com", UrlEndpoint{true, {"trade.example.com", 443}}},
        {"HTTP://127.0.0.1:8080/platform/?x#y", UrlEndpoint{false, {"127.0.0.1", 8080}}},
        {"https://[::1]:9443/", UrlEndpoint{true, {"::1", 9443}}},
        {"https://[::1]", UrlEndpoint{true, {"::1", 443}}},
        {"https://user@host.example:444", UrlEndpoint{true, {"host.example", 444}}},
        {"trade.example.com", std::unexpected("not an http:// or https:// URL")},
        {"ftp://h", std::unexpected("not an http:// or https:// URL")},
        {"https:///path", std::unexpected("no host")},
        {"https://h:0", std::unexpected("bad port \"0\"")},
        {"https://h:65536", std::unexpected("bad port \"65536\"")},
        {"https://h:", std::unexpected("bad port \"\"")},
        {"https://[::1", std::unexpected("unterminated IPv6 address")},
    };
    for (const auto& c : cases) EXPECT_EQ(url_endpoint(c.url), c.expected) << c.url;
}

TEST(NetProbe, SplitHostPort) {
    struct Case {
        std::string address;
        std::expected<Endpoint, std::string> expected;
    };
    // No scheme means no default port, so a bare host is an error here.
    const std::vector<Case> cases = {
        {"127.0.0.1:4002", Endpoint{"127.0.0.1", 4002}},
        {"gateway.local:7497", Endpoint{"gateway.local", 7497}},
        {"[::1]:4001", Endpoint{"::1", 4001}},
        {"127.0.0.1", std::unexpected("no port")},
        {":4002", std::unexpected("no host")},
        {"h:x", std::unexpected("bad port \"x\"")},
    };
    for (const auto& c : cases) EXPECT_EQ(split_host_port(c.address), c.expected) << c.address;
}
