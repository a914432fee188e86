/*
 * Hands the parent to QWidget and fixes the context for life.
 */
#include "tools/base_tool.h"

namespace duderev {

BaseTool::BaseTool(ToolContext* tool_context, QWidget* parent) : QWidget(parent), context(tool_context) {}

}  // namespace duderev
