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
        // The modular tool plugs in here through its factory; until then the
        // shell runs with no tool.
        duderev::MainAppWindow window;
        duderev::install_application_filters(window);
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Sorvanta Duderev cannot start: %s\n", e.what());
        return 1;
    }
}
