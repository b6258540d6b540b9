#pragma once
// How the program sets up the web engine and its window: shared with the benchmark's floor
// (bench/idle/web_floor.cpp), so that the floor measures the same engine with the same settings.
class QWebEngineProfile;
class QWidget;

namespace tarvo::host {

// Before QApplication: the engine's command line and the process-wide attributes.
void set_browser_arguments();
// The profile's storage and cache under the application identifier in the user's folders.
void place_profile(QWebEngineProfile& profile);
// The window's frame, transparency and size (its page's background is transparent too).
void shape_window(QWidget& window);

}  // namespace tarvo::host
