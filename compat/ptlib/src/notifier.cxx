#include <ptlib/notifier.h>

PObject::Comparison PNotifier::Compare(const PObject& obj) const
{
  const PNotifier* other = dynamic_cast<const PNotifier*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  const PNotifierFunction* a = m_func.get();
  const PNotifierFunction* b = other->m_func.get();
  if (a == b)
    return EqualTo;
  return std::less<const PNotifierFunction*>()(a, b) ? LessThan : GreaterThan;
}
