/*
 * Checks the encoder and decoder against known pairs, seeded random bytes and malformed texts. A
 * refused text comes back as an empty result, so each success is asserted before it is
 * dereferenced.
 */
#include "bridge/base64.hpp"

#include <gtest/gtest.h>

#include <random>

using tarvo::bridge::decode_base64;
using tarvo::bridge::encode_base64;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, KnownVectors) {
    // Lengths 0 to 6 meet each padding form, and the last two pairs force the characters / and +.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        const auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
    }
}

TEST(Base64, RandomPiecesSurviveTheRoundTrip) {
    std::mt19937 random(7);
    // The sizes around 32768 leave 1, 2 and 0 bytes after the last full group of three.
    for (const std::size_t size : {1u, 2u, 3u, 100u, 32767u, 32768u, 32769u}) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        const auto decoded = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded, bytes) << size;
    }
}

TEST(Base64, RefusesWhatIsNotStrictPaddedBase64) {
    // "Zh==" and "Zm9=" have correct padding but nonzero leftover bits, which strict decoding
    // refuses.
    for (const std::string_view text : {
             "Zg", "Zm9", "Zg=", "Zm9v\n", "Zm 9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zh==", "Zm9=",
             "Zm9v-_8=", "\xc3\xa9\xc3\xa9",
         }) {
        EXPECT_FALSE(decode_base64(text)) << text;
    }
}

}  // namespace
