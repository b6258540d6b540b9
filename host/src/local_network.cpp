/*
 * Runs a hub in this process next to the discovery of other hubs, and keeps one elected hub as the
 * state told to the page. Switching on starts the hub first, because discovery announces the port
 * it got. An incoming list of hubs, an accepted skip and a switch on or off all end in elect(),
 * which emits changed only when its choice differs.
 */
#include "local_network.hpp"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <algorithm>
#include <exception>

#include "discovery.hpp"
#include "server_thread.hpp"

namespace tarvo::host {
namespace {

// Joins start time and instance id, as in 1700000000000/ab12. The page hands this text back to
// skip(), which compares it with the serving hub's key.
QString key_of(const lan::Record& r) {
    return QString::number(r.started_ms) + '/' + QString::fromStdString(r.instance);
}

}  // namespace

LocalNetwork::LocalNetwork(QObject* parent) : QObject(parent) {}

LocalNetwork::~LocalNetwork() { stop(); }

void LocalNetwork::set_enabled(bool on) {
    if (on == on_) return;
    on_ = on;
    if (on) start();
    else stop();
    // Needed after stop() too: with hub_ gone no hub is chosen, so serving_ is emptied and the
    // page hears of it.
    elect();
}

void LocalNetwork::start() {
    // Every address, a free port, the server's own limits; identifier tokens held in memory.
    server::Options options;
    options.address = "0.0.0.0";
    options.port = 0;
    try {
        hub_ = std::make_unique<server::ServerThread>(options);
    } catch (const std::exception& e) {
        qWarning("local network: cannot serve the hub: %s", e.what());
        return;
    }
    // Built only now because port 0 lets the system choose, and port() tells which one it took.
    own_ = lan::Hub{{QDateTime::currentMSecsSinceEpoch(), lan::new_instance_id()}, "127.0.0.1", hub_->port()};
    // Events come on the discovery's thread: they are handed to this object's.
    lan::Discovery::Events events{
        [this](std::vector<lan::Hub> hubs) {
            QMetaObject::invokeMethod(this, [this, hubs = std::move(hubs)]() mutable { seen(std::move(hubs)); },
                                      Qt::QueuedConnection);
        },
        [this](bool available) {
            QMetaObject::invokeMethod(this, [this, available] { set_available(available); }, Qt::QueuedConnection);
        }};
    // A failure here leaves discovery_ null but the hub running, so this installation elects its
    // own hub.
    try {
        discovery_ = lan::Discovery::start(own_.record, own_.port, std::move(events));
    } catch (const std::exception& e) {
        qWarning("local network: cannot announce or browse: %s", e.what());
    }
}

// Leaves serving_ as it is: elect() compares against the old hub to notice the change.
void LocalNetwork::stop() {
    discovery_.reset();
    hub_.reset();
    others_.clear();
    skipped_.clear();
    available_ = false;
}

void LocalNetwork::seen(std::vector<lan::Hub> hubs) {
    // An event queued before stop() can arrive after it and must not refill others_.
    if (!discovery_) return;
    // This installation reaches its own hub on loopback, whatever the daemon resolved it to.
    std::erase_if(hubs, [this](const lan::Hub& h) { return h.record == own_.record; });
    others_ = std::move(hubs);
    elect();
}

void LocalNetwork::set_available(bool available) {
    if (!discovery_ || available == available_) return;
    available_ = available;
    emit changed(state_json());
}

void LocalNetwork::skip(const QString& hub) {
    // A key that no longer names the serving hub is ignored, so a late report cannot strike out
    // its successor.
    if (!serving_ || hub != key_of(serving_->record)) return;
    skipped_.push_back(serving_->record);
    elect();
}

void LocalNetwork::elect() {
    std::optional<lan::Hub> next;
    if (hub_) {
        std::vector<lan::Hub> hubs = others_;
        hubs.push_back(own_);
        next = lan::elect(hubs, skipped_);
        if (!next) {
            // Every hub was given up on: start over rather than serve nobody.
            skipped_.clear();
            // With only the own hub known, skipping it empties the list and elects it again; next
            // then equals serving_ and no signal goes out.
            next = lan::elect(hubs, skipped_);
        }
    }
    if (next == serving_) return;
    serving_ = next;
    if (serving_) qInfo("local network: the hub at %s serves", lan::url_of(*serving_).c_str());
    emit changed(state_json());
}

QString LocalNetwork::state_json() const {
    QJsonObject o;
    o["on"] = on_;
    o["available"] = available_;
    o["url"] = serving_ ? QString::fromStdString(lan::url_of(*serving_)) : QString();
    o["hub"] = serving_ ? key_of(serving_->record) : QString();
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace tarvo::host
