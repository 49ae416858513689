/*
 * Agrees on a session key with the Secret Service and encrypts and decrypts secrets with it
 * through OpenSSL. DhSession::start creates a key pair and exports the public value; once the
 * caller has exchanged public values, finish combines the peer's value with the private key,
 * passes the shared secret through hkdf_sha256 and returns a SessionKey. From then on the
 * SessionKey works without the DhSession. OpenSSL handles sit in unique_ptr with matching
 * deleters, so an early error return releases them.
 */
#include "secret_service/dh_session.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvane::core::secret_service {

namespace {

// These deleters let unique_ptr call the matching OpenSSL free function on whichever path a
// function returns. unique_ptr skips the deleter for null, so a failed allocation needs no special
// cleanup.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BnFree {
    // BN_clear_free zeroes the number before releasing it, unlike BN_free.
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

// The failure of an OpenSSL step, with OpenSSL's own reason when it queued one.
Error crypto_failure(const char* step) {
    // ERR_get_error takes the oldest queued error, and the rest is cleared so that stale entries
    // are not blamed on a later step. Code 0 means that the queue was empty.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error::platform_failure(fmt::format("{} failed", step));
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return Error::platform_failure(fmt::format("{} failed: {}", step, reason));
}

// A DH key (parameters only, or with a public value) in the 1024-bit MODP group, generator 2.
Result<Pkey> group_key(const BIGNUM* public_value) {
    // Both sides must use the same prime and generator, or their shared secrets differ. Passing
    // null makes OpenSSL allocate the number, which prime then owns.
    Bignum prime(BN_get_rfc2409_prime_1024(nullptr));
    Bignum generator(BN_new());
    if (!prime || !generator || !BN_set_word(generator.get(), 2)) return fail(crypto_failure("DH group setup"));

    // The builder keeps pushed numbers by reference until OSSL_PARAM_BLD_to_param copies them, so
    // prime, generator and public_value must stay alive until that call.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, generator.get()) ||
        (public_value && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_value))) {
        return fail(crypto_failure("DH parameter setup"));
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    // Tells OpenSSL which parts to import: the bare group serves start as a template for key
    // generation, the public key serves finish as the peer.
    int selection = public_value ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) {
        return fail(crypto_failure("DH key import"));
    }
    return Pkey(key);
}

}  // namespace

// ---- SessionKey ----

SessionKey::SessionKey(SessionKey&& other) noexcept : key_(other.key_) {
    // Moving an array copies its bytes, so without this wipe a second copy of the key would stay
    // in the source.
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
    // Without this test a self-move would erase the key.
    if (this != &other) {
        key_ = other.key_;
        OPENSSL_cleanse(other.key_.data(), other.key_.size());
    }
    return *this;
}

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized away.
SessionKey::~SessionKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<EncryptedSecret> SessionKey::encrypt(std::span<const std::uint8_t> plaintext) const {
    EncryptedSecret out;
    out.iv.resize(kAesBlockBytes);
    // A new IV per call keeps equal secrets from giving equal ciphertexts under one key. It is
    // returned with the ciphertext because decrypt needs the same one.
    if (RAND_bytes(out.iv.data(), static_cast<int>(out.iv.size())) != 1) return fail(crypto_failure("random IV"));
    auto ciphertext = encrypt_with_iv(out.iv, plaintext);
    if (!ciphertext) return fail(ciphertext.error());
    out.ciphertext = std::move(*ciphertext);
    return out;
}

Result<Bytes> SessionKey::encrypt_with_iv(std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> plaintext) const {
    // OpenSSL receives the IV as a bare pointer and reads 16 bytes from it, so the length has to
    // be checked here.
    if (iv.size() != kAesBlockBytes) return fail(Error::platform_failure("AES-128-CBC needs a 16-byte IV"));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes of plaintext get a
    // buffer of 36 and become 32, and 16 bytes also become 32.
    Bytes out(plaintext.size() + kAesBlockBytes);
    int written = 0;
    int final_written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        return fail(crypto_failure("AES-128-CBC encryption"));
    }
    // The update step reports the whole blocks and the final step the padded last one: 16 + 16 =
    // 32 for 20 bytes of input.
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

Result<Bytes> SessionKey::decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> ciphertext) const {
    if (iv.size() != kAesBlockBytes) {
        return fail(Error::platform_failure(fmt::format("the secret's IV has {} bytes, not 16", iv.size())));
    }
    // Padding adds at least one byte, so even an empty secret encrypts to 16 bytes. A length of 0
    // or 20 cannot be a complete ciphertext.
    if (ciphertext.empty() || ciphertext.size() % kAesBlockBytes != 0) {
        return fail(Error::platform_failure(
            fmt::format("the encrypted secret has {} bytes, not a whole number of AES blocks", ciphertext.size())));
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(ciphertext.size() + kAesBlockBytes);
    int written = 0;
    int final_written = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        // The update step may already have written plaintext blocks when the padding check fails,
        // so the buffer is wiped. The queued OpenSSL error is dropped in favour of a fixed text.
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return fail(Error::platform_failure("cannot decrypt the secret (bad key or padding)"));
    }
    // resize shrinks the vector without erasing what lies behind the new end. With 32 bytes of
    // ciphertext and 20 of text, the buffer has 48 bytes and 20 to 47 are cleared.
    OPENSSL_cleanse(out.data() + written + final_written, out.size() - static_cast<std::size_t>(written + final_written));
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

// ---- DhSession ----

struct DhSession::Keys {
    // Holds the private and the public half; finish needs the private one.
    Pkey key;
};

DhSession::DhSession(std::unique_ptr<Keys> keys, Bytes public_key)
    : keys_(std::move(keys)), public_key_(std::move(public_key)) {}
// Defaulted here and not in the header, because moving and destroying the unique_ptr needs the
// complete type Keys.
DhSession::DhSession(DhSession&&) noexcept = default;
DhSession& DhSession::operator=(DhSession&&) noexcept = default;
DhSession::~DhSession() = default;

Result<DhSession> DhSession::start() {
    auto params = group_key(nullptr);
    if (!params) return fail(params.error());
    // The parameter-only key acts as a template: the generated pair belongs to the same group.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params->get(), nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0) {
        return fail(crypto_failure("DH key generation"));
    }
    // Ownership is taken at once, so the error returns below free the key.
    auto keys = std::make_unique<Keys>(Keys{Pkey(key)});

    BIGNUM* public_value = nullptr;
    if (EVP_PKEY_get_bn_param(keys->key.get(), OSSL_PKEY_PARAM_PUB_KEY, &public_value) != 1) {
        return fail(crypto_failure("DH public key export"));
    }
    // OpenSSL allocated this number for the caller, who has to free it.
    Bignum owned_public(public_value);
    Bytes public_key(kDhPrimeBytes);
    // Writes leading zeros up to 128 bytes, so a public value whose top byte is zero keeps the
    // full length.
    if (BN_bn2binpad(public_value, public_key.data(), static_cast<int>(public_key.size())) < 0) {
        return fail(crypto_failure("DH public key export"));
    }
    return DhSession(std::move(keys), std::move(public_key));
}

Result<SessionKey> DhSession::finish(std::span<const std::uint8_t> peer_public_key) const {
    // Shorter values are accepted since leading zeros may be left out; one longer than the prime
    // is refused.
    if (peer_public_key.empty() || peer_public_key.size() > kDhPrimeBytes) {
        return fail(Error::platform_failure(
            fmt::format("the service's DH public key has {} bytes", peer_public_key.size())));
    }
    Bignum peer_value(BN_bin2bn(peer_public_key.data(), static_cast<int>(peer_public_key.size()), nullptr));
    if (!peer_value) return fail(crypto_failure("DH peer key import"));
    auto peer = group_key(peer_value.get());
    if (!peer) return fail(peer.error());

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->key.get(), nullptr));
    // Padding asks OpenSSL to keep leading zeros of the shared secret. Without them roughly one
    // exchange in 256 would feed a shorter input to the key derivation and give a different key.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) <= 0) {
        return fail(crypto_failure("DH key agreement"));
    }
    Bytes shared(kDhPrimeBytes);
    std::size_t shared_length = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &shared_length) <= 0) return fail(crypto_failure("DH key agreement"));
    // Left-pad to the prime's length, as the service does before the key derivation.
    if (shared_length < kDhPrimeBytes) {
        // With 127 bytes written, they move from positions 0-126 to 1-127 and byte 0 becomes zero.
        // The ranges overlap and the target lies higher, hence the backward move.
        std::move_backward(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(shared_length), shared.end());
        std::fill(shared.begin(), shared.end() - static_cast<std::ptrdiff_t>(shared_length), 0);
    }
    auto derived = hkdf_sha256(shared, kAesKeyBytes);
    // Wiped before the result is tested, so a failed derivation clears the shared secret too.
    OPENSSL_cleanse(shared.data(), shared.size());
    if (!derived) return fail(derived.error());
    std::array<std::uint8_t, kAesKeyBytes> key{};
    std::copy(derived->begin(), derived->end(), key.begin());
    // SessionKey keeps its own copy, so the vector and the local array are both cleared.
    OPENSSL_cleanse(derived->data(), derived->size());
    SessionKey session_key(key);
    OPENSSL_cleanse(key.data(), key.size());
    return session_key;
}

// Sets no mode, salt or info, so OpenSSL runs its default extract-and-expand with the latter two
// empty. The output depends on the input bytes and length alone, which lets both sides reach the
// same key.
Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> input_key, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return fail(crypto_failure("HKDF"));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    // A writable array, because the parameter constructor takes a non-const pointer; the size 0
    // passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()),
                                          input_key.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return fail(crypto_failure("HKDF"));
    return out;
}

}  // namespace quorvane::core::secret_service
