#include "platform/win32/shell_ops.h"

// clang-format off
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

namespace velloran::win32 {

namespace {

// FOF_WANTNUKEWARNING outweighs FOF_NOCONFIRMATION (in FOF_NO_UI) for an item
// that would be deleted for good: nothing goes without the user's word.
constexpr DWORD kRecycleFlags = FOF_ALLOWUNDO | FOFX_RECYCLEONDELETE | FOF_NO_UI | FOF_WANTNUKEWARNING;

}  // namespace

std::string recycle_error_text(HRESULT result) {
  return "code " + std::to_string(static_cast<long>(result)) + ", windows error: " + com_error_text(result);
}

Status recycle(const std::string& absolute_path) {
  auto failed = [](HRESULT hr) { return make_error(recycle_error_text(hr)); };
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com.result()) && com.result() != RPC_E_CHANGED_MODE) return failed(com.result());
  ComPtr<IFileOperation> operation;
  HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation, operation.put_void());
  if (FAILED(hr)) return failed(hr);
  hr = operation->SetOperationFlags(kRecycleFlags);
  if (FAILED(hr)) return failed(hr);
  ComPtr<IShellItem> item;
  hr = SHCreateItemFromParsingName(wide(absolute_path).c_str(), nullptr, IID_IShellItem, item.put_void());
  if (FAILED(hr)) return failed(hr);
  hr = operation->DeleteItem(item.get(), nullptr);
  if (SUCCEEDED(hr)) hr = operation->PerformOperations();
  if (FAILED(hr)) return failed(hr);
  // The user declined to delete for good an item that the Recycle Bin cannot take.
  BOOL aborted = FALSE;
  if (SUCCEEDED(operation->GetAnyOperationsAborted(&aborted)) && aborted) {
    return make_error(std::string(kRecycleAborted));
  }
  return {};
}

}  // namespace velloran::win32
