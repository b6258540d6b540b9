/*
 * Checks how paths are chosen and vetted: where the sync root lies, which folder arguments and
 * file names are accepted, how a free name is found and cut to length, and how errors and broken
 * UTF-8 become text. The folder lookups take their environment from a ScratchHome, which some
 * tests change between calls, so a result cached from an earlier call would fail them. The name
 * checks return an empty optional for a good name and the message for a refused one, hence the
 * negated has_value() in their tables.
 */
#include "tarvo/store/paths.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace fs = std::filesystem;
using namespace tarvo::store;
using tarvo::test::ScratchHome;

TEST(SyncRoot, LiesInDownloadsOfHomeAndIsCreatedOnFirstUse) {
    ScratchHome home;
    const fs::path expected = home.path() / "Downloads" / "TarvoSync";
    // Shows that the folder is made by the sync_root call below and not by the fixture.
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(sync_root(home.env()), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(temp_folder(home.env()), expected / ".temp");
    EXPECT_TRUE(fs::is_directory(expected / ".temp"));
}

TEST(SyncRoot, FollowsTheDownloadFolderOfUserDirs) {
    ScratchHome home;
    // The parser has to skip the comment and the other key, expand $HOME and keep the non-ASCII
    // name byte for byte.
    ScratchHome::write(home.path() / ".config" / "user-dirs.dirs",
                       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(downloads_folder(home.env()), home.path() / "Téléchargements");

    // The first file is still in .config, so this also shows that XDG_CONFIG_HOME takes precedence
    // over it. The new value is an absolute path without $HOME.
    home.vars()["XDG_CONFIG_HOME"] = (home.path() / "cfg").string();
    ScratchHome::write(home.path() / "cfg" / "user-dirs.dirs",
                       "XDG_DOWNLOAD_DIR=\"" + (home.path() / "dl").string() + "\"\n");
    EXPECT_EQ(downloads_folder(home.env()), home.path() / "dl");
}

TEST(SyncRoot, FallsBackToUserDatabaseThenRootWhenHomeIsUnset) {
    ScratchHome home;
    home.vars().erase("HOME");
    home.set_user_home(home.path().string());
    EXPECT_EQ(downloads_folder(home.env()), home.path() / "Downloads");
    // With neither HOME nor a user entry, "/" serves as the home. The test asks downloads_folder
    // and not sync_root, which would try to create folders in the real root.
    home.set_user_home(std::nullopt);
    EXPECT_EQ(downloads_folder(home.env()), fs::path("/Downloads"));
}

TEST(SyncRoot, CreationFailureIsSilent) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    ScratchHome home;
    // Without write permission no folder can be made inside the home, while read and search
    // permission remain, so the exists check below still works. The caller gets the usual path and
    // no sign of the failure.
    fs::permissions(home.path(), fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(sync_root(home.env()), home.path() / "Downloads" / "TarvoSync");
    EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
}

TEST(ResolveDeviceFolder, AcceptsPlainAndAbsoluteForms) {
    ScratchHome home;
    const fs::path root = home.path() / "Downloads" / "TarvoSync";
    // Backslashes separate like slashes, and doubled or trailing separators vanish, so
    // "Work//Projects/" gives the two parts Work and Projects. An absolute path is returned as it
    // is, not placed under the root.
    const struct { std::string arg; fs::path expected; } cases[] = {
        {"Laptop-01", root / "Laptop-01"},
        {"SharedGroup", root / "SharedGroup"},
        {"Work/Projects", root / "Work" / "Projects"},
        {"Work\\Projects", root / "Work" / "Projects"},
        {"Work//Projects/", root / "Work" / "Projects"},
        {"/srv/sync/Laptop", "/srv/sync/Laptop"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        const auto result = resolve_device_folder(c.arg, home.env());
        ASSERT_TRUE(result.ok()) << c.arg << ": " << result.error();
        EXPECT_EQ(result.value(), c.expected) << c.arg;
    }
    EXPECT_FALSE(fs::exists(root / "Laptop-01")) << "resolving never creates the device folder";
}

TEST(ResolveDeviceFolder, RejectsEverythingButOrdinaryNames) {
    ScratchHome home;
    // The backslash counts as a separator before the parts are judged, so "a\\..\\b" fails for its
    // "..". The string with a NUL needs its explicit length 3, or it would end after "a" and be a
    // valid name.
    const std::string cases[] = {
        "", "..", "../x", "a/../b", "a/..", ".", "./a", "D:Files", "D:\\Files", "a:b", "\\share",
        "\\\\server\\share", "a\\..\\b", std::string("a\0b", 3), "/", "//"};
    for (const auto& arg : cases) {
        if (!arg.empty() && arg.front() == '/' && arg.find('\0') == std::string::npos) continue;  // absolute
        const auto result = resolve_device_folder(arg, home.env());
        ASSERT_FALSE(result.ok()) << "accepted: " << arg;
        EXPECT_NE(result.error().find("Invalid device folder"), std::string::npos);
    }
    const auto result = resolve_device_folder("../secret", home.env());
    EXPECT_EQ(result.error(), "Invalid device folder: \"../secret\"");
    EXPECT_FALSE(fs::exists(home.path() / "Downloads")) << "a rejected argument touches nothing";
}

TEST(CheckFileName, AcceptsPlainNamesOnly) {
    // Only the exact names "." and ".." are refused for their dots; "..." and "memo." pass. Unlike
    // in a device folder argument, a backslash is an error here and not a separator.
    const struct { std::string name; bool ok; } cases[] = {
        {"report (final).pdf", true}, {".env", true}, {"memo.", true}, {"...", true},
        {"ملف.txt", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
        {"a\\b", false}, {"c:x", false}, {"/etc", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!check_file_name(c.name).has_value(), c.ok) << c.name;
    }
    EXPECT_EQ(check_file_name("..").value(), "Invalid file name: \"..\"");
}

TEST(CheckRelativePath, TakesPlainNamesJoinedBySlashesWithinTheLimits) {
    // Builds a path of `count` parts: levels(3) is "d0/d1/d2". The table uses 64 as the deepest
    // path accepted and 65 as the first one refused.
    const auto levels = [](int count) {
        std::string path = "d0";
        for (int i = 1; i < count; ++i) path += "/d" + std::to_string(i);
        return path;
    };
    // Grows by 201 bytes a round until it passes kMaxPathBytes. Each part stays below the 255-byte
    // limit for a name, and the final "z" avoids a trailing slash, so neither of those can be the
    // reason for refusal.
    std::string too_long;
    while (too_long.size() <= kMaxPathBytes) too_long += std::string(200, 'y') + "/";
    too_long += "z";
    // A part may have 255 bytes but not 256. The names .temp and .versions are refused wherever
    // they stand in the path, while other dot names such as .gitignore pass.
    const struct { std::string path; bool ok; } cases[] = {
        {"notes.txt", true}, {"photos/2024/beach.jpg", true}, {"مستندات/تقارير/ملف.txt", true},
        {"写真/旅行/京都.jpg", true}, {"Élodie/café/résumé.docx", true}, {"🎵/playlist 🎶.m3u", true},
        {"project/.gitignore", true}, {levels(64), true}, {"a/" + std::string(255, 'x'), true},
        {"../x", false}, {"a/../../b", false}, {"a/./b", false}, {"/etc/x", false}, {"a//b", false},
        {"a/b/", false}, {"a/b\\c", false}, {"a/c:x", false}, {std::string("a/b\0c", 5), false},
        {"a/.temp/x", false}, {"a/.versions/x", false}, {".versions/a", false},
        {"a/" + std::string(256, 'x'), false}, {"a/" + std::string(300, 'x'), false},
        {levels(65), false}, {levels(70), false}, {too_long, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!check_relative_path(c.path).has_value(), c.ok) << c.path;
    }
    // The message quotes the whole path, not the empty part that made it fail.
    EXPECT_EQ(check_relative_path("a//b").value(), "Invalid file name: \"a//b\"");
    EXPECT_EQ(check_relative_path(".."), check_file_name("..")) << "one name is checked as a file name";
}

TEST(FreeFilePath, NumbersTheFirstFreeName) {
    ScratchHome home;
    const fs::path dir = home.path();
    // The number starts at 2 and goes before the last dot, so "archive.tar.gz" becomes
    // "archive.tar (2).gz". A leading dot starts no extension, which puts the number of ".env" at
    // the end. In the last row the plain name is free and wins, although a numbered one exists.
    const struct { std::string name; std::vector<std::string> present; std::string expected; } cases[] = {
        {"photo.jpg", {}, "photo.jpg"},
        {"photo.jpg", {"photo.jpg"}, "photo (2).jpg"},
        {"photo.jpg", {"photo.jpg", "photo (2).jpg"}, "photo (3).jpg"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
        {".env", {".env"}, ".env (2)"},
        {"notes", {"notes"}, "notes (2)"},
        {"memo.", {"memo."}, "memo (2)."},
        {"photo.jpg", {"photo (2).jpg"}, "photo.jpg"},
    };
    for (const auto& c : cases) {
        // The row's index, taken from its address, gives each case a folder of its own. This works
        // only while `c` is a reference into the array; a copy would have an unrelated address.
        const fs::path folder = dir / ("case-" + std::to_string(&c - cases));
        fs::create_directories(folder);
        for (const auto& p : c.present) ScratchHome::write(folder / p, "x");
        EXPECT_EQ(free_file_path(folder, c.name), folder / c.expected) << c.name;
    }
}

TEST(FreeFilePath, AFolderOrDanglingLinkTakesTheName) {
    ScratchHome home;
    fs::create_directories(home.path() / "photo.jpg");
    EXPECT_EQ(free_file_path(home.path(), "photo.jpg"), home.path() / "photo (2).jpg");
    // An exists check that follows links reports a dangling one as absent, so the link itself has
    // to be looked at. Otherwise a write to the "free" name could go through the link and create
    // its target.
    fs::create_symlink(home.path() / "missing", home.path() / "link.txt");
    EXPECT_EQ(free_file_path(home.path(), "link.txt"), home.path() / "link (2).txt");
}

TEST(FitName, CutsTheStemOnACharacterBoundaryToFitANameAndKeepsTheTail) {
    const std::string arabic_128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += "\xD8\xB9";  // ع, two bytes each: 256 bytes
        return s;
    }();
    // The limit is 255 bytes for stem and tail together. The tail " (2).txt" takes 8 and leaves
    // 247 for the stem; two-byte letters fill only 246 of them, hence 254. The last row exceeds
    // the limit because the tail is never cut.
    const struct { std::string stem, tail; std::size_t bytes; std::string ends_with; } cases[] = {
        {"notes", ".txt", 9, "notes.txt"},
        {std::string(251, 'a'), ".txt", 255, "a.txt"},
        {std::string(252, 'a'), ".txt", 255, "a.txt"},
        {arabic_128, "", 254, "\xD8\xB9"},            // 255 would split the last letter
        {arabic_128, " (2).txt", 254, "\xB9 (2).txt"},  // 255 would split a letter
        {"x", std::string(300, 't'), 300, "t"},         // a tail that is too long alone keeps no stem
    };
    for (const auto& c : cases) {
        const std::string name = fit_name(c.stem, c.tail);
        EXPECT_EQ(name.size(), c.bytes) << c.stem.size() << "+" << c.tail.size();
        EXPECT_TRUE(name.ends_with(c.ends_with)) << name;
        // valid_utf8 replaces broken sequences, so an unchanged name proves that no letter was
        // split.
        EXPECT_EQ(valid_utf8(name), name);
    }
}

TEST(FreeFilePath, ANumberedNameStillFitsWhenTheNameIsAsLongAsItMayBe) {
    ScratchHome home;
    // 251 + 4 = 255 bytes, the full length. The second name needs 8 bytes for " (2).txt", so the
    // stem shrinks to 247.
    const std::string longest = std::string(251, 'n') + ".txt";
    ScratchHome::write(home.path() / longest, "x");
    const fs::path second = free_file_path(home.path(), longest);
    EXPECT_EQ(second.filename().string(), std::string(247, 'n') + " (2).txt");
    ScratchHome::write(second, "y");  // the system takes the name
    EXPECT_TRUE(fs::exists(second));
}

TEST(EnsureFolder, CreatesTheChainAndAcceptsExisting) {
    ScratchHome home;
    const fs::path deep = home.path() / "a" / "b" / "c";
    // The result is a std::error_code, which is false on success; an existing folder counts as
    // success too.
    EXPECT_FALSE(ensure_folder(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_FALSE(ensure_folder(deep));
    ScratchHome::write(home.path() / "file", "x");
    // A plain file in the middle of the chain cannot hold a folder, so this must report an error.
    EXPECT_TRUE(ensure_folder(home.path() / "file" / "sub"));
    // A name longer than the system takes is an error, never an exception.
    std::error_code error;
    // The assignment inside the macro keeps the returned code for the check of its value below.
    EXPECT_NO_THROW(error = ensure_folder(home.path() / std::string(256, 'x')));
    EXPECT_EQ(error.value(), ENAMETOOLONG);
}

TEST(Text, OsErrorAndUtf8) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(valid_utf8("plain é ملف"), "plain é ملف");
    // The literals are split because a hex escape takes in every hex digit after it: "\xffb" would
    // be read as one escape.
    EXPECT_EQ(valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // Each of the three bytes gets its own replacement character, whereas the cut-off but
    // well-begun sequence below gets one for both of its bytes.
    EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
    EXPECT_EQ(valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence
    // A path may hold bytes that are not UTF-8; path_text replaces them in the text it returns.
    // "y" is no hex digit, so this literal needs no split.
    EXPECT_EQ(path_text(fs::path("/tmp/x\xC0y")), "/tmp/x\xEF\xBF\xBDy");
}
