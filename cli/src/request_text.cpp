#include "request_text.hpp"

#include "quorvane/core/text.hpp"

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

namespace quorvane::cli {
namespace {

#define QUORVANE_ICU_NAME_TEXT(name) #name
#define QUORVANE_ICU_NAME(name) QUORVANE_ICU_NAME_TEXT(name)

// ICU's common library, loaded on the first upper-casing rather than at start-up: only the
// commands that take a symbol upper-case anything, and loading and relocating the library costs
// every other run a few milliseconds. The entry points carry ICU's version suffix, which the
// headers' renaming macros supply (u_strToUpper becomes u_strToUpper_72 and so on).
struct Icu {
    decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
    decltype(&u_strToUpper) to_upper = nullptr;
    decltype(&u_strToUTF8) to_utf8 = nullptr;
};

const Icu* load_icu() {
    static const Icu* const loaded = []() -> const Icu* {
        void* library = ::dlopen("libicuuc.so." QUORVANE_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static Icu icu;
        icu.from_utf8 = reinterpret_cast<decltype(icu.from_utf8)>(::dlsym(library, QUORVANE_ICU_NAME(u_strFromUTF8WithSub)));
        icu.to_upper = reinterpret_cast<decltype(icu.to_upper)>(::dlsym(library, QUORVANE_ICU_NAME(u_strToUpper)));
        icu.to_utf8 = reinterpret_cast<decltype(icu.to_utf8)>(::dlsym(library, QUORVANE_ICU_NAME(u_strToUTF8)));
        return icu.from_utf8 && icu.to_upper && icu.to_utf8 ? &icu : nullptr;
    }();
    return loaded;
}

// Runs one ICU conversion into `out`, growing it once when ICU reports the size it needs.
template <typename Char, typename Convert>
bool convert(std::basic_string<Char>& out, Convert convert_into) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = convert_into(out.data(), static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return false;
        out.resize(static_cast<size_t>(length));
        return true;
    }
    return false;
}


}  // namespace

std::string first_chars(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

const std::string& or_unknown(const std::optional<std::string>& text) {
    static const std::string unknown = "?";
    return text ? *text : unknown;
}

std::string to_upper_unicode(std::string_view text) {
    const Icu* icu = load_icu();
    // Without ICU (a broken installation) ASCII letters are still upper-cased.
    if (!icu || text.size() > static_cast<size_t>(INT32_MAX / 4)) return core::ascii_upper(text);

    // Ill-formed UTF-8 becomes U+FFFD; the root locale gives the full default case mapping.
    std::u16string utf16(text.size() + 1, u'\0');
    bool ok = convert(utf16, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        icu->from_utf8(dest, capacity, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       status);
        return length;
    });
    std::u16string upper(utf16.size() + 8, u'\0');
    ok = ok && convert(upper, [&](UChar* dest, int32_t capacity, UErrorCode* status) {
        return icu->to_upper(dest, capacity, utf16.data(), static_cast<int32_t>(utf16.size()), "", status);
    });
    std::string out(upper.size() * 3 + 1, '\0');
    ok = ok && convert(out, [&](char* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        icu->to_utf8(dest, capacity, &length, upper.data(), static_cast<int32_t>(upper.size()), status);
        return length;
    });
    return ok ? out : core::ascii_upper(text);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string pretty_json(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvane::cli
