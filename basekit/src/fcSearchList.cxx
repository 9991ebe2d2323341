// Searchable item lists on the threaded AVL tree.
#include <basekit/fcSearchList.h>

#include <algorithm>

// Orders items by 32-bit id and is the tree's comparison when Create gets none; the lookups and
// deletions by plain id work only under this order.
int FCSearchList::CompareItems(const void* a, const void* b, void*)
{
  uint32_t x = static_cast<const FCItem*>(a)->m_id;
  uint32_t y = static_cast<const FCItem*>(b)->m_id;
  // Compares instead of subtracting, because a difference of unsigned ids wraps: 1 - 4000000000
  // would come out positive.
  return x < y ? -1 : (x > y ? 1 : 0);
}

void FCSearchList::DeleteItem(void* item, void*)
{
  delete static_cast<FCItem*>(item);
}

FCSearchList::~FCSearchList()
{
  Destroy();
  for (FCSearchListIterator* it : m_iterators)
    it->m_list = nullptr;
}

void FCSearchList::Destroy()
{
  if (m_tree != nullptr)
    tavl_destroy(m_tree, &FCSearchList::DeleteItem);
  m_tree = nullptr;
  m_count = 0;
  m_traverser = tavl_traverser{nullptr, nullptr};
  for (FCSearchListIterator* it : m_iterators)
    it->m_traverser = tavl_traverser{nullptr, nullptr};
}

int FCSearchList::Create(int type, CompareFunction compare)
{
  Destroy();
  m_idKeyed = 0;
  if (type == TypeAVL) {
    m_tree = tavl_create(compare != nullptr ? compare : &FCSearchList::CompareItems, nullptr, nullptr);
    // A tree with a caller's comparison is not id-keyed: a temporary item built from just an id
    // may lack the fields that comparison reads.
    m_idKeyed = compare == nullptr && m_tree != nullptr;
  }
  m_count = 0;
  return m_tree != nullptr ? 1 : 0;
}

// Returns null both when the item went in and when it could not. A non-null result is the equal
// item already stored, and the new one then stays with the caller.
FCItem* FCSearchList::Insert(FCItem* item)
{
  if (m_tree == nullptr || item == nullptr)
    return nullptr;
  size_t before = tavl_count(m_tree);
  void** slot = tavl_probe(m_tree, item);
  if (slot == nullptr)
    return nullptr;  // no memory: not inserted
  if (tavl_count(m_tree) == before)
    return static_cast<FCItem*>(*slot);
  ++m_count;
  return nullptr;
}

FCItem* FCSearchList::Find(unsigned long id)
{
  if (m_tree == nullptr || !m_idKeyed)
    return nullptr;
  FCItem key(id);
  return static_cast<FCItem*>(tavl_find(m_tree, &key));
}

FCItem* FCSearchList::Find(FCItem* key)
{
  if (m_tree == nullptr || key == nullptr)
    return nullptr;
  return static_cast<FCItem*>(tavl_find(m_tree, key));
}

// A traverser standing on the item about to be removed steps back to its
// predecessor (or to the start), so its next step yields the successor.
void FCSearchList::StepBackFrom(tavl_traverser& trav, const void* item)
{
  if (trav.tavl_node != nullptr && trav.tavl_node->tavl_data == item) {
    // With ids 3, 5 and 9, deleting 5 moves a traverser from 5 to 3, whose next is 9. Deleting 3
    // finds no predecessor, so the null node makes the next step start at 5.
    if (tavl_t_prev(&trav) == nullptr)
      trav.tavl_node = nullptr;
  }
}

void FCSearchList::Delete(FCItem* item, int keep)
{
  if (m_tree == nullptr || item == nullptr)
    return;
  // The argument may be a mere key equal to the stored item, so traversers are compared with the
  // stored pointer, and before tavl_delete frees the node they stand on.
  void* stored = tavl_find(m_tree, item);
  if (stored == nullptr)
    return;
  StepBackFrom(m_traverser, stored);
  for (FCSearchListIterator* it : m_iterators)
    StepBackFrom(it->m_traverser, stored);
  void* removed = tavl_delete(m_tree, item);
  if (removed == nullptr)
    return;
  --m_count;
  if (!keep)
    delete static_cast<FCItem*>(removed);
}

void FCSearchList::Delete(unsigned long id, int keep)
{
  if (m_tree == nullptr || !m_idKeyed)
    return;
  FCItem key(id);
  Delete(&key, keep);
}

FCItem* FCSearchList::FindFirstItem()
{
  if (m_tree == nullptr)
    return nullptr;
  return static_cast<FCItem*>(tavl_t_first(&m_traverser, m_tree));
}

FCItem* FCSearchList::FindNextItem()
{
  if (m_tree == nullptr)
    return nullptr;
  // A traverser not yet bound to this tree is placed before the first item, so FindNextItem works
  // without FindFirstItem.
  if (m_traverser.tavl_table != m_tree)
    tavl_t_init(&m_traverser, m_tree);
  return static_cast<FCItem*>(tavl_t_next(&m_traverser));
}

void FCSearchList::Detach(FCSearchListIterator* it)
{
  m_iterators.erase(std::remove(m_iterators.begin(), m_iterators.end(), it), m_iterators.end());
}

FCSearchListIterator::FCSearchListIterator(FCSearchList& list) : m_list(&list)
{
  // Registration lets the list reset this traverser on Destroy and step it back on Delete; the
  // list keeps the raw address until Detach.
  list.m_iterators.push_back(this);
}

FCSearchListIterator::~FCSearchListIterator()
{
  if (m_list != nullptr)
    m_list->Detach(this);
}

FCItem* FCSearchListIterator::FindFirstItem()
{
  if (m_list == nullptr || m_list->m_tree == nullptr)
    return nullptr;
  return static_cast<FCItem*>(tavl_t_first(&m_traverser, m_list->m_tree));
}

FCItem* FCSearchListIterator::FindNextItem()
{
  if (m_list == nullptr || m_list->m_tree == nullptr)
    return nullptr;
  if (m_traverser.tavl_table != m_list->m_tree)
    tavl_t_init(&m_traverser, m_list->m_tree);
  return static_cast<FCItem*>(tavl_t_next(&m_traverser));
}
