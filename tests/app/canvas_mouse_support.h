// Mouse gestures on the canvas of a real window, delivered as the window
// system delivers them (through the top-level window, so a right button
// press also brings its context-menu event): right-click, choosing through
// nested menus, and dragging a wire from port to port.
#pragma once

#include <QAction>
#include <QApplication>
#include <QGraphicsScene>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::test {

// The window-system window that holds `widget`, and `at` (widget pixels) in it.
inline QWindow* window_of(QWidget* widget) { return widget->window()->windowHandle(); }
inline QPoint in_window(QWidget* widget, const QPoint& at) { return widget->mapTo(widget->window(), at); }

// A right-click on the canvas at a viewport point; the canvas menu it opened, or null.
inline QMenu* right_click_canvas(canvas::DuderevCanvas* view, const QPoint& at) {
    QWidget* vp = view->viewport();
    // As a user waits for the start-up animation to leave the canvas.
    if (!wait_until([&] { return vp->window()->childAt(in_window(vp, at)) == vp; }, 15000)) {
        QWidget* cover = vp->window()->childAt(in_window(vp, at));
        ADD_FAILURE() << "the canvas is covered at that point by "
                      << (cover ? cover->metaObject()->className() : "nothing");
        return nullptr;
    }
    QTest::mouseClick(window_of(vp), Qt::RightButton, Qt::NoModifier, in_window(vp, at));
    wait_until([&] { return view->context_menu() && view->context_menu()->isVisible(); }, 2000);
    return view->context_menu() && view->context_menu()->isVisible() ? view->context_menu() : nullptr;
}

// The visible texts of a menu's entries ("---" for a separator).
inline QStringList menu_texts(QMenu* menu) {
    QStringList out;
    if (!menu) return out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

// Points at and clicks, one level after the other, the entries named by
// `path` from `menu` on: submenus open under the pointer, the last entry is
// chosen. False (with a test failure) when an entry is missing.
inline bool choose_in_menu(QMenu* menu, const QStringList& path) {
    for (int i = 0; i < path.size(); ++i) {
        if (!menu || !menu->isVisible()) {
            ADD_FAILURE() << "no open menu for '" << path[i].toStdString() << "'";
            return false;
        }
        QAction* entry = nullptr;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->text() == path[i]) entry = a;
        if (!entry) {
            ADD_FAILURE() << "no entry '" << path[i].toStdString() << "' in "
                          << menu_texts(menu).join(" | ").toStdString();
            return false;
        }
        const QPoint at = menu->actionGeometry(entry).center();
        // Read before the click: a chosen entry closes (and deletes) the menu.
        QPointer<QMenu> sub = entry->menu();
        QTest::mouseMove(menu->windowHandle(), at);
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        if (sub) {
            if (!wait_until([&] { return sub->isVisible(); }, 2000)) {
                ADD_FAILURE() << "'" << path[i].toStdString() << "' did not open";
                return false;
            }
            menu = sub;
        }
    }
    process_events();
    return true;
}

// Where a module placed at scene point `p` lands with the grid `grid` (0: off).
inline QPointF on_grid(const QPointF& p, int grid) {
    if (grid <= 0) return p;
    return QPointF(grid * std::nearbyint(p.x() / grid), grid * std::nearbyint(p.y() / grid));
}

// Places a module as a user does: right-click at a viewport point, then the
// catalogue path under "Add Module". The new module, or null.
inline nodes::ModuleNode* place_with_menu(canvas::DuderevCanvas* view, const QPoint& at,
                                          const QStringList& catalogue_path) {
    const int before = nodes::ModuleNode::node_counter();
    QMenu* menu = right_click_canvas(view, at);
    if (!menu) {
        ADD_FAILURE() << "the right-click opened no menu";
        return nullptr;
    }
    if (!choose_in_menu(menu, QStringList{QStringLiteral("Add Module")} + catalogue_path)) return nullptr;
    if (nodes::ModuleNode::node_counter() == before) return nullptr;
    for (QGraphicsItem* item : view->current_scene()->items()) {
        auto* node = dynamic_cast<nodes::ModuleNode*>(item);
        if (node && node->node_id == nodes::ModuleNode::node_counter()) return node;
    }
    return nullptr;
}

// Drags a wire from one port onto another with the left button.
inline void drag_wire(canvas::DuderevCanvas* view, nodes::PortItem* from, nodes::PortItem* to) {
    QWidget* vp = view->viewport();
    const QPoint a = in_window(vp, view->mapFromScene(from->scenePos()));
    const QPoint b = in_window(vp, view->mapFromScene(to->scenePos()));
    QTest::mousePress(window_of(vp), Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(window_of(vp), (a + b) / 2);
    QTest::mouseMove(window_of(vp), b);
    QTest::mouseRelease(window_of(vp), Qt::LeftButton, Qt::NoModifier, b);
    process_events();
}

// Whether the shown face of a module lies wholly inside the canvas's viewport.
inline bool fully_on_screen(canvas::DuderevCanvas* view, nodes::ModuleNode* node) {
    const QRectF shown = view->mapToScene(view->viewport()->rect()).boundingRect();
    return shown.contains(node->visible_face_scene_rect());
}

}  // namespace duderev::test
