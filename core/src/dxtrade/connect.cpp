// The DXtrade connection sequence: login, push channel, account, live-account guard, stock route.
#include "quorvane/core/dxtrade/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "dxtrade/auth.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/ws.hpp"
#include "quorvane/core/credentials.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core::dxtrade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Slept through right after the switch request. The drain window follows, so connecting with a
// known account takes about four seconds longer when the drain runs its full length.
constexpr auto kSwitchPause = 2s;
constexpr auto kDrainWindow = 2s;
// Longest single read within the drain. On a silent socket the 2 s window holds about four such
// reads, each time-out merely leading to the next.
constexpr auto kDrainReadTimeout = 500ms;
constexpr auto kRoutePause = 500ms;
constexpr const char* kStockAssetType = "STOCK";
constexpr const char* kFallbackRoute = "SMART";

// Runtime credentials of the configuration when both are set, otherwise the credential store.
Result<Credentials> read_credentials(const Config& config) {
    if (config.broker.session_username && config.broker.session_password)
        return Credentials{*config.broker.session_username, *config.broker.session_password};
    // One value alone is not enough: a lone username is ignored and the pair comes from the store,
    // so a login never mixes the two sources.
    return load_credentials_from_store();
}

// Reads the socket for the drain window and folds what arrives into the state.
void drain(PushSocket& socket, AppState& state) {
    // The end is fixed once on the steady clock, so neither a busy socket nor a change of the
    // system time can stretch the window.
    const auto ends = Clock::now() + kDrainWindow;
    while (Clock::now() < ends) {
        // A read never runs past the window's end: the last one is cut to what is left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(ends - Clock::now());
        // With 200 ms left the read waits 200 ms, not 500. The lower bound of 1 ms matters when
        // the window runs out between the loop test and the computation of what is left, which
        // would otherwise give a zero or negative time-out.
        auto message = socket.socket->read(std::clamp(left, std::chrono::milliseconds(1), kDrainReadTimeout));
        if (!message) {
            // Silence is normal here; any other read error ends the drain early but not the
            // connection sequence, because the function reports nothing.
            if (message.error().kind == net::WsFailure::Kind::TimedOut) continue;
            break;
        }
        // The flag stays with the socket object, so it is still set when that socket is handed to
        // the streamer.
        if (message->kind == net::WsMessageKind::Close) {
            socket.close_received = true;
            break;
        }
        if (message->kind != net::WsMessageKind::Text) continue;
        // One frame may complete several messages or none, so whatever the frame reader returns is
        // applied in order.
        for (auto& m : socket.frames.feed(message->data).messages) apply_message(state, std::move(m));
    }
}

void log_locates(const char* stage, const AppState& state) {
    log_plain(fmt::format("[connect] {} short locate: {} destinations, {} requests", stage,
                          state.short_locate_destinations.size(), state.short_locates.size()));
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
    auto client = std::make_shared<net::HttpClient>(kUserAgent);
    const std::string base_url = trim_base_url(config.broker.base_url);
    const std::optional<std::string> configured_account = config.account.id;
    const bool allow_live = config.account.allow_live;

    auto credentials = read_credentials(config);
    if (!credentials) return fail(credentials.error());
    CookieJar jar;

    auto logged_in = login(*client, base_url, credentials->username, credentials->password, jar);
    if (!logged_in) return fail(logged_in.error());
    const std::string csrf_token = logged_in->csrf_token;

    auto opened = handshake(base_url, jar.to_header_string());
    if (!opened) return fail(opened.error());
    AppState state = std::move(opened->state);
    std::string tracking_id = std::move(opened->tracking_id);
    PushSocket socket = std::move(opened->socket);
    std::optional<std::string> handshake_ended = std::move(opened->ended);

    const std::optional<std::string> target = configured_account ? configured_account : state.current_account_id();
    if (target) {
        const auto current = state.current_account_id();
        const bool needs_new_socket = !current || *current != *target;
        log_plain(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                              debug_optional(current), needs_new_socket ? "true" : "false"));
        log_locates("Pre-drain", state);
        if (auto switched = switch_account(*client, base_url, csrf_token, *target, jar); !switched)
            return fail(switched.error());
        std::this_thread::sleep_for(kSwitchPause);
        drain(socket, state);
        log_locates("Post-drain", state);

        if (needs_new_socket) {
            auto destinations = state.short_locate_destinations;
            auto locates = state.short_locates;
            log_plain(fmt::format("[connect] Saved {} destinations and {} locates before new WS", destinations.size(),
                                  locates.size()));
            (void)socket.socket->close();
            auto reopened = handshake(base_url, jar.to_header_string());
            if (!reopened) return fail(reopened.error());
            state = std::move(reopened->state);
            tracking_id = std::move(reopened->tracking_id);
            socket = std::move(reopened->socket);
            handshake_ended = std::move(reopened->ended);
            log_plain(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                                  state.short_locate_destinations.size(), state.short_locates.size()));
            // A second socket that brings no lists keeps what the first one delivered.
            if (state.short_locate_destinations.empty() && !destinations.empty())
                state.short_locate_destinations = std::move(destinations);
            if (state.short_locates.empty() && !locates.empty()) state.short_locates = std::move(locates);
        }
        log_locates("Final", state);
    }

    if (!allow_live) {
        // A push channel that ended during the handshake is why no account arrived: say so beside
        // the guard's own text, so the trader looks at the right thing.
        if (!state.current_account) {
            Error guard = Error::live_account_guard("unknown", std::nullopt);
            if (handshake_ended)
                guard = std::move(guard)
                            .with_note(fmt::format("{}: {}", kGuardPushChannelNote, *handshake_ended))
                            .with_cause(Error::Cause::Transient);
            return fail(std::move(guard));
        }
        if (state.current_account->paperMoney != true)
            return fail(Error::live_account_guard(state.current_account->id, state.current_account->paperMoney));
    }

    std::optional<std::string> stock_route;
    if (state.current_account) {
        if (auto routes = state.default_routes.find(state.current_account->id); routes != state.default_routes.end()) {
            if (auto stock = routes->second.find(kStockAssetType); stock != routes->second.end())
                stock_route = stock->second;
        }
    }

    if (target && !state.has_user_route()) {
        std::string route = kFallbackRoute;
        if (auto routes = state.default_routes.find(*target); routes != state.default_routes.end()) {
            if (auto stock = routes->second.find(kStockAssetType); stock != routes->second.end()) route = stock->second;
        }
        const std::string key = "DEFAULT_ORDER_ROUTE_" + *target + " " + kStockAssetType;
        OrderedJson setting = OrderedJson::object();
        setting["body"]["settings"][key] = route;
        setting["type"] = "SAVE_USER_SETTINGS";
        if (socket.socket->send_text(setting.dump())) {
            std::this_thread::sleep_for(kRoutePause);
        } else {
            OrderedJson body = OrderedJson::object();
            body["settings"][key] = route;
            net::HttpRequest request{net::HttpMethod::Put,
                                     base_url + "/api/users/settings",
                                     {{"Content-Type", "application/json; charset=UTF-8"},
                                      {"X-CSRF-Token", csrf_token},
                                      {"Cookie", jar.to_header_string()}},
                                     body.dump()};
            if (auto answer = client->send(request); !answer) {
                // The HTTP client's own description: "HTTP {status} from {url}" or the transport failure.
                log_plain(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}",
                                      answer.error().message));
            }
        }
        if (!stock_route) stock_route = route;
    }

    log_always(fmt::format("[connect] Final cookie keys: {}", debug_list(cookie_names(jar.to_header_string()))));

    auto shared_jar = std::make_shared<SharedJar>();
    shared_jar->jar = std::move(jar);
    auto shared_account = std::make_shared<SharedAccount>();
    shared_account->id = configured_account ? configured_account : state.current_account_id();

    auto handle = std::make_shared<DxTradeHandle>(client, base_url, csrf_token, tracking_id, stock_route, shared_jar,
                                                  shared_account, allow_live);
    SessionRefresher refresher{base_url, csrf_token, tracking_id, shared_jar, shared_account};
    auto streamer = std::make_unique<DxTradeStreamer>(std::move(socket), std::move(refresher));
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace quorvane::core::dxtrade
