/* Threaded AVL tree. Insertion and deletion walk down with an explicit
 * path of (node, direction) pairs and rebalance on the way back up. */
#include <basekit/tavl.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

/* Capacity of the path arrays. An AVL tree of 96 levels needs more than 2^64 nodes, so a correctly
   balanced tree stays below it. */
#define TAVL_MAX_HEIGHT 96

/* One counter for all trees of the process, hence atomic. */
static atomic_uint tavl_failures;

/* Reports and counts a failed condition but does not abort; the caller decides how to go on. */
static int tavl_check(int ok, const char* condition)
{
  if (!ok) {
    atomic_fetch_add(&tavl_failures, 1u);
    fprintf(stderr, "tavl: assertion failed: %s\n", condition);
  }
  return ok;
}

/* Returns from the enclosing function when the condition fails. Functions returning void pass an
   empty result. */
#define TAVL_REQUIRE(cond, result)  \
  do {                              \
    if (!tavl_check((cond), #cond)) \
      return result;                \
  } while (0)

unsigned tavl_assertion_failures(void)
{
  return atomic_load(&tavl_failures);
}

static void* tavl_malloc_default(struct tavl_allocator* allocator, size_t size)
{
  TAVL_REQUIRE(allocator != NULL && size > 0, NULL);
  return malloc(size);
}

static void tavl_free_default(struct tavl_allocator* allocator, void* block)
{
  TAVL_REQUIRE(allocator != NULL && block != NULL, );
  free(block);
}

struct tavl_allocator tavl_allocator_default = {tavl_malloc_default, tavl_free_default};

/* The allocator is kept by pointer and serves every later node, so it must outlive the tree. The
   comparison gets param as its third argument and must keep ordering the stored items the same way
   while they are in the tree. */
struct tavl_table* tavl_create(tavl_comparison_func* compare, void* param, struct tavl_allocator* allocator)
{
  TAVL_REQUIRE(compare != NULL, NULL);
  if (allocator == NULL)
    allocator = &tavl_allocator_default;
  struct tavl_table* tree = allocator->tavl_malloc(allocator, sizeof *tree);
  if (tree == NULL)
    return NULL;
  tree->tavl_root = NULL;
  tree->tavl_compare = compare;
  tree->tavl_param = param;
  tree->tavl_alloc = allocator;
  tree->tavl_count = 0;
  return tree;
}

size_t tavl_count(const struct tavl_table* tree)
{
  TAVL_REQUIRE(tree != NULL, 0);
  return tree->tavl_count;
}

void* tavl_find(const struct tavl_table* tree, const void* item)
{
  TAVL_REQUIRE(tree != NULL && item != NULL, NULL);
  const struct tavl_node* p = tree->tavl_root;
  while (p != NULL) {
    int cmp = tree->tavl_compare(item, p->tavl_data, tree->tavl_param);
    if (cmp == 0)
      return p->tavl_data;
    /* Direction 1 is the side of greater items, 0 the side of smaller ones. A thread on that side
       means there is no child to search; following it would lead to an in-order neighbour instead. */
    int dir = cmp > 0;
    if (p->tavl_tag[dir] == TAVL_THREAD)
      return NULL;
    p = p->tavl_link[dir];
  }
  return NULL;
}

/* Rotates the subtree at q, which leans two levels towards side a, and
 * returns its new root. Threads replace links that become empty. For a
 * single rotation *shorter tells whether the subtree lost height. */
static struct tavl_node* tavl_rotate(struct tavl_node* q, int a, int* shorter)
{
  /* a is the heavy side, b the other one, and s the sign of a balance leaning towards a. For a = 1
     the node q has balance +2 and s is +1. */
  int b = !a;
  int s = a ? +1 : -1;
  struct tavl_node* x = q->tavl_link[a];
  if (x->tavl_balance != -s) {
    /* single rotation */
    if (x->tavl_tag[b] == TAVL_THREAD) {
      /* x has no inner subtree to hand over, so q's side a becomes empty and threads to x, its new
         in-order neighbour there. */
      q->tavl_link[a] = x;
      q->tavl_tag[a] = TAVL_THREAD;
    } else {
      q->tavl_link[a] = x->tavl_link[b];
    }
    x->tavl_link[b] = q;
    x->tavl_tag[b] = TAVL_CHILD;
    /* A level x occurs only after a deletion. The subtree then keeps its height, both nodes stay
       tilted, and the walk up can stop. */
    if (x->tavl_balance == 0) {
      x->tavl_balance = (signed char)-s;
      q->tavl_balance = (signed char)s;
      *shorter = 0;
    } else {
      x->tavl_balance = 0;
      q->tavl_balance = 0;
      *shorter = 1;
    }
    return x;
  }
  /* double rotation: w, x's inner child, becomes the root */
  struct tavl_node* w = x->tavl_link[b];
  /* w gives its inner subtrees to x and q. Where w had only a thread, the receiver threads to w,
     which now lies directly next to it in order. */
  if (w->tavl_tag[a] == TAVL_THREAD) {
    x->tavl_link[b] = w;
    x->tavl_tag[b] = TAVL_THREAD;
  } else {
    x->tavl_link[b] = w->tavl_link[a];
    x->tavl_tag[b] = TAVL_CHILD;
  }
  if (w->tavl_tag[b] == TAVL_THREAD) {
    q->tavl_link[a] = w;
    q->tavl_tag[a] = TAVL_THREAD;
  } else {
    q->tavl_link[a] = w->tavl_link[b];
    q->tavl_tag[a] = TAVL_CHILD;
  }
  w->tavl_link[a] = x;
  w->tavl_tag[a] = TAVL_CHILD;
  w->tavl_link[b] = q;
  w->tavl_tag[b] = TAVL_CHILD;
  /* The deeper subtree of w decides who stays tilted. If w leaned towards a, x gets the full
     subtree and is level, while q gets the shorter one and leans away from a. */
  if (w->tavl_balance == s) {
    q->tavl_balance = (signed char)-s;
    x->tavl_balance = 0;
  } else if (w->tavl_balance == 0) {
    q->tavl_balance = 0;
    x->tavl_balance = 0;
  } else {
    q->tavl_balance = 0;
    x->tavl_balance = (signed char)s;
  }
  w->tavl_balance = 0;
  *shorter = 1;
  return w;
}

/* Hangs a subtree where the path's k-th node was: at the root for k = 0, otherwise on the parent's
   recorded side. The tag is left alone, so that side must already be a child link. */
static void tavl_attach(struct tavl_table* tree, struct tavl_node** nodes, unsigned char* dirs, int k,
                        struct tavl_node* subtree)
{
  if (k == 0)
    tree->tavl_root = subtree;
  else
    nodes[k - 1]->tavl_link[dirs[k - 1]] = subtree;
}

/* Finds the item or inserts it, and returns the address of the data slot in either case; callers
   tell the two apart by comparing tavl_count before and after. NULL means that memory ran out or a
   check failed. Whoever writes through the slot must store an item that compares equal, or the
   order breaks. */
void** tavl_probe(struct tavl_table* tree, void* item)
{
  TAVL_REQUIRE(tree != NULL && item != NULL, NULL);
  struct tavl_node* nodes[TAVL_MAX_HEIGHT];
  unsigned char dirs[TAVL_MAX_HEIGHT];
  int depth = 0;
  struct tavl_node* p = tree->tavl_root;
  int dir = 0;

  if (p != NULL) {
    for (;;) {
      int cmp = tree->tavl_compare(item, p->tavl_data, tree->tavl_param);
      if (cmp == 0)
        return &p->tavl_data;
      dir = cmp > 0;
      TAVL_REQUIRE(depth < TAVL_MAX_HEIGHT, NULL);
      nodes[depth] = p;
      dirs[depth] = (unsigned char)dir;
      ++depth;
      if (p->tavl_tag[dir] == TAVL_THREAD)
        break;
      p = p->tavl_link[dir];
    }
  }

  /* Allocated before any link is touched, so a failure leaves the tree as it was. */
  struct tavl_node* n = tree->tavl_alloc->tavl_malloc(tree->tavl_alloc, sizeof *n);
  if (n == NULL)
    return NULL;
  n->tavl_data = item;
  n->tavl_balance = 0;
  n->tavl_tag[0] = n->tavl_tag[1] = TAVL_THREAD;
  tree->tavl_count++;
  if (p == NULL) {
    n->tavl_link[0] = n->tavl_link[1] = NULL;
    tree->tavl_root = n;
    return &n->tavl_data;
  }
  /* The new leaf inherits p's thread on its own side and threads back to p on the other. Inserting
     15 to the right of 10, whose thread led to 20, gives 15 the threads 10 and 20. p's old link
     must be read before it is overwritten. */
  n->tavl_link[dir] = p->tavl_link[dir];
  n->tavl_link[!dir] = p;
  p->tavl_link[dir] = n;
  p->tavl_tag[dir] = TAVL_CHILD;

  for (int k = depth - 1; k >= 0; --k) {
    struct tavl_node* q = nodes[k];
    /* Balance is right height minus left height. If it becomes 0, the shorter side was filled and
       nothing above changes. At 1 or -1 the subtree grew, so the walk goes on. At 2 or -2 one
       rotation restores the height from before the insertion, so the walk ends there. Inserting 1,
       2, 3 brings node 1 to +2 and puts 2 on top. */
    q->tavl_balance = (signed char)(q->tavl_balance + (dirs[k] ? 1 : -1));
    if (q->tavl_balance == 0)
      break;
    if (q->tavl_balance == 1 || q->tavl_balance == -1)
      continue;
    tavl_check(q->tavl_link[dirs[k]]->tavl_balance != 0, "x->tavl_balance != 0");
    int shorter;
    tavl_attach(tree, nodes, dirs, k, tavl_rotate(q, q->tavl_balance > 0, &shorter));
    break;
  }
  return &n->tavl_data;
}

/* Returns the stored item if an equal one exists, and the tree then stays unchanged. NULL covers
   both a successful insertion and a failed allocation; tavl_count tells them apart. */
void* tavl_insert(struct tavl_table* tree, void* item)
{
  TAVL_REQUIRE(tree != NULL && item != NULL, NULL);
  size_t before = tree->tavl_count;
  void** p = tavl_probe(tree, item);
  return p == NULL || tree->tavl_count != before ? NULL : *p;
}

/* Swaps the new item in for an equal one and hands the old one back to the caller. If there was
   none, the item is inserted and the result is NULL. */
void* tavl_replace(struct tavl_table* tree, void* item)
{
  TAVL_REQUIRE(tree != NULL && item != NULL, NULL);
  size_t before = tree->tavl_count;
  void** p = tavl_probe(tree, item);
  if (p == NULL || tree->tavl_count != before)
    return NULL;
  void* old = *p;
  *p = item;
  return old;
}

/* Removes the node and returns its item, which is not freed here; NULL means no equal item was
   found. Nodes are relinked and items are not moved between them, so a traverser standing on
   another node keeps its place. One standing on the deleted node must be repositioned before use. */
void* tavl_delete(struct tavl_table* tree, const void* item)
{
  TAVL_REQUIRE(tree != NULL && item != NULL, NULL);
  struct tavl_node* nodes[TAVL_MAX_HEIGHT];
  unsigned char dirs[TAVL_MAX_HEIGHT];
  int depth = 0;
  struct tavl_node* p = tree->tavl_root;
  if (p == NULL)
    return NULL;
  for (;;) {
    int cmp = tree->tavl_compare(item, p->tavl_data, tree->tavl_param);
    if (cmp == 0)
      break;
    int dir = cmp > 0;
    if (p->tavl_tag[dir] == TAVL_THREAD)
      return NULL;
    TAVL_REQUIRE(depth < TAVL_MAX_HEIGHT, NULL);
    nodes[depth] = p;
    dirs[depth] = (unsigned char)dir;
    ++depth;
    p = p->tavl_link[dir];
  }
  void* result = p->tavl_data;
  const int k = depth; /* p's position in the path */
  struct tavl_node* replacement;

  if (p->tavl_tag[1] == TAVL_THREAD) {
    if (p->tavl_tag[0] == TAVL_CHILD) {
      /* only a left subtree: it moves up; its last node now threads to p's successor */
      struct tavl_node* t = p->tavl_link[0];
      struct tavl_node* pred = t;
      while (pred->tavl_tag[1] == TAVL_CHILD)
        pred = pred->tavl_link[1];
      /* This thread pointed to p, which is about to be freed. */
      pred->tavl_link[1] = p->tavl_link[1];
      tavl_attach(tree, nodes, dirs, k, t);
    } else {
      /* a leaf: the parent's link becomes p's thread on that side */
      if (k == 0) {
        tree->tavl_root = NULL;
      } else {
        int d = dirs[k - 1];
        /* For a left leaf 5 below 10, the left thread of 5 becomes the left thread of 10, so 10
           now leads directly to what came before 5. */
        nodes[k - 1]->tavl_link[d] = p->tavl_link[d];
        nodes[k - 1]->tavl_tag[d] = TAVL_THREAD;
      }
    }
  } else {
    struct tavl_node* r = p->tavl_link[1];
    if (r->tavl_tag[0] == TAVL_THREAD) {
      /* the right child has no left subtree: it takes p's place */
      r->tavl_link[0] = p->tavl_link[0];
      r->tavl_tag[0] = p->tavl_tag[0];
      if (r->tavl_tag[0] == TAVL_CHILD) {
        struct tavl_node* pred = r->tavl_link[0];
        while (pred->tavl_tag[1] == TAVL_CHILD)
          pred = pred->tavl_link[1];
        /* The last node of the left subtree had p as its successor; now it is r. */
        pred->tavl_link[1] = r;
      }
      /* r stands in for p with p's old balance and joins the path with direction 1, because the
         right side lost a level. The walk up then corrects the balance. */
      r->tavl_balance = p->tavl_balance;
      tavl_attach(tree, nodes, dirs, k, r);
      replacement = r;
      nodes[depth] = replacement;
      dirs[depth] = 1;
      ++depth;
    } else {
      /* the successor (leftmost of the right subtree) takes p's place */
      TAVL_REQUIRE(depth + 1 < TAVL_MAX_HEIGHT, NULL);
      /* Keeps a place in the path for the successor, which is known only after the descent. It is
         filled in below, so that the walk up meets s where p used to be. */
      const int slot = depth++;
      dirs[slot] = 1;
      struct tavl_node* y = r;
      struct tavl_node* s;
      for (;;) {
        TAVL_REQUIRE(depth < TAVL_MAX_HEIGHT, NULL);
        nodes[depth] = y;
        dirs[depth] = 0;
        ++depth;
        s = y->tavl_link[0];
        if (s->tavl_tag[0] == TAVL_THREAD)
          break;
        y = s;
      }
      /* s leaves its place under y. Its right subtree, if there is one, moves up to y; otherwise
         y's left side becomes a thread to s, which still comes directly before y. Deleting 20 with
         right child 30 and 25 below that makes 25 the new top and the left thread of 30. */
      if (s->tavl_tag[1] == TAVL_CHILD) {
        y->tavl_link[0] = s->tavl_link[1];
      } else {
        y->tavl_link[0] = s;
        y->tavl_tag[0] = TAVL_THREAD;
      }
      s->tavl_link[0] = p->tavl_link[0];
      s->tavl_tag[0] = p->tavl_tag[0];
      s->tavl_link[1] = p->tavl_link[1];
      s->tavl_tag[1] = TAVL_CHILD;
      s->tavl_balance = p->tavl_balance;
      if (s->tavl_tag[0] == TAVL_CHILD) {
        struct tavl_node* pred = s->tavl_link[0];
        while (pred->tavl_tag[1] == TAVL_CHILD)
          pred = pred->tavl_link[1];
        pred->tavl_link[1] = s;
      }
      tavl_attach(tree, nodes, dirs, k, s);
      nodes[slot] = s;
    }
  }
  tree->tavl_alloc->tavl_free(tree->tavl_alloc, p);
  tree->tavl_count--;

  /* Walk up: side dirs[k] of nodes[k] has become one level shorter. */
  while (depth > 0) {
    --depth;
    struct tavl_node* q = nodes[depth];
    q->tavl_balance = (signed char)(q->tavl_balance + (dirs[depth] ? -1 : 1));
    /* Reached from 0: the other side still holds the height, so nothing above changes. A balance
       of 0 means the subtree got shorter and the walk continues. Unlike insertion, a deletion can
       need a rotation on several levels, and it stops at the first one that keeps the height. */
    if (q->tavl_balance == 1 || q->tavl_balance == -1)
      break;
    if (q->tavl_balance == 0)
      continue;
    int shorter;
    struct tavl_node* top = tavl_rotate(q, q->tavl_balance > 0, &shorter);
    tavl_attach(tree, nodes, dirs, depth, top);
    if (!shorter)
      break;
  }
  return result;
}

/* Reports a failure if a different but equal item is already stored; that item stays in the tree. */
void tavl_assert_insert(struct tavl_table* tree, void* item)
{
  void** p = tavl_probe(tree, item);
  tavl_check(p != NULL && *p == item, "p != NULL && *p == item");
}

void* tavl_assert_delete(struct tavl_table* tree, void* item)
{
  void* p = tavl_delete(tree, item);
  tavl_check(p != NULL, "p != NULL");
  return p;
}

/* Follows child links only. A left thread leads back to an earlier node, or is NULL at the first
   one. */
static struct tavl_node* tavl_leftmost(struct tavl_node* n)
{
  if (n != NULL)
    while (n->tavl_tag[0] == TAVL_CHILD)
      n = n->tavl_link[0];
  return n;
}

static struct tavl_node* tavl_rightmost(struct tavl_node* n)
{
  if (n != NULL)
    while (n->tavl_tag[1] == TAVL_CHILD)
      n = n->tavl_link[1];
  return n;
}

/* A right thread is the successor itself, NULL after the last node. With a right child, the
   successor is the leftmost node of that subtree. No parent links or stack are needed. */
static struct tavl_node* tavl_successor(struct tavl_node* n)
{
  if (n->tavl_tag[1] == TAVL_THREAD)
    return n->tavl_link[1];
  return tavl_leftmost(n->tavl_link[1]);
}

static struct tavl_node* tavl_predecessor(struct tavl_node* n)
{
  if (n->tavl_tag[0] == TAVL_THREAD)
    return n->tavl_link[0];
  return tavl_rightmost(n->tavl_link[0]);
}

void tavl_destroy(struct tavl_table* tree, tavl_item_func* destroy)
{
  TAVL_REQUIRE(tree != NULL, );
  struct tavl_node* n = tavl_leftmost(tree->tavl_root);
  while (n != NULL) {
    /* Read before n is freed. The walk follows links to later nodes only, so it does not touch a
       node already freed. */
    struct tavl_node* next = tavl_successor(n);
    /* Data can be NULL in a partial copy whose copy function failed, and is then skipped. */
    if (destroy != NULL && n->tavl_data != NULL)
      destroy(n->tavl_data, tree->tavl_param);
    tree->tavl_alloc->tavl_free(tree->tavl_alloc, n);
    n = next;
  }
  tree->tavl_alloc->tavl_free(tree->tavl_alloc, tree);
}

/* Copies the shape below src; threads are filled in afterwards. */
static struct tavl_node* tavl_copy_shape(const struct tavl_table* tree, const struct tavl_node* src,
                                         struct tavl_table* copy, tavl_copy_func* cp, int* failed)
{
  struct tavl_node* n = copy->tavl_alloc->tavl_malloc(copy->tavl_alloc, sizeof *n);
  if (n == NULL) {
    *failed = 1;
    return NULL;
  }
  /* Balances and tags are taken over unchanged, so the copy needs no rebalancing. The recursion is
     as deep as the tree is high. Without a copy function both trees share the same item pointers. */
  n->tavl_balance = src->tavl_balance;
  n->tavl_tag[0] = src->tavl_tag[0];
  n->tavl_tag[1] = src->tavl_tag[1];
  n->tavl_link[0] = n->tavl_link[1] = NULL;
  n->tavl_data = src->tavl_data;
  copy->tavl_count++;
  if (cp != NULL) {
    n->tavl_data = cp(src->tavl_data, tree->tavl_param);
    if (n->tavl_data == NULL)
      *failed = 1;
  }
  for (int d = 0; d < 2 && !*failed; ++d) {
    if (src->tavl_tag[d] == TAVL_CHILD) {
      n->tavl_link[d] = tavl_copy_shape(tree, src->tavl_link[d], copy, cp, failed);
      if (n->tavl_link[d] == NULL) /* keep the partial copy walkable */
        n->tavl_tag[d] = TAVL_THREAD;
    }
  }
  /* After a failure a side may still be tagged as a child though nothing was copied there. It
     becomes a thread, so that threading and destroying the partial tree do not follow a NULL
     child. */
  if (*failed) {
    if (src->tavl_tag[0] == TAVL_CHILD && n->tavl_link[0] == NULL)
      n->tavl_tag[0] = TAVL_THREAD;
    if (src->tavl_tag[1] == TAVL_CHILD && n->tavl_link[1] == NULL)
      n->tavl_tag[1] = TAVL_THREAD;
  }
  return n;
}

/* Sets every thread from an in-order walk over child links only. */
static void tavl_thread_walk(struct tavl_node* n, struct tavl_node** prev)
{
  if (n == NULL)
    return;
  if (n->tavl_tag[0] == TAVL_CHILD)
    tavl_thread_walk(n->tavl_link[0], prev);
  else
    n->tavl_link[0] = *prev;
  /* A right thread can be set only once the next node is known, so it is filled in one step late.
     prev carries the last visited node through the whole recursion. */
  if (*prev != NULL && (*prev)->tavl_tag[1] == TAVL_THREAD)
    (*prev)->tavl_link[1] = n;
  *prev = n;
  if (n->tavl_tag[1] == TAVL_CHILD)
    tavl_thread_walk(n->tavl_link[1], prev);
}

struct tavl_table* tavl_copy(const struct tavl_table* tree, tavl_copy_func* copy, tavl_item_func* destroy,
                             struct tavl_allocator* allocator)
{
  TAVL_REQUIRE(tree != NULL, NULL);
  /* Without an allocator of its own, the copy uses the source tree's. */
  struct tavl_table* out =
      tavl_create(tree->tavl_compare, tree->tavl_param, allocator != NULL ? allocator : tree->tavl_alloc);
  if (out == NULL)
    return NULL;
  if (tree->tavl_root == NULL)
    return out;
  int failed = 0;
  out->tavl_root = tavl_copy_shape(tree, tree->tavl_root, out, copy, &failed);
  struct tavl_node* prev = NULL;
  /* Threads are set even after a failure, because tavl_destroy finds its way through the partial
     copy by them. */
  tavl_thread_walk(out->tavl_root, &prev);
  if (prev != NULL)
    prev->tavl_link[1] = NULL;
  if (failed) {
    tavl_destroy(out, destroy);
    return NULL;
  }
  return out;
}

/* Leaves the traverser on no node. From there tavl_t_next starts at the first item and tavl_t_prev
   at the last. */
void tavl_t_init(struct tavl_traverser* trav, struct tavl_table* tree)
{
  TAVL_REQUIRE(trav != NULL, );
  trav->tavl_table = tree;
  trav->tavl_node = NULL;
}

void* tavl_t_first(struct tavl_traverser* trav, struct tavl_table* tree)
{
  TAVL_REQUIRE(tree != NULL && trav != NULL, NULL);
  trav->tavl_table = tree;
  trav->tavl_node = tavl_leftmost(tree->tavl_root);
  return trav->tavl_node != NULL ? trav->tavl_node->tavl_data : NULL;
}

void* tavl_t_last(struct tavl_traverser* trav, struct tavl_table* tree)
{
  TAVL_REQUIRE(tree != NULL && trav != NULL, NULL);
  trav->tavl_table = tree;
  trav->tavl_node = tavl_rightmost(tree->tavl_root);
  return trav->tavl_node != NULL ? trav->tavl_node->tavl_data : NULL;
}

void* tavl_t_find(struct tavl_traverser* trav, struct tavl_table* tree, void* item)
{
  TAVL_REQUIRE(trav != NULL && tree != NULL && item != NULL, NULL);
  trav->tavl_table = tree;
  struct tavl_node* p = tree->tavl_root;
  while (p != NULL) {
    int cmp = tree->tavl_compare(item, p->tavl_data, tree->tavl_param);
    if (cmp == 0) {
      trav->tavl_node = p;
      return p->tavl_data;
    }
    int dir = cmp > 0;
    if (p->tavl_tag[dir] == TAVL_THREAD)
      break;
    p = p->tavl_link[dir];
  }
  /* A failed search also leaves the traverser on no node, so a following tavl_t_next begins at the
     first item, not near the missing one. */
  trav->tavl_node = NULL;
  return NULL;
}

/* Returns NULL after the last item. A further call starts again at the first, so loops must stop
   at the first NULL. */
void* tavl_t_next(struct tavl_traverser* trav)
{
  TAVL_REQUIRE(trav != NULL, NULL);
  if (trav->tavl_node == NULL)
    return trav->tavl_table != NULL ? tavl_t_first(trav, trav->tavl_table) : NULL;
  trav->tavl_node = tavl_successor(trav->tavl_node);
  return trav->tavl_node != NULL ? trav->tavl_node->tavl_data : NULL;
}

/* Mirror of tavl_t_next: NULL before the first item, then again from the last. */
void* tavl_t_prev(struct tavl_traverser* trav)
{
  TAVL_REQUIRE(trav != NULL, NULL);
  if (trav->tavl_node == NULL)
    return trav->tavl_table != NULL ? tavl_t_last(trav, trav->tavl_table) : NULL;
  trav->tavl_node = tavl_predecessor(trav->tavl_node);
  return trav->tavl_node != NULL ? trav->tavl_node->tavl_data : NULL;
}

void* tavl_t_cur(struct tavl_traverser* trav)
{
  TAVL_REQUIRE(trav != NULL, NULL);
  return trav->tavl_node != NULL ? trav->tavl_node->tavl_data : NULL;
}
