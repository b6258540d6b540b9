/*
 * Builds the list of STUN and TURN servers a connection is given, as one JSON text. The message
 * asks turn_credential for the relay's login, whose username carries its own expiry time, so a
 * relay with the same secret can check it without asking the hub. split_list turns comma-separated
 * text into address lists.
 */
#include "ice.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

namespace json = boost::json;

namespace tarvo::server {

TurnCredential turn_credential(std::string_view secret, std::int64_t expiry, std::string_view who) {
    TurnCredential c;
    c.username = std::to_string(expiry) + ":" + std::string(who);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &mac_size);
    // Base64 takes four characters per started group of three bytes, and EVP_EncodeBlock adds a
    // NUL. The 20 bytes of SHA-1 need 4 * 7 + 1 = 29; the call returns 28, and the resize drops
    // the NUL.
    std::string encoded(4 * ((mac_size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac, static_cast<int>(mac_size));
    encoded.resize(static_cast<std::size_t>(n));
    c.credential = std::move(encoded);
    return c;
}

std::string ice_servers_message(const IceConfig& config, std::int64_t now, std::string_view who) {
    auto urls = [](const std::vector<std::string>& list) {
        json::array a;
        for (const auto& u : list) a.emplace_back(u);
        return a;
    };
    json::array servers;
    if (!config.stun.empty()) servers.emplace_back(json::object{{"urls", urls(config.stun)}});
    // Relay addresses without a secret are left out; with no STUN either, "iceServers" is an empty
    // array.
    if (config.has_relay()) {
        const auto c = turn_credential(config.turn_secret, now + config.turn_ttl.count(), who);
        servers.emplace_back(json::object{{"urls", urls(config.turn)}, {"username", c.username}, {"credential", c.credential}});
    }
    return json::serialize(json::object{{"type", "ice-servers"}, {"payload", json::object{{"iceServers", std::move(servers)}}}});
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // The last item has no comma after it, so the rest becomes empty and ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
    }
    return out;
}

}  // namespace tarvo::server
