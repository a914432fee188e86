/*
 * Offers script files from a factory and a user folder in a drop-down menu, and saves new ones
 * into the user folder. register_kind fills the shared SCRIPT_PATHS map, which buttons and
 * save_preset consult at the moment of use, so a kind must be registered before the click or save,
 * not before the button exists. A click scans both folders, merges the trees and fills the menu; a
 * pick runs the kind's reader and hands the payload to the load callback. Reader and writer
 * failures end as a message through the replaceable dialogs() set.
 */
#include "script_presets.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QInputDialog>
#include <QMessageBox>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

#include "preset_list_file.h"

namespace duderev::presets::script {

namespace {

// Deep enough for any real preset folder, short of a runaway walk.
constexpr int kMaxScanDepth = 16;

const QString kForbidden = QStringLiteral("<>:\"/\\|?*");

QString file_error(const QFileDevice& f) { return f.errorString(); }

// The extension of a file name from its last dot; leading dots do not count.
QString extension_of(const QString& name) {
    // "beat.lua" gives ".lua", but ".lua" gives nothing: start is 1 and its only dot is at 0.
    qsizetype start = 0;
    while (start < name.size() && name[start] == u'.') ++start;
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot >= start && start < name.size() ? name.mid(dot) : QString();
}

QString stem_of(const QString& key) {
    const QString ext = extension_of(key);
    return ext.isEmpty() ? key : key.left(key.size() - ext.size());
}

void show_default_warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    // A box without a parent has no window of its own to block, so it is made modal for the whole
    // application.
    if (!parent) box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

std::optional<QString> default_get_text(const QString& title, const QString& label) {
    // ok separates Cancel (no value) from OK on an empty field (an empty string), which
    // save_preset reports as an invalid name.
    bool ok = false;
    const QString text = QInputDialog::getText(nullptr, title, label, QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
}

bool default_ask_yes_no(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
}

// "kind: message" of a failure.
QString describe(const std::exception& e) {
    // PresetIoError keeps its message as a QString, so text is used directly rather than converted
    // back from what().
    if (const auto* io = dynamic_cast<const PresetIoError*>(&e)) return io->kind + ": " + io->text;
    return QStringLiteral("Error: ") + QString::fromUtf8(e.what());
}

// ancestors holds the canonical paths of the folders open on the current walk, not of all folders
// seen. A link back to one of them is cut, while two links to the same outside folder are both
// listed, because each path is removed when its folder is done.
Tree scan_dir(const QString& dir, const QString& extension, QSet<QString>& ancestors, int depth) {
    Tree tree;
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    // The root has depth 0, so folders down to depth 16 are read and one at 17 comes back empty,
    // which leaves it out of its parent's tree. Returning before the insert keeps the caller's
    // entry in ancestors.
    if (canonical.isEmpty() || ancestors.contains(canonical) || depth > kMaxScanDepth) return tree;
    ancestors.insert(canonical);
    QFileInfoList infos =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    // Names equal when lower-cased are ordered by exact spelling, so the menu order does not
    // depend on how the file system lists them.
    std::stable_sort(infos.begin(), infos.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QString la = a.fileName().toLower(), lb = b.fileName().toLower();
        return la != lb ? la < lb : a.fileName() < b.fileName();
    });
    for (const QFileInfo& info : infos) {
        const QString name = info.fileName();
        if (info.isDir()) {
            Tree sub = scan_dir(info.filePath(), extension, ancestors, depth + 1);
            if (!sub.empty()) tree.push_back(TreeEntry{name, true, QString(), std::move(sub)});
        } else if (info.isFile()) {
            // Case is ignored, so "BEAT.LUA" matches ".lua"; an empty extension matches no file,
            // not even one without an extension.
            if (extension_of(name).compare(extension, Qt::CaseInsensitive) == 0 && !extension.isEmpty())
                tree.push_back(TreeEntry{name, false, info.filePath(), {}});
        }
    }
    ancestors.remove(canonical);
    return tree;
}

// The pointer goes into the vector and may dangle once an entry is appended, so merge_into uses it
// only before appending.
TreeEntry* find_key(Tree& tree, const QString& key) {
    for (TreeEntry& e : tree)
        if (e.key == key) return &e;
    return nullptr;
}

void merge_into(Tree& into, const Tree& next) {
    for (const TreeEntry& e : next) {
        TreeEntry* present = find_key(into, e.key);
        if (!present) {
            into.push_back(e);
        } else if (present->folder && e.folder) {
            merge_into(present->children, e.children);
        } else {
            // Reached when two files share a key, or a file and a folder do. A second "beat.lua"
            // gets the key "beat.lua (alt)", a third "beat.lua (alt) (alt)"; the copy keeps its
            // path, so picking it loads its own file.
            QString key = e.key + QStringLiteral(" (alt)");
            while (find_key(into, key)) key += QStringLiteral(" (alt)");
            TreeEntry copy = e;
            copy.key = key;
            into.push_back(std::move(copy));
        }
    }
}

}  // namespace

std::map<QString, KindRecord>& SCRIPT_PATHS() {
    // A function-local static is built on first use, so the map is ready even for a caller that
    // runs during static initialisation.
    static std::map<QString, KindRecord> paths;
    return paths;
}

void register_kind(const QString& kind, const QString& factory, const QString& user, const QString& extension,
                   ReadFn reader, WriteFn writer) {
    SCRIPT_PATHS()[kind] = KindRecord{factory, user, extension, reader ? std::move(reader) : ReadFn(_default_read_text),
                                      writer ? std::move(writer) : WriteFn(_default_write_text)};
}

QVariant _default_read_text(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw PresetIoError(QStringLiteral("OSError"), file_error(f));
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) throw PresetIoError(QStringLiteral("OSError"), file_error(f));
    // ConvertInitialBom keeps a leading byte-order mark in the text as U+FEFF instead of dropping
    // it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    // The conversion runs when the result is assigned to the QString, so hasError() must be asked
    // after this line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw PresetIoError(QStringLiteral("UnicodeDecodeError"), QStringLiteral("the file is not valid UTF-8 text"));
    return text;
}

void _default_write_text(const QString& path, const QVariant& payload) {
    // toString() would quietly turn a number into text, so the type is tested first. An int
    // payload is reported as "got int", an invalid QVariant as "got None".
    if (payload.typeId() != QMetaType::QString)
        throw PresetIoError(QStringLiteral("TypeError"),
                            QStringLiteral("default text writer expects a string; got ") +
                                QString::fromLatin1(payload.isValid() ? payload.typeName() : "None"));
    QString why;
    if (!list_file::write_file_replacing(path, payload.toString().toUtf8(), &why))
        throw PresetIoError(QStringLiteral("OSError"), why);
}

Tree scan_script_tree(const QString& root, const QString& extension) {
    if (root.isEmpty()) return {};
    const QFileInfo info(root);
    if (!info.exists() || !info.isDir()) return {};
    QSet<QString> ancestors;
    return scan_dir(root, extension, ancestors, 0);
}

Tree merge_trees(const std::vector<Tree>& trees) {
    Tree merged;
    // The first tree to bring a key keeps it unchanged, so the order of the trees decides which
    // file gets "(alt)".
    for (const Tree& t : trees) merge_into(merged, t);
    return merged;
}

void _populate_menu_from_tree(QMenu* menu, const Tree& tree, const std::function<void(const QString&)>& on_pick) {
    for (const TreeEntry& e : tree) {
        if (e.folder) {
            QMenu* sub = menu->addMenu(e.key);
            _populate_menu_from_tree(sub, e.children, on_pick);
        } else {
            QAction* action = menu->addAction(stem_of(e.key));
            const QString path = e.path;
            // The lambda copies on_pick and path because it runs long after this function has
            // returned. With menu as the context object, the connection ends when that menu is
            // destroyed.
            QObject::connect(action, &QAction::triggered, menu, [on_pick, path] { on_pick(path); });
        }
    }
}

std::optional<QString> _sanitize_preset_name(const QString& name) {
    const QString clean = name.trimmed();
    if (clean.isEmpty()) return std::nullopt;
    for (const QChar c : clean)
        if (kForbidden.contains(c) || c.unicode() < 0x20) return std::nullopt;
    if (clean.startsWith(u'.')) return std::nullopt;
    // Windows reserves these device names in any letter case, so "con" and "Lpt1" are refused,
    // while "COM0" and "COM10" pass: the length must be 4 and the digit 1 to 9.
    const QString upper = clean.toUpper();
    static const QStringList reserved = {"AUX", "CON", "NUL", "PRN"};
    if (reserved.contains(upper)) return std::nullopt;
    if (upper.size() == 4 && (upper.startsWith("COM") || upper.startsWith("LPT")) && upper[3] >= u'1' &&
        upper[3] <= u'9')
        return std::nullopt;
    // Cut by characters (code points), never inside a surrogate pair.
    const QList<uint> points = clean.toUcs4();
    // A long name is shortened, not refused: of 81 characters the first 80 stay, so the saved name
    // can differ from the typed one.
    if (points.size() > 80) return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 80);
    return clean;
}

Dialogs& dialogs() {
    static Dialogs d{show_default_warning, default_get_text, default_ask_yes_no};
    return d;
}

// The assignment goes into the same static object, so references obtained from dialogs() stay
// valid.
void reset_dialogs() { dialogs() = Dialogs{show_default_warning, default_get_text, default_ask_yes_no}; }

std::optional<QString> save_preset(const QString& kind, const QVariant& payload,
                                   const std::function<void(const QString&)>& on_saved) {
    Dialogs& d = dialogs();
    const auto it = SCRIPT_PATHS().find(kind);
    if (it == SCRIPT_PATHS().end() || it->second.user.isEmpty()) {
        d.warning(nullptr, QStringLiteral("Cannot Save Preset"),
                  QStringLiteral("No user preset folder is configured for this module."));
        return std::nullopt;
    }
    // This is a copy because the default dialogs below run their own event loop, during which the
    // map entry could be replaced.
    const KindRecord record = it->second;
    const std::optional<QString> typed = d.get_text(QStringLiteral("Save Preset"), QStringLiteral("Preset name:"));
    if (!typed) return std::nullopt;
    const std::optional<QString> clean = _sanitize_preset_name(*typed);
    if (!clean) {
        d.warning(nullptr, QStringLiteral("Invalid Name"),
                  QStringLiteral("Preset names cannot be empty, start with '.', or contain any of: ") + kForbidden +
                      QStringLiteral("\n\nPlease try again."));
        return std::nullopt;
    }
    // The folder is made only once a valid name is known, so cancelling or a refused name creates
    // nothing. mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(record.user)) {
        d.warning(nullptr, QStringLiteral("Cannot Save Preset"),
                  QStringLiteral("Could not create the preset folder:\n") + record.user +
                      QStringLiteral("\n\nOSError: the folder could not be created"));
        return std::nullopt;
    }
    const QString target = QDir(record.user).filePath(*clean + record.extension);
    if (QFileInfo::exists(target) &&
        !d.ask_yes_no(QStringLiteral("Overwrite Preset?"),
                      QStringLiteral("A preset named '%1' already exists.\n\nOverwrite it?").arg(*clean)))
        return std::nullopt;
    // A writer may throw any type, so both handlers end in a warning and an empty result. The
    // default writer steps in for a record put into the map without one.
    try {
        (record.write_fn ? record.write_fn : WriteFn(_default_write_text))(target, payload);
    } catch (const std::exception& e) {
        d.warning(nullptr, QStringLiteral("Save Failed"),
                  QStringLiteral("Could not write preset to:\n") + target + QStringLiteral("\n\n") + describe(e));
        return std::nullopt;
    } catch (...) {
        d.warning(nullptr, QStringLiteral("Save Failed"),
                  QStringLiteral("Could not write preset to:\n") + target + QStringLiteral("\n\nError: unknown"));
        return std::nullopt;
    }
    if (on_saved) {
        // The preset is already written, so an exception from the callback does not change the
        // result.
        try {
            on_saved(target);
        } catch (...) {
        }
    }
    return target;
}

// menu_ is a child of the button and is deleted with it.
ScriptPresetButton::ScriptPresetButton(const QString& kind, LoadCallback on_load, const QString& label,
                                       QWidget* parent)
    : QPushButton(label, parent), kind_(kind), on_load_(std::move(on_load)), menu_(new QMenu(this)) {
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, [this] { _on_clicked(); });
}

void ScriptPresetButton::_on_clicked() {
    _rebuild_menu();
    // A button outside a graphics scene falls back to its own bottom-left corner. popup() returns
    // at once, unlike exec(), so a pick arrives later through _on_action_triggered.
    const QPoint at = _compute_popup_global_pos().value_or(mapToGlobal(rect().bottomLeft()));
    menu_->popup(at);
}

void ScriptPresetButton::_rebuild_menu() {
    menu_->clear();
    Tree merged;
    const auto it = SCRIPT_PATHS().find(kind_);
    if (it != SCRIPT_PATHS().end()) {
        const KindRecord& r = it->second;
        // The factory tree goes first, so its files keep their plain keys and a clashing user file
        // takes the "(alt)" key.
        merged = merge_trees({scan_script_tree(r.factory, r.extension), scan_script_tree(r.user, r.extension)});
    }
    if (merged.empty()) {
        // An unregistered kind also ends here with an empty tree; the disabled line gives the
        // popup something to show.
        menu_->addAction(QStringLiteral("(no presets found)"))->setEnabled(false);
        return;
    }
    _populate_menu_from_tree(menu_, merged, [this](const QString& path) { _on_action_triggered(path); });
}

std::optional<QPoint> ScriptPresetButton::_compute_popup_global_pos() const {
    QGraphicsProxyWidget* proxy = nullptr;
    // The search climbs the parents because the proxy belongs to the widget that was put into the
    // scene, and graphicsProxyWidget() is null for widgets nested inside it.
    for (QWidget* w = parentWidget(); w && !proxy; w = w->parentWidget()) proxy = w->graphicsProxyWidget();
    if (!proxy) return std::nullopt;
    const QRectF local = proxy->subWidgetRect(this);
    if (local.isNull()) return std::nullopt;
    // The rectangle goes from proxy to scene coordinates here and, in the last line, through the
    // chosen view to the screen, which takes in that view's scroll and zoom.
    const QRectF in_scene = proxy->mapRectToScene(local);
    QGraphicsScene* scene = proxy->scene();
    if (!scene) return std::nullopt;
    QList<QGraphicsView*> views = scene->views();
    if (views.isEmpty()) return std::nullopt;
    QList<QGraphicsView*> visible;
    for (QGraphicsView* v : views)
        if (v->isVisible()) visible << v;
    if (!visible.isEmpty()) views = visible;
    QGraphicsView* chosen = nullptr;
    // Several views can show one scene at different places, so one must be chosen: the view under
    // the mouse, else one that has focus or sits in the active window, else the first. Hidden
    // views take part only when none is visible.
    const QPoint mouse = QCursor::pos();
    for (QGraphicsView* v : views)
        if (v->viewport()->rect().contains(v->viewport()->mapFromGlobal(mouse))) {
            chosen = v;
            break;
        }
    if (!chosen)
        for (QGraphicsView* v : views)
            if (v->hasFocus() || (v->window() && v->window()->isActiveWindow())) {
                chosen = v;
                break;
            }
    if (!chosen) chosen = views.first();
    return chosen->viewport()->mapToGlobal(chosen->mapFromScene(in_scene.bottomLeft()));
}

void ScriptPresetButton::_on_action_triggered(const QString& path) {
    const auto it = SCRIPT_PATHS().find(kind_);
    // The reader is copied, so replacing the map entry while it runs does not destroy it. Without
    // a registered kind or reader the file is read as text.
    const ReadFn reader = it != SCRIPT_PATHS().end() && it->second.read_fn ? it->second.read_fn : ReadFn(_default_read_text);
    QVariant payload;
    try {
        payload = reader(path);
    } catch (const std::exception& e) {
        dialogs().warning(this, QStringLiteral("Preset Load Failed"),
                          QStringLiteral("Could not read preset:\n") + QFileInfo(path).fileName() +
                              QStringLiteral("\n\n") + describe(e));
        return;
    } catch (...) {
        dialogs().warning(this, QStringLiteral("Preset Load Failed"),
                          QStringLiteral("Could not read preset:\n") + QFileInfo(path).fileName() +
                              QStringLiteral("\n\nError: unknown"));
        return;
    }
    if (!on_load_) return;
    // Qt does not support exceptions passing through its signal and event code, so one thrown by
    // the callback stops here.
    try {
        on_load_(path, payload);
    } catch (...) {
    }
}

}  // namespace duderev::presets::script
