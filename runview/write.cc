/*
 * Passes a page's path and text to base::WriteOutput, returning its error.
 */
#include "runview/view.h"

#include "base/file.h"

namespace runview {

base::Error WriteHtmlFile(const std::string& path, std::string_view html) { return base::WriteOutput(path, html); }

}  // namespace runview
