/* Threaded AVL tree with a C interface. Empty child links hold in-order
 * threads: a left thread points to the predecessor, a right thread to the
 * successor (null at the two ends). Nothing here locks. */
#ifndef BASEKIT_TAVL_H
#define BASEKIT_TAVL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int tavl_comparison_func(const void* a, const void* b, void* param);
typedef void tavl_item_func(void* item, void* param);
typedef void* tavl_copy_func(void* item, void* param);

struct tavl_allocator {
  void* (*tavl_malloc)(struct tavl_allocator* allocator, size_t size);
  void (*tavl_free)(struct tavl_allocator* allocator, void* block);
};

/* The default allocator (C heap). */
extern struct tavl_allocator tavl_allocator_default;

enum tavl_tag { TAVL_CHILD = 0, TAVL_THREAD = 1 };

struct tavl_node {
  struct tavl_node* tavl_link[2]; /* left, right */
  void* tavl_data;
  unsigned char tavl_tag[2];
  signed char tavl_balance; /* right height minus left height */
};

struct tavl_table {
  struct tavl_node* tavl_root;
  tavl_comparison_func* tavl_compare;
  void* tavl_param;
  struct tavl_allocator* tavl_alloc;
  size_t tavl_count;
};

struct tavl_traverser {
  struct tavl_table* tavl_table;
  struct tavl_node* tavl_node; /* null: before the first / after the last */
};

struct tavl_table* tavl_create(tavl_comparison_func* compare, void* param, struct tavl_allocator* allocator);
struct tavl_table* tavl_copy(const struct tavl_table* tree, tavl_copy_func* copy, tavl_item_func* destroy,
                             struct tavl_allocator* allocator);
void tavl_destroy(struct tavl_table* tree, tavl_item_func* destroy);
void** tavl_probe(struct tavl_table* tree, void* item);
void* tavl_insert(struct tavl_table* tree, void* item);
void* tavl_replace(struct tavl_table* tree, void* item);
void* tavl_delete(struct tavl_table* tree, const void* item);
void* tavl_find(const struct tavl_table* tree, const void* item);
void tavl_assert_insert(struct tavl_table* tree, void* item);
void* tavl_assert_delete(struct tavl_table* tree, void* item);
size_t tavl_count(const struct tavl_table* tree);

void tavl_t_init(struct tavl_traverser* trav, struct tavl_table* tree);
void* tavl_t_first(struct tavl_traverser* trav, struct tavl_table* tree);
void* tavl_t_last(struct tavl_traverser* trav, struct tavl_table* tree);
void* tavl_t_find(struct tavl_traverser* trav, struct tavl_table* tree, void* item);
void* tavl_t_next(struct tavl_traverser* trav);
void* tavl_t_prev(struct tavl_traverser* trav);
void* tavl_t_cur(struct tavl_traverser* trav);

/* Number of failed precondition checks so far (they are reported on
 * standard error and the operation is refused). */
unsigned tavl_assertion_failures(void);

#ifdef __cplusplus
}
#endif

#endif
