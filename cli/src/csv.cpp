/*
 * Flattens JSON rows into CSV text. csv_document first walks a sample object into a list of key
 * paths, writes those as the header, and then follows the same paths into each row, so header and
 * cells share one order. A row decides nothing about the layout: its extra keys are left out and
 * its missing ones become empty cells.
 */
#include "csv.hpp"

#include <cmath>

#include "commands.hpp"

namespace quorvane::cli {
namespace {

using Path = std::vector<std::string>;

void collect_columns(const nlohmann::ordered_json& object, Path& prefix, std::vector<Path>& columns) {
    for (const auto& [key, value] : object.items()) {
        // One shared path serves the whole recursion. The pop below must match this push, or the
        // next sibling key would carry this key as a parent. An empty object adds no column.
        prefix.push_back(key);
        if (value.is_object()) collect_columns(value, prefix, columns);
        else columns.push_back(prefix);
        prefix.pop_back();
    }
}

// The result points into `row` and is valid as long as the row is. A null pointer means the path
// broke off, while a JSON null at the end gives a real pointer.
const nlohmann::ordered_json* lookup(const nlohmann::ordered_json& row, const Path& path) {
    const nlohmann::ordered_json* value = &row;
    for (const auto& key : path) {
        if (!value->is_object()) return nullptr;
        auto found = value->find(key);
        if (found == value->end()) return nullptr;
        value = &*found;
    }
    return value;
}

std::string cell(const nlohmann::ordered_json* value) {
    using Type = nlohmann::ordered_json::value_t;
    if (value == nullptr) return {};
    switch (value->type()) {
    case Type::string: return csv_field(std::string_view(value->get_ref<const std::string&>()));
    case Type::boolean: return value->get<bool>() ? "true" : "false";
    case Type::number_integer:
    case Type::number_unsigned: return value->dump();
    case Type::number_float: {
        const double number = value->get<double>();
        return std::isfinite(number) ? plain_number(number) : std::string();
    }
    case Type::array:
    case Type::object:
        // The replace handler matters for text that is not valid UTF-8: the default handler would
        // throw, this one writes a replacement character.
        return csv_field(
            std::string_view(value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    default: return {};
    }
}

}  // namespace

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string csv_field(const std::optional<std::string>& value) {
    return value ? csv_field(std::string_view(*value)) : std::string();
}

std::string csv_document(const nlohmann::ordered_json& columns, const std::vector<nlohmann::ordered_json>& rows) {
    std::vector<Path> paths;
    Path prefix;
    collect_columns(columns, prefix, paths);

    std::string out;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        std::string name;
        for (const auto& key : paths[i]) name += (name.empty() ? "" : ".") + key;
        out += csv_field(std::string_view(name));
    }
    out += '\n';
    for (const auto& row : rows) {
        for (size_t i = 0; i < paths.size(); ++i) {
            if (i) out += ',';
            out += cell(lookup(row, paths[i]));
        }
        out += '\n';
    }
    return out;
}

}  // namespace quorvane::cli
