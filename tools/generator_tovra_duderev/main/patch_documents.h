// The open patch as a document on disk: New, Save, Save As, Load, the
// unsaved-changes guard, the modified mark, sample paths stored relative to
// the patch, the recent-files list and what a load re-establishes on the
// engine. The free functions below hold the parts that need no tool; the
// PatchDocuments component runs them against the tool. UI thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace duderev {

class GeneratorTovraDuderevTool;

namespace patch_documents {

using Json = nlohmann::ordered_json;

inline constexpr const char* PATCH_TYPE = "tovra";
inline constexpr int MAX_RECENT_FILES = 10;
// Deeper documents are refused before they are parsed.
inline constexpr int MAX_DOCUMENT_DEPTH = 256;
// Larger files are refused before they are read.
inline constexpr qint64 MAX_DOCUMENT_BYTES = qint64(64) << 20;

// A failed file operation with the system's error number.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
    int code;
};

// Why a write failed with that error number, in plain words ("the disk is full").
QString plain_write_reason(int code);

// The file name without its last suffix ("Kit" for ".../Kit.json"); a
// leading dot does not start a suffix.
QString file_stem(const QString& path);
// `path` with ".json" appended when its file name has no suffix (by the same
// rule as file_stem); a path with any suffix comes back unchanged.
QString with_json_suffix(const QString& path);

// A fresh tag record with the default product, brand and author.
Json default_patch_tags();
// The defaults overlaid key by key with a stored tag record; anything that
// is not an object (null included) gives the defaults.
Json merge_patch_tags(const Json& stored);
// The NKS map a patch carries while no mapping window edits it: one
// "Performance" group of eight empty slots.
Json default_nks_map();

// The document of a patch state: app_version, patch_type, tovra_name, then
// the state's keys in their fixed order (absent keys are left out).
Json build_patch_document(const QString& app_version, const QString& tovra_name, const Json& state);
// UTF-8 JSON, indent 4, non-ASCII as \u escapes.
QByteArray dump_document(const Json& record);

// Writes `record` to "<path>.tmp" in the same folder, flushes and fsyncs it,
// then renames it over `path`. On failure the temporary file is removed, the
// old file is left as it was, and std::runtime_error is thrown (a FileError
// when the system refused the write).
void atomic_json_dump(const QString& path, const Json& record);
// The same write for bytes already encoded.
void atomic_write_bytes(const QString& path, const QByteArray& data);

// The JSON text [begin, end) as Json::parse gives it (the same document, the
// same exceptions), in about half its time for a large patch.
Json parse_json_text(const char* begin, const char* end);
// Reads and parses a file: {"ok": true, "document": ...} or {"error": text,
// "reason": the same in plain words}. Never throws.
Json read_json_file(const QString& path);
// The first problem of a patch document (an object with "canvas"), or
// nothing when every key the loader applies has a usable shape.
std::optional<QString> validate_patch_document(const Json& document);
// The same checks for a patch state, whose keys are all optional.
std::optional<QString> validate_patch_state(const Json& state);

// How a parsed JSON document is classified.
bool is_patch_document(const Json& document);  // has "canvas"
bool is_full_patch(const Json& document);      // has "canvas" and "poly_index"
bool is_module_file(const Json& document);     // object with "cpp_type", no "canvas"

// "<folder>/<stem> Samples" beside the patch file; empty without a path.
QString compute_sample_dir(const QString& patch_path);
// The patch's own sample folder and the shared "Samples" folder beside it.
QStringList recognized_sample_dirs(const QString& patch_path);
// A sample inside a recognized folder, relative to the patch folder with "/"
// separators; anything else unchanged.
QString relativize_sample(const QString& path, const QString& patch_path);
// Where a stored sample path points, given the patch folder (empty: none).
QString resolve_sample_path(const QString& stored, const QString& patch_folder);
// Rewrites every non-empty "file" parameter value of the canvas's nodes and
// of capsule interiors at any depth.
void relativize_canvas_samples(Json& canvas, const std::function<QString(const QString&)>& relativize);

// `path` moved to the front, duplicates removed, cut to MAX_RECENT_FILES.
QStringList add_to_recents(QStringList recents, const QString& path);
// True when the resolved `path` lies inside the resolved `folder`; false on
// any path error.
bool path_inside(const QString& path, const QString& folder);

}  // namespace patch_documents

class PatchDocuments : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using FileDialog = std::function<QString(const QString& title, const QString& start, const QString& filter)>;

    explicit PatchDocuments(GeneratorTovraDuderevTool& tool);

    // The save and open dialogs; tests replace them. An empty answer is Cancel.
    FileDialog save_file_dialog;
    FileDialog open_file_dialog;
    // True for a path inside the program's own folders (its resources, the
    // factory library), where no save of the user goes.
    bool _read_only_folder(const QString& path) const;
    // Lets the library workshop write the factory library; off in the program.
    bool writes_program_folders = false;

    // The NKS map of the open patch: the mapping window's, or the default
    // map before the window exists.
    Json _nks_state() const;

    // Toolbar and canvas handlers.
    void _new_tovra();
    void _save_tovra();
    void _save_as_tovra();
    void _load_tovra_dialog();
    void _safe_load_tovra(const QString& path);

    // What a load could not do, for the prompt after it.
    struct LoadOutcome {
        QString reason;        // why it failed, in plain words; empty when it loaded
        QStringList problems;  // what a load that went through could not take as saved
    };

    // Dialog-free cores: {"ok": true, "path", "file"} or {"error": text}.
    // They log the outcome the way the user-interface handlers do.
    Json _load_tovra(const QString& path, LoadOutcome* outcome = nullptr);
    // `reason` receives why a failed write failed, in plain words.
    Json _write_save_file(const QString& path, QString* reason = nullptr);
    Json _new_tovra_now();

    static void _atomic_json_dump(const QString& path, const Json& record);

    Json _get_patch_state();
    // Throws when the state is refused; a refused canvas leaves everything as it was.
    void _set_patch_state(const Json& state, bool preserve_view = false);

    // `stop_note` ends the message of a failed Save from this question (such
    // as what the failure stopped).
    void _confirm_unsaved_then(std::function<void()> action, std::function<void()> on_cancel = {},
                               const QString& stop_note = QString());
    void _mark_dirty();
    void _update_title();
    void _update_engine_resource_path();
    void _add_to_recents(const QString& path);

    std::optional<QString> _compute_sample_dir() const;
    QStringList _recognized_sample_dirs() const;
    QString _relativize_sample(const QString& path) const;
    QString _resolve_sample_path(const QString& path) const;

    static Json _default_patch_tags();
    void _project_tags_to_views();
    void _reassert_all_hardware_links();
    void _reapply_all_script_compiles();

    // Loads and shows the prompt of a failed load or of a load with problems.
    void _load_and_report(const QString& path);

private:
    // Save and Save As that tell the user when the write fails and offer
    // Save As again; `on_saved` runs once the patch is written, `on_not_saved`
    // when the user gives up.
    void _save_then(std::function<void()> on_saved, std::function<void()> on_not_saved, const QString& note);
    void _save_as_then(std::function<void()> on_saved, std::function<void()> on_not_saved, const QString& note);
    void _write_then(const QString& path, std::function<void()> on_saved, std::function<void()> on_not_saved,
                     const QString& note);
    void _show_notice(const QString& title, const QString& message);
    Json _capture_restore_point();
    void _restore(const Json& restore_point);
    void _after_load_or_new();
    // Starts listing the MIDI devices of each direction whose pickers the
    // saved canvas places, on threads of their own, for the re-linking
    // that ends the load; `_forget_listed_midi_ports` waits for them and
    // drops what was not taken.
    void _list_midi_ports_beside(const Json& canvas);
    void _forget_listed_midi_ports();
    // A listing started beside the load (the loop turning until it is
    // done), or nothing when none was started or it failed.
    std::optional<QVariantList> _take_listed_midi_ports(bool output);

    GeneratorTovraDuderevTool& tool_;
    std::future<std::optional<QVariantList>> listed_midi_ports_[2];  // input, output
};

}  // namespace duderev
