// libFuzzer target of the patch loader as far as it runs without a window:
// the file is read and checked the way a load checks it before touching the
// open patch. Any byte string must end in a verdict, never a crash. A document
// that passes also has to survive what a save does to it (sample paths made
// relative, the atomic write) and read back equal and still accepted.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"

namespace pd = duderev::patch_documents;
using Json = pd::Json;

namespace {

bool accepted(const Json& document) {
    if (pd::validate_patch_document(document)) return false;
    return !duderev::canvas::DuderevCanvas::validate_state(document["canvas"]);
}

// The merged tags hold every default key with a value of the default's kind.
bool tags_consistent(const Json& merged) {
    const Json defaults = pd::default_patch_tags();
    if (!merged.is_object()) return false;
    for (const auto& item : defaults.items()) {
        if (!merged.contains(item.key())) return false;
        if (merged[item.key()].type() != item.value().type()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString input = duderev::fuzzing::scratch_dir() + "/Patch.json";
    static const QString saved = duderev::fuzzing::scratch_dir() + "/Saved.json";
    duderev::fuzzing::write_bytes(input, data, size);

    const Json read = pd::read_json_file(input);
    if (!read.contains("document")) {
        if (!read.contains("error") || !read["error"].is_string() || read["error"].get<std::string>().empty())
            __builtin_trap();
        return 0;
    }
    const Json& document = read["document"];
    // The three kinds exclude each other the way the Load and module menus expect.
    if (pd::is_module_file(document) && pd::is_patch_document(document)) __builtin_trap();
    if (pd::is_full_patch(document) && !pd::is_patch_document(document)) __builtin_trap();
    if (!tags_consistent(pd::merge_patch_tags(document.is_object() ? document.value("tags", Json()) : Json())))
        __builtin_trap();
    if (!pd::is_patch_document(document) || !accepted(document)) return 0;

    Json state = document;
    pd::relativize_canvas_samples(state["canvas"], [](const QString& path) {
        return pd::relativize_sample(path, duderev::fuzzing::scratch_dir() + "/Saved.json");
    });
    const Json out = pd::build_patch_document("0.0.0", pd::file_stem(saved), state);
    try {
        pd::atomic_json_dump(saved, out);
    } catch (const std::exception&) {
        __builtin_trap();
    }
    const Json back = pd::read_json_file(saved);
    if (!back.contains("document") || back["document"] != out || !accepted(back["document"])) __builtin_trap();
    return 0;
}
