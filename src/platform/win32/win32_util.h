#pragma once
// What every piece of the Windows backend shares: UTF-16 at the Windows
// calls, owners of handles, and the texts of system and COM failures.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velloran::win32 {

// The core keeps UTF-8; Windows takes UTF-16.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<the system's message> (os error N)" for GetLastError()'s value now.
std::string last_error_text();
Error last_error();
// "<the description> (0x80004005)", or the code alone when there is no
// description: the system's message for the code. For a code that no
// object's method returned just now: a function's, a callback's, our own.
std::string com_error_text(HRESULT result);
// The same for a call of the object's method on interface `id` that failed
// just now: the description is the one the object recorded (GetErrorInfo)
// when it says it records them for that interface (ISupportErrorInfo).
// Otherwise what the thread holds may be left from an earlier, unrelated
// call, and it is not read.
std::string com_error_text(HRESULT result, IUnknown* object, REFIID id);
template <class Interface>
std::string com_error_text(HRESULT result, Interface* object) {
  return com_error_text(result, object, __uuidof(Interface));
}

// The user of a process's token (a TOKEN_USER), or none when it cannot be
// read; its SID; this process's user as the text of its SID.
std::optional<std::vector<BYTE>> token_user(HANDLE process);
PSID sid_of(const std::vector<BYTE>& user);
std::optional<std::wstring> own_sid_text();

// 16 hexadecimal digits of the system's random numbers, for names no one
// can guess.
std::wstring random_hex();

// The access rule of the shell's local channels: the user and the system
// have full access, nobody else any, not even to read; none of it is
// inherited.
class OwnerOnly {
 public:
  OwnerOnly();
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null when the rule could not be made; nothing is created without it.
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// COM initialised on the calling thread for the owner's life, undone only
// when this call did it.
class ComScope {
 public:
  explicit ComScope(DWORD model = COINIT_APARTMENTTHREADED) : result_(CoInitializeEx(nullptr, model)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Releases a COM interface with its owner.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T** put() { return &p_; }
  void** put_void() { return reinterpret_cast<void**>(&p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A COM object of ours with one interface: IUnknown answered, its count
// interlocked and 1 at creation; it deletes itself when the count ends.
template <class Interface, const IID& kInterfaceId>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kInterfaceId)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  virtual ~ComObject() = default;

 private:
  LONG references_ = 1;
};

}  // namespace velloran::win32
