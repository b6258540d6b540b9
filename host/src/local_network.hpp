#pragma once
// The local network as the built-in default server. While the page uses the default, this
// installation serves the signaling hub in-process on every IPv4 address, announces it through
// the system's DNS-SD service, browses the other installations' hubs and tells the page which
// hub serves: the oldest announced one that the page did not give up on.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "election.hpp"

namespace tarvo::server {
class ServerThread;
}
namespace tarvo::lan {
class Discovery;
}

namespace tarvo::host {

class LocalNetwork : public QObject {
    Q_OBJECT
public:
    explicit LocalNetwork(QObject* parent = nullptr);
    ~LocalNetwork() override;

    // Starts or stops serving, announcing and browsing.
    void set_enabled(bool on);
    // What the page needs, as JSON: {"on", "available", "url", "hub"}; "hub" names the serving
    // hub for skip().
    QString state_json() const;
    // The page could not reach the hub named `hub`, or it stopped answering: it is left out of
    // the election until it announces another start or instance id.
    void skip(const QString& hub);

signals:
    void changed(const QString& state_json);

private:
    void start();
    void stop();
    void seen(std::vector<lan::Hub> hubs);
    void set_available(bool available);
    void elect();

    std::unique_ptr<server::ServerThread> hub_;
    std::unique_ptr<lan::Discovery> discovery_;
    lan::Hub own_;
    std::vector<lan::Hub> others_;
    std::vector<lan::Record> skipped_;
    std::optional<lan::Hub> serving_;
    bool on_ = false;
    bool available_ = false;
};

}  // namespace tarvo::host
