/*
 * Builds installer files as payload plus signature trailer, using fresh key pairs, and checks
 * which of them are accepted, with which error text, and what runs when one is started. The same
 * signed bytes go through three routes: the byte verifier, the installer object and the
 * command-line signing tool. An installer object is opened first and then checked or started; the
 * swap test does all three in that order. The start tests run real shell scripts that write a
 * marker file, so the marker's content shows which script ran.
 */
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

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, just as an empty file does.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls up to 200 times at 25 ms, about 5 seconds in all, and returns as soon as the file is
// there. It is needed because the marker is written by another process.
bool wait_for(const fs::path& p) {
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(p);
}

// Returns only what the command wrote to standard output; the exit status is dropped. Tests that
// need the status call std::system instead. A pipe that cannot be opened gives an empty string.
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
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // both key pairs being filled in.
        ASSERT_TRUE(pair && other);
        key_ = *pair;
        other_ = *other;
    }
    // The version has to be dotted numbers: signature_trailer gives no value for other text, and
    // the result is dereferenced here directly.
    std::string signed_as(const std::string& version, const std::string& payload) const {
        return payload + *signature_trailer(payload, version, key_.private_pem);
    }
    // key_ signs the files; other_ stands for a key that had no part in the signing.
    KeyPair key_, other_;
    // A script that exits before the filler, 17 + 5000 = 5017 bytes long. The offsets 50, 60 and
    // 100 used below therefore fall inside the payload and not in the trailer.
    const std::string payload_ = "#!/bin/sh\nexit 0\n" + std::string(5000, '\x7f');
};

TEST_F(InstallerSignature, OnlyAnIntactFileSignedByATrustedKeyPasses) {
    const std::string signed_file = signed_as("1.4.0", payload_);
    // The trailer starts with the version text. For "1.4.0" that is offsets 0 to 4 from here, and
    // the length byte follows at offset 5.
    const std::size_t trailer_at = payload_.size();
    // Flipping the lowest bit gives a different byte whatever was there, so each altered copy
    // really differs from the signed file while keeping its size.
    const auto changed = [&](std::size_t at) {
        std::string data = signed_file;
        data[at] ^= 1;
        return data;
    };
    // The same bytes and signature claiming to be another version: "1.4.0" becomes "1.5.0".
    std::string other_version = signed_file;
    other_version[trailer_at + 2] = '5';
    // Signed over the bytes alone, as before versions were signed.
    const std::string unversioned = payload_ + std::string(64, 'S') + std::string(kUnversionedMagic);
    // Each case is one file and the list of trusted keys. The expected problem separates a file
    // without a recognised trailer from one whose trailer is readable but does not fit the bytes.
    // Cutting the last byte spoils the marker at the end, so that file counts as unsigned; cutting
    // ten bytes out of the payload leaves the marker whole, so the signature fails to match.
    const struct {
        const char* what;
        std::string data;
        std::vector<std::string> keys;
        const char* problem;  // nullptr: valid
    } cases[] = {
        {"signed", signed_file, {key_.public_base64}, nullptr},
        {"signed, second of two keys", signed_file, {other_.public_base64, key_.public_base64}, nullptr},
        {"signed, a broken key first", signed_file, {"not base64!", "AAAA", key_.public_base64}, nullptr},
        {"signed, empty installer", signed_as("2", ""), {key_.public_base64}, nullptr},
        {"unsigned", payload_, {key_.public_base64}, "carries no signature"},
        {"empty", "", {key_.public_base64}, "carries no signature"},
        {"signed without a version", unversioned, {key_.public_base64}, "signed without its version"},
        {"only the marker", std::string(kSignatureMagic), {key_.public_base64}, "carries no signature"},
        {"truncated", signed_file.substr(0, signed_file.size() - 1), {key_.public_base64}, "carries no signature"},
        {"cut in the middle", signed_file.substr(0, 50) + signed_file.substr(60), {key_.public_base64}, "does not match"},
        {"tampered", changed(100), {key_.public_base64}, "does not match"},
        {"another version claimed", other_version, {key_.public_base64}, "does not match"},
        {"version length changed", changed(trailer_at + 5), {key_.public_base64}, "does not match"},
        {"version length beyond the file", changed(trailer_at + 5).replace(trailer_at + 5, 1, 1, '\xff'), {key_.public_base64}, "trailer is damaged"},
        {"signature bytes changed", changed(trailer_at + 9), {key_.public_base64}, "does not match"},
        {"signed by another key", signed_file, {other_.public_base64}, "does not match"},
        {"no trusted key", signed_file, {}, "no trusted key"},
    };
    for (const auto& c : cases) {
        // The keys are alternatives: one match is enough, and an unusable entry such as "not
        // base64!" must not stop the search before the good key.
        const auto result = verify_signed_bytes(c.data, c.keys);
        if (c.problem == nullptr) {
            EXPECT_TRUE(result.ok()) << c.what << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result.ok()) << c.what;
        // rfind with position 0 can only match at the start, so this requires the common prefix;
        // the next check looks for the specific reason anywhere in the text.
        EXPECT_EQ(result.error().rfind(kSignatureFailed, 0), 0u) << result.error();
        EXPECT_NE(result.error().find(c.problem), std::string::npos) << c.what << ": " << result.error();
    }
    // Success yields the signed version, which is where the caller learns what the file claims to
    // be.
    EXPECT_EQ(verify_signed_bytes(signed_file, {key_.public_base64}).value(), "1.4.0");
}

TEST(InstallerVersion, ComparesDottedNumbersAndSignsOnlyVersions) {
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } comparisons[] = {
        {"1.3.1", "1.3.0", true}, {"2", "1.3.0", true},    {"1.10.0", "1.9.9", true}, {"1.3.0.1", "1.3.0", true},
        {"1.3", "1.3.0", false},  {"1.3.0", "1.3.0", false}, {"1.2.9", "1.3.0", false}, {"0.9", "1.3.0", false},
        {"1.x.5", "1.0.4", true}, {"", "0", false},
    };
    for (const auto& c : comparisons) {
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " against " << c.current;
    }
    for (const char* good : {"1", "1.4.0", "10.20.30.40", "0.0.1"}) EXPECT_TRUE(is_version_text(good)) << good;
    // The last entry has well-formed parts throughout; with 15 parts and 35 characters it is
    // refused for its size alone.
    for (const char* bad : {"", ".1", "1.", "1..2", "1.4.0-beta", "v1.4", " 1.4", "1.4.0\n", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15"}) {
        EXPECT_FALSE(is_version_text(bad)) << bad;
    }
    const auto key = generate_key_pair();
    ASSERT_TRUE(key);
    EXPECT_EQ(signature_trailer("x", "1.4.0-beta", key->private_pem), std::nullopt) << "only a version is signed";
}

// A valid signature is not enough: check() also compares the signed version with the running one,
// here 1.3.0. Equal versions are refused too, including "1.3", so neither a reinstall nor a
// downgrade starts.
TEST_F(InstallerSignature, TheProgramStartsOnlyNewerVersions) {
    tarvo::test::ScratchHome home;
    const struct {
        const char* signed_version;
        bool starts;
    } cases[] = {{"1.4.0", true}, {"1.3.1", true}, {"1.3.0", false}, {"1.3", false}, {"1.2.0", false}, {"0.1", false}};
    for (const auto& c : cases) {
        const fs::path path = home.path() / (std::string("setup-") + c.signed_version + ".run");
        tarvo::test::ScratchHome::write(path, signed_as(c.signed_version, payload_));
        auto installer = Installer::open(path);
        ASSERT_TRUE(installer.ok()) << installer.error();
        const auto error = installer.value().check({key_.public_base64}, "1.3.0");
        EXPECT_EQ(!error.has_value(), c.starts) << c.signed_version << ": " << error.value_or("");
        if (error) {
            // The message names both versions, so its whole text is compared and not just the
            // prefix.
            EXPECT_EQ(*error, std::string(kNotNewer) + ": it is version " + c.signed_version + ", this program is version 1.3.0");
        }
    }
    // open() itself reports these failures, before there is anything to check.
    EXPECT_FALSE(Installer::open(home.path()).ok()) << "a folder is no installer";
    EXPECT_FALSE(Installer::open(home.path() / "missing.run").ok());
}

TEST_F(InstallerSignature, TheToolSignsWithTheVersionAndVerifiesAsTheProgramDoes) {
    tarvo::test::ScratchHome home;
    const fs::path installer = home.path() / "Tarvo Sync setup.run";
    const fs::path key_file = home.path() / "release.pem";
    tarvo::test::ScratchHome::write(installer, payload_);

    // A new key, its public key, a signature the program accepts, no second signature on a
    // signed file, no version that is not dotted numbers.
    const std::string tool = TARVO_SIGN_TOOL;
    // Single quotes keep the shell from splitting the installer's name at its spaces.
    const std::string quoted_key = " '" + key_file.string() + "' ";
    const std::string quoted_installer = " '" + installer.string() + "'";
    const std::string public_key = run(tool + " generate-key" + quoted_key);
    ASSERT_FALSE(public_key.empty());
    // The private key file must be readable and writable by its owner and by nobody else.
    EXPECT_EQ((fs::status(key_file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run(tool + " public-key" + quoted_key), public_key);
    // Drops the newline the tool prints after the key, leaving the base64 text that check() and
    // the verify command take.
    const std::string trusted = public_key.substr(0, public_key.size() - 1);
    EXPECT_NE(std::system((tool + " sign" + quoted_key + "1.4.0-rc1" + quoted_installer + " 2>/dev/null").c_str()), 0);
    // Without a version the installer's path slides into the version's place, and the tool has to
    // fail instead of signing.
    EXPECT_NE(std::system((tool + " sign" + quoted_key + quoted_installer + " 2>/dev/null").c_str()), 0) << "the version is required";
    EXPECT_EQ(read(installer), payload_) << "a refused signing leaves the file alone";
    EXPECT_EQ(std::system((tool + " sign" + quoted_key + "1.4.0" + quoted_installer).c_str()), 0);
    EXPECT_EQ(read(installer).substr(0, payload_.size()), payload_);
    auto opened = Installer::open(installer);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.value().check({trusted}, "1.3.0"), std::nullopt);
    // The file already carries a trailer for 1.4.0. The verify below still reports 1.4.0, so the
    // refused attempt did not replace it.
    EXPECT_NE(std::system((tool + " sign" + quoted_key + "1.5.0" + quoted_installer + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(run(tool + " verify " + trusted + quoted_installer), "signature valid, version 1.4.0\n");
    EXPECT_NE(std::system((tool + " verify " + other_.public_base64 + quoted_installer + " 2>/dev/null").c_str()), 0);
}

TEST_F(InstallerSignature, WhatWasCheckedIsWhatStartsEvenWhenTheFileIsSwapped) {
    tarvo::test::ScratchHome home;
    const fs::path marker = home.path() / "marker";
    const fs::path path = home.path() / "Updates" / "setup.run";
    // Each script writes its own word to the same marker, which tells the three contents apart
    // afterwards.
    const auto script = [&](const std::string& word) {
        return "#!/bin/sh\necho " + word + " > '" + marker.string() + "'\nexit 0\n";
    };
    tarvo::test::ScratchHome::write(path, signed_as("1.4.0", script("checked")));
    // The file is opened once, before the changes. start() must work from this opened content and
    // not look the path up again.
    auto installer = Installer::open(path);
    ASSERT_TRUE(installer.ok()) << installer.error();
    ASSERT_EQ(installer.value().check({key_.public_base64}, "1.3.0"), std::nullopt);

    // After the check the file is rewritten in place and then another file takes its path.
    tarvo::test::ScratchHome::write(path, script("rewritten"));
    const fs::path other = home.path() / "Updates" / "other.run";
    tarvo::test::ScratchHome::write(other, script("swapped"));
    // Makes the substitute executable, so a start by path would really run it and write "swapped"
    // instead of failing unnoticed.
    fs::permissions(other, fs::perms::owner_all);
    fs::rename(other, path);

    EXPECT_EQ(installer.value().start(), std::nullopt);
    ASSERT_TRUE(wait_for(marker));
    EXPECT_EQ(read(marker), "checked\n");
}

TEST(InstallerStart, StartsTheOpenedFileWithoutAShell) {
    tarvo::test::ScratchHome home;
    const fs::path marker = home.path() / "marker";
    // The name holds a command substitution, an ampersand and spaces, which a shell would
    // interpret if the path were put into a command line.
    const fs::path path = home.path() / "setup $(touch x) & more.run";
    tarvo::test::ScratchHome::write(path, "#!/bin/sh\necho \"started $#\" > '" + marker.string() + "'\n");
    // Takes away the execute bit: start() has to cope with a file that is only readable and
    // writable, and must not change its mode.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    auto installer = Installer::open(path);
    ASSERT_TRUE(installer.ok()) << installer.error();
    EXPECT_EQ(installer.value().start(), std::nullopt);
    ASSERT_TRUE(wait_for(marker));
    EXPECT_EQ(read(marker), "started 0\n") << "started with no arguments";
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::owner_exec), fs::perms::none) << "the file is left as it was";
    EXPECT_FALSE(fs::exists(home.path() / "x"));

    // Without an interpreter line only a shell could run it: it does not start.
    const fs::path plain = home.path() / "plain.run";
    // Writes to "marker2", since "marker" already exists from the first script and would prove
    // nothing.
    tarvo::test::ScratchHome::write(plain, "echo ran > '" + marker.string() + "2'\n");
    auto opened = Installer::open(plain);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The system refuses to execute such a file, and that error has to reach the caller; a
    // fallback to a shell would run the script and create the marker.
    const auto error = opened.value().start();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("(os error 8)"), std::string::npos) << *error;  // ENOEXEC
    EXPECT_FALSE(fs::exists(home.path() / "marker2"));
}

}  // namespace
