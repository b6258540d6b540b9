// Signs release installers and checks them as the program does.
//
//   tarvo-sign-installer generate-key PRIVATE_KEY_FILE          writes a new key (mode 0600), prints its public key
//   tarvo-sign-installer public-key PRIVATE_KEY_FILE            prints the public key (base64, for TARVO_INSTALLER_KEYS)
//   tarvo-sign-installer sign PRIVATE_KEY_FILE VERSION INSTALLER appends the trailer that signs INSTALLER as release VERSION
//   tarvo-sign-installer verify PUBLIC_KEYS INSTALLER           checks INSTALLER against base64 keys separated by commas
//                                                               and prints the version it was signed as
//
// The signature covers the installer and its version, so an older release cannot be passed
// off as a newer one: the program starts only an installer signed as newer than itself.
// Private keys stay outside the repository; the program trusts the public keys of the build
// setting TARVO_INSTALLER_KEYS or of the environment variable of the same name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installer.hpp"

namespace {

bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

int usage() {
    std::fputs(
        "usage: tarvo-sign-installer generate-key KEY | public-key KEY | sign KEY VERSION INSTALLER | verify KEYS INSTALLER\n",
        stderr);
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "tarvo-sign-installer: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvo::os;
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "generate-key" && argc == 3) {
        const auto pair = generate_key_pair();
        if (!pair) return fail("could not generate a key");
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail(std::string(argv[2]) + ": cannot create (it must not exist yet)");
        const bool written = ::write(fd, pair->private_pem.data(), pair->private_pem.size()) ==
                             static_cast<ssize_t>(pair->private_pem.size());
        ::close(fd);
        if (!written) return fail(std::string(argv[2]) + ": write failed");
        std::printf("%s\n", pair->public_base64.c_str());
        return 0;
    }
    std::string key;
    if (command == "public-key" && argc == 3) {
        if (!read_file(argv[2], key)) return fail(std::string(argv[2]) + ": cannot read");
        const auto public_key = public_key_of(key);
        if (!public_key) return fail(std::string(argv[2]) + ": not an Ed25519 private key");
        std::printf("%s\n", public_key->c_str());
        return 0;
    }
    if (command == "sign" && argc == 5) {
        const std::string version = argv[3];
        const char* installer = argv[4];
        if (!is_version_text(version)) {
            return fail("version \"" + version + "\": expected dotted numbers such as 1.4.0, at most " +
                        std::to_string(kMaxVersionSize) + " characters");
        }
        std::string data;
        if (!read_file(argv[2], key)) return fail(std::string(argv[2]) + ": cannot read");
        if (!read_file(installer, data)) return fail(std::string(installer) + ": cannot read");
        const auto ends_with = [&data](std::string_view tail) {
            return data.size() >= tail.size() && data.compare(data.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (ends_with(kSignatureMagic) || ends_with(kUnversionedMagic)) return fail(std::string(installer) + ": already signed");
        const auto trailer = signature_trailer(data, version, key);
        if (!trailer) return fail(std::string(argv[2]) + ": not an Ed25519 private key");
        std::ofstream out(installer, std::ios::binary | std::ios::app);
        out << *trailer;
        if (!out.flush()) return fail(std::string(installer) + ": write failed");
        return 0;
    }
    if (command == "verify" && argc == 4) {
        std::vector<std::string> keys;
        std::stringstream list(argv[2]);
        for (std::string item; std::getline(list, item, ',');) {
            if (!item.empty()) keys.push_back(item);
        }
        auto installer = Installer::open(argv[3]);
        if (!installer.ok()) return fail(std::string(argv[3]) + ": " + installer.error());
        const auto version = installer.value().signed_version(keys);
        if (!version.ok()) return fail(version.error());
        std::printf("signature valid, version %s\n", version.value().c_str());
        return 0;
    }
    return usage();
}
