#include "startup.hpp"

#include <QWidget>

#include "tarvo/store/paths.hpp"

namespace tarvo::host {

bool started_minimized(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--minimized")) || arguments.contains(QStringLiteral("-m"));
}

void run_startup_hook(QWidget* main_window, const QStringList& arguments) {
    // Failures to create the folders are ignored here: the file commands report them.
    const auto root = store::sync_root();
    store::ensure_folder(root / store::kSharedGroupName);

    if (!started_minimized(arguments) && main_window != nullptr) main_window->show();
}

}  // namespace tarvo::host
