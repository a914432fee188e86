#include "patch_tags.h"

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"

namespace duderev::claude {

QStringList audit_tags_minimum(canvas::DuderevCanvas* canvas) {
    QStringList findings;
    if (!canvas || !canvas->main_app) return findings;
    const std::optional<nlohmann::ordered_json> tags = canvas->main_app->patch_tag_model();
    if (!tags) return findings;
    auto empty_list = [&](const char* key) {
        if (!tags->is_object() || !tags->contains(key)) return true;
        const auto& v = (*tags)[key];
        return !v.is_array() || v.empty();
    };
    if (empty_list("types"))
        findings << QStringLiteral("This patch has no Type tag — set at least one with set_tags (see "
                                   "list_tag_vocabulary).");
    if (empty_list("characters"))
        findings << QStringLiteral("This patch has no Character tags — add the Characters that describe the sound "
                                   "with set_tags (not just one token tag).");
    return findings;
}

}  // namespace duderev::claude
