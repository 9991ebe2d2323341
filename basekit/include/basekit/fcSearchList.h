// Searchable lists of FCItem on a threaded AVL tree, ordered by the items'
// 32-bit ids (or by a comparison function of the caller's). Nothing here
// locks: the owner guards a shared list.
#pragma once

#include <basekit/tavl.h>

#include <cstdint>
#include <vector>

class FCItem {
 public:
  explicit FCItem(unsigned long id) : m_id(static_cast<uint32_t>(id)) {}
  FCItem() = default;  // a derived class assigns the id before insertion
  FCItem(const FCItem&) = default;
  FCItem& operator=(const FCItem&) = default;
  virtual ~FCItem() = default;

  uint32_t GetId() const { return m_id; }
  void SetId(uint32_t id) { m_id = id; }

  uint32_t m_id = 0;
};

class FCSearchListIterator;

class FCSearchList {
 public:
  enum { TypeAVL = 1 };
  typedef int (*CompareFunction)(const void*, const void*, void*);

  FCSearchList() = default;
  virtual ~FCSearchList();
  FCSearchList(const FCSearchList&) = delete;
  FCSearchList& operator=(const FCSearchList&) = delete;

  // Type 1 makes a tree (ordered by id when compare is null); any existing
  // tree is destroyed with its items. 1 when a tree exists afterwards.
  int Create(int type, CompareFunction compare = nullptr);
  // nullptr when inserted (the list owns it), else the item with that key.
  FCItem* Insert(FCItem* item);
  FCItem* Find(unsigned long id);
  FCItem* Find(FCItem* key);
  // Removes the item with the key; deletes it unless keep is non-zero.
  void Delete(FCItem* item, int keep = 0);
  void Delete(unsigned long id, int keep = 0);
  FCItem* FindFirstItem();
  FCItem* FindNextItem();
  int GetSize() const { return m_count; }
  void Destroy();
  bool IsCreated() const { return m_tree != nullptr; }
  bool IsIdKeyed() const { return m_idKeyed != 0; }

  static int CompareItems(const void* a, const void* b, void* param);
  static void DeleteItem(void* item, void* param);

  // The tree itself (for diagnostics such as height checks).
  const tavl_table* GetTree() const { return m_tree; }

 private:
  friend class FCSearchListIterator;
  void Detach(FCSearchListIterator* it);
  void StepBackFrom(tavl_traverser& trav, const void* item);

  tavl_table* m_tree = nullptr;
  tavl_traverser m_traverser{nullptr, nullptr};
  int m_count = 0;
  int m_idKeyed = 0;
  std::vector<FCSearchListIterator*> m_iterators;
};

// An iteration with a traverser of its own, so several may run at once.
class FCSearchListIterator {
 public:
  explicit FCSearchListIterator(FCSearchList& list);
  virtual ~FCSearchListIterator();
  FCSearchListIterator(const FCSearchListIterator&) = delete;
  FCSearchListIterator& operator=(const FCSearchListIterator&) = delete;

  FCItem* FindFirstItem();
  FCItem* FindNextItem();
  int GetSize() const { return m_list != nullptr ? m_list->GetSize() : 0; }

 private:
  friend class FCSearchList;
  tavl_traverser m_traverser{nullptr, nullptr};
  FCSearchList* m_list;
};
