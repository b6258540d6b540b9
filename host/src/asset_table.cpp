/*
 * Finds an embedded UI file by exact, case-sensitive path and unpacks it into a fresh string on
 * each call.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

namespace tarvo::host {

const Asset* find_asset(std::string_view path) {
    for (std::size_t i = 0; i < kAssetCount; ++i) {
        if (path == kAssets[i].path) return &kAssets[i];
    }
    return nullptr;
}

std::optional<std::string> asset_bytes(const Asset& asset) {
    std::string out(asset.original_size, '\0');
    // Sized up front because the decoder writes into this buffer; a result shorter than
    // original_size counts as damage.
    size_t size = out.size();
    const auto result = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) return std::nullopt;
    return out;
}

}  // namespace tarvo::host
