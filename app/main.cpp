/*
 * Creates the application before the window, so that the window is destroyed first, and then runs
 * the event loop; a std::exception from the window's set-up is printed and gives exit status 1.
 */
#include <cstdio>
#include <exception>

#include "app/application.h"
#include "app/input_filters.h"
#include "app/main_window.h"
#include "app/shell_entry.h"

int main(int argc, char** argv) {
    duderev::DuderevApplication app(argc, argv);
    duderev::install_tooltip_delay_style();
    try {
        duderev::MainAppWindow window(duderev::modular_tool_factory());
        duderev::install_application_filters(window);
        window.show();
        duderev::open_patch_from_arguments(window, app.arguments());
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Sorvanta Duderev cannot start: %s\n", e.what());
        return 1;
    }
}
