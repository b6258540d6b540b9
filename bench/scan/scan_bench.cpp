// Benchmark helper for run.sh.
//   scan_bench make HOME FOLDERS FILES  makes HOME/Downloads/TarvoSync with FOLDERS device
//                                        folders holding FILES files in all
//   scan_bench make-tree HOME FOLDERS FILES  the same with one device folder "Tree" whose
//                                        FOLDERS folders lie three levels deep ("Tree/a1/b2/c3")
//   scan_bench scan HOME                 one list_synced_files over that tree; prints the
//                                        number of entries and the milliseconds it took
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "tarvo/store/file_store.hpp"

namespace fs = std::filesystem;

namespace {

tarvo::store::Environment environment_with_home(const std::string& home) {
    return {
        [home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        },
        []() -> std::optional<std::string> { return std::nullopt; },
    };
}

// The folder of the `f`-th of the files' folders: a device folder of its own, or with `nested`
// a folder three levels down in the one device folder "Tree".
fs::path folder_of(const fs::path& root, int f, bool nested) {
    char name[32];
    if (!nested) {
        std::snprintf(name, sizeof name, "Device-%03d", f);
        return root / name;
    }
    std::snprintf(name, sizeof name, "a%d/b%d/c%d", f / 100, f / 10 % 10, f % 10);
    return root / "Tree" / name;
}

int make_tree(const fs::path& home, int folders, int files, bool nested) {
    const fs::path root = home / "Downloads" / "TarvoSync";
    std::mt19937 random(42);
    std::uniform_int_distribution<long> seconds(1'500'000'000, 1'700'000'000);
    std::uniform_int_distribution<int> size(0, 4096);
    const char* extensions[] = {".jpg", ".pdf", ".txt", ".mp4", ".tar.gz", ""};
    std::string content(4096, 'x');
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = folder_of(root, f, nested);
        fs::create_directories(folder);
        for (int i = f; i < files; i += folders) {
            const fs::path file = folder / ("file-" + std::to_string(i) + extensions[i % 6]);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                std::perror(file.c_str());
                return 1;
            }
            const auto length = static_cast<std::size_t>(size(random));
            if (::write(fd, content.data(), length) != static_cast<ssize_t>(length)) return 1;
            const struct timespec times[2] = {{seconds(random), 0}, {seconds(random), 0}};
            ::futimens(fd, times);
            ::close(fd);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if ((mode == "make" || mode == "make-tree") && argc == 5) {
        return make_tree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), mode == "make-tree");
    }
    if (mode == "scan" && argc == 3) {
        const auto env = environment_with_home(argv[2]);
        const auto start = std::chrono::steady_clock::now();
        const auto entries = tarvo::store::list_synced_files({{"SharedGroup", ""}}, env);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%zu %.2f\n", entries.size(), took.count());
        return 0;
    }
    std::fprintf(stderr, "usage: scan_bench make|make-tree HOME FOLDERS FILES | scan_bench scan HOME\n");
    return 2;
}
