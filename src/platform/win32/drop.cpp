/*
 * Puts the system's OLE drag and drop behind the core's interfaces. OleDropTarget receives the
 * IDropTarget calls, wraps the dragged IDataObject in DataObjectWin32 and hands each call to the
 * core's DropTarget, turning its DropReply back into an HRESULT and a drop effect. DataObjectWin32
 * reads file lists and fetches descriptor and contents media, which StorageMediumWin32 owns and
 * exposes as global memory, a stream or a storage. HwndDropSite registers a target for each window
 * drop_sites_below finds, and CompoundFilesWin32 creates docfiles that storages can be copied
 * into.
 */
#include "platform/win32/drop.h"

// clang-format off
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <limits>
#include <vector>

#include "platform/win32/clipboard.h"
#include "platform/win32/system.h"

namespace velloran::win32 {
namespace {

// RegisterClipboardFormatW returns the same identifier for the same name on each call, so looking
// it up on every request stays consistent.
CLIPFORMAT format(const wchar_t* name) { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(name)); }

class GlobalMemoryWin32 final : public GlobalMemory {
 public:
  explicit GlobalMemoryWin32(HGLOBAL memory) : memory_(memory) {}
  // Each successful lock must be paired with unlock; the span covers GlobalSize bytes, which may
  // be more than the producer filled.
  std::optional<std::span<const std::uint8_t>> lock() override {
    const void* bytes = GlobalLock(memory_);
    if (!bytes) return std::nullopt;
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), GlobalSize(memory_));
  }
  void unlock() override { GlobalUnlock(memory_); }

 private:
  HGLOBAL memory_;
};

class ByteStreamWin32 final : public ByteStream {
 public:
  explicit ByteStreamWin32(IStream* stream) : stream_(stream) {}
  // The HRESULT comes back as a signed 32-bit code beside the byte count, so the caller judges
  // failures and short reads itself.
  ReadResult read(std::span<std::uint8_t> buffer) override {
    ULONG n = 0;
    const HRESULT hr = stream_->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n);
    return {static_cast<std::int32_t>(hr), n};
  }

 private:
  IStream* stream_;
};

class StorageWin32 final : public Storage {
 public:
  // Takes one reference when owning, none when the medium owns it.
  StorageWin32(IStorage* storage, bool owning) : storage_(storage), owning_(owning) {}
  ~StorageWin32() override {
    if (owning_) storage_->Release();
  }
  IStorage* get() const { return storage_; }
  Status copy_to(Storage& destination) override {
    // Copying works only between storages of this class; any other destination is refused with
    // E_INVALIDARG's text.
    auto* target = dynamic_cast<StorageWin32*>(&destination);
    if (!target) return make_error(com_error_text(E_INVALIDARG));
    // CopyTo with no exclusions copies the whole tree of streams and substorages.
    const HRESULT hr = storage_->CopyTo(0, nullptr, nullptr, target->get());
    if (FAILED(hr)) return make_error(com_error_text(hr, storage_));
    return {};
  }
  Status commit() override {
    const HRESULT hr = storage_->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return make_error(com_error_text(hr, storage_));
    return {};
  }

 private:
  IStorage* storage_;
  bool owning_;
};

class StorageMediumWin32 final : public StorageMedium {
 public:
  // Only the wrapper that matches tymed and has a non-null handle is made, so callers must check
  // the accessors for null. The storage wrapper takes no reference because the medium owns it.
  explicit StorageMediumWin32(STGMEDIUM medium) : medium_(medium) {
    if (medium_.tymed == TYMED_HGLOBAL && medium_.hGlobal) memory_.emplace(medium_.hGlobal);
    if (medium_.tymed == TYMED_ISTREAM && medium_.pstm) stream_.emplace(medium_.pstm);
    if (medium_.tymed == TYMED_ISTORAGE && medium_.pstg) storage_.emplace(medium_.pstg, false);
  }
  // The wrappers point into the medium, so they are dropped first; ReleaseStgMedium then frees the
  // handle, stream or storage once.
  ~StorageMediumWin32() override {
    memory_.reset();
    stream_.reset();
    storage_.reset();
    ReleaseStgMedium(&medium_);
  }
  std::uint32_t tymed() const override { return medium_.tymed; }
  GlobalMemory* memory() override { return memory_ ? &*memory_ : nullptr; }
  ByteStream* stream() override { return stream_ ? &*stream_ : nullptr; }
  Storage* storage() override { return storage_ ? &*storage_ : nullptr; }

 private:
  STGMEDIUM medium_;
  std::optional<GlobalMemoryWin32> memory_;
  std::optional<ByteStreamWin32> stream_;
  std::optional<StorageWin32> storage_;
};

class DataObjectWin32 final : public DataObject {
 public:
  explicit DataObjectWin32(IDataObject* data) : data_(data) { data_->AddRef(); }
  ~DataObjectWin32() override { data_->Release(); }

  Result<std::vector<std::string>> file_list() override {
    FORMATETC wanted{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    const HRESULT hr = data_->GetData(&wanted, &medium);
    if (FAILED(hr)) return make_error(com_error_text(hr, data_));
    std::vector<std::string> paths;
    // A medium of another type yields an empty list, not an error, and is still released below.
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
      for (const auto& name : hdrop_names(medium.hGlobal, std::numeric_limits<std::size_t>::max())) {
        // Each name is UTF-16 code units, read as wchar_t (16 bits on Windows) and then narrowed.
        paths.push_back(narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(name.data()), name.size())));
      }
    }
    ReleaseStgMedium(&medium);
    return paths;
  }

  bool offers_file_group_descriptor() override {
    FORMATETC wanted{format(CFSTR_FILEDESCRIPTORW), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    return SUCCEEDED(data_->QueryGetData(&wanted));  // S_FALSE counts as offered too
  }

  Result<std::unique_ptr<StorageMedium>> file_group_descriptor() override {
    return get({format(CFSTR_FILEDESCRIPTORW), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL});
  }

  // index picks one file of the group descriptor; the dragging program may answer in any of the
  // three medium types.
  Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t index) override {
    return get({format(CFSTR_FILECONTENTS), nullptr, DVASPECT_CONTENT, index,
                TYMED_HGLOBAL | TYMED_ISTREAM | TYMED_ISTORAGE});
  }

 private:
  Result<std::unique_ptr<StorageMedium>> get(FORMATETC wanted) {
    STGMEDIUM medium{};
    const HRESULT hr = data_->GetData(&wanted, &medium);
    if (FAILED(hr)) return make_error(com_error_text(hr, data_));
    // The medium goes into the wrapper, which releases it when destroyed; a failed GetData leaves
    // nothing to release.
    return std::unique_ptr<StorageMedium>(std::make_unique<StorageMediumWin32>(medium));
  }

  IDataObject* data_;
};

DWORD effect_of(const DropReply& reply, DWORD current) {
  // With no effect in the reply, OLE's proposal is kept as it is; any effect other than Copy
  // becomes none. For example, an empty effect with COPY|MOVE proposed keeps COPY|MOVE, while Copy
  // gives DROPEFFECT_COPY alone.
  if (!reply.effect) return current;
  return *reply.effect == DropEffect::Copy ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

class OleDropTarget final : public ComObject<IDropTarget, IID_IDropTarget> {
 public:
  explicit OleDropTarget(std::shared_ptr<DropTarget> target) : target_(std::move(target)) {}

  // Each call may wait in COM for the dragging program's answers, and COM
  // goes on with this thread's messages meanwhile.
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
    ModalScope com_waits;
    // The wrapper is kept until DragLeave or Drop, because the core's target receives only a raw
    // pointer to it in drag_enter.
    data_ = data ? wrap_data_object(data) : nullptr;
    const DropReply reply = target_->drag_enter(data_.get(), {point.x, point.y});
    if (effect) *effect = effect_of(reply, *effect);
    return reply.result;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL point, DWORD* effect) override {
    ModalScope com_waits;
    const DropReply reply = target_->drag_over({point.x, point.y});
    if (effect) *effect = effect_of(reply, *effect);
    return reply.result;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    ModalScope com_waits;
    target_->drag_leave();
    data_.reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
    ModalScope com_waits;
    // Drop wraps its own argument instead of reusing the object from DragEnter; that wrapper is
    // destroyed when Drop returns, so the core must not keep it.
    std::unique_ptr<DataObject> dropped = data ? wrap_data_object(data) : nullptr;
    const DropReply reply = target_->drop(dropped.get(), {point.x, point.y});
    if (effect) *effect = effect_of(reply, *effect);
    // OLE sends no DragLeave after a drop, so the object kept since DragEnter is released here.
    data_.reset();
    return reply.result;
  }

 private:
  ~OleDropTarget() override = default;
  std::shared_ptr<DropTarget> target_;
  std::unique_ptr<DataObject> data_;  // the dragged object between enter and leave
};

// One window of the web view's: its own OLE target, and its client area for
// the points.
class HwndDropSite final : public DropSite {
 public:
  explicit HwndDropSite(HWND window) : window_(window) {}
  Status register_target(std::shared_ptr<DropTarget> target) override {
    IDropTarget* ole = make_ole_drop_target(std::move(target));
    RevokeDragDrop(window_);  // replaces a target registered before; none is no failure
    const HRESULT hr = RegisterDragDrop(window_, ole);
    if (FAILED(hr)) {
      ole->Release();  // destroyed at once; this window gets no target
      return make_error(com_error_text(hr));
    }
    // The creation's reference is never given back: a registered target
    // lives as long as the process, also after its window is gone.
    return {};
  }
  std::optional<DropPoint> screen_to_client(DropPoint screen) override {
    POINT point{screen.x, screen.y};
    if (!ScreenToClient(window_, &point)) return std::nullopt;
    return DropPoint{point.x, point.y};
  }

 private:
  HWND window_;
};

BOOL CALLBACK collect_site(HWND window, LPARAM sites) {
  // Each window becomes a site; returning TRUE keeps the enumeration going through every
  // descendant.
  reinterpret_cast<std::vector<std::shared_ptr<DropSite>>*>(sites)->push_back(std::make_shared<HwndDropSite>(window));
  return TRUE;
}

}  // namespace

std::unique_ptr<DataObject> wrap_data_object(IDataObject* data) { return std::make_unique<DataObjectWin32>(data); }

Result<std::unique_ptr<Storage>> CompoundFilesWin32::create_docfile(const std::string& path) {
  IStorage* storage = nullptr;
  const HRESULT hr =
      StgCreateDocfile(wide(path).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage);
  if (FAILED(hr)) return make_error(com_error_text(hr));
  // A success without a storage gives an empty pointer instead of an error.
  if (!storage) return std::unique_ptr<Storage>();
  return std::unique_ptr<Storage>(std::make_unique<StorageWin32>(storage, true));
}

// The core passes HRESULTs as unsigned 32-bit codes; the cast restores them for the text lookup.
std::string CompoundFilesWin32::error_text(std::uint32_t code) { return com_error_text(static_cast<HRESULT>(code)); }

IDropTarget* make_ole_drop_target(std::shared_ptr<DropTarget> target) { return new OleDropTarget(std::move(target)); }

std::vector<std::shared_ptr<DropSite>> drop_sites_below(HWND host) {
  std::vector<std::shared_ptr<DropSite>> sites;
  // EnumChildWindows goes through every descendant, not the host itself.
  EnumChildWindows(host, collect_site, reinterpret_cast<LPARAM>(&sites));
  return sites;
}

}  // namespace velloran::win32
