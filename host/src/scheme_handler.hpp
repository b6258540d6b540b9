#pragma once
#include <QWebEngineUrlSchemeHandler>

namespace tarvo::host {

inline constexpr const char* kScheme = "tarvo";
inline constexpr const char* kAppHost = "app";

// Registers the program's scheme; must run before the application object exists.
void register_app_scheme();

// Serves tarvo://app/<path> from the asset table.
class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace tarvo::host
