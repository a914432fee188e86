// The application object. Exceptions that escape an event handler stop at
// its event dispatch and go to the installed handler; the program keeps running.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>

namespace duderev {

class DuderevApplication : public QApplication {
    Q_OBJECT
public:
    using UnhandledExceptionHandler = std::function<void(std::exception_ptr)>;

    DuderevApplication(int& argc, char** argv);

    // Installs `handler` and returns the one installed before (empty for the default).
    UnhandledExceptionHandler set_unhandled_exception_handler(UnhandledExceptionHandler handler);

    // The running application object when it is a DuderevApplication.
    static DuderevApplication* instance();

    bool notify(QObject* receiver, QEvent* event) override;

private:
    UnhandledExceptionHandler handler_;
};

}  // namespace duderev
