/*
 * Finds, stores, reads and deletes one secret in the Secret Service by turning the service, user
 * and target strings into an attribute search. The single-item operations go through unique_item,
 * which narrows the list from matching_items to exactly one path or an error, while replace_secret
 * and delete_all work on the whole list. Overloads without a SecretService argument connect, pass
 * the work to that connection and drop it on return. A NoEntry error from the lookup is what tells
 * set_secret to create an item, so the error kinds steer control here as well as report failures.
 */
#include "secret_service/credential.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace quorvane::core::secret_service {

namespace {

// The span borrows the text's memory without copying, so it must not outlive the string behind it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Unlocks the item when the service reports it locked.
Result<void> ensure_item_unlocked(SecretService& service, const std::string& item) {
    // The lock state is asked first so that an unlocked item costs no Unlock call, which could
    // bring up a prompt.
    auto locked = service.is_item_locked(item);
    if (!locked) return fail(locked.error());
    if (*locked) return service.unlock({item});
    return {};
}

// The collection behind the alias, unlocked; created under that alias when the alias is unset.
Result<std::string> writable_collection(SecretService& service, const std::string& alias) {
    auto found = service.read_alias(alias);
    if (!found) return fail(found.error());
    // A successful read_alias holding an empty optional means an unset alias, which is different
    // from a failed call. The alias text also serves as the new collection's label.
    if (!*found) return service.create_collection(alias, alias);
    auto locked = service.is_collection_locked(**found);
    if (!locked) return fail(locked.error());
    if (*locked) {
        auto unlocked = service.unlock({**found});
        if (!unlocked) return fail(unlocked.error());
    }
    return **found;
}

}  // namespace

// Takes one sequence per round: the lead byte gives the length and the first payload bits, each
// continuation byte adds six more, and the finished code point is range-checked. C3 A9 starts as
// 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which is accepted. Empty input is valid.
bool is_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        std::size_t length;
        std::uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            // A continuation byte (0x80 to 0xBF) in lead position, or a byte from 0xF8 up, starts
            // no sequence.
            return false;
        }
        // Must come before the loop below, which reads ahead: a sequence cut off by the end of the
        // input is rejected here.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            // C0 80, for example, decodes to 0 with length 2 and is refused, since that value fits
            // in one byte.
            return false;
        }
        i += length;
    }
    return true;
}

Credential::Credential(std::string service, std::string user, std::string target)
    : service_(std::move(service)), user_(std::move(user)), target_(std::move(target)) {
    // Built from the members, because the parameters have already been moved from.
    label_ = fmt::format("{}@{}:{} {}", user_, service_, target_, kLabelSuffix);
}

Result<Credential> Credential::create(std::string service, std::string user, std::optional<std::string> target) {
    if (target && target->empty()) return fail(Error::invalid("target", "cannot be empty"));
    return Credential(std::move(service), std::move(user), target ? std::move(*target) : kDefaultTarget);
}

Attributes Credential::attributes() const {
    // The application attribute is written to new items but left out of the queries in
    // matching_items, so items of other clients match too.
    return {{"service", service_}, {"username", user_}, {"target", target_}, {"application", kApplication}};
}

Result<std::vector<std::string>> Credential::matching_items(SecretService& service) const {
    auto search = service.search_items({{"service", service_}, {"username", user_}, {"target", target_}});
    if (!search) return fail(search.error());
    // Locked items are appended to the unlocked ones, so both count when unique_item checks for a
    // single match.
    std::vector<std::string> items = std::move(search->unlocked);
    items.insert(items.end(), search->locked.begin(), search->locked.end());
    if (!items.empty() || target_ != kDefaultTarget) return items;

    auto collection = service.read_alias(kDefaultAlias);
    if (!collection) return fail(collection.error());
    // Without a default collection there is nowhere else to look; the empty list is a success, not
    // an error.
    if (!*collection) return items;
    return service.search_collection(**collection, {{"service", service_}, {"username", user_}});
}

Result<std::string> Credential::unique_item(SecretService& service) const {
    auto items = matching_items(service);
    if (!items) return fail(items.error());
    if (items->empty()) return fail(Error::no_entry());
    if (items->size() > 1) {
        std::vector<std::string> matches;
        for (const auto& item : *items) {
            // A label that cannot be read does not hide the ambiguity: that item is then listed by
            // its path alone.
            auto label = service.item_label(item);
            matches.push_back(label ? fmt::format("{} ({})", item, *label) : item);
        }
        return fail(Error::ambiguous(std::move(matches)));
    }
    return items->front();
}

Result<void> Credential::set_secret(std::span<const std::uint8_t> secret) const {
    auto service = SecretService::connect();
    if (!service) return fail(service.error());
    return set_secret(*service, secret);
}

Result<void> Credential::set_secret(SecretService& service, std::span<const std::uint8_t> secret) const {
    auto item = unique_item(service);
    if (item) {
        auto unlocked = ensure_item_unlocked(service, *item);
        if (!unlocked) return unlocked;
        // This path sends no label or attributes, just the new secret for the item found.
        return service.set_secret(*item, secret);
    }
    // NoEntry alone leads on to creation. An ambiguous match or a store failure is returned, so no
    // further item is added on top of it.
    if (item.error().kind() != ErrorKind::NoEntry) return fail(item.error());

    auto collection = writable_collection(service, target_);
    if (!collection) return fail(collection.error());
    auto created = service.create_item(*collection, label_, attributes(), secret, true);
    if (!created) return fail(created.error());
    return {};
}

Result<void> Credential::replace_secret(SecretService& service, std::span<const std::uint8_t> secret) const {
    auto items = matching_items(service);
    if (!items) return fail(items.error());
    // set_secret already copes with zero or one match, so deletion is kept for two or more. It
    // then runs a fresh search of its own.
    if (items->size() > 1) {
        auto deleted = delete_all(service);
        if (!deleted) return fail(deleted.error());
    }
    return set_secret(service, secret);
}

Result<std::size_t> Credential::delete_all(SecretService& service) const {
    auto items = matching_items(service);
    if (!items) return fail(items.error());
    // Lock states are gathered first and the locked items go into a single Unlock call. A failure
    // in this phase returns before anything has been deleted.
    std::vector<std::string> locked;
    for (const auto& item : *items) {
        auto is_locked = service.is_item_locked(item);
        if (!is_locked) return fail(is_locked.error());
        if (*is_locked) locked.push_back(item);
    }
    if (!locked.empty()) {
        auto unlocked = service.unlock(locked);
        if (!unlocked) return fail(unlocked.error());
    }
    std::size_t deleted = 0;
    for (const auto& item : *items) {
        auto gone = service.delete_item(item);
        // Stops at the first failure; items deleted before it stay deleted and the count is not
        // reported.
        if (!gone) return fail(gone.error());
        ++deleted;
    }
    return deleted;
}

Result<void> Credential::set_password(std::string_view password) const { return set_secret(as_bytes(password)); }

Result<Bytes> Credential::get_secret() const {
    auto service = SecretService::connect();
    if (!service) return fail(service.error());
    return get_secret(*service);
}

Result<Bytes> Credential::get_secret(SecretService& service) const {
    auto item = unique_item(service);
    if (!item) return fail(item.error());
    auto unlocked = ensure_item_unlocked(service, *item);
    if (!unlocked) return fail(unlocked.error());
    return service.get_secret(*item);
}

Result<std::string> Credential::get_password() const {
    auto service = SecretService::connect();
    if (!service) return fail(service.error());
    return get_password(*service);
}

Result<std::string> Credential::get_password(SecretService& service) const {
    auto secret = get_secret(service);
    if (!secret) return fail(secret.error());
    if (!is_utf8(*secret)) {
        // Freeing a vector does not clear its memory, so the secret's bytes are wiped on this path
        // and on the successful one below.
        OPENSSL_cleanse(secret->data(), secret->size());
        return fail(Error::bad_encoding());
    }
    std::string password(secret->begin(), secret->end());
    OPENSSL_cleanse(secret->data(), secret->size());
    return password;
}

Result<void> Credential::delete_credential() const {
    auto service = SecretService::connect();
    if (!service) return fail(service.error());
    // Lookup and deletion share one connection, and an ambiguous match deletes nothing.
    auto item = unique_item(*service);
    if (!item) return fail(item.error());
    return service->delete_item(*item);
}

}  // namespace quorvane::core::secret_service
