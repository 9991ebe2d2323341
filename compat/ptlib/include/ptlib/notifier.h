// Call-back objects in the PTLib shape.
//
// A PNotifier calls one function with (PObject & source, INT extra). The
// usual way to make one is a notifier class declared inside the class that
// receives the call:
//
//   class Panel : public PObject {
//     PDECLARE_NOTIFIER(PTimer, Panel, OnTimeout);   // declares OnTimeout(PTimer &, INT)
//     ...
//     timer.SetNotifier(PCREATE_NOTIFIER(OnTimeout));
//   };
//   void Panel::OnTimeout(PTimer & timer, INT extra) { ... }
//
// The macro generates the nested class OnTimeout_PNotifier. A PNotifier is a
// shared handle: copies call the same function object, which lives as long as
// the last copy.
#pragma once

#include <ptlib/object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

typedef intptr_t INT;

// The function object behind a PNotifier.
class PNotifierFunction : public PObject {
  PCLASSINFO(PNotifierFunction, PObject);

 public:
  explicit PNotifierFunction(void* target) : m_target(target) {}
  virtual void Call(PObject& source, INT extra) const = 0;
  void* GetObject() const { return m_target; }

 protected:
  void* m_target;
};

class PNotifier : public PObject {
  PCLASSINFO(PNotifier, PObject);

 public:
  // An empty notifier: calling it does nothing.
  PNotifier() = default;
  // Takes ownership of a function object made with new (PCREATE_NOTIFIER does that).
  explicit PNotifier(PNotifierFunction* func) : m_func(func) {}
  // Any callable taking (PObject &, INT).
  template <class F>
  requires(std::is_invocable_v<F&, PObject&, INT> && !std::is_pointer_v<std::decay_t<F>> &&
           !std::is_base_of_v<PObject, std::decay_t<F>>) explicit PNotifier(F&& callable)
      : m_func(std::make_shared<Lambda<std::decay_t<F>>>(std::forward<F>(callable)))
  {}

  PNotifier(const PNotifier&) = default;
  PNotifier& operator=(const PNotifier&) = default;

  // Same function object (or both empty) compare equal.
  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PNotifier(*this); }

  void operator()(PObject& source, INT extra) const
  {
    if (m_func)
      m_func->Call(source, extra);
  }
  bool IsNULL() const { return !m_func; }
  explicit operator bool() const { return static_cast<bool>(m_func); }
  bool operator!() const { return !m_func; }
  // The object the function calls into (nullptr for lambdas and empty notifiers).
  void* GetObject() const { return m_func ? m_func->GetObject() : nullptr; }

 private:
  template <class F>
  class Lambda : public PNotifierFunction {
   public:
    explicit Lambda(F f) : PNotifierFunction(nullptr), m_f(std::move(f)) {}
    void Call(PObject& source, INT extra) const override { m_f(source, extra); }

   private:
    mutable F m_f;
  };

  std::shared_ptr<PNotifierFunction> m_func;
};

// Declares, inside class `notifiee`, the virtual member function
//   void func(notifierType & source, INT extra)
// and the nested notifier class func_PNotifier that calls it.
#define PDECLARE_NOTIFIER(notifierType, notifiee, func)                                  \
 public:                                                                                 \
  class func##_PNotifier : public PNotifierFunction {                                    \
   public:                                                                               \
    explicit func##_PNotifier(notifiee* obj) : PNotifierFunction(obj) {}                 \
    void Call(PObject& source, INT extra) const override                                 \
    {                                                                                    \
      static_cast<notifiee*>(m_target)->func(static_cast<notifierType&>(source), extra); \
    }                                                                                    \
  };                                                                                     \
  friend class func##_PNotifier;                                                         \
  virtual void func(notifierType& source, INT extra)

// A notifier calling func on `this`.
#define PCREATE_NOTIFIER(func) PNotifier(new func##_PNotifier(this))
// A notifier calling func on the object obj points to.
#define PCREATE_NOTIFIER2(obj, func) PNotifier(new std::remove_cvref_t<decltype(*(obj))>::func##_PNotifier(obj))
