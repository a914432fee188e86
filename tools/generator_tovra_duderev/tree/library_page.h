// The Browser's Library page and its Expansions strip are members of
// BindingTreeWindow (binding_tree_window.h); this header gives tests the
// item data role under which each result row carries its entry.
#pragma once

#include <Qt>

namespace duderev::tree {

// Role of a result row's index into the page's current result list.
inline constexpr int kLibraryEntryRole = Qt::UserRole + 1;

}  // namespace duderev::tree
