#pragma once

// qel::MoveOnlyFunction<R(Args...)>: a type-erased callable that owns its
// target and can only be moved, for callbacks that capture move-only state
// (the standard library's std::move_only_function needs C++23).
//
// Not thread-safe by itself: one owner calls or moves it at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qel {

template <typename Signature>
class MoveOnlyFunction;

template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}  // NOLINT: mirrors std::function

  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunction> &&
                                        std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  MoveOnlyFunction(F&& f) {  // NOLINT: implicit like std::function
    using Target = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Target> || std::is_member_pointer_v<Target>) {
      if (f == nullptr) return;
    }
    target_ = std::make_unique<Holder<Target>>(std::forward<F>(f));
  }

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(std::nullptr_t) noexcept {
    target_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return target_ != nullptr; }

  // Calling an empty function is a programming error (null dereference), as
  // it is for std::function's bad_function_call.
  R operator()(Args... args) { return target_->Invoke(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R Invoke(Args&&... args) = 0;
  };
  template <typename F>
  struct Holder final : Base {
    template <typename G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R Invoke(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::unique_ptr<Base> target_;
};

}  // namespace qel
