/*
 * Checks the cryptography of the encrypted session in memory, without a bus. Published vectors pin
 * key derivation and AES-CBC first. The other tests follow the real path: two DhSession objects
 * start, swap public keys, and finish() turns the other side's key into a SessionKey that encrypts
 * on one side and decrypts on the other. Wrong keys and malformed input come last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>

#include "secret_service/dh_session.hpp"

namespace quorvane::core::secret_service {
namespace {

// Reads two digits per byte, so "2b7e" gives 0x2b and 0x7e. The condition i + 1 < size drops a
// single digit left at the end.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(SecretServiceDh, HkdfWithoutSaltOrInfoMatchesRfc5869) {
    // RFC 5869, test case 3: SHA-256 with zero-length salt and info.
    auto okm = hkdf_sha256(Bytes(22, 0x0b), 42);
    // The 42 bytes asked for exceed one SHA-256 output of 32, so the expansion has to run a second
    // round and cut it short.
    ASSERT_TRUE(okm);
    EXPECT_EQ(*okm, from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(SecretServiceDh, AesCbcMatchesNistVectorAndPadsWithPkcs7) {
    // NIST SP 800-38A F.2.1, first block; a whole block of input gains a whole block of padding.
    std::array<std::uint8_t, kAesKeyBytes> raw{};
    auto key_bytes = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    std::copy(key_bytes.begin(), key_bytes.end(), raw.begin());
    SessionKey key(raw);
    auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    // A given IV makes the result reproducible; encrypt() chooses its own and could not be
    // compared with a vector.
    auto ciphertext = key.encrypt_with_iv(iv, from_hex("6bc1bee22e409f96e93d7e117393172a"));
    ASSERT_TRUE(ciphertext);
    ASSERT_EQ(ciphertext->size(), 32u);
    // The published vector has no padding, so just the first 16 bytes can be compared. The rest is
    // the encrypted padding block, which decrypt() must remove again.
    EXPECT_EQ(Bytes(ciphertext->begin(), ciphertext->begin() + 16), from_hex("7649abac8119b246cee98e9b12e9197d"));
    auto back = key.decrypt(iv, *ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, from_hex("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(SecretServiceDh, BothSidesDeriveTheSameKey) {
    auto ours = DhSession::start();
    auto theirs = DhSession::start();
    ASSERT_TRUE(ours && theirs);
    // The public key has the full width of the prime, whatever its numeric value.
    ASSERT_EQ(ours->public_key().size(), kDhPrimeBytes);
    EXPECT_NE(ours->public_key(), theirs->public_key());

    // The public value lies in the RFC 2409 1024-bit group: 1 < y < p - 1.
    BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* y = BN_bin2bn(ours->public_key().data(), static_cast<int>(ours->public_key().size()), nullptr);
    EXPECT_LT(BN_cmp(y, prime), 0);
    EXPECT_FALSE(BN_is_one(y));
    // Both numbers were allocated by OpenSSL because nullptr was passed as the target, so they are
    // freed here.
    BN_free(y);
    BN_free(prime);

    // Each side combines its own private value with the other's public one and arrives at the same
    // shared secret, which neither sends.
    auto our_key = ours->finish(theirs->public_key());
    auto their_key = theirs->finish(ours->public_key());
    ASSERT_TRUE(our_key && their_key);
    auto sealed = our_key->encrypt(text_bytes("correct horse battery staple"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->iv.size(), kAesBlockBytes);
    // The text has 28 bytes, so 4 bytes of padding bring it to 32.
    EXPECT_EQ(sealed->ciphertext.size(), 32u);
    auto opened = their_key->decrypt(sealed->iv, sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, text_bytes("correct horse battery staple"));
}

TEST(SecretServiceDh, EachEncryptionUsesAFreshIv) {
    auto a = DhSession::start();
    auto b = DhSession::start();
    ASSERT_TRUE(a && b);
    auto key = a->finish(b->public_key());
    ASSERT_TRUE(key);
    // Key and text are the same both times, so a repeated IV would give the same ciphertext and
    // reveal that two secrets are equal.
    auto first = key->encrypt(text_bytes("same"));
    auto second = key->encrypt(text_bytes("same"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->iv, second->iv);
    EXPECT_NE(first->ciphertext, second->ciphertext);
}

TEST(SecretServiceDh, DecryptionWithTheWrongKeyFailsWithoutShowingData) {
    auto a = DhSession::start();
    auto b = DhSession::start();
    auto c = DhSession::start();
    ASSERT_TRUE(a && b && c);
    auto right = a->finish(b->public_key());
    // One session can finish with several peers; its private value is not used up by the first
    // call.
    auto wrong = a->finish(c->public_key());
    ASSERT_TRUE(right && wrong);
    auto sealed = right->encrypt(text_bytes("s3cret-value"));
    ASSERT_TRUE(sealed);
    auto opened = wrong->decrypt(sealed->iv, sealed->ciphertext);
    // Both outcomes are allowed, because the result depends on random keys: roughly one wrong key
    // in 256 yields a last byte that passes as padding.
    if (!opened) {
        EXPECT_EQ(opened.error().kind(), ErrorKind::PlatformFailure);
        EXPECT_THAT(opened.error().display(), ::testing::Not(::testing::HasSubstr("s3cret")));
    } else {
        // A wrong key may still end in valid-looking padding; the text is garbage then.
        EXPECT_NE(*opened, text_bytes("s3cret-value"));
    }
}

TEST(SecretServiceDh, MalformedInputIsRefused) {
    auto a = DhSession::start();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->finish(Bytes{}));
    EXPECT_FALSE(a->finish(Bytes(kDhPrimeBytes + 1, 0xff)));
    EXPECT_FALSE(a->finish(Bytes{1}));  // y = 1 is outside the group
    // Its own public key is a valid member of the group, so it serves as the peer's and spares a
    // second session.
    auto key = a->finish(a->public_key());
    ASSERT_TRUE(key);
    // Three refusals in turn: an IV shorter than a block, a ciphertext that is not a multiple of
    // 16, and an empty one, which padding makes impossible since even empty text encrypts to a
    // full block.
    EXPECT_FALSE(key->decrypt(Bytes(8, 0), Bytes(16, 0)));
    EXPECT_FALSE(key->decrypt(Bytes(16, 0), Bytes(15, 0)));
    EXPECT_FALSE(key->decrypt(Bytes(16, 0), Bytes{}));
}

}  // namespace
}  // namespace quorvane::core::secret_service
