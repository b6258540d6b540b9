#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "installer.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;
using namespace tarvo::os;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for(const fs::path& p) {
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(p);
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

class InstallerSignature : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = generate_key_pair();
        auto other = generate_key_pair();
        ASSERT_TRUE(pair && other);
        key_ = *pair;
        other_ = *other;
    }
    KeyPair key_, other_;
    const std::string payload_ = "#!/bin/sh\nexit 0\n" + std::string(5000, '\x7f');
};

TEST_F(InstallerSignature, OnlyAnIntactFileSignedByATrustedKeyPasses) {
    const std::string signed_file = payload_ + *signature_trailer(payload_, key_.private_pem);
    std::string tampered = signed_file;
    tampered[100] ^= 1;
    std::string bad_signature = signed_file;
    bad_signature[signed_file.size() - kTrailerSize + 3] ^= 1;
    const struct {
        const char* what;
        std::string data;
        std::vector<std::string> keys;
        bool valid;
    } cases[] = {
        {"signed", signed_file, {key_.public_base64}, true},
        {"signed, second of two keys", signed_file, {other_.public_base64, key_.public_base64}, true},
        {"signed, a broken key first", signed_file, {"not base64!", "AAAA", key_.public_base64}, true},
        {"unsigned", payload_, {key_.public_base64}, false},
        {"empty", "", {key_.public_base64}, false},
        {"only a trailer", signed_file.substr(signed_file.size() - kTrailerSize), {key_.public_base64}, false},
        {"truncated", signed_file.substr(0, signed_file.size() - 1), {key_.public_base64}, false},
        {"cut in the middle", signed_file.substr(0, 50) + signed_file.substr(60), {key_.public_base64}, false},
        {"tampered", tampered, {key_.public_base64}, false},
        {"signature bytes changed", bad_signature, {key_.public_base64}, false},
        {"signed by another key", signed_file, {other_.public_base64}, false},
        {"no trusted key", signed_file, {}, false},
    };
    for (const auto& c : cases) {
        const auto error = check_signed_bytes(c.data, c.keys);
        EXPECT_EQ(!error.has_value(), c.valid) << c.what << ": " << error.value_or("");
        if (error) EXPECT_EQ(error->rfind(kSignatureFailed, 0), 0u) << *error;
    }
}

TEST_F(InstallerSignature, FilesAreCheckedWholeAndTheToolSignsThem) {
    tarvo::test::ScratchHome home;
    const fs::path installer = home.path() / "Tarvo Sync setup.run";
    const fs::path key_file = home.path() / "release.pem";
    tarvo::test::ScratchHome::write(installer, payload_);
    EXPECT_TRUE(check_installer(installer, {key_.public_base64}).has_value());
    EXPECT_TRUE(check_installer(home.path(), {key_.public_base64}).has_value()) << "a folder is no installer";

    // The signing tool: a new key, its public key, a signature the program accepts, no
    // second signature on a signed file.
    const std::string tool = TARVO_SIGN_TOOL;
    const std::string public_key = run(tool + " generate-key '" + key_file.string() + "'");
    ASSERT_FALSE(public_key.empty());
    EXPECT_EQ((fs::status(key_file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run(tool + " public-key '" + key_file.string() + "'"), public_key);
    const std::string trusted = public_key.substr(0, public_key.size() - 1);
    EXPECT_EQ(std::system((tool + " sign '" + key_file.string() + "' '" + installer.string() + "'").c_str()), 0);
    EXPECT_EQ(read(installer).substr(0, payload_.size()), payload_);
    EXPECT_EQ(check_installer(installer, {trusted}), std::nullopt);
    EXPECT_NE(std::system((tool + " sign '" + key_file.string() + "' '" + installer.string() + "' 2>/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((tool + " verify " + trusted + " '" + installer.string() + "' >/dev/null").c_str()), 0);
    EXPECT_NE(std::system((tool + " verify " + other_.public_base64 + " '" + installer.string() + "' 2>/dev/null").c_str()), 0);
}

TEST(InstallerStart, StartsTheFileItselfWithoutAShell) {
    tarvo::test::ScratchHome home;
    const fs::path marker = home.path() / "marker";
    const fs::path installer = home.path() / "setup $(touch x) & more.run";
    tarvo::test::ScratchHome::write(installer, "#!/bin/sh\necho \"started $#\" > '" + marker.string() + "'\n");
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(start_installer(installer), std::nullopt);
    ASSERT_TRUE(wait_for(marker));
    EXPECT_EQ(read(marker), "started 0\n") << "started with no arguments";
    EXPECT_TRUE((fs::status(installer).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::exists(home.path() / "x"));

    // Without an interpreter line only a shell could run it: it does not start.
    const fs::path plain = home.path() / "plain.run";
    tarvo::test::ScratchHome::write(plain, "echo ran > '" + marker.string() + "2'\n");
    const auto error = start_installer(plain);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("(os error 8)"), std::string::npos) << *error;  // ENOEXEC
    EXPECT_FALSE(fs::exists(home.path() / "marker2"));
    EXPECT_TRUE(start_installer(home.path() / "missing.run").has_value());
}

}  // namespace
