#pragma once
// OLE drag and drop into the shell's windows: the system's IDataObject and
// its storage media behind the core's interfaces, compound files on disk,
// and an IDropTarget around the core's drop target.
#include <memory>

#include "platform/drop.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// The core's view of an IDataObject (held, AddRef'd, while the object lives).
std::unique_ptr<DataObject> wrap_data_object(IDataObject* data);

// StgCreateDocfile and the COM error texts.
class CompoundFilesWin32 final : public CompoundFiles {
 public:
  Result<std::unique_ptr<Storage>> create_docfile(const std::string& path) override;
  std::string error_text(std::uint32_t code) override;
};

// An IDropTarget (interlocked reference counts) that hands each call to the
// core's target. Created with one reference.
IDropTarget* make_ole_drop_target(std::shared_ptr<DropTarget> target);

// Registers the target on the window and on every window below it (the web
// view's own child windows take the drops there), replacing earlier ones.
// OLE must be initialised on the calling thread.
Status register_drop_target_tree(HWND window, std::shared_ptr<DropTarget> target);

}  // namespace velloran::win32
