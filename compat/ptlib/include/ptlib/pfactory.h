// Object factories in the PTLib shape: PFactory<Abstract, Key>.
//
// A worker registers a concrete class under a key, normally from a static
// object so that the registration happens before main:
//
//   static PFactory<Codec, PString>::Worker<MyCodec> myCodecWorker("my-codec");
//   Codec * c = PFactory<Codec, PString>::CreateInstance("my-codec");  // caller owns c
//
// Every CreateInstance makes a new object (workers are not singletons unless
// constructed with singleton = true, in which case one object is shared and
// never deleted by the caller).
//
// Where the factory lives: GetInstance() holds it as a function-local static.
// A class template's static is emitted in every shared object that uses it;
// on ELF with default visibility the dynamic linker merges those copies into
// one. Libraries that must be sure of a single factory (the OPAL transcoder
// factory, filled from static objects of other shared objects) declare an
// explicit specialisation of GetInstance and define it in their own shared
// object (see opal/transcoders.h).
#pragma once

#include <ptlib/tsamutex.h>
#include <map>
#include <mutex>
#include <vector>

template <class AbstractClass, class KeyType>
class PFactory {
 public:
  typedef KeyType Key_T;
  typedef AbstractClass Abstract_T;
  typedef std::vector<KeyType> KeyList_T;

  class WorkerBase {
   public:
    explicit WorkerBase(bool singleton = false) : m_singleton(singleton) {}
    virtual ~WorkerBase()
    {
      if (m_singleton)
        delete m_singletonInstance;
    }
    WorkerBase(const WorkerBase&) = delete;
    WorkerBase& operator=(const WorkerBase&) = delete;

    AbstractClass* CreateInstance(const KeyType& key)
    {
      if (!m_singleton)
        return Create(key);
      TsaLockGuard guard(m_singletonMutex);
      if (m_singletonInstance == nullptr)
        m_singletonInstance = Create(key);
      return m_singletonInstance;
    }
    bool IsSingleton() const { return m_singleton; }

   protected:
    virtual AbstractClass* Create(const KeyType& key) const = 0;

   private:
    bool m_singleton;
    TsaMutex m_singletonMutex;
    AbstractClass* m_singletonInstance = nullptr;
  };

  // Registers ConcreteClass under key for as long as the worker exists.
  template <class ConcreteClass>
  class Worker : public WorkerBase {
   public:
    explicit Worker(const KeyType& key, bool singleton = false) : WorkerBase(singleton), m_key(key)
    {
      PFactory::Register(m_key, this);
    }
    ~Worker() override { PFactory::Unregister(m_key, this); }

   protected:
    AbstractClass* Create(const KeyType&) const override { return new ConcreteClass; }

   private:
    KeyType m_key;
  };

  // The one factory of this type (see the note at the top of the file).
  static PFactory& GetInstance();

  static void Register(const KeyType& key, WorkerBase* worker)
  {
    PFactory& factory = GetInstance();
    TsaLockGuard guard(factory.m_mutex);
    factory.m_workers.emplace(key, worker);  // the first registration of a key wins
  }

  static void Unregister(const KeyType& key, WorkerBase* worker)
  {
    PFactory& factory = GetInstance();
    TsaLockGuard guard(factory.m_mutex);
    auto it = factory.m_workers.find(key);
    if (it != factory.m_workers.end() && it->second == worker)
      factory.m_workers.erase(it);
  }

  // A new object for key (owned by the caller unless the worker is a
  // singleton), or nullptr when nothing is registered under key.
  static AbstractClass* CreateInstance(const KeyType& key)
  {
    PFactory& factory = GetInstance();
    WorkerBase* worker = nullptr;
    {
      TsaLockGuard guard(factory.m_mutex);
      auto it = factory.m_workers.find(key);
      if (it == factory.m_workers.end())
        return nullptr;
      worker = it->second;
    }
    return worker->CreateInstance(key);
  }

  static bool IsRegistered(const KeyType& key)
  {
    PFactory& factory = GetInstance();
    TsaLockGuard guard(factory.m_mutex);
    return factory.m_workers.find(key) != factory.m_workers.end();
  }

  static bool IsSingleton(const KeyType& key)
  {
    PFactory& factory = GetInstance();
    TsaLockGuard guard(factory.m_mutex);
    auto it = factory.m_workers.find(key);
    return it != factory.m_workers.end() && it->second->IsSingleton();
  }

  // Every registered key, in key order.
  static KeyList_T GetKeyList()
  {
    PFactory& factory = GetInstance();
    TsaLockGuard guard(factory.m_mutex);
    KeyList_T keys;
    keys.reserve(factory.m_workers.size());
    for (const auto& entry : factory.m_workers)
      keys.push_back(entry.first);
    return keys;
  }

  PFactory() = default;
  PFactory(const PFactory&) = delete;
  PFactory& operator=(const PFactory&) = delete;

 private:
  TsaMutex m_mutex;
  std::map<KeyType, WorkerBase*> m_workers TSA_GUARDED_BY(m_mutex);  // workers are not owned
};

template <class AbstractClass, class KeyType>
PFactory<AbstractClass, KeyType>& PFactory<AbstractClass, KeyType>::GetInstance()
{
  static PFactory factory;
  return factory;
}
