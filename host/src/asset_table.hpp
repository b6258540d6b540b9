#pragma once
// The UI layer's files, compiled into the executable Brotli-compressed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::host {

struct Asset {
    const char* path;   // absolute, as in "/index.html"
    const char* mime;
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

const Asset* find_asset(std::string_view path);

// The asset's bytes, decompressed; nullopt if the stored data is damaged.
std::optional<std::string> asset_bytes(const Asset& asset);

}  // namespace tarvo::host
