// Encryption of secrets in transit for the Secret Service session algorithm
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman exchange in the 1024-bit MODP group
// (RFC 2409, generator 2), HKDF-SHA256 without salt or info to a 16-byte key, AES-128-CBC with
// PKCS#7 padding and a fresh random IV per secret. Knows nothing of D-Bus.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "secret_service/error.hpp"

namespace quorvane::core::secret_service {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDhPrimeBytes = 128;
inline constexpr std::size_t kAesKeyBytes = 16;
inline constexpr std::size_t kAesBlockBytes = 16;

struct EncryptedSecret {
    Bytes iv;          // the Secret's "parameters"
    Bytes ciphertext;  // the Secret's "value"
};

// The session key: AES-128 key agreed with the service. Wiped on destruction; movable, not copyable.
class SessionKey {
public:
    explicit SessionKey(const std::array<std::uint8_t, kAesKeyBytes>& key) : key_(key) {}
    SessionKey(SessionKey&& other) noexcept;
    SessionKey& operator=(SessionKey&& other) noexcept;
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    ~SessionKey();

    // Encrypts with a fresh random IV. Fails (platform failure) only if OpenSSL does.
    Result<EncryptedSecret> encrypt(std::span<const std::uint8_t> plaintext) const;
    // Fails (platform failure) on a malformed IV, ciphertext or padding; the text names no secret.
    Result<Bytes> decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> ciphertext) const;

    // Encryption with a given IV, for tests against known vectors.
    Result<Bytes> encrypt_with_iv(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> plaintext) const;

private:
    std::array<std::uint8_t, kAesKeyBytes> key_{};
};

// One side of the key exchange: a fresh private key and its public value. Movable, not copyable.
class DhSession {
public:
    // Generates a key pair in the 1024-bit MODP group, generator 2.
    static Result<DhSession> start();

    // Our public value, big-endian, padded to the prime's 128 bytes; sent as OpenSession's input.
    const Bytes& public_key() const { return public_key_; }

    // Derives the session key from the service's public value (big-endian, leading zeros optional):
    // shared secret padded to 128 bytes, then HKDF-SHA256 (no salt, no info) to 16 bytes.
    // Fails (platform failure) when the peer value is out of range.
    Result<SessionKey> finish(std::span<const std::uint8_t> peer_public_key) const;

    DhSession(DhSession&&) noexcept;
    DhSession& operator=(DhSession&&) noexcept;
    ~DhSession();

private:
    struct Keys;
    explicit DhSession(std::unique_ptr<Keys> keys, Bytes public_key);
    std::unique_ptr<Keys> keys_;
    Bytes public_key_;
};

// HKDF-SHA256 (RFC 5869) with an empty salt and empty info, `length` bytes of output.
Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> input_key, std::size_t length);

}  // namespace quorvane::core::secret_service
