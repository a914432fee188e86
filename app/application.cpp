/*
 * Sends whatever an event handler throws to the installed handler, or prints a trace to stderr
 * when none is set.
 */
#include "app/application.h"

#include <cstdio>

#include "tools/tool_context.h"

namespace duderev {

DuderevApplication::DuderevApplication(int& argc, char** argv) : QApplication(argc, argv) {}

DuderevApplication::UnhandledExceptionHandler DuderevApplication::set_unhandled_exception_handler(
    UnhandledExceptionHandler handler) {
    // After the swap the parameter holds the former handler, which the caller can keep and install
    // again.
    std::swap(handler_, handler);
    return handler;
}

DuderevApplication* DuderevApplication::instance() {
    return qobject_cast<DuderevApplication*>(QCoreApplication::instance());
}

bool DuderevApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (handler_) {
            // A throw from the handler itself is dropped, so it cannot travel on into Qt's event
            // loop.
            try {
                handler_(error);
            } catch (...) {
            }
        } else {
            std::fprintf(stderr, "Unhandled exception: %s\n", qPrintable(exception_trace(error)));
        }
    }
    return false;
}

}  // namespace duderev
