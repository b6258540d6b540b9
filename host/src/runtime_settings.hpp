#pragma once
// Values fixed at build time that the environment may replace at start (loopback servers in
// tests, public ones in a release).
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace tarvo::host {

inline constexpr const char* kProductName = "Tarvo Sync";
inline constexpr const char* kVersion = "1.3.0";
inline constexpr const char* kApplicationId = "app.tarvo.tarvo-sync";

struct RuntimeSettings {
    QString default_server_url;
    QString update_base_url;
    QByteArray ice_servers_json;   // a JSON array of RTCIceServer objects
    QStringList installer_keys;    // base64 Ed25519 public keys
    bool debug_hook = false;       // the page publishes its tools for tests and benchmarks
    // Files smaller than this take the data channel: the direct link's set-up costs more than
    // their bytes (many small files would crawl).
    qint64 direct_min_bytes = 1024 * 1024;

    static RuntimeSettings from_environment();
    std::vector<std::string> installer_key_list() const;
    // The part the page needs, as one JSON object.
    QByteArray page_json() const;
};

}  // namespace tarvo::host
