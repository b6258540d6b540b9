/*
 * Collects the settings at start, from environment variables or defaults, and gives them out in
 * two forms: page_json() for the page and installer_key_list() for the dispatcher. A malformed
 * server list or byte count is logged and replaced, so it does not stop the program.
 */
#include "runtime_settings.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include "build_settings.hpp"

namespace tarvo::host {
namespace {

// A variable set to an empty string still counts as set and hides the fallback.
QString env_or(const char* name, const char* fallback) {
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : QString::fromUtf8(fallback);
}

}  // namespace

RuntimeSettings RuntimeSettings::from_environment() {
    RuntimeSettings s;
    s.default_server_url = env_or("TARVO_DEFAULT_SERVER_URL", build::kDefaultServerUrl);
    s.update_base_url = env_or("TARVO_UPDATE_BASE_URL", build::kUpdateBaseUrl);

    // The built-in list passes through the same check as one from the environment; page_json()
    // later parses the stored text as an array.
    const QByteArray ice = env_or("TARVO_ICE_SERVERS", build::kIceServers).toUtf8();
    const QJsonDocument doc = QJsonDocument::fromJson(ice);
    if (doc.isArray()) {
        s.ice_servers_json = ice;
    } else {
        qWarning("TARVO_ICE_SERVERS is not a JSON array; using no ICE servers");
        s.ice_servers_json = "[]";
    }
    // "k1, k2," gives the two keys k1 and k2.
    for (const QString& key : env_or("TARVO_INSTALLER_KEYS", build::kInstallerKeys).split(',', Qt::SkipEmptyParts)) {
        s.installer_keys << key.trimmed();
    }
    if (qEnvironmentVariableIsSet("TARVO_DIRECT_MIN_BYTES")) {
        bool ok = false;
        const qint64 bytes = qEnvironmentVariable("TARVO_DIRECT_MIN_BYTES").toLongLong(&ok);
        // Zero is accepted; "-5", "1MB" or a number beyond 64 bits keeps the default of 1048576.
        if (ok && bytes >= 0) s.direct_min_bytes = bytes;
        else qWarning("TARVO_DIRECT_MIN_BYTES is not a byte count; keeping %lld", static_cast<long long>(s.direct_min_bytes));
    }
    // Only tests and benchmarks set it; an ordinary run never exposes the page's tools.
    s.debug_hook = qEnvironmentVariable("TARVO_DEBUG_HOOK") == QLatin1String("1");
    return s;
}

std::vector<std::string> RuntimeSettings::installer_key_list() const {
    std::vector<std::string> out;
    for (const QString& key : installer_keys) out.push_back(key.toStdString());
    return out;
}

QByteArray RuntimeSettings::page_json() const {
    QJsonObject o;
    o["defaultServerUrl"] = default_server_url;
    o["updateBaseUrl"] = update_base_url;
    o["iceServers"] = QJsonDocument::fromJson(ice_servers_json).array();
    o["version"] = QString::fromUtf8(kVersion);
    o["debugHook"] = debug_hook;
    // A double holds whole byte counts exactly up to 2^53.
    o["directMinBytes"] = static_cast<double>(direct_min_bytes);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace tarvo::host
