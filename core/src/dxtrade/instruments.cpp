#include "dxtrade/instruments.hpp"

#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/requests.hpp"

namespace quorvane::core::dxtrade {

namespace {

// The member, or nullptr when it is missing or null.
const Json* member(const Json& object, const char* key) {
    // The returned pointer refers into the object passed in, so it must not outlive the parsed
    // document.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Two levels of result: an error means the member has the wrong type, and an empty optional inside
// a success means it is missing or null.
JsonResult<std::optional<std::string>> text_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(wrong_type_text(*value, "a string", key));
    return value->get<std::string>();
}

JsonResult<SymbolSuggest> read_suggestion(const Json& value) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe_json_value(value)));
    SymbolSuggest suggest;
    suggest.id = string_or_number(member(value, "id"));
    // Pairs each JSON key with the field it fills. Note that "name" goes to symbol; a further text
    // member needs only a new row here.
    const std::pair<const char*, std::optional<std::string>*> texts[] = {{"name", &suggest.symbol},
                                                                         {"description", &suggest.description},
                                                                         {"type", &suggest.type},
                                                                         {"exchange", &suggest.exchange}};
    for (const auto& [key, out] : texts) {
        auto text = text_member(value, key);
        if (!text) return std::unexpected(text.error());
        *out = std::move(*text);
    }
    if (const Json* tick = member(value, "tickSize")) {
        // Whole numbers pass too: a tickSize of 1 is read as 1.0, but the text "0.01" is an error.
        if (!tick->is_number()) return std::unexpected(wrong_type_text(*tick, "f64", "tickSize"));
        suggest.tickSize = tick->get<double>();
    }
    return suggest;
}

Result<Json> read_json_body(const net::HttpResponse& response) {
    auto text = answer_text(response);
    if (!text) return fail(text.error());
    auto value = parse_json_strict(*text);
    if (!value)
        return fail(
            Error::io(fmt::format("Failed to read JSON: {}", value.error())).with_cause(Error::Cause::Transient));
    return std::move(*value);
}

}  // namespace

JsonResult<std::vector<SymbolSuggest>> read_symbol_suggestions(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    // Only a view of the parsed document; the suggestions own their texts and so can be returned
    // after it is gone.
    const Json& answer = *parsed;
    if (!answer.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe_json_value(answer)));
    std::vector<SymbolSuggest> suggestions;
    const Json* root = member(answer, "root");
    if (!root) return suggestions;
    if (!root->is_object()) return std::unexpected(wrong_type_text(*root, "a map", "root"));
    const Json* suggests = member(*root, "suggests");
    if (!suggests) return suggestions;
    if (!suggests->is_array()) return std::unexpected(wrong_type_text(*suggests, "a sequence", "suggests"));
    for (const Json& entry : *suggests) {
        auto suggestion = read_suggestion(entry);
        // One bad entry fails the whole search; the suggestions read before it are dropped, not
        // returned as a partial list.
        if (!suggestion) return std::unexpected(suggestion.error());
        suggestions.push_back(std::move(*suggestion));
    }
    return suggestions;
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& text) {
    const std::string url = base_url_ + "/api/suggest/multiasset" +
                            query_string({{"text", text},
                                          {"instrumentTypes", "STOCK"},
                                          {"instrumentTypes", "ETF"},
                                          {"groupBy", "NONE"}});
    auto answer = client_->send({net::HttpMethod::Get, url, auth_headers(), std::nullopt});
    if (!answer) return fail(http_error(answer.error()));
    auto body = answer_text(*answer);
    if (!body) return fail(body.error());
    auto suggestions = read_symbol_suggestions(*body);
    if (!suggestions)
        return fail(
            Error::io(fmt::format("Failed to read JSON: {}", suggestions.error())).with_cause(Error::Cause::Transient));
    return std::move(*suggestions);
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
    const std::string url =
        base_url_ + "/api/instruments/info" +
        query_string({{"symbol", symbol}, {"timezoneOffset", "-300"}, {"withExDividends", "true"}});
    auto answer = client_->send({net::HttpMethod::Get, url, auth_headers(), std::nullopt});
    if (!answer) return fail(http_error(answer.error()));
    auto body = read_json_body(*answer);
    if (!body) return fail(body.error());
    auto instrument = instrument_from_json(*body);
    if (!instrument)
        return fail(
            Error::io(fmt::format("Failed to read JSON: {}", instrument.error())).with_cause(Error::Cause::Transient));
    return std::move(*instrument);
}

}  // namespace quorvane::core::dxtrade
