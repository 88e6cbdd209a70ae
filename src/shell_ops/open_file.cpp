#include "shell_ops/open_file.h"

#include "common/file_uri.h"
#include "common/native_paths.h"
#include "common/files.h"

namespace velloran {

void open_file_worker(OpenFileJob job) {
  if (job.path.empty() || holds_nul(job.path)) return;  // names no file, or names another
  Platform& platform = job.app.platform();
  auto absolute = absolute_path(job.path, platform.current_dir());
  if (!absolute) return;  // relative, and the current folder cannot be read
  // The opener's answer reaches nobody: no reply or page event exists for it.
  (void)platform.open_document(document_target(*absolute));
}

}  // namespace velloran
