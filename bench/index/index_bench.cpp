// Benchmark helper for run.sh.
//   index_bench make ROOT FOLDERS FILES   makes FILES small files in FOLDERS folders under ROOT
//   index_bench scan ROOT INDEX           one scan of ROOT into the index file INDEX; prints the
//                                         files seen, the files changed, the milliseconds and
//                                         the process's peak resident memory in KiB
//   index_bench exchange INDEX OTHER N    changes_since of N entries from INDEX, and
//                                         store_remote of them into the index file OTHER; prints
//                                         the entries, both times in milliseconds and the bytes
//                                         of the entries as JSON text
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tarvo/store/folder_index.hpp"

namespace fs = std::filesystem;
using tarvo::store::FolderIndex;
using tarvo::store::IndexEntry;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int make_tree(const fs::path& root, int folders, int files) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> size(0, 512);
    std::string content(512, 'x');
    for (int f = 0; f < folders; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "f%d/g%03d", f / 100, f);
        const fs::path folder = root / name;
        fs::create_directories(folder);
        for (int i = f; i < files; i += folders) {
            const fs::path file = folder / ("file-" + std::to_string(i) + ".txt");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                std::perror(file.c_str());
                return 1;
            }
            // Distinct bytes per file, so that the hashes differ as real files' do.
            const std::string head = std::to_string(i) + "\n";
            const auto length = static_cast<std::size_t>(size(random));
            if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
                ::write(fd, content.data(), length) != static_cast<ssize_t>(length)) {
                return 1;
            }
            ::close(fd);
        }
    }
    return 0;
}

std::unique_ptr<FolderIndex> open_index(const char* file) {
    auto opened = FolderIndex::open(file);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        std::exit(1);
    }
    return std::move(opened.value());
}

int scan(const char* root, const char* file) {
    const auto start = Clock::now();
    auto index = open_index(file);
    const auto report = index->scan("Bench", root, "bench-device");
    const double took = ms_since(start);
    if (!report.ok()) {
        std::fprintf(stderr, "%s\n", report.error().c_str());
        return 1;
    }
    std::printf("%zu %zu %.1f %ld\n", report.value().files, report.value().changed, took, peak_kib());
    return 0;
}

// The entries as a message would carry them, to tell what an exchange costs on the wire.
std::size_t json_bytes(const std::vector<IndexEntry>& entries) {
    std::size_t bytes = 2;
    for (const auto& e : entries) {
        const std::string text = "{\"path\":\"" + e.path + "\",\"size\":" + std::to_string(e.size) +
                                 ",\"modified_ns\":" + std::to_string(e.modified_ns) + ",\"sha256\":\"" + e.sha256 +
                                 "\",\"version\":" + tarvo::store::version_text(e.version) + ",\"modified_by\":\"" +
                                 e.modified_by + "\",\"deleted\":" + (e.deleted ? "true" : "false") +
                                 ",\"sequence\":" + std::to_string(e.sequence) + "},";
        bytes += text.size();
    }
    return bytes;
}

int exchange(const char* file, const char* other_file, std::size_t count) {
    auto index = open_index(file);
    auto other = open_index(other_file);
    auto start = Clock::now();
    const auto entries = index->changes_since("Bench", 0, count);
    const double read_ms = ms_since(start);
    start = Clock::now();
    const auto stored = other->store_remote("Bench", "bench-device", entries);
    const double store_ms = ms_since(start);
    if (!stored.ok()) {
        std::fprintf(stderr, "%s\n", stored.error().c_str());
        return 1;
    }
    std::printf("%zu %.1f %.1f %zu\n", entries.size(), read_ms, store_ms, json_bytes(entries));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) return make_tree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "scan" && argc == 4) return scan(argv[2], argv[3]);
    if (mode == "exchange" && argc == 5) return exchange(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    std::fprintf(stderr,
                 "usage: index_bench make ROOT FOLDERS FILES | scan ROOT INDEX | exchange INDEX OTHER N\n");
    return 2;
}
