#pragma once
// OLE drag and drop into the shell's windows: the system's IDataObject and
// its storage media behind the core's interfaces, compound files on disk,
// and an IDropTarget around the core's drop target.
#include <memory>
#include <vector>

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

// The windows below the host (its children, theirs and so on, not the host
// itself: the web view's own child windows take the drops), in the order the
// system enumerates them, each a site that takes an OLE drop target of its
// own. The caller keeps the sites. Registering needs OLE initialised on the
// thread that owns the windows, and runs there.
std::vector<std::shared_ptr<DropSite>> drop_sites_below(HWND host);

}  // namespace velloran::win32
