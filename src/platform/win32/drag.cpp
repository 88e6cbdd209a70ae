/*
 * Starts a drag of files out of the program. drag_files makes sure OLE is initialised and builds
 * the shell's data object for the paths. It then attaches a drag image decoded from the PNG
 * through WIC when that works, and runs DoDragDrop with a DropSource that offers a copy alone.
 * Finally it turns the result into a DragOutcome. The other functions are the steps of that path
 * and can also be called on their own.
 */
#include "platform/win32/drag.h"

// clang-format off
#include <ole2.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wincodec.h>
// clang-format on

#include "platform/win32/system.h"

namespace velloran::win32 {
namespace {

// Goes on while the left button is held, drops at its release, cancels on
// Escape.
class DropSource final : public ComObject<IDropSource, IID_IDropSource> {
 public:
  // Escape is checked first, so a release and an Escape seen in the same check cancel the drag.
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
    if (escape) return DRAGDROP_S_CANCEL;
    if (!(keys & MK_LBUTTON)) return DRAGDROP_S_DROP;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }

 private:
  // The destructor is private, so the object can only be destroyed through Release, not deleted or
  // built on the stack.
  ~DropSource() override = default;
};

Error com_error(HRESULT hr) { return make_error(com_error_text(hr)); }
template <class Interface>
Error com_error(HRESULT hr, Interface* object) {
  return make_error(com_error_text(hr, object));
}

}  // namespace

IDropSource* make_drop_source() { return new DropSource(); }

Status ensure_ole() {
  // The static keeps the first call's result: OleInitialize runs once, and later calls repeat that
  // result without initialising again, also on another thread.
  static const HRESULT result = OleInitialize(nullptr);
  if (FAILED(result)) return com_error(result);
  return {};
}

Result<ComPtr<IDataObject>> shell_data_object(const std::vector<std::string>& paths) {
  std::vector<PIDLIST_ABSOLUTE> lists;
  // The guard runs on every return, the early error ones included, so each ID list made below is
  // freed once the array has been built or the call has failed.
  struct Freed {
    std::vector<PIDLIST_ABSOLUTE>& lists;
    ~Freed() {
      for (auto list : lists) ILFree(list);
    }
  } freed{lists};
  for (const auto& path : paths) {
    PIDLIST_ABSOLUTE list = ILCreateFromPathW(wide(path).c_str());
    // One path the shell cannot resolve fails the whole call with the file-not-found code; no data
    // object is made for the remaining paths.
    if (!list) return com_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    lists.push_back(list);
  }
  ComPtr<IShellItemArray> items;
  HRESULT hr = SHCreateShellItemArrayFromIDLists(static_cast<UINT>(lists.size()),
                                                 const_cast<PCIDLIST_ABSOLUTE_ARRAY>(lists.data()), items.put());
  if (FAILED(hr)) return com_error(hr);
  ComPtr<IDataObject> data;
  hr = items->BindToHandler(nullptr, BHID_DataObject, IID_IDataObject, data.put_void());
  if (FAILED(hr)) return com_error(hr, items.get());
  return data;
}

Result<HBITMAP> decode_png_bitmap(std::span<const std::uint8_t> png, SIZE& size) {
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.put_void());
  if (FAILED(hr)) return com_error(hr);
  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(stream.put()))) return com_error(hr, factory.get());
  // The stream reads the PNG bytes in place, so png must stay valid until decoding ends; the
  // const_cast only satisfies the API's signature.
  if (FAILED(hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size())))) {
    return com_error(hr, stream.get());
  }
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                   decoder.put()))) {
    return com_error(hr, factory.get());
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, frame.put()))) return com_error(hr, decoder.get());
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(hr = factory->CreateFormatConverter(converter.put()))) return com_error(hr, factory.get());
  // Converting to 32-bit premultiplied BGRA makes every pixel 4 bytes, the layout of the DIB
  // section set up below.
  if (FAILED(hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                        nullptr, 0, WICBitmapPaletteTypeCustom))) {
    return com_error(hr, converter.get());
  }
  UINT width = 0, height = 0;
  if (FAILED(hr = converter->GetSize(&width, &height))) return com_error(hr, converter.get());
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return last_error();
  // Rows are packed at width * 4 bytes. For example, a 10 by 3 image uses a stride of 40 and a
  // 120-byte buffer, which is exactly what the DIB section holds.
  if (FAILED(hr = converter->CopyPixels(nullptr, width * 4, width * height * 4, static_cast<BYTE*>(bits)))) {
    DeleteObject(bitmap);
    return com_error(hr, converter.get());
  }
  // size is written only on success and is left untouched on every error path.
  size = SIZE{static_cast<LONG>(width), static_cast<LONG>(height)};
  return bitmap;
}

Result<DragOutcome> drag_files(const std::vector<std::string>& paths, std::span<const std::uint8_t> image_png) {
  if (auto ole = ensure_ole(); !ole) return ole.error();
  auto data = shell_data_object(paths);
  if (!data) return data.error();

  // The image is a nicety: a drag without it is still a drag.
  ComPtr<IDragSourceHelper> helper;
  if (SUCCEEDED(CoCreateInstance(CLSID_DragDropHelper, nullptr, CLSCTX_INPROC_SERVER, IID_IDragSourceHelper,
                                 helper.put_void()))) {
    SIZE size{};
    // An empty or undecodable PNG only leaves the drag without a picture.
    if (auto bitmap = decode_png_bitmap(image_png, size)) {
      SHDRAGIMAGE image{};
      image.sizeDragImage = size;
      image.ptOffset = POINT{0, 0};
      image.hbmpDragImage = *bitmap;
      image.crColorKey = CLR_NONE;
      // Taken by the helper on success only.
      if (FAILED(helper->InitializeFromBitmap(&image, data->get()))) DeleteObject(*bitmap);
    }
  }

  IDropSource* source = make_drop_source();
  DWORD effect = DROPEFFECT_NONE;
  HRESULT hr;
  {
    ModalScope drag_loop;
    // Only DROPEFFECT_COPY is offered, so a target is never allowed to move the files.
    hr = DoDragDrop(data->get(), source, DROPEFFECT_COPY, &effect);
  }
  source->Release();
  return drag_outcome(hr, effect);
}

Result<DragOutcome> drag_outcome(HRESULT result, DWORD effect) {
  // Where the drag ended: its failure to be read is the facility's error.
  POINT at{};
  // A failed GetCursorPos turns the whole outcome into an error, even after a completed drop.
  if (!GetCursorPos(&at)) return last_error();
  // A drag that failed on the way counts as one without a drop.
  if (result == DRAGDROP_S_DROP && effect != DROPEFFECT_NONE) return DragOutcome::Dropped;
  return DragOutcome::Cancelled;
}

}  // namespace velloran::win32
