/*
 * A GoogleTest fixture and free helpers for tests that scan a real directory into a FolderIndex.
 * The database lies beside the share folder, not in it, so a scan does not meet the index's own
 * file. Tests write files, call scan, then look up entries; scan and entry both use the share name
 * "S", so they see the same data. The free functions compute hashes and entries apart from the
 * index, for use as expected values.
 */
#pragma once
// What the folder index tests share: a share folder and an index in a scratch home, entries
// built in one line, and file writes with a chosen time.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "tarvo/store/folder_index.hpp"

namespace tarvo::test {

namespace fs = std::filesystem;
using store::IndexEntry;
using store::VersionVector;

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        // The high four bits go first, so byte 0x4f becomes "4f" and a SHA-256 digest becomes 64
        // lowercase characters.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets the last-write time of `file` to `ns` nanoseconds since 1970.
inline void set_time(const fs::path& file, std::int64_t ns) {
    // Access and write time get the same value, split into seconds and a remainder: 1500000000
    // gives 1 s and 500000000 ns.
    const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

inline IndexEntry file_entry(VersionVector version, std::string sha256, std::int64_t modified_ns = 1000,
                             std::string modified_by = "a") {
    IndexEntry entry;
    entry.path = "p.txt";
    entry.size = 1;
    entry.modified_ns = modified_ns;
    entry.sha256 = std::move(sha256);
    entry.version = std::move(version);
    entry.modified_by = std::move(modified_by);
    return entry;
}

inline IndexEntry tombstone(VersionVector version) {
    // Keeps file_entry's default time and author; only the hash, size and deleted flag differ from
    // a live entry.
    IndexEntry entry = file_entry(std::move(version), "");
    entry.deleted = true;
    entry.size = 0;
    return entry;
}

inline IndexEntry expired(IndexEntry entry) {
    entry.expired = true;
    return entry;
}

// A share folder and its index in a scratch home.
class IndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder());
        reopen();
    }

    void reopen() {
        // Closes the old index before the same database is opened again, so two never hold it at
        // once.
        index_.reset();
        auto opened = store::FolderIndex::open(home_.path() / "index.db");
        ASSERT_TRUE(opened.ok()) << opened.error();
        index_ = std::move(opened.value());
    }

    fs::path folder() const { return home_.path() / "share"; }
    store::FolderIndex& index() { return *index_; }

    void write(const std::string& path, const std::string& content) { ScratchHome::write(folder() / path, content); }

    store::ScanReport scan(const store::ScanOptions& options = {}) {
        auto report = index_->scan("S", folder(), "me", options);
        EXPECT_TRUE(report.ok()) << report.error();
        // After a failure the caller gets an empty report, since the fatal assertions cannot be
        // used in a function that returns a value.
        return report.ok() ? report.value() : store::ScanReport{};
    }

    IndexEntry entry(const std::string& path) {
        auto found = index_->entry("S", path);
        EXPECT_TRUE(found.has_value()) << path;
        return found.value_or(IndexEntry{});
    }

    // Declared before index_, so it is destroyed after it and the database closes while the
    // scratch home still exists.
    ScratchHome home_;
    std::unique_ptr<store::FolderIndex> index_;
};

}  // namespace tarvo::test
