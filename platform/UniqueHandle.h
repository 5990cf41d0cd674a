// One owner for one OS handle: the handle's type, its invalid value and the call
// that releases it come from a traits class. Platform layer only.
#pragma once

#include <utility>

namespace quillop {

// Traits: `using Type = ...; static Type Invalid(); static void Close(Type);`
template <typename Traits>
class TUniqueHandle {
 public:
  using Type = typename Traits::Type;

  TUniqueHandle() = default;
  explicit TUniqueHandle(Type handle) : FHandle(handle) {}
  ~TUniqueHandle() { Reset(); }
  TUniqueHandle(TUniqueHandle&& other) noexcept : FHandle(other.Release()) {}
  TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TUniqueHandle(const TUniqueHandle&) = delete;
  TUniqueHandle& operator=(const TUniqueHandle&) = delete;

  bool Valid() const { return FHandle != Traits::Invalid(); }
  explicit operator bool() const { return Valid(); }
  Type Get() const { return FHandle; }
  // Gives up ownership without closing.
  Type Release() { return std::exchange(FHandle, Traits::Invalid()); }
  // Closes the owned handle (if any) and takes `handle`.
  void Reset(Type handle = Traits::Invalid()) {
    const Type old = std::exchange(FHandle, handle);
    if (old != Traits::Invalid()) Traits::Close(old);
  }

 private:
  Type FHandle = Traits::Invalid();
};

}  // namespace quillop
