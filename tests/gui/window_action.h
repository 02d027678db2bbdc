// The window's actions as tests reach them: by the object name each one is given, as an
// operator's script or an accessibility tool would find them.
#pragma once

#include <QAction>
#include <QWidget>
#include <stdexcept>
#include <string>

namespace tollbeck::gui {

// The action named `name` among the window's children. A missing one ends the test with its
// name rather than with a null pointer.
inline QAction* window_action(const QWidget& window, const char* name) {
    auto* found = window.findChild<QAction*>(QString::fromLatin1(name));
    if (found == nullptr) throw std::logic_error(std::string("the window has no action ") + name);
    return found;
}

}  // namespace tollbeck::gui
