// Finds a menu entry by its text, for tests and benchmarks that drive the
// program's menus as a user would.
#pragma once

#include <QAction>
#include <QMenu>
#include <QString>

namespace duderev::test {

// The first menu action, at any depth, whose text begins with `prefix`.
inline QAction* menu_action(QMenu* menu, const QString& prefix) {
    for (QAction* action : menu->actions()) {
        if (QMenu* sub = action->menu()) {
            if (QAction* found = menu_action(sub, prefix)) return found;
        } else if (action->text().startsWith(prefix)) {
            return action;
        }
    }
    return nullptr;
}

}  // namespace duderev::test
