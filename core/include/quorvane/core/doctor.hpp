// Diagnosis of a set-up, one step at a time: the configuration file, the credential store, the
// way to the broker and the time-zone database. Each step says what it checked and what it found,
// so that a user can tell which of file, keyring, network, TLS or gateway is at fault.
//
// The checks only look: the configuration file is read but never rewritten (its credentials are
// not migrated), nothing in the store is unlocked or created and the password is never read, no
// login is sent to DXtrade and no request to the TWS API gateway. Every step has its own time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::core {

enum class CheckStatus { Ok, Warn, Fail };

// One checked step.
struct CheckResult {
    CheckStatus status = CheckStatus::Ok;
    // What was checked and what was found, e.g. "TCP connection to 127.0.0.1:443".
    std::string text;
    // One line of advice: always for a failure, sometimes for a warning; empty otherwise.
    std::string hint;
    friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

struct DoctorOptions {
    // The -c and -b options as given; the broker override is checked as the other commands check it.
    std::optional<std::string> config_path;
    std::optional<std::string> broker;
    // --client-id as given: replaces broker.client_id.
    std::optional<int32_t> client_id;

    std::chrono::milliseconds store_call_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds resolve_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds tls_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds login_page_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};

    // Whether the time-zone database has the zone; the system's database unless a test replaces it.
    std::function<bool(const std::string& zone)> has_time_zone;
};

// Runs the checks in this order and hands each result to `report` as soon as it is known:
//   1. the configuration file: path, found, parses, broker and address, clear-text credentials,
//      access by group or others;
//   2. DXtrade only: session bus, Secret Service, default collection, username and password entries;
//   3. DXtrade: the base URL's host resolves, TCP, TLS, the login page's HTTP status;
//   4. Interactive Brokers: TCP to the gateway, the TWS API handshake (with the client id a
//      connect would use), then disconnect;
//   5. the time-zone database has America/New_York.
// A step that cannot run because an earlier one of its branch failed is left out. Returns true
// when no check failed (warnings allowed). Blocking; call from one thread.
bool run_doctor(const DoctorOptions& options, const std::function<void(const CheckResult&)>& report);

}  // namespace quorvane::core
