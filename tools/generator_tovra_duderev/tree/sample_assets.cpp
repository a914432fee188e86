// The Browser's Sample Assets page: one row per sample parameter of the open
// patch (capsule contents included), missing files, the row pickers,
// "Locate Missing Samples..." and "Collect Selected...".
#include "tools/generator_tovra_duderev/tree/sample_assets.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "settings/icons.h"
#include "settings/theme.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/helpers/sample_paths.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/library_index.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"
#include "tools/tool_context.h"

namespace duderev::tree {

namespace nc = node_constants;
namespace fs = std::filesystem;
using nodes::ModuleNode;

namespace {

// Column 0 of the sample table keeps the index of its _sample_rows entry under this role. The
// context menu and the collect step find their row through it.
constexpr int kRowRole = Qt::UserRole;

// generic_string gives forward slashes, the form in which this page joins and compares paths.
QString to_q(const fs::path& p) { return QString::fromStdString(p.generic_string()); }
fs::path to_fs(const QString& p) { return fs::path(p.toStdString()); }

bool is_wav(const QString& name) { return name.toLower().endsWith(QStringLiteral(".wav")); }

// Accepts both kinds of slash, so a path saved as Kits\808\kick.wav still gives kick.wav. A path
// that ends in a slash gives an empty name.
QString last_component(const QString& stored) {
    QString s = stored;
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return s.section(QLatin1Char('/'), -1);
}

// canonicalFilePath is empty for a path that does not exist, so the absolute path stands in for
// it. For existing files, two paths that reach the same file through links give the same text, and
// the collect step relies on that.
QString real_or_self(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
}

QString menu_style() {
    return QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
                          "QMenu::item:selected { background-color: %4; }"
                          "QMenu::item:disabled { color: %5; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_AUDIO"), nc::text("COLOR_TEXT_DIM"));
}

// Sorted names of one folder level: (subfolders, files), natural order,
// equal keys in listing order. False when the folder cannot be listed.
bool list_level(const fs::path& folder, std::vector<fs::path>& dirs, std::vector<fs::path>& files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        // Type tests use their own error code, so one unreadable entry is passed over without
        // ending the listing. Both tests follow links, so a linked folder counts as a folder.
        std::error_code e2;
        if (it->is_directory(e2))
            dirs.push_back(it->path());
        else if (it->is_regular_file(e2) && is_wav(QString::fromStdString(it->path().filename().string())))
            files.push_back(it->path());
    }
    // Compares bare names without their folder, which is enough because the entries of one level
    // share the same parent.
    const auto by_name = [](const fs::path& a, const fs::path& b) {
        return LibraryIndex::natural_less(QString::fromStdString(a.filename().string()),
                                          QString::fromStdString(b.filename().string()));
    };
    std::stable_sort(dirs.begin(), dirs.end(), by_name);
    std::stable_sort(files.begin(), files.end(), by_name);
    return true;
}

// Appends the WAV files under folder as paths relative to top, going through subfolders before the
// folder's own files. With a/1.wav and z.wav under top the result is a/1.wav, z.wav. Folders that
// cannot be resolved or listed add nothing.
void flatten(const fs::path& top, const fs::path& folder, QStringList& out, std::set<std::string>& seen) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec || !seen.insert(canonical.string()).second) return;  // a link back up is walked once
    std::vector<fs::path> dirs, files;
    // Lists the path as it was reached, not the canonical one. Paths below then still begin with
    // top, so lexically_relative gives a plain path even inside a linked folder.
    if (!list_level(folder, dirs, files)) return;
    for (const fs::path& d : dirs) flatten(top, d, out, seen);
    for (const fs::path& f : files) out << to_q(f.lexically_relative(top));
}

}  // namespace

// Copies the contents first, then the permission bits, then the access and modification times. The
// times must come after the contents, since writing the file would change them again. Failure at
// any step throws, which _collect_samples catches when this runs as its copy step.
void _copy_sample_file(const QString& source, const QString& destination) {
    const fs::path src = to_fs(source), dst = to_fs(destination);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));
    // 07777 keeps the permission bits along with the set-user, set-group and sticky bits, and
    // drops the file type that st_mode also carries.
    fs::permissions(dst, fs::perms(st.st_mode & 07777), fs::perm_options::replace);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw std::runtime_error(std::strerror(errno));
}

// ---------------------------------------------------------------- page

QWidget* BindingTreeWindow::_build_samples_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* top = new QHBoxLayout();
    top->addWidget(_tab_title_label(QStringLiteral("Sample Assets")));
    locate_btn = new QPushButton(QStringLiteral("Locate Missing Samples..."), page);
    // Hidden until _samples_end_refresh finds at least one missing sample.
    locate_btn->setVisible(false);
    top->addWidget(locate_btn);
    top->addSpacing(15);
    collect_btn = new QPushButton(QStringLiteral("Collect Selected..."), page);
    collect_btn->setToolTip(
        QStringLiteral("Copy selected samples to a target folder and automatically update module references."));
    top->addWidget(collect_btn);
    collect_folder_chk = new QCheckBox(QStringLiteral("Collect Folder"), page);
    collect_folder_chk->setToolTip(
        QStringLiteral("If checked, copies the sampler's entire folder into the destination. Nested sample folders "
                       "keep their structure."));
    top->addWidget(collect_folder_chk);
    rename_collisions_chk = new QCheckBox(QStringLiteral("Rename Collisions"), page);
    rename_collisions_chk->setToolTip(
        QStringLiteral("If unchecked, copying will abort entirely if a file with the same name exists."));
    top->addWidget(rename_collisions_chk);
    top->addStretch();
    layout->addLayout(top);
    connect(locate_btn, &QPushButton::clicked, this, [this] { _locate_missing_samples(); });
    connect(collect_btn, &QPushButton::clicked, this, [this] { _collect_samples(); });

    sample_table = new QTableWidget(0, 4, page);
    sample_table->setHorizontalHeaderLabels(
        {QStringLiteral("Node Name"), QStringLiteral("Node ID"), QStringLiteral("Sample Path"), QStringLiteral("Action")});
    sample_table->setColumnWidth(0, 150);
    sample_table->setColumnWidth(1, 60);
    sample_table->setColumnWidth(3, 220);
    // The path column takes whatever width the fixed columns leave.
    sample_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    // Cells are read-only. Samples change through the row widget in the last column or the context
    // menu.
    sample_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sample_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    sample_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    sample_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sample_table, &QTableWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _on_sample_context_menu(pos); });
    layout->addWidget(sample_table, 1);
    return page;
}

// Empty while the patch has no file yet. The callers here then leave paths as they are and do not
// make them relative.
QString BindingTreeWindow::_patch_folder() const {
    if (!main_app || main_app->_current_file_path.isEmpty()) return {};
    return QFileInfo(main_app->_current_file_path).absolutePath();
}

QString BindingTreeWindow::_resolve_absolute_path(const QString& stored) const {
    return helpers::resolve_sample_path(stored, _patch_folder());
}

QString BindingTreeWindow::_recover_portable_sample_path(const QString& stored) const {
    return helpers::recover_portable_sample_path(stored, _patch_folder());
}

// Must run before the first _add_sample_rows of a refresh. _warned_missing is kept on purpose,
// since it remembers which missing files have already been logged.
void BindingTreeWindow::_samples_begin_refresh() {
    if (sample_table) sample_table->setRowCount(0);
    _sample_rows.clear();
    _missing_samples.clear();
    _current_missing.clear();
}

// Drops warnings for samples that are no longer missing. A file that disappears is logged once,
// stays quiet over later refreshes, and is logged again if it comes back and then disappears a
// second time.
void BindingTreeWindow::_samples_end_refresh() {
    std::set<SampleKey> still;
    for (const SampleKey& key : _warned_missing)
        if (_current_missing.count(key)) still.insert(key);
    _warned_missing = std::move(still);
    if (locate_btn) locate_btn->setVisible(!_missing_samples.empty());
}

void BindingTreeWindow::_add_sample_rows(ModuleNode* module) {
    // A capsule has no sample rows of its own. The modules inside it arrive through the recursion
    // in _populate_scene.
    if (!sample_table || !module || module->is_capsule) return;
    for (size_t i = 0; i < module->params.size(); ++i) {
        if (module->params[i].widget != catalogue::WidgetKind::File) continue;
        // knobs runs parallel to params, so the same index gives the control for this parameter. A
        // parameter without a file picker gets no row.
        auto* picker = int(i) < module->knobs.size() ? dynamic_cast<faces::NodeFilePicker*>(module->knobs[int(i)])
                                                     : nullptr;
        if (!picker) continue;
        const QString stored = picker->value;
        const int row = sample_table->rowCount();
        sample_table->insertRow(row);
        auto* name_item = new QTableWidgetItem(module->name);
        // Read before the push_back below, so the current size is the index the new entry will
        // get.
        name_item->setData(kRowRole, int(_sample_rows.size()));
        auto* id_item = new QTableWidgetItem(QString::number(module->node_id));
        id_item->setTextAlignment(Qt::AlignCenter);
        auto* path_item = new QTableWidgetItem();
        _sample_rows.push_back({module, int(i), stored});
        if (stored.isEmpty()) {
            path_item->setText(QStringLiteral("<None Loaded>"));
        } else {
            const QString resolved = _resolve_absolute_path(stored);
            QString display = stored;
            if (QFileInfo(stored).isRelative()) {
                const QStringList parts = QString(stored).replace(QLatin1Char('\\'), QLatin1Char('/'))
                                              .split(QLatin1Char('/'), Qt::SkipEmptyParts);
                // The first folder of a relative path is left out of the display, so
                // samples/drums/kick.wav shows as drums/kick.wav. A bare kick.wav has nothing to
                // drop and shows in full. The tooltip still gives the resolved path.
                display = parts.size() > 1 ? parts.mid(1).join(QLatin1Char('/')) : last_component(stored);
            }
            path_item->setToolTip(resolved);
            if (!QFileInfo::exists(resolved)) {
                const QString file_name = last_component(stored);
                display = QStringLiteral("MISSING: %1").arg(file_name);
                const QColor error = nc::color("COLOR_ERROR");
                for (QTableWidgetItem* item : {name_item, id_item, path_item}) item->setForeground(error);
                _missing_samples.push_back({module, int(i), file_name, stored});
                // The stored path is part of the key, so pointing the same parameter at another
                // missing file counts as a new case and is logged.
                const SampleKey key{module->node_id, int(i), stored};
                _current_missing.insert(key);
                // insert reports whether the key was new, so the message appears on the first
                // refresh that finds the file missing and not on each one after it.
                if (_warned_missing.insert(key).second)
                    _log(QStringLiteral("Missing sample detected in %1 (ID: %2): %3")
                             .arg(module->name)
                             .arg(module->node_id)
                             .arg(stored),
                         QStringLiteral("WARN"));
            }
            path_item->setText(display);
        }
        sample_table->setItem(row, 0, name_item);
        sample_table->setItem(row, 1, id_item);
        sample_table->setItem(row, 2, path_item);
        sample_table->setCellWidget(row, 3, new TableSampleWidget(module, int(i), stored, this));
    }
}

// Applies a sample to the module's picker. Leaving new_root out keeps the picker's sample root,
// while passing an empty string clears it. A null module, an index out of range or a control that
// is not a file picker makes the call do nothing.
void BindingTreeWindow::_update_sample(ModuleNode* module, int param_index, const QString& new_path,
                                       const std::optional<QString>& new_root) {
    if (!module || param_index < 0 || param_index >= module->knobs.size()) return;
    auto* picker = dynamic_cast<faces::NodeFilePicker*>(module->knobs[param_index]);
    if (!picker) return;
    // The root is replaced before the path, so anything that reacts to the new path already finds
    // the root that goes with it.
    if (new_root) picker->sample_root = *new_root;
    picker->update_value_external(new_path);
    emit picker->fileSelected(param_index, new_path);
}

// ---------------------------------------------------------------- context menu

QMenu* BindingTreeWindow::_sample_menu(const QPoint& pos) {
    QTableWidgetItem* item = sample_table->itemAt(pos);
    if (!item) return nullptr;
    QTableWidgetItem* first = sample_table->item(item->row(), 0);
    const int r = first ? first->data(kRowRole).toInt() : -1;
    if (r < 0 || r >= int(_sample_rows.size()) || _sample_rows[size_t(r)].stored_path.isEmpty()) return nullptr;
    // A copy, because a refresh while the menu is open clears _sample_rows. The actions keep their
    // own path, module and index for the same reason.
    const SampleRow row = _sample_rows[size_t(r)];
    const QString resolved = _resolve_absolute_path(row.stored_path);
    auto* menu = new QMenu(this);
    // popup() returns at once and nobody waits for the menu, so it has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());
    QAction* reveal = menu->addAction(QStringLiteral("Reveal in file system"));
    reveal->setEnabled(QFileInfo::exists(resolved));
    connect(reveal, &QAction::triggered, this, [this, resolved] { _reveal_in_explorer(resolved); });
    QPointer<ModuleNode> module = row.module;
    const int index = row.param_index;
    connect(menu->addAction(QStringLiteral("Clear sample")), &QAction::triggered, this, [this, module, index] {
        if (!module) return;
        // The second empty string is a given root, not a missing one, so clearing the sample also
        // takes the picker out of sample folder mode.
        _update_sample(module, index, QString(), QString());
        refresh_tree();
    });
    return menu;
}

void BindingTreeWindow::_on_sample_context_menu(const QPoint& pos) {
    // The position of the request is relative to the viewport, not the table, so the viewport has
    // to map it. Using the table would shift the menu by the size of the headers.
    if (QMenu* menu = _sample_menu(pos)) menu->popup(sample_table->viewport()->mapToGlobal(pos));
}

void BindingTreeWindow::_reveal_in_explorer(const QString& path) {
    // The folder goes to the launcher as one argument, never through a shell.
    const QString folder = QFileInfo(path).absolutePath();
    const auto& start = BrowserHooks::instance().start_program;
    // A start hook that is not set counts as a failed start and is logged the same way.
    if (start && start(QStringLiteral("xdg-open"), {folder}))
        _log(QStringLiteral("Revealed file in OS explorer: %1").arg(path), QStringLiteral("INFO"));
    else
        _log(QStringLiteral("Failed to reveal file: could not start xdg-open for %1").arg(folder),
             QStringLiteral("ERROR"));
}

// ---------------------------------------------------------------- locate

void BindingTreeWindow::_locate_missing_samples() {
    // 1. The list is copied: every applied sample refreshes the Browser.
    const std::vector<MissingSample> missing = _missing_samples;
    if (missing.empty()) return;
    // 2.
    const QString folder = BrowserHooks::instance().choose_folder(
        window(), QStringLiteral("Select Folder to Search for Missing Samples"), QString());
    // Cancelling the dialog gives an empty folder and ends the search without a message.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
    // 3.
    _log(QStringLiteral("Scanning %1 for missing samples...").arg(folder), QStringLiteral("INFO"));
    // 4. Every ".wav" file in any letter case, first path per name.
    std::map<QString, QString> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(to_fs(folder), fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        const QString name = QString::fromStdString(it->path().filename().string());
        // emplace keeps the first path found for a name, so later files with the same name in
        // other folders are ignored. The name is the key exactly as written, so Kick.wav and
        // kick.wav are separate entries.
        if (is_wav(name)) found.emplace(name, to_q(it->path()));
    }
    // An error while scanning discards what was found so far. No sample is changed unless the
    // whole folder was read.
    if (ec) {
        _log(QStringLiteral("Error scanning folder: %1").arg(QString::fromStdString(ec.message())),
             QStringLiteral("ERROR"));
        return;
    }
    // 5.
    int count = 0;
    for (const MissingSample& entry : missing) {
        // Matches by file name alone, whatever folder the sample used to be in. Two rows that miss
        // the same file both take the one hit, and each counts as recovered.
        const auto hit = found.find(entry.file_name);
        if (hit == found.end() || !entry.module) continue;
        _update_sample(entry.module, entry.param_index, hit->second);
        ++count;
        _log(QStringLiteral("Recovered: %1 -> %2").arg(entry.file_name, hit->second), QStringLiteral("INFO"));
    }
    // 6.
    _log(QStringLiteral("Batch Locate Complete. Recovered %1 of %2 missing files.").arg(count).arg(missing.size()),
         QStringLiteral("INFO"));
    // Rebuilds both pages, so recovered rows lose their missing mark and the button disappears
    // once nothing is missing.
    refresh_tree();
}

// ---------------------------------------------------------------- collect

void BindingTreeWindow::_collect_samples() {
    // 1.
    std::set<int> rows;
    // A set gives each selected row once and in table order, whatever order the user clicked them
    // in. That order also decides which file keeps its name when two collide.
    for (const QModelIndex& index : sample_table->selectionModel()->selectedRows()) rows.insert(index.row());
    if (rows.empty()) return;
    std::vector<SampleRow> selected;
    for (int row : rows) {
        QTableWidgetItem* first = sample_table->item(row, 0);
        const int r = first ? first->data(kRowRole).toInt() : -1;
        // The entries are copied before the folder dialog opens, so the collect works on what was
        // selected even if the table is rebuilt later.
        if (r >= 0 && r < int(_sample_rows.size())) selected.push_back(_sample_rows[size_t(r)]);
    }
    // 2.
    const QString destination = BrowserHooks::instance().choose_folder(
        window(), QStringLiteral("Select Destination Folder to Collect Samples"), QString());
    if (destination.isEmpty()) return;
    const bool collect_folder = collect_folder_chk->isChecked();
    const bool rename = rename_collisions_chk->isChecked();
    const QDir dest_dir(destination);

    // 3. Plan.
    struct Repoint {
        QPointer<ModuleNode> module;
        int param_index;
        QString destination;
        QString old_root;
    };
    std::vector<std::pair<QString, QString>> queue;
    // Names taken by files that are planned but not on disk yet. Checking the disk alone would let
    // two queued files claim the same destination.
    std::set<QString> queued;                 // destination paths
    std::map<QString, QString> queued_source;  // canonical source -> its destination
    std::vector<Repoint> repoints;
    qint64 total = 0;
    for (const SampleRow& row : selected) {
        if (row.stored_path.isEmpty() || !row.module) continue;
        const QString source = _resolve_absolute_path(row.stored_path);
        if (!QFileInfo::exists(source)) {
            _log(QStringLiteral("Collect skipped: Source file missing for %1").arg(last_component(row.stored_path)),
                 QStringLiteral("WARN"));
            continue;
        }
        // The canonical path of the row's own sample. A folder collect plans many files, and this
        // one tells which of them the row must point to afterwards.
        const QString own = real_or_self(source);
        auto* picker = row.param_index < row.module->knobs.size()
                           ? dynamic_cast<faces::NodeFilePicker*>(row.module->knobs[row.param_index])
                           : nullptr;
        const QString root = picker ? picker->sample_root : QString();
        std::vector<std::pair<QString, QString>> planned;  // (file, planned destination)
        if (collect_folder) {
            const QString resolved_root = root.isEmpty() ? QString() : _resolve_absolute_path(root);
            const bool nested = !root.isEmpty();
            // If the sample root is not an existing folder, the folder of the sample itself is
            // collected instead.
            const QString base =
                nested && QFileInfo(resolved_root).isDir() ? resolved_root : QFileInfo(source).absolutePath();
            // The collected folder keeps its name below the destination. With base /kits/808 and
            // destination /out, the file /kits/808/hats/open.wav is planned as
            // /out/808/hats/open.wav.
            const QDir target(dest_dir.filePath(QFileInfo(base).fileName()));
            std::error_code ec;
            if (nested) {
                fs::recursive_directory_iterator it(to_fs(base), ec), end;
                for (; !ec && it != end; it.increment(ec)) {
                    std::error_code e2;
                    if (it->is_regular_file(e2) && is_wav(QString::fromStdString(it->path().filename().string())))
                        planned.emplace_back(to_q(it->path()),
                                             target.filePath(to_q(it->path().lexically_relative(to_fs(base)))));
                }
            } else {
                // Without a sample root the picker browses one folder level, so only that level is
                // collected.
                fs::directory_iterator it(to_fs(base), ec), end;
                for (; !ec && it != end; it.increment(ec)) {
                    std::error_code e2;
                    if (it->is_regular_file(e2) && is_wav(QString::fromStdString(it->path().filename().string())))
                        planned.emplace_back(to_q(it->path()), target.filePath(to_q(it->path().filename())));
                }
            }
            if (ec) {
                // The folder could not be listed: the sample alone, at its place.
                planned.clear();
                const QString rel = nested ? QDir(base).relativeFilePath(source) : QFileInfo(source).fileName();
                planned.emplace_back(source, target.filePath(rel));
            }
        } else {
            planned.emplace_back(source, dest_dir.filePath(QFileInfo(source).fileName()));
        }
        for (const auto& [file, planned_destination] : planned) {
            const QString file_real = real_or_self(file);
            const bool is_own = file_real == own;
            // The file already stands at its planned place, for instance when collecting into the
            // folder it comes from. It needs no copy and is no collision, but the row may still
            // need its path updated.
            if (QFileInfo::exists(planned_destination) && real_or_self(planned_destination) == file_real) {
                if (is_own) repoints.push_back({row.module, row.param_index, planned_destination, root});
                continue;
            }
            // The same file for a second row is copied once; both rows
            // point at the one copy.
            if (const auto again = queued_source.find(file_real); again != queued_source.end()) {
                if (is_own) repoints.push_back({row.module, row.param_index, again->second, root});
                continue;
            }
            QString target = planned_destination;
            if (QFileInfo::exists(target) || queued.count(target)) {
                if (!rename) {
                    _log(QStringLiteral("COLLECT ABORTED: Name collision detected for '%1'. Enable 'Rename "
                                        "Collisions' to proceed.")
                             .arg(QFileInfo(planned_destination).fileName()),
                         QStringLiteral("ERROR"));
                    // Nothing has been created, copied or re-pointed while planning, and the audio
                    // is still running, so returning here leaves patch and disk as they were.
                    return;
                }
                const QFileInfo info(planned_destination);
                const QString stem = info.completeBaseName();
                const QString extension = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
                // Tries numbers until a name is free both on disk and in the queue: kick.wav
                // becomes kick_1.wav, or kick_2.wav if that is taken too. completeBaseName cuts at
                // the last dot, so kick.v2.wav becomes kick.v2_1.wav.
                for (int n = 1;; ++n) {
                    target = info.dir().filePath(QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(extension));
                    if (!QFileInfo::exists(target) && !queued.count(target)) break;
                }
            }
            queue.emplace_back(file, target);
            queued.insert(target);
            queued_source.emplace(file_real, target);
            total += QFileInfo(file).size();
            if (is_own) repoints.push_back({row.module, row.param_index, target, root});
        }
    }
    // 4.
    if (queue.empty() && repoints.empty()) return;
    // 5.
    const double total_mb = double(total) / 1048576.0;
    const QString mb = QString::number(total_mb, 'f', 1);
    if (total_mb > 500.0 &&
        !BrowserHooks::instance().ask_yes_no(
            window(), QStringLiteral("Large Transfer Warning"),
            QStringLiteral("You are about to copy %1 MB of audio data.\nThis may take some time. Proceed?").arg(mb))) {
        _log(QStringLiteral("Collection aborted by user due to large transfer size."), QStringLiteral("WARN"));
        return;
    }
    // 6.
    const bool was_playing = main_app && main_app->_is_playing;
    _log(QStringLiteral("Stopping audio engine to perform %1 MB transfer...").arg(mb), QStringLiteral("INFO"));
    if (main_app) main_app->_stop_audio();
    // 7.
    QProgressDialog progress(QStringLiteral("Copying samples..."), QStringLiteral("Cancel"), 0,
                             int(queue.size() + repoints.size()), window());
    progress.setWindowTitle(QStringLiteral("Collecting Media"));
    // A modal progress dialog processes events inside setValue, which is how a click on Cancel
    // gets through while this loop keeps the thread busy.
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    const QString patch_folder = _patch_folder();
    // Paths inside the patch folder are stored relative to it, so patch and samples can be moved
    // together. For a patch in /proj, /proj/samples/kick.wav becomes samples/kick.wav. Other
    // paths, and all paths of an unsaved patch, stay as they are.
    const auto portable = [&](const QString& path) {
        if (!patch_folder.isEmpty() && patch_documents::path_inside(path, patch_folder))
            return QDir(patch_folder).relativeFilePath(path);
        return path;
    };
    try {
        // 8.
        for (const auto& [source, target] : queue) QDir().mkpath(QFileInfo(target).absolutePath());
        int copied = 0;
        bool cancelled = false;
        for (size_t i = 0; i < queue.size(); ++i) {
            if (progress.wasCanceled()) {
                _log(QStringLiteral("Sample collection canceled by user mid-transfer."), QStringLiteral("WARN"));
                cancelled = true;
                break;
            }
            const auto& [source, target] = queue[i];
            progress.setValue(int(i));
            progress.setLabelText(QStringLiteral("Copying: %1").arg(QFileInfo(source).fileName()));
            _log(QStringLiteral("Copying: %1 -> %2").arg(source, target), QStringLiteral("INFO"));
            // A failed copy throws and goes straight to step 11, past the path updates. The
            // modules then still use their old files, and the files copied so far stay in the
            // destination.
            BrowserHooks::instance().copy_file(source, target);
            ++copied;
        }
        // 9. A cancelled collect re-points nothing.
        for (size_t i = 0; !cancelled && i < repoints.size(); ++i) {
            if (progress.wasCanceled()) break;
            const Repoint& r = repoints[i];
            // Events run while the dialog is shown, so a module may have been destroyed since the
            // plan was made.
            if (!r.module) continue;
            progress.setValue(int(queue.size() + i));
            const QString new_path = portable(QDir::fromNativeSeparators(r.destination));
            std::optional<QString> new_root;
            if (!r.old_root.isEmpty())
                new_root = portable(QDir::fromNativeSeparators(
                    dest_dir.filePath(QFileInfo(_resolve_absolute_path(r.old_root)).fileName())));
            _update_sample(r.module, r.param_index, new_path, new_root);
        }
        // 10.
        progress.setValue(progress.maximum());
        if (copied > 0)
            _log(QStringLiteral("Successfully collected %1 files (%2 MB) and updated routing.").arg(copied).arg(mb),
                 QStringLiteral("INFO"));
    } catch (const std::exception& e) {
        // 11.
        _log(QStringLiteral("Error during collection execution: %1").arg(QString::fromUtf8(e.what())),
             QStringLiteral("ERROR"));
    }
    // 12.
    if (was_playing) {
        _log(QStringLiteral("Restarting audio engine."), QStringLiteral("INFO"));
        main_app->_start_audio();
    }
    refresh_tree();
}

// ---------------------------------------------------------------- row picker

_NestedSampleComboBox::_NestedSampleComboBox(TableSampleWidget* owner) : QComboBox(owner), owner_(owner) {}

// Replaces the combo's usual popup, so opening the list scans the folder first and can show the
// nested menu. The plain list remains reachable through show_own_popup.
void _NestedSampleComboBox::showPopup() { owner_->_open_list(); }

// Shows just the stored file name and reads no folder yet. Every refresh builds one of these
// widgets per row, so a scan here would list the disk again for each row.
TableSampleWidget::TableSampleWidget(ModuleNode* module_node, int index, const QString& stored,
                                     BindingTreeWindow* owner)
    : module(module_node), param_index(index), stored_path(stored), browser(owner) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(4);
    load_btn = new QPushButton(this);
    load_btn->setFixedSize(24, 20);
    load_btn->setToolTip(QStringLiteral("Load Audio File"));
    prev_btn = new QPushButton(QStringLiteral("<"), this);
    prev_btn->setFixedSize(16, 20);
    combo = new _NestedSampleComboBox(this);
    combo->setMaxVisibleItems(10);
    auto* view = new QListView(combo);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    combo->setView(view);
    combo->setItemDelegate(new QStyledItemDelegate(combo));
    next_btn = new QPushButton(QStringLiteral(">"), this);
    next_btn->setFixedSize(16, 20);
    layout->addWidget(load_btn);
    layout->addWidget(prev_btn);
    layout->addWidget(combo, 1);
    layout->addWidget(next_btn);
    connect(load_btn, &QPushButton::clicked, this, [this] { _on_browse_clicked(); });
    connect(prev_btn, &QPushButton::clicked, this, [this] { _on_prev(); });
    connect(next_btn, &QPushButton::clicked, this, [this] { _on_next(); });
    // Arrows, list and nested menu all work by changing the combo's index, so this one handler is
    // where a choice becomes a new sample.
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) { _on_combo_changed(i); });
    _seed_combo_display();
    _apply_theme();
}

// Looked up anew on each call instead of being stored, so it follows the module's current knobs.
// Null when the module is unset, the index is out of range or the control is not a file picker.
faces::NodeFilePicker* TableSampleWidget::picker() const {
    if (!module || param_index < 0 || param_index >= module->knobs.size()) return nullptr;
    return dynamic_cast<faces::NodeFilePicker*>(module->knobs[param_index]);
}

// Chooses between the two ways a row works: with a sample root it lists the whole tree below that
// root, without one just the folder of the current file.
bool TableSampleWidget::_has_nested_root() const {
    const faces::NodeFilePicker* p = picker();
    return p && !p->sample_root.isEmpty();
}

// Names up to 14 characters stay whole, longer ones become 12 characters and two dots:
// kick_long_name.wav turns into kick_long_na... with a total of 14. Two files can end up with the
// same label, so selections go by index and not by text.
QString TableSampleWidget::_shorten(const QString& name) {
    return name.size() > 14 ? name.left(12) + QStringLiteral("..") : name;
}

void TableSampleWidget::_seed_combo_display() {
    // Adding the first item changes the current index. Blocking the signal keeps that from being
    // taken for a choice by the user.
    const QSignalBlocker block(combo);
    combo->clear();
    if (!stored_path.isEmpty()) combo->addItem(_shorten(last_component(stored_path)));
}

void TableSampleWidget::_apply_theme() {
    load_btn->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; "
                                           "border-radius: 2px; font-size: 10px; font-weight: bold; }"
                                           "QPushButton:hover { background-color: %4; border: 1px solid %5; }")
                                .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_BRIGHT"),
                                     nc::text("COLOR_BORDER_IDLE"), nc::text("COLOR_BG_HOVER"), nc::text("COLOR_AUDIO")));
    load_btn->setIcon(icon(nc::text("ICON_BROWSE"), nc::color("COLOR_ICON_BRIGHT")));
    load_btn->setIconSize(QSize(nc::integer("ICON_SIZE_XS"), nc::integer("ICON_SIZE_XS")));
    const QString arrows =
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 2px; "
                       "font-size: 9px; font-weight: bold; }"
                       "QPushButton:hover { background-color: %4; color: %5; border: 1px solid %6; }")
            .arg(nc::text("COLOR_BG_DARK"), nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BORDER_IDLE"),
                 nc::text("COLOR_BG_HOVER"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_AUDIO"));
    prev_btn->setStyleSheet(arrows);
    next_btn->setStyleSheet(arrows);
    ComboStyle style;
    style.background = nc::text("COLOR_BG_DARK");
    style.text = nc::text("COLOR_CONTROL");
    style.border = nc::text("COLOR_BORDER_IDLE");
    style.hover_background = nc::text("COLOR_BG_HOVER");
    style.hover_text = nc::text("COLOR_TEXT_BRIGHT");
    style.font_px = 9;
    style.item_padding_px = 4;
    style.base_padding = QStringLiteral("padding: 1px;");
    style.border_radius_px = 2;
    style.hide_dropdown = true;
    style.popup_text = nc::text("COLOR_TEXT_BRIGHT");
    combo->setStyleSheet(combo_stylesheet(style));
}

// The returned order matters: combo entries, menu indexes and current_index all count positions in
// this list.
QStringList TableSampleWidget::_flatten_tree(const QString& folder) {
    QStringList out;
    std::set<std::string> seen;
    const fs::path top = to_fs(folder);
    flatten(top, top, out, seen);
    return out;
}

QString TableSampleWidget::flat_folder() const {
    if (!browser) return {};
    const QString resolved = browser->_resolve_absolute_path(stored_path);
    // The stored path may name a folder or a file. A file gives the folder that holds it, even
    // when the file itself is missing.
    return QFileInfo(resolved).isDir() ? resolved : QFileInfo(resolved).absolutePath();
}

// Runs the scan on the first opening or step and not again for this widget, whatever the scan
// finds. A refresh builds new widgets, and those scan afresh.
void TableSampleWidget::_ensure_scanned() {
    if (scanned) return;
    scanned = true;
    _scan_path(stored_path);
}

// Fills the combo and file_list so that the same index means the same file in both. Where no
// folder can be listed, the combo may still show the stored name, but file_list stays empty and
// that entry cannot be applied.
void TableSampleWidget::_scan_path(const QString& path) {
    // Clearing, filling and selecting all change the index. With signals on, merely opening the
    // list would load a sample.
    const QSignalBlocker block(combo);
    combo->clear();
    combo->setToolTip(QString());
    file_list.clear();
    scan_problem.clear();
    current_index = 0;
    if (!browser) return;
    const QString name = last_component(path);
    if (_has_nested_root()) {
        const QString root = browser->_resolve_absolute_path(picker()->sample_root);
        if (!QFileInfo(root).isDir()) {
            if (!path.isEmpty()) combo->addItem(_shorten(name));
            return;
        }
        file_list = _flatten_tree(root);
        for (const QString& entry : file_list) combo->addItem(_shorten(entry));
        int selected = 0;
        if (!path.isEmpty()) {
            // Both sides are made canonical, so a link in one of them does not spoil the relative
            // path. With root /kits and sample /kits/hats/open.wav the entry looked for is
            // hats/open.wav. If it is not listed, the first entry is selected but not applied.
            const QString rel = to_q(fs::path(real_or_self(browser->_resolve_absolute_path(path)).toStdString())
                                         .lexically_relative(real_or_self(root).toStdString()));
            const int at = int(file_list.indexOf(rel));
            if (at >= 0) selected = at;
        }
        current_index = selected;
        if (!file_list.isEmpty()) combo->setCurrentIndex(selected);
        return;
    }
    if (path.isEmpty()) return;
    const QString folder = flat_folder();
    if (!QFileInfo(folder).isDir()) {
        combo->addItem(_shorten(name));
        return;
    }
    std::vector<fs::path> dirs, files;
    // Subfolders are collected too but not used, since a row without a sample root steps through a
    // single level.
    if (!list_level(to_fs(folder), dirs, files)) {
        // Keep showing the stored sample; stepping has nothing to go through.
        scan_problem = QStringLiteral("Cannot list the folder %1").arg(folder);
        combo->addItem(_shorten(name));
        combo->setToolTip(scan_problem);
        return;
    }
    for (const fs::path& f : files) file_list << QString::fromStdString(f.filename().string());
    for (const QString& entry : file_list) combo->addItem(_shorten(entry));
    const int at = int(file_list.indexOf(name));
    // A stored file that is no longer in the folder leaves the first entry selected, and stepping
    // goes on from there.
    current_index = at >= 0 && QFileInfo::exists(QDir(folder).filePath(name)) ? at : 0;
    if (!file_list.isEmpty()) combo->setCurrentIndex(current_index);
}

void TableSampleWidget::step(int delta) {
    _ensure_scanned();
    if (file_list.isEmpty()) return;
    const int n = int(file_list.size());
    // The remainder of a negative number is negative in C++, so n is added before the second
    // remainder. With 5 files, stepping back from 0 gives -1, then 4, which is the last file.
    current_index = ((current_index + delta) % n + n) % n;
    combo->setCurrentIndex(current_index);
    // Selecting the index already shown emits nothing; apply it anyway.
    if (combo->currentIndex() == current_index && n == 1) _on_combo_changed(current_index);
}

void TableSampleWidget::_on_prev() { step(-1); }
void TableSampleWidget::_on_next() { step(1); }

void TableSampleWidget::_open_list() {
    _ensure_scanned();
    // The nested menu needs a sample root and at least one file. If it cannot be shown, the plain
    // list opens instead.
    if (_has_nested_root() && !file_list.isEmpty() && _show_nested_menu()) return;
    // Must not be showPopup, which leads back to this method and would not end.
    combo->show_own_popup();
}

faces::SampleMenuTree TableSampleWidget::_build_menu_tree() const { return faces::build_sample_menu_tree(file_list); }

bool TableSampleWidget::_show_nested_menu() {
    try {
        // An earlier menu is closed first, so a row has one open at a time.
        if (popup) popup->close();
        popup = new faces::_NestedSamplePopup(_build_menu_tree(), [this](int index) { _on_menu_pick(index); }, this);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->show_at(combo->mapToGlobal(combo->rect().bottomLeft()));
        return true;
    } catch (...) {
        // Any failure while building the menu is turned into false, and _open_list then falls back
        // to the plain list.
        return false;
    }
}

void TableSampleWidget::_on_menu_pick(int index) {
    if (index < 0 || index >= file_list.size()) return;
    // The combo emits nothing when the index stays the same, so picking the entry already shown
    // calls the handler directly. This lets the user apply the selected file again.
    if (combo->currentIndex() == index)
        _on_combo_changed(index);
    else
        combo->setCurrentIndex(index);
}

void TableSampleWidget::_on_combo_changed(int index) {
    current_index = index;
    // An empty file_list means the combo shows just a stored name as a placeholder, and there is
    // no file to apply.
    if (file_list.isEmpty() || index < 0 || index >= file_list.size() || !browser || !module) return;
    QString new_path;
    if (_has_nested_root()) {
        // The root is used in its stored form, so a relative root gives a relative sample path.
        // The root kits/808/ and the entry hats/open.wav give kits/808/hats/open.wav.
        QString root = picker()->sample_root;
        while (root.endsWith(QLatin1Char('/'))) root.chop(1);
        new_path = root + QLatin1Char('/') + file_list[index];
        browser->_update_sample(module, param_index, new_path);
        return;
    }
    new_path = QDir(flat_folder()).filePath(file_list[index]).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString patch_folder = browser->_patch_folder();
    // The new path keeps the style of the old one. It becomes relative only if the previous path
    // was relative and the new file lies inside the patch folder, so a sample stored with an
    // absolute path stays absolute.
    if (QFileInfo(stored_path).isRelative() && !patch_folder.isEmpty() &&
        patch_documents::path_inside(new_path, patch_folder))
        new_path = QDir(patch_folder).relativeFilePath(new_path);
    browser->_update_sample(module, param_index, new_path);
}

void TableSampleWidget::_on_browse_clicked() {
    if (!browser || !module) return;
    GeneratorTovraDuderevTool* tool = browser->main_app;
    QString start;
    if (tool) {
        const QString dir = tool->_compute_sample_dir();
        // The tool's own sample folder comes first if it exists. Otherwise the dialog starts in
        // the folder saved last time, and a saved value that is not a string is ignored.
        if (!dir.isEmpty() && QFileInfo(dir).isDir()) {
            start = dir;
        } else if (tool->context) {
            const auto saved = tool->context->get_setting("last_sample_dir", "");
            if (saved.is_string()) start = QString::fromStdString(saved.get<std::string>());
        }
    }
    const QString folder =
        BrowserHooks::instance().choose_folder(window(), QStringLiteral("Select Sample Folder"), start);
    if (folder.isEmpty()) return;
    // Saves the folder as the dialog returned it, before it is made relative, so it can serve as a
    // starting point for another patch.
    if (tool && tool->context) tool->context->set_setting("last_sample_dir", folder.toStdString());
    QString root = tool ? tool->_relativize_sample(folder) : folder;
    // The files are listed from the chosen folder itself, because root may by now be relative and
    // not usable as a path on disk.
    const QStringList entries = _flatten_tree(folder);
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    // The first file of the folder is loaded at once. A folder without WAV files still becomes the
    // sample root, but the sample path is then empty.
    const QString new_path = entries.isEmpty() ? QString() : root + QLatin1Char('/') + entries.first();
    // Applying a sample can refresh the Browser, which removes this row widget. The local pointer
    // lets the last line run without reading a member of the widget, and it turns null if the
    // Browser itself goes away.
    QPointer<BindingTreeWindow> owner = browser;
    owner->_update_sample(module, param_index, new_path, root);
    if (owner) owner->refresh_tree();
}

}  // namespace duderev::tree
