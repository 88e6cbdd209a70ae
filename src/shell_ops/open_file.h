#pragma once
// "open-file": the document opened with the application the desktop
// associates with it, on a worker of its own; nobody is answered.
#include <string>

#include "platform/app.h"

namespace velloran {

struct OpenFileJob {
  std::string path;  // as the request had it
  App app;
};

// Worker thread: hands the opener the path as one absolute file:// URI
// (relative paths against the shell's current folder), so no part of it can
// be read as an option.
void open_file_worker(OpenFileJob job);

}  // namespace velloran
